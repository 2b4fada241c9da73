// The stored document record: {"meta":{"ts","exp","ext"},"doc":body} under d␟collection␟id,
// and the in-memory document handed to callers.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "ostrel/db/json_path.h"
#include "ostrel/document.h"
#include "ostrel/types.h"
#include "ostrel/uid.h"

namespace ostrel::db {

// Unix time in nanoseconds.
int64_t NowUnixNanos();

class document final : public ostrel::Document {
 public:
  document() = default;
  document(DocumentMetadata meta, std::string body) : Meta(std::move(meta)), Doc(std::move(body)) {}

  base::Status Decode(nakku::Json& target) const override;
  base::Status DecodeExtended(nakku::Json& target) const override;
  // True when "exp" is positive and strictly before now.
  bool Expired() const override;
  std::string Export() const override;
  std::string ExportPretty() const override;
  std::string ExtendedMetadata() const override { return Meta.Extended; }
  std::string ID() const override;
  const std::string& JSON() const override { return Doc; }
  std::string JSONPretty() const override;
  std::string JSONString() const override { return Doc; }
  // Bodies shorter than n bytes whole; otherwise cut before the last of " .,:;-" within the
  // first n bytes (or at n when there is none) and followed by "...".
  std::string JSONStringOrEllipsis(int n) const override;
  DocumentMap Map() const override;
  DocumentMetadata Metadata() const override { return Meta; }
  void ReTimestamp() override { Meta.Timestamp = NowUnixNanos(); }
  void ReplaceJSON(std::string body) override {
    Doc = std::move(body);
    mapCache.reset();
  }
  void ReplaceMetadata(DocumentMetadata meta) override { Meta = std::move(meta); }
  base::Status SetExtended(const nakku::Json& value) override;
  base::Status SetExtendedJSON(std::string_view raw) override;

  // Expired as of now_unix_nanos.
  bool ExpiredAt(int64_t now_unix_nanos) const {
    return Meta.Expiration > 0 && Meta.Expiration < now_unix_nanos;
  }
  // The value at a dotted path of the body.
  JsonPathResult Field(std::string_view path) const { return GetJSONPath(Doc, path); }
  // The map read with the record when there is one, else a fresh decoding.
  DocumentMap mapForFinder() const { return mapCache ? *mapCache : Map(); }

  DocumentMetadata Meta;
  std::string Doc;
  std::optional<DocumentMap> mapCache;
};
using documentPtr = std::shared_ptr<document>;

// The record exactly as this database writes it without extended metadata,
// {"meta":{"ts":T[,"exp":E]},"doc":BODY}: meta gets T and E and body its place in raw. Read
// without a JSON pass, since every write path checks the body before it stores it and the
// store checksums what it keeps. False for any other form (meta may hold partial results),
// which the general readers take.
bool ReadCanonicalRecord(std::string_view raw, DocumentMetadata& meta, std::string_view& body);

// ReadCanonicalRecord's test alone, for readers that keep the record and read it later: true
// exactly when ReadCanonicalRecord is, with the expiry (0 for none) and the body; the time stamp's
// digits are checked, not converted.
bool ScanCanonicalRecord(std::string_view raw, int64_t& expiration, std::string_view& body);

// Decodes a stored record; "failed to decode raw JSON into document" with the cause.
base::Result<documentPtr> NewDocumentFromRawBytes(std::string_view stored);

// Reads a record and decodes its body into a map in one go (the map is also kept as the
// document's mapCache). "missing document body", "failed to decode raw JSON metadata",
// "failed to decode raw JSON document body".
base::Result<std::pair<documentPtr, DocumentMap>> newDocumentAndMapFromRawBytes(std::string_view stored);

// A new record for a body: "invalid JSON" for text that is not JSON, else wrapInDoc.
base::Result<documentPtr> wrapJSONInDoc(std::string_view json, std::chrono::nanoseconds ttl,
                                        bool fail_on_missing_id, const UIDGenerator& gen);

// A new record: ts = now, exp = now + ttl when ttl > 0, no ext. A body without a usable id
// ("_id" a non-empty string) fails with "failed to extract _id field from JSON" when
// fail_on_missing_id is set, else gets a generated one (default generator: UID).
base::Result<documentPtr> wrapInDoc(std::string_view json, std::chrono::nanoseconds ttl,
                                    bool fail_on_missing_id, const UIDGenerator& gen);

// The top-level "_id" when it is a JSON string that is not empty.
std::pair<std::string, bool> extractIDFromJSON(std::string_view json);

// The "meta" object of a record into metadata; fails on members of the wrong type.
base::Status DecodeDocumentMetadata(std::string_view meta_json, DocumentMetadata& meta);

}  // namespace ostrel::db
