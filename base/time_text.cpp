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
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  const std::chrono::year_month_day ymd{std::chrono::sys_days{std::chrono::days{days}}};
  return {static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
          static_cast<unsigned>(rem / 3600), static_cast<unsigned>(rem / 60 % 60), static_cast<unsigned>(rem % 60)};
}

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
  for (int i = 8; i >= 0; --i) {
    buf[i] = static_cast<char>('0' + nanos % 10);
    nanos /= 10;
  }
  int len = max_digits;
  while (len > 0 && buf[len - 1] == '0') --len;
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
  const uint64_t m = static_cast<uint64_t>(std::llabs(minutes));
  Digits(out, m / 60, 2);
  out += ':';
  Digits(out, m % 60, 2);
}

}  // namespace

void AppendRFC3339(std::string& out, SysTime t, int max_fraction_digits, std::chrono::seconds utc_offset) {
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1000000000;
  int64_t nanos = ns % 1000000000;
  if (nanos < 0) {
    nanos += 1000000000;
    --secs;
  }
  AppendDate(out, ToCivil(secs + utc_offset.count()));
  AppendFraction(out, nanos, max_fraction_digits);
  AppendZone(out, utc_offset.count());
}

std::string FormatRFC3339(SysTime t, int max_fraction_digits, std::chrono::seconds utc_offset) {
  std::string out;
  AppendRFC3339(out, t, max_fraction_digits, utc_offset);
  return out;
}

}  // namespace base
