/*
 * Compares, equates and renders dynamic values. Ordering first tries a shortcut for pairs with a
 * 64-bit float, then compares the classes of the two values, and only within one class looks at
 * the contents: numbers through their numeric view, texts bytewise, the last class through its
 * rendered text. Equality follows the same path but settles the last class by JSON. Sort keys
 * reduce a list to one element with the same ordering, so a change to the ordering reaches
 * conditions and sorts alike. The functions keep no state between calls.
 */
#include "ostrel/db/compare.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "ostrel/time.h"
#include "ostrel/value_json.h"

namespace ostrel::db {

namespace {

// Succeeds only when the whole text is consumed: "12x" reads 12 but leaves the "x" and fails. A
// value too large for T fails too, which lets the caller go on to a wider type.
template <typename T>
bool FullFromChars(std::string_view s, T& out) {
  if (s.empty()) return false;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && ptr == s.data() + s.size();
}

// Tries int64, then uint64, then double. "18446744073709551615" overflows int64 and becomes
// kUnsigned; "1.5e3" stops the integer readings at the dot and becomes the float 1500. On failure
// *out stays untouched.
bool NumberFromText(std::string_view s, Numeric* out) {
  int64_t i;
  // A leading "+" is accepted as a sign of the signed reading, as integer parsers usually do.
  std::string_view signed_text = (!s.empty() && s[0] == '+') ? s.substr(1) : s;
  if (!signed_text.empty() && signed_text[0] != '-' && signed_text[0] != '+' &&
      FullFromChars(signed_text, i)) {
    *out = Numeric{Numeric::kSigned, i, 0, 0};
    return true;
  }
  // from_chars reads the minus sign itself. A negative number below the int64 range fails here, is
  // kept out of the unsigned reading and ends up as a float.
  if (!s.empty() && s[0] == '-' && FullFromChars(s, i)) {
    *out = Numeric{Numeric::kSigned, i, 0, 0};
    return true;
  }
  uint64_t u;
  if (!s.empty() && s[0] != '-' && s[0] != '+' && FullFromChars(s, u)) {
    // kUnsigned is reserved for values above INT64_MAX; Numeric::compare relies on that.
    if (u <= static_cast<uint64_t>(INT64_MAX)) {
      *out = Numeric{Numeric::kSigned, static_cast<int64_t>(u), 0, 0};
    } else {
      *out = Numeric{Numeric::kUnsigned, 0, u, 0};
    }
    return true;
  }
  double f;
  std::string_view float_text = (!s.empty() && s[0] == '+') ? s.substr(1) : s;
  // A text beyond the range of a double, such as "1e999", fails here as well, so it is no number
  // and lands in class 6.
  if (FullFromChars(float_text, f)) {
    *out = Numeric{Numeric::kFloat, 0, 0, f};
    return true;
  }
  return false;
}

double AsDouble(const Numeric& n) {
  switch (n.kind) {
    case Numeric::kSigned:
      return static_cast<double>(n.i);
    case Numeric::kUnsigned:
      return static_cast<double>(n.u);
    case Numeric::kFloat:
      return n.f;
  }
  return 0;
}

// compare() may return any negative or positive number, while callers promise exactly -1, 0 or 1.
int Bytewise(std::string_view a, std::string_view b) {
  int c = a.compare(b);  // char_traits<char> compares as unsigned bytes
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// The view points into v, so v must outlive it.
std::string_view TextBytes(const Value& v) {
  if (const auto* s = v.get_if<std::string>()) return *s;
  if (const auto* b = v.get_if<Bytes>()) return b->data;
  return {};
}

// The shortest digits of v in %v form: decimal while -4 <= exponent < 6, else d.ddde±XX.
template <typename F>
std::string FormatFloat(F v) {
  // NaN and infinities must leave early: their scientific text has no "e", and the exponent lookup
  // below depends on one.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, end);
  auto epos = sci.find('e');
  // 1e6 gives "1e+06", exponent 6, and is returned as it is; 123456.0 gives "1.23456e+05",
  // exponent 5, and is printed again in fixed form as "123456".
  int exp = std::atoi(sci.c_str() + epos + 1);
  if (exp < -4 || exp >= 6) return sci;  // to_chars already writes a sign and two digits at least
  auto [fend, fec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, fend);
}

// Go-style rendering of a time point in UTC: "2006-01-02 15:04:05.999999999 +0000 UTC".
std::string FormatTime(TimePoint t) {
  std::string s = FormatRFC3339(Time::FromTimePoint(t));
  // Position 10 holds the "T" between date and time: "1970-01-01T00:00:01.5Z" becomes "1970-01-01
  // 00:00:01.5 +0000 UTC".
  s[10] = ' ';
  s.pop_back();  // the "Z"
  return s + " +0000 UTC";
}

// Appends to out and calls itself for the elements of lists and maps. The bool branch has to
// precede the integral one, because bool is an integral type and would otherwise print as a
// number.
void Render(std::string& out, const Value& v) {
  std::visit(
      [&out](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          out += "<nil>";
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
          out += FormatFloat(x);
        } else if constexpr (std::is_integral_v<T>) {
          out += fmt::format("{}", x);
        } else if constexpr (std::is_same_v<T, JSONNumber>) {
          out += x.text;
        } else if constexpr (std::is_same_v<T, std::string>) {
          out += x;
        } else if constexpr (std::is_same_v<T, Bytes>) {
          out += '[';
          for (std::size_t i = 0; i < x.data.size(); ++i) {
            if (i > 0) out += ' ';
            // Without the cast to uint8_t, bytes from 0x80 up could print as negative numbers
            // where char is signed.
            out += fmt::format("{}", static_cast<unsigned>(static_cast<uint8_t>(x.data[i])));
          }
          out += ']';
        } else if constexpr (std::is_same_v<T, TimePoint>) {
          out += FormatTime(x);
        } else if constexpr (std::is_same_v<T, List>) {
          out += '[';
          bool first = true;
          for (const Value& e : x) {
            if (!first) out += ' ';
            first = false;
            Render(out, e);
          }
          out += ']';
        } else if constexpr (std::is_same_v<T, Map>) {
          out += "map[";
          bool first = true;
          for (const auto& [k, e] : x) {
            if (!first) out += ' ';
            first = false;
            out += k;
            out += ':';
            Render(out, e);
          }
          out += ']';
        }
      },
      v.storage());
}

}  // namespace

int Numeric::compare(const Numeric& a, const Numeric& b) {
  if (a.kind == kFloat || b.kind == kFloat) {
    // Large integers lose digits here: 9007199254740993 becomes 9007199254740992 and so equals
    // that float.
    double x = AsDouble(a), y = AsDouble(b);
    if (x < y) return -1;
    if (x > y) return 1;
    return 0;
  }
  if (a.kind == kUnsigned) {
    if (b.kind == kUnsigned) return a.u < b.u ? -1 : (a.u > b.u ? 1 : 0);
    // A kUnsigned value lies above the int64 range, so it exceeds every kSigned one without a look
    // at the digits.
    return 1;
  }
  if (b.kind == kUnsigned) return -1;
  return a.i < b.i ? -1 : (a.i > b.i ? 1 : 0);
}

// out may be null when only the answer matters, as in valueClass, and is written only on success.
bool asNumber(const Value& v, Numeric* out) {
  Numeric n;
  bool ok = std::visit(
      [&n](const auto& x) -> bool {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, bool>) {
          return false;
        } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
          n = Numeric{Numeric::kSigned, x, 0, 0};
          return true;
        } else if constexpr (std::is_integral_v<T>) {
          // Small unsigned values are stored as kSigned, so uint64 7 and int64 7 get the same view
          // and compare equal.
          if (static_cast<uint64_t>(x) <= static_cast<uint64_t>(INT64_MAX)) {
            n = Numeric{Numeric::kSigned, static_cast<int64_t>(x), 0, 0};
          } else {
            n = Numeric{Numeric::kUnsigned, 0, static_cast<uint64_t>(x), 0};
          }
          return true;
        } else if constexpr (std::is_floating_point_v<T>) {
          n = Numeric{Numeric::kFloat, 0, 0, static_cast<double>(x)};
          return true;
        } else if constexpr (std::is_same_v<T, JSONNumber>) {
          return NumberFromText(x.text, &n);
        } else {
          return false;
        }
      },
      v.storage());
  if (ok && out != nullptr) *out = n;
  return ok;
}

int valueClass(const Value& v) {
  if (v.is_null()) return 0;
  if (v.is<bool>()) return 2;
  if (v.is<TimePoint>()) return 5;
  if (v.is<Bytes>() || v.is<std::string>()) return 4;
  // Texts have been sorted out above, so a string "12" stays class 4; only a JSONNumber has its
  // text parsed here. One that does not parse falls through to class 6.
  if (asNumber(v, nullptr)) return 3;
  if (const List* l = extractSliceValues(v)) return l->empty() ? 1 : 6;
  return 6;
}

namespace {

// A float against a float or a plain integer (a decoded body number against a condition's value,
// the usual pair) compares as two floats, as Numeric::compare does; false for any other pair.
bool floatPair(const Value& a, const Value& b, double& x, double& y) {
  // A shortcut that must give the same result as the class 3 path. Pairs without a double, and
  // pairs with a 32-bit float, another integer width or a JSONNumber, take the long way. x and y
  // are meaningful only when it returns true.
  const double* fa = a.get_if<double>();
  const double* fb = b.get_if<double>();
  if (fa == nullptr && fb == nullptr) return false;
  auto as = [](const Value& v, const double* f, double& out) {
    if (f != nullptr) {
      out = *f;
    } else if (const auto* i = v.get_if<int32_t>()) {
      out = *i;
    } else if (const auto* l = v.get_if<int64_t>()) {
      out = static_cast<double>(*l);
    } else {
      return false;
    }
    return true;
  };
  return as(a, fa, x) && as(b, fb, y);
}

}  // namespace

int compareValues(const Value& a, const Value& b) {
  if (double x, y; floatPair(a, b, x, y)) return x < y ? -1 : (x > y ? 1 : 0);
  int ca = valueClass(a), cb = valueClass(b);
  if (ca != cb) return ca < cb ? -1 : 1;
  switch (ca) {
    case 0:
    case 1:
      return 0;
    case 2: {
      bool x = *a.get_if<bool>(), y = *b.get_if<bool>();
      return x == y ? 0 : (x ? 1 : -1);
    }
    case 3: {
      Numeric x, y;
      // The result can be ignored, since class 3 already means that asNumber succeeds.
      asNumber(a, &x);
      asNumber(b, &y);
      return Numeric::compare(x, y);
    }
    case 4:
      return Bytewise(TextBytes(a), TextBytes(b));
    case 5: {
      TimePoint x = *a.get_if<TimePoint>(), y = *b.get_if<TimePoint>();
      return x < y ? -1 : (x > y ? 1 : 0);
    }
    default:
      return Bytewise(FormatValue(a), FormatValue(b));
  }
}

bool compareEqual(const Value& a, const Value& b) {
  // Written without == so that NaN equals every number here too, in step with compareValues.
  if (double x, y; floatPair(a, b, x, y)) return !(x < y) && !(x > y);
  int ca = valueClass(a), cb = valueClass(b);
  if (ca != cb) return false;
  if (ca <= 1) return true;
  if (ca <= 5) return compareValues(a, b) == 0;
  // Rendered text is too loose for equality: the list of "a b" and the list of "a" and "b" both
  // render as "[a b]", so compareValues gives 0, while their JSON differs. A value that cannot be
  // encoded equals nothing, not even itself.
  auto ja = EncodeValueJSON(a);
  auto jb = EncodeValueJSON(b);
  return ja && jb && *ja == *jb;
}

Value sortKey(const Value& v, SortOrder order) {
  const List* list = extractSliceValues(v);
  if (list == nullptr || list->empty()) return v;
  const Value* best = &(*list)[0];
  for (std::size_t i = 1; i < list->size(); ++i) {
    int c = compareValues((*list)[i], *best);
    // The strict comparison keeps the earlier of two equal elements. For [3, 1, 2], ascending
    // picks 1 and descending 3.
    if (order == SortOrder::Descending ? c > 0 : c < 0) best = &(*list)[i];
  }
  return *best;
}

// The pointer leads into v and is valid only while v lives unchanged.
const List* extractSliceValues(const Value& v) {
  return v.get_if<List>();
}

std::string FormatValue(const Value& v) {
  std::string out;
  Render(out, v);
  return out;
}

}  // namespace ostrel::db
