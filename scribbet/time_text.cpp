/*
 * Turns points in time into fixed-width texts and day numbers, and reads line times back into
 * points in time. The writing functions share one path: Split cuts the time into whole seconds and
 * nanoseconds, then BreakDown gives the calendar fields of those seconds in UTC or local time. The
 * only state kept between calls is BreakDown's cache, which is per thread and so needs no lock.
 * ParseLineTime goes the other way through the C library and leaves that cache alone.
 */
#include "scribbet/time_text.h"

#include <cstdio>
#include <ctime>

namespace scribbet::detail {
namespace {

struct Broken {
  int year, month, day, hour, min, sec;
};

// Conversion to calendar fields, cached per thread for the last second asked: most lines of
// a busy logger fall into the same second, and local conversion is not cheap.
Broken BreakDown(int64_t secs, bool local) {
  struct Cache {
    int64_t secs = INT64_MIN;
    bool local = false;
    Broken b{};
  };
  // One slot for UTC and one for local time, so a thread that asks for both in turn keeps both.
  // INT64_MIN marks an empty slot: seconds cut from 64-bit nanoseconds never get that low.
  thread_local Cache cache[2];
  Cache& c = cache[local ? 1 : 0];
  if (c.secs == secs) return c.b;
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  if (local) {
    localtime_r(&tt, &tm);
  } else {
    gmtime_r(&tt, &tm);
  }
  c.secs = secs;
  c.b = {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
  return c.b;
}

void Split(TimePoint t, int64_t& secs, int64_t& nanos) {
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  secs = ns / 1000000000;
  nanos = ns % 1000000000;
  // Division rounds toward zero, so times before 1970 need a step down: -1 ns first gives 0 s and
  // -1 ns, then -1 s and 999999999 ns.
  if (nanos < 0) {
    nanos += 1000000000;
    secs -= 1;
  }
}

// Fills p from the right with the last n digits of v, zero-padded and without a terminator: 42
// with n = 3 becomes 042.
void Digits(char* p, int v, int n) {
  for (int i = n - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

}  // namespace

void AppendLineTime(std::string& out, TimePoint t, bool local) {
  int64_t secs, nanos;
  Split(t, secs, nanos);
  Broken b = BreakDown(secs, local);
  char buf[23];
  Digits(buf, b.year, 4);
  buf[4] = '-';
  Digits(buf + 5, b.month, 2);
  buf[7] = '-';
  Digits(buf + 8, b.day, 2);
  buf[10] = ' ';
  Digits(buf + 11, b.hour, 2);
  buf[13] = ':';
  Digits(buf + 14, b.min, 2);
  buf[16] = ':';
  Digits(buf + 17, b.sec, 2);
  buf[19] = '.';
  Digits(buf + 20, static_cast<int>(nanos / 1000000), 3);
  out.append(buf, sizeof buf);
}

std::string FileStamp(TimePoint t, bool local) {
  int64_t secs, nanos;
  Split(t, secs, nanos);
  Broken b = BreakDown(secs, local);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d-%02d-%02d", b.year, b.month, b.day, b.hour, b.min,
                b.sec);
  return buf;
}

int64_t DayKey(TimePoint t, bool local) {
  int64_t secs, nanos;
  Split(t, secs, nanos);
  Broken b = BreakDown(secs, local);
  return int64_t{b.year} * 10000 + b.month * 100 + b.day;
}

std::optional<TimePoint> ParseLineTime(std::string_view text, bool local) {
  if (text.size() < 19) return std::nullopt;
  std::tm tm{};
  int ms = 0;
  std::string s(text);
  int consumed = 0;
  // %n reports how many characters were read; requiring 19 turns down shorter forms such as
  // 2025-3-4 17:05:09.
  if (std::sscanf(s.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                  &tm.tm_min, &tm.tm_sec, &consumed) != 6 ||
      consumed != 19)
    return std::nullopt;
  if (s.size() > 19) {
    if (s.size() != 23 || s[19] != '.') return std::nullopt;
    for (size_t i = 20; i < 23; ++i) {
      if (s[i] < '0' || s[i] > '9') return std::nullopt;
      ms = ms * 10 + (s[i] - '0');
    }
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  std::time_t tt;
  if (local) {
    // -1 leaves it to mktime to find out whether daylight saving time applies.
    tm.tm_isdst = -1;
    tt = std::mktime(&tm);
  } else {
    tt = timegm(&tm);
  }
  if (tt == static_cast<std::time_t>(-1)) return std::nullopt;
  return std::chrono::system_clock::from_time_t(tt) + std::chrono::milliseconds(ms);
}

}  // namespace scribbet::detail
