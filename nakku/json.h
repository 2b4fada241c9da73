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

#include <cmath>
#include <exception>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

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

// A member of a document that does not have the form its reader wants. Its text names the
// member by its path from the document ("value", "smtpConfig.port") and the form wanted:
// `member "value" must be an object`.
class MemberError : public std::runtime_error {
 public:
  MemberError(std::string path, std::string wanted);
  const std::string& Path() const { return path_; }
  const std::string& Wanted() const { return wanted_; }
  // The same error for the member holding this one ("smtpConfig" before "port").
  MemberError Below(std::string_view key) const;

 private:
  std::string path_;
  std::string wanted_;
};

// The form a JSON value must have to be read as a T, as a refusal says it: "a string", "true
// or false", "a whole number", "a list of strings", "an object".
namespace internal {
template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;
template <class T>
inline constexpr bool kIsVector = false;
template <class T>
inline constexpr bool kIsVector<std::vector<T>> = true;
}  // namespace internal

template <class T>
std::string FormWanted() {
  if constexpr (internal::kIsOptional<T>) {
    return FormWanted<typename T::value_type>();
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "a string";
  } else if constexpr (std::is_same_v<T, bool>) {
    return "true or false";
  } else if constexpr (std::is_integral_v<T> || std::is_enum_v<T>) {
    return "a whole number";
  } else if constexpr (std::is_floating_point_v<T>) {
    return "a number";
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    return "a list of strings";
  } else if constexpr (internal::kIsVector<T>) {
    return "a list";
  } else if constexpr (std::is_same_v<T, std::map<std::string, std::string>>) {
    return "an object of strings";
  } else {
    return "an object";
  }
}

// Reads value, j's member key, into out. A value that out cannot hold throws MemberError naming
// key, or the member below it that was wrong. ReadMember finds the member first and reads it
// when it is present and not null (out keeps its value otherwise).
template <class T>
void ReadMemberValue(const Json& value, std::string_view key, T& out) {
  // The JSON library would cut a fraction: 1.5 is no number of minutes.
  if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
    if (value.is_number_float() && std::trunc(value.get<double>()) != value.get<double>())
      throw MemberError(std::string(key), FormWanted<T>());
  }
  try {
    value.get_to(out);
  } catch (const MemberError& e) {
    throw e.Below(key);
  } catch (const nlohmann::json::exception&) {
    throw MemberError(std::string(key), FormWanted<T>());
  }
}
template <class T>
void ReadMember(const Json& j, std::string_view key, T& out) {
  if (!j.is_object()) return;
  auto it = j.find(key);
  if (it != j.end() && !it->is_null()) ReadMemberValue(*it, key, out);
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
