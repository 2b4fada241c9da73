/*
 * Stores scripts, cron jobs and virtual file system definitions, and turns a definition's name
 * into what the script engine needs. A save first cleans the caller's record in place, then checks
 * it and writes it under its id, so the cleaned values and a new id remain in the object even when
 * the save is refused. File system secrets are encrypted just before the write and decrypted on
 * lookup by name. Script names are matched exactly by a query, whereas file system names are
 * compared without case over the full list.
 */
#include "movrit/cfg/scripts.h"

#include <utility>

#include "movrit/cfg/json_fields.h"
#include "movrit/cfg/store.h"
#include "movrit/cfg/store_internal.h"
#include "nakku/url.h"
#include "nakku/utf8.h"

namespace movrit::cfg {

using namespace internal;

const base::Error ErrScriptNameTaken("a script with that name already exists");

namespace {

// These tables tie the document keys to the members for both directions of the conversion. The
// keys are the stored format: renaming one leaves existing documents with a key that is no longer
// read.
constexpr auto kScriptFields = std::tuple{
    F("_id", &Script::ID),    F("name", &Script::Name),           F("description", &Script::Description),
    F("code", &Script::Code), F("createdAt", &Script::CreatedAt), F("lastModified", &Script::LastModified)};
constexpr auto kCronJobFields = std::tuple{F("_id", &CronJob::ID),
                                           F("name", &CronJob::Name),
                                           F("schedule", &CronJob::Schedule),
                                           F("scriptId", &CronJob::ScriptID),
                                           F("params", &CronJob::Params),
                                           F("enabled", &CronJob::Enabled)};
constexpr auto kParameterFields = std::tuple{F("name", &Parameter::Name), F("value", &Parameter::Value)};
constexpr auto kVFSConfigFields = std::tuple{F("_id", &VFSConfig::ID),
                                             F("name", &VFSConfig::Name),
                                             F("description", &VFSConfig::Description),
                                             F("type", &VFSConfig::Type),
                                             F("target", &VFSConfig::Target),
                                             F("payload", &VFSConfig::Payload),
                                             F("encrypt", &VFSConfig::Encrypt),
                                             F("passPhrase", &VFSConfig::PassPhrase),
                                             F("lastModified", &VFSConfig::LastModified)};

}  // namespace

MOVRIT_CFG_JSON_FIELDS(Script, kScriptFields)
MOVRIT_CFG_JSON_FIELDS(CronJob, kCronJobFields)
MOVRIT_CFG_JSON_FIELDS(Parameter, kParameterFields)
MOVRIT_CFG_JSON_FIELDS(VFSConfig, kVFSConfigFields)

// Scripts.

void Script::sanitize() {
  if (ID.empty()) ID = NewID();
  Name = std::string(nakku::TrimSpace(Name));
  // One clock reading serves both times, so a new script starts with equal values. A script that
  // already has a creation time keeps it.
  const ostrel::Time now = NowLocal();
  if (CreatedAt.IsZero()) CreatedAt = now;
  LastModified = now;
}

// Expects a sanitised record: with an untrimmed name the lookup would miss an existing twin, and
// with an empty id the script would not recognise itself.
base::Status Script::validate(Store& store) const {
  RETURN_IF_ERROR(CheckRecordName("script", Name));
  if (Code.empty()) return base::Fail(InvalidRecord("script code cannot be empty"));
  // A failing lookup counts as no duplicate: the unique name index still guards the write.
  if (auto other = GetScriptByName(store, Name); other && other->ID != ID)
    return base::Fail(ErrScriptNameTaken);
  return base::Ok();
}

base::Result<std::vector<Script>> GetAllScripts(Store& store) {
  return ListAll<Script>(store, kScripts);
}

base::Result<Script> GetScript(Store& store, const std::string& id) {
  return GetByID<Script>(store, kScripts, id);
}

base::Result<Script> GetScriptByName(Store& store, const std::string& name) {
  ASSIGN_OR_RETURN(auto c, ConfigCollection(store, kScripts));
  auto run = c->Find()->Where("name", "$eq", {ostrel::Value(name)}).Limit(1).Run(Bg());
  // A not-found error from the query is treated as an empty result and falls through to the
  // message with the name; other errors are passed on.
  if (!run && !run.error().Is(ostrel::ErrNotFound)) return base::Fail(run.error());
  if (run && run->cursor->Next()) {
    Json body;
    RETURN_IF_ERROR(run->cursor->Decode(body));
    return DecodeRecord<Script>(body);
  }
  // This is a plain error, not ostrel::ErrNotFound, so callers cannot test for it as they can with
  // the lookup by id.
  return base::Fail(base::Errorf("script not found: {}", name));
}

base::Status SaveScript(Store& store, Script& record) {
  record.sanitize();
  RETURN_IF_ERROR(record.validate(store));
  auto st = UpsertRecord(store, kScripts, record);
  // Another script took the name after the check above: the name index refused it.
  if (!st && ostrel::IsUniqueViolation(st.error())) return base::Fail(ErrScriptNameTaken);
  return st;
}

base::Status DeleteScript(Store& store, const std::string& id) {
  return DeleteByID(store, kScripts, id);
}

// Cron jobs.

void CronJob::sanitize() {
  if (ID.empty()) ID = NewID();
  Name = std::string(nakku::TrimSpace(Name));
  Schedule = std::string(nakku::TrimSpace(Schedule));
}

namespace {

// Appends every document of one page of cron jobs, each with its document id.
base::Status AppendCronJobs(ostrel::Cursor& cursor, std::vector<CronJob>& out) {
  while (cursor.Next()) {
    Json body;
    RETURN_IF_ERROR(cursor.Decode(body));
    ASSIGN_OR_RETURN(CronJob job, DecodeRecord<CronJob>(body));
    // The id of the document replaces whatever the body held, so a job inserted without "_id" can
    // still be edited and deleted.
    ASSIGN_OR_RETURN(job.ID, cursor.ID());
    out.push_back(std::move(job));
  }
  // Next also returns false when reading fails, so without this check a broken page would pass for
  // a complete one.
  if (base::Error err = cursor.Err(); !err.ok()) return base::Fail(err);
  return base::Ok();
}

}  // namespace

base::Result<std::vector<CronJob>> GetAllCronJobs(Store& store) {
  ASSIGN_OR_RETURN(auto c, ConfigCollection(store, kCronJobs));
  std::vector<CronJob> out;
  std::string token;
  for (;;) {
    auto page = RunListPage(*c, token);
    if (!page) {
      // Not found means nothing further to list, so the jobs gathered so far, possibly none, are
      // the answer.
      if (page.error().Is(ostrel::ErrNotFound)) return out;
      return base::Fail(page.error());
    }
    // The status is held back until the cursor is closed, so that a failing document does not
    // leave the cursor open.
    base::Status st = AppendCronJobs(*page->cursor, out);
    (void)page->cursor->Close();
    RETURN_IF_ERROR(st);
    // Moves the token on to the next page; without that the loop would fetch the same page again.
    if (!NextPageToken(*page, token)) return out;
  }
}

base::Result<CronJob> GetCronJob(Store& store, const std::string& id) {
  ASSIGN_OR_RETURN(CronJob job, GetByID<CronJob>(store, kCronJobs, id));
  // Covers documents whose body has no "_id", as the list does with the cursor's id.
  job.ID = id;
  return job;
}

base::Status SaveCronJob(Store& store, CronJob& record) {
  record.sanitize();
  // The schedule is checked for being present, not for its syntax, and the script id is not looked
  // up, so a job may name a script that does not exist.
  RETURN_IF_ERROR(CheckRecordName("cron job", record.Name));
  if (record.Schedule.empty()) return base::Fail(InvalidRecord("cron job schedule cannot be empty"));
  if (record.ScriptID.empty()) return base::Fail(InvalidRecord("cron job script ID cannot be empty"));
  return UpsertRecord(store, kCronJobs, record);
}

base::Status DeleteCronJob(Store& store, const std::string& id) {
  return DeleteByID(store, kCronJobs, id);
}

std::vector<Parameter> ParamsFromMap(const std::map<std::string, std::string>& params) {
  std::vector<Parameter> out;
  out.reserve(params.size());
  for (const auto& [name, value] : params) out.push_back(Parameter{name, value});
  return out;
}

// VFS definitions.

void VFSConfig::sanitize() {
  if (ID.empty()) ID = NewID();
  Name = std::string(nakku::TrimSpace(Name));
  // The lower-case form is what the SFTP check and the type table compare with, so " S3 " has to
  // become "s3" here.
  Type = nakku::ToLower(nakku::TrimSpace(Type));
  LastModified = NowLocal();
}

base::Result<std::vector<VFSConfig>> GetAllVFSConfigs(Store& store) {
  return ListAll<VFSConfig>(store, kVFSConfigs);
}

base::Result<VFSConfig> GetVFSConfig(Store& store, const std::string& id) {
  return GetByID<VFSConfig>(store, kVFSConfigs, id);
}

base::Status SaveVFSConfig(Store& store, VFSConfig& record) {
  record.sanitize();
  RETURN_IF_ERROR(CheckRecordName("VFS profile", record.Name));
  if (record.Type.empty()) return base::Fail(InvalidRecord("VFS profile type cannot be empty"));
  // The target is stored and shown in clear; an SFTP login's secrets belong in the payload,
  // which is stored encrypted.
  if (record.Type == "sftp") {
    if (std::string secret = nakku::SecretInUrl(record.Target, {"privateKey", "privateKeyPass"}); !secret.empty())
      return base::Fail(InvalidRecord(fmt::format(
          "the SFTP target URL carries a {}; put it in the payload (stored encrypted) and leave it out of the URL",
          secret)));
  }
  // Encryption works on the caller's record, which therefore holds encrypted secrets after the
  // save. Saving such a record again must not encrypt them twice.
  RETURN_IF_ERROR(record.Payload.Encrypt(store));
  RETURN_IF_ERROR(record.PassPhrase.Encrypt(store));
  return UpsertRecord(store, kVFSConfigs, record);
}

base::Status DeleteVFSConfig(Store& store, const std::string& id) {
  return DeleteByID(store, kVFSConfigs, id);
}

namespace {

// The script engine's type word of a stored type, or empty.
std::string_view EngineTypeWord(std::string_view type) {
  // The stored types are in lower case and the comparison is exact, so a new type needs its
  // lower-case form here.
  static constexpr std::pair<std::string_view, std::string_view> kWords[] = {
      {"local", "Disk"}, {"s3", "S3"},       {"gcs", "GCP"},
      {"sftp", "SFTP"},  {"azure", "Azure"}, {"ferrox", "FERROX"},
  };
  for (const auto& [stored, word] : kWords) {
    if (stored == type) return word;
  }
  return {};
}

}  // namespace

base::Result<VFSByName> GetVFSByName(Store& store, const std::string& name) {
  ASSIGN_OR_RETURN(auto all, GetAllVFSConfigs(store));
  const VFSConfig* def = FirstWithNameFold(all, &VFSConfig::Name, name);
  if (def == nullptr) return base::Fail(base::Errorf("VFS profile not found: {}", name));
  // Decrypting comes before the type check, so a damaged payload is reported even when the type is
  // unsupported too.
  ASSIGN_OR_RETURN(std::string payload, def->Payload.Get(store));
  const std::string_view word = EngineTypeWord(def->Type);
  if (word.empty()) return base::Fail(base::Errorf("unsupported VFS type: {}", def->Type));
  return VFSByName{std::string(word), def->Target, std::move(payload)};
}

}  // namespace movrit::cfg
