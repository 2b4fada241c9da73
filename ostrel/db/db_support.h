// What the layers need of the stored document records: storage keys, the stored record's reader
// and builder, and id handling in raw JSON, in one place so no layer spells them itself.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "ostrel/db/document.h"
#include "ostrel/db/keys.h"
#include "ostrel/uid.h"

namespace ostrel::db {

std::string DocKey(std::string_view coll, std::string_view id);    // d␟coll␟id
std::string CollDocPrefix(std::string_view coll);                  // d␟coll␟
std::string CollMetaKey(std::string_view coll);                    // c␟coll
std::string CollCounterKey(std::string_view coll);                 // cc␟coll
std::string MetadataKey();                                         // m␟metadata
std::string TtlDataKey(int64_t expiry, std::string_view doc_key);  // t␟code(expiry)␝doc_key
std::string TtlMetaKey(std::string_view doc_key);                  // z␟doc_key
// The third ␟-separated part of a key (further separators kept); empty with fewer parts.
std::string ExtractDocumentID(std::string_view key);
// [t␟code(0)␝, t␟code(now)␝): the expiry records due before now.
std::pair<std::string, std::string> TtlDueRange(int64_t now_ns);

// The top-level "_id" when it is a non-empty JSON string.
std::pair<std::string, bool> ExtractIDFromJSON(std::string_view json);
// json with its top-level "_id" set to id (added, or replacing a member that is no usable id).
base::Result<std::string> SetIDInJSON(std::string_view json, std::string_view id);

// Decodes a stored record; "failed to decode raw JSON into document" with the cause.
base::Result<DocumentPtr> DecodeStoredDocument(std::string_view raw);
base::Result<documentPtr> DecodeStoredRecord(std::string_view raw);
// A new record for a body that already holds its id: ts = now, exp = now + ttl when ttl > 0.
// "invalid JSON" for a body that is not JSON.
base::Result<DocumentPtr> WrapJSONInDoc(std::string_view json, std::chrono::nanoseconds ttl,
                                        bool fail_on_missing_id, const UIDGenerator& gen);

}  // namespace ostrel::db
