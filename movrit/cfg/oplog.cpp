/*
 * Stores job records as JSON documents, reads them back by job id or by filters, and resets parts
 * of the store. A save goes from the record through the field table to an upsert; a batch first
 * tries one commit and otherwise falls back to the single save, which is where a failure is
 * logged. A read builds a query, runs it and decodes the documents found. Nothing is held between
 * calls here: the collection is asked for each time, and the settings in memory belong to the
 * store.
 */
#include "movrit/cfg/oplog.h"

#include "movrit/cfg/admins.h"
#include "movrit/cfg/json_fields.h"
#include "movrit/cfg/srv_config.h"
#include "movrit/cfg/store_internal.h"

namespace movrit::cfg {

using namespace internal;

namespace {

// Pairs each stored key with its member. A member listed with FOmitEmpty leaves no key when it is
// empty or 0, so a record without a finish time has no "finishedAt". Renaming a key here would cut
// off the values already stored under the old one.
constexpr auto kJobRecordFields = std::tuple{F("_id", &JobRecord::ID),
                                             F("jobId", &JobRecord::JobID),
                                             F("type", &JobRecord::Type),
                                             FOmitEmpty("scriptId", &JobRecord::ScriptID),
                                             FOmitEmpty("scriptName", &JobRecord::ScriptName),
                                             FOmitEmpty("filePath", &JobRecord::FilePath),
                                             F("outcome", &JobRecord::Outcome),
                                             F("triggeredBy", &JobRecord::TriggeredBy),
                                             F("startedAt", &JobRecord::StartedAt),
                                             FOmitEmpty("finishedAt", &JobRecord::FinishedAt),
                                             FOmitEmpty("errorMsg", &JobRecord::ErrorMsg),
                                             FOmitEmpty("logPath", &JobRecord::LogPath)};

}  // namespace

MOVRIT_CFG_JSON_FIELDS(JobRecord, kJobRecordFields)

namespace {

// Serves as both the ceiling and the default of a query's limit: 0, -1 and 5000 all end as 1000.
constexpr int64_t kMaxJobRecords = 1000;

base::Status UpsertJobRecord(Store& store, const JobRecord& record) {
  ASSIGN_OR_RETURN(auto c, OpLogCollection(store));
  return UpsertRecord(*c, record);
}

}  // namespace

base::Status SaveJobRecord(Store& store, JobRecord& record) {
  // The new id goes into the caller's record and stays there even if the save fails, so saving the
  // same record again aims at the same document.
  if (record.ID.empty()) record.ID = NewID();
  auto st = UpsertJobRecord(store, record);
  if (!st) {
    // A lost record would hide a job run from the history: say so where an operator looks.
    store.Logger()
        ->Err()
        .Svc("movrit-cfg")
        .Fn("SaveJobRecord")
        .Str("jobId", record.JobID)
        .Error(st.error())
        .Comment("could not save the operation-log record")
        .Write();
  }
  return st;
}

std::vector<base::Status> SaveJobRecords(Store& store, std::vector<JobRecord>& records) {
  // Starts as all Ok, so a batch that commits returns it as it is; the fallback overwrites every
  // slot.
  std::vector<base::Status> out(records.size(), base::Ok());
  if (records.empty()) return out;
  if (records.size() == 1) {
    out[0] = SaveJobRecord(store, records[0]);
    return out;
  }
  ostrel::JsonValues bodies;
  bodies.reserve(records.size());
  bool encoded = true;
  for (JobRecord& record : records) {
    // Ids are set before the batch is tried, so the single saves after a failed batch reuse them
    // instead of making new documents.
    if (record.ID.empty()) record.ID = NewID();
    auto body = EncodeRecord(record);
    if (!body) {
      // One record that cannot be encoded calls off the batch. The records after it may still lack
      // an id; SaveJobRecord fills it in.
      encoded = false;
      break;
    }
    bodies.push_back(std::move(*body));
  }
  if (encoded) {
    auto c = OpLogCollection(store);
    // The batch's own error is dropped, because the single saves yield the errors to return. With
    // jobs c1, taken, c2 and "taken" already stored, the batch fails, then c1 and c2 are saved and
    // only the middle slot holds an error.
    if (c && (*c)->UpsertMany(Bg(), bodies)) return out;
  }
  // The commit of all failed (or was never tried): each record on its own, with its own outcome
  // and its own line in the store's log.
  for (size_t i = 0; i < records.size(); ++i) out[i] = SaveJobRecord(store, records[i]);
  return out;
}

base::Result<JobRecord> GetJobRecordByJobID(Store& store, const std::string& job_id) {
  ASSIGN_OR_RETURN(auto c, OpLogCollection(store));
  auto run = c->Find()->Where("jobId", "$eq", {ostrel::Value(job_id)}).Limit(1).Run(Bg());
  // ErrNotFound is let through here and becomes the plain "not found" at the end; other query
  // errors go to the caller unchanged.
  if (!run && !run.error().Is(ostrel::ErrNotFound)) return base::Fail(run.error());
  if (run && run->cursor->Next()) {
    Json body;
    if (run->cursor->Decode(body)) {
      if (auto record = DecodeRecord<JobRecord>(body); record) return record;
    }
  }
  return base::Fail(ostrel::ErrNotFound);
}

namespace {

// Adds a condition joined by AND: Where for the first, And for the later ones.
void AddCondition(ostrel::QueryBuilder& q, bool& first, const char* field, const char* op, ostrel::Value v) {
  if (first) {
    q.Where(field, op, {std::move(v)});
  } else {
    q.And(field, op, {std::move(v)});
  }
  // The flag lives in the caller and is shared by its calls, so whichever filter is set first
  // opens the condition, whatever its place in the list.
  first = false;
}

}  // namespace

base::Result<std::vector<JobRecord>> QueryJobRecords(Store& store, int64_t from, int64_t to,
                                                     const std::string& script_id,
                                                     const std::string& script_name,
                                                     const std::string& outcome, int64_t limit,
                                                     int64_t skip) {
  ASSIGN_OR_RETURN(auto c, OpLogCollection(store));
  auto q = c->Find();
  bool first = true;
  // The bounds compare numerically with the stored integers.
  if (from > 0) AddCondition(*q, first, "startedAt", "$gte", static_cast<double>(from));
  // Unix seconds are far below 2^53, so the conversion to double loses nothing. Both bounds are
  // inclusive: from equal to to selects that one second.
  if (to > 0) AddCondition(*q, first, "startedAt", "$lte", static_cast<double>(to));
  if (!script_id.empty()) AddCondition(*q, first, "scriptId", "$eq", script_id);
  if (!script_name.empty()) AddCondition(*q, first, "scriptName", "$has_substring", script_name);
  if (!outcome.empty()) AddCondition(*q, first, "outcome", "$eq", outcome);
  q->SortBy("startedAt", ostrel::SortOrder::Descending);
  q->Skip(skip > 0 ? skip : 0);
  // A limit out of range is replaced rather than refused, so a caller asking for 5000 gets at most
  // 1000 records and no error.
  q->Limit(limit >= 1 && limit <= kMaxJobRecords ? limit : kMaxJobRecords);
  auto run = q->Run(Bg());
  if (!run) {
    // No match is a valid answer, an empty list. Other errors are returned, among them the
    // database's refusal of a skip that is too large.
    if (run.error().Is(ostrel::ErrNotFound)) return std::vector<JobRecord>{};
    return base::Fail(run.error());
  }
  Json docs;
  RETURN_IF_ERROR(run->cursor->Export()->Decode(docs));
  if (!docs.is_array()) return std::vector<JobRecord>{};
  return DecodeRecords<JobRecord>(docs);
}

base::Status Reinit(Store& store) {
  ASSIGN_OR_RETURN(auto config, ConfigCollection(store, kConfig));
  SrvConfig fresh = newSrvConfig();
  auto run = config->Find()->Limit(1).Run(Bg());
  if (!run && !run.error().Is(ostrel::ErrNotFound)) return base::Fail(run.error());
  // Taking over the stored id makes the upsert replace the settings document; under another id it
  // would add a second one beside it.
  if (run) {
    // The stored settings keep their document id.
    if (auto ids = run->cursor->AllIDs(); ids && !ids->empty()) fresh.ID = ids->front();
  }
  RETURN_IF_ERROR(UpsertRecord(*config, fresh));
  // The settings in memory change only after the document is stored, so a failed write leaves them
  // as they were.
  SetAtomicConfig(store, fresh);
  ASSIGN_OR_RETURN(auto admins, GetAllAdmins(store));
  // The administrators are listed before the first is deleted. The first failed delete ends the
  // loop; the settings are already reset by then, and the administrators deleted so far stay
  // deleted.
  for (const Admin& a : admins) RETURN_IF_ERROR(DeleteByID(store, kAdmins, a.ID));
  return base::Ok();
}

base::Status DropCronJobsCollection(Store& store) {
  ASSIGN_OR_RETURN(auto c, ConfigCollection(store, kCronJobs));
  return c->Drop(Bg());
}

}  // namespace movrit::cfg
