#include "kavel/s3fs/s3fs.h"

#include <cstdlib>
#include <fstream>

#include "base/base64.h"
#include "kavel/kavel/errors.h"
#include "kavel/objstore/object_fs.h"
#include "kavel/objstore/settings.h"
#include "kavel/objstore/wire.h"
#include "kavel/s3fs/s3_store.h"
#include "nakku/utf8.h"

namespace kavel::s3fs {

using objstore::ParseDecimal;

namespace {

int Concurrency(int64_t n) {
  // The range is tested before the narrowing to int, so 4294967297 becomes 3 and not 1.
  return n < 1 || n > 16 ? 3 : int(n);
}

// Writes just the fields the target names, so what earlier options set stays. A target that does
// not parse or has another scheme changes nothing; a bucket missing for that reason is reported by
// BuildSettings.
void ApplyURL(S3Settings& s, const std::string& target) {
  auto u = objstore::ParseURL(target);
  if (!u || u->scheme != "s3") return;
  if (!u->host.empty()) {
    if (!u->user.empty()) {
      s.bucket = u->user;
      s.endpoint = u->host;
    } else {
      s.bucket = u->host;
    }
  }
  if (!u->path.empty()) s.bucket_path = objstore::CleanBucketPath(u->path);
  if (auto v = u->First("region"); !v.empty()) s.region = v;
  // A value that is present but not exactly "true", such as "True", switches the flag off even if
  // an earlier option set it.
  if (auto v = u->First("legacyPathStyle"); !v.empty()) s.legacy_path_style = v == "true";
  if (auto v = u->First("insecure"); !v.empty()) s.insecure_skip_verify = v == "true";
  int64_t n = 0;
  if (ParseDecimal(u->First("uploadConcurrency"), n)) s.upload_concurrency = Concurrency(n);
  if (ParseDecimal(u->First("downloadConcurrency"), n)) s.download_concurrency = Concurrency(n);
}

// The standard credential sources: the environment, then the shared credentials file.
nakku::cloudsign::SigV4Credentials AmbientCredentials() {
  auto env = [](const char* name) {
    const char* v = std::getenv(name);
    return std::string(v ? v : "");
  };
  nakku::cloudsign::SigV4Credentials c{env("AWS_ACCESS_KEY_ID"), env("AWS_SECRET_ACCESS_KEY"),
                                       env("AWS_SESSION_TOKEN")};
  if (!c.access_key.empty() && !c.secret_key.empty()) return c;
  std::string file = env("AWS_SHARED_CREDENTIALS_FILE");
  if (file.empty() && !env("HOME").empty()) file = env("HOME") + "/.aws/credentials";
  std::string profile = env("AWS_PROFILE");
  if (profile.empty()) profile = "default";
  std::ifstream in(file);
  bool in_profile = false;
  // Drops a lone half of an environment pair, so that a key id and a secret from two sources are
  // not mixed. If the file cannot be opened, the loop does not run and the result stays empty.
  c = {};
  for (std::string line; std::getline(in, line);) {
    std::string_view l = nakku::TrimSpace(line);
    if (l.empty() || l[0] == '#' || l[0] == ';') continue;
    if (l.front() == '[') {
      in_profile = l == "[" + profile + "]";
      continue;
    }
    const size_t eq = l.find('=');
    if (!in_profile || eq == std::string_view::npos) continue;
    const std::string k(nakku::TrimSpace(l.substr(0, eq))), v(nakku::TrimSpace(l.substr(eq + 1)));
    if (k == "aws_access_key_id") c.access_key = v;
    if (k == "aws_secret_access_key") c.secret_key = v;
    if (k == "aws_session_token") c.session_token = v;
  }
  return c;
}

}  // namespace

base::Result<S3Payload> ValidS3PayloadFromString(std::string_view json) {
  S3Payload p;
  ASSIGN_OR_RETURN(auto obj, objstore::PayloadObject::Parse("s3", json));
  RETURN_IF_ERROR(obj.Text("access_key", p.access_key));
  RETURN_IF_ERROR(obj.Text("access_secret", p.access_secret));
  RETURN_IF_ERROR(obj.Text("region", p.region));
  RETURN_IF_ERROR(obj.Text("endpoint", p.endpoint));
  RETURN_IF_ERROR(obj.Flag("insecure", p.insecure));
  RETURN_IF_ERROR(obj.Flag("legacy_path_style", p.legacy_path_style));
  RETURN_IF_ERROR(obj.Integer("upload_concurrency", p.upload_concurrency));
  RETURN_IF_ERROR(obj.Integer("download_concurrency", p.download_concurrency));
  RETURN_IF_ERROR(obj.Text("encryption_pass", p.encryption_pass));
  // Blank text alone gets these defaults. "{}" leaves the region empty and the concurrencies 0,
  // which BuildSettings and the concurrency options turn into the same values once they are passed
  // on.
  if (nakku::TrimSpace(json).empty()) {
    p.region = "us-east-1";
    p.upload_concurrency = p.download_concurrency = 3;
  }
  return p;
}

Option WithPermissionChecker(PermissionCheckerPtr checker) {
  return [checker = std::move(checker)](S3Settings& s) { s.perms = checker; };
}
Option WithLogCallback(LogCB cb) {
  return [cb = std::move(cb)](S3Settings& s) { s.log_cb = cb; };
}
Option WithURL(std::string target) {
  return [target = std::move(target)](S3Settings& s) { ApplyURL(s, target); };
}
Option WithAccessKey(std::string v) {
  return [v = std::move(v)](S3Settings& s) { s.access_key = v; };
}
Option WithAccessSecret(std::string v) {
  return [v = std::move(v)](S3Settings& s) { s.access_secret = v; };
}
Option WithRegion(std::string v) {
  return [v = std::move(v)](S3Settings& s) { s.region = v; };
}
Option WithEndpoint(std::string v) {
  return [v = std::move(v)](S3Settings& s) { s.endpoint = v; };
}
Option WithLegacyPathStyle(bool v) {
  return [v](S3Settings& s) { s.legacy_path_style = v; };
}
Option WithInsecureSkipVerify(bool v) {
  return [v](S3Settings& s) { s.insecure_skip_verify = v; };
}
Option WithUploadConcurrency(int64_t n) {
  return [n](S3Settings& s) { s.upload_concurrency = Concurrency(n); };
}
Option WithDownloadConcurrency(int64_t n) {
  return [n](S3Settings& s) { s.download_concurrency = Concurrency(n); };
}
Option WithEncryption(std::string pass) {
  return [pass = std::move(pass)](S3Settings& s) {
    if (pass.empty()) {
      s.sse_key.clear();
      s.sse_hash.clear();
      s.sse_algo.clear();
      return;
    }
    // The MD5 digest is taken over the 32 raw key bytes, not over their base64 text.
    const std::string key = objstore::Sha256Raw(pass);
    s.sse_key = base::Base64StdEncode(key);
    s.sse_hash = base::Base64StdEncode(objstore::Md5Raw(key));
    s.sse_algo = "AES256";
  };
}

bool TargetIsAmazon(std::string_view endpoint) {
  const std::string_view e = nakku::TrimSpace(endpoint);
  if (e.empty()) return true;
  auto u = objstore::ParseURL(e);
  if (!u || u->host.empty()) return false;
  // The port has to go first: "s3.amazonaws.com:443" would match neither suffix below.
  std::string host =
      u->host.substr(0, u->host.rfind(':') == std::string::npos ? u->host.size() : u->host.rfind(':'));
  host = nakku::ToLower(host);
  return host.ends_with("amazonaws.com") || host.ends_with("amazonaws.com.cn");
}

base::Result<S3Settings> BuildSettings(std::span<const Option> options) {
  S3Settings s;
  for (const auto& opt : options) opt(s);
  base::Error invalid;
  if (!s.perms)
    invalid = ErrNilPermChecker;
  else if (s.bucket.empty())
    invalid = ErrEmptyBucket;
  if (!invalid.ok()) {
    CallLog(s.log_cb, scribbet::SeverityError, "vfs-s3", "s3fs.New", "validateOptions", invalid, Time{}, 0,
            0);
    return base::Fail(invalid);
  }
  // An option may be any function over S3Settings, so the path is cleaned here even if no target
  // did it.
  s.bucket_path = objstore::CleanBucketPath(s.bucket_path);
  if (s.region.empty()) s.region = "us-east-1";
  return s;
}

base::Result<VirtualFSPtr> New(std::span<const Option> options) {
  ASSIGN_OR_RETURN(S3Settings s, BuildSettings(options));
  nakku::cloudsign::SigV4Credentials creds;
  // Half a pair counts as none: both values then come from the ambient sources. An explicit pair
  // carries no session token.
  if (!s.access_key.empty() && !s.access_secret.empty()) {
    creds = {s.access_key, s.access_secret, ""};
  } else {
    creds = AmbientCredentials();
  }
  auto store = std::make_unique<S3Store>(s, std::move(creds));
  objstore::Dialect d{objstore::Flavor::S3, "vfs-s3", "vfs-s3-dir", "s3AbsPath"};
  auto fs = std::make_shared<objstore::ObjectFS>(d, s.perms, s.bucket_path, std::move(store));
  fs->SetLogCB(s.log_cb);
  return VirtualFSPtr(fs);
}

}  // namespace kavel::s3fs
