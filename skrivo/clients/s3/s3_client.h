// S3Client: the script's client for one bucket of S3 or an S3-compatible store. Its fields are
// set by Configure or by the script; Connect makes no request. Without keys of its own it signs
// nothing (anonymous access) unless the script sets UseDefaultCredentials, which reads the
// machine's AWS credentials (environment, shared credentials file).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "skrivo/clients/objstore/object_client.h"

namespace skrivo::clients::s3 {

class S3Client final : public objstore::ObjectClient {
 public:
  explicit S3Client(std::shared_ptr<ClientOptions> options);
  ~S3Client() override;

  std::string Region;
  std::string AccessKey;
  std::string SecretKey;
  std::string Bucket;
  std::string Endpoint;
  bool UsePathStyle = false;
  std::string EncryptionPass;
  bool UseDefaultCredentials = false;

  // url is "s3://bucket?region=..&endpoint=..&pathStyle=true"; payload the optional JSON text.
  S3Client& Configure(const std::string& url,
                      const std::optional<std::string>& payload = std::nullopt) override;
  bool Connect() override;
  bool Close() override;

  // Server-side copies above this size go in parts (5 GiB, the store's limit for one request).
  void SetCopyPartThreshold(int64_t bytes) { copy_threshold_ = bytes; }

 protected:
  std::string Shown(const std::string& key) const override { return "s3://" + Bucket + "/" + key; }

 private:
  void ApplyPayload(const std::string& text);

  int64_t copy_threshold_ = int64_t{5} << 30;
  // The size of upload parts (at least 5 MiB is what S3 accepts for all but the last).
  static constexpr size_t kPartSize = 8 << 20;
};

std::shared_ptr<S3Client> NewS3Client(std::shared_ptr<ClientOptions> options);

}  // namespace skrivo::clients::s3
