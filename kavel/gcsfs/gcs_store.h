// The requests of the GCS back-end: the JSON API with OAuth bearer tokens from a service account.
#pragma once

#include <chrono>
#include <mutex>
#include <string>

#include "kavel/gcsfs/gcsfs.h"
#include "kavel/objstore/http.h"
#include "kavel/objstore/store.h"
#include "nakku/cloudsign/gcs_service_account.h"

namespace kavel::gcsfs {

// Settings, endpoint and key are fixed by the constructor. The request methods change only the
// cached token, so the mutex covers that and nothing else.
class GCSStore : public objstore::Store {
 public:
  // key empty: requests go without a token (an emulator that asks for none).
  GCSStore(const GCSSettings& s, std::string endpoint,
           std::optional<nakku::cloudsign::ServiceAccountKey> key);

  base::Result<objstore::ObjectInfo> Head(const base::ContextPtr& ctx, const std::string& key) override;
  base::Result<objstore::ListPage> List(const base::ContextPtr& ctx, const std::string& prefix,
                                        bool delimited, int max_keys, const std::string& token) override;
  base::Status Delete(const base::ContextPtr& ctx, const std::string& key) override;
  base::Status PutDirMarker(const base::ContextPtr& ctx, const std::string& key) override;
  base::Status Copy(const base::ContextPtr& ctx, const std::string& src, const std::string& dst,
                    const objstore::ObjectInfo& src_info) override;
  base::Status Download(const base::ContextPtr& ctx, const std::string& key, int64_t offset, Writer& out,
                        int64_t& bytes) override;
  // On the chunked path bytes grows after each accepted chunk, so it may be above zero when the
  // upload fails.
  base::Status Upload(const base::ContextPtr& ctx, const std::string& key, const std::string& content_type,
                      Reader& body, int64_t& bytes) override;
  std::string Url(const std::string& remote_path) const override;
  bool IsDirObject(const std::string& key, const objstore::ObjectInfo& info) const override;

  // The default is 32 times 256 KiB. The service wants that multiple for every chunk but the last.
  // The value also bounds the body data buffered per upload and decides when a session is used, so
  // set it before uploads start.
  int64_t chunk_size = 8 << 20;  // a multiple of 256 KiB

 private:
  // With csek the encryption key headers are added, and a sink is handed on to HttpDo for the
  // answer's body.
  base::Result<objstore::HttpResponse> Send(const base::ContextPtr& ctx, objstore::HttpRequest req, bool csek,
                                            Writer* sink = nullptr);
  base::Result<std::string> Token(const base::ContextPtr& ctx);
  std::string ObjectUrl(const std::string& key) const;

  GCSSettings s_;
  std::string endpoint_;
  std::optional<nakku::cloudsign::ServiceAccountKey> key_;
  // Guards token_ and token_expiry_, which must change together.
  std::mutex token_mu_;
  std::string token_;
  // Means something only while token_ is not empty.
  std::chrono::steady_clock::time_point token_expiry_;
};

}  // namespace kavel::gcsfs
