#include "ostrel/db/db_support.h"

#include <charconv>
#include <cstring>

#include "ostrel/db/document.h"
#include "ostrel/db/json_path.h"

namespace ostrel::db {

std::string DocKey(std::string_view coll, std::string_view id) {
  return makeDocIdForEngine(coll, id);
}
std::string CollDocPrefix(std::string_view coll) {
  return makeCollDocumentPrefixForEngine(coll);
}
std::string CollMetaKey(std::string_view coll) {
  return makeCollMetaKeyForEngine(coll);
}
std::string CollCounterKey(std::string_view coll) {
  return makeCollCounterKeyForEngine(coll);
}
std::string MetadataKey() {
  return std::string(kMetadataKey);
}
std::string TtlDataKey(int64_t expiry, std::string_view doc_key) {
  return makeTtlDataKeyForEngine(expiry, doc_key);
}
std::string TtlMetaKey(std::string_view doc_key) {
  return makeTtlMetaKeyForEngine(doc_key);
}
std::string ExtractDocumentID(std::string_view key) {
  return extractDocumentID(key);
}
std::pair<std::string, std::string> TtlDueRange(int64_t now_ns) {
  return makeTtlDataKeyIteratorPrefixes(now_ns);
}

std::pair<std::string, bool> ExtractIDFromJSON(std::string_view json) {
  // The common shape first: "_id" is the first member and a plain string.
  constexpr std::string_view kLead = R"({"_id":")";
  if (json.starts_with(kLead)) {
    size_t end = json.find('"', kLead.size());
    if (end != std::string_view::npos && end > kLead.size() && end + 1 < json.size() &&
        (json[end + 1] == ',' || json[end + 1] == '}')) {
      std::string_view id = json.substr(kLead.size(), end - kLead.size());
      bool plain = true;
      for (char c : id) {
        if (c == '\\' || static_cast<unsigned char>(c) < 0x20) plain = false;
      }
      if (plain) return {std::string(id), true};
    }
  }
  return extractIDFromJSON(json);
}

base::Result<std::string> SetIDInJSON(std::string_view json, std::string_view id) {
  return SetJSONPath(json, "_id", Value(std::string(id)));
}

namespace {

// Reads a signed decimal at pos; false when there is none.
bool ReadInt(std::string_view s, size_t& pos, int64_t& out) {
  auto [ptr, ec] = std::from_chars(s.data() + pos, s.data() + s.size(), out);
  if (ec != std::errc()) return false;
  pos = static_cast<size_t>(ptr - s.data());
  return true;
}

// Takes the literal at pos. The literal's length is a constant, so the comparison is inlined
// instead of a call to memcmp (three of them per record were a tenth of a scan's own time).
template <size_t N>
bool Eat(std::string_view s, size_t& pos, const char (&lit)[N]) {
  constexpr size_t n = N - 1;
  if (s.size() - pos < n || std::memcmp(s.data() + pos, lit, n) != 0) return false;
  pos += n;
  return true;
}

// The record exactly as this database writes it, {"meta":{"ts":T[,"exp":E]},"doc":BODY}, read
// without a JSON pass: every write path checks the body before it stores it, and the store
// checksums what it keeps. Anything else goes to the general reader.
documentPtr ReadCanonicalRecord(std::string_view raw) {
  size_t pos = 0;
  DocumentMetadata meta;
  if (!Eat(raw, pos, R"({"meta":{"ts":)") || !ReadInt(raw, pos, meta.Timestamp)) return nullptr;
  if (Eat(raw, pos, R"(,"exp":)") && !ReadInt(raw, pos, meta.Expiration)) return nullptr;
  if (!Eat(raw, pos, R"(},"doc":)") || raw.size() < pos + 2 || raw.back() != '}') return nullptr;
  std::string_view body = raw.substr(pos, raw.size() - pos - 1);
  if (body.front() != '{' || body.back() != '}') return nullptr;
  return std::make_shared<document>(std::move(meta), std::string(body));
}

}  // namespace

base::Result<documentPtr> DecodeStoredRecord(std::string_view raw) {
  if (auto doc = ReadCanonicalRecord(raw)) return doc;
  return NewDocumentFromRawBytes(raw);
}

base::Result<DocumentPtr> DecodeStoredDocument(std::string_view raw) {
  ASSIGN_OR_RETURN(auto doc, DecodeStoredRecord(raw));
  return DocumentPtr(std::move(doc));
}

base::Result<DocumentPtr> WrapJSONInDoc(std::string_view json, std::chrono::nanoseconds ttl,
                                        bool fail_on_missing_id, const UIDGenerator& gen) {
  ASSIGN_OR_RETURN(auto doc, wrapJSONInDoc(json, ttl, fail_on_missing_id, gen));
  return DocumentPtr(std::move(doc));
}

}  // namespace ostrel::db
