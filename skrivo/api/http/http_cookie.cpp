/*
 * Turns the text of one Set-Cookie header into a SetCookie. ParseSetCookie cuts at the first
 * semicolon, checks the name and value before it, then hands each non-empty part after it to
 * ApplyAttribute, which fills a field or keeps the part in Unparsed. A bad name or value rejects
 * the whole cookie, while a bad attribute costs only itself. Trim and CookieValue return views
 * into the caller's line, so what the result keeps is copied into its own strings.
 */
#include "skrivo/api/http/http_cookie.h"

#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "nakku/utf8.h"

namespace skrivo::api::http {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

bool IsTokenChar(char c) {
  if (std::isalnum(static_cast<unsigned char>(c))) return true;
  // strchr also matches the terminating zero of its list, so the zero byte has to be ruled out
  // separately.
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

bool ValidName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

// The value without surrounding quotes (when allowed); nullopt when a byte is not allowed.
std::optional<std::string_view> CookieValue(std::string_view raw, bool allow_quotes, bool& quoted) {
  quoted = false;
  // The size check keeps a lone quote from counting as both ends; it then fails the byte check
  // below. Two quotes with nothing between them give an empty value with quoted set.
  if (allow_quotes && raw.size() > 1 && raw.front() == '"' && raw.back() == '"') {
    raw = raw.substr(1, raw.size() - 2);
    quoted = true;
  }
  for (char c : raw) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b >= 0x7f || c == '"' || c == ';' || c == '\\') return std::nullopt;
  }
  return raw;
}

// "Mon, 02 Jan 2006 15:04:05 GMT" or "Mon, 02-Jan-2006 15:04:05 GMT"; the zone is taken as UTC.
std::optional<TimePoint> ParseExpires(std::string_view text) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::string s(text);
  char wday[4] = {}, mon[4] = {}, zone[8] = {};
  int day = 0, year = 0, h = 0, m = 0, sec = 0;
  // The first form cannot read a dashed date: in "02-Jan-2006" the day takes 02, the month takes
  // "-Ja" and the year fails on "n", so the second form gets its turn. All eight fields, the zone
  // included, must be read.
  if (std::sscanf(s.c_str(), "%3s, %d %3s %d %d:%d:%d %7s", wday, &day, mon, &year, &h, &m, &sec, zone) !=
          8 &&
      std::sscanf(s.c_str(), "%3s, %d-%3s-%d %d:%d:%d %7s", wday, &day, mon, &year, &h, &m, &sec, zone) != 8)
    return std::nullopt;
  if (s.size() < 4 || s[3] != ',') return std::nullopt;
  unsigned month = 0;
  for (unsigned i = 0; i < 12; ++i) {
    // The match is case-sensitive: "jan" leaves month at 0 and the date is refused.
    if (std::strcmp(mon, kMonths[i]) == 0) month = i + 1;
  }
  using namespace std::chrono;
  const year_month_day ymd{std::chrono::year(year), std::chrono::month(month),
                           std::chrono::day(static_cast<unsigned>(day))};
  if (month == 0 || !ymd.ok() || h > 23 || m > 59 || sec > 59) return std::nullopt;
  return TimePoint(sys_days(ymd)) + hours(h) + minutes(m) + seconds(sec);
}

void ApplyAttribute(SetCookie& c, std::string_view part) {
  const size_t eq = part.find('=');
  const std::string attr = nakku::ToLower(part.substr(0, eq));
  const std::string_view raw_val = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
  bool quoted = false;
  // Quotes are not stripped from attribute values, and CookieValue refuses the quote byte, so a
  // quoted path goes to Unparsed.
  auto val = CookieValue(raw_val, false, quoted);
  if (!val) {
    c.Unparsed.emplace_back(part);
    return;
  }
  if (attr == "samesite") {
    const std::string v = nakku::ToLower(*val);
    // An unknown or empty mode gives kSameSiteDefault, which keeps it apart from a cookie with no
    // SameSite at all.
    c.SameSite = v == "lax"      ? SetCookie::kSameSiteLax
                 : v == "strict" ? SetCookie::kSameSiteStrict
                 : v == "none"   ? SetCookie::kSameSiteNone
                                 : SetCookie::kSameSiteDefault;
  } else if (attr == "secure") {
    c.Secure = true;
  } else if (attr == "httponly") {
    c.HttpOnly = true;
  } else if (attr == "partitioned") {
    c.Partitioned = true;
  } else if (attr == "domain") {
    c.Domain = std::string(*val);
  } else if (attr == "path") {
    c.Path = std::string(*val);
  } else if (attr == "max-age") {
    int secs = 0;
    auto [end, ec] = std::from_chars(val->data(), val->data() + val->size(), secs);
    // The number must fill the whole value and fit an int: "60s" and "060" go to Unparsed, while
    // "0" passes and is stored as -1.
    if (val->empty() || ec != std::errc() || end != val->data() + val->size() ||
        (secs != 0 && (*val)[0] == '0')) {
      c.Unparsed.emplace_back(part);
      return;
    }
    c.MaxAge = secs <= 0 ? -1 : secs;
  } else if (attr == "expires") {
    c.RawExpires = std::string(*val);
    c.Expires = ParseExpires(*val);
    if (!c.Expires) c.Unparsed.emplace_back(part);
  } else {
    c.Unparsed.emplace_back(part);
  }
}

}  // namespace

std::optional<SetCookie> ParseSetCookie(std::string_view line) {
  const std::string_view text = Trim(line);
  const size_t semi = text.find(';');
  const std::string_view first = Trim(text.substr(0, semi));
  // Only the first equals sign splits, so "a=b=c" is the name a with the value "b=c".
  const size_t eq = first.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  SetCookie c;
  c.Name = std::string(Trim(first.substr(0, eq)));
  if (!ValidName(c.Name)) return std::nullopt;
  auto value = CookieValue(first.substr(eq + 1), true, c.Quoted);
  if (!value) return std::nullopt;
  c.Value = std::string(*value);
  c.Raw = std::string(line);
  std::string_view rest = semi == std::string_view::npos ? std::string_view() : text.substr(semi + 1);
  while (!rest.empty()) {
    const size_t next = rest.find(';');
    const std::string_view part = Trim(rest.substr(0, next));
    rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 1);
    if (!part.empty()) ApplyAttribute(c, part);
  }
  return c;
}

}  // namespace skrivo::api::http
