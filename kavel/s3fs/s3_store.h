// The requests of the S3 back-end: the REST API of S3, signed with Signature Version 4.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "kavel/objstore/http.h"
#include "kavel/objstore/store.h"
#include "kavel/s3fs/s3fs.h"
#include "nakku/cloudsign/sigv4.h"

namespace kavel::s3fs {

class S3Store : public objstore::Store {
 public:
  // creds empty: requests go unsigned (public buckets).
  S3Store(const S3Settings& s, nakku::cloudsign::SigV4Credentials creds);

  base::Result<objstore::ObjectInfo> Head(const base::ContextPtr& ctx, const std::string& key) override;
  base::Result<objstore::ListPage> List(const base::ContextPtr& ctx, const std::string& prefix,
                                        bool delimited, int max_keys, const std::string& token) override;
  base::Status Delete(const base::ContextPtr& ctx, const std::string& key) override;
  base::Status PutDirMarker(const base::ContextPtr& ctx, const std::string& key) override;
  base::Status Copy(const base::ContextPtr& ctx, const std::string& src, const std::string& dst,
                    const objstore::ObjectInfo& src_info) override;
  base::Status Download(const base::ContextPtr& ctx, const std::string& key, int64_t offset, Writer& out,
                        int64_t& bytes) override;
  // An object larger than download_part_size comes in parts of that size,
  // download_concurrency of them at a time; a smaller one in one request.
  base::Status DownloadAt(const base::ContextPtr& ctx, const std::string& key, int64_t size, WriterAt& out,
                          int64_t& bytes) override;
  base::Status Upload(const base::ContextPtr& ctx, const std::string& key, const std::string& content_type,
                      Reader& body, int64_t& bytes) override;
  std::string Url(const std::string& remote_path) const override;
  bool IsDirObject(const std::string& key, const objstore::ObjectInfo& info) const override;

  // Part size of multipart uploads, and the largest object one copy request may copy (above
  // it, copies go part by part). Tests lower them.
  int64_t part_size = 8 << 20;
  int64_t copy_limit = int64_t(5) << 30;
  // Part size of whole-object downloads. Tests lower it.
  int64_t download_part_size = 8 << 20;

 private:
  using Call = objstore::StoreCall;
  base::Result<objstore::HttpResponse> Send(const base::ContextPtr& ctx, Call c, Writer* sink = nullptr);
  // Bytes first to last of an object of size bytes into out at their own offsets; the
  // part's ETag. A body that breaks off is asked for again, up to three times in all.
  base::Result<std::string> GetPart(const base::ContextPtr& ctx, const std::string& key, int64_t first,
                                    int64_t last, int64_t size, WriterAt& out, std::atomic<int64_t>& bytes);
  base::Status UploadMultipart(const base::ContextPtr& ctx, const std::string& key,
                               const std::string& content_type, Reader& body, std::string first,
                               int64_t& bytes);
  base::Status CopyMultipart(const base::ContextPtr& ctx, const std::string& src, const std::string& dst,
                             const objstore::ObjectInfo& src_info);
  base::Result<std::string> CreateMultipart(const base::ContextPtr& ctx, const std::string& key,
                                            const std::string& content_type);
  base::Status CompleteMultipart(const base::ContextPtr& ctx, const std::string& key,
                                 const std::string& upload_id, const std::vector<std::string>& etags);
  void AbortMultipart(const std::string& key, const std::string& upload_id);

  S3Settings s_;
  nakku::cloudsign::SigV4Credentials creds_;
  std::string base_url_;        // scheme://host[:port] of requests, with the bucket for virtual hosts
  std::string bucket_in_path_;  // "/bucket" for path-style addressing, else ""
};

}  // namespace kavel::s3fs
