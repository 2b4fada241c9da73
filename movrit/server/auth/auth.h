// Who may use the administration API: sign-in (first-run setup, password, one-time code and
// device trust), the login-token check and administrator gate of the "/v1/adm" group, the
// revoked-token cache, and the handlers of the signed-in administrator's profile, the
// administrators and the API keys.
//
// Request-context values set by the login-token check for the handlers of the group:
//   "jwtUsername" (std::string)  the user name as typed at sign-in
//   "jwtAdmin"    (cfg::Admin)   the administrator's record as read for this request
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "movrit/cfg/admins.h"
#include "movrit/cfg/store.h"
#include "movrit/server/auth/jwt.h"
#include "movrit/server/auth/login_throttle.h"
#include "movrit/server/auth/token_cache.h"
#include "movrit/server/console/console.h"
#include "movrit/server/routes/routes.h"
#include "movrit/server/web/http.h"
#include "scribbet/logger.h"

namespace movrit::server {

class Auth {
 public:
  struct Options {
    scribbet::LoggerPtr logger;
    cfg::Store* store = nullptr;  // the server's configuration store; outlives the Auth
    std::string ui_dir;  // the console that GET "/login" serves to a browser
    LoginThrottle::Limits per_user = LoginThrottle::kPerUser;
    LoginThrottle::Limits per_address = LoginThrottle::kPerAddress;
  };
  explicit Auth(Options options);
  ~Auth();

  // Reads the stored revocations and starts their collector, which ends with ctx or Stop.
  [[nodiscard]] base::Status Start(const base::ContextPtr& ctx);
  void Stop();

  // The login-token check of one candidate token (RouterSettings::check_token).
  [[nodiscard]] base::Status CheckToken(web::Ctx& c, const std::string& token);
  // The administrator gate's test (RouterSettings::admin_exists).
  [[nodiscard]] base::Status AdminExists(web::Ctx& c, const std::string& username);

  // Every handler of sign-in, profile, administrators and API keys, by name.
  HandlerSet Handlers();

  // The signed-in caller's record: the one the token check read, or a fresh lookup.
  [[nodiscard]] base::Result<cfg::Admin> Caller(const web::Ctx& c) const;
  // Revokes the login token that admitted this request until its own expiry.
  [[nodiscard]] base::Status RevokeCurrent(const web::Ctx& c);
  // Held while the set of administrators is checked and changed together (first-run setup,
  // creation under a taken name, deleting the last one).
  std::mutex& AdminsMutex() { return admins_mu_; }
  // Checks a password against a fixed hash of the same cost, so that an unknown user name
  // takes as long to refuse as a wrong password.
  void SpendPasswordCheck(std::string_view password);

  LoginThrottle& Throttle() { return throttle_; }
  RevokedTokenCache& Revoked() { return revoked_; }
  const Console& ConsolePages() const { return console_; }
  const scribbet::LoggerPtr& Log() const { return options_.logger; }
  cfg::Store& ConfigStore() const { return *options_.store; }

 private:
  Options options_;
  Console console_;
  LoginThrottle throttle_;
  RevokedTokenCache revoked_;
  std::mutex admins_mu_;
  std::once_flag dummy_once_;
  cfg::Admin dummy_;
};

// The signing key of login and device-trust tokens of the store.
TokenKey CurrentTokenKey(const cfg::Store& store);

// Handler groups, added to set by name.
void AddSignInHandlers(Auth& auth, HandlerSet& set);   // getInit, postInit, getLogin, postLogout
void AddProfileHandlers(Auth& auth, HandlerSet& set);  // getMe ... deleteMyTOTP
void AddAdminHandlers(Auth& auth, HandlerSet& set);    // administrators and API keys

}  // namespace movrit::server
