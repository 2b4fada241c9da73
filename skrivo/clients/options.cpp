/*
 * Carries a JSON payload into client options in three steps: ParsePayload decodes the text,
 * ReadClientPayload fills a ClientPayload through a table of keys, and ApplyToOptions copies that
 * onto options that already exist. Bad input raises no error on this path; it leaves payload
 * fields at their defaults. Those defaults are then applied like sent values, so a payload that
 * names few keys still resets many options.
 */
#include "skrivo/clients/options.h"

#include <cmath>
#include <functional>
#include <map>

namespace skrivo::clients {

ClientOptions DefaultClientOptions() {
  return ClientOptions{};
}

namespace payload {

// Null succeeds without touching out, so a null member reads the same as an absent one. ReadInt
// and ReadText keep the same rule.
bool ReadBool(const nakku::Json& v, bool& out) {
  if (v.is_null()) return true;
  if (!v.is_boolean()) return false;
  out = v.get<bool>();
  return true;
}

bool ReadInt(const nakku::Json& v, int64_t& out) {
  if (v.is_null()) return true;
  if (v.is_number_integer()) {
    out = v.get<int64_t>();
    return true;
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    // 2.0 is taken as 2 and 2.5 is refused. Infinity equals its own trunc, so it needs the second
    // test.
    if (d != std::trunc(d) || !std::isfinite(d)) return false;
    out = static_cast<int64_t>(d);
    return true;
  }
  return false;
}

bool ReadText(const nakku::Json& v, std::string& out) {
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

}  // namespace payload

namespace {

using Reader = std::function<bool(const nakku::Json&, ClientPayload&)>;

// Leaves out empty for null, which keeps "not sent" apart from an explicit false; ApplyToOptions
// depends on that difference.
bool OptionalBool(const nakku::Json& v, std::optional<bool>& out) {
  if (v.is_null()) return true;
  if (!v.is_boolean()) return false;
  out = v.get<bool>();
  return true;
}

// Built on the first call and shared afterwards. A new key needs a field in ClientPayload, an
// entry here and a line in ApplyToOptions.
const std::map<std::string, Reader, std::less<>>& Readers() {
  using namespace payload;
  static const std::map<std::string, Reader, std::less<>> readers = {
      {"stop_on_error", [](auto& v, auto& p) { return ReadBool(v, p.stop_on_error); }},
      {"download_policy", [](auto& v, auto& p) { return ReadInt(v, p.download_policy); }},
      {"upload_policy", [](auto& v, auto& p) { return ReadInt(v, p.upload_policy); }},
      {"on_download_grant_to", [](auto& v, auto& p) { return ReadText(v, p.on_download_grant_to); }},
      {"adjust_time_on_download",
       [](auto& v, auto& p) { return OptionalBool(v, p.adjust_time_on_download); }},
      {"adjust_time_on_upload", [](auto& v, auto& p) { return OptionalBool(v, p.adjust_time_on_upload); }},
      {"download_with_temp_name", [](auto& v, auto& p) { return ReadBool(v, p.download_with_temp_name); }},
      {"upload_with_temp_name", [](auto& v, auto& p) { return ReadBool(v, p.upload_with_temp_name); }},
      {"delete_source_after_download",
       [](auto& v, auto& p) { return ReadBool(v, p.delete_source_after_download); }},
      {"delete_source_after_upload",
       [](auto& v, auto& p) { return ReadBool(v, p.delete_source_after_upload); }},
      {"versioned_download", [](auto& v, auto& p) { return ReadBool(v, p.versioned_download); }},
      {"versioned_upload", [](auto& v, auto& p) { return ReadBool(v, p.versioned_upload); }},
      {"versions_to_keep_local", [](auto& v, auto& p) { return ReadInt(v, p.versions_to_keep_local); }},
      {"versions_to_keep_remote", [](auto& v, auto& p) { return ReadInt(v, p.versions_to_keep_remote); }},
      {"otfe", [](auto& v, auto& p) { return ReadBool(v, p.otfe); }},
      {"otfe_algorithm", [](auto& v, auto& p) { return ReadInt(v, p.otfe_algorithm); }},
      {"otfe_key", [](auto& v, auto& p) { return ReadText(v, p.otfe_key); }},
      {"connect_timeout_seconds", [](auto& v, auto& p) { return ReadInt(v, p.connect_timeout_seconds); }},
  };
  return readers;
}

}  // namespace

ClientPayload ReadClientPayload(const nakku::Json& object) {
  ClientPayload p;
  // Null from ParsePayload ends here, as do arrays and plain values: the result is an all-default
  // payload.
  if (!object.is_object()) return p;
  for (const auto& [key, value] : object.items()) {
    auto it = Readers().find(key);
    // Unknown keys are passed over, so a payload may carry other members beside the shared ones.
    if (it == Readers().end()) continue;
    (void)it->second(value, p);  // a member of the wrong type is skipped, the others still apply
  }
  return p;
}

nakku::Json ParsePayload(const std::string& text) {
  if (text.empty()) return nullptr;
  auto j = nakku::DecodeJSON(text);
  if (!j) return nullptr;
  return *j;
}

// Plain assignments overwrite even when the key was absent: {"upload_policy":1} also sets
// DownloadPolicy to 0 and turns OTFE off. The guarded lines keep the current option instead.
void ApplyToOptions(const ClientPayload& p, ClientOptions& o) {
  o.StopOnTransferError = p.stop_on_error;
  o.DownloadPolicy = p.download_policy;
  o.UploadPolicy = p.upload_policy;
  o.OnDownloadGrantTo = p.on_download_grant_to;
  // Tests whether a value was sent, not what it is, so an explicit false is applied.
  if (p.adjust_time_on_download) o.AdjustTimeOnDownload = *p.adjust_time_on_download;
  if (p.adjust_time_on_upload) o.AdjustTimeOnUpload = *p.adjust_time_on_upload;
  o.DownloadWithTempName = p.download_with_temp_name;
  o.UploadWithTempName = p.upload_with_temp_name;
  o.DeleteSourceAfterDownload = p.delete_source_after_download;
  o.DeleteSourceAfterUpload = p.delete_source_after_upload;
  o.VersionedDownload = p.versioned_download;
  o.VersionedUpload = p.versioned_upload;
  // 0 stands for absent, so only positive counts apply: with 9 in force, a payload of 0 or -1
  // leaves 9.
  if (p.versions_to_keep_local > 0) o.VersionsToKeepLocal = p.versions_to_keep_local;
  if (p.versions_to_keep_remote > 0) o.VersionsToKeepRemote = p.versions_to_keep_remote;
  o.OTFE = p.otfe;
  o.OTFEAlgorithm = p.otfe_algorithm;
  o.OTFEKey = p.otfe_key;
  if (p.connect_timeout_seconds > 0) o.ConnectTimeoutSeconds = p.connect_timeout_seconds;
}

}  // namespace skrivo::clients
