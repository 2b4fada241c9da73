// The Google Cloud Storage back-end of VirtualFS (one bucket, JSON API): settings from a JSON
// payload and a "gs://" target, option functions and New.
//
// Credentials: the service-account key of credentials_json, else the file named by
// GOOGLE_APPLICATION_CREDENTIALS. STORAGE_EMULATOR_HOST (host:port or a URL) sends every
// request to that server instead of Google's, as Google's own clients do.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "kavel/kavel/log.h"
#include "kavel/kavel/permissions.h"
#include "kavel/kavel/vfs.h"

namespace kavel::gcsfs {

struct GCSSettings {
  PermissionCheckerPtr perms;
  LogCB log_cb;
  std::string project_id;  // accepted; no effect
  std::string bucket;
  std::string bucket_path;                               // "" or a clean absolute path
  std::string credentials_json;                          // never logged
  int upload_concurrency = 0, download_concurrency = 0;  // accepted; no effect
  std::string enc_key;  // the 32-byte customer-supplied key, or empty; never logged
};

struct GCSPayload {
  std::string project_id, bucket_name, bucket_path, credentials_json;
  int64_t upload_concurrency = 0, download_concurrency = 0;
  std::string encryption_pass;
};

base::Result<GCSPayload> ValidGCSPayloadFromString(std::string_view json);

using Option = std::function<void(GCSSettings&)>;

Option WithPermissionChecker(PermissionCheckerPtr checker);
Option WithLogCallback(LogCB cb);
Option WithURL(std::string target);
Option WithProjectID(std::string v);
Option WithBucketName(std::string v);
Option WithBucketPath(std::string v);
Option WithCredentialsJSON(std::string v);
Option WithUploadConcurrency(int64_t n);
Option WithDownloadConcurrency(int64_t n);
Option WithEncryption(std::string pass);

base::Result<GCSSettings> BuildSettings(std::span<const Option> options);
base::Result<VirtualFSPtr> New(std::span<const Option> options);

}  // namespace kavel::gcsfs
