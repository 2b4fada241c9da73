// The signed-in administrator's own record: GET/PUT "/me", PUT "/me/password" and the
// two-factor life cycle (GET "/qrcode", POST "/me/totp/confirm", DELETE "/me/totp").
#include <fmt/format.h>

#include "movrit/cfg/cfg.h"
#include "movrit/server/auth/auth.h"
#include "movrit/server/routes/envelope.h"
#include "movrit/server/auth/totp.h"
#include "nakku/utf8.h"

namespace movrit::server {

namespace {

struct profileUpdateRequest {
  std::string email;
};
// A body without "email" leaves the string empty, and putMe stores that: sending {} clears the
// address.
void from_json(const nakku::Json& j, profileUpdateRequest& r) {
  nakku::ReadMember(j, "email", r.email);
}

struct passwordChangeRequest {
  std::string currentPassword;
  std::string newPassword;
};
void from_json(const nakku::Json& j, passwordChangeRequest& r) {
  nakku::ReadMember(j, "currentPassword", r.currentPassword);
  nakku::ReadMember(j, "newPassword", r.newPassword);
}

struct totpConfirmRequest {
  std::string code;
};
void from_json(const nakku::Json& j, totpConfirmRequest& r) {
  nakku::ReadMember(j, "code", r.code);
}

// What switching two-factor sign-in off asks for: the password or a current code.
struct totpRemoveRequest {
  std::string currentPassword;
  std::string code;
};
// Either member may be missing and then stays empty: deleteMyTOTP refuses a request with both
// empty, and MayRemove takes one of them as proof.
void from_json(const nakku::Json& j, totpRemoveRequest& r) {
  nakku::ReadMember(j, "currentPassword", r.currentPassword);
  nakku::ReadMember(j, "code", r.code);
}

// Copies out three chosen fields, so the password hash and the TOTP secrets stay out of the reply.
// The Profile test compares the exact text, so the order of the keys counts too.
nakku::Json profileView(const cfg::Admin& a) {
  nakku::Json j = nakku::Json::object();
  j["username"] = a.Username;
  j["email"] = a.Email;
  j["totpEnabled"] = a.TOTPEnabled;
  return j;
}

// The caller's record, or false after answering 404 "admin not found".
bool LoadCaller(Auth& auth, web::Ctx& c, cfg::Admin& out) {
  auto a = auth.Caller(c);
  if (!a) {
    Reply(c, 404, ErrorMsg("admin not found"));
    return false;
  }
  out = std::move(*a);
  return true;
}

web::Status getMe(Auth& auth, web::Ctx& c) {
  cfg::Admin a;
  if (!LoadCaller(auth, c, a)) return web::Ok();
  Reply(c, 200, SuccessData(profileView(a)));
  return web::Ok();
}

web::Status putMe(Auth& auth, web::Ctx& c) {
  cfg::Store& store = auth.ConfigStore();
  cfg::Admin a;
  profileUpdateRequest req;
  // The order matters: || stops at the first failure, so a caller without a record gets the 404,
  // the body is not read and a single reply is written.
  if (!LoadCaller(auth, c, a) || !BindOr400(c, req)) return web::Ok();
  a.Email = std::string(nakku::TrimSpace(req.email));
  if (auto st = cfg::SaveAdmin(store, a); !st) return ReplyError(c, 500, st.error().message());
  Reply(c, 200, SuccessData(profileView(a)));
  return web::Ok();
}

web::Status putMyPassword(Auth& auth, web::Ctx& c) {
  cfg::Store& store = auth.ConfigStore();
  cfg::Admin a;
  passwordChangeRequest req;
  if (!LoadCaller(auth, c, a) || !BindOr400(c, req)) return web::Ok();
  // Checked before the new password is looked at, so a wrong current password is reported first
  // even when the new one would be refused as well.
  if (!a.CheckPassword(req.currentPassword)) return ReplyError(c, 400, "current password is incorrect");
  // The new sequence ends every login token issued before, this one included.
  if (auto st = a.SetNewPassword(req.newPassword); !st) return ReplyError(c, 400, st.error().message());
  // Saved before the token is revoked: a failed save leaves both the stored password and the
  // caller's session as they were.
  if (auto st = cfg::SaveAdmin(store, a); !st) return ReplyError(c, 500, st.error().message());
  if (auto st = auth.RevokeCurrent(c); !st) return ReplyError(c, 500, st.error().message());
  Reply(c, 200, SuccessMsg("password changed"));
  return web::Ok();
}

// Starts or restarts an enrolment. Each call overwrites the pending secret, so codes from an
// earlier QR code no longer confirm; TOTPEnabled and TOTPSecret stay untouched until
// postMyTOTPConfirm.
web::Status getQRCode(Auth& auth, web::Ctx& c) {
  cfg::Store& store = auth.ConfigStore();
  cfg::Admin a;
  if (!LoadCaller(auth, c, a)) return web::Ok();
  auto secret = NewTOTPSecret();
  if (!secret) return ReplyError(c, 500, secret.error().message());
  // The new secret waits for its first code; codes of the one in force keep working meanwhile.
  a.TOTPPending.Set(*secret);
  if (auto st = a.TOTPPending.Encrypt(auth.ConfigStore()); !st)
    return ReplyError(c, 500, st.error().message());
  if (auto st = cfg::SaveAdmin(store, a); !st) return ReplyError(c, 500, st.error().message());
  nakku::Json data = nakku::Json::object();
  data["url"] = TOTPKeyURI(c.GetString("jwtUsername"), *secret);
  Reply(c, 200, SuccessData(std::move(data)));
  return web::Ok();
}

web::Status postMyTOTPConfirm(Auth& auth, web::Ctx& c) {
  cfg::Store& store = auth.ConfigStore();
  cfg::Admin a;
  if (!LoadCaller(auth, c, a)) return web::Ok();
  auto pending = a.TOTPPending.Get(auth.ConfigStore());
  bool has_pending = pending && !pending->empty();
  // With nothing pending the answer depends on the present state: 409 here when two-factor sign-in
  // is on, whatever the body holds, or 400 below when it is off. A pending secret passes even when
  // it is on, which lets a caller change to a new secret.
  if (!has_pending && a.TOTPEnabled) return ReplyError(c, 409, "2FA is already enabled");
  totpConfirmRequest req;
  if (!BindOr400(c, req)) return web::Ok();
  if (!has_pending) return ReplyError(c, 400, "no pending 2FA setup; generate a QR code first");
  if (!ValidTOTPCode(*pending, req.code, std::time(nullptr)))
    return ReplyError(c, 401, "invalid verification code");
  // The proven secret replaces the one in force, so codes of the old one end with this save.
  // Emptying the pending slot makes a repeated confirm end in the 409 above.
  a.TOTPSecret = a.TOTPPending;
  a.TOTPPending.BlankOut();
  a.TOTPEnabled = true;
  if (auto st = cfg::SaveAdmin(store, a); !st) return ReplyError(c, 500, st.error().message());
  Reply(c, 200, SuccessMsg("2FA enabled"));
  return web::Ok();
}

// Whether the request proves the caller may switch two-factor sign-in off.
bool MayRemove(const cfg::Store& store, const cfg::Admin& a, const totpRemoveRequest& req) {
  // A wrong password does not end the check: a valid code sent along with it still proves the
  // caller.
  if (!req.currentPassword.empty() && a.CheckPassword(req.currentPassword)) return true;
  auto secret = a.TOTPSecret.Get(store);
  return !req.code.empty() && secret && ValidTOTPCode(*secret, req.code, std::time(nullptr));
}

web::Status deleteMyTOTP(Auth& auth, web::Ctx& c) {
  cfg::Store& store = auth.ConfigStore();
  cfg::Admin a;
  if (!LoadCaller(auth, c, a)) return web::Ok();
  // When it is already off no proof is asked and no body is read; the call still drops a pending
  // setup and answers 204, so it can be repeated.
  if (a.TOTPEnabled) {
    // A stolen login token alone must not be enough to take the second factor away.
    totpRemoveRequest req;
    if (!BindOr400(c, req)) return web::Ok();
    if (req.currentPassword.empty() && req.code.empty()) {
      return ReplyError(c, 400, "current password or verification code required");
    }
    if (!MayRemove(store, a, req)) return ReplyError(c, 401, "invalid password or verification code");
  }
  a.TOTPEnabled = false;
  a.TOTPSecret.BlankOut();
  a.TOTPPending.BlankOut();
  if (auto st = cfg::SaveAdmin(store, a); !st) return ReplyError(c, 500, st.error().message());
  c.NoContent(204);
  return web::Ok();
}

}  // namespace

// The handlers hold a pointer to auth, which must therefore outlive them.
void AddProfileHandlers(Auth& auth, HandlerSet& set) {
  Auth* a = &auth;
  set["getMe"] = [a](web::Ctx& c) { return getMe(*a, c); };
  set["putMe"] = [a](web::Ctx& c) { return putMe(*a, c); };
  set["putMyPassword"] = [a](web::Ctx& c) { return putMyPassword(*a, c); };
  set["getQRCode"] = [a](web::Ctx& c) { return getQRCode(*a, c); };
  set["postMyTOTPConfirm"] = [a](web::Ctx& c) { return postMyTOTPConfirm(*a, c); };
  set["deleteMyTOTP"] = [a](web::Ctx& c) { return deleteMyTOTP(*a, c); };
}

}  // namespace movrit::server
