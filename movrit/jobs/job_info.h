// Jobs in memory: the entry of one job (JobInfoObj), kept by the job service. Nothing here is
// persisted; the operation log keeps the durable record of each finished job.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace movrit::jobs {

using JobType = std::string;
inline constexpr std::string_view JobTypeScript = "SCRIPT";
inline constexpr std::string_view JobTypeFile = "FILE";

// Codes below 100 are live states; from 100 on they are final.
enum JobStatus : int {
  JobNew = 0,        // created, not yet admitted
  JobAdmitted = 1,   // holds a pool slot; its body is about to run
  JobRunning = 2,    // the script runs
  JobDone = 100,     // the script ended without error
  JobHalted = 200,   // a halt was requested, whatever the script's result
  JobCrashed = 201,  // the script ended with an error
  JobFailed = 202,   // never started: no slot in time, script missing or unreadable
};

// The operation log's word for a status: "done", "halted", "crashed", else "failed".
[[nodiscard]] std::string_view OutcomeWord(int status);

struct JobInfoObj {
  std::string ID;
  JobType Type;
  std::string ScriptID;
  std::string ScriptName;
  std::string FilePath;
  int Status = JobNew;
  std::string TriggeredBy;
  int64_t StartedAt = 0;   // Unix seconds: when the entry was made
  int64_t FinishedAt = 0;  // Unix seconds; 0 while the job has no final status
  std::string ErrorMsg;
};

// An entry shared by its creator, the pool and the job's body. While the job runs, its
// thread owns the entry (and, once the script has ended, whatever finishes the job); others
// read the copy published in the job service.
using JobInfoPtr = std::shared_ptr<JobInfoObj>;

// The REST form: "id", "type", "scriptId", "scriptName", "filePath", "status", "triggeredBy",
// "startedAt", "finishedAt", "errorMsg" in this order; empty texts and a zero finish time are
// left out.
void to_json(nlohmann::ordered_json& j, const JobInfoObj& info);
void to_json(nlohmann::json& j, const JobInfoObj& info);

// A new entry with a fresh id, status 0 and StartedAt now. Not stored.
[[nodiscard]] JobInfoObj NewJobInfo(std::string_view type, std::string_view triggered_by);

// Unix seconds now.
[[nodiscard]] int64_t NowUnix();

}  // namespace movrit::jobs
