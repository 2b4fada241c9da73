// The server settings and the program's information over REST: "/config" and "/info".
#include <fmt/format.h>

#include <mutex>

#include "movrit/cfg/cfg.h"
#include "movrit/scripting/engine_factory.h"
#include "movrit/server/routes/config_handlers.h"
#include "movrit/server/routes/envelope.h"

namespace movrit::server {

namespace {

constexpr std::string_view kBuildDate = "development";

// Keeps the stored record and the current settings from the same request.
std::mutex config_mu;

// The settings the running server read at start and keeps until it restarts, by JSON key.
std::vector<std::string> ChangedAtNextStart(const cfg::SrvConfig& before, const cfg::SrvConfig& after) {
  nakku::Json a = before;
  nakku::Json b = after;
  std::vector<std::string> changed;
  for (const char* key : {"port", "bindTo", "certFile", "keyFile", "maxConcurrentJobs", "metricsAllowList",
                          "generalAllowList", "trustedProxies", "corsConfig"}) {
    // An absent list (null) and an empty one mean the same: no entries.
    auto value = [key](const nakku::Json& j) {
      nakku::Json v = j.value(key, nakku::Json());
      return v.is_null() ? nakku::Json::array() : v;
    };
    if (value(a) != value(b)) changed.emplace_back(key);
  }
  return changed;
}

std::string RestartNote(const std::vector<std::string>& changed) {
  if (changed.empty()) return {};
  return fmt::format("settings saved; {} {} effect when the service restarts", fmt::join(changed, ", "),
                     changed.size() == 1 ? "takes" : "take");
}

web::Status getConfig(cfg::Store& store, web::Ctx& c) {
  Reply(c, 200, SuccessData(nakku::Json(cfg::GetAtomicConfig(store))));
  return web::Ok();
}

// The first member of the request's settings that the settings do not have; empty when there
// is none (or no body).
std::string UnknownSettingsMember(const web::Ctx& c) {
  if (c.req().body.empty()) return {};
  auto body = nakku::DecodeJSON(c.req().body);
  return body ? cfg::UnknownMember(*body, std::type_identity<cfg::SrvConfig>{}) : std::string();
}

web::Status putConfig(cfg::Store& store, web::Ctx& c) {
  cfg::SrvConfig conf;
  if (!BindOr400(c, conf)) return web::Ok();
  // The body replaces the whole record: a misspelt member would be dropped and the setting it
  // meant reset to its default, so a member the settings do not have refuses the body.
  if (std::string unknown = UnknownSettingsMember(c); !unknown.empty()) {
    return ReplyError(c, 400, "unknown settings member: " + unknown);
  }
  if (auto st = conf.validateRanges(); !st) return ReplyError(c, 400, st.error().message());
  std::lock_guard lock(config_mu);
  cfg::SrvConfig before = cfg::GetAtomicConfig(store);
  conf.ID = before.ID;
  for (cfg::Secret* s :
       {&conf.SMTPConfig.Password, &conf.TwilioConfig.AuthToken, &conf.SlackConfig.WebhookURL}) {
    if (auto st = NormalizeSecret(*s); !st) return ReplyError(c, 400, st.error().message());
    if (auto st = s->Encrypt(store); !st) return ReplyError(c, 500, st.error().message());
  }
  if (auto st = cfg::SaveConfig(store, conf); !st) return ReplyError(c, 400, st.error().message());
  cfg::SrvConfig after = cfg::GetAtomicConfig(store);
  msgForUI reply = SuccessData(nakku::Json(after));
  reply.message = RestartNote(ChangedAtNextStart(before, after));
  Reply(c, 200, reply);
  return web::Ok();
}

web::Status getInfo(web::Ctx& c) {
  nakku::Json info = {{"version", scripting::kProgramVersion}, {"buildDate", kBuildDate}};
  Reply(c, 200, SuccessData(std::move(info)));
  return web::Ok();
}

}  // namespace

void AddSettingsHandlers(cfg::Store& store, HandlerSet& set) {
  set["getConfig"] = [&store](web::Ctx& c) { return getConfig(store, c); };
  set["putConfig"] = [&store](web::Ctx& c) { return putConfig(store, c); };
  set["getInfo"] = getInfo;
}

}  // namespace movrit::server
