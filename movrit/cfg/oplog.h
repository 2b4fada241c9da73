// The operation log (database "movritOpLog", collection "OpLog"): one record per finished job;
// and the store's maintenance operations.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "nakku/json.h"

namespace movrit::cfg {

class Store;

struct JobRecord {
  std::string ID;
  std::string JobID;  // unique in the collection
  std::string Type;   // "SCRIPT" or "FILE"
  std::string ScriptID;
  std::string ScriptName;
  std::string FilePath;
  std::string Outcome;  // "done", "halted", "crashed" or "failed"
  std::string TriggeredBy;
  int64_t StartedAt = 0;   // Unix seconds
  int64_t FinishedAt = 0;  // Unix seconds
  std::string ErrorMsg;
  std::string LogPath;
};
void to_json(nakku::Json& j, const JobRecord& r);
void from_json(const nakku::Json& j, JobRecord& r);

// Fills a missing id and stores the record. A failure is logged through the store's logger and
// returned; a second record for the same job id is refused by the unique index.
[[nodiscard]] base::Status SaveJobRecord(Store& store, JobRecord& record);
// The same for many records in one commit (one write to the device for all of them): the
// outcome of each, in order. When the commit fails, each record is saved on its own, so one
// record the store refuses costs the others nothing.
[[nodiscard]] std::vector<base::Status> SaveJobRecords(Store& store, std::vector<JobRecord>& records);
// The record of that job; the database's "document not found" error when none.
[[nodiscard]] base::Result<JobRecord> GetJobRecordByJobID(Store& store, const std::string& job_id);
// Records newest first, filtered by every argument that is set: from/to (> 0) bound startedAt,
// script_id equal, script_name a case-sensitive substring, outcome equal. limit outside 1..1000
// means 1000; skip <= 0 skips none.
[[nodiscard]] base::Result<std::vector<JobRecord>> QueryJobRecords(Store& store, int64_t from, int64_t to,
                                                                   const std::string& script_id,
                                                                   const std::string& script_name,
                                                                   const std::string& outcome, int64_t limit,
                                                                   int64_t skip);

// Resets the server settings to the defaults under the same document id and deletes every
// administrator.
[[nodiscard]] base::Status Reinit(Store& store);
// Drops the "CronJobs" collection with every cron job.
[[nodiscard]] base::Status DropCronJobsCollection(Store& store);

}  // namespace movrit::cfg
