// The layout of every key the database keeps in its one ordered key space.
//
// Parts are joined by the unit separator 0x1F; names and ids enter keys verbatim. A family or a
// collection's part of one is scanned as [P, P + "\xff"). The expiry record puts 0x1D between
// the encoded expiry and the document key.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace ostrel::db {

inline constexpr char kSep = '\x1F';       // between the parts of a key
inline constexpr char kTtlSep = '\x1D';    // between the expiry and the document key of a TTL record
inline constexpr char kRangeEnd = '\xFF';  // appended to a prefix: the exclusive end of its range
inline constexpr char kKeyEscape = '\x1E';  // in an index entry's text: starts an escaped byte

inline constexpr std::string_view kMetadataKey = "m\x1Fmetadata";
inline constexpr std::string_view kSweepCheckpointKey =
    "sw\x1F"
    "checkpoint";
inline constexpr std::string_view kCollMetaPrefix = "c\x1F";
inline constexpr std::string_view kCollCounterPrefix = "cc\x1F";
inline constexpr std::string_view kDocPrefix = "d\x1F";
inline constexpr std::string_view kTtlDataPrefix = "t\x1F";
inline constexpr std::string_view kTtlMetaPrefix = "z\x1F";
inline constexpr std::string_view kIndexEntryPrefix = "ix\x1F";
inline constexpr std::string_view kIndexMetaPrefix = "im\x1F";

// The exclusive upper end of the range of prefix: prefix followed by the byte 0xFF.
std::string PrefixEnd(std::string_view prefix);

// d␟collection␟id
std::string makeDocIdForEngine(std::string_view collection, std::string_view id);
// d␟collection␟
std::string makeCollDocumentPrefixForEngine(std::string_view collection);
// c␟collection
std::string makeCollMetaKeyForEngine(std::string_view collection);
// cc␟collection
std::string makeCollCounterKeyForEngine(std::string_view collection);
// t␟lexEncodeNumber(expiry)␝documentKey
std::string makeTtlDataKeyForEngine(int64_t expiry_unix_nanos, std::string_view document_key);
// z␟documentKey
std::string makeTtlMetaKeyForEngine(std::string_view document_key);
// im␟indexId
std::string makeIndexMetaKeyForEngine(std::string_view index_id);

// The rest of a c␟ key; the empty text for any other key.
std::string extractCollNameFromMetaKey(std::string_view key);
// The third ␟-separated part of a document key (it may hold further separators); empty when the
// key has fewer than three parts.
std::string extractDocumentID(std::string_view document_key);

// The window of the expiry scan: [t␟code(0)␝, t␟code(now)␝), the records that expired before
// now_unix_nanos.
std::pair<std::string, std::string> makeTtlDataKeyIteratorPrefixes(int64_t now_unix_nanos);
// The same with the current time.
std::pair<std::string, std::string> makeTtlDataKeyIteratorPrefixes();

// A document counter as stored: 8 bytes, signed, little-endian.
std::string EncodeCounterValue(int64_t count);
// A stored counter: exactly 8 bytes read as above, any other length as decimal text; text that
// does not parse counts as 0.
int64_t DecodeCounterValue(std::string_view stored);

// The directory name of a database: the lower-case hexadecimal text of its name's bytes.
std::string DatabaseDirName(std::string_view name);

}  // namespace ostrel::db
