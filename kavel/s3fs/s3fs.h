// The S3 back-end of VirtualFS (Amazon S3 and S3-compatible servers): settings from a JSON
// payload and an "s3://" target, option functions and New.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "kavel/kavel/log.h"
#include "kavel/kavel/permissions.h"
#include "kavel/kavel/vfs.h"

namespace kavel::s3fs {

struct S3Settings {
  PermissionCheckerPtr perms;
  LogCB log_cb;
  std::string access_key;
  std::string access_secret;  // never logged
  std::string region;
  std::string bucket;
  std::string endpoint;
  std::string bucket_path;  // "" or a clean absolute path
  bool insecure_skip_verify = false;
  bool legacy_path_style = false;
  std::string sse_key;   // base64 of the 32-byte customer key; never logged
  std::string sse_hash;  // base64 of its MD5 digest
  std::string sse_algo;  // "AES256" with a customer key
  int upload_concurrency = 3;
  int download_concurrency = 3;
};

struct S3Payload {
  std::string access_key, access_secret, region, endpoint;
  bool insecure = false, legacy_path_style = false;
  int64_t upload_concurrency = 0, download_concurrency = 0;
  std::string encryption_pass;
};

// The payload of a JSON text. Keys match exactly or else without regard to case; unknown keys
// are ignored. An empty text is the empty payload (region "us-east-1", concurrencies 3); a
// text that does not decode is an error, so a mistyped payload never falls back to the
// ambient credentials.
base::Result<S3Payload> ValidS3PayloadFromString(std::string_view json);

using Option = std::function<void(S3Settings&)>;

Option WithPermissionChecker(PermissionCheckerPtr checker);
Option WithLogCallback(LogCB cb);
Option WithURL(std::string target);
Option WithAccessKey(std::string v);
Option WithAccessSecret(std::string v);
Option WithRegion(std::string v);
Option WithEndpoint(std::string v);
Option WithLegacyPathStyle(bool v);
Option WithInsecureSkipVerify(bool v);
// n outside 1 to 16 becomes 3.
Option WithUploadConcurrency(int64_t n);
Option WithDownloadConcurrency(int64_t n);
// The SSE-C key: SHA-256 of the pass phrase; an empty pass phrase clears it.
Option WithEncryption(std::string pass);

// The settings after the options, validation and defaults (what New builds from).
base::Result<S3Settings> BuildSettings(std::span<const Option> options);

// The file system. Fails on a missing permission checker or bucket.
base::Result<VirtualFSPtr> New(std::span<const Option> options);

// Whether an endpoint is Amazon's own service (empty: yes; written without a scheme: no).
bool TargetIsAmazon(std::string_view endpoint);

}  // namespace kavel::s3fs
