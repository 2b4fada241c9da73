/*
 * Turns instants into RFC 3339 text and back. Writing adds the zone offset to the UTC seconds,
 * splits the sum into calendar fields and appends date, fraction and zone to the caller's string.
 * Parsing goes the other way: small readers check the text from left to right, each starting where
 * the last one ended, and the offset is subtracted at the end. Seconds are counted in 64 bits
 * apart from the nanoseconds, which leaves room for years that a 64-bit count of nanoseconds
 * cannot reach.
 */
#include "base/time_text.h"

#include <cstdint>
#include <cstdlib>

namespace base {
namespace {

struct Civil {
  int64_t year;
  unsigned month, day, hour, minute, second;
};

// Calendar fields of a count of seconds since the epoch (proleptic Gregorian calendar).
Civil ToCivil(int64_t secs) {
  int64_t days = secs / 86400;
  int64_t rem = secs % 86400;
  // Division truncates toward zero, so a time before 1970 leaves a negative remainder; borrowing a
  // day repairs it: -1 becomes day -1 and second 86399, 1969-12-31T23:59:59.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  const std::chrono::year_month_day ymd{std::chrono::sys_days{std::chrono::days{days}}};
  return {static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
          static_cast<unsigned>(rem / 3600), static_cast<unsigned>(rem / 60 % 60), static_cast<unsigned>(rem % 60)};
}

// Fills buf from the right with the low n digits, so small values get leading zeros (7 in two
// digits is "07"); n must not exceed 20.
void Digits(std::string& out, uint64_t v, int n) {
  char buf[20];
  for (int i = n - 1; i >= 0; --i) {
    buf[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  out.append(buf, static_cast<size_t>(n));
}

void AppendDate(std::string& out, const Civil& c) {
  if (c.year < 0) out += '-';
  Digits(out, static_cast<uint64_t>(std::llabs(c.year)), 4);
  out += '-';
  Digits(out, c.month, 2);
  out += '-';
  Digits(out, c.day, 2);
  out += 'T';
  Digits(out, c.hour, 2);
  out += ':';
  Digits(out, c.minute, 2);
  out += ':';
  Digits(out, c.second, 2);
}

void AppendFraction(std::string& out, int64_t nanos, int max_digits) {
  if (max_digits <= 0 || nanos == 0) return;
  if (max_digits > 9) max_digits = 9;
  char buf[9];
  // All nine places are laid out before cutting, which keeps leading zeros: 42000000 becomes
  // "042000000", and three digits of it give ".042".
  for (int i = 8; i >= 0; --i) {
    buf[i] = static_cast<char>('0' + nanos % 10);
    nanos /= 10;
  }
  int len = max_digits;
  while (len > 0 && buf[len - 1] == '0') --len;
  // 500 ns cut to three digits leaves only zeros, and then no point may be written either.
  if (len == 0) return;
  out += '.';
  out.append(buf, static_cast<size_t>(len));
}

void AppendZone(std::string& out, int64_t offset_secs) {
  const int64_t minutes = offset_secs / 60;
  if (minutes == 0) {
    out += 'Z';
    return;
  }
  out += minutes < 0 ? '-' : '+';
  // The sign is already out, so the split works on the magnitude: -330 minutes gives "-05:30".
  const uint64_t m = static_cast<uint64_t>(std::llabs(minutes));
  Digits(out, m / 60, 2);
  out += ':';
  Digits(out, m % 60, 2);
}

}  // namespace

void AppendRFC3339(std::string& out, const RFC3339Time& t, int max_fraction_digits) {
  AppendDate(out, ToCivil(t.unix_seconds + t.offset_seconds));
  AppendFraction(out, t.nanos, max_fraction_digits);
  AppendZone(out, t.offset_seconds);
}

std::string FormatRFC3339(const RFC3339Time& t, int max_fraction_digits) {
  std::string out;
  AppendRFC3339(out, t, max_fraction_digits);
  return out;
}

namespace {

// n decimal digits at pos; false when there are not.
bool ReadDigits(std::string_view s, size_t pos, size_t n, int* out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

struct Clock {
  int year, month, day, hour, minute, second;
};

// "2006-01-02T15:04:05" at the start of s.
bool ReadDateTime(std::string_view s, Clock& c) {
  // The 19 characters of date and time need at least one more for the zone; testing the size first
  // also keeps the fixed indexes below in bounds.
  return s.size() >= 20 && ReadDigits(s, 0, 4, &c.year) && s[4] == '-' && ReadDigits(s, 5, 2, &c.month) &&
         s[7] == '-' && ReadDigits(s, 8, 2, &c.day) && (s[10] == 'T' || s[10] == 't') &&
         ReadDigits(s, 11, 2, &c.hour) && s[13] == ':' && ReadDigits(s, 14, 2, &c.minute) && s[16] == ':' &&
         ReadDigits(s, 17, 2, &c.second);
}

// An optional fraction at pos; digits past the ninth are read and dropped.
bool ReadFraction(std::string_view s, size_t& pos, int32_t& nanos) {
  nanos = 0;
  if (pos >= s.size() || s[pos] != '.') return true;
  const size_t start = ++pos;
  // Worth of the next digit in nanoseconds; after nine digits the division reaches 0, so further
  // digits add nothing and nanos cannot overflow.
  int32_t scale = 100000000;
  while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
    nanos += (s[pos] - '0') * scale;
    scale /= 10;
    ++pos;
  }
  // A point needs at least one digit after it.
  return pos != start;
}

// "Z" or "+hh:mm"/"-hh:mm" ending the text at pos.
bool ReadZone(std::string_view s, size_t pos, int32_t& offset) {
  offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) return pos + 1 == s.size();
  if (pos >= s.size() || (s[pos] != '+' && s[pos] != '-')) return false;
  int oh = 0, om = 0;
  if (!ReadDigits(s, pos + 1, 2, &oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
      !ReadDigits(s, pos + 4, 2, &om) || oh > 23 || om > 59) {
    return false;
  }
  offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
  return pos + 6 == s.size();
}

}  // namespace

Result<RFC3339Time> ParseRFC3339(std::string_view s) {
  auto bad = [&]() { return Fail(Errorf("cannot parse \"{}\" as an RFC 3339 time", s)); };
  Clock c{};
  size_t pos = 19;
  RFC3339Time t;
  if (!ReadDateTime(s, c) || !ReadFraction(s, pos, t.nanos) || !ReadZone(s, pos, t.offset_seconds))
    return bad();
  const std::chrono::year_month_day ymd{std::chrono::year{c.year},
                                        std::chrono::month{static_cast<unsigned>(c.month)},
                                        std::chrono::day{static_cast<unsigned>(c.day)}};
  // Must precede the conversion to days, which needs a real date; it refuses February 30, and
  // second 60 too.
  if (!ymd.ok() || c.hour > 23 || c.minute > 59 || c.second > 59) return bad();
  const int64_t days = std::chrono::sys_days{ymd}.time_since_epoch().count();
  // Local time minus its offset is UTC: 02:00:00 at +02:00 is stored as 00:00:00.
  t.unix_seconds = days * 86400 + c.hour * 3600 + c.minute * 60 + c.second - t.offset_seconds;
  return t;
}

}  // namespace base
