#include "skrivo/api/sql/sql_driver.h"

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <cstdlib>

#include "base/time_text.h"

namespace skrivo::api::sql {
namespace {

base::Result<std::unique_ptr<Conn>> NotAvailable(const std::string&) {
  return base::Fail(base::Error(std::string(kNotAvailable)));
}

using Opener = base::Result<std::unique_ptr<Conn>> (*)(const std::string&);
struct Driver {
  std::string_view name;
  Opener open;
};

// Registered driver names. Oracle has no freely packaged client library.
constexpr Driver kDrivers[] = {
    {"mysql", OpenMysql},
    {"postgres", OpenPostgres},
    {"sqlserver", OpenSqlServer},
    {"mssql", OpenMssql},
    {"oracle", NotAvailable},
    {"firebirdsql", OpenFirebird},
    {"firebirdsql_createdb", OpenFirebirdCreate},
    {"bigquery", OpenBigQuery},
    {"n1ql", OpenN1ql},
    {"sqlite", OpenSqlite},
};

// Reads n digits at s[i...]; false when they are not all digits.
bool Digits(std::string_view s, size_t i, size_t n, int& out) {
  if (i + n > s.size()) return false;
  out = 0;
  for (size_t k = i; k < i + n; ++k) {
    if (s[k] < '0' || s[k] > '9') return false;
    out = out * 10 + (s[k] - '0');
  }
  return true;
}

}  // namespace

base::Result<std::unique_ptr<Conn>> Open(std::string_view driver, const std::string& connstr) {
  for (const Driver& d : kDrivers) {
    if (d.name != driver) continue;
    ASSIGN_OR_RETURN(std::unique_ptr<Conn> conn, d.open(connstr));
    RETURN_IF_ERROR(conn->Ping());
    return conn;
  }
  return base::Fail(base::Errorf("sql: unknown driver \"{}\" (forgotten import?)", driver));
}

std::string ParamText(const HostValue& v) {
  if (v.IsBool()) return v.AsBool() ? "true" : "false";
  if (v.IsInt()) return std::to_string(v.AsInt());
  if (v.IsFloat()) return fmt::format("{}", v.AsFloat());
  if (v.IsText()) return v.AsText();
  if (v.IsTime()) return base::FormatRFC3339(v.AsTime());
  if (const Bytes* b = v.AsBytes()) return std::string(b->begin(), b->end());
  return "";
}

HostValue NumberFromText(std::string_view text) {
  int64_t i = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), i);
  if (ec == std::errc() && end == text.data() + text.size()) return i;
  return std::strtod(std::string(text).c_str(), nullptr);
}

std::optional<TimePoint> ParseSqlTime(std::string_view s) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  if (!Digits(s, 0, 4, y) || s.size() < 10 || s[4] != '-' || !Digits(s, 5, 2, mo) || s[7] != '-' ||
      !Digits(s, 8, 2, d))
    return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(static_cast<unsigned>(mo)),
                                        std::chrono::day(static_cast<unsigned>(d))};
  if (!ymd.ok()) return std::nullopt;
  TimePoint t = std::chrono::sys_days(ymd);
  size_t i = 10;
  if (i == s.size()) return t;
  if ((s[i] != ' ' && s[i] != 'T') || !Digits(s, i + 1, 2, h) || s.size() < i + 9 || s[i + 3] != ':' ||
      !Digits(s, i + 4, 2, mi) || s[i + 6] != ':' || !Digits(s, i + 7, 2, sec) || h > 23 || mi > 59 ||
      sec > 60)
    return std::nullopt;
  t += std::chrono::hours(h) + std::chrono::minutes(mi) + std::chrono::seconds(sec);
  i += 9;
  if (i < s.size() && s[i] == '.') {
    int64_t frac = 0, scale = 1'000'000'000;
    ++i;
    const size_t start = i;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      if (scale > 1) {
        scale /= 10;
        frac += (s[i] - '0') * scale;
      }
    }
    if (i == start) return std::nullopt;
    t += std::chrono::duration_cast<TimePoint::duration>(std::chrono::nanoseconds(frac));
  }
  if (i == s.size() || (s[i] == 'Z' && i + 1 == s.size())) return t;
  if (s[i] != '+' && s[i] != '-') return std::nullopt;
  const int sign = s[i] == '-' ? -1 : 1;
  int oh = 0, om = 0;
  if (!Digits(s, i + 1, 2, oh)) return std::nullopt;
  i += 3;
  if (i < s.size() && s[i] == ':') ++i;
  if (i < s.size() && (!Digits(s, i, 2, om) || i + 2 != s.size())) return std::nullopt;
  return t - sign * (std::chrono::hours(oh) + std::chrono::minutes(om));
}

}  // namespace skrivo::api::sql
