/*
 * Turns a spec text into a Schedule that computes activation times. ParseSchedule settles the
 * zone, from a prefix or the caller, then sends texts starting with "@" to ParseDescriptor and
 * reads the others as five fields, each reduced to a bitset of allowed values. FieldSchedule
 * searches civil time in the zone for a minute whose bits fit; EverySchedule adds a duration. The
 * first error found ends the parse and is returned as text.
 */
#include "movrit/jobs/cron_spec.h"

#include <date/tz.h>
#include <fmt/format.h>

#include <array>
#include <bitset>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/duration_text.h"
#include "nakku/utf8.h"

namespace movrit::jobs {
namespace {

using namespace std::chrono;

struct FieldRange {
  int min;
  int max;
  std::array<std::string_view, 13> names;  // names[i] is the value min + i; empty: no names
  std::string_view field = {};             // what the errors of the field call it
};

constexpr FieldRange kMinutes{0, 59, {}, "minute"};
constexpr FieldRange kHours{0, 23, {}, "hour"};
constexpr FieldRange kDays{1, 31, {}, "day of month"};
constexpr FieldRange kMonths{
    1, 12, {"jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"}, "month"};
// 7 is Sunday as well as 0.
constexpr FieldRange kWeekdays{0, 7, {"sun", "mon", "tue", "wed", "thu", "fri", "sat"}, "day of week"};

using Bits = std::bitset<64>;

// Keeps empty pieces: "1,,2" gives "1", "" and "2". The result has at least one element, which
// lets ParseItem read parts[0] and bounds[0] unchecked; ParseValue refuses the empty ones.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t end = s.find(sep, start);
    out.push_back(s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

// Runs of blanks count as one separator. The views point into s, and ParseSchedule computes an
// offset from that.
std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    size_t start = i;
    while (i < s.size() && s[i] != ' ' && s[i] != '\t') ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

base::Result<int> ParseValue(std::string_view text, const FieldRange& r) {
  const std::string lower = nakku::AsciiLower(text);
  for (size_t i = 0; i < r.names.size(); ++i) {
    // Unused name slots are empty and must not match an empty text.
    if (!r.names[i].empty() && lower == r.names[i]) return r.min + static_cast<int>(i);
  }
  // Nine digits at most keep v within int: 999999999 is below 2147483647. The field's own range is
  // checked by ParseItem.
  if (text.empty() || text.size() > 9)
    return base::Fail(base::Errorf("failed to parse int from {:?}", std::string(text)));
  int v = 0;
  for (char c : text) {
    if (c < '0' || c > '9')
      return base::Fail(base::Errorf("failed to parse int from {:?}", std::string(text)));
    v = v * 10 + (c - '0');
  }
  return v;
}

// One item of a list: "*", "?", "a", "a-b", each with an optional "/step".
base::Result<Bits> ParseItem(std::string_view item, const FieldRange& r, bool question_ok) {
  auto parts = Split(item, '/');
  if (parts.size() > 2) return base::Fail(base::Errorf("too many slashes: {}", item));
  auto bounds = Split(parts[0], '-');
  int lo = 0, hi = 0;
  bool star = false;
  if (parts[0] == "*" || (question_ok && parts[0] == "?")) {
    lo = r.min;
    hi = r.max == 7 ? 6 : r.max;
    star = true;
  } else if (bounds.size() == 1 || bounds.size() == 2) {
    ASSIGN_OR_RETURN(lo, ParseValue(bounds[0], r));
    hi = lo;
    if (bounds.size() == 2) {
      ASSIGN_OR_RETURN(hi, ParseValue(bounds[1], r));
    }
  } else {
    return base::Fail(base::Errorf("too many hyphens: {}", item));
  }
  int step = 1;
  if (parts.size() == 2) {
    ASSIGN_OR_RETURN(step, ParseValue(parts[1], FieldRange{0, 0, {}}));
    if (step == 0) return base::Fail(base::Errorf("step of range should be a positive number: {}", item));
    // For weekdays the end is 6, so "1/3" gives Monday and Thursday and does not go on to 7, which
    // is Sunday.
    if (!star && bounds.size() == 1) hi = r.max == 7 ? 6 : r.max;  // "a/n": from a to the end
  }
  // A single value is tested as both ends: day of month 0 fails as a beginning, minute 61 as an
  // end.
  if (lo < r.min)
    return base::Fail(base::Errorf("beginning of range ({}) below minimum ({}): {}", lo, r.min, item));
  if (hi > r.max)
    return base::Fail(base::Errorf("end of range ({}) above maximum ({}): {}", hi, r.max, item));
  if (lo > hi)
    return base::Fail(base::Errorf("beginning of range ({}) beyond end of range ({}): {}", lo, hi, item));
  Bits bits;
  // Steps count from lo, and hi need not be hit: "5-10/2" sets 5, 7 and 9.
  for (int v = lo; v <= hi; v += step) bits.set(static_cast<size_t>(v));
  return bits;
}

struct Field {
  Bits bits;
  bool star = false;  // "*" or "?" alone: the field does not restrict
};

base::Result<Field> ParseField(std::string_view text, const FieldRange& r, bool question_ok) {
  Field f;
  f.star = text == "*" || (question_ok && text == "?");
  for (std::string_view item : Split(text, ',')) {
    auto bits = ParseItem(item, r, question_ok);
    // "minute: end of range (61) above maximum (59): 61": which of the five fields is wrong.
    if (!bits) return base::Fail(base::Errorf("{}: {}", r.field, bits.error().message()));
    f.bits |= *bits;
  }
  // DayMatches tests c_encoding, which runs from 0 for Sunday to 6, so bit 7 moves to bit 0: "5-7"
  // becomes 0, 5 and 6.
  if (r.max == 7 && f.bits.test(7)) {
    f.bits.reset(7);
    f.bits.set(0);
  }
  return f;
}

class FieldSchedule : public Schedule {
 public:
  FieldSchedule(std::array<Field, 5> f, const date::time_zone* zone) : f_(f), zone_(zone) {}

  // Walks forward from the minute after t, correcting the largest wrong unit first. Each jump
  // lands at the start of the next month, day, hour or minute, so no match is passed over, and the
  // checks begin again. "30 8 1/10 * *" from 2 May 00:00 starts at 00:01, goes by days to 11 May
  // 00:00, by hours to 08:00 and by minutes to 08:30.
  std::optional<SysTime> Next(SysTime t) const override {
    const auto t_sec = floor<seconds>(t);
    // Civil time in the zone, at the next whole minute.
    auto local = floor<minutes>(zone_->to_local(t_sec)) + minutes(1);
    // Ends the search for a date that never comes, yet still reaches from 1 March 2024 to 29
    // February 2028.
    const auto limit = local + years(5);
    while (local < limit) {
      const auto day = floor<days>(local);
      const date::year_month_day ymd{day};
      const auto hm = date::make_time(local - day);
      if (!f_[3].bits.test(static_cast<unsigned>(ymd.month()))) {
        // Adding to year and month together carries December into January of the next year.
        local = date::local_days{(ymd.year() / ymd.month() + date::months(1)) / 1};
        continue;
      }
      if (!DayMatches(ymd, date::weekday{day})) {
        local = day + days(1);
        continue;
      }
      if (!f_[1].bits.test(static_cast<size_t>(hm.hours().count()))) {
        local = day + hm.hours() + hours(1);
        continue;
      }
      if (!f_[0].bits.test(static_cast<size_t>(hm.minutes().count()))) {
        local += minutes(1);
        continue;
      }
      // A civil time skipped by a clock change runs when the clock jumps; a repeated one
      // runs at its first occurrence only.
      const SysTime at = zone_->to_sys(local, date::choose::earliest);
      // In a repeated hour the earliest reading can lie before t. For 02:30 in Berlin on 27
      // October 2024, with t at 01:10 UTC, it is 00:30 UTC, so the search goes on to the next day.
      if (at > t) return at;
      local += minutes(1);
    }
    return std::nullopt;
  }

 private:
  bool DayMatches(const date::year_month_day& ymd, date::weekday wd) const {
    const bool dom = f_[2].bits.test(static_cast<unsigned>(ymd.day()));
    const bool dow = f_[4].bits.test(wd.c_encoding());
    // A star field has all its bits set, so the other field decides.
    if (f_[2].star || f_[4].star) return dom && dow;
    return dom || dow;
  }

  std::array<Field, 5> f_;
  const date::time_zone* zone_;
};

class EverySchedule : public Schedule {
 public:
  explicit EverySchedule(seconds every) : every_(every) {}
  // Later than t because every_ is at least a second: 90 s from 10:00:00.7 gives 10:01:30. The
  // count starts at t, not on a fixed grid.
  std::optional<SysTime> Next(SysTime t) const override { return floor<seconds>(t) + every_; }

 private:
  seconds every_;
};

base::Result<SchedulePtr> ParseEvery(std::string_view text) {
  nanoseconds d{};
  if (!base::ParseDuration(text, d))
    return base::Fail(base::Errorf("failed to parse duration @every {}", text));
  if (d <= nanoseconds(0)) return base::Fail(base::Errorf("@every needs a positive duration: {}", text));
  // Fractions are dropped, so 1.5 s becomes 1 s. A zero step would make Next return a time that is
  // not after t.
  const seconds whole = std::max(seconds(1), floor<seconds>(d));
  return std::make_shared<EverySchedule>(whole);
}

base::Result<SchedulePtr> ParseDescriptor(std::string_view spec, const date::time_zone* zone) {
  constexpr std::string_view kEvery = "@every ";
  // The blank belongs to the prefix, so a bare "@every" ends as an unrecognized descriptor.
  if (spec.starts_with(kEvery)) return ParseEvery(spec.substr(kEvery.size()));
  struct Named {
    std::string_view name;
    std::string_view fields;
  };
  static constexpr Named kNamed[] = {{"@yearly", "0 0 1 1 *"},  {"@annually", "0 0 1 1 *"},
                                     {"@monthly", "0 0 1 * *"}, {"@weekly", "0 0 * * 0"},
                                     {"@daily", "0 0 * * *"},   {"@midnight", "0 0 * * *"},
                                     {"@hourly", "0 * * * *"}};
  for (const Named& n : kNamed) {
    // The zone already chosen goes back in as a prefix. The fields do not start with "@", so the
    // recursion is one call deep.
    if (spec == n.name) return ParseSchedule(fmt::format("TZ={} {}", zone->name(), n.fields));
  }
  return base::Fail(base::Errorf("unrecognized descriptor: {}", spec));
}

base::Result<const date::time_zone*> FindZone(std::string_view name) {
  try {
    return date::locate_zone(name);
  } catch (const std::exception&) {
    return base::Fail(base::Errorf("provided bad location {}: unknown time zone {}", name, name));
  }
}

}  // namespace

const date::time_zone* LocalZone() {
  // Computed once, at the first call; a later change of TZ has no effect.
  static const date::time_zone* zone = [] {
    if (const char* tz = std::getenv("TZ"); tz && *tz) {
      std::string_view name(tz);
      if (name.starts_with(':')) name.remove_prefix(1);
      if (auto z = FindZone(name)) return *z;
    }
    try {
      return date::current_zone();
    } catch (const std::exception&) {
      return date::locate_zone("UTC");
    }
  }();
  return zone;
}

base::Result<SchedulePtr> ParseSchedule(std::string_view spec, const date::time_zone* local) {
  const date::time_zone* zone = local ? local : LocalZone();
  auto trimmed = Fields(spec);
  if (trimmed.empty()) return base::Fail(base::Error("empty spec string"));
  // Drops leading blanks by the offset of the first field and keeps the inner text as written for
  // the error messages.
  std::string_view rest = spec.substr(static_cast<size_t>(trimmed[0].data() - spec.data()));
  for (std::string_view prefix : {"TZ=", "CRON_TZ="}) {
    if (!rest.starts_with(prefix)) continue;
    const size_t blank = rest.find_first_of(" \t");
    if (blank == std::string_view::npos)
      return base::Fail(base::Errorf("missing spec after time zone: {}", spec));
    ASSIGN_OR_RETURN(zone, FindZone(rest.substr(prefix.size(), blank - prefix.size())));
    rest = rest.substr(blank + 1);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    // One prefix at most: a second one would count as a field.
    break;
  }
  while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t')) rest.remove_suffix(1);
  // Descriptors are compared whole, so blanks at both ends must be gone by here.
  if (rest.starts_with('@')) return ParseDescriptor(rest, zone);

  auto fields = Fields(rest);
  if (fields.size() != 5)
    return base::Fail(base::Errorf("expected exactly 5 fields, found {}: {}", fields.size(), rest));
  static constexpr const FieldRange* kRanges[] = {&kMinutes, &kHours, &kDays, &kMonths, &kWeekdays};
  std::array<Field, 5> parsed;
  for (size_t i = 0; i < 5; ++i) {
    ASSIGN_OR_RETURN(parsed[i], ParseField(fields[i], *kRanges[i], i == 2 || i == 4));
  }
  return std::make_shared<FieldSchedule>(parsed, zone);
}

}  // namespace movrit::jobs
