// Named secrets and VFS definitions over REST: "/secrets[/:name]" and "/vfsconfigs[/:id]".
// Protected values are answered only in their stored, encrypted form.
#include <algorithm>
#include <mutex>

#include "movrit/cfg/cfg.h"
#include "movrit/server/routes/config_handlers.h"
#include "movrit/server/routes/envelope.h"
#include "movrit/server/routes/path_names.h"
#include "nakku/utf8.h"

namespace movrit::server {

namespace {

// Status 3 in a request: keep the stored value.
constexpr auto kKeepStored = static_cast<cfg::SecretStatus>(3);

// Keeps the duplicate-name check and the save of one request together.
std::mutex secrets_mu;

web::Status saveSecret(cfg::Store& store, web::Ctx& c, cfg::NamedSecret& s, int code) {
  if (auto st = NormalizeSecret(s.Value); !st) return ReplyError(c, 400, st.error().message());
  std::lock_guard lock(secrets_mu);
  // Names are looked up case-insensitively and the first one wins: a second secret of the
  // same name would never be read.
  if (auto other = cfg::GetNamedSecret(store, std::string(nakku::TrimSpace(s.Name)));
      other && other->ID != s.ID) {
    return ReplyError(c, 409, "a secret with that name already exists");
  }
  if (auto st = cfg::SaveNamedSecret(store, s); !st) return ReplySaveError(c, st.error());
  Reply(c, code, SuccessData(nakku::Json(s)));
  return web::Ok();
}

web::Status postSecret(cfg::Store& store, web::Ctx& c) {
  cfg::NamedSecret s;
  if (!BindOr400(c, s) || !PathNameOr400(c, "secret id", s.ID) || !PathNameOr400(c, "secret name", s.Name))
    return web::Ok();
  return saveSecret(store, c, s, 201);
}

web::Status getSecret(cfg::Store& store, web::Ctx& c) {
  auto s = cfg::ResolveNamedSecret(store, c.Param("name"));
  if (!s) return ReplyError(c, 404, "not found");
  Reply(c, 200, SuccessData(nakku::Json(*s)));
  return web::Ok();
}

web::Status putSecret(cfg::Store& store, web::Ctx& c) {
  cfg::NamedSecret s;
  if (!BindOr400(c, s)) return web::Ok();
  auto stored = cfg::ResolveNamedSecret(store, c.Param("name"));
  if (!stored) return ReplyError(c, 404, "not found");
  s.ID = stored->ID;
  if (s.Name.empty()) s.Name = stored->Name;
  if (nakku::TrimSpace(s.Name) != stored->Name && !PathNameOr400(c, "secret name", s.Name)) return web::Ok();
  if (s.Value.Status == kKeepStored) s.Value = stored->Value;
  return saveSecret(store, c, s, 200);
}

web::Status deleteSecret(cfg::Store& store, web::Ctx& c) {
  auto stored = cfg::ResolveNamedSecret(store, c.Param("name"));
  if (!stored) return ReplyError(c, 404, "not found");
  if (auto st = cfg::DeleteNamedSecret(store, stored->ID); !st)
    return ReplyError(c, 500, st.error().message());
  c.NoContent(204);
  return web::Ok();
}

web::Status saveVFSConfig(cfg::Store& store, web::Ctx& c, cfg::VFSConfig& v, int code) {
  for (cfg::Secret* s : {&v.Payload, &v.PassPhrase}) {
    if (auto st = NormalizeSecret(*s); !st) return ReplyError(c, 400, st.error().message());
  }
  if (auto st = cfg::SaveVFSConfig(store, v); !st) return ReplySaveError(c, st.error());
  Reply(c, code, SuccessData(nakku::Json(v)));
  return web::Ok();
}

// A payload given in clear may be a JSON object some of whose fields are {"status":3}: keep
// that field's stored value (the console sends the secrets not retyped and the settings not
// changed so, as it cannot read the stored payload). Such a field takes the stored payload's
// value and is left out where that has none; without a stored payload it is refused. Any other
// payload is left as it is.
base::Status mergeKeptPayloadFields(cfg::Store& store, cfg::Secret& payload, const cfg::Secret* stored) {
  if (payload.Status != cfg::SecretStatus::Plain) return base::Ok();
  nakku::Json sent = nakku::Json::parse(payload.Payload, nullptr, false);
  if (!sent.is_object()) return base::Ok();
  auto kept = [](const nakku::Json& v) {
    auto status = v.is_object() ? v.find("status") : v.end();
    return status != v.end() && *status == static_cast<int>(kKeepStored);
  };
  if (std::ranges::none_of(sent, kept)) return base::Ok();
  if (!stored) return base::Fail(base::Error("no stored value to keep"));
  auto clear = stored->Get(store);
  if (!clear) return base::Fail(clear.error());
  nakku::Json old = nakku::Json::parse(*clear, nullptr, false);
  nakku::Json merged = nakku::Json::object();
  for (const auto& [key, value] : sent.items()) {
    if (!kept(value)) {
      merged[key] = value;
    } else if (auto it = old.is_object() ? old.find(key) : old.end(); it != old.end()) {
      merged[key] = *it;
    }
  }
  payload.Payload = merged.dump();
  return base::Ok();
}

web::Status postVFSConfig(cfg::Store& store, web::Ctx& c) {
  cfg::VFSConfig v;
  if (!BindOr400(c, v) || !PathNameOr400(c, "VFS profile id", v.ID)) return web::Ok();
  if (auto st = mergeKeptPayloadFields(store, v.Payload, nullptr); !st)
    return ReplyError(c, 400, st.error().message());
  return saveVFSConfig(store, c, v, 201);
}

web::Status getVFSConfig(cfg::Store& store, web::Ctx& c) {
  auto v = cfg::GetVFSConfig(store, c.Param("id"));
  if (!v) return ReplyError(c, 404, "not found");
  Reply(c, 200, SuccessData(nakku::Json(*v)));
  return web::Ok();
}

web::Status putVFSConfig(cfg::Store& store, web::Ctx& c) {
  cfg::VFSConfig v;
  if (!BindOr400(c, v)) return web::Ok();
  v.ID = c.Param("id");
  auto stored = cfg::GetVFSConfig(store, v.ID);
  // An id that no record has yet is made here.
  if (!stored && !PathNameOr400(c, "VFS profile id", v.ID)) return web::Ok();
  if (v.Payload.Status == kKeepStored || v.PassPhrase.Status == kKeepStored) {
    if (!stored) return ReplyError(c, 404, "existing record not found");
    if (v.Payload.Status == kKeepStored) v.Payload = stored->Payload;
    if (v.PassPhrase.Status == kKeepStored) v.PassPhrase = stored->PassPhrase;
  }
  if (auto st = mergeKeptPayloadFields(store, v.Payload, stored ? &stored->Payload : nullptr); !st) {
    return stored ? ReplyError(c, 500, st.error().message()) : ReplyError(c, 404, "existing record not found");
  }
  return saveVFSConfig(store, c, v, 200);
}

web::Status deleteVFSConfig(cfg::Store& store, web::Ctx& c) {
  if (auto st = cfg::DeleteVFSConfig(store, c.Param("id")); !st)
    return ReplyError(c, 500, st.error().message());
  c.NoContent(204);
  return web::Ok();
}

}  // namespace

base::Status NormalizeSecret(cfg::Secret& s) {
  switch (s.Status) {
    case cfg::SecretStatus::Empty:
      s.Payload.clear();
      return base::Ok();
    case cfg::SecretStatus::Plain:
      if (s.Payload.empty()) s.Status = cfg::SecretStatus::Empty;
      return base::Ok();
    case cfg::SecretStatus::Encrypted:
      return base::Ok();
  }
  return base::Fail(cfg::ErrUnknownSecretStatus);
}

void AddSecretHandlers(cfg::Store& store, HandlerSet& set) {
  set["getSecrets"] = [&store](web::Ctx& c) { return ReplyList(c, cfg::GetAllNamedSecrets(store)); };
  set["postSecret"] = [&store](web::Ctx& c) { return postSecret(store, c); };
  set["getSecret"] = [&store](web::Ctx& c) { return getSecret(store, c); };
  set["putSecret"] = [&store](web::Ctx& c) { return putSecret(store, c); };
  set["deleteSecret"] = [&store](web::Ctx& c) { return deleteSecret(store, c); };
  set["getVFSConfigs"] = [&store](web::Ctx& c) { return ReplyList(c, cfg::GetAllVFSConfigs(store)); };
  set["postVFSConfig"] = [&store](web::Ctx& c) { return postVFSConfig(store, c); };
  set["getVFSConfig"] = [&store](web::Ctx& c) { return getVFSConfig(store, c); };
  set["putVFSConfig"] = [&store](web::Ctx& c) { return putVFSConfig(store, c); };
  set["deleteVFSConfig"] = [&store](web::Ctx& c) { return deleteVFSConfig(store, c); };
}

}  // namespace movrit::server
