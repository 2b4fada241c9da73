/*
 * Turns field values into index entry keys whose byte order follows the order of numbers and
 * texts, and takes such keys apart again. entryKeysFor joins prefix, encoded value, kSep and
 * document id; encodeIndexValue picks the encoding by the value's type. Numbers pass through
 * decimal text, so an integer and a float of equal value share a key. The splitting functions rely
 * on the value ending at the first kSep after the prefix.
 */
#include "ostrel/db/index_encoding.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <type_traits>

#include "nakku/utf8.h"
#include "ostrel/db/compare.h"
#include "ostrel/db/keys.h"
#include "ostrel/value_json.h"

namespace ostrel::db {

namespace {

constexpr std::string_view kAscending = "0123456789abcdefghijklmnopqrstuvwxyz";
// Looking a digit up here turns a larger digit into a smaller byte: 1 gives 'y', 2 gives 'x'.
constexpr std::string_view kReverse = "zyxwvutsrqponmlkjihgfedcba9876543210";

bool IsSignificant(char c) {
  return (c >= '1' && c <= '9') || (c >= 'a' && c <= 'z');
}

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  return 0;
}

// A text in an entry key holds no separator and does not start like the null and empty-list
// encodings, so that its end is the first separator after the prefix and two different texts
// never share a key: 0x1E is written as 0x1E 0x01, 0x1F as 0x1E 0x02 and a leading NUL as
// 0x00 0x01. Texts without these bytes (nearly all) are written as they are, and the byte
// order of texts is kept, so windows and prefixes over texts still hold.
bool NeedsEscape(std::string_view text) {
  return (!text.empty() && text[0] == '\0') || text.find_first_of("\x1E\x1F") != std::string_view::npos;
}

std::string EscapeKeyText(std::string text) {
  if (!NeedsEscape(text)) return text;
  std::string out;
  out.reserve(text.size() + 4);
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == kKeyEscape) {
      out += kKeyEscape;
      out += '\x01';
    } else if (c == kSep) {
      out += kKeyEscape;
      out += '\x02';
    } else if (c == '\0' && i == 0) {
      out += '\0';
      out += '\x01';
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

// Fixed notation keeps exponents out of lexEncodeDecimalText, which would count an 'e' as a digit.
// One zero stays after the point: 3.000000 gives 3.0.
std::string lexFloatDecimalText(double v) {
  std::string text = (v != 0 && std::fabs(v) < 1e-10) ? fmt::format("{:.20f}", v) : fmt::format("{:.6f}", v);
  if (text.find('.') != std::string::npos) {
    while (text.back() == '0') text.pop_back();
    if (text.back() == '.') text += '0';
  }
  return text;
}

// Writes a class digit, a length code and the significant digits, so comparing bytes compares
// numbers: 120 gives "7312", -120 gives "3wyx~", 0.05 gives "6y5".
std::string lexEncodeDecimalText(std::string_view s) {
  if (s.empty()) return "";
  std::size_t i = std::string_view::npos, e = 0;
  for (std::size_t k = 0; k < s.size(); ++k) {
    if (IsSignificant(s[k])) {
      if (i == std::string_view::npos) i = k;
      e = k + 1;
    }
  }
  // No significant digit means zero: 0 and -0.0 share "5", between the negative classes 3 and 4
  // and the positive 6 and 7.
  if (i == std::string_view::npos) return "5";
  const bool negative = s[0] == '-';
  const std::size_t p = s.find('.');
  // Counts the digits before the point, or for a pure fraction the zeros right after it: 3 for
  // 120, 1 for 0.05.
  std::size_t m;
  bool fraction;
  if (p == std::string_view::npos) {
    m = s.size() - i;
    fraction = false;
  } else if (p < i) {
    m = i - p - 1;
    fraction = true;
  } else {
    m = p - i;
    fraction = false;
  }
  std::string key;
  key += negative ? (fraction ? '4' : '3') : (fraction ? '6' : '7');
  // More digits make a positive number larger and a negative one smaller; more zeros after the
  // point do the reverse.
  const std::string_view table = (!negative && !fraction) || (negative && fraction) ? kAscending : kReverse;
  // Place 35 is kept as a continuation mark worth 34, so longer numbers still sort beyond shorter
  // ones: 40 gives "z6", above the "y" of 34.
  while (m > 34) {
    key += table[35];
    m -= 34;
  }
  key += table[m];
  for (std::size_t k = i; k < e; ++k) {
    if (s[k] == '.') continue;
    key += negative ? kReverse[DigitValue(s[k])] : s[k];
  }
  // '~' sorts above the digit codes, so -1 ("3yy~") comes after -1.5 ("3yyu~").
  if (negative) key += '~';
  return key;
}

base::Result<std::string> lexEncodeNumber(const Value& v) {
  return std::visit(
      [&v](const auto& x) -> base::Result<std::string> {
        using T = std::decay_t<decltype(x)>;
        // bool is an integral type in C++, so it must be refused before the next branch.
        if constexpr (std::is_same_v<T, bool>) {
          return base::Fail(base::Errorf("unsupported numeric type: {}", TypeName(v)));
        } else if constexpr (std::is_integral_v<T>) {
          return lexEncodeDecimalText(fmt::format("{}", x));
        } else if constexpr (std::is_floating_point_v<T>) {
          double d = static_cast<double>(x);
          if (!std::isfinite(d)) {
            return base::Fail(base::Errorf("unsupported numeric value: {}", FormatValue(v)));
          }
          return lexEncodeDecimalText(lexFloatDecimalText(d));
        } else if constexpr (std::is_same_v<T, JSONNumber>) {
          // Text without a point skips double, so long integers keep all their digits.
          if (x.text.find('.') == std::string::npos) return lexEncodeDecimalText(x.text);
          double d = 0;
          auto [ptr, ec] = std::from_chars(x.text.data(), x.text.data() + x.text.size(), d);
          if (ec != std::errc() || ptr != x.text.data() + x.text.size() || !std::isfinite(d)) {
            base::Error cause = base::Errorf("invalid syntax or out of range: \"{}\"", x.text);
            return base::Fail(base::Error::Wrap(cause, "failed to parse JSON number as float: "));
          }
          return lexEncodeDecimalText(lexFloatDecimalText(d));
        } else {
          return base::Fail(base::Errorf("unsupported numeric type: {}", TypeName(v)));
        }
      },
      v.storage());
}

// The closing separator keeps field "a" from matching the entries of "ab".
std::string makeIndexEntryPrefix(std::string_view collection, std::string_view field) {
  std::string p(kIndexEntryPrefix);
  p += collection;
  p += kSep;
  p += field;
  p += kSep;
  return p;
}

std::string LowerUnicode(std::string_view s) {
  return nakku::ToLower(nakku::ToValidUTF8(s));
}

base::Result<std::string> encodeIndexValue(const Value& v, IndexType type) {
  // The literals begin with a NUL, so their lengths must be given. 'N' is below '[', so nulls sort
  // before empty lists.
  if (v.is_null()) return std::string("\0NULL", 5);
  const List* list = extractSliceValues(v);
  if (list != nullptr && list->empty()) return std::string("\0[]", 3);
  if (const bool* b = v.get_if<bool>()) return std::string(*b ? "t" : "f");
  if (asNumber(v, nullptr) || v.is<JSONNumber>() || v.is<double>() || v.is<float>()) {
    auto key = lexEncodeNumber(v);
    if (key) return key;
    // NaN and infinities have no ordered form and are entered under their display text.
    return FormatValue(v);
  }
  if (const std::string* s = v.get_if<std::string>())
    return EscapeKeyText(type == IndexType::Text ? LowerUnicode(*s) : *s);
  if (const Bytes* b = v.get_if<Bytes>())
    return EscapeKeyText(type == IndexType::Text ? LowerUnicode(b->data) : b->data);
  return EncodeValueJSON(v);
}

std::string mustEncodeIndexValue(const Value& v, IndexType type) {
  auto r = encodeIndexValue(v, type);
  return r ? std::move(*r) : FormatValue(v);
}

// A filled list gives one key per element, repeats included: [1, 2] gives the values "711" and
// "712". An empty list gets a single key.
std::vector<std::string> entryKeysFor(std::string_view prefix, const Value& v, std::string_view id,
                                      IndexType type) {
  auto key = [&](const Value& element) {
    std::string k(prefix);
    k += mustEncodeIndexValue(element, type);
    k += kSep;
    k += id;
    return k;
  };
  std::vector<std::string> keys;
  const List* list = extractSliceValues(v);
  if (list != nullptr && !list->empty()) {
    keys.reserve(list->size());
    for (const Value& e : *list) keys.push_back(key(e));
  } else {
    keys.push_back(key(v));
  }
  return keys;
}

// True means only that the key may be of the older form: a text escaped today also holds
// kKeyEscape, and an id with a separator also adds a second one.
bool entryKeyPredatesEscaping(std::string_view prefix, std::string_view key) {
  if (!key.starts_with(prefix)) return false;
  std::string_view rest = key.substr(prefix.size());
  const size_t sep = rest.find(kSep);
  if (sep == std::string_view::npos) return false;
  std::string_view value = rest.substr(0, sep);
  if (value.find(kKeyEscape) != std::string_view::npos) return true;
  if (value.starts_with('\0') && value != std::string_view("\0NULL", 5) &&
      value != std::string_view("\0[]", 3))
    return true;
  return rest.find(kSep, sep + 1) != std::string_view::npos;
}

SplitIndexKey splitIndexKey(std::string_view prefix, std::string_view key) {
  // After a known prefix the first separator ends the value, so the id may hold separators itself.
  // Without one the last separator is used, which would cut such an id.
  if (!prefix.empty() && key.starts_with(prefix)) {
    std::string_view rest = key.substr(prefix.size());
    std::size_t sep = rest.find(kSep);
    if (sep == std::string_view::npos) return {std::string(rest), "", false};
    return {std::string(key.substr(0, prefix.size() + sep)), std::string(rest.substr(sep + 1)), true};
  }
  std::size_t sep = key.rfind(kSep);
  if (sep == std::string_view::npos) return {std::string(key), "", false};
  return {std::string(key.substr(0, sep)), std::string(key.substr(sep + 1)), true};
}

std::string getDocIDFromKey(std::string_view prefix, std::string_view key) {
  if (!prefix.empty() && key.starts_with(prefix)) {
    std::string_view rest = key.substr(prefix.size());
    std::size_t sep = rest.find(kSep);
    // The stale sweep keeps an entry whose id reads as empty.
    if (sep == std::string_view::npos) return "";
    return std::string(rest.substr(sep + 1));
  }
  return splitIndexKey(prefix, key).id;
}

// Follows a dotted path through nested maps: "a.b" over {a: {b: 1}} gives 1. A missing part, or a
// list or plain value in mid-path, gives a default Value.
Value ExtractValue(const DocumentMap& doc, std::string_view field) {
  if (field.find('.') == std::string_view::npos) {
    auto it = doc.find(field);
    return it == doc.end() ? Value() : it->second;
  }
  const DocumentMap* cur = &doc;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = field.find('.', start);
    std::string_view part =
        field.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    auto it = cur->find(part);
    if (it == cur->end()) return Value();
    if (dot == std::string_view::npos) return it->second;
    cur = it->second.get_if<Map>();
    if (cur == nullptr) return Value();
    start = dot + 1;
  }
}

}  // namespace ostrel::db
