// Reading and writing fields of raw JSON text by path, leaving the rest of the text as it is.
//
// Paths are member names separated by dots; a numeric component selects an array element; a
// backslash makes the next character literal ("a\.b" is the one member "a.b"). Writing to a
// path whose parents are missing creates them: an object for a member name, an array for a
// numeric component, padded with nulls up to that index; the component -1 appends to an array.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "ostrel/value.h"

namespace ostrel::db {

enum class JsonKind { Null, Bool, Number, String, Object, Array };

struct JsonPathResult {
  bool exists = false;
  JsonKind kind = JsonKind::Null;
  std::string raw;  // the value's text as it stands in the input (strings with their quotes)
  std::string str;  // a string's content
  bool boolean = false;

  // A string's content, "true"/"false", a number's text, "" for null or absence, the raw text of
  // an object or array.
  std::string Text() const;
};

// The value at path, or a result with exists false when there is none (also for text that is
// not JSON along the way).
JsonPathResult GetJSONPath(std::string_view json, std::string_view path);

// The components of a path.
std::vector<std::string> SplitJSONPath(std::string_view path);

// json with the value at path set to raw_value (JSON text, inserted as given). Empty json starts a
// new document. Fails on text that is not JSON, an empty path, and a path that runs through a
// value that is neither object nor array (or through an array with a component that is no index).
base::Result<std::string> SetJSONPathRaw(std::string_view json, std::string_view path,
                                         std::string_view raw_value);

// The same with a value written in the writer's form (see EncodeJSONPathValue).
base::Result<std::string> SetJSONPath(std::string_view json, std::string_view path, const Value& v);

// json without the member or element at path; unchanged when there is none.
base::Result<std::string> DeleteJSONPath(std::string_view json, std::string_view path);

// The writer's form of a value: booleans, integers in decimal, floats (a 32-bit float widened)
// in the shortest plain decimal that reads back as the same 64-bit value without exponent,
// strings and byte strings as JSON strings of their text, anything else as its JSON encoding.
// Non-finite floats have no JSON form and fail.
base::Result<std::string> EncodeJSONPathValue(const Value& v);

// One member of an object, with its value's text as it stands.
struct JsonMember {
  std::string key;
  JsonKind kind = JsonKind::Null;
  std::string raw;
};

// The members of the object text json in text order (duplicates kept). Fails on text that is not
// JSON or not an object.
base::Result<std::vector<JsonMember>> ReadObjectMembers(std::string_view json);

// Whole-text helpers of the record layer.
bool IsValidJSON(std::string_view text);
// The text without insignificant whitespace, with "<", ">", "&", U+2028 and U+2029 inside
// strings escaped; fails on text that is not JSON.
base::Result<std::string> CompactJSON(std::string_view text);
// The text indented by two spaces per level (empty objects and arrays stay "{}" and "[]");
// fails on text that is not JSON.
base::Result<std::string> IndentJSON(std::string_view text);

}  // namespace ostrel::db
