// Administrators and API keys over REST: "/administrators[/:username]" and "/apikeys[/:key]".
#include <fmt/format.h>

#include "movrit/cfg/cfg.h"
#include "movrit/server/auth/auth.h"
#include "movrit/server/routes/envelope.h"
#include "movrit/server/routes/path_names.h"
#include "nakku/ipnet.h"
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
  nakku::ReadMember(j, "username", r.username);
  nakku::ReadMember(j, "email", r.email);
  nakku::ReadMember(j, "password", r.password);
}

// There is no user name here: the record is chosen by the path, so an update cannot rename an
// administrator.
struct adminUpdateRequest {
  std::string email;
  std::string password;
};
void from_json(const nakku::Json& j, adminUpdateRequest& r) {
  nakku::ReadMember(j, "email", r.email);
  nakku::ReadMember(j, "password", r.password);
}

// The record without its password hash and one-time code secrets.
nakku::Json adminView(const cfg::Admin& a) {
  nakku::Json j = a;
  j.erase("passwordHash");
  j.erase("totpSecret");
  j.erase("totpPending");
  return j;
}

web::Status getAdmins(cfg::Store& store, web::Ctx& c) {
  auto all = cfg::GetAllAdmins(store);
  if (!all) return ReplyError(c, 500, all.error().message());
  // Starting from an explicit array makes an empty store answer with an empty list.
  nakku::Json list = nakku::Json::array();
  for (const auto& a : *all) list.push_back(adminView(a));
  Reply(c, 200, SuccessData(std::move(list)));
  return web::Ok();
}

// Takes Auth and not just the store because it needs the administrators' mutex: the search for the
// name and the save must be one step, or two requests for the same name could both find it free.
web::Status postAdmin(Auth& auth, web::Ctx& c) {
  cfg::Store& store = auth.ConfigStore();
  adminCreateRequest req;
  // A failed check has already written its 400 reply, so the handler only returns. The handlers
  // below follow the same pattern.
  if (!BindOr400(c, req) || !PathNameOr400(c, "user name", req.username)) return web::Ok();
  cfg::Admin a{.Username = req.username, .Email = req.email};
  // The password is set before the lock is taken, so a refused one is answered without holding up
  // other changes to administrators.
  if (auto st = a.SetNewPassword(req.password); !st) return ReplyError(c, 400, st.error().message());
  std::lock_guard lock(auth.AdminsMutex());
  // Sign-in and every lookup take the first record of a name; a second one could never be used.
  auto taken = cfg::GetAdmin(store, std::string(nakku::TrimSpace(req.username)));
  if (taken) return ReplyError(c, 409, "an administrator with that user name already exists");
  // Only "not found" proves that the name is free. Any other error means the lookup itself failed,
  // and saving then could add a second record of the name.
  if (!taken.error().Is(ostrel::ErrNotFound)) return ReplyError(c, 500, taken.error().message());
  if (auto st = cfg::SaveAdmin(store, a); !st) return ReplySaveError(c, st.error());
  Reply(c, 201, SuccessData(adminView(a)));
  return web::Ok();
}

web::Status getAdmin(cfg::Store& store, web::Ctx& c) {
  auto a = cfg::GetAdmin(store, c.Param("username"));
  if (!a) return ReplyError(c, 404, "not found");
  Reply(c, 200, SuccessData(adminView(*a)));
  return web::Ok();
}

// Changes the stored record rather than building a new one, so whatever the request does not
// carry, such as the one-time code secrets, is kept.
web::Status putAdmin(cfg::Store& store, web::Ctx& c) {
  auto a = cfg::GetAdmin(store, c.Param("username"));
  if (!a) return ReplyError(c, 404, "not found");
  adminUpdateRequest req;
  if (!BindOr400(c, req)) return web::Ok();
  // The email is replaced in any case, so an empty one clears it, whereas a blank password below
  // means that the old one stays.
  a->Email = req.email;
  // A new password raises the sequence, which ends the administrator's current logins.
  if (!nakku::TrimSpace(req.password).empty()) {
    if (auto st = a->SetNewPassword(req.password); !st) return ReplyError(c, 400, st.error().message());
  }
  // Nothing is stored before this point, so a refused password also leaves the old email in place.
  if (auto st = cfg::SaveAdmin(store, *a); !st) return ReplySaveError(c, st.error());
  Reply(c, 200, SuccessData(adminView(*a)));
  return web::Ok();
}

// Holds the mutex from the lookup to the deletion. With two administrators, two deletions at once
// could otherwise both count 2 and leave none; here the second one counts 1 and gets 409.
web::Status deleteAdmin(Auth& auth, web::Ctx& c) {
  cfg::Store& store = auth.ConfigStore();
  std::lock_guard lock(auth.AdminsMutex());
  std::string name = c.Param("username");
  auto target = cfg::GetAdmin(store, name);
  // An unknown name is told apart from a failed read, and before the count, so a wrong name gets
  // 404 even when only one administrator is left.
  if (!target && target.error().Is(ostrel::ErrNotFound)) return ReplyError(c, 404, "not found");
  if (!target) return ReplyError(c, 500, target.error().message());
  auto all = cfg::GetAllAdmins(store);
  if (!all) return ReplyError(c, 500, all.error().message());
  // Without an administrator nobody could sign in, and the first-run setup would hand the
  // installation to whoever reaches it first.
  if (all->size() <= 1) return ReplyError(c, 409, "the last administrator cannot be deleted");
  if (auto st = cfg::DeleteAdmin(store, name); !st) return ReplyError(c, 500, st.error().message());
  c.NoContent(204);
  return web::Ok();
}

// A caller-chosen key must be long enough not to be guessed.
bool KeyLongEnough(web::Ctx& c, const std::string& key) {
  // An empty key passes, since the minimum applies only to a key the caller chose. The length is
  // counted in bytes, so a character outside ASCII counts more than once.
  if (key.empty() || key.size() >= cfg::kMinAPIKeyLength) return true;
  Reply(c, 400, ErrorMsg(fmt::format("API key must be at least {} characters long", cfg::kMinAPIKeyLength)));
  return false;
}

// A mistyped entry would match no address and lock the key out without a word.
bool IPAllowListOr400(web::Ctx& c, const std::vector<std::string>& list) {
  // An empty list passes. The check ends at the first bad entry, so the reply names that one
  // alone.
  for (const std::string& entry : list) {
    if (nakku::IsIPNetEntry(entry)) continue;
    Reply(c, 400, ErrorMsg(fmt::format("ipAllowList: {} is neither an IP address nor a CIDR block (such as "
                                       "192.0.2.7 or 10.0.0.0/8)",
                                       nakku::Json(nakku::ToValidUTF8(entry)).dump())));
    return false;
  }
  return true;
}

web::Status getAPIKeys(cfg::Store& store, web::Ctx& c) {
  auto all = cfg::GetAllAPIKeys(store);
  if (!all) return ReplyError(c, 500, all.error().message());
  Reply(c, 200, SuccessData(nakku::Json(*all)));
  return web::Ok();
}

web::Status postAPIKey(cfg::Store& store, web::Ctx& c) {
  cfg::APIKey k;
  // The checks run from left to right and stop at the first failure, so just one error reply is
  // written. The key must also work as a path segment, because the other routes find it by
  // "/apikeys/:key".
  if (!BindOr400(c, k) || !PathNameOr400(c, "API key", k.ID) || !KeyLongEnough(c, k.ID) ||
      !IPAllowListOr400(c, k.IPAllowList))
    return web::Ok();
  if (auto st = cfg::SaveAPIKey(store, k); !st) return ReplyError(c, 500, st.error().message());
  Reply(c, 201, SuccessData(nakku::Json(k)));
  return web::Ok();
}

web::Status getAPIKey(cfg::Store& store, web::Ctx& c) {
  auto k = cfg::GetAPIKey(store, c.Param("key"));
  if (!k) return ReplyError(c, 404, "not found");
  Reply(c, 200, SuccessData(nakku::Json(*k)));
  return web::Ok();
}

// Replaces the whole record, unlike putAdmin: it starts from a fresh APIKey and the body, so
// stored settings that the body leaves out are not carried over.
web::Status putAPIKey(cfg::Store& store, web::Ctx& c) {
  cfg::APIKey k;
  if (!BindOr400(c, k)) return web::Ok();
  // The path decides which key is written, and an ID in the body is overwritten. This must come
  // before the checks below, which judge k.ID.
  k.ID = c.Param("key");
  // A key that no record has yet is made here.
  if (!cfg::GetAPIKey(store, k.ID) && !PathNameOr400(c, "API key", k.ID)) return web::Ok();
  // These two checks apply to existing keys as well, so a stored key shorter than the minimum
  // cannot be updated here.
  if (!KeyLongEnough(c, k.ID) || !IPAllowListOr400(c, k.IPAllowList)) return web::Ok();
  if (auto st = cfg::SaveAPIKey(store, k); !st) return ReplyError(c, 500, st.error().message());
  Reply(c, 200, SuccessData(nakku::Json(k)));
  return web::Ok();
}

// Does no lookup of its own, so the reply depends only on what DeleteAPIKey reports: 204 on
// success, 500 on an error.
web::Status deleteAPIKey(cfg::Store& store, web::Ctx& c) {
  if (auto st = cfg::DeleteAPIKey(store, c.Param("key")); !st)
    return ReplyError(c, 500, st.error().message());
  c.NoContent(204);
  return web::Ok();
}

}  // namespace

// Registers each handler under its name. The lambdas hold a reference to the store or a pointer to
// auth, not copies, so both must outlive the handler set. Only creating and deleting
// administrators get auth itself, for its mutex.
void AddAdminHandlers(Auth& auth, HandlerSet& set) {
  cfg::Store& store = auth.ConfigStore();
  Auth* a = &auth;
  set["getAdmins"] = [&store](web::Ctx& c) { return getAdmins(store, c); };
  set["postAdmin"] = [a](web::Ctx& c) { return postAdmin(*a, c); };
  set["getAdmin"] = [&store](web::Ctx& c) { return getAdmin(store, c); };
  set["putAdmin"] = [&store](web::Ctx& c) { return putAdmin(store, c); };
  set["deleteAdmin"] = [a](web::Ctx& c) { return deleteAdmin(*a, c); };
  set["getAPIKeys"] = [&store](web::Ctx& c) { return getAPIKeys(store, c); };
  set["postAPIKey"] = [&store](web::Ctx& c) { return postAPIKey(store, c); };
  set["getAPIKey"] = [&store](web::Ctx& c) { return getAPIKey(store, c); };
  set["putAPIKey"] = [&store](web::Ctx& c) { return putAPIKey(store, c); };
  set["deleteAPIKey"] = [&store](web::Ctx& c) { return deleteAPIKey(store, c); };
}

}  // namespace movrit::server
