#include "base/json_text.h"

#include <charconv>
#include <cmath>

namespace base {
namespace {

const char kHex[] = "0123456789abcdef";

void AppendU4(std::string& out, unsigned cp) {
  out += "\\u";
  out += kHex[(cp >> 12) & 0xF];
  out += kHex[(cp >> 8) & 0xF];
  out += kHex[(cp >> 4) & 0xF];
  out += kHex[cp & 0xF];
}

// Length of the valid UTF-8 sequence at s[i], or 0 when it is invalid.
size_t Utf8SeqLen(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t n = s.size() - i;
  auto cont = [&](size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return n >= 2 && cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (n < 3 || !cont(i + 1) || !cont(i + 2)) return 0;
    if (c == 0xE0 && b(i + 1) < 0xA0) return 0;  // overlong
    if (c == 0xED && b(i + 1) > 0x9F) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (n < 4 || !cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    if (c == 0xF0 && b(i + 1) < 0x90) return 0;  // overlong
    if (c == 0xF4 && b(i + 1) > 0x8F) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

constexpr bool IsHTMLSpecial(unsigned char c) {
  return c == '<' || c == '>' || c == '&';
}

// The ASCII characters written as they are, indexed [escape_html][c]: a table, since every
// log line scans its texts a byte at a time.
struct PlainBytes {
  bool plain[2][256] = {};
  constexpr PlainBytes() {
    for (int c = 0x20; c < 0x80; ++c) {
      plain[0][c] = c != '"' && c != '\\';
      plain[1][c] = plain[0][c] && !IsHTMLSpecial(static_cast<unsigned char>(c));
    }
  }
};
constexpr PlainBytes kPlainBytes;

inline bool IsPlain(unsigned char c, bool escape_html) {
  return kPlainBytes.plain[escape_html ? 1 : 0][c];
}

// U+2028 and U+2029 end lines in JavaScript; escaped when the text may land in a page.
bool IsLineSeparatorAt(std::string_view s, size_t i) {
  return i + 2 < s.size() && static_cast<unsigned char>(s[i]) == 0xE2 &&
         static_cast<unsigned char>(s[i + 1]) == 0x80 &&
         (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8;
}

void AppendLineSeparator(std::string& out, std::string_view s, size_t i) {
  AppendU4(out, 0x2028 | (static_cast<unsigned char>(s[i + 2]) & 1));
}

}  // namespace

void AppendJSONTextEscapingHTML(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size());
  // Bytes kept as they are go out in runs, between the characters that are escaped.
  size_t run = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    const bool special = IsHTMLSpecial(c);
    if (!special && !IsLineSeparatorAt(s, i)) continue;
    out.append(s.data() + run, i - run);
    if (special) {
      AppendU4(out, c);
    } else {
      AppendLineSeparator(out, s, i);
      i += 2;
    }
    run = i + 1;
  }
  out.append(s.data() + run, s.size() - run);
}

void AppendJSONString(std::string& out, std::string_view s, bool escape_html) {
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    // Plain characters go out in runs: one append per run instead of one per character.
    size_t run = i;
    while (run < s.size() && IsPlain(static_cast<unsigned char>(s[run]), escape_html)) ++run;
    if (run != i) {
      out.append(s.data() + i, run - i);
      i = run;
      if (i == s.size()) break;
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<': case '>': case '&':
          if (escape_html) AppendU4(out, c); else out += static_cast<char>(c);
          break;
        default:
          if (c < 0x20) AppendU4(out, c); else out += static_cast<char>(c);
      }
      i++;
      continue;
    }
    size_t len = Utf8SeqLen(s, i);
    if (len == 0) {
      out += "\xEF\xBF\xBD";  // U+FFFD
      i++;
      continue;
    }
    if (escape_html && len == 3 && IsLineSeparatorAt(s, i)) {
      AppendLineSeparator(out, s, i);
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out += '"';
}

void AppendJSONFloat(std::string& out, double v) {
  if (v == 0) v = 0;  // -0 reads back as the integer 0 everywhere: write what is read
  char buf[64];
  double a = std::fabs(v);
  auto fmt = (a == 0 || (a >= 1e-6 && a < 1e21)) ? std::chars_format::fixed : std::chars_format::scientific;
  auto res = std::to_chars(buf, buf + sizeof buf, v, fmt);
  out.append(buf, res.ptr);
}

void AppendJSONInt(std::string& out, int64_t v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

void AppendJSONUint(std::string& out, uint64_t v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

}  // namespace base
