// The system's JSON writer and reader.
//
// Json keeps the order in which an object's members were added, so a record written through
// its to_json keeps its declared field order. Map keys are sorted by the caller: a std::map
// converts in sorted order, and SortedKeys sorts every object of a value. The text form is
// the one every writer of the system shares: <, > and & escaped as \u003c, \u003e, \u0026,
// invalid UTF-8 replaced by U+FFFD, numbers as base::AppendJSONFloat writes them, no
// whitespace and no trailing newline. Exceptions thrown inside the JSON library come back as
// error results.
#pragma once

#include <exception>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/error.h"

namespace nakku {

using Json = nlohmann::ordered_json;

// The text of value. NaN and the infinities have no JSON form and fail.
base::Result<std::string> EncodeJSON(const Json& value);

// How deep arrays and objects may nest in a text DecodeJSON reads.
inline constexpr int kMaxJSONDepth = 512;

// The value of text. Invalid UTF-8 inside the text reads as U+FFFD. A text nested deeper than
// kMaxJSONDepth is refused before it is parsed.
base::Result<Json> DecodeJSON(std::string_view text);

// A copy of value whose objects, at every depth, list their members in sorted key order.
Json SortedKeys(const Json& value);

namespace internal {
// The error for an exception caught while encoding ("JSON encoding panic: ...") or decoding.
base::Error JSONError(std::exception_ptr e, bool encoding);
}  // namespace internal

// Any value with a to_json found by nlohmann (ADL or adl_serializer).
template <class T>
base::Result<std::string> EncodeJSON(const T& v) {
  Json j;
  try {
    j = v;
  } catch (...) {
    return base::Fail(internal::JSONError(std::current_exception(), true));
  }
  return EncodeJSON(j);
}

// Decodes text into target through its from_json; target is left as it was on failure.
template <class T>
base::Status DecodeJSON(std::string_view text, T& target) {
  ASSIGN_OR_RETURN(Json j, DecodeJSON(text));
  try {
    T value = j.template get<T>();
    target = std::move(value);
  } catch (...) {
    return base::Fail(internal::JSONError(std::current_exception(), false));
  }
  return base::Ok();
}

}  // namespace nakku
