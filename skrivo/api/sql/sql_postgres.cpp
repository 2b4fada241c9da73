// The "postgres" driver over libpq. The connection string is libpq's: "key=value" pairs or a
// "postgres://user:password@host:port/db?sslmode=disable" URL. Placeholders are $1, $2, …;
// parameters travel beside the statement (extended protocol), bytes as binary bytea, the rest
// as text whose type the server infers from the statement. A statement without parameters
// goes through the simple protocol and may hold several statements.
#include <libpq-fe.h>

#include <charconv>
#include <cstdlib>
#include <string>

#include "base/hex.h"
#include "skrivo/api/sql/sql_driver.h"

namespace skrivo::api::sql {
namespace {

// Type oids of the built-in types the rows map.
enum : Oid {
  kBool = 16,
  kBytea = 17,
  kInt8 = 20,
  kInt2 = 21,
  kInt4 = 23,
  kOid = 26,
  kFloat4 = 700,
  kFloat8 = 701,
  kDate = 1082,
  kTimestamp = 1114,
  kTimestampTz = 1184,
  kNumeric = 1700,
};

std::string Trimmed(const char* text) {
  std::string s = text ? text : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

using ResultPtr = std::unique_ptr<PGresult, decltype(&PQclear)>;

HostValue Cell(const PGresult* r, int row, int col) {
  if (PQgetisnull(r, row, col)) return HostValue::Null{};
  std::string_view text(PQgetvalue(r, row, col), static_cast<size_t>(PQgetlength(r, row, col)));
  switch (PQftype(r, col)) {
    case kBool:
      return text == "t";
    case kInt2:
    case kInt4:
    case kInt8:
    case kOid:
    case kFloat4:
    case kFloat8:
    case kNumeric:
      return NumberFromText(text);
    case kBytea:
      if (text.starts_with("\\x")) {
        if (auto bytes = base::HexDecode(text.substr(2))) return Bytes(std::move(*bytes));
      }
      return Bytes(text.begin(), text.end());
    case kDate:
    case kTimestamp:
    case kTimestampTz:
      if (auto t = ParseSqlTime(text)) return *t;
      return std::string(text);
    default:
      return std::string(text);
  }
}

class PgConn final : public Conn {
 public:
  explicit PgConn(PGconn* c) : c_(c) {}
  ~PgConn() override {
    if (c_) PQfinish(c_);
  }

  base::Status Ping() override {
    ASSIGN_OR_RETURN(ResultPtr r, Run("SELECT 1", {}));
    return base::Ok();
  }

  base::Result<ExecResult> Exec(const std::string& statement, const Params& params) override {
    ASSIGN_OR_RETURN(ResultPtr r, Run(statement, params));
    ExecResult out;
    out.lastInsertIdError = "LastInsertId is not supported by this driver";
    const std::string_view tuples = PQcmdTuples(r.get());
    int64_t n = 0;
    std::from_chars(tuples.data(), tuples.data() + tuples.size(), n);
    out.rowsAffected = n;
    return out;
  }

  base::Result<Rows> Query(const std::string& query, const Params& params) override {
    ASSIGN_OR_RETURN(ResultPtr r, Run(query, params));
    Rows out;
    const int cols = PQnfields(r.get());
    const int rows = PQntuples(r.get());
    for (int c = 0; c < cols; ++c) out.columns.emplace_back(PQfname(r.get(), c));
    out.rows.reserve(static_cast<size_t>(rows));
    for (int i = 0; i < rows; ++i) {
      std::vector<HostValue>& row = out.rows.emplace_back();
      row.reserve(static_cast<size_t>(cols));
      for (int c = 0; c < cols; ++c) row.push_back(Cell(r.get(), i, c));
    }
    return out;
  }

  base::Status Close() override {
    if (!c_) return base::Fail(base::Error(std::string(kClosed)));
    PQfinish(c_);
    c_ = nullptr;
    return base::Ok();
  }

 private:
  base::Result<ResultPtr> Run(const std::string& sql, const Params& params) {
    if (!c_) return base::Fail(base::Error(std::string(kClosed)));
    ResultPtr r(params.empty() ? PQexec(c_, sql.c_str()) : ExecParams(sql, params), &PQclear);
    const ExecStatusType st = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
    if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK || st == PGRES_EMPTY_QUERY) return r;
    const char* primary = r ? PQresultErrorField(r.get(), PG_DIAG_MESSAGE_PRIMARY) : nullptr;
    return base::Fail(
        base::Error("postgres: " + (primary ? std::string(primary) : Trimmed(PQerrorMessage(c_)))));
  }

  PGresult* ExecParams(const std::string& sql, const Params& params) {
    std::vector<std::string> texts(params.size());
    std::vector<const char*> values(params.size());
    std::vector<int> lengths(params.size());
    std::vector<int> formats(params.size());
    std::vector<Oid> types(params.size());
    for (size_t i = 0; i < params.size(); ++i) {
      const HostValue& v = params[i];
      if (v.IsNullish()) continue;  // null value pointer: SQL NULL
      texts[i] = ParamText(v);
      values[i] = texts[i].data();
      lengths[i] = static_cast<int>(texts[i].size());
      if (v.AsBytes()) {
        formats[i] = 1;
        types[i] = kBytea;
      }
    }
    return PQexecParams(c_, sql.c_str(), static_cast<int>(params.size()), types.data(), values.data(),
                        lengths.data(), formats.data(), 0);
  }

  PGconn* c_;
};

}  // namespace

base::Result<std::unique_ptr<Conn>> OpenPostgres(const std::string& connstr) {
  // A connection string's own settings win over these defaults (later keywords override).
  const char* keys[] = {"connect_timeout", "client_encoding", "options", "dbname", nullptr};
  const char* values[] = {"15", "UTF8", "-c TimeZone=UTC -c DateStyle=ISO", connstr.c_str(), nullptr};
  PGconn* c = PQconnectdbParams(keys, values, 1);
  if (c == nullptr) return base::Fail(base::Error("postgres: out of memory"));
  if (PQstatus(c) != CONNECTION_OK) {
    base::Error err("postgres: " + Trimmed(PQerrorMessage(c)));
    PQfinish(c);  // a failed connection still holds its handle
    return base::Fail(err);
  }
  // Server notices would go to the process's standard error.
  PQsetNoticeProcessor(
      c, [](void*, const char*) {}, nullptr);
  return std::unique_ptr<Conn>(std::make_unique<PgConn>(c));
}

}  // namespace skrivo::api::sql
