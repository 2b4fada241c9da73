// JSON text of dynamic values, in the system's one JSON form.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "nakku/json.h"
#include "ostrel/value.h"

namespace ostrel {

// Compact JSON: map members in ascending key order; "<", ">" and "&" in strings (and U+2028,
// U+2029) escaped; floats in the shortest form that reads back; byte strings as standard
// base64 texts; time points as RFC 3339 texts with up to nine fractional digits in UTC; a JSON
// number text as it stands (it must be a valid number). NaN and the infinities fail.
base::Result<std::string> EncodeValueJSON(const Value& v);
base::Status AppendValueJSON(std::string& out, const Value& v);

// Decodes JSON text the way untyped destinations read it: numbers become 64-bit floats, objects
// maps (the last of duplicate members wins), arrays lists. Invalid JSON fails.
base::Result<Value> DecodeValueJSON(std::string_view text);

// The same into a map; a text that is valid JSON but no object fails too.
base::Result<Map> DecodeMapJSON(std::string_view text);

// Conversions with the system's JSON value. Integers stay integers (int64, or uint64 above its
// range) and object members come out in ascending key order. Byte strings become base64 texts,
// time points RFC 3339 texts and JSON number texts numbers (or their text when they are none).
Value ValueFromJson(const nakku::Json& j);
nakku::Json ValueToJson(const Value& v);

}  // namespace ostrel
