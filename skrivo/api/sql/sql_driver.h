// The SQL access layer behind SqlCli: drivers registered by name, each opening a connection
// from its own connection-string form. Parameters are always bound by the database's own
// protocol (never spliced into the statement text); rows come back whole, and a failure while
// fetching them fails the query instead of cutting the rows short.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "skrivo/host/host_value.h"

namespace skrivo::api::sql {

// What an Exec reports; a value the driver cannot give carries the driver's reason instead.
struct ExecResult {
  std::optional<int64_t> lastInsertId;
  std::string lastInsertIdError;
  std::optional<int64_t> rowsAffected;
  std::string rowsAffectedError;
};

struct Rows {
  std::vector<std::string> columns;
  std::vector<std::vector<HostValue>> rows;  // one value per column: null, Boolean, integer,
                                             // float, text, bytes or date-time
  // Set instead of columns and rows by drivers whose rows are documents (each a record).
  std::optional<HostList> records;
};

// Parameters: null/undefined, Boolean, integer, float, text, bytes and date-times.
using Params = std::vector<HostValue>;

class Conn {
 public:
  virtual ~Conn() = default;
  // Reaches the database once.
  [[nodiscard]] virtual base::Status Ping() = 0;
  [[nodiscard]] virtual base::Result<ExecResult> Exec(const std::string& statement, const Params& params) = 0;
  [[nodiscard]] virtual base::Result<Rows> Query(const std::string& query, const Params& params) = 0;
  [[nodiscard]] virtual base::Status Close() = 0;
};

// The error of every call on a closed connection.
inline constexpr std::string_view kClosed = "sql: database is closed";
// The error of a driver name this build has no library for.
inline constexpr std::string_view kNotAvailable = "driver not available in this build";

// Opens a connection for a registered driver name (matched exactly) and pings it; the
// connection string never appears in an error.
[[nodiscard]] base::Result<std::unique_ptr<Conn>> Open(std::string_view driver, const std::string& connstr);

// Drivers (one file each).
base::Result<std::unique_ptr<Conn>> OpenSqlite(const std::string& connstr);
base::Result<std::unique_ptr<Conn>> OpenPostgres(const std::string& connstr);
base::Result<std::unique_ptr<Conn>> OpenMysql(const std::string& connstr);
base::Result<std::unique_ptr<Conn>> OpenFirebird(const std::string& connstr);
base::Result<std::unique_ptr<Conn>> OpenFirebirdCreate(const std::string& connstr);
base::Result<std::unique_ptr<Conn>> OpenSqlServer(const std::string& connstr);
base::Result<std::unique_ptr<Conn>> OpenMssql(const std::string& connstr);
base::Result<std::unique_ptr<Conn>> OpenBigQuery(const std::string& connstr);
base::Result<std::unique_ptr<Conn>> OpenN1ql(const std::string& connstr);

// Shared by the drivers: a parameter's text form (integers in decimal, floats in their
// shortest exact form, Booleans as true/false, date-times in RFC 3339 UTC).
std::string ParamText(const HostValue& v);
// A number from its decimal text: an integer when the text is one that fits 64 bits, else a
// float (also for exponent forms).
HostValue NumberFromText(std::string_view text);
// A date-time from the text forms databases give ("2024-02-29 13:14:15.5", with "T", with a
// zone or offset, a date alone); nullopt when the text is none of them.
std::optional<TimePoint> ParseSqlTime(std::string_view text);

}  // namespace skrivo::api::sql
