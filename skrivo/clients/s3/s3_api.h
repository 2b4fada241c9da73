// The S3 REST calls behind S3Client: ListObjectsV2, HeadObject, GetObject, PutObject and
// multipart uploads, CopyObject (UploadPartCopy above the single-copy limit), DeleteObject;
// signed with Signature Version 4, or sent unsigned without credentials.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "nakku/cloudsign/sigv4.h"
#include "skrivo/clients/objstore/http.h"
#include "skrivo/clients/objstore/object_api.h"

namespace skrivo::clients::s3 {

struct S3Settings {
  std::string endpoint;  // "scheme://host[:port]" without a trailing "/"
  bool path_style = false;
  std::string region;
  std::optional<nakku::cloudsign::SigV4Credentials> credentials;  // none: unsigned
  const std::string* bucket = nullptr;                            // read at each call
  int64_t copy_threshold = int64_t{5} << 30;
  size_t part_size = 8 << 20;
  int parallel_parts = 4;  // parts of one upload in flight at once
};

[[nodiscard]] std::unique_ptr<objstore::ObjectApi> NewS3Api(base::ContextPtr ctx, S3Settings settings);

}  // namespace skrivo::clients::s3
