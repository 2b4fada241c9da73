/*
 * Writes and reads JSON text through the nlohmann library and turns exceptions into error results.
 * Decoding scans the raw text for its depth, replaces invalid UTF-8 if there is any, and only then
 * parses. Both directions pass a caught exception to JSONError, as the header's templates do.
 */
#include "nakku/json.h"

#include <algorithm>
#include <cmath>

#include "base/json_value.h"
#include "nakku/recover.h"
#include "nakku/utf8.h"

namespace nakku {
namespace {

// Invalid UTF-8 bytes become U+FFFD, one for each byte, so the reader takes any text.
std::string ReplaceInvalidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (size_t i = 0; i < text.size();) {
    char32_t cp;
    const size_t n = DecodeRune(text, i, cp);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Moving on by a single byte keeps a valid character that directly follows a bad one.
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

// The base class is built first, so the message reads path and wanted before they are moved from.
MemberError::MemberError(std::string path, std::string wanted)
    : std::runtime_error("member \"" + path + "\" must be " + wanted), path_(std::move(path)), wanted_(std::move(wanted)) {}

MemberError MemberError::Below(std::string_view key) const {
  return MemberError(std::string(key) + "." + path_, wanted_);
}

namespace internal {

// Rethrows e to sort it by type, so e must not be null. MemberError needs its own handler, or the
// last one would report it as a panic.
base::Error JSONError(std::exception_ptr e, bool encoding) {
  try {
    std::rethrow_exception(e);
  } catch (const MemberError& me) {
    return base::Error(me.what());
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
    // Failures returned by the writer leave here; the handler below covers those thrown. Either
    // way the partial text is dropped.
    RETURN_IF_ERROR(base::AppendJSONValue(out, value));
  } catch (...) {
    return base::Fail(internal::JSONError(std::current_exception(), true));
  }
  return out;
}

namespace {

// True when no array or object of text lies deeper than max_depth (brackets inside strings
// do not count; the text need not be valid).
bool NestingWithin(std::string_view text, int max_depth) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char ch = text[i];
    if (in_string) {
      if (ch == '\\') {
        // Skips the escaped character, so \" does not end the string.
        ++i;
      } else if (ch == '"') {
        in_string = false;
      }
    } else if (ch == '"') {
      in_string = true;
    } else if (ch == '[' || ch == '{') {
      if (++depth > max_depth) return false;
    } else if (ch == ']' || ch == '}') {
      // A stray closer can take depth below zero, but the parser refuses the text at that closer
      // anyway.
      --depth;
    }
  }
  return true;
}

}  // namespace

base::Result<Json> DecodeJSON(std::string_view text) {
  // Exactly 512 levels pass and 513 fail.
  if (!NestingWithin(text, kMaxJSONDepth)) {
    return base::Fail(base::Errorf("JSON nested deeper than {} levels", kMaxJSONDepth));
  }
  try {
    // Valid text is parsed in place; a copy is made only when bytes must be replaced.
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
  // Holds pointers into value, so members are not copied just to be sorted.
  std::vector<std::pair<std::string, const Json*>> members;
  for (const auto& [k, v] : value.items()) members.emplace_back(k, &v);
  std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Json out = Json::object();
  // Json keeps insertion order, so adding the members in sorted order is what sorts the result.
  for (const auto& [k, v] : members) out[k] = SortedKeys(*v);
  return out;
}

}  // namespace nakku
