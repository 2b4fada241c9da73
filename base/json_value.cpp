/*
 * Writes a dynamic JSON value as text by switching on its type. Scalars are appended directly,
 * while arrays and objects call AppendJSONValue again for each element with the same options. All
 * output goes straight into the caller's string, and a failure returns at once through every
 * level, so brackets opened before it stay unclosed.
 */
#include "base/json_value.h"

#include <cmath>
#include <string_view>

#include "base/base64.h"
#include "base/json_text.h"

namespace base {
namespace {

using Json = nlohmann::ordered_json;

// Meant for non-finite values: a finite -1 would also be named "-Inf", so AppendFloat tests
// isfinite first.
const char* NonFiniteName(double d) { return std::isnan(d) ? "NaN" : d > 0 ? "+Inf" : "-Inf"; }

Status AppendFloat(std::string& out, double d, const JSONOptions& o) {
  if (std::isfinite(d)) {
    AppendJSONFloat(out, d);
    return Ok();
  }
  if (!o.lenient) return Fail(Errorf("json: unsupported value: {}", NonFiniteName(d)));
  out += '"';
  out += NonFiniteName(d);
  out += '"';
  return Ok();
}

void AppendBinary(std::string& out, const Json::binary_t& b, const JSONOptions& o) {
  if (o.binary_as_base64) {
    // Standard base64 has no character that JSON must escape, so the quotes are added here without
    // going through AppendJSONString.
    out += '"';
    out += Base64StdEncode(std::span<const uint8_t>(b.data(), b.size()));
    out += '"';
    return;
  }
  // Bytes that are not valid UTF-8 become U+FFFD in this form, so the original bytes cannot always
  // be recovered from it.
  AppendJSONString(out, std::string_view(reinterpret_cast<const char*>(b.data()), b.size()), o.escape_html);
}

}  // namespace

Status AppendJSONValue(std::string& out, const Json& v, const JSONOptions& o) {
  switch (v.type()) {
    case Json::value_t::null:
      out += "null";
      return Ok();
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return Ok();
    case Json::value_t::number_integer:
      AppendJSONInt(out, v.get<int64_t>());
      return Ok();
    // Kept apart from the signed case so that values above INT64_MAX do not turn negative.
    case Json::value_t::number_unsigned:
      AppendJSONUint(out, v.get<uint64_t>());
      return Ok();
    case Json::value_t::number_float:
      return AppendFloat(out, v.get<double>(), o);
    case Json::value_t::string:
      AppendJSONString(out, v.get_ref<const std::string&>(), o.escape_html);
      return Ok();
    case Json::value_t::binary:
      AppendBinary(out, v.get_binary(), o);
      return Ok();
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        // The comma goes before every element but the first, so an empty array is just "[]" and no
        // trailing comma needs removing.
        if (!first) out += ',';
        first = false;
        RETURN_IF_ERROR(AppendJSONValue(out, e, o));
      }
      out += ']';
      return Ok();
    }
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, e] : v.items()) {
        if (!first) out += ',';
        first = false;
        AppendJSONString(out, key, o.escape_html);
        out += ':';
        RETURN_IF_ERROR(AppendJSONValue(out, e, o));
      }
      out += '}';
      return Ok();
    }
    // nlohmann marks a value this way when a parse fails with exceptions off, for instance. The
    // lenient choice follows the switch.
    case Json::value_t::discarded:
      break;
  }
  if (o.lenient) {
    out += "null";
    return Ok();
  }
  return Fail(Error("json: unsupported value: discarded"));
}

}  // namespace base
