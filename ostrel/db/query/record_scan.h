// A quick reader for stored records in the plain shape the database writes: {"meta":{...},
// "doc":{...}} with member names free of escapes. It finds the members it needs by skipping
// over the text instead of indexing every byte of it, which matters for large bodies of which
// a filter reads one member. Anything outside that shape (escaped member names, extended
// metadata, numbers it cannot read exactly) makes it decline, and the caller reads the record
// with the general reader instead.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ostrel/db/document.h"

namespace ostrel::db::query {

// On success doc gets the metadata and the body text (or *body, when given, its place in stored,
// for a caller that keeps the stored text), and *map (when keys is not null) the body's members
// named in keys, decoded as partialBodyMap decodes them, and nothing else: a map passed again for
// the next record keeps the nodes of members both have. False: not read, use the general reader
// (doc and map may hold partial results).
bool quickReadRecord(std::string_view stored, const std::vector<std::string>* keys, document& doc,
                     DocumentMap* map, std::string_view* body = nullptr);

}  // namespace ostrel::db::query
