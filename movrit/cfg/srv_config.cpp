#include "movrit/cfg/srv_config.h"

#include <atomic>
#include <memory>

#include "movrit/cfg/store_internal.h"
#include "nakku/ipnet.h"

namespace movrit::cfg {

using namespace internal;

namespace {

constexpr int64_t kDefaultPort = 44399;
constexpr const char* kDefaultBindTo = "127.0.0.1";
constexpr int64_t kDefaultJWTLifeMinutes = 60;
constexpr int64_t kDefaultMaxConcurrentJobs = 32;

std::vector<std::string> DefaultMetricsAllowList() {
  return {"127.0.0.1", "::1"};
}

// The settings in force; a record once stored here is never written again.
std::atomic<std::shared_ptr<const SrvConfig>>& Current() {
  static std::atomic<std::shared_ptr<const SrvConfig>> current;
  return current;
}

}  // namespace

void to_json(nakku::Json& j, const CORSConfig& c) {
  j = nakku::Json::object();
  j["enable"] = c.Enable;
  j["origins"] = c.Origins;
  j["requestHeaders"] = c.RequestHeaders;
  j["exposedHeaders"] = c.ExposedHeaders;
  j["methods"] = c.Methods;
  j["maxAgeSeconds"] = c.MaxAgeSeconds;
}

void from_json(const nakku::Json& j, CORSConfig& c) {
  ReadKey(j, "enable", c.Enable);
  ReadKey(j, "origins", c.Origins);
  ReadKey(j, "requestHeaders", c.RequestHeaders);
  ReadKey(j, "exposedHeaders", c.ExposedHeaders);
  ReadKey(j, "methods", c.Methods);
  ReadKey(j, "maxAgeSeconds", c.MaxAgeSeconds);
}

void to_json(nakku::Json& j, const SMTPConfig& c) {
  j = nakku::Json::object();
  j["host"] = c.Host;
  j["port"] = c.Port;
  j["username"] = c.Username;
  j["password"] = c.Password;
  j["fromAddr"] = c.FromAddr;
  j["tlsMode"] = c.TLSMode;
  j["customHelo"] = c.CustomHelo;
}

void from_json(const nakku::Json& j, SMTPConfig& c) {
  ReadKey(j, "host", c.Host);
  ReadKey(j, "port", c.Port);
  ReadKey(j, "username", c.Username);
  ReadKey(j, "password", c.Password);
  ReadKey(j, "fromAddr", c.FromAddr);
  ReadKey(j, "tlsMode", c.TLSMode);
  ReadKey(j, "customHelo", c.CustomHelo);
}

void to_json(nakku::Json& j, const TwilioConfig& c) {
  j = nakku::Json::object();
  j["accountSid"] = c.AccountSID;
  j["authToken"] = c.AuthToken;
  j["fromNumber"] = c.FromNumber;
}

void from_json(const nakku::Json& j, TwilioConfig& c) {
  ReadKey(j, "accountSid", c.AccountSID);
  ReadKey(j, "authToken", c.AuthToken);
  ReadKey(j, "fromNumber", c.FromNumber);
}

void to_json(nakku::Json& j, const SlackConfig& c) {
  j = nakku::Json::object();
  j["webhookUrl"] = c.WebhookURL;
}

void from_json(const nakku::Json& j, SlackConfig& c) {
  ReadKey(j, "webhookUrl", c.WebhookURL);
}

void to_json(nakku::Json& j, const SrvConfig& c) {
  j = nakku::Json::object();
  j["_id"] = c.ID;
  j["port"] = c.Port;
  j["bindTo"] = c.BindTo;
  j["certFile"] = c.CertFile;
  j["keyFile"] = c.KeyFile;
  j["jwtLifeMinutes"] = c.JWTLifeMinutes;
  j["maxConcurrentJobs"] = c.MaxConcurrentJobs;
  j["metricsAllowList"] = c.MetricsAllowList;
  j["generalAllowList"] = c.GeneralAllowList;
  j["trustedProxies"] = c.TrustedProxies;
  j["allowCLIRun"] = c.AllowCLIRun;
  j["corsConfig"] = c.CORSConfig;
  j["smtpConfig"] = c.SMTPConfig;
  j["twilioConfig"] = c.TwilioConfig;
  j["slackConfig"] = c.SlackConfig;
}

void from_json(const nakku::Json& j, SrvConfig& c) {
  ReadKey(j, "_id", c.ID);
  ReadKey(j, "port", c.Port);
  ReadKey(j, "bindTo", c.BindTo);
  ReadKey(j, "certFile", c.CertFile);
  ReadKey(j, "keyFile", c.KeyFile);
  ReadKey(j, "jwtLifeMinutes", c.JWTLifeMinutes);
  ReadKey(j, "maxConcurrentJobs", c.MaxConcurrentJobs);
  ReadKey(j, "metricsAllowList", c.MetricsAllowList);
  ReadKey(j, "generalAllowList", c.GeneralAllowList);
  ReadKey(j, "trustedProxies", c.TrustedProxies);
  ReadKey(j, "allowCLIRun", c.AllowCLIRun);
  ReadKey(j, "corsConfig", c.CORSConfig);
  ReadKey(j, "smtpConfig", c.SMTPConfig);
  ReadKey(j, "twilioConfig", c.TwilioConfig);
  ReadKey(j, "slackConfig", c.SlackConfig);
}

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
  c.CORSConfig = newDefaultCORSConfig();
  return c;
}

void SrvConfig::sanitize() {
  if (ID.empty()) ID = NewID();
  if (Port < 1 || Port > 65535) Port = kDefaultPort;
  BindTo = std::string(TrimSpace(BindTo));
  if (BindTo.empty()) BindTo = kDefaultBindTo;
  if (JWTLifeMinutes <= 0) JWTLifeMinutes = kDefaultJWTLifeMinutes;
  if (MaxConcurrentJobs <= 0) MaxConcurrentJobs = kDefaultMaxConcurrentJobs;
  if (MetricsAllowList.empty()) MetricsAllowList = DefaultMetricsAllowList();
  if (SMTPConfig.TLSMode.empty()) SMTPConfig.TLSMode = "starttls";
}

base::Status SrvConfig::validate() const {
  if (!nakku::ParseIP(BindTo)) return base::Fail(base::Error("bindTo must be a valid IP address"));
  return base::Ok();
}

base::Status SaveConfig(SrvConfig& record) {
  record.sanitize();
  RETURN_IF_ERROR(record.validate());
  RETURN_IF_ERROR(record.SMTPConfig.Password.Encrypt());
  RETURN_IF_ERROR(record.TwilioConfig.AuthToken.Encrypt());
  RETURN_IF_ERROR(record.SlackConfig.WebhookURL.Encrypt());
  RETURN_IF_ERROR(UpsertRecord(kConfig, record));
  SetAtomicConfig(record);
  return base::Ok();
}

SrvConfig GetAtomicConfig() {
  auto current = Current().load();
  return current ? *current : SrvConfig{};
}

void SetAtomicConfig(SrvConfig record) {
  Current().store(std::make_shared<const SrvConfig>(std::move(record)));
}

}  // namespace movrit::cfg
