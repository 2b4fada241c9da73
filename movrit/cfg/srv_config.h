// Server settings: the one "Config" record and the current settings of a store behind an atomic
// pointer.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "movrit/cfg/secret.h"
#include "nakku/json.h"

namespace movrit::cfg {

class Store;

struct CORSConfig {
  bool Enable = false;
  std::string Origins;         // comma-separated, no spaces
  std::string RequestHeaders;  // comma-separated, no spaces
  std::string ExposedHeaders;  // comma-separated, no spaces
  std::string Methods;         // comma-separated, no spaces
  int64_t MaxAgeSeconds = 0;
};

struct SMTPConfig {
  std::string Host;
  int64_t Port = 0;
  std::string Username;
  Secret Password;
  std::string FromAddr;
  std::string TLSMode;  // "implicit", "starttls", "opportunistic"; anything else: no TLS
  std::string CustomHelo;
};

struct TwilioConfig {
  std::string AccountSID;
  Secret AuthToken;
  std::string FromNumber;
};

struct SlackConfig {
  Secret WebhookURL;
};

inline constexpr int64_t kMaxJWTLifeMinutes = 1440;
inline constexpr int64_t kMaxConcurrentJobsLimit = 256;
// The bindTo that listens on every address of both IPv6 and IPv4 ("0.0.0.0" is every IPv4
// address, "::" every IPv6 address).
inline constexpr std::string_view kBindToEveryAddress = "*";

struct SrvConfig {
  std::string ID;
  int64_t Port = 0;
  std::string BindTo;
  std::string CertFile;
  std::string KeyFile;
  int64_t JWTLifeMinutes = 0;
  int64_t MaxConcurrentJobs = 0;
  std::vector<std::string> MetricsAllowList;
  // Empty lists in new settings; absent (null) in a record decoded without them. Both mean
  // none.
  std::optional<std::vector<std::string>> GeneralAllowList;
  std::optional<std::vector<std::string>> TrustedProxies;
  bool AllowCLIRun = false;
  // Folders whose script files jobs started with an API key may run; none by default, so
  // an API key alone cannot run an arbitrary file of the server's disk.
  std::vector<std::string> APIFileJobFolders;
  // Host names the service answers to besides IP addresses, "localhost" and the machine's own
  // names (requests naming any other host are refused); none by default.
  std::vector<std::string> AllowedHostNames;
  cfg::CORSConfig CORSConfig;
  cfg::SMTPConfig SMTPConfig;
  cfg::TwilioConfig TwilioConfig;
  cfg::SlackConfig SlackConfig;

  // Fills defaults in place: id, port, bind address, token lifetime, job count, metrics list
  // and the mail transport mode.
  void sanitize();
  // "bindTo must be a valid IP address" unless BindTo is a literal IPv4 or IPv6 address or
  // kBindToEveryAddress.
  [[nodiscard]] base::Status validate() const;
  // What an administrator may save, checked before sanitize (0 there means "the default"):
  // port and the mail port 1-65535, jwtLifeMinutes 1-1440, maxConcurrentJobs 1-256, no origin
  // "*" while CORS is on, allow-list entries that are IP addresses or CIDR blocks
  // (nakku::IsIPNetEntry), allowedHostNames entries that are host names. Errors name the JSON
  // key and the entry and are InvalidRecord.
  [[nodiscard]] base::Status validateRanges() const;
};
void to_json(nakku::Json& j, const CORSConfig& c);
void from_json(const nakku::Json& j, CORSConfig& c);
void to_json(nakku::Json& j, const SMTPConfig& c);
void from_json(const nakku::Json& j, SMTPConfig& c);
void to_json(nakku::Json& j, const TwilioConfig& c);
void from_json(const nakku::Json& j, TwilioConfig& c);
void to_json(nakku::Json& j, const SlackConfig& c);
void from_json(const nakku::Json& j, SlackConfig& c);
void to_json(nakku::Json& j, const SrvConfig& c);
void from_json(const nakku::Json& j, SrvConfig& c);
// The path of the first member of j, at any depth, that the settings (or that part of them) do
// not have: "smtpConfig.hots" for {"smtpConfig": {"hots": ...}}; empty when there is none. The
// members are those of the records' JSON tables, so a new setting is known once it is added.
std::string UnknownMember(const nakku::Json& j, std::type_identity<CORSConfig>);
std::string UnknownMember(const nakku::Json& j, std::type_identity<SMTPConfig>);
std::string UnknownMember(const nakku::Json& j, std::type_identity<TwilioConfig>);
std::string UnknownMember(const nakku::Json& j, std::type_identity<SlackConfig>);
std::string UnknownMember(const nakku::Json& j, std::type_identity<SrvConfig>);

// Whether the text is a host name as allowedHostNames takes it: labels of 1 to 63 letters,
// digits, "-" or "_" joined by dots, at most 253 characters, with an optional final dot.
bool IsHostName(std::string_view name);

// The CORS defaults: disabled, every origin, the usual headers and methods, one day.
CORSConfig newDefaultCORSConfig();
// The settings of a fresh installation, with a new id.
SrvConfig newSrvConfig();

// Sanitises, validates, encrypts the three secrets, stores the record and makes it current.
// On error nothing is stored and the current settings stay.
[[nodiscard]] base::Status SaveConfig(Store& store, SrvConfig& record);
// A copy of the current settings.
SrvConfig GetAtomicConfig(const Store& store);
// The current settings themselves: the same pointer until they are replaced, so a reader can
// tell a change without copying the record.
std::shared_ptr<const SrvConfig> CurrentConfig(const Store& store);
// Makes the record the current settings.
void SetAtomicConfig(Store& store, SrvConfig record);

}  // namespace movrit::cfg
