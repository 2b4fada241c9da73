// Construction of the SFTP file system: payload, options, target URL, host-key pinning, New.

#include <algorithm>
#include <cctype>

#include "base/duration_text.h"
#include "kavel/kavel/vpath.h"
#include "kavel/sftpconn/host_key_fingerprint.h"
#include "kavel/sftpfs/sftp_fs.h"
#include "nakku/json.h"
#include "nakku/url.h"
#include "nakku/utf8.h"

namespace kavel::sftpfs {
namespace {

// Builds a connected SFTP file system out of options, and reads the JSON payload that holds
// credentials and retry values. An option is a closure that writes into Settings; New runs them in
// the order given, so when two set the same field the later one wins. It then validates, parses
// the private key, dials and starts the SFTP session. WithURL can fill many fields at once and
// marks in url_secret that a secret came with the URL, which makes Invalid refuse the settings.
// During the dial, a callback made in New accepts or rejects the server's host key.
constexpr auto kDebug = scribbet::SeverityDebug;
constexpr auto kError = scribbet::SeverityError;
constexpr std::string_view kSvc = "vfs-sftp";
constexpr int64_t kConnectTimeoutSeconds = 10;

// Takes the whole text or nothing: "-5" gives -5 and "+7" gives 7, while "", a lone sign and "12a"
// give nullopt, so callers can tell a bad number from zero.
std::optional<int64_t> ToInt(std::string_view s) {
  if (s.empty()) return std::nullopt;
  size_t i = (s[0] == '-' || s[0] == '+') ? 1 : 0;
  if (i == s.size()) return std::nullopt;
  int64_t v = 0;
  for (; i < s.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return s[0] == '-' ? -v : v;
}

// The first failed check decides the error. A password or a private key is enough, both are not
// needed. url_secret is tested last and is not cleared by later options, so a URL with a password
// is refused even if WithPassword replaces that password afterwards.
base::Error Invalid(const Settings& s) {
  if (!s.perms) return ErrNilPermChecker;
  if (s.host.empty()) return ErrSftpHostNotSet;
  if (s.user.empty()) return ErrSftpUserNotSet;
  if (s.password.empty() && s.private_key.empty()) return ErrNoSftpCredentials;
  if (!s.url_secret.empty())
    return base::Errorf(
        "the SFTP target URL carries a {}; targets are stored and shown in clear, so put it in the payload "
        "(which is kept encrypted) and leave it out of the URL",
        s.url_secret);
  return {};
}

}  // namespace

std::chrono::nanoseconds SftpPayload::RetryIntervalDuration() const {
  std::chrono::nanoseconds d;
  // Text that does not parse as a duration falls back to one second instead of failing.
  if (!base::ParseDuration(RetryInterval, d)) return std::chrono::seconds(1);
  return d;
}

SftpPayload ValidSftpPayloadFromString(std::string_view text) {
  SftpPayload p;
  auto j = nakku::DecodeJSON(text);
  // Input that is not a JSON object yields usable defaults, never an error. In a valid object, a
  // key that is missing or has the wrong type leaves the field at its initial value, so
  // "max_retries": "5" is ignored because it is a string.
  if (!j || !j->is_object()) {
    p.MaxRetries = 3;
    p.RetryInterval = "1s";
    return p;
  }
  auto str = [&](const char* key, std::string& out) {
    if (auto it = j->find(key); it != j->end() && it->is_string()) out = it->get<std::string>();
  };
  str("username", p.Username);
  str("password", p.Password);
  str("private_key", p.PrivateKey);
  str("private_key_pass", p.PrivateKeyPass);
  str("retry_interval", p.RetryInterval);
  if (auto it = j->find("max_retries"); it != j->end() && it->is_number_integer()) p.MaxRetries = it->get<int64_t>();
  return p;
}

Option WithPermissionChecker(PermissionCheckerPtr checker) {
  return [c = std::move(checker)](Settings& s) { s.perms = c; };
}
Option WithLogCallback(LogCB cb) {
  return [c = std::move(cb)](Settings& s) { s.log_cb = c; };
}
Option WithSftpUser(std::string user) {
  return [v = std::move(user)](Settings& s) { s.user = v; };
}
Option WithPassword(std::string password) {
  return [v = std::move(password)](Settings& s) { s.password = v; };
}
Option WithPrivateKey(std::string key) {
  return [v = std::move(key)](Settings& s) { s.private_key = v; };
}
Option WithPrivateKeyPassphrase(std::string pass) {
  return [v = std::move(pass)](Settings& s) { s.private_key_pass = v; };
}
Option WithMaxRetries(int retries) {
  return [retries](Settings& s) { s.max_retries = retries; };
}
Option WithRetryInterval(std::chrono::nanoseconds interval) {
  return [interval](Settings& s) { s.retry_interval = interval; };
}

Option WithURL(std::string_view target) {
  // The closure keeps its own copy of the target, since the view may be gone by the time New runs
  // the option.
  return [t = std::string(target)](Settings& s) {
    auto u = nakku::ParseUrl(t);
    // A URL that does not parse or has another scheme changes nothing; if no other option sets the
    // host, Invalid then reports it as missing.
    if (!u || u->scheme != "sftp") return;
    if (!u->host.empty()) {
      s.host = u->host;
      // Without a numeric port the earlier value stays, and New turns a remaining 0 into 22.
      if (auto port = ToInt(u->port)) s.port = static_cast<int>(*port);
    }
    if (u->has_user) {
      if (!u->user.empty()) s.user = u->user;
      if (u->has_password) {
        s.password = u->password;
        if (!u->password.empty()) s.url_secret = "password";
      }
    }
    if (!u->path.empty()) {
      std::string cleaned = CleanSlashPath(u->path);
      // A path that names no real subdirectory is stored as empty; others get a leading slash, so
      // "data/in" becomes "/data/in".
      if (cleaned == "/" || cleaned == "." || cleaned == "..")
        s.path.clear();
      else
        s.path = cleaned[0] == '/' ? cleaned : "/" + cleaned;
    }
    for (const auto& [key, value] : nakku::QueryValues(u->query)) {
      if (key == "privateKey" && !value.empty()) {
        s.private_key = value;
        s.url_secret = "private key";
      } else if (key == "privateKeyPass") {
        s.private_key_pass = value;
        if (!value.empty()) s.url_secret = "private key pass phrase";
      } else if (key == "hostKeyFingerprint") {
        s.host_key_fingerprint = value;
      } else if (key == "maxRetries" && !value.empty()) {
        // A value that is not a number gives 3 retries, whereas a bad retryInterval below leaves
        // the setting alone. The interval is a plain count of seconds: "30" means 30 s, and "30s"
        // is ignored.
        s.max_retries = static_cast<int>(ToInt(value).value_or(3));
      } else if (key == "retryInterval" && !value.empty()) {
        if (auto secs = ToInt(value)) s.retry_interval = std::chrono::seconds(*secs);
      }
    }
  };
}

base::Result<bool> HostKeyFingerprintMatches(std::string_view configured, const sftpconn::HostKeyPrints& server) {
  using sftpconn::HostKeyHash;
  // The two forms cannot be taken for each other: a SHA-256 digest is 32 bytes, an MD5 one 16.
  for (HostKeyHash hash : {HostKeyHash::kSHA256, HostKeyHash::kMD5}) {
    // The first hash whose decoder accepts the text is the one compared. Text that neither accepts
    // is an error, kept apart from false, which means a well-formed fingerprint of a different
    // key.
    if (sftpconn::DecodeHostKeyFingerprint(hash, configured)) {
      return sftpconn::HostKeyFingerprintIs(hash, configured, server);
    }
  }
  return base::Fail(ErrBadHostKeyFingerprint);
}

base::Result<VirtualFSPtr> New(std::span<const Option> options) {
  Settings s;
  for (const auto& opt : options) opt(s);
  auto fail = [&](std::string_view step, const base::Error& err) {
    CallLog(s.log_cb, kError, kSvc, "sftpfs.New", step, err, {}, 0, 0);
    return base::Fail(err);
  };
  if (base::Error err = Invalid(s); !err.ok()) return fail("validateOptions", err);
  if (s.port == 0) s.port = 22;

  std::unique_ptr<sftpconn::PrivateKey> key;
  if (!s.private_key.empty()) {
    // Parsed before dialling, so a bad key or pass phrase fails without any network traffic.
    auto parsed = sftpconn::PrivateKey::Parse(s.private_key, s.private_key_pass);
    if (!parsed) return fail("signerFromPrivateKey", parsed.error());
    key = std::move(*parsed);
  }
  sftpconn::DialSettings dial;
  dial.host = s.host;
  dial.port = s.port;
  // A colon in the host means an IPv6 literal, which needs brackets to keep the port apart: "::1"
  // with port 22 becomes "[::1]:22".
  dial.address = s.host.find(':') != std::string::npos ? "[" + s.host + "]:" + std::to_string(s.port)
                                                       : s.host + ":" + std::to_string(s.port);
  dial.user = s.user;
  dial.password = s.password;
  dial.key = key ? key->get() : nullptr;
  dial.connect_timeout_seconds = kConnectTimeoutSeconds;
  // The fingerprint is captured by value because the dial settings are also handed to the SftpFS,
  // which outlives this function. With no fingerprint the connection is refused, and the error
  // shows the presented one so that it can be configured.
  dial.check_host_key = [finger = s.host_key_fingerprint](const sftpconn::HostKeyPrints& p) -> base::Status {
    if (nakku::TrimAscii(finger).empty()) {
      return base::Fail(base::Errorf(
          "no SFTP host key fingerprint is configured; the server presented {} (set it as hostKeyFingerprint of "
          "the target to trust this server)",
          p.sha256));
    }
    ASSIGN_OR_RETURN(bool match, HostKeyFingerprintMatches(finger, p));
    if (!match) {
      return base::Fail(base::Error::WithCause(
          fmt::format("{}: the server presented {}", ErrHostKeyMismatch.message(), p.sha256),
          ErrHostKeyMismatch));
    }
    return base::Ok();
  };

  auto conn = sftpconn::Connection::Dial(dial);
  if (!conn) return fail("sftpDial", conn.error());
  if (auto started = (*conn)->StartSftp(); !started) return fail("sftpDial", started.error());
  // Moving the unique_ptr does not move the key itself, so the raw pointer in dial.key stays valid
  // as long as the file system holds the key.
  auto fs = std::make_shared<SftpFS>(s, dial, std::move(key), std::shared_ptr<sftpconn::Connection>(std::move(*conn)));
  // The key lives in the file system now; the dial settings point at it.
  CallLog(s.log_cb, kDebug, kSvc, "sftpfs.New", "success", {}, {}, 0, 0,
          {LKV("host", s.host), LKV("port", s.port), LKV("username", s.user), LKV("virtualMountpoint", ""),
           LKV("remotePath", s.path)});
  return VirtualFSPtr(fs);
}

}  // namespace kavel::sftpfs
