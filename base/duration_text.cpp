/*
 * Converts between nanosecond counts and text such as "1h2m3.5s". DurationText works in integers,
 * so its output is exact to the nanosecond, while ParseDuration sums number and unit pairs in long
 * double and converts at the end.
 */
#include "base/duration_text.h"

#include <cmath>
#include <cstdint>
#include <string_view>

#include <fmt/format.h>

namespace base {
namespace {

// "v" with the digits after the point of frac (prec digits) and trailing zeros dropped.
std::string WithFraction(uint64_t whole, uint64_t frac, int prec) {
  std::string out = std::to_string(whole);
  if (frac == 0) return out;
  // Zero-padding to prec keeps the place value: 50 with prec 3 becomes "050" and then "05", not
  // "5".
  std::string digits = fmt::format("{:0{}}", frac, prec);
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  return out + "." + digits;
}

}  // namespace

std::string DurationText(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  // INT64_MIN has no positive int64_t counterpart, so 1 is added before negating and given back in
  // unsigned arithmetic.
  uint64_t u = neg ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);
  std::string out;
  if (u < 1000000000ULL) {
    // Below one second: the largest unit that keeps a whole part.
    if (u < 1000) {
      out = std::to_string(u) + "ns";
    } else if (u < 1000000) {
      out = WithFraction(u / 1000, u % 1000, 3) + "\xC2\xB5s";
    } else {
      out = WithFraction(u / 1000000, u % 1000000, 6) + "ms";
    }
  } else {
    uint64_t secs = u / 1000000000ULL;
    uint64_t frac = u % 1000000000ULL;
    uint64_t h = secs / 3600, m = (secs / 60) % 60, s = secs % 60;
    if (h > 0) out += std::to_string(h) + "h";
    // Minutes appear after hours even when zero: 7203 s gives h 2, m 0, s 3, so "2h0m3s".
    if (h > 0 || m > 0) out += std::to_string(m) + "m";
    out += WithFraction(s, frac, 9) + "s";
  }
  return neg ? "-" + out : out;
}

// Writes out only on success. Units may come in any order and repeat, their values adding up:
// "1m30s" is 60e9 + 30e9 ns.
bool ParseDuration(std::string_view text, std::chrono::nanoseconds& out) {
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit, with or without a sign.
  if (s == "0") {
    out = std::chrono::nanoseconds(0);
    return true;
  }
  if (s.empty()) return false;
  long double total = 0;
  while (!s.empty()) {
    size_t i = 0;
    bool digits = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, digits = true;
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, digits = true;
    }
    // Must precede stold, which throws when given text without digits, such as ".".
    if (!digits) return false;
    long double value = std::stold(std::string(s.substr(0, i)));
    s.remove_prefix(i);
    size_t u = 0;
    while (u < s.size() && !(s[u] >= '0' && s[u] <= '9') && s[u] != '.') ++u;
    std::string_view unit = s.substr(0, u);
    s.remove_prefix(u);
    long double scale;
    if (unit == "ns") scale = 1;
    else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") scale = 1e3;
    else if (unit == "ms") scale = 1e6;
    else if (unit == "s") scale = 1e9;
    else if (unit == "m") scale = 60e9;
    else if (unit == "h") scale = 3600e9;
    else return false;
    total += value * scale;
    // Stays below the int64_t maximum of about 9.22e18, so the cast below fits with either sign.
    // That cast drops fractions of a nanosecond.
    if (total > 9.2e18L) return false;
  }
  out = std::chrono::nanoseconds(static_cast<int64_t>(neg ? -total : total));
  return true;
}

}  // namespace base
