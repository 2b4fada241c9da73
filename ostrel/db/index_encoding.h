// Index entry keys and the order-preserving number key. Both are stored formats: keys written by
// one version must be found by the next.
//
// Entry key of a single-field index: "ix" ␟ collection ␟ field ␟ encoded value ␟ document id,
// with an empty stored value. "ix" ␟ collection ␟ field ␟ is the index's entry prefix (the field
// path, not the index name: two indexes over one field share their entries).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "ostrel/types.h"
#include "ostrel/value.h"

namespace ostrel::db {

// The number key of an integer, a float or a JSON number text: keys sort bytewise in numeric
// order, and equal decimal texts give equal keys (the integer 5 and the float 5.0 both give
// "715"). Zero is "5"; negative keys start with "3" or "4", positive ones with "6" or "7", so
// "2" is below and "8" above every number key. Floats are first written with six fractional
// digits (twenty below 1e-10). Other kinds fail with "unsupported numeric type: %T".
base::Result<std::string> lexEncodeNumber(const Value& v);

// The second step alone: the key of a decimal text ("-" sign, digits, at most one point).
std::string lexEncodeDecimalText(std::string_view text);

// The decimal text of a float as the number key writes it (1234.5 gives "1234.5", 5 gives "5.0").
std::string lexFloatDecimalText(double v);

// "ix" ␟ collection ␟ field ␟
std::string makeIndexEntryPrefix(std::string_view collection, std::string_view field);

// The encoded value of an entry: 0x00 "NULL" for null, 0x00 "[]" for an empty list, "t"/"f",
// the number key, the text (lower-cased for a text index), a byte string's bytes, otherwise the
// value's JSON text (whose encoding failure is the only error). A text or byte string holds no
// 0x1F in its key: 0x1E is written 0x1E 0x01, 0x1F is written 0x1E 0x02 and a leading NUL
// 0x00 0x01, so the value ends at the first 0x1F after the prefix and two different texts never
// share a key (kIndexKeyVersion); other texts are written as they are, in their byte order.
base::Result<std::string> encodeIndexValue(const Value& v, IndexType type);

// The entry-key form of single-field indexes whose metadata carries this "version": texts are
// escaped as above. Indexes written before (no version) are checked at open for entries that
// the escaping changes and rebuilt when they hold any.
inline constexpr int kIndexKeyVersion = 2;

// Whether an entry key of the single-field index with this prefix may have been written in the
// form before kIndexKeyVersion for a value that form did not keep apart: its value part holds
// 0x1E or starts with NUL (other than the null and empty-list encodings), or a 0x1F follows the
// value's end in its id part.
bool entryKeyPredatesEscaping(std::string_view prefix, std::string_view key);

// encodeIndexValue, or the value's general text rendering when that fails.
std::string mustEncodeIndexValue(const Value& v, IndexType type);

// One entry key per element of a non-empty list (in order, duplicates kept; elements are not
// expanded further), else one key for the value itself.
std::vector<std::string> entryKeysFor(std::string_view prefix, const Value& v, std::string_view id,
                                      IndexType type);

struct SplitIndexKey {
  std::string value_key;  // up to the value's end
  std::string id;
  bool found = false;
};

// With the prefix: the value key ends at the first ␟ after the prefix and the id is the rest.
// Without it, the key splits at its last ␟.
SplitIndexKey splitIndexKey(std::string_view prefix, std::string_view key);

// The document id of an entry key (it may hold ␟ itself).
std::string getDocIDFromKey(std::string_view prefix, std::string_view key);

// The value a single-field index takes from a document: a dotted path through nested maps
// (lists are not entered); missing parts give null.
Value ExtractValue(const DocumentMap& doc, std::string_view field);

// Unicode lower-case mapping per code point; invalid UTF-8 bytes become U+FFFD.
std::string LowerUnicode(std::string_view s);

}  // namespace ostrel::db
