/*
 * Defines how server settings map to JSON, which defaults and limits they have, and how a store's
 * current settings are replaced. A record from an administrator goes through validateRanges first
 * and then SaveConfig, which fills defaults, checks the bind address, seals the secrets, stores
 * the record and only then publishes it. Readers take the published record through an atomic
 * pointer; a change publishes a new object and never edits the old one.
 */
#include "movrit/cfg/srv_config.h"

#include <atomic>
#include <memory>

#include "movrit/cfg/json_fields.h"
#include "movrit/cfg/store.h"
#include "movrit/cfg/store_internal.h"
#include "nakku/comma.h"
#include "nakku/ipnet.h"
#include "nakku/utf8.h"

namespace movrit::cfg {

using namespace internal;

namespace {

constexpr auto kCORSFields = std::tuple{F("enable", &CORSConfig::Enable),
                                        F("origins", &CORSConfig::Origins),
                                        F("requestHeaders", &CORSConfig::RequestHeaders),
                                        F("exposedHeaders", &CORSConfig::ExposedHeaders),
                                        F("methods", &CORSConfig::Methods),
                                        F("maxAgeSeconds", &CORSConfig::MaxAgeSeconds)};
// The password is a Secret, so it appears as a nested object with its own status and payload, not
// as a text.
constexpr auto kSMTPFields = std::tuple{F("host", &SMTPConfig::Host),
                                        F("port", &SMTPConfig::Port),
                                        F("username", &SMTPConfig::Username),
                                        F("password", &SMTPConfig::Password),
                                        F("fromAddr", &SMTPConfig::FromAddr),
                                        F("tlsMode", &SMTPConfig::TLSMode),
                                        F("customHelo", &SMTPConfig::CustomHelo)};
constexpr auto kTwilioFields =
    std::tuple{F("accountSid", &TwilioConfig::AccountSID), F("authToken", &TwilioConfig::AuthToken),
               F("fromNumber", &TwilioConfig::FromNumber)};
constexpr auto kSlackFields = std::tuple{F("webhookUrl", &SlackConfig::WebhookURL)};
// The same tables decide which members UnknownMember accepts, so a setting left out here is
// neither stored nor recognised.
constexpr auto kSrvConfigFields = std::tuple{F("_id", &SrvConfig::ID),
                                             F("port", &SrvConfig::Port),
                                             F("bindTo", &SrvConfig::BindTo),
                                             F("certFile", &SrvConfig::CertFile),
                                             F("keyFile", &SrvConfig::KeyFile),
                                             F("jwtLifeMinutes", &SrvConfig::JWTLifeMinutes),
                                             F("maxConcurrentJobs", &SrvConfig::MaxConcurrentJobs),
                                             F("metricsAllowList", &SrvConfig::MetricsAllowList),
                                             F("generalAllowList", &SrvConfig::GeneralAllowList),
                                             F("trustedProxies", &SrvConfig::TrustedProxies),
                                             F("allowCLIRun", &SrvConfig::AllowCLIRun),
                                             F("apiFileJobFolders", &SrvConfig::APIFileJobFolders),
                                             F("allowedHostNames", &SrvConfig::AllowedHostNames),
                                             F("corsConfig", &SrvConfig::CORSConfig),
                                             F("smtpConfig", &SrvConfig::SMTPConfig),
                                             F("twilioConfig", &SrvConfig::TwilioConfig),
                                             F("slackConfig", &SrvConfig::SlackConfig)};

}  // namespace

MOVRIT_CFG_JSON_FIELDS(CORSConfig, kCORSFields)
MOVRIT_CFG_JSON_FIELDS(SMTPConfig, kSMTPFields)
MOVRIT_CFG_JSON_FIELDS(TwilioConfig, kTwilioFields)
MOVRIT_CFG_JSON_FIELDS(SlackConfig, kSlackFields)
MOVRIT_CFG_JSON_FIELDS(SrvConfig, kSrvConfigFields)

namespace {

constexpr int64_t kDefaultPort = 44399;
constexpr const char* kDefaultBindTo = "127.0.0.1";
constexpr int64_t kDefaultJWTLifeMinutes = 60;
constexpr int64_t kDefaultMaxConcurrentJobs = 32;

std::vector<std::string> DefaultMetricsAllowList() {
  return {"127.0.0.1", "::1"};
}

}  // namespace

// Only one final dot is dropped, before the length is measured: "example.com." passes as
// "example.com", while "a.." keeps a dot and fails on its empty last label. A port is refused
// because ":" is not an allowed character.
bool IsHostName(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  // Length of the label being read. Zero at a dot or at the end means an empty label, as in "a..b"
  // or ".a".
  size_t label = 0;
  for (char ch : name) {
    if (ch == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' ||
              ch == '_';
    if (!ok || ++label > 63) return false;
  }
  return label > 0;
}

// Origins "*" passes validateRanges only while CORS is off, so whoever turns it on must also name
// the origins.
CORSConfig newDefaultCORSConfig() {
  return CORSConfig{
      .Enable = false,
      .Origins = "*",
      .RequestHeaders = "Origin,Authorization,Content-Type,Accept,X-OTP,X-API-Key",
      .ExposedHeaders = "Content-Length,Cache-Control,Content-Type,Expires,Last-Modified",
      .Methods = "GET,POST,PUT,DELETE,OPTIONS",
      .MaxAgeSeconds = 86400,
  };
}

SrvConfig newSrvConfig() {
  SrvConfig c;
  c.ID = NewID();
  c.Port = kDefaultPort;
  c.BindTo = kDefaultBindTo;
  c.JWTLifeMinutes = kDefaultJWTLifeMinutes;
  c.MaxConcurrentJobs = kDefaultMaxConcurrentJobs;
  c.MetricsAllowList = DefaultMetricsAllowList();
  // Makes the list present but empty, so new settings hold an empty list here and not null.
  c.GeneralAllowList.emplace();
  c.TrustedProxies.emplace();
  c.CORSConfig = newDefaultCORSConfig();
  return c;
}

// Replaces unusable values silently instead of reporting them: port 70000 becomes 44399 and a
// lifetime of -5 becomes 60. Upper limits on lifetime and job count are not applied here, only in
// validateRanges.
void SrvConfig::sanitize() {
  if (ID.empty()) ID = NewID();
  if (Port < 1 || Port > 65535) Port = kDefaultPort;
  BindTo = std::string(nakku::TrimSpace(BindTo));
  if (BindTo.empty()) BindTo = kDefaultBindTo;
  if (JWTLifeMinutes <= 0) JWTLifeMinutes = kDefaultJWTLifeMinutes;
  if (MaxConcurrentJobs <= 0) MaxConcurrentJobs = kDefaultMaxConcurrentJobs;
  // An empty list therefore cannot be saved; clearing it brings back the two loopback addresses.
  if (MetricsAllowList.empty()) MetricsAllowList = DefaultMetricsAllowList();
  // An empty mode would otherwise count as no TLS. Other unknown texts are left as they are.
  if (SMTPConfig.TLSMode.empty()) SMTPConfig.TLSMode = "starttls";
}

// Expects a sanitised record, since an empty BindTo is not an IP address. Host names such as
// "localhost" are refused.
base::Status SrvConfig::validate() const {
  if (BindTo != kBindToEveryAddress && !nakku::ParseIP(BindTo)) return base::Fail(InvalidRecord("bindTo must be a valid IP address"));
  return base::Ok();
}

// Must run before sanitize, which would replace an out-of-range port and so hide the mistake from
// the administrator. SaveConfig does not call it; the caller has to. The first fault found ends
// the check.
base::Status SrvConfig::validateRanges() const {
  // Zero passes as "not set": with limits 1 to 1440, 0 and 1440 are accepted, 1441 and -1 refused.
  // The mail port has no default in sanitize, so its zero stays zero.
  auto in = [](std::string_view key, int64_t v, int64_t lo, int64_t hi) -> base::Status {
    if (v == 0 || (v >= lo && v <= hi)) return base::Ok();
    return base::Fail(InvalidRecord(fmt::format("{} must be between {} and {}", key, lo, hi)));
  };
  RETURN_IF_ERROR(in("port", Port, 1, 65535));
  RETURN_IF_ERROR(in("jwtLifeMinutes", JWTLifeMinutes, 1, kMaxJWTLifeMinutes));
  RETURN_IF_ERROR(in("maxConcurrentJobs", MaxConcurrentJobs, 1, kMaxConcurrentJobsLimit));
  RETURN_IF_ERROR(in("smtpConfig.port", SMTPConfig.Port, 1, 65535));
  // The refused entry is quoted as JSON, which makes stray blanks and control characters visible;
  // it is first made valid UTF-8 because it may hold any bytes.
  auto addresses = [](std::string_view key, const std::vector<std::string>& list) -> base::Status {
    for (const std::string& entry : list) {
      if (nakku::IsIPNetEntry(entry)) continue;
      return base::Fail(InvalidRecord(
          fmt::format("{}: {} is neither an IP address nor a CIDR block (such as 192.0.2.7 or 10.0.0.0/8)",
                      key, nakku::Json(nakku::ToValidUTF8(entry)).dump())));
    }
    return base::Ok();
  };
  RETURN_IF_ERROR(addresses("metricsAllowList", MetricsAllowList));
  // An absent list is checked as an empty one and passes.
  RETURN_IF_ERROR(addresses("generalAllowList", GeneralAllowList.value_or(std::vector<std::string>{})));
  RETURN_IF_ERROR(addresses("trustedProxies", TrustedProxies.value_or(std::vector<std::string>{})));
  for (const std::string& name : AllowedHostNames) {
    if (!IsHostName(name))
      return base::Fail(InvalidRecord(fmt::format(
          "allowedHostNames: {} is not a host name (letters, digits, \"-\" and \"_\" in labels joined by dots, "
          "no port; IP addresses and localhost are always answered)",
          nakku::Json(nakku::ToValidUTF8(name)).dump())));
  }
  if (CORSConfig.Enable) {
    for (const std::string& origin : nakku::GetSliceFromCommaDelimited(CORSConfig.Origins)) {
      if (origin == "*")
        return base::Fail(InvalidRecord(
            "corsConfig.origins: \"*\" cannot be used, since credentials are always allowed; name each origin"));
    }
  }
  return base::Ok();
}

// Changes the caller's record: defaults are filled in and the secrets come back sealed, even if a
// later step fails. All three secrets must be sealed before the upsert, or clear text would be
// stored. Secrets that arrive already encrypted pass through unchanged.
base::Status SaveConfig(Store& store, SrvConfig& record) {
  record.sanitize();
  RETURN_IF_ERROR(record.validate());
  RETURN_IF_ERROR(record.SMTPConfig.Password.Encrypt(store));
  RETURN_IF_ERROR(record.TwilioConfig.AuthToken.Encrypt(store));
  RETURN_IF_ERROR(record.SlackConfig.WebhookURL.Encrypt(store));
  RETURN_IF_ERROR(UpsertRecord(store, kConfig, record));
  // Published last, so a failed write leaves readers on the old settings. The record is copied,
  // and the caller may go on using its own.
  SetAtomicConfig(store, record);
  return base::Ok();
}

// The returned pointer keeps its settings alive after a replacement, so a reader may hold it
// through a whole task and see one consistent record. Store::Open sets the first settings before
// it returns the store.
std::shared_ptr<const SrvConfig> CurrentConfig(const Store& store) {
  return store.Internals().settings.load();
}

SrvConfig GetAtomicConfig(const Store& store) {
  // A record once stored in the store's state is never written again.
  auto current = store.Internals().settings.load();
  // Without current settings the result is a bare record with port 0 and no bind address, not the
  // defaults of newSrvConfig.
  return current ? *current : SrvConfig{};
}

// Allocates a new object for each call, even for equal settings, which is why comparing pointers
// from CurrentConfig reveals a replacement. It neither checks nor stores the record; SaveConfig
// does that.
void SetAtomicConfig(Store& store, SrvConfig record) {
  store.Internals().settings.store(std::make_shared<const SrvConfig>(std::move(record)));
}

}  // namespace movrit::cfg
