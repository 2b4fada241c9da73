/*
 * Builds a file system over one bucket from a list of option functions. New has BuildSettings
 * apply the options in order to one GCSSettings and check the result, then finds the
 * service-account key and the endpoint, gives them to a GCSStore and wraps that store in an
 * ObjectFS. The environment is read anew in every New call, so a variable must be set before New
 * runs. ValidGCSPayloadFromString stands apart: it only parses, and its caller has to turn the
 * payload's fields into options.
 */
#include "kavel/gcsfs/gcsfs.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "kavel/gcsfs/gcs_store.h"
#include "kavel/kavel/errors.h"
#include "kavel/objstore/object_fs.h"
#include "kavel/objstore/settings.h"
#include "kavel/objstore/wire.h"
#include "nakku/utf8.h"

namespace kavel::gcsfs {

namespace {

// A target that does not parse, or has another scheme, changes nothing and reports no error. Parts
// the target lacks keep the values earlier options gave them.
void ApplyURL(GCSSettings& s, const std::string& target) {
  auto u = objstore::ParseURL(target);
  if (!u || u->scheme != "gs") return;
  if (!u->host.empty()) s.bucket = u->host;
  if (!u->path.empty()) s.bucket_path = objstore::CleanBucketPath(u->path);
  int64_t n = 0;
  if (objstore::ParseDecimal(u->First("uploadConcurrency"), n)) s.upload_concurrency = int(n);
  if (objstore::ParseDecimal(u->First("downloadConcurrency"), n)) s.download_concurrency = int(n);
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  // A std::string must not be built from a null pointer; an unset variable therefore reads the
  // same as an empty one.
  return v ? v : "";
}

// The service address: Google's, or the emulator's named by STORAGE_EMULATOR_HOST.
std::string Endpoint() {
  std::string host = Env("STORAGE_EMULATOR_HOST");
  if (host.empty()) return "https://storage.googleapis.com";
  if (host.find("://") == std::string::npos) host = "http://" + host;
  while (!host.empty() && host.back() == '/') host.pop_back();
  return host;
}

// The key of credentials_json, else of the default credentials file; none for an emulator
// without either.
base::Result<std::optional<nakku::cloudsign::ServiceAccountKey>> Credentials(const GCSSettings& s) {
  std::string json = s.credentials_json;
  if (json.empty()) {
    const std::string file = Env("GOOGLE_APPLICATION_CREDENTIALS");
    if (!file.empty()) {
      std::ifstream in(file);
      // A file that is named but cannot be opened is an error even when an emulator is set, as
      // this comes before the emulator check.
      if (!in) return base::Fail(base::Errorf("gcs: cannot read the credentials file {}", file));
      std::stringstream ss;
      ss << in.rdbuf();
      json = ss.str();
    }
  }
  // Also reached when the credentials file opened but was empty.
  if (json.empty()) {
    // A success holding an empty optional: the caller can tell "no key needed" from a failure.
    if (!Env("STORAGE_EMULATOR_HOST").empty()) return std::optional<nakku::cloudsign::ServiceAccountKey>();
    return base::Fail(
        base::Error("gcs: no credentials: give credentials_json or set GOOGLE_APPLICATION_CREDENTIALS to a "
                    "service-account key file"));
  }
  ASSIGN_OR_RETURN(auto key, nakku::cloudsign::ParseServiceAccountKey(json));
  return std::optional<nakku::cloudsign::ServiceAccountKey>(std::move(key));
}

}  // namespace

base::Result<GCSPayload> ValidGCSPayloadFromString(std::string_view json) {
  GCSPayload p;
  ASSIGN_OR_RETURN(auto obj, objstore::PayloadObject::Parse("gcs", json));
  RETURN_IF_ERROR(obj.Text("project_id", p.project_id));
  RETURN_IF_ERROR(obj.Text("bucket_name", p.bucket_name));
  RETURN_IF_ERROR(obj.Text("bucket_path", p.bucket_path));
  RETURN_IF_ERROR(obj.Text("credentials_json", p.credentials_json));
  RETURN_IF_ERROR(obj.Integer("upload_concurrency", p.upload_concurrency));
  RETURN_IF_ERROR(obj.Integer("download_concurrency", p.download_concurrency));
  RETURN_IF_ERROR(obj.Text("encryption_pass", p.encryption_pass));
  // Only a blank payload gets 3 and 3; "{}" is not blank and does not take this default.
  if (nakku::TrimSpace(json).empty()) p.upload_concurrency = p.download_concurrency = 3;
  return p;
}

Option WithPermissionChecker(PermissionCheckerPtr checker) {
  // The checker is copied into the settings, not moved, so one Option can be applied more than
  // once.
  return [checker = std::move(checker)](GCSSettings& s) { s.perms = checker; };
}
Option WithLogCallback(LogCB cb) {
  return [cb = std::move(cb)](GCSSettings& s) { s.log_cb = cb; };
}
Option WithURL(std::string target) {
  // The target is parsed when the option is applied, not when it is made.
  return [target = std::move(target)](GCSSettings& s) { ApplyURL(s, target); };
}
Option WithProjectID(std::string v) {
  return [v = std::move(v)](GCSSettings& s) { s.project_id = v; };
}
Option WithBucketName(std::string v) {
  return [v = std::move(v)](GCSSettings& s) { s.bucket = v; };
}
Option WithBucketPath(std::string v) {
  return [v = std::move(v)](GCSSettings& s) { s.bucket_path = v; };
}
Option WithCredentialsJSON(std::string v) {
  return [v = std::move(v)](GCSSettings& s) { s.credentials_json = v; };
}
Option WithUploadConcurrency(int64_t n) {
  return [n](GCSSettings& s) { s.upload_concurrency = int(n); };
}
Option WithDownloadConcurrency(int64_t n) {
  return [n](GCSSettings& s) { s.download_concurrency = int(n); };
}
Option WithEncryption(std::string pass) {
  // Hashing turns a pass of whatever length into 32 raw bytes. An empty pass clears a key set by
  // an earlier option.
  return
      [pass = std::move(pass)](GCSSettings& s) { s.enc_key = pass.empty() ? "" : objstore::Sha256Raw(pass); };
}

base::Result<GCSSettings> BuildSettings(std::span<const Option> options) {
  GCSSettings s;
  for (const auto& opt : options) opt(s);
  base::Error invalid;
  // The bucket is tested first, so with both missing the caller sees ErrEmptyBucket.
  if (s.bucket.empty())
    invalid = ErrEmptyBucket;
  else if (!s.perms)
    invalid = ErrNilPermChecker;
  if (!invalid.ok()) {
    // All options have run by now, so the callback is in place wherever it stood in the list.
    CallLog(s.log_cb, scribbet::SeverityError, "vfs-gcs", "gcsfs.New", "validateOptions", invalid, Time{}, 0,
            0);
    return base::Fail(invalid);
  }
  // WithBucketPath stores its text as given, so it is cleaned here: "keep" becomes "/keep".
  s.bucket_path = objstore::CleanBucketPath(s.bucket_path);
  return s;
}

base::Result<VirtualFSPtr> New(std::span<const Option> options) {
  ASSIGN_OR_RETURN(GCSSettings s, BuildSettings(options));
  // Held as a Result instead of returned at once, so that a failure can be logged first.
  auto key = Credentials(s);
  if (!key) {
    CallLog(s.log_cb, scribbet::SeverityError, "vfs-gcs", "gcsfs.New", "makeGCSClient", key.error(), Time{},
            0, 0);
    return base::Fail(key.error());
  }
  // The settings are passed without a move because perms, bucket_path and log_cb are still read
  // below.
  auto store = std::make_unique<GCSStore>(s, Endpoint(), std::move(*key));
  objstore::Dialect d{objstore::Flavor::GCS, "vfs-gcs", "vfs-gcs-dir", "gcsAbsPath"};
  auto fs = std::make_shared<objstore::ObjectFS>(d, s.perms, s.bucket_path, std::move(store));
  fs->SetLogCB(s.log_cb);
  CallLog(s.log_cb, scribbet::SeverityDebug, "vfs-gcs", "makeGCSClient", "done", {}, Time{}, 0, 0);
  return VirtualFSPtr(fs);
}

}  // namespace kavel::gcsfs
