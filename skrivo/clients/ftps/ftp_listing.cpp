/*
 * Turns one line of an FTP folder listing at a time into a ListEntry, keeping no state between
 * lines. ParseMlsdLine reads "key=value;" facts, while ParseListLine looks at the first character
 * and hands the line to the Windows or the Unix parser. Those two cut the line into columns with
 * Fields, convert them with Number and let Civil check the date. A LIST line with a column that
 * does not convert is dropped whole, whereas an unreadable MLSD size or time does not cost the
 * entry.
 */
#include "skrivo/clients/ftps/ftp_listing.h"

#include <array>
#include <cctype>
#include <charconv>

#include "nakku/utf8.h"

namespace skrivo::clients::ftps {
namespace {

using namespace std::chrono;

// Succeeds only when the whole text is a number: "", "12a" and " 7" all fail. Leading zeros are
// fine, so "02" gives 2. A false result may still have written out, as "12a" does with 12.
template <typename T>
bool Number(std::string_view s, T& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// Rejects dates that do not exist, such as month 13 or 30 February. Second 60 is let through for
// leap seconds and rolls over, so 23:59:60 becomes midnight of the next day.
std::optional<system_clock::time_point> Civil(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  year_month_day ymd{year{y}, month{mo}, day{d}};
  if (!ymd.ok() || h < 0 || h > 23 || mi < 0 || mi > 59 || s < 0 || s > 60) return std::nullopt;
  return sys_days(ymd) + hours(h) + minutes(mi) + seconds(s);
}

// MLSD "modify" facts: YYYYMMDDHHMMSS with optional fractional seconds.
std::optional<system_clock::time_point> MlsdTime(std::string_view v) {
  int y, mo, d, h, mi, s;
  // Only the first 14 characters are read, so a fraction such as ".123" is dropped.
  if (v.size() < 14 || !Number(v.substr(0, 4), y) || !Number(v.substr(4, 2), mo) ||
      !Number(v.substr(6, 2), d) || !Number(v.substr(8, 2), h) || !Number(v.substr(10, 2), mi) ||
      !Number(v.substr(12, 2), s))
    return std::nullopt;
  return Civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d), h, mi, s);
}

// Splits off up to count columns separated by runs of spaces and leaves the remainder in rest,
// with its inner spaces intact: two columns of "a  b  c d" give "a", "b" and rest "c d". A short
// line gives fewer columns, so callers check the size. The views point into line, which must
// outlive them.
std::vector<std::string_view> Fields(std::string_view line, size_t count, std::string_view& rest) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (out.size() < count) {
    while (i < line.size() && line[i] == ' ') ++i;
    if (i >= line.size()) break;
    size_t j = line.find(' ', i);
    if (j == std::string_view::npos) j = line.size();
    out.push_back(line.substr(i, j - i));
    i = j;
  }
  // The name follows after exactly one separating space; it may itself begin with spaces only
  // when the server aligns columns, which the common servers do not do before names.
  while (i < line.size() && line[i] == ' ') ++i;
  rest = i < line.size() ? line.substr(i) : std::string_view();
  return out;
}

// Wants exactly the three-letter English name, in any case; 0 means it is not a month.
int MonthOf(std::string_view m) {
  static constexpr std::array<std::string_view, 12> kNames = {"jan", "feb", "mar", "apr", "may", "jun",
                                                              "jul", "aug", "sep", "oct", "nov", "dec"};
  const std::string low = nakku::AsciiLower(m);
  for (size_t i = 0; i < kNames.size(); ++i)
    if (low == kNames[i]) return static_cast<int>(i) + 1;
  return 0;
}

// "-rw-r--r-- 1 owner group 1234 Jan 02 03:04 name" or "... Jan 02 2023 name".
std::optional<ListEntry> UnixLine(std::string_view line, system_clock::time_point now) {
  std::string_view name;
  // This first split only serves to find the month column. The line is split again below, once the
  // number of columns before the name is known.
  auto f = Fields(line, 6, name);
  if (f.size() < 6 || f[0].size() < 10) return std::nullopt;
  // Some servers leave out the group column: the month then comes one field earlier.
  size_t month_at = 5;
  // For "-rw-r--r-- 1 owner 42 Feb 01 2020 nogroup.txt" column 5 is "01" and column 4 is "Feb", so
  // month_at becomes 4. The size is then column 3, and the name starts after seven columns instead
  // of eight.
  if (MonthOf(f[5]) == 0 && MonthOf(f[4]) != 0) month_at = 4;
  f = Fields(line, month_at + 3, name);
  if (f.size() < month_at + 3 || name.empty()) return std::nullopt;
  ListEntry e;
  // Plain files, folders and links are kept; any other type letter, such as "p" for a pipe, drops
  // the line.
  const char t = f[0][0];
  if (t == 'd')
    e.kind = EntryKind::kFolder;
  else if (t == 'l')
    e.kind = EntryKind::kLink;
  else if (t != '-')
    return std::nullopt;
  if (!Number(f[month_at - 1], e.size)) return std::nullopt;
  const int mo = MonthOf(f[month_at]);
  int d = 0;
  if (mo == 0 || !Number(f[month_at + 1], d)) return std::nullopt;
  std::string_view when = f[month_at + 2];
  std::optional<system_clock::time_point> tp;
  if (size_t colon = when.find(':'); colon != std::string_view::npos) {
    int h, mi;
    if (!Number(when.substr(0, colon), h) || !Number(when.substr(colon + 1), mi)) return std::nullopt;
    // The year is first taken from now. With now at 17 Dec 2026 23:00, "Dec 30 10:00" would lie
    // more than two days ahead and moves to 2025, while "Dec 17 22:59" stays in 2026. The two days
    // leave room for server clocks that run ahead or show local time.
    int y = static_cast<int>(year_month_day(floor<days>(now)).year());
    tp = Civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d), h, mi, 0);
    // A time instead of a year means within the last six months: a date ahead is last year's.
    if (tp && *tp > now + days(2))
      tp = Civil(y - 1, static_cast<unsigned>(mo), static_cast<unsigned>(d), h, mi, 0);
  } else {
    int y;
    if (!Number(when, y)) return std::nullopt;
    tp = Civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d), 0, 0, 0);
  }
  if (!tp) return std::nullopt;
  e.time = *tp;
  if (e.kind == EntryKind::kLink) {
    // A link shows as "ln -> a.txt"; only the part before the first arrow is its name.
    if (size_t arrow = name.find(" -> "); arrow != std::string_view::npos) name = name.substr(0, arrow);
  }
  e.name = std::string(name);
  return e;
}

// "01-15-21  10:30AM       <DIR>          name" or "01-15-2021  22:30  1234 name".
std::optional<ListEntry> WindowsLine(std::string_view line) {
  std::string_view name;
  auto f = Fields(line, 3, name);
  if (f.size() < 3 || name.empty()) return std::nullopt;
  int mo, d, y;
  std::string_view date = f[0];
  // Month, day and year sit at fixed places, so both "01-15-21" and "01-15-2021" fit: the year is
  // whatever follows the second dash.
  if (date.size() < 8 || date[2] != '-' || date[5] != '-' || !Number(date.substr(0, 2), mo) ||
      !Number(date.substr(3, 2), d) || !Number(date.substr(6), y))
    return std::nullopt;
  // Eight characters mean a two-digit year: 21 becomes 2021, 69 becomes 2069 and 70 becomes 1970.
  if (date.size() == 8) y += y < 70 ? 2000 : 1900;
  std::string_view clock = f[1];
  int h, mi;
  size_t colon = clock.find(':');
  if (colon == std::string_view::npos || !Number(clock.substr(0, colon), h)) return std::nullopt;
  std::string_view tail = clock.substr(colon + 1);
  std::string_view ampm;
  // "30AM" splits into the minutes "30" and the suffix "AM". A plain "30" ends in a digit and is
  // taken as a 24-hour clock.
  if (tail.size() > 2 && std::isalpha(static_cast<unsigned char>(tail.back()))) {
    ampm = tail.substr(tail.size() - 2);
    tail = tail.substr(0, tail.size() - 2);
  }
  if (!Number(tail, mi)) return std::nullopt;
  if (!ampm.empty()) {
    const std::string a = nakku::AsciiLower(ampm);
    // Twelve counts as zero before the afternoon is added, so 12:05AM is 00:05, 12:30PM is 12:30
    // and 10:30PM is 22:30.
    if (h == 12) h = 0;
    if (a == "pm") h += 12;
  }
  ListEntry e;
  if (f[2] == "<DIR>")
    e.kind = EntryKind::kFolder;
  else if (!Number(f[2], e.size))
    return std::nullopt;
  auto tp = Civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d), h, mi, 0);
  if (!tp) return std::nullopt;
  e.time = *tp;
  e.name = std::string(name);
  return e;
}

}  // namespace

std::optional<ListEntry> ParseMlsdLine(std::string_view line) {
  // The first space ends the facts. Everything after it is the name, which may itself hold spaces
  // and semicolons; an empty name drops the line.
  size_t space = line.find(' ');
  if (space == std::string_view::npos || space + 1 >= line.size()) return std::nullopt;
  ListEntry e;
  e.name = std::string(line.substr(space + 1));
  std::string_view facts = line.substr(0, space);
  bool typed = false;
  while (!facts.empty()) {
    size_t semi = facts.find(';');
    // Without a further semicolon semi is npos: this takes all that is left, and the next line
    // empties facts so that the loop ends.
    std::string_view fact = facts.substr(0, semi);
    facts = semi == std::string_view::npos ? std::string_view() : facts.substr(semi + 1);
    size_t eq = fact.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string key = nakku::AsciiLower(fact.substr(0, eq));
    std::string_view value = fact.substr(eq + 1);
    if (key == "type") {
      const std::string v = nakku::AsciiLower(value);
      if (v == "cdir" || v == "pdir") return std::nullopt;
      // Any other type value still counts as typed and falls back to a plain file.
      typed = true;
      if (v == "dir")
        e.kind = EntryKind::kFolder;
      else if (v == "file")
        e.kind = EntryKind::kFile;
      else if (v.starts_with("os.unix=slink") || v.starts_with("os.unix=symlink"))
        e.kind = EntryKind::kLink;
      else
        e.kind = EntryKind::kFile;
    } else if (key == "size" || key == "sizd") {
      (void)Number(value, e.size);
    } else if (key == "modify") {
      // A time that does not parse leaves the default, the clock's epoch, and the entry is kept.
      if (auto tp = MlsdTime(value)) e.time = *tp;
    }
  }
  // A line without a type fact is not taken as an entry, since nothing tells a file from a folder.
  if (!typed) return std::nullopt;
  return e;
}

std::optional<ListEntry> ParseListLine(std::string_view line, system_clock::time_point now) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  if (line.empty() || line.starts_with("total ")) return std::nullopt;
  // Windows lines start with the month's digits, Unix lines with a type letter or a dash.
  if (std::isdigit(static_cast<unsigned char>(line[0]))) return WindowsLine(line);
  return UnixLine(line, now);
}

}  // namespace skrivo::clients::ftps
