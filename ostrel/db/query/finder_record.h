// Fast reading of stored document records for the scans: one pass over the record for its
// metadata and body, and decoding of only the body members a filter or sort looks at.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "ostrel/db/document.h"

namespace ostrel::db::query {

// The document of a stored record, as NewDocumentFromRawBytes reads it; records of an unusual
// shape are handed to NewDocumentFromRawBytes itself.
base::Result<documentPtr> readStoredRecord(std::string_view stored);

// As readStoredRecord, and map gets partialBodyMap(document body, keys); fails when either does.
base::Result<documentPtr> readStoredRecord(std::string_view stored, const std::vector<std::string>& keys,
                                           DocumentMap& map);

// As the two above, for a record read for this alone: its text becomes the document's body
// instead of being copied.
base::Result<documentPtr> readStoredRecord(std::string&& stored);
base::Result<documentPtr> readStoredRecord(std::string&& stored, const std::vector<std::string>& keys,
                                           DocumentMap& map);

// The members of the body object named in keys, decoded (the last of duplicate members wins).
// Fails when the body is no JSON object.
base::Result<DocumentMap> partialBodyMap(std::string_view body, const std::vector<std::string>& keys);

}  // namespace ostrel::db::query
