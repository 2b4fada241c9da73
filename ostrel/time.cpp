#include "ostrel/time.h"

#include <fmt/format.h>

#include <ctime>

namespace ostrel {

namespace {

using std::chrono::days;
using std::chrono::sys_days;

constexpr int64_t kSecondsPerDay = 86400;

int64_t FloorDiv(int64_t a, int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

std::string Format(const Time& t, bool with_fraction) {
  int64_t local = t.unix_seconds + t.offset_seconds;
  int64_t day = FloorDiv(local, kSecondsPerDay);
  int64_t sec_of_day = local - day * kSecondsPerDay;
  std::chrono::year_month_day ymd{sys_days{days{day}}};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                sec_of_day / 3600, sec_of_day / 60 % 60, sec_of_day % 60);
  if (with_fraction && t.nanos != 0) {
    std::string digits = fmt::format("{:09}", t.nanos);
    while (digits.back() == '0') digits.pop_back();
    out += '.';
    out += digits;
  }
  if (t.offset_seconds == 0) {
    out += 'Z';
  } else {
    int32_t off = t.offset_seconds;
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    out += fmt::format("{}{:02}:{:02}", sign, off / 3600, off / 60 % 60);
  }
  return out;
}

bool Digits(std::string_view s, std::size_t pos, std::size_t n, int* out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

}  // namespace

Time Time::FromTimePoint(TimePoint tp, int32_t offset_seconds) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  Time t = FromUnixNanos(ns);
  t.offset_seconds = offset_seconds;
  return t;
}

Time Time::FromUnixNanos(int64_t ns) {
  Time t;
  t.unix_seconds = FloorDiv(ns, 1000000000);
  t.nanos = static_cast<int32_t>(ns - t.unix_seconds * 1000000000);
  t.offset_seconds = 0;
  return t;
}

Time Time::Now() {
  return FromTimePoint(std::chrono::system_clock::now());
}

Time Time::NowLocal() {
  Time t = Now();
  std::time_t secs = static_cast<std::time_t>(t.unix_seconds);
  std::tm tm{};
  if (localtime_r(&secs, &tm) != nullptr) t.offset_seconds = static_cast<int32_t>(tm.tm_gmtoff);
  return t;
}

TimePoint Time::ToTimePoint() const {
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::nanoseconds(UnixNanos())));
}

int64_t Time::UnixNanos() const {
  constexpr int64_t kMaxSeconds = INT64_MAX / 1000000000 - 1;
  if (unix_seconds > kMaxSeconds) return INT64_MAX;
  if (unix_seconds < -kMaxSeconds) return INT64_MIN;
  return unix_seconds * 1000000000 + nanos;
}

std::string FormatRFC3339(const Time& t) {
  return Format(t, true);
}
std::string FormatRFC3339Seconds(const Time& t) {
  return Format(t, false);
}

base::Result<Time> ParseRFC3339(std::string_view s) {
  auto bad = [&]() { return base::Fail(base::Errorf("cannot parse \"{}\" as an RFC 3339 time", s)); };
  int year, month, day, hour, minute, second;
  if (!Digits(s, 0, 4, &year) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, &month) || s[7] != '-' ||
      !Digits(s, 8, 2, &day) || (s[10] != 'T' && s[10] != 't') || !Digits(s, 11, 2, &hour) || s[13] != ':' ||
      !Digits(s, 14, 2, &minute) || s[16] != ':' || !Digits(s, 17, 2, &second)) {
    return bad();
  }
  std::size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return bad();
  }
  int32_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!Digits(s, pos + 1, 2, &oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !Digits(s, pos + 4, 2, &om) || oh > 23 || om > 59) {
      return bad();
    }
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  std::chrono::year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                                  std::chrono::day{static_cast<unsigned>(day)}};
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return bad();
  int64_t days_since_epoch = sys_days{ymd}.time_since_epoch().count();
  Time t;
  t.unix_seconds = days_since_epoch * kSecondsPerDay + hour * 3600 + minute * 60 + second - offset;
  t.nanos = static_cast<int32_t>(nanos);
  t.offset_seconds = offset;
  return t;
}

}  // namespace ostrel
