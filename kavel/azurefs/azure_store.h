// The requests of the Azure back-end: the Blob service REST API, with Shared Key or a SAS.
#pragma once

#include <string>

#include "kavel/azurefs/azurefs.h"
#include "kavel/objstore/http.h"
#include "kavel/objstore/store.h"

namespace kavel::azurefs {

class AzureStore : public objstore::Store {
 public:
  explicit AzureStore(const AzureSettings& s);

  base::Result<objstore::ObjectInfo> Head(const base::ContextPtr& ctx, const std::string& key) override;
  base::Result<objstore::ListPage> List(const base::ContextPtr& ctx, const std::string& prefix,
                                        bool delimited, int max_keys, const std::string& token) override;
  base::Status Delete(const base::ContextPtr& ctx, const std::string& key) override;
  base::Status PutDirMarker(const base::ContextPtr& ctx, const std::string& key) override;
  base::Status Copy(const base::ContextPtr& ctx, const std::string& src, const std::string& dst,
                    const objstore::ObjectInfo& src_info) override;
  base::Status Download(const base::ContextPtr& ctx, const std::string& key, int64_t offset, Writer& out,
                        int64_t& bytes) override;
  base::Status Upload(const base::ContextPtr& ctx, const std::string& key, const std::string& content_type,
                      Reader& body, int64_t& bytes) override;
  std::string Url(const std::string& remote_path) const override;
  bool IsDirObject(const std::string& key, const objstore::ObjectInfo& info) const override;

  int64_t block_size = 8 << 20;

 private:
  using Call = objstore::StoreCall;
  base::Result<objstore::HttpResponse> Send(const base::ContextPtr& ctx, Call c, Writer* sink = nullptr);
  std::string BlobPath(const std::string& blob) const;

  AzureSettings s_;
  std::string origin_;          // scheme://host[:port]
  std::string container_path_;  // "/<container>" or "/<account>/<container>", encoded
};

}  // namespace kavel::azurefs
