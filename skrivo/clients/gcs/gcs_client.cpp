/*
 * Turns a gcs URL and an optional JSON payload into the fields of one client, then builds the JSON
 * API object from those fields in Connect. Configure applies the URL first and the payload over
 * it, so the payload wins where both give a bucket or a path. Connect reads the fields afresh on
 * each call, so a changed field takes effect at the next Connect, not before.
 */
#include "skrivo/clients/gcs/gcs_client.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "nakku/path.h"
#include "skrivo/clients/gcs/gcs_api.h"
#include "skrivo/clients/objstore/url.h"

namespace skrivo::clients::gcs {
namespace {

base::Result<nakku::cloudsign::ServiceAccountKey> ReadKey(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Fail(base::Error::FromErrno(errno, "open", path));
  std::stringstream ss;
  ss << in.rdbuf();
  return nakku::cloudsign::ParseServiceAccountKey(ss.str());
}

}  // namespace

GCSClient::GCSClient(std::shared_ptr<ClientOptions> options)
    : ObjectClient(objstore::Dialect::kGcs, "GCSClient", std::move(options)) {}

GCSClient::~GCSClient() = default;

std::shared_ptr<GCSClient> NewGCSClient(std::shared_ptr<ClientOptions> options) {
  return std::make_shared<GCSClient>(std::move(options));
}

GCSClient& GCSClient::Configure(const std::string& url, const std::optional<std::string>& payload) {
  // A URL that does not parse or has another scheme leaves both fields as they were; the payload
  // is applied regardless.
  if (auto u = objstore::ParseClientUrl(url); u && objstore::SchemeIs(*u, "gcs")) {
    if (!u->host.empty()) Bucket = u->host;
    if (!u->path.empty() && u->path != "/") BucketPath = nakku::CleanLocalPath(u->path);
  }
  ApplyPayload(payload.value_or(""));
  return *this;
}

void GCSClient::ApplyPayload(const std::string& text) {
  const nakku::Json j = ParsePayload(text);
  if (j.is_object()) {
    // An absent, unreadable or empty value keeps the field, so a payload cannot blank what the URL
    // has set.
    auto set_text = [&](const char* name, std::string& field) {
      std::string v;
      if (auto it = j.find(name); it != j.end() && payload::ReadText(*it, v) && !v.empty()) field = v;
    };
    set_text("project_id", ProjectID);
    set_text("bucket_name", Bucket);
    set_text("bucket_path", BucketPath);
    set_text("credentials_file", CredentialsFile);
    set_text("encryption_pass", EncryptionPass);
    if (auto it = j.find("use_default_credentials"); it != j.end())
      (void)payload::ReadBool(*it, UseDefaultCredentials);
  }
  ApplyToOptions(ReadClientPayload(j), *Options);
}

bool GCSClient::Connect() {
  const std::string where = W("Connect");
  if (Bucket.empty()) {
    log().Error(where, "Bucket is empty");
    return false;
  }
  if (RefuseEncryptionPass(EncryptionPass)) return false;
  GcsSettings s;
  std::string file = CredentialsFile;
  // A named CredentialsFile wins over the environment. With neither in use, file stays empty and
  // s.key unset, which means anonymous requests.
  if (file.empty() && UseDefaultCredentials) {
    const char* env = std::getenv("GOOGLE_APPLICATION_CREDENTIALS");
    if (env == nullptr || *env == '\0') {
      log().Error(where, "NewClient: no default credentials: GOOGLE_APPLICATION_CREDENTIALS is not set");
      return false;
    }
    file = env;
  }
  if (!file.empty()) {
    auto key = ReadKey(file);
    if (!key) {
      log().Error(where, "NewClient: " + key.error().message());
      return false;
    }
    s.key = std::move(*key);
  }
  const char* emulator = std::getenv("STORAGE_EMULATOR_HOST");
  s.api = emulator != nullptr && *emulator != '\0' ? emulator : kStorageApi;
  // A bare host and port gets a scheme here, and trailing slashes go afterwards, so s.api ends
  // without one.
  if (s.api.find("://") == std::string::npos) s.api = "http://" + s.api;
  while (s.api.ends_with('/')) s.api.pop_back();
  s.bucket = Bucket;
  // Reached once the checks above have passed; a refused Connect returns before this assignment.
  api_ = NewGcsApi(context(), std::move(s));
  log().Info(where, "GCS client ready, bucket=" + Bucket);
  return true;
}

}  // namespace skrivo::clients::gcs
