// makeRouter: the global layers, the public routes, the administration group "/v1/adm" with
// its checks, "/metrics" and the console catch-all.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "movrit/server/routes/host_check.h"
#include "movrit/server/routes/layers.h"
#include "movrit/server/web/router.h"
#include "nakku/ipnet.h"
#include "scribbet/logger.h"

namespace movrit::server {

// "invalid token audience": the cause of a login token refused because it was issued to a
// client of another address; the caller hears that instead of "invalid or expired jwt".
extern const base::Error ErrTokenAudience;

// What the router is built from: the start-time settings and the server's collaborators.
struct RouterSettings {
  scribbet::LoggerPtr logger;
  std::vector<std::string> trusted_proxies;
  std::optional<CORSSettings> cors;  // present when CORS is enabled
  std::shared_ptr<const nakku::IPNetList> metrics_al;
  std::shared_ptr<const nakku::IPNetList> general_al;
  // A closed list admits no one while it is empty (its settings had entries, none of them an
  // address or block); an open one admits everyone then.
  bool metrics_al_closed = false;
  bool general_al_closed = false;
  // The host names answered besides addresses and "localhost"; none when null.
  std::shared_ptr<const HostNames> host_names;
  std::string ui_dir;                         // the configuration folder's "ui"
  std::function<std::string()> metrics_text;  // the exposition of the service's registry
  RequestMetrics* request_metrics = nullptr;  // owned by the server
  // The login-token check of one candidate token: sets "jwtUsername" and passes, or fails.
  std::function<base::Status(web::Ctx&, const std::string& token)> check_token;
  // Whether an administrator of that user name exists (names compared without case).
  std::function<base::Status(web::Ctx&, const std::string& username)> admin_exists;
  // The callers' checks of POST /v1/jobs and POST /v1/localrun, run before their bodies are
  // read; a route without its check answers as a missing handler does.
  web::Middleware api_key_check;
  web::Middleware local_run_check;
};

// Route handlers by their names ("getMe", "postJobByAPIKey", ...). A route whose handler is
// missing answers 501 with the envelope.
using HandlerSet = std::map<std::string, web::Handler>;

// Every route: method, path (group routes relative to "/v1/adm") and handler name.
struct RouteSpec {
  const char* method;
  const char* path;
  const char* handler;
};
extern const std::vector<RouteSpec> kAdminRoutes;

// Builds the router. Fails only when the request-logging layer cannot be made.
base::Result<std::unique_ptr<web::Router>> makeRouter(const RouterSettings& settings,
                                                      const HandlerSet& handlers);

// The path as the request log shows it: an API key named in the path is replaced by "***".
std::string RedactKeyPath(std::string_view path);

// Whether a request goes to a handler that may wait long, which then runs on a thread of its
// own instead of its connection's event loop: every request that changes something (local
// runs wait for the whole run, passwords are hashed), sign-in (password hashing) and live
// job logs (as long as the client follows). Reads answer from memory or the store and run
// on the loop, and so do job starts, which queue their job and defer their reply.
bool MayBlock(const web::Request& req);

// The login-token lookup: "Authorization: Bearer <t>" values, then "token" query values.
std::vector<std::string> TokenCandidates(const web::Request& req);

}  // namespace movrit::server
