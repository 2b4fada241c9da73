// The JSON API calls behind GCSClient: objects list, get (metadata and media), insert (in one
// request, or a resumable upload in chunks), rewrite (a server-side copy of any size), delete;
// and the OAuth token exchange of a service-account key.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "nakku/cloudsign/gcs_service_account.h"
#include "skrivo/clients/objstore/object_api.h"

namespace skrivo::clients::gcs {

struct GcsSettings {
  std::string api;  // "https://storage.googleapis.com" or an emulator's address
  std::string bucket;
  std::optional<nakku::cloudsign::ServiceAccountKey> key;  // none: anonymous
  size_t chunk_size = 8 << 20;                             // a multiple of 256 KiB
};

[[nodiscard]] std::unique_ptr<objstore::ObjectApi> NewGcsApi(base::ContextPtr ctx, GcsSettings settings);

}  // namespace skrivo::clients::gcs
