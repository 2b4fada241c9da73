// The "sqlite" driver over libsqlite3. The connection string is a file path, ":memory:" or a
// "file:" URI. "?" and "?NNN" placeholders bind the parameters by position.
#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <string>

#include "base/time_text.h"
#include "skrivo/api/sql/sql_driver.h"

namespace skrivo::api::sql {
namespace {

// Lower-case declared type of a result column ("" for expressions).
std::string DeclType(sqlite3_stmt* st, int col) {
  const char* d = sqlite3_column_decltype(st, col);
  std::string out = d ? d : "";
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Columns declared as dates or times give date-times when their text reads as one, and
// Boolean columns give Booleans, as the declared type promises.
HostValue ColumnValue(sqlite3_stmt* st, int col) {
  switch (sqlite3_column_type(st, col)) {
    case SQLITE_NULL:
      return HostValue::Null{};
    case SQLITE_INTEGER: {
      const int64_t v = sqlite3_column_int64(st, col);
      if (DeclType(st, col) == "boolean") return v != 0;
      return v;
    }
    case SQLITE_FLOAT:
      return sqlite3_column_double(st, col);
    case SQLITE_BLOB: {
      const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(st, col));
      return Bytes(p, p + sqlite3_column_bytes(st, col));
    }
    default: {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, col));
      std::string text(p, static_cast<size_t>(sqlite3_column_bytes(st, col)));
      const std::string decl = DeclType(st, col);
      if (decl == "date" || decl == "datetime" || decl == "timestamp") {
        if (auto t = ParseSqlTime(text)) return *t;
      }
      return text;
    }
  }
}

class SqliteConn final : public Conn {
 public:
  explicit SqliteConn(sqlite3* db) : db_(db) {}
  ~SqliteConn() override {
    if (db_) sqlite3_close_v2(db_);
  }

  base::Status Ping() override {
    if (!db_) return base::Fail(base::Error(std::string(kClosed)));
    return base::Ok();
  }

  base::Result<ExecResult> Exec(const std::string& statement, const Params& params) override {
    ASSIGN_OR_RETURN(sqlite3_stmt * st, Prepare(statement, params));
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    }
    sqlite3_finalize(st);
    if (rc != SQLITE_DONE) return base::Fail(Failure());
    ExecResult r;
    r.lastInsertId = sqlite3_last_insert_rowid(db_);
    r.rowsAffected = sqlite3_changes64(db_);
    return r;
  }

  base::Result<Rows> Query(const std::string& query, const Params& params) override {
    ASSIGN_OR_RETURN(sqlite3_stmt * st, Prepare(query, params));
    Rows out;
    const int n = sqlite3_column_count(st);
    for (int c = 0; c < n; ++c) out.columns.emplace_back(sqlite3_column_name(st, c));
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      std::vector<HostValue>& row = out.rows.emplace_back();
      row.reserve(static_cast<size_t>(n));
      for (int c = 0; c < n; ++c) row.push_back(ColumnValue(st, c));
    }
    sqlite3_finalize(st);
    if (rc != SQLITE_DONE) return base::Fail(Failure());
    return out;
  }

  base::Status Close() override {
    if (!db_) return base::Fail(base::Error(std::string(kClosed)));
    const int rc = sqlite3_close_v2(db_);
    db_ = nullptr;
    if (rc != SQLITE_OK) return base::Fail(base::Error(sqlite3_errstr(rc)));
    return base::Ok();
  }

 private:
  base::Error Failure() const { return base::Error(sqlite3_errmsg(db_)); }

  // A statement with every parameter bound; the caller finalizes it.
  base::Result<sqlite3_stmt*> Prepare(const std::string& sql, const Params& params) {
    if (!db_) return base::Fail(base::Error(std::string(kClosed)));
    sqlite3_stmt* st = nullptr;
    const char* tail = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &st, &tail) != SQLITE_OK)
      return base::Fail(Failure());
    if (st == nullptr) return base::Fail(base::Error("sqlite: the statement is empty"));
    const int want = sqlite3_bind_parameter_count(st);
    if (static_cast<size_t>(want) != params.size()) {
      sqlite3_finalize(st);
      return base::Fail(base::Errorf("sql: expected {} arguments, got {}", want, params.size()));
    }
    for (size_t i = 0; i < params.size(); ++i) {
      if (int rc = Bind(st, static_cast<int>(i) + 1, params[i]); rc != SQLITE_OK) {
        base::Error err = Failure();
        sqlite3_finalize(st);
        return base::Fail(err);
      }
    }
    return st;
  }

  static int Bind(sqlite3_stmt* st, int at, const HostValue& v) {
    if (v.IsNullish()) return sqlite3_bind_null(st, at);
    if (v.IsBool()) return sqlite3_bind_int64(st, at, v.AsBool() ? 1 : 0);
    if (v.IsInt()) return sqlite3_bind_int64(st, at, v.AsInt());
    if (v.IsFloat()) return sqlite3_bind_double(st, at, v.AsFloat());
    if (const Bytes* b = v.AsBytes())
      return sqlite3_bind_blob64(st, at, b->data(), b->size(), SQLITE_TRANSIENT);
    std::string text = ParamText(v);
    return sqlite3_bind_text64(st, at, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  }

  sqlite3* db_;
};

}  // namespace

base::Result<std::unique_ptr<Conn>> OpenSqlite(const std::string& connstr) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(
      connstr.c_str(), &db,
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    base::Error err(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    sqlite3_close_v2(db);  // a failed open still hands back a handle to free
    return base::Fail(err);
  }
  sqlite3_busy_timeout(db, 5000);
  return std::unique_ptr<Conn>(std::make_unique<SqliteConn>(db));
}

}  // namespace skrivo::api::sql
