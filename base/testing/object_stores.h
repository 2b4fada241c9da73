// Real object-store servers for tests and benchmarks, each on a free 127.0.0.1 port with its own
// temporary folder, stopped (and the folder removed) on destruction:
//   S3:    s3rver (npm, deps/test-servers), path-style, access key and secret "S3RVER";
//   Azure: azurite's blob service (npm, deps/test-servers) with one account of a fresh key;
//   GCS:   gcs_fake.js beside this file, a small fake of the JSON API (no emulator is packaged),
//          with a fresh bearer token and a service-account key file whose JWTs it accepts.
// Start fails (never skips) when node or the npm packages are missing: deps/install.sh installs them.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace base::testing {

enum class ObjectStoreKind { kS3, kAzure, kGcs };

class ObjectStoreServer {
 public:
  // Starts the server with the given buckets (containers on Azure) already made.
  [[nodiscard]] static Result<std::unique_ptr<ObjectStoreServer>> Start(
      ObjectStoreKind kind, const std::vector<std::string>& buckets = {});
  ~ObjectStoreServer();
  ObjectStoreServer(const ObjectStoreServer&) = delete;
  ObjectStoreServer& operator=(const ObjectStoreServer&) = delete;

  ObjectStoreKind kind() const { return kind_; }
  const std::string& host() const { return host_; }  // "127.0.0.1"
  int port() const { return port_; }
  // "http://127.0.0.1:<port>"; Azure's account lies in the path below it ("<endpoint>/<account>").
  std::string endpoint() const { return "http://" + host_ + ":" + std::to_string(port_); }
  // The server's temporary folder (its data lives below it).
  const std::string& dir() const { return dir_; }

  // S3: access key id and secret ("S3RVER"); region "us-east-1".
  const std::string& access_key() const { return access_key_; }
  const std::string& secret_key() const { return secret_key_; }
  static constexpr const char* kS3Region = "us-east-1";
  // Azure: the account name and its base64 key; the blob endpoint "<endpoint>/<account>" and a
  // connection string naming it.
  const std::string& account() const { return account_; }
  const std::string& account_key() const { return account_key_; }
  std::string AzureBlobEndpoint() const { return endpoint() + "/" + account_; }
  std::string AzureConnectionString() const;
  // GCS: the bearer token every call must carry, the project id, and a service-account key file
  // (JSON) whose token_uri is "<endpoint>/token" on this server.
  const std::string& token() const { return token_; }
  const std::string& project() const { return project_; }
  const std::string& service_account_file() const { return service_account_file_; }
  std::string ServiceAccountJson() const;

  // Makes one more bucket (container) on the running server.
  [[nodiscard]] Status CreateBucket(const std::string& name);
  // Stops the server; the folder is removed by the destructor.
  void Stop();

 private:
  explicit ObjectStoreServer(ObjectStoreKind kind) : kind_(kind) {}
  [[nodiscard]] Status Setup();
  [[nodiscard]] Status Launch(const std::vector<std::string>& buckets);
  [[nodiscard]] Status WaitReady(const std::string& marker);
  [[nodiscard]] Status CreateAzureContainer(const std::string& name);
  [[nodiscard]] Status CreateGcsBucket(const std::string& name);

  ObjectStoreKind kind_;
  std::string host_ = "127.0.0.1";
  int port_ = 0;
  std::string dir_;
  std::string log_;
  std::string access_key_, secret_key_;
  std::string account_, account_key_;
  std::string token_, project_, service_account_file_;
  pid_t pid_ = -1;
};

// The folder holding the npm packages of the test servers (deps/test-servers/node_modules).
[[nodiscard]] std::string TestServersModules();

}  // namespace base::testing
