/*
 * Builds the service's HTTP router: layers that every request passes, then routes that each add
 * their own allow list and caller check, with handlers looked up by name. The administration table
 * is mounted as one group whose checks run as a chain: address, login token, then whether the
 * administrator still exists. The token step leaves "jwtUsername" in the request's context and the
 * last step reads it, so their order matters. Unset collaborators do not stop the build; the
 * routes that need them refuse or answer as not available.
 */
#include "movrit/server/routes/routes.h"

#include <memory>

#include "movrit/server/console/console.h"
#include "movrit/server/middleware/pivra.h"
#include "movrit/server/middleware/tovel.h"
#include "movrit/server/routes/client_ip.h"
#include "movrit/server/routes/envelope.h"
#include "movrit/server/web/security_headers.h"
#include "nakku/utf8.h"

namespace movrit::server {

// The third field must equal a key of the HandlerSet; a name without a match still builds and
// shows only when the route is called. RedactKeyPath and MayBlock compare the text of paths such
// as "/apikeys/" and "/jobs/", so a path renamed here must be renamed there too.
const std::vector<RouteSpec> kAdminRoutes = {
    {"POST", "/logout", "postLogout"},
    {"GET", "/qrcode", "getQRCode"},
    {"GET", "/me", "getMe"},
    {"PUT", "/me", "putMe"},
    {"PUT", "/me/password", "putMyPassword"},
    {"POST", "/me/totp/confirm", "postMyTOTPConfirm"},
    {"DELETE", "/me/totp", "deleteMyTOTP"},
    {"GET", "/info", "getInfo"},
    {"GET", "/administrators", "getAdmins"},
    {"POST", "/administrators", "postAdmin"},
    {"GET", "/administrators/:username", "getAdmin"},
    {"PUT", "/administrators/:username", "putAdmin"},
    {"DELETE", "/administrators/:username", "deleteAdmin"},
    {"GET", "/apikeys", "getAPIKeys"},
    {"POST", "/apikeys", "postAPIKey"},
    {"GET", "/apikeys/:key", "getAPIKey"},
    {"PUT", "/apikeys/:key", "putAPIKey"},
    {"DELETE", "/apikeys/:key", "deleteAPIKey"},
    {"GET", "/secrets", "getSecrets"},
    {"POST", "/secrets", "postSecret"},
    {"GET", "/secrets/:name", "getSecret"},
    {"PUT", "/secrets/:name", "putSecret"},
    {"DELETE", "/secrets/:name", "deleteSecret"},
    {"GET", "/scripts", "getScripts"},
    {"POST", "/scripts", "postScript"},
    {"GET", "/scripts/:id", "getScript"},
    {"PUT", "/scripts/:id", "putScript"},
    {"DELETE", "/scripts/:id", "deleteScript"},
    {"GET", "/exports/scripts/:id", "exportScript"},
    {"GET", "/vfsconfigs", "getVFSConfigs"},
    {"POST", "/vfsconfigs", "postVFSConfig"},
    {"GET", "/vfsconfigs/:id", "getVFSConfig"},
    {"PUT", "/vfsconfigs/:id", "putVFSConfig"},
    {"DELETE", "/vfsconfigs/:id", "deleteVFSConfig"},
    {"GET", "/cronjobs", "getCronJobs"},
    {"POST", "/cronjobs", "postCronJob"},
    {"GET", "/cronjobs/:id", "getCronJob"},
    {"PUT", "/cronjobs/:id", "putCronJob"},
    {"DELETE", "/cronjobs/:id", "deleteCronJob"},
    {"POST", "/jobs", "postJobByJWT"},
    {"GET", "/jobs", "getJobs"},
    {"GET", "/jobs/:id", "getJobStatus"},
    {"GET", "/jobs/:id/log", "getJobLog"},
    {"DELETE", "/jobs/:id", "deleteJob"},
    {"GET", "/oplog", "getOpLog"},
    {"GET", "/config", "getConfig"},
    {"PUT", "/config", "putConfig"},
    {"GET", "/cert/status", "getCertStatus"},
    {"POST", "/cert/selfsigned", "postCertSelfSigned"},
    {"POST", "/cert/import", "postCertImport"},
    {"GET", "/gauges", "getGauges"},
    {"POST", "/syntaxchecker", "postSyntaxCheck"},
};

// TokenCheck looks for this value with Is, so check_token has to fail with an error that Is
// matches to it, or the caller gets the general message.
const base::Error ErrTokenAudience("invalid token audience");

namespace {

// 1,048,576 bytes, given to POST /v1/jobs alone; the other job starts name no limit of their own.
constexpr int64_t kJobBodyBytes = int64_t{1} << 20;

// Looked up once, while the router is built: a handler put in the set afterwards is not seen.
web::Handler HandlerFor(const HandlerSet& handlers, const std::string& name) {
  auto it = handlers.find(name);
  return it != handlers.end() ? it->second : NotAvailable(name);
}

// Tries the candidates in order until one passes, so an expired header token does not spoil a good
// one in the query. With no check set, every token is refused.
web::Middleware TokenCheck(std::function<base::Status(web::Ctx&, const std::string&)> check) {
  return [check](web::Handler next) -> web::Handler {
    return [check, next = std::move(next)](web::Ctx& c) -> web::Status {
      std::vector<std::string> candidates = TokenCandidates(c.req());
      if (candidates.empty()) return web::Fail(web::HTTPError(401, "missing or malformed jwt"));
      base::Error last;
      bool other_address = false;
      for (const auto& token : candidates) {
        base::Status st =
            check ? check(c, token) : base::Fail(base::Error("login tokens are not available in this build"));
        // The first token accepted settles it: whatever next returns is final, and a failing
        // handler does not lead to the next candidate.
        if (st) return next(c);
        last = st.error();
        // Kept once set: if the first token fails for its address and the second has expired, the
        // reply still speaks of the address, with the second error as its cause.
        other_address = other_address || last.Is(ErrTokenAudience);
      }
      // A token is bound to the client address it was issued to: one signed in at 127.0.0.1
      // and sent to [::1] comes from ::1. Saying so tells what to do: sign in from here.
      if (other_address) {
        return web::Fail(web::HTTPError(
            401, "login token was issued for another client address; sign in again from this one", last));
      }
      return web::Fail(web::HTTPError(401, "invalid or expired jwt", last));
    };
  };
}

// Asks on every request, so a token whose administrator was deleted stops working before it
// expires. An unset exists refuses everyone, and any failure it returns is answered as a session
// that ended.
web::Middleware AdminGate(std::function<base::Status(web::Ctx&, const std::string&)> exists) {
  return [exists](web::Handler next) -> web::Handler {
    return [exists, next = std::move(next)](web::Ctx& c) -> web::Status {
      std::string user = c.GetString("jwtUsername");
      if (user.empty()) {
        Reply(c, 401, ErrorMsg("invalid session"));
        return web::Ok();
      }
      if (!exists || !exists(c, user)) {
        Reply(c, 401, ErrorMsg("session no longer valid"));
        return web::Ok();
      }
      return next(c);
    };
  };
}

}  // namespace

std::string RedactKeyPath(std::string_view path) {
  static constexpr std::string_view kKeys = "/apikeys/";
  size_t at = path.find(kKeys);
  if (at == std::string_view::npos || at + kKeys.size() == path.size()) return std::string(path);
  return std::string(path.substr(0, at + kKeys.size())) + "***";
}

// Job starts are tested first because the method rule below would count them as blocking. GET
// "/v1/adm/jobs/7/log" gives true, GET "/v1/adm/jobs/7" false.
bool MayBlock(const web::Request& req) {
  const std::string& p = req.path;
  if (req.method == "POST" && (p == "/v1/jobs" || p == "/v1/adm/jobs")) return false;
  if (req.method != "GET" && req.method != "HEAD") return true;
  return p == "/login" || (p.starts_with("/v1/adm/jobs/") && p.ends_with("/log"));
}

std::vector<std::string> TokenCandidates(const web::Request& req) {
  std::vector<std::string> out;
  for (std::string_view v : req.headers.Values("Authorization")) {
    // More than 7 characters means something follows "Bearer ", so an empty token never becomes a
    // candidate. The scheme is compared without case, the token kept as sent.
    if (v.size() > 7 && nakku::AsciiEqualFold(v.substr(0, 7), "Bearer ")) out.emplace_back(v.substr(7));
  }
  for (auto& v : req.QueryValues("token")) out.push_back(std::move(v));
  return out;
}

base::Result<std::unique_ptr<web::Router>> makeRouter(const RouterSettings& s, const HandlerSet& handlers) {
  auto logging =
      pivra::LogMiddleware::New({pivra::WithLogger(s.logger), pivra::WithSvcName("movrit-web-rest"),
                                 pivra::WithPathRedactor(RedactKeyPath)});
  if (!logging) return base::Fail(logging.error());

  auto r = std::make_unique<web::Router>();
  r->SetIPExtractor(DualIPExtractor(s.trusted_proxies));
  // Layers run in the order they are added, so logging surrounds the rest and requests that a
  // later layer refuses are logged too.
  r->Use((*logging)->Middleware());
  r->Use(Recover());
  r->Use(web::SecurityHeaders());
  // Before every route, the console's files included, and before the request counters, whose
  // host label would otherwise take whatever names a foreign page sends.
  r->Use(HostCheck(s.host_names ? s.host_names : std::make_shared<const HostNames>()));
  if (s.request_metrics != nullptr) r->Use(s.request_metrics->Middleware());
  r->Use(tovel::NoIEWithConfig({}));
  r->Use(tovel::NoBotsWithProvider(tovel::constProvider({})));
  if (s.cors) {
    if (auto cors = CORS(*s.cors)) {
      r->Use(*cors);
    } else if (s.logger) {
      // A bad origin list must not lock the administrators out of the console that fixes it:
      // the server starts without cross-origin access, which browsers then refuse.
      s.logger->Err()
          .Svc("movrit-web-rest")
          .Fn("makeRouter")
          .Error(cors.error())
          .Comment("CORS settings refused; serving without CORS")
          .Write();
    }
  }

  // A null list becomes an empty one, and the closed flag then decides whether that admits
  // everyone or no one.
  web::Middleware gal =
      AllowListCheck(s.general_al ? s.general_al : std::make_shared<nakku::IPNetList>(), s.general_al_closed);
  web::Middleware mal =
      AllowListCheck(s.metrics_al ? s.metrics_al : std::make_shared<nakku::IPNetList>(), s.metrics_al_closed);

  // Routes anyone may call take small bodies. The callers of job starts are checked before
  // their bodies are read.
  auto checked = [&](const char* name, const web::Middleware& check) {
    // Without its check the route loses its handler as well, so a setting left out cannot open a
    // job start to everyone.
    return check ? HandlerFor(handlers, name) : NotAvailable(name);
  };
  auto layers = [](std::vector<web::Middleware> mw, const web::Middleware& check) {
    if (check) mw.push_back(check);
    return mw;
  };
  r->Add("GET", "/login", HandlerFor(handlers, "getLogin"), {gal}, web::kPublicBodyBytes);
  r->Add("POST", "/init", HandlerFor(handlers, "postInit"), {gal}, web::kPublicBodyBytes);
  r->Add("GET", "/init", HandlerFor(handlers, "getInit"), {gal}, web::kPublicBodyBytes);
  r->Add("POST", "/v1/jobs", checked("postJobByAPIKey", s.api_key_check), layers({gal}, s.api_key_check),
         kJobBodyBytes);
  r->Add("POST", "/v1/localrun", checked("postLocalRun", s.local_run_check), layers({}, s.local_run_check));

  auto adm = r->NewGroup("/v1/adm", {gal, TokenCheck(s.check_token), AdminGate(s.admin_exists)});
  for (const auto& route : kAdminRoutes)
    adm.Add(route.method, route.path, HandlerFor(handlers, route.handler));

  // Copied out because the handler outlives the settings reference; request_metrics stays a plain
  // pointer, so its owner must keep it alive as long as the router.
  auto metrics_text = s.metrics_text;
  auto* request_metrics = s.request_metrics;
  r->Add("GET", "/metrics",
         [metrics_text, request_metrics](web::Ctx& c) -> web::Status {
           std::string text = metrics_text ? metrics_text() : std::string();
           if (request_metrics != nullptr) text += request_metrics->Exposition();
           c.Blob(200, "text/plain; version=0.0.4; charset=utf-8", std::move(text));
           return web::Ok();
         },
         {mal}, web::kPublicBodyBytes);

  // Shared so that copies of the handler use one Console, which lives as long as the route does.
  auto console = std::make_shared<Console>(s.ui_dir);
  r->Add("GET", "/*", [console](web::Ctx& c) { return console->serveUI(c); }, {gal}, web::kPublicBodyBytes);
  return r;
}

}  // namespace movrit::server
