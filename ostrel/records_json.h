// JSON forms of the database's records under their stored member names, as nakku::Json values
// (members keep declared order; nakku::EncodeJSON gives their text).
// Conversions to JSON never throw. Decoding skips members a record does not name and leaves
// missing ones at their zero value; a member of the wrong type throws, as the JSON library does
// (nakku::DecodeJSON turns that into an error).
#pragma once

#include "nakku/json.h"
#include "ostrel/engine_interface.h"
#include "ostrel/time.h"
#include "ostrel/types.h"

namespace ostrel {

using Json = nakku::Json;

// Times are RFC 3339 texts with up to nine fractional digits and their offset.
void to_json(Json& j, const Time& t);
void from_json(const Json& j, Time& t);

// Enumerations are their numbers.
void to_json(Json& j, SortOrder v);
void from_json(const Json& j, SortOrder& v);
void to_json(Json& j, SetMode v);
void from_json(const Json& j, SetMode& v);
void to_json(Json& j, GetByCond v);
void from_json(const Json& j, GetByCond& v);
void to_json(Json& j, CountMode v);
void from_json(const Json& j, CountMode& v);
void to_json(Json& j, IndexType v);
void from_json(const Json& j, IndexType& v);

// {"lastOpened","lastClosed","dataLayoutVersion","created"}
void to_json(Json& j, const DatabaseMeta& v);
void from_json(const Json& j, DatabaseMeta& v);
// {"name","created"}
void to_json(Json& j, const CollectionMeta& v);
void from_json(const Json& j, CollectionMeta& v);
// {"name","document_count"}
void to_json(Json& j, const CollectionInfo& v);
void from_json(const Json& j, CollectionInfo& v);
// {"ts","exp" (left out when 0),"ext" (left out when empty)}; "ext" is raw JSON, and text
// that is not JSON fails the encoding (nakku::EncodeJSON answers an error; no exception).
void to_json(Json& j, const DocumentMetadata& v);
void from_json(const Json& j, DocumentMetadata& v);
// {"field","order"}
void to_json(Json& j, const IndexField& v);
void from_json(const Json& j, IndexField& v);
// {"Name","Field","Fields","Type"}
void to_json(Json& j, const IndexDescription& v);
void from_json(const Json& j, IndexDescription& v);
// {"name","field","type"}
void to_json(Json& j, const IndexMeta& v);
void from_json(const Json& j, IndexMeta& v);
// {"Field","Order"}
void to_json(Json& j, const SortField& v);
void from_json(const Json& j, SortField& v);
// {"docs" (each document as a base64 text),"docIDs"}
void to_json(Json& j, const ExportedCursor& v);
void from_json(const Json& j, ExportedCursor& v);
// {"Count","Partial"}
void to_json(Json& j, const CountBoundedResult& v);
void from_json(const Json& j, CountBoundedResult& v);
// {"DiskSize","DocumentCount","LastCompaction","CompactionStatus"}
void to_json(Json& j, const EngineStats& v);
void from_json(const Json& j, EngineStats& v);
// {"Examined","Deleted","Done"}
void to_json(Json& j, const SweepStats& v);
void from_json(const Json& j, SweepStats& v);
// Field names as members.
void to_json(Json& j, const QueryPlanSummary& v);
void from_json(const Json& j, QueryPlanSummary& v);
// Field names as members; durations in nanoseconds.
void to_json(Json& j, const FinderStats& v);
void from_json(const Json& j, FinderStats& v);

}  // namespace ostrel
