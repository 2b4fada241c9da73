/*
 * Builds the byte strings under which records are stored and takes some of them apart again. Each
 * builder starts with a family prefix and appends its parts unescaped, so byte order groups a
 * family, and within it a collection, into one contiguous range. Expiry times pass through
 * lexEncodeNumber first, since the expiry scan relies on byte order following time. The counter
 * codec and the directory name encoding are independent of the key layout.
 */
#include "ostrel/db/keys.h"

#include <charconv>
#include <chrono>
#include <cstring>

#include "ostrel/db/index_encoding.h"

namespace ostrel::db {

namespace {

std::string Join(std::string_view prefix, std::string_view a) {
  std::string k;
  k.reserve(prefix.size() + a.size());
  k += prefix;
  k += a;
  return k;
}

}  // namespace

// The range covers keys whose next byte after the prefix is below 0xFF, which holds for UTF-8
// text.
std::string PrefixEnd(std::string_view prefix) {
  std::string k(prefix);
  k += kRangeEnd;
  return k;
}

std::string makeDocIdForEngine(std::string_view collection, std::string_view id) {
  std::string k;
  k.reserve(kDocPrefix.size() + collection.size() + 1 + id.size());
  k += kDocPrefix;
  k += collection;
  k += kSep;
  k += id;
  return k;
}

// The empty id leaves the closing separator in place, which keeps "users2" out of a scan of
// "users".
std::string makeCollDocumentPrefixForEngine(std::string_view collection) {
  return makeDocIdForEngine(collection, "");
}

std::string makeCollMetaKeyForEngine(std::string_view collection) {
  return Join(kCollMetaPrefix, collection);
}

std::string makeCollCounterKeyForEngine(std::string_view collection) {
  return Join(kCollCounterPrefix, collection);
}

// The document key comes last and whole, so its own separators need no escaping and records with
// equal expiry still get distinct keys.
std::string makeTtlDataKeyForEngine(int64_t expiry_unix_nanos, std::string_view document_key) {
  std::string k(kTtlDataPrefix);
  k += lexEncodeNumber(Value(expiry_unix_nanos)).value();  // integers always encode
  k += kTtlSep;
  k += document_key;
  return k;
}

std::string makeTtlMetaKeyForEngine(std::string_view document_key) {
  return Join(kTtlMetaPrefix, document_key);
}

std::string makeIndexMetaKeyForEngine(std::string_view index_id) {
  return Join(kIndexMetaPrefix, index_id);
}

// A counter key "cc␟users" is rejected too, because its second byte is "c" and not the separator.
std::string extractCollNameFromMetaKey(std::string_view key) {
  if (!key.starts_with(kCollMetaPrefix)) return "";
  return std::string(key.substr(kCollMetaPrefix.size()));
}

// Only the first two separators count, so "d␟users␟id␟x" gives "id␟x". The family prefix is not
// checked.
std::string extractDocumentID(std::string_view document_key) {
  std::size_t first = document_key.find(kSep);
  if (first == std::string_view::npos) return "";
  std::size_t second = document_key.find(kSep, first + 1);
  if (second == std::string_view::npos) return "";
  return std::string(document_key.substr(second + 1));
}

// Ending the upper bound with the separator makes it a prefix of every key expiring exactly at
// now; those sort at or after it and stay outside.
std::pair<std::string, std::string> makeTtlDataKeyIteratorPrefixes(int64_t now_unix_nanos) {
  std::string lower(kTtlDataPrefix), upper(kTtlDataPrefix);
  lower += lexEncodeNumber(Value(int64_t{0})).value();
  lower += kTtlSep;
  upper += lexEncodeNumber(Value(now_unix_nanos)).value();
  upper += kTtlSep;
  return {lower, upper};
}

std::pair<std::string, std::string> makeTtlDataKeyIteratorPrefixes() {
  int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  return makeTtlDataKeyIteratorPrefixes(now);
}

std::string EncodeCounterValue(int64_t count) {
  std::string out(8, '\0');
  uint64_t u = static_cast<uint64_t>(count);
  // Shifting the unsigned value fixes the byte order on any host: 42 becomes 2A and seven zero
  // bytes.
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((u >> (8 * i)) & 0xFF);
  return out;
}

int64_t DecodeCounterValue(std::string_view stored) {
  if (stored.size() == 8) {
    uint64_t u = 0;
    // The uint8_t step stops bytes from 0x80 up from being sign-extended over the higher bits.
    for (int i = 0; i < 8; ++i) u |= static_cast<uint64_t>(static_cast<uint8_t>(stored[i])) << (8 * i);
    return static_cast<int64_t>(u);
  }
  // Decimal text, with the optional sign integer parsers accept.
  std::string_view text = stored;
  // std::from_chars takes a minus sign but no plus.
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty() || text[0] == '+') return 0;
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Overflow sets ec, and trailing characters as in "4x" leave ptr short of the end; both count as
  // 0.
  if (ec != std::errc() || ptr != text.data() + text.size()) return 0;
  return v;
}

// Two digits per byte keep distinct names distinct and leave no path separators or dots in the
// result.
std::string DatabaseDirName(std::string_view name) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(name.size() * 2);
  for (unsigned char c : name) {
    out += kHex[c >> 4];
    out += kHex[c & 0x0F];
  }
  return out;
}

}  // namespace ostrel::db
