/*
 * Converts Value to and from JSON, both as text and as nakku::Json trees. Writing visits the
 * variant and recurses through lists and maps, stopping at the first value JSON cannot hold.
 * Reading text goes through simdjson, with a second parser for numbers simdjson refuses, and turns
 * each number into a double. Converting from a tree keeps integers as integers instead, so the two
 * ways in give different kinds for the same number. Bytes and times become JSON strings and do not
 * regain their kind when read back.
 */
#include "ostrel/value_json.h"

#include <simdjson.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <type_traits>

#include "base/base64.h"
#include "base/json_text.h"
#include "base/time_text.h"
#include "ostrel/errors.h"

namespace ostrel {

namespace {

// simdjson's default nesting limit, kept when a text is read by the general parser instead.
constexpr std::size_t kMaxDepth = 1024;

// The shortest digits of a 32-bit float, written in the JSON number form.
void AppendFloat32(std::string& out, float f) {
  char buf[64];
  // Without a precision, to_chars gives the fewest digits that still read back as the same float.
  // Reading these as a double lets 0.1f be written as 0.1, where a plain widening would give
  // 0.10000000149011612.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  double d =
      (ec == std::errc()) ? std::strtod(std::string(buf, end).c_str(), nullptr) : static_cast<double>(f);
  base::AppendJSONFloat(out, d);
}

// A JSON number: -? int frac? exp? with the usual digit rules.
bool IsJSONNumberText(std::string_view s) {
  std::size_t i = 0, n = s.size();
  if (i < n && s[i] == '-') ++i;
  if (i >= n) return false;
  // A leading zero must be the whole integer part: for "01" the scan stops after the 0, and the
  // final length check refuses the rest.
  if (s[i] == '0') {
    ++i;
  } else if (s[i] >= '1' && s[i] <= '9') {
    while (i < n && s[i] >= '0' && s[i] <= '9') ++i;
  } else {
    return false;
  }
  if (i < n && s[i] == '.') {
    ++i;
    std::size_t start = i;
    while (i < n && s[i] >= '0' && s[i] <= '9') ++i;
    // A point needs at least one digit after it, so "1." is refused.
    if (i == start) return false;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t start = i;
    while (i < n && s[i] >= '0' && s[i] <= '9') ++i;
    // The same holds for an exponent: "1e" and "1e+" are refused.
    if (i == start) return false;
  }
  return i == n;
}

// Meant for values that are not finite: what is not NaN is taken as an infinity, and its sign
// picks the text.
base::Error Unsupported(double d) {
  std::string text = std::isnan(d) ? "NaN" : (d > 0 ? "+Inf" : "-Inf");
  return base::Errorf("json: unsupported value: {}", text);
}

// Copies a simdjson element into a Value that owns its data, since the element points into the
// parser's buffers. The switch has settled the type before each value_unsafe call, which does no
// check of its own.
Value FromElement(simdjson::dom::element e) {
  using simdjson::dom::element_type;
  switch (e.type()) {
    case element_type::ARRAY: {
      List list;
      simdjson::dom::array array = e.get_array().value_unsafe();
      for (simdjson::dom::element child : array) list.push_back(FromElement(child));
      return Value(std::move(list));
    }
    case element_type::OBJECT: {
      Map map;
      simdjson::dom::object object = e.get_object().value_unsafe();
      for (auto field : object) {
        // On duplicate keys the last one wins: {"a":1,"a":2} gives a = 2.
        map.insert_or_assign(std::string(field.key), FromElement(field.value));
      }
      return Value(std::move(map));
    }
    case element_type::INT64:
      // Integers become doubles too, so those beyond 2^53 can lose digits: 9007199254740993 reads
      // as 9007199254740992.
      return Value(static_cast<double>(e.get_int64().value_unsafe()));
    case element_type::UINT64:
      return Value(static_cast<double>(e.get_uint64().value_unsafe()));
    case element_type::DOUBLE:
      return Value(e.get_double().value_unsafe());
    case element_type::STRING:
      return Value(std::string(e.get_string().value_unsafe()));
    case element_type::BOOL:
      return Value(e.get_bool().value_unsafe());
    case element_type::NULL_VALUE:
      return Value();
  }
  return Value();
}

// The same value from the general parser's tree, for texts simdjson has no number for.
base::Result<Value> FromParsed(const nlohmann::json& j, std::size_t depth) {
  // The root is at depth 1 and scalars count as a level, so a number inside 1024 nested lists is
  // at depth 1025 and is refused. The limit also bounds this function's recursion.
  if (depth > kMaxDepth) return base::Fail(base::Error("invalid JSON: too deeply nested"));
  switch (j.type()) {
    case nlohmann::json::value_t::array: {
      List list;
      list.reserve(j.size());
      for (const nlohmann::json& child : j) {
        ASSIGN_OR_RETURN(Value v, FromParsed(child, depth + 1));
        list.push_back(std::move(v));
      }
      return Value(std::move(list));
    }
    case nlohmann::json::value_t::object: {
      Map map;
      for (const auto& [key, child] : j.items()) {
        ASSIGN_OR_RETURN(Value v, FromParsed(child, depth + 1));
        map.insert_or_assign(key, std::move(v));
      }
      return Value(std::move(map));
    }
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return Value(j.get<double>());
    case nlohmann::json::value_t::string:
      return Value(j.get<std::string>());
    case nlohmann::json::value_t::boolean:
      return Value(j.get<bool>());
    default:
      return Value();
  }
}

}  // namespace

// Appends to out as it goes and does not take text back on failure: a list of 1 and NaN leaves
// "[1," behind. After an error the caller must not use what was appended.
base::Status AppendValueJSON(std::string& out, const Value& v) {
  return std::visit(
      [&out](const auto& x) -> base::Status {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          out += "null";
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, float>) {
          // JSON has no form for NaN or the infinities, so they are an error here and not null.
          if (!std::isfinite(x)) return base::Fail(Unsupported(x));
          AppendFloat32(out, x);
        } else if constexpr (std::is_same_v<T, double>) {
          if (!std::isfinite(x)) return base::Fail(Unsupported(x));
          base::AppendJSONFloat(out, x);
        } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
          base::AppendJSONInt(out, x);
        } else if constexpr (std::is_integral_v<T>) {
          // bool is an unsigned integral type as well and would land here if it had no branch of
          // its own above.
          base::AppendJSONUint(out, x);
        } else if constexpr (std::is_same_v<T, JSONNumber>) {
          // The text is written exactly as held, so anything but a number would break the JSON
          // around it. The check is of form alone: 1e400 passes, though DecodeValueJSON refuses to
          // read it.
          if (!IsJSONNumberText(x.text))
            return base::Fail(base::Errorf("json: invalid number literal \"{}\"", x.text));
          out += x.text;
        } else if constexpr (std::is_same_v<T, std::string>) {
          base::AppendJSONString(out, x, true);
        } else if constexpr (std::is_same_v<T, Bytes>) {
          base::AppendJSONString(out, base::Base64StdEncode(x.data), true);
        } else if constexpr (std::is_same_v<T, TimePoint>) {
          out += '"';
          base::AppendRFC3339(out, x);
          out += '"';
        } else if constexpr (std::is_same_v<T, List>) {
          out += '[';
          bool first = true;
          for (const Value& e : x) {
            if (!first) out += ',';
            first = false;
            RETURN_IF_ERROR(AppendValueJSON(out, e));
          }
          out += ']';
        } else if constexpr (std::is_same_v<T, Map>) {
          out += '{';
          bool first = true;
          // The map iterates in ascending key order, so the order in which members were inserted
          // does not show in the text.
          for (const auto& [k, e] : x) {
            if (!first) out += ',';
            first = false;
            base::AppendJSONString(out, k, true);
            out += ':';
            RETURN_IF_ERROR(AppendValueJSON(out, e));
          }
          out += '}';
        }
        return base::Ok();
      },
      v.storage());
}

// Collects into a string of its own, so a failure gives the caller the error and no partial text.
base::Result<std::string> EncodeValueJSON(const Value& v) {
  std::string out;
  RETURN_IF_ERROR(AppendValueJSON(out, v));
  return out;
}

Value ValueFromJson(const nakku::Json& j) {
  switch (j.type()) {
    case nakku::Json::value_t::null:
    case nakku::Json::value_t::discarded:
      return Value();
    case nakku::Json::value_t::boolean:
      return Value(j.get<bool>());
    case nakku::Json::value_t::number_integer:
      return Value(j.get<int64_t>());
    case nakku::Json::value_t::number_unsigned: {
      uint64_t u = j.get<uint64_t>();
      // Unsigned numbers that fit become int64_t, so 12 has the same kind whether the tree holds
      // it as signed or unsigned. Those above 9223372036854775807 stay uint64_t.
      if (u <= static_cast<uint64_t>(INT64_MAX)) return Value(static_cast<int64_t>(u));
      return Value(u);
    }
    case nakku::Json::value_t::number_float:
      return Value(j.get<double>());
    case nakku::Json::value_t::string:
      return Value(j.get<std::string>());
    case nakku::Json::value_t::binary:
      return Value(Bytes{std::string(j.get_binary().begin(), j.get_binary().end())});
    case nakku::Json::value_t::array: {
      List list;
      list.reserve(j.size());
      for (const nakku::Json& e : j) list.push_back(ValueFromJson(e));
      return Value(std::move(list));
    }
    case nakku::Json::value_t::object: {
      Map map;
      for (auto it = j.begin(); it != j.end(); ++it)
        map.insert_or_assign(it.key(), ValueFromJson(it.value()));
      return Value(std::move(map));
    }
  }
  return Value();
}

// Has no error result, so it handles number texts more leniently than AppendValueJSON.
nakku::Json ValueToJson(const Value& v) {
  return std::visit(
      [](const auto& x) -> nakku::Json {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return nakku::Json(nullptr);
        } else if constexpr (std::is_same_v<T, bool> || std::is_integral_v<T>) {
          return nakku::Json(x);
        } else if constexpr (std::is_same_v<T, float>) {
          std::string text;
          // Goes through the shortest digits so that 0.1f becomes the double 0.1 in the tree.
          AppendFloat32(text, x);
          return nakku::Json(std::strtod(text.c_str(), nullptr));
        } else if constexpr (std::is_same_v<T, double>) {
          return nakku::Json(x);
        } else if constexpr (std::is_same_v<T, JSONNumber>) {
          auto parsed = nakku::DecodeJSON(x.text);
          // A text that does not parse as a number is kept as a JSON string, where AppendValueJSON
          // would fail.
          if (parsed && parsed->is_number()) return *parsed;
          return nakku::Json(x.text);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return nakku::Json(x);
        } else if constexpr (std::is_same_v<T, Bytes>) {
          return nakku::Json(base::Base64StdEncode(x.data));
        } else if constexpr (std::is_same_v<T, TimePoint>) {
          return nakku::Json(base::FormatRFC3339(x));
        } else if constexpr (std::is_same_v<T, List>) {
          nakku::Json out = nakku::Json::array();
          for (const Value& e : x) out.push_back(ValueToJson(e));
          return out;
        } else {
          nakku::Json out = nakku::Json::object();
          for (const auto& [k, e] : x) out[k] = ValueToJson(e);
          return out;
        }
      },
      v.storage());
}

base::Result<Value> DecodeValueJSON(std::string_view text) {
  // One parser for each thread lets its buffers be reused from call to call. The next parse on the
  // thread overwrites them, so the result has to be copied out before returning.
  thread_local simdjson::dom::parser parser;
  simdjson::dom::element root;
  // The last argument lets simdjson copy the text into a padded buffer. It reads some bytes past
  // the end, which a string_view does not promise to have.
  auto err = parser.parse(text.data(), text.size(), true).get(root);
  if (err == simdjson::NUMBER_ERROR) {
    // Integral digits beyond the 64-bit integers (1e20 as the JSON writers write it) are a number
    // to JSON but not to simdjson: read such a text with the general parser, which makes them
    // doubles and refuses what is no number at all (01, 1e400).
    nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    // If the general parser refuses the text as well, control falls through and simdjson's number
    // error is reported.
    if (!j.is_discarded()) return FromParsed(j, 1);
  }
  if (err) return base::Fail(base::Errorf("invalid JSON: {}", simdjson::error_message(err)));
  return FromElement(root);
}

base::Result<Map> DecodeMapJSON(std::string_view text) {
  ASSIGN_OR_RETURN(Value v, DecodeValueJSON(text));
  // The root must be an object; a list, a scalar or null is an error, not an empty map. The
  // members are moved out of the local value, not copied.
  if (Map* m = v.get_if<Map>()) return std::move(*m);
  return base::Fail(base::Error("json: cannot decode a non-object value into a map"));
}

}  // namespace ostrel
