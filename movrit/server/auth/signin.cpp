// GET/POST "/init", GET "/login" and POST "/v1/adm/logout".
#include <fmt/format.h>

#include "base/base64.h"
#include "movrit/cfg/cfg.h"
#include "movrit/server/auth/auth.h"
#include "movrit/server/auth/totp.h"
#include "movrit/server/auth/trust.h"
#include "movrit/server/routes/envelope.h"
#include "movrit/server/routes/path_names.h"
#include "nakku/utf8.h"
#include "ostrel/errors.h"

namespace movrit::server {

namespace {

struct initRequest {
  std::string username;
  std::string password;
};
void from_json(const nakku::Json& j, initRequest& r) {
  nakku::ReadMember(j, "username", r.username);
  nakku::ReadMember(j, "password", r.password);
}

web::Status getInit(cfg::Store& store, web::Ctx& c) {
  c.res().headers.Set("Cache-Control", "no-store, no-cache");
  auto admins = cfg::GetAllAdmins(store);
  if (!admins) return ReplyError(c, 500, admins.error().message());
  nakku::Json data = nakku::Json::object();
  data["initialized"] = !admins->empty();
  Reply(c, 200, SuccessData(std::move(data)));
  return web::Ok();
}

web::Status postInit(Auth& auth, web::Ctx& c) {
  cfg::Store& store = auth.ConfigStore();
  // One at a time, so that two first-run requests cannot both create an administrator.
  std::lock_guard lock(auth.AdminsMutex());
  auto admins = cfg::GetAllAdmins(store);
  if (!admins) return ReplyError(c, 500, admins.error().message());
  if (!admins->empty()) return ReplyError(c, 409, "already initialized");
  initRequest req;
  if (auto st = Bind(c, req); !st)
    return ReplyError(c, st.error().code, "invalid request body: " + std::string(st.error().Message()));
  if (!PathNameOr400(c, "user name", req.username)) return web::Ok();
  cfg::Admin admin{.Username = req.username};
  if (auto st = admin.SetNewPassword(req.password); !st) return ReplyError(c, 400, st.error().message());
  if (auto st = cfg::SaveAdmin(store, admin); !st) return ReplySaveError(c, st.error());
  Reply(c, 201, SuccessMsg("initialized"));
  return web::Ok();
}

struct Credentials {
  std::string username;
  std::string password;
};

// The user name and password of "Basic" credentials, or the reply that refuses them.
std::optional<Credentials> ReadBasic(web::Ctx& c, std::string_view encoded) {
  auto decoded = base::Base64StdDecode(encoded);
  if (!decoded) {
    Reply(c, 400, ErrorMsg("invalid credentials encoding"));
    return std::nullopt;
  }
  size_t colon = decoded->find(':');
  if (colon == std::string::npos) {
    Reply(c, 400, ErrorMsg("invalid credentials format"));
    return std::nullopt;
  }
  return Credentials{decoded->substr(0, colon), decoded->substr(colon + 1)};
}

web::Status TooMany(web::Ctx& c, std::chrono::seconds wait) {
  c.res().headers.Set("Retry-After", std::to_string(wait.count()));
  return ReplyError(c, 429,
                    fmt::format("too many failed sign-in attempts; try again in {} seconds", wait.count()));
}

// What the one-time code step decided.
enum class CodeStep { Passed, Trusted, Refused };

// Checks the one-time code of an administrator with two-factor sign-in on, unless a device
// trust token for this administrator stands in for it. Writes the refusal itself.
CodeStep CheckCode(Auth& auth, web::Ctx& c, const cfg::Admin& admin) {
  const web::Request& req = c.req();
  TrustHolder holder{admin.ID, admin.Seq};
  if (verifyTrustToken(CurrentTokenKey(auth.ConfigStore()), req.headers.Get("X-Trust-Token"), admin.Username,
                       holder, UnixNow())) {
    return CodeStep::Trusted;
  }
  std::string_view otp = req.headers.Get("X-OTP");
  if (otp.empty()) {
    auth.Throttle().Forgive(admin.Username, c.RealIP());
    Reply(c, 428, ErrorMsg("OTP required"));
    return CodeStep::Refused;
  }
  auto secret = admin.TOTPSecret.Get(auth.ConfigStore());
  if (!secret) {
    auth.Throttle().Forgive(admin.Username, c.RealIP());
    Reply(c, 500, ErrorMsg("OTP configuration error"));
    return CodeStep::Refused;
  }
  if (!ValidTOTPCode(*secret, otp, std::time(nullptr))) {
    Reply(c, 401, ErrorMsg("invalid OTP"));
    return CodeStep::Refused;
  }
  return CodeStep::Passed;
}

// The administrator whose password this is, or the reply that refuses the attempt. An unknown
// user name costs the same password check as a wrong password.
std::optional<cfg::Admin> CheckPassword(Auth& auth, web::Ctx& c, base::Result<cfg::Admin>& admin,
                                        const Credentials& cred) {
  if (!admin) {
    auth.SpendPasswordCheck(cred.password);
  } else if (admin->CheckPassword(cred.password)) {
    return std::move(*admin);
  }
  Reply(c, 401, ErrorMsg("invalid credentials"));
  return std::nullopt;
}

web::Status getLogin(Auth& auth, web::Ctx& c) {
  cfg::Store& store = auth.ConfigStore();
  std::string_view header = c.req().headers.Get("Authorization");
  // A browser opening "/login" gets the console.
  if (!header.starts_with("Basic ")) return auth.ConsolePages().handleVueApp(c);
  auto cred = ReadBasic(c, header.substr(6));
  if (!cred) return web::Ok();
  // Names are looked up case-insensitively, so failures are counted, and the token is issued,
  // under the stored account's name: a variant of it ("OPS", "ſ" for "s") is the same account.
  auto stored = cfg::GetAdmin(store, cred->username);
  if (!stored && !stored.error().Is(ostrel::ErrNotFound)) {
    return ReplyError(c, 500, stored.error().message());
  }
  const std::string account = stored ? stored->Username : nakku::ToLower(nakku::TrimSpace(cred->username));
  if (auto wait = auth.Throttle().Admit(account, c.RealIP()); wait.count() > 0) return TooMany(c, wait);

  auto admin = CheckPassword(auth, c, stored, *cred);
  if (!admin) return web::Ok();
  bool want_trust = false;
  if (admin->TOTPEnabled) {
    CodeStep step = CheckCode(auth, c, *admin);
    if (step == CodeStep::Refused) return web::Ok();
    want_trust = step == CodeStep::Passed && c.req().headers.Get("X-Trust-Device") == "true";
  }

  cfg::SrvConfig conf = cfg::GetAtomicConfig(store);
  TokenKey key = CurrentTokenKey(store);
  auto token = issueToken(admin->Username, admin->Seq, c.RealIP(), conf.JWTLifeMinutes, key,
                          std::chrono::system_clock::now());
  if (!token) {
    auth.Throttle().Forgive(account, c.RealIP());
    return ReplyError(c, 500, "token generation failed");
  }
  auth.Throttle().Succeeded(account, c.RealIP());
  nakku::Json reply = nakku::Json::object();
  reply["token"] = *token;
  if (want_trust)
    reply["trustToken"] = issueTrustToken(key, admin->Username, {admin->ID, admin->Seq}, UnixNow());
  auto text = nakku::EncodeJSON(reply);
  if (!text) return ReplyError(c, 500, "token generation failed");
  c.JSON(200, *text + "\n");
  return web::Ok();
}

web::Status postLogout(Auth& auth, web::Ctx& c) {
  if (auto st = auth.RevokeCurrent(c); !st) {
    // Revoked for this run of the service, but it would come back after a restart.
    return ReplyError(c, 500, fmt::format("logout could not be stored: {}", st.error().message()));
  }
  Reply(c, 200, SuccessMsg("logged out"));
  return web::Ok();
}

}  // namespace

void AddSignInHandlers(Auth& auth, HandlerSet& set) {
  cfg::Store& store = auth.ConfigStore();
  Auth* a = &auth;
  set["getInit"] = [&store](web::Ctx& c) { return getInit(store, c); };
  set["postInit"] = [a](web::Ctx& c) { return postInit(*a, c); };
  set["getLogin"] = [a](web::Ctx& c) { return getLogin(*a, c); };
  set["postLogout"] = [a](web::Ctx& c) { return postLogout(*a, c); };
}

}  // namespace movrit::server
