// The Blob service calls behind AzureClient: List Blobs, Get Blob Properties, Get Blob, Put Blob
// and Put Block / Put Block List, Copy Blob (synchronous from a URL, or asynchronous and polled
// within the run's time), Delete Blob.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "skrivo/clients/objstore/object_api.h"

namespace skrivo::clients::azure {

struct AzureSettings {
  std::string service_url;  // without a trailing "/"
  std::string account;
  std::string account_key;  // base64; empty: SAS or anonymous
  std::string sas;          // query text without "?"
  std::string container;
  int64_t sync_copy_limit = int64_t{256} << 20;
  size_t block_size = 8 << 20;
};

[[nodiscard]] std::unique_ptr<objstore::ObjectApi> NewAzureApi(base::ContextPtr ctx, AzureSettings settings);

}  // namespace skrivo::clients::azure
