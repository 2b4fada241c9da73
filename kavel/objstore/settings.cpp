/*
 * Reads settings from payload JSON and supplies the small parsers and digests used with them. A
 * PayloadObject is made by Parse and then asked for one key at a time; its typed getters share
 * Find for the lookup and TypeError for the message. Since a getter writes only on success,
 * callers fill in their defaults first.
 */
#include "kavel/objstore/settings.h"

#include <openssl/evp.h>

#include <charconv>

#include "kavel/kavel/vpath.h"
#include "nakku/utf8.h"

namespace kavel::objstore {

base::Result<PayloadObject> PayloadObject::Parse(std::string_view store, std::string_view text) {
  PayloadObject p;
  p.store_ = std::string(store);
  if (nakku::TrimSpace(text).empty()) return p;
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object())
    return base::Fail(base::Errorf("{}: the payload is not a JSON object", store));
  p.obj_ = std::move(doc);
  return p;
}

// An exact match wins over one that differs in case. Otherwise the first match in the object's
// sorted key order is taken: with "Bucket" and "bucket" both present, "BUCKET" finds "Bucket".
const nlohmann::json* PayloadObject::Find(std::string_view key) const {
  if (auto it = obj_.find(std::string(key)); it != obj_.end()) return &*it;
  for (auto it = obj_.begin(); it != obj_.end(); ++it)
    if (nakku::EqualFold(it.key(), key)) return &*it;
  return nullptr;
}

base::Error PayloadObject::TypeError(std::string_view key, std::string_view want) const {
  return base::Errorf("{}: payload key \"{}\" must be {}", store_, key, want);
}

// An explicit null is treated like an absent key, here as in Flag and Integer.
base::Status PayloadObject::Text(std::string_view key, std::string& out) const {
  const nlohmann::json* v = Find(key);
  if (!v || v->is_null()) return base::Ok();
  if (!v->is_string()) return base::Fail(TypeError(key, "a string"));
  out = v->get<std::string>();
  return base::Ok();
}

base::Status PayloadObject::Flag(std::string_view key, bool& out) const {
  const nlohmann::json* v = Find(key);
  if (!v || v->is_null()) return base::Ok();
  if (!v->is_boolean()) return base::Fail(TypeError(key, "true or false"));
  out = v->get<bool>();
  return base::Ok();
}

base::Status PayloadObject::Integer(std::string_view key, int64_t& out) const {
  const nlohmann::json* v = Find(key);
  if (!v || v->is_null()) return base::Ok();
  if (v->is_number_integer()) {
    out = v->get<int64_t>();
    return base::Ok();
  }
  return base::Fail(TypeError(key, "an integer"));
}

std::string CleanBucketPath(std::string_view path) {
  if (path.empty()) return "";
  // The slash in front makes the path absolute before cleaning, so "a/b/" becomes "/a/b".
  std::string p = CleanSlashPath("/" + std::string(path));
  return p == "/" ? "" : p;
}

bool ParseDecimal(std::string_view text, int64_t& out) {
  if (text.empty()) return false;
  const char* b = text.data();
  // std::from_chars accepts a minus sign but no plus, so the plus is stepped over. Text left over,
  // as in "12x", or a value too large for int64_t gives false, and out must then be ignored.
  if (*b == '+') ++b;
  auto [end, ec] = std::from_chars(b, text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

namespace {
// Returns the bytes themselves, not hex: 32 for SHA-256 and 16 for MD5. They may include zero
// bytes, so the length is passed on explicitly.
std::string Digest(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, md, nullptr);
  return std::string(reinterpret_cast<const char*>(out), len);
}
}  // namespace

std::string Sha256Raw(std::string_view data) {
  return Digest(EVP_sha256(), data);
}
std::string Md5Raw(std::string_view data) {
  return Digest(EVP_md5(), data);
}

}  // namespace kavel::objstore
