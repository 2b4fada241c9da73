/*
 * Reads, sets and deletes values inside JSON text by dotted path, and compacts or indents such
 * text. Reads walk the text with simdjson's on-demand parser. Changes use a small hand-written
 * scanner that finds byte offsets, turns the change into a single Edit and splices it in, so the
 * bytes outside the edit keep their formatting, member order and number spelling. The scanner
 * reports no errors, so the public functions run IsValidJSON before they use it on non-blank text.
 * The simdjson parsers are per thread and reused from call to call.
 */
#include "ostrel/db/json_path.h"

#include <simdjson.h>

#include <charconv>
#include <cmath>
#include <optional>
#include <type_traits>

#include "base/json_text.h"
#include "nakku/utf8.h"
#include "ostrel/value_json.h"

namespace ostrel::db {

namespace {

using simdjson::ondemand::json_type;

bool IsWs(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The same bytes as in IsWs, as a set for trimming: the raw token texts simdjson returns may
// include the whitespace that follows them.
constexpr std::string_view kJsonSpace = " \t\n\r";

// An array index component: digits only, or "-1" for "append".
std::optional<long long> ParseIndex(std::string_view c) {
  // "-1" has to be matched before the checks below, which refuse a sign. from_chars itself accepts
  // a minus, so without them "-5" would pass as an index. Eighteen digits always fit a long long,
  // and the ptr test turns away mixed text such as "12a".
  if (c == "-1") return -1;
  if (c.empty() || c.size() > 18) return std::nullopt;
  long long n = 0;
  auto [ptr, ec] = std::from_chars(c.data(), c.data() + c.size(), n);
  if (ec != std::errc() || ptr != c.data() + c.size() || c[0] == '-' || c[0] == '+') return std::nullopt;
  return n;
}

// ---- A scanner over text already known to be valid JSON ----

std::size_t SkipWs(std::string_view s, std::size_t i) {
  while (i < s.size() && IsWs(s[i])) ++i;
  return i;
}

// i at the opening quote; returns the index after the closing quote.
std::size_t SkipString(std::string_view s, std::size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return s.size();
}

// Returns the index just past the value; i must be on its first byte, not on whitespace. Strings
// inside a container are skipped whole so that brackets in them do not count: [1,{"a":"]"}]
// starting at 0 gives 13.
std::size_t SkipValue(std::string_view s, std::size_t i) {
  if (i >= s.size()) return i;
  char c = s[i];
  if (c == '"') return SkipString(s, i);
  if (c == '{' || c == '[') {
    int depth = 0;
    while (i < s.size()) {
      char d = s[i];
      if (d == '"') {
        i = SkipString(s, i);
        continue;
      }
      if (d == '{' || d == '[') ++depth;
      if (d == '}' || d == ']') {
        // One counter serves both bracket kinds, which is enough because valid JSON closes them in
        // matching order.
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return i;
  }
  while (i < s.size() && !IsWs(s[i]) && s[i] != ',' && s[i] != '}' && s[i] != ']') ++i;
  return i;
}

uint32_t Hex4(std::string_view s, std::size_t i) {
  uint32_t v = 0;
  for (std::size_t k = i; k < i + 4 && k < s.size(); ++k) {
    char c = s[k];
    v <<= 4;
    if (c >= '0' && c <= '9')
      v |= c - '0';
    else if (c >= 'a' && c <= 'f')
      v |= c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      v |= c - 'A' + 10;
  }
  return v;
}

// The content of the string starting at the quote at i.
std::string Unescape(std::string_view s, std::size_t i) {
  std::string out;
  for (++i; i < s.size() && s[i] != '"'; ++i) {
    if (s[i] != '\\') {
      out += s[i];
      continue;
    }
    char e = s[++i];
    switch (e) {
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        uint32_t cp = Hex4(s, i + 1);
        i += 4;
        // i is now on the last hex digit of the first escape, so a second one occupies i + 1 to i
        // + 6, and the bound keeps that within the text.
        if (cp >= 0xD800 && cp < 0xDC00 && i + 6 < s.size() && s[i + 1] == '\\' && s[i + 2] == 'u') {
          uint32_t lo = Hex4(s, i + 3);
          if (lo >= 0xDC00 && lo < 0xE000) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            i += 6;
          }
        }
        // A surrogate without its partner has no UTF-8 form. An escape after it that did not pair
        // up has not been consumed and is decoded on its own in the next round.
        if (cp >= 0xD800 && cp < 0xE000) cp = 0xFFFD;
        nakku::AppendRune(out, cp);
        break;
      }
      // Covers the escaped quote, backslash and slash, which stand for themselves.
      default:
        out += e;
        break;
    }
  }
  return out;
}

// Offsets are into the scanned text, and value_end is one past the value. For an array element key
// stays empty and begin equals value_begin.
struct Member {
  std::size_t begin;  // the key's quote, or the element's first byte
  std::size_t value_begin;
  std::size_t value_end;
  std::string key;
};

struct Container {
  char kind;          // '{' or '['
  std::size_t open;   // the bracket
  std::size_t close;  // the closing bracket
  std::vector<Member> members;
};

// Lists the direct members only; nested containers are stepped over and read when a path descends
// into them. In {"a": 1, "b":2} the member a has begin 1 and its value at 6 to 7, b has begin 9
// and its value at 13 to 14, and close is 14.
Container ReadContainer(std::string_view s, std::size_t open) {
  Container c{s[open], open, 0, {}};
  const char close = c.kind == '{' ? '}' : ']';
  std::size_t i = SkipWs(s, open + 1);
  while (i < s.size() && s[i] != close) {
    Member m;
    m.begin = i;
    if (c.kind == '{') {
      m.key = Unescape(s, i);
      i = SkipWs(s, SkipString(s, i));
      i = SkipWs(s, i + 1);  // the colon
    }
    m.value_begin = i;
    m.value_end = SkipValue(s, i);
    c.members.push_back(std::move(m));
    i = SkipWs(s, c.members.back().value_end);
    if (i < s.size() && s[i] == ',') i = SkipWs(s, i + 1);
  }
  c.close = i;
  return c;
}

std::string QuoteKey(std::string_view key) {
  std::string out;
  base::AppendJSONString(out, key, false);
  return out;
}

// New structure for the components from idx on, ending in raw.
std::string Build(const std::vector<std::string>& comps, std::size_t idx, std::string_view raw) {
  // Works from the inside out: the components a and 2 with raw 1 give {"a":[null,null,1]}. For
  // "-1" the padding loop does not run, so appending to an array that does not exist yet gives one
  // element, as index 0 does.
  if (idx == comps.size()) return std::string(raw);
  auto index = ParseIndex(comps[idx]);
  std::string inner = Build(comps, idx + 1, raw);
  if (index) {
    std::string out = "[";
    for (long long k = 0; k < *index; ++k) out += "null,";
    return out + inner + "]";
  }
  return "{" + QuoteKey(comps[idx]) + ":" + inner + "}";
}

// Replaces the bytes from begin up to, not including, end. Equal bounds insert, and an empty text
// deletes.
struct Edit {
  std::size_t begin, end;
  std::string text;
};

std::string Apply(std::string_view s, const Edit& e) {
  std::string out;
  out.reserve(s.size() + e.text.size());
  out.append(s.substr(0, e.begin));
  out.append(e.text);
  out.append(s.substr(e.end));
  return out;
}

// Follows the path through what exists and returns the one edit needed; begin and end bound the
// value reached so far. When the components run out that value is replaced, and when a member is
// missing the rest of the path is built as new text. A scalar on the way is an error and is not
// overwritten.
base::Result<Edit> SetEdit(std::string_view s, std::size_t begin, std::size_t end,
                           const std::vector<std::string>& comps, std::size_t idx, std::string_view raw) {
  if (idx == comps.size()) return Edit{begin, end, std::string(raw)};
  char c = s[begin];
  if (c != '{' && c != '[') {
    return base::Fail(base::Errorf(
        "cannot set path component \"{}\": the value on the way is neither object nor array", comps[idx]));
  }
  Container box = ReadContainer(s, begin);
  const std::string& comp = comps[idx];
  // New members go directly behind the last value, ahead of any whitespace before the closing
  // bracket, so the layout of that bracket is kept.
  std::size_t insert_at = box.members.empty() ? box.open + 1 : box.members.back().value_end;
  std::string sep = box.members.empty() ? "" : ",";
  // The container decides what a component means: in an existing object "0" is a member name,
  // though Build would make an array for it. Of duplicate names the first is changed, the same one
  // GetJSONPath reads.
  if (box.kind == '{') {
    for (const Member& m : box.members) {
      if (m.key == comp) return SetEdit(s, m.value_begin, m.value_end, comps, idx + 1, raw);
    }
    return Edit{insert_at, insert_at, sep + QuoteKey(comp) + ":" + Build(comps, idx + 1, raw)};
  }
  auto index = ParseIndex(comp);
  if (!index)
    return base::Fail(base::Errorf("cannot set path component \"{}\" of an array: not an index", comp));
  if (*index >= 0 && static_cast<std::size_t>(*index) < box.members.size()) {
    const Member& m = box.members[*index];
    return SetEdit(s, m.value_begin, m.value_end, comps, idx + 1, raw);
  }
  std::string text = sep;
  // Fills the gap up to the index with nulls: setting index 4 in [1,2] inserts ",null,null," and
  // then the value. "-1" skips this and appends.
  if (*index > 0) {
    for (long long k = static_cast<long long>(box.members.size()); k < *index; ++k) text += "null,";
  }
  return Edit{insert_at, insert_at, text + Build(comps, idx + 1, raw)};
}

// Gives no edit when the path leads nowhere, which the caller treats as nothing to do. comps must
// hold a component at idx; SplitJSONPath returns at least one. "-1" matches no element here.
std::optional<Edit> DeleteEdit(std::string_view s, std::size_t begin, const std::vector<std::string>& comps,
                               std::size_t idx) {
  char c = s[begin];
  if (c != '{' && c != '[') return std::nullopt;
  Container box = ReadContainer(s, begin);
  const std::string& comp = comps[idx];
  std::optional<std::size_t> found;
  if (box.kind == '{') {
    for (std::size_t k = 0; k < box.members.size(); ++k) {
      if (box.members[k].key == comp) {
        found = k;
        break;
      }
    }
  } else if (auto index = ParseIndex(comp);
             index && *index >= 0 && static_cast<std::size_t>(*index) < box.members.size()) {
    found = static_cast<std::size_t>(*index);
  }
  if (!found) return std::nullopt;
  const Member& m = box.members[*found];
  if (idx + 1 < comps.size()) return DeleteEdit(s, m.value_begin, comps, idx + 1);
  // One comma has to go with the member. If another member follows, the cut runs up to its start:
  // removing index 1 from [1, 2, 3] cuts bytes 4 to 7 and leaves [1, 3]. For the last member the
  // cut starts at the end of the previous value instead, taking the comma before it.
  if (*found + 1 < box.members.size()) return Edit{m.begin, box.members[*found + 1].begin, ""};
  if (*found > 0) return Edit{box.members[*found - 1].value_end, m.value_end, ""};
  return Edit{m.begin, m.value_end, ""};
}

// Per thread because a simdjson parser must not be used by two threads at once. Each parse
// invalidates the elements of the one before, so callers must not keep them.
simdjson::dom::parser& DomParser() {
  thread_local simdjson::dom::parser parser;
  return parser;
}

// The text of any value at the ondemand cursor.
bool ReadValue(simdjson::ondemand::value v, JsonPathResult& r) {
  json_type t;
  if (v.type().get(t)) return false;
  switch (t) {
    case json_type::object: {
      simdjson::ondemand::object o;
      std::string_view raw;
      if (v.get_object().get(o) || o.raw_json().get(raw)) return false;
      r.kind = JsonKind::Object;
      r.raw = nakku::TrimAsciiRight(raw, kJsonSpace);
      break;
    }
    case json_type::array: {
      simdjson::ondemand::array a;
      std::string_view raw;
      if (v.get_array().get(a) || a.raw_json().get(raw)) return false;
      r.kind = JsonKind::Array;
      r.raw = nakku::TrimAsciiRight(raw, kJsonSpace);
      break;
    }
    case json_type::string: {
      // raw keeps the quotes and escapes as written, while str holds the decoded content.
      r.kind = JsonKind::String;
      r.raw = nakku::TrimAsciiRight(v.raw_json_token(), kJsonSpace);
      std::string_view str;
      if (v.get_string().get(str)) return false;
      r.str = str;
      break;
    }
    case json_type::number:
      r.kind = JsonKind::Number;
      r.raw = nakku::TrimAsciiRight(v.raw_json_token(), kJsonSpace);
      break;
    case json_type::boolean:
      r.kind = JsonKind::Bool;
      r.raw = nakku::TrimAsciiRight(v.raw_json_token(), kJsonSpace);
      if (v.get_bool().get(r.boolean)) return false;
      break;
    case json_type::null:
      r.kind = JsonKind::Null;
      r.raw = "null";
      break;
  }
  // Set last, so a read that fails halfway never claims a value.
  r.exists = true;
  return true;
}

}  // namespace

// A missing value and a JSON null both give the empty text; callers that must tell them apart need
// exists and kind.
std::string JsonPathResult::Text() const {
  if (!exists) return "";
  switch (kind) {
    case JsonKind::Null:
      return "";
    case JsonKind::Bool:
      return boolean ? "true" : "false";
    case JsonKind::String:
      return str;
    default:
      return raw;
  }
}

// A backslash makes the next byte literal, so a\.b.c gives "a.b" and "c". A backslash at the very
// end is kept as it is. Empty components are kept too: "a." gives "a" and "".
std::vector<std::string> SplitJSONPath(std::string_view path) {
  std::vector<std::string> comps;
  std::string cur;
  for (std::size_t i = 0; i < path.size(); ++i) {
    char c = path[i];
    if (c == '\\' && i + 1 < path.size()) {
      cur += path[++i];
    } else if (c == '.') {
      comps.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  comps.push_back(std::move(cur));
  return comps;
}

JsonPathResult GetJSONPath(std::string_view json, std::string_view path) {
  JsonPathResult result;
  if (path.empty()) return result;
  const std::vector<std::string> comps = SplitJSONPath(path);
  thread_local simdjson::ondemand::parser parser;
  // simdjson reads some bytes beyond the end of its input, so it needs a padded copy. That copy
  // dies on return, which is why the result must not hold views into it.
  simdjson::padded_string padded(json);
  simdjson::ondemand::document doc;
  if (parser.iterate(padded).get(doc)) return result;
  simdjson::ondemand::value cur;
  if (doc.get_value().get(cur)) return result;
  // cur moves one level down per component. The on-demand parser checks only what it passes, so an
  // error behind the value found may go unnoticed here.
  for (const std::string& comp : comps) {
    json_type t;
    if (cur.type().get(t)) return result;
    bool found = false;
    if (t == json_type::object) {
      simdjson::ondemand::object obj;
      if (cur.get_object().get(obj)) return result;
      for (auto field : obj) {
        std::string_view key;
        if (field.unescaped_key().get(key)) return result;
        if (key == comp) {
          if (field.value().get(cur)) return result;
          found = true;
          break;
        }
      }
    } else if (t == json_type::array) {
      auto index = ParseIndex(comp);
      // "-1" means append when setting and names no element when reading.
      if (!index || *index < 0) return result;
      simdjson::ondemand::array arr;
      if (cur.get_array().get(arr)) return result;
      long long n = 0;
      for (auto element : arr) {
        if (n++ == *index) {
          if (element.get(cur)) return result;
          found = true;
          break;
        }
      }
    }
    // Also reached when components are left over but cur is a scalar, since neither branch above
    // has run.
    if (!found) return result;
  }
  // ReadValue may have filled some fields before failing, so a fresh result is returned.
  if (!ReadValue(cur, result)) return JsonPathResult{};
  return result;
}

base::Result<std::vector<JsonMember>> ReadObjectMembers(std::string_view json) {
  // Validated up front because on-demand parsing would otherwise report a late error only after
  // walking the earlier members.
  if (!IsValidJSON(json)) return base::Fail(base::Error("invalid JSON"));
  thread_local simdjson::ondemand::parser parser;
  simdjson::padded_string padded(json);
  simdjson::ondemand::document doc;
  simdjson::ondemand::object obj;
  if (parser.iterate(padded).get(doc) || doc.get_object().get(obj)) {
    return base::Fail(base::Error("JSON text is not an object"));
  }
  std::vector<JsonMember> members;
  for (auto field : obj) {
    std::string_view key;
    simdjson::ondemand::value v;
    JsonPathResult r;
    if (field.unescaped_key().get(key) || field.value().get(v) || !ReadValue(v, r)) {
      return base::Fail(base::Error("invalid JSON object"));
    }
    // The key is a view into the parser's buffer and has to be copied. Members stay in text order,
    // duplicates included.
    members.push_back(JsonMember{std::string(key), r.kind, std::move(r.raw)});
  }
  return members;
}

bool IsValidJSON(std::string_view text) {
  simdjson::dom::element root;
  // The true lets simdjson copy the text into a padded buffer of its own, as a string_view
  // promises no readable bytes after its end.
  auto err = DomParser().parse(text.data(), text.size(), true).get(root);
  // A number simdjson cannot hold (integral digits beyond 64 bits) is still valid JSON.
  if (err == simdjson::NUMBER_ERROR) return DecodeValueJSON(text).has_value();
  return !err;
}

base::Result<std::string> SetJSONPathRaw(std::string_view json, std::string_view path,
                                         std::string_view raw_value) {
  if (path.empty()) return base::Fail(base::Error("path cannot be empty"));
  // The value is spliced in verbatim, so a malformed one would spoil the whole document.
  if (!IsValidJSON(raw_value)) return base::Fail(base::Error("the value to set is not valid JSON"));
  const std::vector<std::string> comps = SplitJSONPath(path);
  std::size_t begin = SkipWs(json, 0);
  // Blank text counts as no document yet: the structure is built from the path alone, and its
  // first component decides between object and array.
  if (begin == json.size()) return Build(comps, 0, raw_value);
  if (!IsValidJSON(json)) return base::Fail(base::Error("invalid JSON"));
  std::size_t end = SkipValue(json, begin);
  ASSIGN_OR_RETURN(Edit edit, SetEdit(json, begin, end, comps, 0, raw_value));
  return Apply(json, edit);
}

base::Result<std::string> EncodeJSONPathValue(const Value& v) {
  auto plain_float = [](double d) -> base::Result<std::string> {
    if (!std::isfinite(d)) return base::Fail(base::Error("cannot write a non-finite number as JSON"));
    // Fixed notation can be long: the largest double has 309 integral digits and the tiniest need
    // somewhat more than 320 decimals, so 400 bytes suffice. The shortest exact form is written,
    // 5.0 as "5" and 1e21 as a 1 with 21 zeros.
    char buf[400];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    std::string text(buf, end);
    return text;
  };
  if (const double* d = v.get_if<double>()) return plain_float(*d);
  // Widening shows the digits of the stored float: 0.1f is written as 0.10000000149011612.
  if (const float* f = v.get_if<float>()) return plain_float(static_cast<double>(*f));
  if (const std::string* s = v.get_if<std::string>()) {
    std::string out;
    base::AppendJSONString(out, *s, false);
    return out;
  }
  if (const Bytes* b = v.get_if<Bytes>()) {
    std::string out;
    base::AppendJSONString(out, b->data, false);
    return out;
  }
  return EncodeValueJSON(v);
}

base::Result<std::string> SetJSONPath(std::string_view json, std::string_view path, const Value& v) {
  ASSIGN_OR_RETURN(std::string raw, EncodeJSONPathValue(v));
  return SetJSONPathRaw(json, path, raw);
}

// Blank text and a path that matches nothing return the input unchanged. A container emptied by
// the removal stays: deleting a.b from {"a":{"b":1}} leaves {"a":{}}.
base::Result<std::string> DeleteJSONPath(std::string_view json, std::string_view path) {
  if (path.empty()) return base::Fail(base::Error("path cannot be empty"));
  std::size_t begin = SkipWs(json, 0);
  if (begin == json.size()) return std::string(json);
  if (!IsValidJSON(json)) return base::Fail(base::Error("invalid JSON"));
  auto edit = DeleteEdit(json, begin, SplitJSONPath(path), 0);
  if (!edit) return std::string(json);
  return Apply(json, *edit);
}

base::Result<std::string> CompactJSON(std::string_view text) {
  if (!IsValidJSON(text)) return base::Fail(base::Error("invalid JSON"));
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char c = text[i];
    if (IsWs(c)) {
      ++i;
      continue;
    }
    if (c != '"') {
      out += c;
      ++i;
      continue;
    }
    // Strings are taken whole, quotes included, because whitespace inside them is content.
    // Everything else is copied byte by byte, so numbers keep their spelling.
    std::size_t end = SkipString(text, i);
    base::AppendJSONTextEscapingHTML(out, text.substr(i, end - i));
    i = end;
  }
  return out;
}

base::Result<std::string> IndentJSON(std::string_view text) {
  if (!IsValidJSON(text)) return base::Fail(base::Error("invalid JSON"));
  std::string out;
  int depth = 0;
  auto newline = [&](int d) {
    out += '\n';
    out.append(static_cast<std::size_t>(d) * 2, ' ');
  };
  for (std::size_t i = 0; i < text.size();) {
    char c = text[i];
    if (IsWs(c)) {
      ++i;
    } else if (c == '"') {
      std::size_t end = SkipString(text, i);
      out.append(text.substr(i, end - i));
      i = end;
    } else if (c == '{' || c == '[') {
      // An empty container stays on one line as {} or [], even if the source had whitespace
      // between the brackets.
      std::size_t next = SkipWs(text, i + 1);
      if (next < text.size() && text[next] == (c == '{' ? '}' : ']')) {
        out += c;
        out += text[next];
        i = next + 1;
      } else {
        out += c;
        newline(++depth);
        i = next;
      }
    } else if (c == '}' || c == ']') {
      // The depth drops before the line break, so the closing bracket lines up with the line that
      // opened it.
      newline(--depth);
      out += c;
      ++i;
    } else if (c == ',') {
      out += ',';
      newline(depth);
      ++i;
    } else if (c == ':') {
      out += ": ";
      ++i;
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

}  // namespace ostrel::db
