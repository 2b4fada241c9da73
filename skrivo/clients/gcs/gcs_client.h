// GCSClient: the script's client for one Google Cloud Storage bucket, over the JSON API. With a
// CredentialsFile (a service-account key) requests carry an OAuth token got with a signed JWT;
// without one they are anonymous unless the script sets UseDefaultCredentials, which reads the
// key file named by GOOGLE_APPLICATION_CREDENTIALS. STORAGE_EMULATOR_HOST, when set, names
// another address for the JSON API (an emulator). Connect reads the key but makes no request.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "skrivo/clients/objstore/object_client.h"

namespace skrivo::clients::gcs {

inline constexpr const char* kStorageApi = "https://storage.googleapis.com";

class GCSClient final : public objstore::ObjectClient {
 public:
  explicit GCSClient(std::shared_ptr<ClientOptions> options);
  ~GCSClient() override;

  std::string Bucket;
  std::string BucketPath;
  std::string ProjectID;
  std::string CredentialsFile;
  std::string EncryptionPass;
  bool UseDefaultCredentials = false;

  // url is "gcs://bucket/path"; payload the optional JSON text.
  GCSClient& Configure(const std::string& url,
                       const std::optional<std::string>& payload = std::nullopt) override;
  bool Connect() override;

 protected:
  std::string Shown(const std::string& name) const override { return "gs://" + Bucket + "/" + name; }

 private:
  void ApplyPayload(const std::string& text);
};

std::shared_ptr<GCSClient> NewGCSClient(std::shared_ptr<ClientOptions> options);

}  // namespace skrivo::clients::gcs
