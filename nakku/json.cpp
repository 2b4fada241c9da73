#include "nakku/json.h"

#include <algorithm>
#include <cmath>

#include "base/json_text.h"
#include "nakku/base64.h"
#include "nakku/recover.h"
#include "nakku/utf8.h"

namespace nakku {
namespace {

// Byte strings are written as standard base64 text, as the stored records expect of them.
void AppendBase64String(std::string& out, const std::vector<uint8_t>& bytes) {
  out += '"';
  out += Base64StdEncode(bytes);
  out += '"';
}

base::Status Append(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      out += "null";
      return base::Ok();
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return base::Ok();
    case Json::value_t::number_integer:
      base::AppendJSONInt(out, v.get<int64_t>());
      return base::Ok();
    case Json::value_t::number_unsigned:
      base::AppendJSONUint(out, v.get<uint64_t>());
      return base::Ok();
    case Json::value_t::number_float: {
      const double d = v.get<double>();
      if (!std::isfinite(d)) {
        return base::Fail(base::Errorf("json: unsupported value: {}", std::isnan(d) ? "NaN"
                                                                      : d > 0       ? "+Inf"
                                                                                    : "-Inf"));
      }
      base::AppendJSONFloat(out, d);
      return base::Ok();
    }
    case Json::value_t::string:
      base::AppendJSONString(out, v.get_ref<const std::string&>(), /*escape_html=*/true);
      return base::Ok();
    case Json::value_t::binary:
      AppendBase64String(out, v.get_binary());
      return base::Ok();
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        RETURN_IF_ERROR(Append(out, e));
      }
      out += ']';
      return base::Ok();
    }
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, e] : v.items()) {
        if (!first) out += ',';
        first = false;
        base::AppendJSONString(out, key, /*escape_html=*/true);
        out += ':';
        RETURN_IF_ERROR(Append(out, e));
      }
      out += '}';
      return base::Ok();
    }
    case Json::value_t::discarded:
      break;
  }
  return base::Fail(base::Error("json: unsupported value: discarded"));
}

// Invalid UTF-8 bytes become U+FFFD, one for each byte, so the reader takes any text.
std::string ReplaceInvalidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (size_t i = 0; i < text.size();) {
    char32_t cp;
    const size_t n = DecodeRune(text, i, cp);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i++;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

bool ValidUtf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    char32_t cp;
    const size_t n = DecodeRune(text, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

}  // namespace

namespace internal {

base::Error JSONError(std::exception_ptr e, bool encoding) {
  try {
    std::rethrow_exception(e);
  } catch (const nlohmann::json::exception& je) {
    // The library's own error: its text without the "[json.exception.kind.id] " tag.
    std::string_view text = je.what();
    if (text.starts_with("[json.exception.")) {
      const size_t close = text.find("] ");
      if (close != std::string_view::npos) text.remove_prefix(close + 2);
    }
    return base::Error(std::string(text));
  } catch (...) {
    return base::Errorf("JSON {} panic: {}", encoding ? "encoding" : "decoding",
                        ConvertRecoverToError(e).message());
  }
}

}  // namespace internal

base::Result<std::string> EncodeJSON(const Json& value) {
  std::string out;
  try {
    RETURN_IF_ERROR(Append(out, value));
  } catch (...) {
    return base::Fail(internal::JSONError(std::current_exception(), true));
  }
  return out;
}

base::Result<Json> DecodeJSON(std::string_view text) {
  try {
    if (ValidUtf8(text)) return Json::parse(text.begin(), text.end());
    const std::string fixed = ReplaceInvalidUtf8(text);
    return Json::parse(fixed);
  } catch (...) {
    return base::Fail(internal::JSONError(std::current_exception(), false));
  }
}

Json SortedKeys(const Json& value) {
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& e : value) out.push_back(SortedKeys(e));
    return out;
  }
  if (!value.is_object()) return value;
  std::vector<std::pair<std::string, const Json*>> members;
  for (const auto& [k, v] : value.items()) members.emplace_back(k, &v);
  std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Json out = Json::object();
  for (const auto& [k, v] : members) out[k] = SortedKeys(*v);
  return out;
}

}  // namespace nakku
