#include "ostrel/db/db_support.h"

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

documentPtr ReadCanonical(std::string_view raw) {
  DocumentMetadata meta;
  std::string_view body;
  if (!ReadCanonicalRecord(raw, meta, body)) return nullptr;
  return std::make_shared<document>(std::move(meta), std::string(body));
}

}  // namespace

base::Result<documentPtr> DecodeStoredRecord(std::string_view raw) {
  if (auto doc = ReadCanonical(raw)) return doc;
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
