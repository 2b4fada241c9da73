/*
 * Gathers the settings of an S3 client and turns them into a working api. Configure applies the
 * URL first and the JSON payload second, so a value given in both comes from the payload. Connect
 * checks the fields, settles region, credentials and endpoint, and builds api_ from them; Close
 * drops it. Connect copies the fields into the settings, except Bucket, which the api reads
 * through a pointer. A change to another field therefore needs a new Connect to take effect.
 */
#include "skrivo/clients/s3/s3_client.h"

#include <cstdlib>
#include <fstream>

#include "skrivo/clients/objstore/url.h"
#include "skrivo/clients/s3/s3_api.h"

namespace skrivo::clients::s3 {
namespace {

constexpr const char* kDefaultRegion = "us-east-1";

// An unset variable and an empty one look the same to the callers.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

// The machine's credentials, only when the script asked for them: the environment first, then
// the shared credentials file's profile (AWS_PROFILE, else "default").
std::optional<nakku::cloudsign::SigV4Credentials> DefaultCredentials() {
  nakku::cloudsign::SigV4Credentials c{Env("AWS_ACCESS_KEY_ID"), Env("AWS_SECRET_ACCESS_KEY"),
                                       Env("AWS_SESSION_TOKEN")};
  // Half a pair in the environment does not count; the file is then tried.
  if (!c.access_key.empty() && !c.secret_key.empty()) return c;
  std::string file = Env("AWS_SHARED_CREDENTIALS_FILE");
  if (file.empty() && !Env("HOME").empty()) file = Env("HOME") + "/.aws/credentials";
  const std::string profile = Env("AWS_PROFILE").empty() ? "default" : Env("AWS_PROFILE");
  // If the file cannot be opened, the loop below reads nothing and the result is nullopt.
  std::ifstream in(file);
  std::string line;
  bool inside = false;
  // Drops what the environment gave, so that a lone key or session token from there is not mixed
  // with the file's values.
  c = {};
  while (std::getline(in, line)) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (line.starts_with("[")) {
      // Any other section header ends the profile, so only lines under the exact name are read.
      inside = line == "[" + profile + "]";
      continue;
    }
    size_t eq = line.find('=');
    if (!inside || eq == std::string::npos) continue;
    // Splits at the first "=", so a value may contain more of them: "k = a=b" gives "k" and "a=b"
    // once the spaces are trimmed.
    std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    while (!key.empty() && key.back() == ' ') key.pop_back();
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    if (key == "aws_access_key_id") c.access_key = value;
    if (key == "aws_secret_access_key") c.secret_key = value;
    if (key == "aws_session_token") c.session_token = value;
  }
  if (!c.access_key.empty() && !c.secret_key.empty()) return c;
  return std::nullopt;
}

}  // namespace

S3Client::S3Client(std::shared_ptr<ClientOptions> options)
    : ObjectClient(objstore::Dialect::kS3, "S3Client", std::move(options)) {}

S3Client::~S3Client() = default;

std::shared_ptr<S3Client> NewS3Client(std::shared_ptr<ClientOptions> options) {
  return std::make_shared<S3Client>(std::move(options));
}

S3Client& S3Client::Configure(const std::string& url, const std::optional<std::string>& payload) {
  // A URL of another scheme changes no field, though the payload is still applied. Missing or
  // empty parameters keep the earlier values, and pathStyle can only switch the flag on.
  if (auto u = objstore::ParseClientUrl(url); u && objstore::SchemeIs(*u, "s3")) {
    if (!u->host.empty()) Bucket = u->host;
    if (const std::string v = u->Query("region"); !v.empty()) Region = v;
    if (const std::string v = u->Query("endpoint"); !v.empty()) Endpoint = v;
    if (u->Query("pathStyle") == "true") UsePathStyle = true;
  }
  ApplyPayload(payload.value_or(""));
  return *this;
}

void S3Client::ApplyPayload(const std::string& text) {
  const nakku::Json j = ParsePayload(text);
  if (j.is_object()) {
    auto set_text = [&](const char* name, std::string& field) {
      std::string v;
      // A missing, unreadable or empty value leaves the field alone, so a region from the URL
      // survives a payload without one.
      if (auto it = j.find(name); it != j.end() && payload::ReadText(*it, v) && !v.empty()) field = v;
    };
    set_text("access_key", AccessKey);
    set_text("access_secret", SecretKey);
    set_text("region", Region);
    set_text("endpoint", Endpoint);
    set_text("encryption_pass", EncryptionPass);
    if (auto it = j.find("use_default_credentials"); it != j.end())
      (void)payload::ReadBool(*it, UseDefaultCredentials);
  }
  // Runs for text that is not a JSON object too: the keys then stay, but an option such as
  // DownloadPolicy goes back to 0.
  ApplyToOptions(ReadClientPayload(j), *Options);
}

bool S3Client::Connect() {
  if (Bucket.empty()) {
    log().Error(W("Connect"), "Bucket is empty");
    return false;
  }
  if (RefuseEncryptionPass(EncryptionPass)) return false;
  S3Settings s;
  s.region = Region;
  if (s.region.empty() && UseDefaultCredentials)
    s.region = std::getenv("AWS_REGION") ? std::getenv("AWS_REGION") : "";
  // The region goes into the signature and the default endpoint, so it cannot stay empty.
  if (s.region.empty()) s.region = kDefaultRegion;
  // The client's own keys win over the machine's, but only as a pair.
  if (!AccessKey.empty() && !SecretKey.empty()) {
    s.credentials = nakku::cloudsign::SigV4Credentials{AccessKey, SecretKey, ""};
  } else if (UseDefaultCredentials) {
    s.credentials = DefaultCredentials();
    if (!s.credentials) {
      log().Error(W("Connect"),
                  "load config: no credentials in the environment or the shared credentials file");
      return false;
    }
  }
  std::string endpoint = Endpoint.empty() ? "https://s3." + s.region + ".amazonaws.com" : Endpoint;
  if (endpoint.find("://") == std::string::npos) {
    log().Error(W("Connect"), "load config: endpoint " + endpoint + " is not a URL with a scheme");
    return false;
  }
  while (endpoint.ends_with('/')) endpoint.pop_back();
  s.endpoint = endpoint;
  s.path_style = UsePathStyle;
  // Points into this client, so the api must not outlive it.
  s.bucket = &Bucket;
  // Copied here, so SetCopyPartThreshold has no effect until the next Connect.
  s.copy_threshold = copy_threshold_;
  s.part_size = kPartSize;
  api_ = NewS3Api(context(), std::move(s));
  if (AccessKey.empty() || SecretKey.empty()) {
    if (!UseDefaultCredentials)
      log().Info(W("Connect"), "no AccessKey and SecretKey: requests are sent unsigned");
  }
  log().Info(W("Connect"), "S3 client ready, bucket=" + Bucket);
  return true;
}

bool S3Client::Close() {
  // Open writers hold a reference to the api and must be gone before this.
  api_.reset();
  return true;
}

}  // namespace skrivo::clients::s3
