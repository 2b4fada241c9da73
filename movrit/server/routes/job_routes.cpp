/*
 * Turns HTTP requests about jobs into calls on the job service, the configuration store and the
 * job pool. A request to start a job is decoded, its script or file is checked, an entry is
 * stored, and only then is the job queued; the reply is deferred until the pool reports a slot or
 * a failed wait. Listing and inspecting read entries from the job service, and halting leaves a
 * request there. The API key check runs ahead of its handler and hands over the key's description
 * through the request context, where it becomes part of the job's trigger.
 */
#include "movrit/server/routes/job_routes.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "movrit/cfg/cfg.h"
#include "movrit/jobs/job_info.h"
#include "movrit/jobs/runner.h"
#include "movrit/scripting/engine_factory.h"
#include "movrit/server/routes/envelope.h"
#include "nakku/json.h"
#include "nakku/path.h"

namespace movrit::server {

namespace {

// Where APIKeyCheck leaves the key's description for the handler.
constexpr char kAPIKeyDescription[] = "apiKeyDescription";

// An absent or null member leaves out as it was, so {"scriptId":null} decodes like {}. Another
// type is an error that names the member.
base::Status ReadText(const nakku::Json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return base::Ok();
  if (!it->is_string()) return base::Fail(base::Error(nakku::MemberError(key, "a string").what()));
  out = it->get<std::string>();
  return base::Ok();
}

base::Status ReadParams(const nakku::Json& j, std::map<std::string, std::string>& out) {
  auto it = j.find("params");
  if (it == j.end() || it->is_null()) return base::Ok();
  if (!it->is_object()) return base::Fail(base::Error(nakku::MemberError("params", "an object of strings").what()));
  for (const auto& [name, value] : it->items()) {
    // Numbers and booleans are refused, not converted: {"params":{"a":1}} fails with an error
    // naming params.a.
    if (!value.is_string())
      return base::Fail(base::Error(nakku::MemberError("params." + name, "a string").what()));
    out[name] = value.get<std::string>();
  }
  return base::Ok();
}

nakku::Json EntryJSON(const jobs::JobInfoObj& entry) {
  nakku::Json j;
  jobs::to_json(j, entry);
  return j;
}

void ReplyEntry(web::Ctx& c, int code, const jobs::JobInfoObj& entry) {
  Reply(c, code, SuccessData(EntryJSON(entry)));
}

// Both start routes end in dispatchJob and differ only in the trigger text and in whether file
// jobs are limited to folders. The methods are const, so one instance can be shared by the two
// handlers.
class JobDispatcher {
 public:
  explicit JobDispatcher(JobRoutesDeps deps) : deps_(std::move(deps)) {}

  // The key was checked by the route's layer (APIKeyCheck).
  web::Status postJobByAPIKey(web::Ctx& c) const {
    return dispatchJob(c, "apikey:" + c.GetString(kAPIKeyDescription), true);
  }

  web::Status postJobByJWT(web::Ctx& c) const { return dispatchJob(c, c.GetString("jwtUsername"), false); }

 private:
  // Validates the request, stores the entry and queues the job; answers 201 once it has a
  // slot.
  web::Status dispatchJob(web::Ctx& c, const std::string& trigger, bool by_api_key) const {
    auto req = DecodeJobRequest(c.req().body);
    if (!req) return Refuse(c, 400, req.error().message());
    // The stored script is read once: the job runs this copy.
    std::optional<cfg::Script> script;
    // An ID wins over a name, and both win over a file path. An unknown ID is refused at once,
    // even when the request also carries a name that exists.
    if (!req->ScriptID.empty()) {
      auto found = cfg::GetScript(*deps_.store, req->ScriptID);
      if (!found) return Refuse(c, 404, "script not found");
      script = std::move(*found);
    } else if (!req->ScriptName.empty()) {
      auto found = cfg::GetScriptByName(*deps_.store, req->ScriptName);
      if (!found) return Refuse(c, 404, "script not found: " + req->ScriptName);
      script = std::move(*found);
    }
    jobs::JobInfoObj entry;
    if (script) {
      // Checked before NewJobInfo and SetJobInfo, so a script that does not compile leaves no
      // entry behind.
      if (auto st = scripting::CheckScriptSyntax(script->Code); !st) return Refuse(c, 400, st.error().message());
      entry = jobs::NewJobInfo(jobs::JobTypeScript, trigger);
      entry.ScriptID = script->ID;
      entry.ScriptName = script->Name;
    } else if (!req->FilePath.empty()) {
      // An API key is a program's credential, not a local administrator's: it may only run
      // script files of the folders the administrators named for that.
      if (by_api_key && !FileJobAllowed(req->FilePath, cfg::GetAtomicConfig(*deps_.store).APIFileJobFolders))
        return Refuse(c, 403, "script files may only be run from the folders allowed in apiFileJobFolders");
      entry = jobs::NewJobInfo(jobs::JobTypeFile, trigger);
      entry.FilePath = req->FilePath;
    } else {
      return Refuse(c, 400, "either scriptId or filePath is required");
    }
    // Stored before the job is queued, because the reply looks the entry up by ID once a slot is
    // found. It must also come before the move on the next line, which empties entry.
    deps_.jobs->SetJobInfo(entry);
    return submit(c, std::make_shared<jobs::JobInfoObj>(std::move(entry)), std::move(script),
                  ParamList(req->Params));
  }

  web::Status submit(web::Ctx& c, const jobs::JobInfoPtr& entry, std::optional<cfg::Script> script,
                     std::vector<jobs::Parameter> params) const {
    const std::string id = entry->ID;
    // Mutable because params is moved out when the job starts; the body is therefore good for one
    // run only.
    auto body = [deps = deps_, entry, script = std::move(script), params = std::move(params)]() mutable {
      if (script) {
        jobs::RunLoadedScriptJob(deps.ctx, deps.logger, *deps.store, *deps.jobs, entry, *script,
                                 std::move(params));
      } else {
        jobs::RunFileJob(deps.ctx, deps.logger, *deps.store, *deps.jobs, entry, entry->FilePath,
                         std::move(params));
      }
    };
    // The wait for a slot holds no thread, and ends with the request: a client that went away
    // (or a service that stops) leaves the entry failed and the job never runs. Once
    // admitted, the job runs under the server's context and outlives the request.
    // The entry is the job thread's from here on; the reply shows the published copy.
    auto reply = std::make_shared<web::DeferredReply>(c.Defer());
    deps_.pool->Enqueue(c.req().ctx, entry, std::move(body),
                        [reply, jobs = deps_.jobs, stopping = deps_.ctx, id](base::Status st) {
                          // Complete consumes the deferred reply, so this callback can answer
                          // once.
                          std::move(*reply).Complete([st, jobs, stopping, id](web::Ctx& c) -> web::Status {
                            if (st) {
                              ReplyEntry(c, 201, jobs->GetJobInfo(id).value_or(jobs::JobInfoObj{}));
                              return web::Ok();
                            }
                            // Only a full queue invites a retry. Other errors are taken as an
                            // ended wait, and the server's context then tells a stopping service
                            // from a departed client.
                            if (st.error().Is(jobs::ErrTooManyWaiting)) {
                              c.res().headers.Set("Retry-After", "1");
                              return Refuse(c, 503, st.error().message());
                            }
                            return Refuse(c, 503, stopping->Done() ? "the service is stopping" : "the client went away");
                          });
                        });
    // No reply has necessarily been written at this point; Ok only ends the handler, and the
    // callback above answers.
    return web::Ok();
  }

  // Returns Ok because a refusal is a complete reply, not a failure of the handler.
  static web::Status Refuse(web::Ctx& c, int code, std::string message) {
    Reply(c, code, ErrorMsg(std::move(message)));
    return web::Ok();
  }

  JobRoutesDeps deps_;
};

web::Status getJobs(const jobs::JobService& service, web::Ctx& c) {
  std::vector<jobs::JobInfoObj> all = service.AllJobInfos();
  // Starts as null, so with no jobs the reply's data is null and not an empty array.
  nakku::Json list = nullptr;
  for (const auto& entry : all) list.push_back(EntryJSON(entry));
  Reply(c, 200, SuccessData(std::move(list)));
  return web::Ok();
}

web::Status getJobStatus(const jobs::JobService& service, web::Ctx& c) {
  auto entry = service.GetJobInfo(c.Param("id"));
  if (!entry) {
    Reply(c, 404, ErrorMsg("job not found"));
    return web::Ok();
  }
  ReplyEntry(c, 200, *entry);
  return web::Ok();
}

web::Status deleteJob(jobs::JobService& service, web::Ctx& c) {
  const std::string id = c.Param("id");
  auto entry = service.GetJobInfo(id);
  if (!entry) {
    Reply(c, 404, ErrorMsg("job not found"));
    return web::Ok();
  }
  // A finished job has nothing left to stop; a mark for it would only linger.
  if (entry->Status < jobs::JobDone) service.RequestHalt(id);
  // Shows the entry as read before the halt was requested, so a running job still appears
  // unfinished here; the client has to ask again for the final status.
  ReplyEntry(c, 200, *entry);
  return web::Ok();
}

}  // namespace

// A body of null counts as empty, and unknown members are ignored. Decoding stops at the first
// member of a wrong type.
base::Result<jobRequest> DecodeJobRequest(std::string_view body) {
  jobRequest out;
  if (body.empty()) return out;
  auto parsed = nakku::DecodeJSON(body);
  if (!parsed) return base::Fail(base::Error("body must be valid JSON: " + parsed.error().message()));
  const nakku::Json& j = *parsed;
  if (j.is_null()) return out;
  if (!j.is_object()) return base::Fail(base::Error("body must be a JSON object"));
  RETURN_IF_ERROR(ReadText(j, "scriptId", out.ScriptID));
  RETURN_IF_ERROR(ReadText(j, "scriptName", out.ScriptName));
  RETURN_IF_ERROR(ReadText(j, "filePath", out.FilePath));
  RETURN_IF_ERROR(ReadParams(j, out.Params));
  return out;
}

// The list is sorted by name, since the map does not keep the order of the request.
std::vector<jobs::Parameter> ParamList(const std::map<std::string, std::string>& params) {
  std::vector<jobs::Parameter> out;
  out.reserve(params.size());
  for (const auto& [name, value] : params) out.push_back({name, value});
  return out;
}

bool FileJobAllowed(std::string_view path, const std::vector<std::string>& folders) {
  namespace fs = std::filesystem;
  // A relative path would resolve against the process's working directory, so it is refused;
  // relative folders are skipped below for the same reason.
  if (path.empty() || path.front() != '/') return false;
  std::error_code ec;
  // Accepts a path whose last parts do not exist, so a missing file inside a folder passes here
  // and fails when the job runs. Links and ".." are resolved first: /a/../b/x is judged as /b/x.
  const fs::path resolved = fs::weakly_canonical(fs::path(path), ec);
  if (ec) return false;
  for (const auto& folder : folders) {
    if (folder.empty() || folder.front() != '/') continue;
    const fs::path root = fs::weakly_canonical(fs::path(folder), ec);
    // One folder that cannot be resolved does not spoil the others. With no usable folder at all
    // the answer is false.
    if (ec) continue;
    if (nakku::IsLocalPathInsideRoot(root.string(), resolved.string()) && resolved != root) return true;
  }
  return false;
}

web::Middleware APIKeyCheck(cfg::Store& store) {
  return [&store](web::Handler next) -> web::Handler {
    return [&store, next = std::move(next)](web::Ctx& c) -> web::Status {
      // Looked up on each request. The store is held by reference and must outlive the handlers
      // built from it.
      auto key = cfg::GetAPIKey(store, std::string(c.req().headers.Get("X-API-Key")));
      // An unknown key, a disabled one and a disallowed address get the same reply, and next is
      // not called.
      if (!key || !key->Enabled || !key->IsIPAllowed(c.RealIP())) {
        Reply(c, 401, ErrorMsg("invalid API key"));
        return web::Ok();
      }
      c.Set(kAPIKeyDescription, key->Description);
      return next(c);
    };
  };
}

JobRouteChecks JobChecks(const JobRoutesDeps& deps) {
  return {.api_key = APIKeyCheck(*deps.store), .local_run = LocalRunCheck(deps)};
}

HandlerSet JobHandlers(const JobRoutesDeps& deps) {
  // Shared by the two handlers below, which keep it alive after this function returns.
  auto dispatcher = std::make_shared<JobDispatcher>(deps);
  HandlerSet set;
  set["postJobByAPIKey"] = [dispatcher](web::Ctx& c) { return dispatcher->postJobByAPIKey(c); };
  set["postJobByJWT"] = [dispatcher](web::Ctx& c) { return dispatcher->postJobByJWT(c); };
  // The handlers copy this pointer because deps is a reference that may be gone when a request
  // arrives.
  jobs::JobService* service = deps.jobs;
  set["getJobs"] = [service](web::Ctx& c) { return getJobs(*service, c); };
  set["getJobStatus"] = [service](web::Ctx& c) { return getJobStatus(*service, c); };
  set["deleteJob"] = [service](web::Ctx& c) { return deleteJob(*service, c); };
  set["getJobLog"] = JobLogStream(deps);
  set["postLocalRun"] = LocalRun(deps);
  AddDashboardHandlers(set, deps);
  return set;
}

}  // namespace movrit::server
