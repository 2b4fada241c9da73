/*
 * Makes new job entries and renders them as JSON or as the operation log's word. Both to_json
 * overloads go through one template, so either JSON type gets the same keys under the same
 * conditions.
 */
#include "movrit/jobs/job_info.h"

#include <chrono>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "movrit/jobs/job_table.h"
#include "ostrel/uid.h"

namespace movrit::jobs {

std::string_view OutcomeWord(int status) {
  switch (status) {
    case JobDone:
      return "done";
    case JobHalted:
      return "halted";
    case JobCrashed:
      return "crashed";
    // Takes JobFailed, the live states and unknown codes alike.
    default:
      return "failed";
  }
}

namespace {

template <typename Json>
void ToJSON(Json& j, const JobInfoObj& info) {
  // Replaces whatever j held. ordered_json keeps the order of the assignments below, while plain
  // json sorts its keys.
  j = Json::object();
  j["id"] = info.ID;
  j["type"] = info.Type;
  if (!info.ScriptID.empty()) j["scriptId"] = info.ScriptID;
  if (!info.ScriptName.empty()) j["scriptName"] = info.ScriptName;
  if (!info.FilePath.empty()) j["filePath"] = info.FilePath;
  j["status"] = info.Status;
  // Written even when empty, just as status is written when zero.
  j["triggeredBy"] = info.TriggeredBy;
  j["startedAt"] = info.StartedAt;
  if (info.FinishedAt != 0) j["finishedAt"] = info.FinishedAt;
  if (!info.ErrorMsg.empty()) j["errorMsg"] = info.ErrorMsg;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const JobInfoObj& info) {
  ToJSON(j, info);
}
void to_json(nlohmann::json& j, const JobInfoObj& info) {
  ToJSON(j, info);
}

int64_t NowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

JobInfoObj NewJobInfo(std::string_view type, std::string_view triggered_by) {
  JobInfoObj info;
  info.ID = ostrel::UID();
  info.Type = std::string(type);
  info.Status = JobNew;
  info.TriggeredBy = std::string(triggered_by);
  info.StartedAt = NowUnix();
  return info;
}


}  // namespace movrit::jobs
