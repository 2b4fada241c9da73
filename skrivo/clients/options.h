// ClientOptions, the run-time options every file client owns, and ClientPayload, their
// snake-case JSON form that Configure applies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "nakku/json.h"

namespace skrivo::clients {

// Overwrite policies; every other value behaves as AlwaysOverwrite.
inline constexpr int64_t NeverOverwrite = 0;
inline constexpr int64_t AlwaysOverwrite = 1;
inline constexpr int64_t OverwriteIfDiffSize = 2;
inline constexpr int64_t OverwriteIfNewer = 3;
// On-the-fly encryption algorithms; every value but 1 is AES-256-GCM.
inline constexpr int64_t OTFEAlgoAES256GCM = 0;
inline constexpr int64_t OTFEAlgoOpenPGP = 1;
// Listing types; every other value behaves as LIST_ALL.
inline constexpr int64_t LIST_ALL = 0;
inline constexpr int64_t LIST_FILES = 1;
inline constexpr int64_t LIST_DIRS = 2;

struct ClientOptions {
  bool StopOnTransferError = false;
  int64_t DownloadPolicy = 0;
  int64_t UploadPolicy = 0;
  std::string OnDownloadGrantTo;
  bool AdjustTimeOnDownload = true;
  bool AdjustTimeOnUpload = true;
  bool DownloadWithTempName = false;
  bool UploadWithTempName = false;
  bool DeleteSourceAfterDownload = false;
  bool DeleteSourceAfterUpload = false;
  bool VersionedDownload = false;
  bool VersionedUpload = false;
  int64_t VersionsToKeepLocal = 3;
  int64_t VersionsToKeepRemote = 3;
  bool OTFE = false;
  int64_t OTFEAlgorithm = 0;
  std::string OTFEKey;
  int64_t ConnectTimeoutSeconds = 30;

  // On-the-fly encryption is in force only with a key.
  bool EncryptionOn() const { return OTFE && !OTFEKey.empty(); }
};

ClientOptions DefaultClientOptions();

// The shared payload keys. The adjust-time keys keep the current option when absent; every
// other key reads as zero when absent.
struct ClientPayload {
  bool stop_on_error = false;
  int64_t download_policy = 0;
  int64_t upload_policy = 0;
  std::string on_download_grant_to;
  std::optional<bool> adjust_time_on_download;
  std::optional<bool> adjust_time_on_upload;
  bool download_with_temp_name = false;
  bool upload_with_temp_name = false;
  bool delete_source_after_download = false;
  bool delete_source_after_upload = false;
  bool versioned_download = false;
  bool versioned_upload = false;
  int64_t versions_to_keep_local = 0;
  int64_t versions_to_keep_remote = 0;
  bool otfe = false;
  int64_t otfe_algorithm = 0;
  std::string otfe_key;
  int64_t connect_timeout_seconds = 0;
};

// Reads the shared keys of a decoded payload object; a member of the wrong type is skipped.
ClientPayload ReadClientPayload(const nakku::Json& object);

void ApplyToOptions(const ClientPayload& payload, ClientOptions& options);

// The payload text's object, or null when it is not JSON (the shared keys then read as absent).
nakku::Json ParsePayload(const std::string& text);

namespace payload {
// Lenient member readers shared by each client's own payload keys; false for a wrong type.
bool ReadBool(const nakku::Json& v, bool& out);
bool ReadInt(const nakku::Json& v, int64_t& out);
bool ReadText(const nakku::Json& v, std::string& out);
}  // namespace payload

}  // namespace skrivo::clients
