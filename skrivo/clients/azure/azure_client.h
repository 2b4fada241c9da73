// AzureClient: the script's client for one container of an Azure Blob Storage account. With an
// AccountKey requests are signed with Shared Key; without one, a SASToken authorises them (it
// is added to every request); with neither, access is anonymous. Connect makes no request.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "skrivo/clients/objstore/object_client.h"

namespace skrivo::clients::azure {

// The public Blob endpoint of an account is "https://<account>." + this.
inline constexpr const char* kBlobDomainSuffix = "blob.core.windows.net";

class AzureClient final : public objstore::ObjectClient {
 public:
  explicit AzureClient(std::shared_ptr<ClientOptions> options);
  ~AzureClient() override;

  std::string AccountName;
  std::string AccountKey;
  std::string Container;
  std::string ContainerPath;
  std::string ServiceURL;
  std::string SASToken;
  std::string EncryptionPass;

  // url is "azblob://container/path"; payload the optional JSON text.
  AzureClient& Configure(const std::string& url,
                         const std::optional<std::string>& payload = std::nullopt) override;
  bool Connect() override;

  // Copies above this size run as the service's asynchronous copy, polled until done (256 MiB,
  // the limit of a synchronous copy from a URL).
  void SetSyncCopyLimit(int64_t bytes) { sync_copy_limit_ = bytes; }

 private:
  void ApplyPayload(const std::string& text);

  int64_t sync_copy_limit_ = int64_t{256} << 20;
};

std::shared_ptr<AzureClient> NewAzureClient(std::shared_ptr<ClientOptions> options);

}  // namespace skrivo::clients::azure
