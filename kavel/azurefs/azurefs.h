// The Azure Blob Storage back-end of VirtualFS (one container): settings from a JSON payload
// and an "azblob://" target, option functions and New.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "kavel/kavel/log.h"
#include "kavel/kavel/permissions.h"
#include "kavel/kavel/vfs.h"

namespace kavel::azurefs {

// The public cloud's blob service domain, the default endpoint.
inline constexpr std::string_view kDefaultEndpoint = "blob.core.windows.net";

struct AzureSettings {
  PermissionCheckerPtr perms;
  LogCB log_cb;
  std::string account_name;
  std::string account_key;  // base64; never logged
  std::string container;
  std::string container_path;  // "" or a clean absolute path
  // The blob service domain after the account name (https://<account>.<endpoint>/<container>),
  // or, written with a scheme, the service address that holds the account in its path
  // (http://127.0.0.1:10000 gives http://127.0.0.1:10000/<account>/<container>: emulators).
  std::string endpoint = std::string(kDefaultEndpoint);
  bool insecure_skip_verify = false;  // accepted; certificates are always verified
  int upload_concurrency = 0;         // 0: the default (3)
  int download_concurrency = 0;       // accepted; no effect
  std::string sas_token;              // query text without "?"; used instead of the key; never logged
  std::string cpk_key;                // base64 of the customer-provided key; never logged
  std::string cpk_key_hash;
};

struct AzurePayload {
  std::string account_name, account_key, container_name, endpoint;
  bool insecure = false;
  int64_t upload_concurrency = 0, download_concurrency = 0;
  std::string sas_token, encryption_pass;
};

// As the S3 payload: empty text is the empty payload (concurrencies 3); text that does not
// decode is an error.
base::Result<AzurePayload> ValidAzurePayloadFromString(std::string_view json);

using Option = std::function<void(AzureSettings&)>;

Option WithPermissionChecker(PermissionCheckerPtr checker);
Option WithLogCallback(LogCB cb);
Option WithURL(std::string target);
Option WithAccountName(std::string v);
Option WithAccountKey(std::string v);
Option WithContainerName(std::string v);
Option WithSASToken(std::string v);
Option WithEndpoint(std::string v);
Option WithInsecureSkipVerify(bool v);
Option WithUploadConcurrency(int64_t n);
Option WithDownloadConcurrency(int64_t n);
Option WithEncryption(std::string pass);

base::Result<AzureSettings> BuildSettings(std::span<const Option> options);
base::Result<VirtualFSPtr> New(std::span<const Option> options);

}  // namespace kavel::azurefs
