// Administrators and API keys over REST: "/administrators[/:username]" and "/apikeys[/:key]".
#include <fmt/format.h>

#include "movrit/cfg/cfg.h"
#include "movrit/server/auth/auth.h"
#include "movrit/server/routes/envelope.h"
#include "nakku/utf8.h"
#include "ostrel/errors.h"

namespace movrit::server {

namespace {

struct adminCreateRequest {
  std::string username;
  std::string email;
  std::string password;
};
void from_json(const nakku::Json& j, adminCreateRequest& r) {
  r.username = j.value("username", std::string());
  r.email = j.value("email", std::string());
  r.password = j.value("password", std::string());
}

struct adminUpdateRequest {
  std::string email;
  std::string password;
};
void from_json(const nakku::Json& j, adminUpdateRequest& r) {
  r.email = j.value("email", std::string());
  r.password = j.value("password", std::string());
}

// The record without its password hash and one-time code secrets.
nakku::Json adminView(const cfg::Admin& a) {
  nakku::Json j = a;
  j.erase("passwordHash");
  j.erase("totpSecret");
  j.erase("totpPending");
  return j;
}

web::Status getAdmins(web::Ctx& c) {
  auto all = cfg::GetAllAdmins();
  if (!all) return ReplyError(c, 500, all.error().message());
  nakku::Json list = nakku::Json::array();
  for (const auto& a : *all) list.push_back(adminView(a));
  Reply(c, 200, SuccessData(std::move(list)));
  return web::Ok();
}

web::Status postAdmin(Auth& auth, web::Ctx& c) {
  adminCreateRequest req;
  if (!BindOr400(c, req)) return web::Ok();
  cfg::Admin a{.Username = req.username, .Email = req.email};
  if (auto st = cfg::CheckNewPassword(req.password); !st) return ReplyError(c, 400, st.error().message());
  if (auto st = a.SetPassword(req.password); !st) return ReplyError(c, 400, st.error().message());
  std::lock_guard lock(auth.AdminsMutex());
  // Sign-in and every lookup take the first record of a name; a second one could never be used.
  auto taken = cfg::GetAdmin(std::string(nakku::TrimSpace(req.username)));
  if (taken) return ReplyError(c, 409, "an administrator with that user name already exists");
  if (!taken.error().Is(ostrel::ErrNotFound)) return ReplyError(c, 500, taken.error().message());
  if (auto st = cfg::SaveAdmin(a); !st) return ReplySaveError(c, st.error());
  Reply(c, 201, SuccessData(adminView(a)));
  return web::Ok();
}

web::Status getAdmin(web::Ctx& c) {
  auto a = cfg::GetAdmin(c.Param("username"));
  if (!a) return ReplyError(c, 404, "not found");
  Reply(c, 200, SuccessData(adminView(*a)));
  return web::Ok();
}

web::Status putAdmin(web::Ctx& c) {
  auto a = cfg::GetAdmin(c.Param("username"));
  if (!a) return ReplyError(c, 404, "not found");
  adminUpdateRequest req;
  if (!BindOr400(c, req)) return web::Ok();
  a->Email = req.email;
  // A new password raises the sequence, which ends the administrator's current logins.
  if (!nakku::TrimSpace(req.password).empty()) {
    if (auto st = cfg::CheckNewPassword(req.password); !st) return ReplyError(c, 400, st.error().message());
    if (auto st = a->SetPassword(req.password); !st) return ReplyError(c, 400, st.error().message());
  }
  if (auto st = cfg::SaveAdmin(*a); !st) return ReplySaveError(c, st.error());
  Reply(c, 200, SuccessData(adminView(*a)));
  return web::Ok();
}

web::Status deleteAdmin(Auth& auth, web::Ctx& c) {
  std::lock_guard lock(auth.AdminsMutex());
  std::string name = c.Param("username");
  auto target = cfg::GetAdmin(name);
  if (!target && target.error().Is(ostrel::ErrNotFound)) return ReplyError(c, 404, "not found");
  if (!target) return ReplyError(c, 500, target.error().message());
  auto all = cfg::GetAllAdmins();
  if (!all) return ReplyError(c, 500, all.error().message());
  // Without an administrator nobody could sign in, and the first-run setup would hand the
  // installation to whoever reaches it first.
  if (all->size() <= 1) return ReplyError(c, 409, "the last administrator cannot be deleted");
  if (auto st = cfg::DeleteAdmin(name); !st) return ReplyError(c, 500, st.error().message());
  c.NoContent(204);
  return web::Ok();
}

// A caller-chosen key must be long enough not to be guessed.
bool KeyLongEnough(web::Ctx& c, const std::string& key) {
  if (key.empty() || key.size() >= cfg::kMinAPIKeyLength) return true;
  Reply(c, 400, ErrorMsg(fmt::format("API key must be at least {} characters long", cfg::kMinAPIKeyLength)));
  return false;
}

web::Status getAPIKeys(web::Ctx& c) {
  auto all = cfg::GetAllAPIKeys();
  if (!all) return ReplyError(c, 500, all.error().message());
  Reply(c, 200, SuccessData(nakku::Json(*all)));
  return web::Ok();
}

web::Status postAPIKey(web::Ctx& c) {
  cfg::APIKey k;
  if (!BindOr400(c, k) || !KeyLongEnough(c, k.ID)) return web::Ok();
  if (auto st = cfg::SaveAPIKey(k); !st) return ReplyError(c, 500, st.error().message());
  Reply(c, 201, SuccessData(nakku::Json(k)));
  return web::Ok();
}

web::Status getAPIKey(web::Ctx& c) {
  auto k = cfg::GetAPIKey(c.Param("key"));
  if (!k) return ReplyError(c, 404, "not found");
  Reply(c, 200, SuccessData(nakku::Json(*k)));
  return web::Ok();
}

web::Status putAPIKey(web::Ctx& c) {
  cfg::APIKey k;
  if (!BindOr400(c, k)) return web::Ok();
  k.ID = c.Param("key");
  if (!KeyLongEnough(c, k.ID)) return web::Ok();
  if (auto st = cfg::SaveAPIKey(k); !st) return ReplyError(c, 500, st.error().message());
  Reply(c, 200, SuccessData(nakku::Json(k)));
  return web::Ok();
}

web::Status deleteAPIKey(web::Ctx& c) {
  if (auto st = cfg::DeleteAPIKey(c.Param("key")); !st) return ReplyError(c, 500, st.error().message());
  c.NoContent(204);
  return web::Ok();
}

}  // namespace

void AddAdminHandlers(Auth& auth, HandlerSet& set) {
  Auth* a = &auth;
  set["getAdmins"] = [](web::Ctx& c) { return getAdmins(c); };
  set["postAdmin"] = [a](web::Ctx& c) { return postAdmin(*a, c); };
  set["getAdmin"] = [](web::Ctx& c) { return getAdmin(c); };
  set["putAdmin"] = [](web::Ctx& c) { return putAdmin(c); };
  set["deleteAdmin"] = [a](web::Ctx& c) { return deleteAdmin(*a, c); };
  set["getAPIKeys"] = [](web::Ctx& c) { return getAPIKeys(c); };
  set["postAPIKey"] = [](web::Ctx& c) { return postAPIKey(c); };
  set["getAPIKey"] = [](web::Ctx& c) { return getAPIKey(c); };
  set["putAPIKey"] = [](web::Ctx& c) { return putAPIKey(c); };
  set["deleteAPIKey"] = [](web::Ctx& c) { return deleteAPIKey(c); };
}

}  // namespace movrit::server
