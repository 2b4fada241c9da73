#include "ostrel/db/query/token.h"

#include <fmt/format.h>
#include <openssl/sha.h>

#include <array>

#include "ostrel/errors.h"
#include "ostrel/value_json.h"

namespace ostrel::db {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int DecodeChar(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

void AppendString(std::string& out, std::string_view s) {
  (void)AppendValueJSON(out, Value(std::string(s)));
}

}  // namespace

std::string Base64URLEncode(std::string_view data) {
  std::string out;
  out.reserve((data.size() * 4 + 2) / 3);
  size_t i = 0;
  auto b = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(data[k])); };
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  if (data.size() - i == 1) {
    uint32_t v = b(i) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (data.size() - i == 2) {
    uint32_t v = (b(i) << 16) | (b(i + 1) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

base::Result<std::string> Base64URLDecode(std::string_view text) {
  if (text.size() % 4 == 1)
    return base::Fail(base::Errorf("illegal base64 data at input byte {}", text.size() - 1));
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    int d = DecodeChar(text[i]);
    if (d < 0) return base::Fail(base::Errorf("illegal base64 data at input byte {}", i));
    acc = (acc << 6) | static_cast<uint32_t>(d);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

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
  return Base64URLEncode(json);
}

base::Result<continuationToken> decodeContinuation(std::string_view token) {
  auto raw = Base64URLDecode(token);
  if (!raw) return base::Fail(ErrContinuationMismatch);  // not decodable
  auto v = DecodeValueJSON(*raw);
  const Map* m = v ? v->get_if<Map>() : nullptr;
  if (!m) return base::Fail(ErrContinuationMismatch);  // malformed
  continuationToken t;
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
  if (!ok || t.Strategy.empty() || t.Key.empty() || t.QueryHash.empty())
    return base::Fail(ErrContinuationMismatch);
  return t;
}

std::string queryFingerprint(queryBuilderEx& qb) {
  auto root = qb.GetConditionTree();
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

}  // namespace ostrel::db
