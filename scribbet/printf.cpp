/*
 * Renders printf-style formats from typed PrintfArg values and appends the result to a string;
 * mistakes in a format show up as %!... marks in the text instead of as errors. AppendPrintf scans
 * the format, collects flags, width and precision in a Spec and passes the verb with the next
 * argument to Render, which picks a formatter by verb and argument kind. Padding with spaces is
 * added afterwards in AppendPrintf, while zero padding of integers happens in IntText.
 * AppendFloatV offers the default float text on its own.
 */
#include "scribbet/printf.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "base/hex.h"
#include "base/quote.h"
#include "nakku/utf8.h"

namespace scribbet::detail {
namespace {

struct Spec {
  bool minus = false, plus = false, sharp = false, zero = false, space = false;
  // -1 stands for "not given", which differs from an explicit 0: a precision of 0 is a real
  // request.
  int width = -1;
  int prec = -1;
};

// Shortest round-trip digits of |v| and the decimal exponent of the first digit.
void ShortestDigits(double v, std::string& digits, int& exp10) {
  // For 1500 to_chars writes "1.5e+03", which is split into the digits "15" and the exponent 3.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  std::string_view text(buf, r.ptr - buf);
  size_t e = text.find('e');
  digits.clear();
  for (char c : text.substr(0, e))
    if (c != '.') digits += c;
  exp10 = std::atoi(std::string(text.substr(e + 1)).c_str());
}

void AppendExponent(std::string& out, int exp10) {
  out += 'e';
  out += exp10 < 0 ? '-' : '+';
  int a = std::abs(exp10);
  // The exponent has at least two digits: 7 becomes e+07 and 100 becomes e+100.
  if (a < 10) out += '0';
  out += std::to_string(a);
}

// Reduces the number to its significant digits and the exponent of the first one, then lays them
// out in exponent or plain form. A negative prec asks for the shortest digits that read back as
// the same value.
std::string FloatG(double v, int prec) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  std::string out;
  if (std::signbit(v)) out += '-';
  std::string digits;
  int exp10 = 0;
  // In shortest form the exponent notation starts at 6, so 150000 stays plain and 1500000 becomes
  // 1.5e+06.
  int eprec = 6;
  if (prec < 0) {
    ShortestDigits(v, digits, exp10);
  } else {
    if (prec == 0) prec = 1;
    char buf[512];
    // prec counts significant digits, one of which stands before the point. The exponent is taken
    // from the rounded text because rounding can raise it: 999.6 with prec 3 gives 1.00e+03, hence
    // the digit "1" and exponent 3.
    std::snprintf(buf, sizeof buf, "%.*e", prec - 1, std::fabs(v));
    std::string_view text(buf);
    size_t e = text.find('e');
    for (char c : text.substr(0, e))
      if (c != '.') digits += c;
    exp10 = std::atoi(buf + e + 1);
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    eprec = prec;
  }
  if (v == 0) exp10 = 0, digits = "0";
  if (exp10 < -4 || exp10 >= eprec) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    AppendExponent(out, exp10);
    return out;
  }
  // The point falls in one of three places. 0.0015 has digits "15" and exponent -3, so two zeros
  // follow "0."; 1500 has exponent 3 and gets two zeros at the end; 12.5 has digits "125" and
  // exponent 1 and is split after "12".
  if (exp10 < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exp10 - 1), '0');
    out += digits;
  } else if (static_cast<int>(digits.size()) <= exp10 + 1) {
    out += digits;
    out.append(static_cast<size_t>(exp10 + 1 - static_cast<int>(digits.size())), '0');
  } else {
    out.append(digits, 0, exp10 + 1);
    out += '.';
    out.append(digits, exp10 + 1);
  }
  return out;
}

std::string ValueText(const PrintfArg& a) {
  switch (a.kind) {
    case PrintfArg::Kind::kInt:
      return std::to_string(a.i);
    case PrintfArg::Kind::kUint:
      return std::to_string(a.u);
    case PrintfArg::Kind::kFloat:
      return FloatG(a.f, -1);
    case PrintfArg::Kind::kBool:
      return a.b ? "true" : "false";
    case PrintfArg::Kind::kString:
    case PrintfArg::Kind::kError:
      return std::string(a.s);
    case PrintfArg::Kind::kNil:
      return "<nil>";
    case PrintfArg::Kind::kNone:
      break;
  }
  return "";
}

std::string IntText(const PrintfArg& a, int base, bool upper, const Spec& sp) {
  bool neg = a.kind == PrintfArg::Kind::kInt && a.i < 0;
  // The negation is done in unsigned arithmetic because the magnitude of the smallest int64_t does
  // not fit in int64_t.
  uint64_t mag = a.kind == PrintfArg::Kind::kInt
                     ? (neg ? 0 - static_cast<uint64_t>(a.i) : static_cast<uint64_t>(a.i))
                     : a.u;
  // Base 2 needs the most room, up to 64 digits.
  char buf[80];
  auto r = std::to_chars(buf, buf + sizeof buf, mag, base);
  std::string digits(buf, r.ptr);
  if (upper) digits = nakku::AsciiUpper(digits);
  // For integers the precision is a minimum number of digits, filled up with leading zeros.
  if (sp.prec >= 0 && static_cast<int>(digits.size()) < sp.prec)
    digits.insert(0, static_cast<size_t>(sp.prec) - digits.size(), '0');
  std::string prefix;
  if (neg)
    prefix = "-";
  else if (sp.plus)
    prefix = "+";
  else if (sp.space)
    prefix = " ";
  if (sp.sharp) {
    if (base == 16) prefix += upper ? "0X" : "0x";
    // A leading zero from the precision, or the number 0 itself, already marks the text as octal.
    if (base == 8 && digits[0] != '0') prefix += "0";
    if (base == 2) prefix += "0b";
  }
  // Zeros go between the sign or prefix and the digits: -42 with width 6 gets three and becomes
  // -00042. Left alignment or an explicit precision turns this off.
  if (sp.zero && !sp.minus && sp.prec < 0 && sp.width > 0) {
    int pad = sp.width - static_cast<int>(prefix.size() + digits.size());
    if (pad > 0) digits.insert(0, static_cast<size_t>(pad), '0');
  }
  return prefix + digits;
}

std::string HexOfText(std::string_view s, bool upper, const Spec& sp) {
  std::string out;
  if (sp.sharp) out += upper ? "0X" : "0x";
  base::AppendHex(out, s, upper);
  return out;
}

// Puts the complaint into the output with the argument's type and value, so the value is not lost
// from the line.
std::string BadVerb(char verb, const PrintfArg& a) {
  std::string out = "%!";
  out += verb;
  out += '(';
  if (a.kind == PrintfArg::Kind::kNil) {
    out += "<nil>";
  } else {
    out += a.type;
    out += '=';
    out += ValueText(a);
  }
  out += ')';
  return out;
}

std::string FloatFixed(double v, char verb, const Spec& sp) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  int prec = sp.prec < 0 ? 6 : sp.prec;
  char fmtbuf[16];
  // Builds a format such as "%+.*f" for snprintf. The width is left out because AppendPrintf pads
  // the finished text.
  std::snprintf(fmtbuf, sizeof fmtbuf, "%%%s%s.*%c", sp.plus ? "+" : "", sp.space ? " " : "", verb);
  char buf[512];
  std::snprintf(buf, sizeof buf, fmtbuf, prec, v);
  return buf;
}

std::string Render(char verb, const PrintfArg& a, const Spec& sp) {
  using K = PrintfArg::Kind;
  bool is_int = a.kind == K::kInt || a.kind == K::kUint;
  bool is_text = a.kind == K::kString || a.kind == K::kError;
  switch (verb) {
    case 'v':
      if (a.kind == K::kFloat) {
        std::string t = FloatG(a.f, sp.prec);
        if (sp.plus && a.f >= 0) t.insert(0, "+");
        return t;
      }
      if (is_int) return IntText(a, 10, false, sp);
      return ValueText(a);
    case 's':
    case 'w': {
      std::string t = is_text ? std::string(a.s)
                              : (a.kind == K::kNil ? "%!" + std::string(1, verb) + "(<nil>)" : ValueText(a));
      // The verb s takes only text and nil, whereas w also prints numbers and bools as their plain
      // text.
      if (!is_text && a.kind != K::kNil && verb == 's') return BadVerb(verb, a);
      if (sp.prec >= 0 && static_cast<int>(t.size()) > sp.prec) t.resize(static_cast<size_t>(sp.prec));
      return t;
    }
    case 'q':
      if (is_text) return base::QuoteText(a.s);
      if (is_int) return "'" + std::string(1, static_cast<char>(a.i)) + "'";
      return BadVerb(verb, a);
    case 'd':
      if (is_int) return IntText(a, 10, false, sp);
      return BadVerb(verb, a);
    case 'x':
    case 'X':
      if (is_int) return IntText(a, 16, verb == 'X', sp);
      if (is_text) return HexOfText(a.s, verb == 'X', sp);
      return BadVerb(verb, a);
    case 'o':
      if (is_int) return IntText(a, 8, false, sp);
      return BadVerb(verb, a);
    case 'b':
      if (is_int) return IntText(a, 2, false, sp);
      return BadVerb(verb, a);
    case 'c':
      if (is_int)
        return std::string(1, static_cast<char>(a.kind == K::kInt ? a.i : static_cast<int64_t>(a.u)));
      return BadVerb(verb, a);
    case 't':
      if (a.kind == K::kBool) return a.b ? "true" : "false";
      return BadVerb(verb, a);
    case 'f':
    case 'F':
    case 'e':
    case 'E':
      // F and f differ only in the case of infinities and NaN, which FloatFixed writes itself, so
      // F can be treated as f.
      if (a.kind == K::kFloat) return FloatFixed(a.f, verb == 'F' ? 'f' : verb, sp);
      if (is_int) return BadVerb(verb, a);
      return BadVerb(verb, a);
    case 'g':
    case 'G':
      if (a.kind == K::kFloat) return FloatG(a.f, sp.prec);
      return BadVerb(verb, a);
    default:
      return BadVerb(verb, a);
  }
}

}  // namespace

// Gives the text that a plain %v gives for a float.
void AppendFloatV(std::string& out, double v) {
  out += FloatG(v, -1);
}

namespace {

// Steps over one of hh h ll l L j z t at i; true when there was one.
bool SkipLengthModifier(std::string_view format, size_t& i) {
  if (i >= format.size()) return false;
  const char c = format[i];
  // The doubled forms are tested first; otherwise the second h or l would be taken for the verb.
  if ((c == 'h' || c == 'l') && i + 1 < format.size() && format[i + 1] == c) {
    i += 2;
    return true;
  }
  if (c == 'h' || c == 'l' || c == 'L' || c == 'j' || c == 'z' || c == 't') {
    ++i;
    return true;
  }
  return false;
}

}  // namespace

void AppendPrintf(std::string& out, std::string_view format, std::span<const PrintfArg> args) {
  // Index of the next unused argument. It can run past the end when a '*' finds no argument, so
  // the checks below compare by order, not equality.
  size_t next = 0;
  size_t i = 0;
  while (i < format.size()) {
    char c = format[i];
    if (c != '%') {
      size_t j = format.find('%', i);
      if (j == std::string_view::npos) j = format.size();
      out.append(format.substr(i, j - i));
      i = j;
      continue;
    }
    ++i;
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    Spec sp;
    // Flags may come in any order and number. A leading 0 is consumed here as a flag, so "%08d"
    // leaves 8 as the width.
    for (; i < format.size(); ++i) {
      char f = format[i];
      if (f == '-')
        sp.minus = true;
      else if (f == '+')
        sp.plus = true;
      else if (f == '#')
        sp.sharp = true;
      else if (f == '0')
        sp.zero = true;
      else if (f == ' ')
        sp.space = true;
      else
        break;
    }
    // Reads a number or a '*', which takes its value from the arguments. A '*' uses up one
    // argument even when that is not a signed integer, and dst then keeps its value.
    auto read_num = [&](int& dst) {
      if (i < format.size() && format[i] == '*') {
        ++i;
        if (next < args.size() && args[next].kind == PrintfArg::Kind::kInt)
          dst = static_cast<int>(args[next].i);
        ++next;
        return;
      }
      int n = -1;
      while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
        n = (n < 0 ? 0 : n * 10) + (format[i] - '0');
        ++i;
      }
      if (n >= 0) dst = n;
    };
    read_num(sp.width);
    if (i < format.size() && format[i] == '.') {
      ++i;
      // A point without digits means precision 0, so "%.f" prints 3.7 as 4.
      sp.prec = 0;
      read_num(sp.prec);
    }
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    // C length modifiers (%lld, %zu, %hd, ...) say nothing an argument's own type does not:
    // they are skipped, and after one the C integer verbs u and i read as d.
    const bool sized = SkipLengthModifier(format, i);
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = format[i++];
    // Without a length modifier u and i are not converted and end up as bad verbs in Render.
    if (sized && (verb == 'u' || verb == 'i')) verb = 'd';
    // A literal percent sign takes no argument.
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (next >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    std::string text = Render(verb, args[next++], sp);
    // The width counts bytes. "%5d" with 42 gets three spaces in front, "%-5d" gets them behind,
    // and an integer already filled with zeros leaves nothing to pad.
    int pad = sp.width - static_cast<int>(text.size());
    if (pad > 0) {
      if (sp.minus) {
        text.append(static_cast<size_t>(pad), ' ');
      } else {
        text.insert(0, static_cast<size_t>(pad), ' ');
      }
    }
    out += text;
  }
  // Arguments the format did not use are listed at the end, separated by commas, so a surplus
  // value still shows in the output.
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      if (args[k].kind == PrintfArg::Kind::kNil) {
        out += "<nil>";
      } else {
        out += args[k].type;
        out += '=';
        out += ValueText(args[k]);
      }
    }
    out += ')';
  }
}

}  // namespace scribbet::detail
