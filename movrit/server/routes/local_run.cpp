// POST /v1/localrun: the run command of this machine hands its run to the service, proving
// where it runs with the loopback address and the token of the local run token file.
#include <openssl/crypto.h>

#include "movrit/cfg/cfg.h"
#include "movrit/jobs/job_info.h"
#include "movrit/jobs/runner.h"
#include "movrit/server/routes/client_ip.h"
#include "movrit/server/routes/envelope.h"
#include "movrit/server/routes/job_routes.h"
#include "nakku/json.h"

namespace movrit::server {

namespace {

// Judged by the connection's own peer address: a header naming the client could be forged
// by any caller, and only a process of this machine may use the token.
bool FromLoopback(const web::Request& req) {
  const std::string ip = CanonicalIP(web::Router::HostOf(req.remote_addr));
  if (ip.empty()) return false;
  return ip == "::1" || ip.starts_with("127.");
}

bool TokenMatches(std::string_view given, const std::string& token) {
  return given.size() == token.size() && CRYPTO_memcmp(given.data(), token.data(), token.size()) == 0;
}

void ReplyOutcome(web::Ctx& c, const jobs::JobInfoObj& entry) {
  nakku::Json j;
  const bool ended_badly = entry.Status == jobs::JobHalted || entry.Status == jobs::JobCrashed ||
                          entry.Status == jobs::JobFailed;
  j["status"] = ended_badly ? std::string(jobs::OutcomeWord(entry.Status)) : std::string("done");
  if (!entry.ErrorMsg.empty()) j["errorMsg"] = entry.ErrorMsg;
  const bool bad = entry.Status == jobs::JobCrashed || entry.Status == jobs::JobFailed;
  c.JSON(bad ? 500 : 200, j.dump() + "\n");
}

web::Status Refuse(web::Ctx& c, int code, std::string message) {
  Reply(c, code, ErrorMsg(std::move(message)));
  return web::Ok();
}

// The caller was checked by the route's layer (LocalRunCheck).
web::Status postLocalRun(web::Ctx& c, const JobRoutesDeps& deps) {
  auto req = DecodeJobRequest(c.req().body);
  if (!req) return Refuse(c, 400, "invalid request body: " + req.error().message());
  if (req->FilePath.empty() && req->ScriptID.empty() && req->ScriptName.empty())
    return Refuse(c, 400, "filePath, scriptId, or scriptName is required");
  std::string script_name = req->ScriptName;
  // A script named is read once here and run from this copy; one given by id is read by the
  // runner (an unknown id fails the job, as a deleted script would).
  std::optional<base::Result<cfg::Script>> script;
  if (req->ScriptID.empty() && !req->ScriptName.empty()) {
    auto found = cfg::GetScriptByName(*deps.store, req->ScriptName);
    if (!found) return Refuse(c, 404, "script not found: " + req->ScriptName);
    req->ScriptID = found->ID;
    script = std::move(found);
  }
  if (!req->ScriptID.empty()) script_name = req->ScriptName;

  // Runs outside the pool, under the request's context: the run ends when the run command's
  // connection closes, and, as the request's context ends with the server's, past the stop's
  // grace too (the stop halts it first). The runner records the outcome either way.
  jobs::JobInfoObj entry;
  if (!req->ScriptID.empty()) {
    entry = jobs::NewJobInfo(jobs::JobTypeScript, "local-cli");
    entry.ScriptID = req->ScriptID;
    entry.ScriptName = script_name;
    deps.jobs->SetJobInfo(entry);
    if (!script) script = cfg::GetScript(*deps.store, req->ScriptID);
    jobs::RunLoadedScriptJob(c.req().ctx, deps.logger, *deps.store, *deps.jobs, entry, *script,
                             ParamList(req->Params));
  } else {
    entry = jobs::NewJobInfo(jobs::JobTypeFile, "local-cli");
    entry.FilePath = req->FilePath;
    deps.jobs->SetJobInfo(entry);
    jobs::RunFileJob(c.req().ctx, deps.logger, *deps.store, *deps.jobs, entry, req->FilePath,
                     ParamList(req->Params));
  }
  ReplyOutcome(c, entry);
  return web::Ok();
}

}  // namespace

web::Middleware LocalRunCheck(const JobRoutesDeps& deps) {
  return [local_run_token = deps.local_run_token, store = deps.store](web::Handler next) -> web::Handler {
    return [local_run_token, store, next = std::move(next)](web::Ctx& c) -> web::Status {
      if (!FromLoopback(c.req())) return Refuse(c, 403, "access denied");
      const std::string token = local_run_token ? local_run_token() : std::string();
      if (token.empty()) return Refuse(c, 503, "local run token unavailable");
      if (!TokenMatches(c.req().headers.Get("X-Local-Token"), token)) return Refuse(c, 401, "invalid token");
      if (!cfg::GetAtomicConfig(*store).AllowCLIRun)
        return Refuse(c, 403, "the run command has been disabled by the administrator");
      return next(c);
    };
  };
}

web::Handler LocalRun(const JobRoutesDeps& deps) {
  return [deps](web::Ctx& c) { return postLocalRun(c, deps); };
}

}  // namespace movrit::server
