// The job routes of the REST API: starting jobs (API key or console), listing, inspecting and
// halting them, following a job's log as server-sent events, local runs of the command line,
// and the dashboard's operation log, gauges and syntax check.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "movrit/cfg/store.h"
#include "movrit/jobs/pool.h"
#include "movrit/jobs/runner.h"
#include "movrit/server/routes/routes.h"
#include "scribbet/logger.h"

namespace movrit::server {

// What the job handlers use of the server. Every member outlives the router.
struct JobRoutesDeps {
  scribbet::LoggerPtr logger;
  cfg::Store* store = nullptr;  // the server's configuration store
  base::ContextPtr ctx;  // ended by the server's stop; jobs run under it, not the request's
  jobs::JobService* jobs = nullptr;  // the jobs of the server
  jobs::Pool* pool = nullptr;
  std::function<std::string()> local_run_token;  // empty when the token file was not written
  std::string config_folder;                     // the volume the gauges report on
  std::chrono::milliseconds ping_every = std::chrono::seconds(15);  // a live log stream's keep-alive
};

// The body of the routes that start a job; every field is optional.
struct jobRequest {
  std::string ScriptID;
  std::string ScriptName;
  std::string FilePath;
  std::map<std::string, std::string> Params;
};
// Decodes a JSON object with optional texts "scriptId", "scriptName", "filePath" and an
// object of texts "params"; an empty body is an empty request.
[[nodiscard]] base::Result<jobRequest> DecodeJobRequest(std::string_view body);

// The runner's parameter list of a request's params.
[[nodiscard]] std::vector<jobs::Parameter> ParamList(const std::map<std::string, std::string>& params);

// True when path, after resolving links, lies inside one of folders (resolved alike).
[[nodiscard]] bool FileJobAllowed(std::string_view path, const std::vector<std::string>& folders);

// The handlers by name: postJobByAPIKey, postJobByJWT, getJobs, getJobStatus, deleteJob,
// getJobLog, postLocalRun, getOpLog, getGauges and postSyntaxCheck.
[[nodiscard]] HandlerSet JobHandlers(const JobRoutesDeps& deps);

// The checks of the routes that start jobs from outside the console, run as route layers so
// that a refused caller's body is never read: the API key of POST /v1/jobs, and the
// loopback address, the local run token and the setting of POST /v1/localrun.
struct JobRouteChecks {
  web::Middleware api_key;
  web::Middleware local_run;
};
[[nodiscard]] JobRouteChecks JobChecks(const JobRoutesDeps& deps);

// The pieces, one file each.
[[nodiscard]] web::Handler JobLogStream(const JobRoutesDeps& deps);
[[nodiscard]] web::Handler LocalRun(const JobRoutesDeps& deps);
[[nodiscard]] web::Middleware LocalRunCheck(const JobRoutesDeps& deps);
void AddDashboardHandlers(HandlerSet& set, const JobRoutesDeps& deps);

// A line event's data: {"line":n,"text":"..."} with the text as a JSON string.
[[nodiscard]] std::string LineEventData(int64_t line, std::string_view text);

}  // namespace movrit::server
