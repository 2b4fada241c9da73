/*
 * Packs a scan position into URL-safe text, reads it back, and derives the query hash that a token
 * carries. The record is assembled by hand as a JSON object but read through the general value
 * decoder, so the one-letter member names must agree in both functions. decodeContinuation checks
 * only the shape of a token, not whether its hash fits a query; that takes a comparison with
 * queryFingerprint.
 */
#include "ostrel/db/query/token.h"

#include <fmt/format.h>
#include <openssl/sha.h>

#include <array>

#include "base/base64.h"
#include "ostrel/errors.h"
#include "ostrel/value_json.h"

namespace ostrel::db::query {
namespace {

void AppendString(std::string& out, std::string_view s) {
  (void)AppendValueJSON(out, Value(std::string(s)));
}

}  // namespace

std::string encodeContinuation(const continuationToken& t) {
  std::string json = "{\"s\":";
  AppendString(json, t.Strategy);
  if (!t.Index.empty()) {
    json += ",\"i\":";
    AppendString(json, t.Index);
  }
  json += ",\"k\":";
  AppendString(json, t.Key);
  if (t.Reverse) json += ",\"r\":true";
  json += ",\"q\":";
  AppendString(json, t.QueryHash);
  json += '}';
  return base::Base64URLEncode(json);
}

base::Result<continuationToken> decodeContinuation(std::string_view token) {
  auto raw = base::Base64URLDecode(token);
  if (!raw) return base::Fail(ErrContinuationMismatch);  // not decodable
  auto v = DecodeValueJSON(*raw);
  const Map* m = v ? v->get_if<Map>() : nullptr;
  if (!m) return base::Fail(ErrContinuationMismatch);  // malformed
  continuationToken t;
  // An absent or null member leaves the field empty and still counts as success, so optional and
  // required members share this path; a member of another type fails.
  auto str = [&](std::string_view key, std::string& out) {
    auto it = m->find(key);
    if (it == m->end() || it->second.is_null()) return true;
    const auto* s = it->second.get_if<std::string>();
    if (!s) return false;
    out = *s;
    return true;
  };
  bool ok = str("s", t.Strategy) && str("i", t.Index) && str("k", t.Key) && str("q", t.QueryHash);
  if (auto it = m->find("r"); ok && it != m->end() && !it->second.is_null()) {
    const auto* b = it->second.get_if<bool>();
    ok = b != nullptr;
    if (b) t.Reverse = *b;
  }
  // Required members that were absent, null or empty are caught here, while an empty Index passes.
  if (!ok || t.Strategy.empty() || t.Key.empty() || t.QueryHash.empty())
    return base::Fail(ErrContinuationMismatch);
  return t;
}

std::string queryFingerprint(queryBuilderEx& qb) {
  auto root = qb.GetConditionTree();
  // These exact bytes are hashed, so changing member order or spelling alters the fingerprint of
  // an unchanged query. With no conditions, sort keys or index the input is {"options":{}}.
  std::string json = "{";
  if (root) {
    json += "\"group\":";
    if (!AppendQueryGroupJSON(json, *root)) return "";
    json += ',';
  }
  json += "\"options\":{";
  if (!qb.sortFields().empty()) {
    json += "\"sortFields\":[";
    for (size_t i = 0; i < qb.sortFields().size(); ++i) {
      if (i) json += ',';
      json += "{\"Field\":";
      AppendString(json, qb.sortFields()[i].Field);
      json += ",\"Order\":" + std::to_string(static_cast<int>(qb.sortFields()[i].Order)) + "}";
    }
    json += ']';
  }
  json += '}';
  if (!qb.usingIndex().empty()) {
    json += ",\"using_index\":";
    AppendString(json, qb.usingIndex());
  }
  json += '}';
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(json.data()), json.size(), digest.data());
  std::string hex;
  for (int i = 0; i < 8; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

}  // namespace ostrel::db::query
