// The "mysql" driver over MariaDB Connector/C, for MySQL and MariaDB. The connection string
// has the form user:password@tcp(host:port)/dbname?param=value (unix(/path) for a socket;
// every part optional); parameters: timeout (connect time-out, e.g. 5s), tls (true,
// skip-verify or false). Placeholders are "?"; parameters are bound through a prepared
// statement. A statement without parameters goes through the text protocol.
#include <mysql.h>

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <string>

#include "skrivo/api/sql/sql_driver.h"

namespace skrivo::api::sql {
namespace {

constexpr unsigned kBinaryCharset = 63;

struct Dsn {
  std::string user, password, protocol = "tcp", address, dbname;
  unsigned timeout = 15;
  std::string tls = "false";
};

base::Result<Dsn> ParseDsn(std::string_view s) {
  Dsn d;
  const size_t slash = s.rfind('/');
  if (slash == std::string_view::npos)
    return base::Fail(base::Error("mysql: invalid DSN: missing the slash separating the database name"));
  std::string_view head = s.substr(0, slash), tail = s.substr(slash + 1);
  // The password may hold "@"; the last one ends the credentials.
  if (const size_t at = head.rfind('@'); at != std::string_view::npos) {
    std::string_view cred = head.substr(0, at);
    const size_t colon = cred.find(':');
    d.user = std::string(cred.substr(0, colon));
    if (colon != std::string_view::npos) d.password = std::string(cred.substr(colon + 1));
    head = head.substr(at + 1);
  }
  if (!head.empty()) {
    const size_t open = head.find('(');
    if (open == std::string_view::npos) {
      d.protocol = std::string(head);
    } else {
      if (head.back() != ')')
        return base::Fail(
            base::Error("mysql: invalid DSN: network address not terminated (missing closing brace)"));
      d.protocol = std::string(head.substr(0, open));
      d.address = std::string(head.substr(open + 1, head.size() - open - 2));
    }
  }
  if (d.protocol != "tcp" && d.protocol != "unix")
    return base::Fail(base::Errorf("mysql: unknown network {}", d.protocol));
  const size_t q = tail.find('?');
  d.dbname = std::string(tail.substr(0, q));
  std::string_view params = q == std::string_view::npos ? "" : tail.substr(q + 1);
  while (!params.empty()) {
    const size_t amp = params.find('&');
    std::string_view kv = params.substr(0, amp);
    params = amp == std::string_view::npos ? "" : params.substr(amp + 1);
    const size_t eq = kv.find('=');
    std::string_view k = kv.substr(0, eq), v = eq == std::string_view::npos ? "" : kv.substr(eq + 1);
    if (k == "timeout") {
      unsigned secs = 0;
      std::from_chars(v.data(), v.data() + v.size(), secs);
      if (secs > 0) d.timeout = secs;
    } else if (k == "tls") {
      d.tls = std::string(v);
    }
  }
  return d;
}

// A value of the text form both protocols give, typed by its column.
HostValue Cell(const MYSQL_FIELD& f, const char* data, unsigned long len) {
  if (data == nullptr) return HostValue::Null{};
  std::string_view text(data, len);
  switch (f.type) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_YEAR:
    case MYSQL_TYPE_FLOAT:
    case MYSQL_TYPE_DOUBLE:
    case MYSQL_TYPE_DECIMAL:
    case MYSQL_TYPE_NEWDECIMAL:
      return NumberFromText(text);  // an unsigned value past 2^63 becomes a float
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_TIMESTAMP:
      if (auto t = ParseSqlTime(text)) return *t;
      return std::string(text);  // zero dates stay text
    case MYSQL_TYPE_BIT:
      return Bytes(text.begin(), text.end());
    case MYSQL_TYPE_TINY_BLOB:
    case MYSQL_TYPE_MEDIUM_BLOB:
    case MYSQL_TYPE_LONG_BLOB:
    case MYSQL_TYPE_BLOB:
    case MYSQL_TYPE_STRING:
    case MYSQL_TYPE_VAR_STRING:
    case MYSQL_TYPE_VARCHAR:
      if (f.charsetnr == kBinaryCharset) return Bytes(text.begin(), text.end());
      return std::string(text);
    default:
      return std::string(text);
  }
}

// The buffers of one bound parameter.
struct ParamSlot {
  int64_t i = 0;
  double d = 0;
  char b = 0;
  std::string text;
  MYSQL_TIME time{};
};

void BindParam(const HostValue& v, ParamSlot& slot, MYSQL_BIND& bind) {
  bind = MYSQL_BIND{};
  if (v.IsNullish()) {
    bind.buffer_type = MYSQL_TYPE_NULL;
  } else if (v.IsBool()) {
    slot.b = v.AsBool() ? 1 : 0;
    bind.buffer_type = MYSQL_TYPE_TINY;
    bind.buffer = &slot.b;
  } else if (v.IsInt()) {
    slot.i = v.AsInt();
    bind.buffer_type = MYSQL_TYPE_LONGLONG;
    bind.buffer = &slot.i;
  } else if (v.IsFloat()) {
    slot.d = v.AsFloat();
    bind.buffer_type = MYSQL_TYPE_DOUBLE;
    bind.buffer = &slot.d;
  } else if (v.IsTime()) {
    using namespace std::chrono;
    const auto t = v.AsTime();
    const auto day = floor<days>(t);
    const year_month_day ymd(day);
    const hh_mm_ss<microseconds> hms(duration_cast<microseconds>(t - day));
    slot.time.year = static_cast<unsigned>(static_cast<int>(ymd.year()));
    slot.time.month = static_cast<unsigned>(ymd.month());
    slot.time.day = static_cast<unsigned>(ymd.day());
    slot.time.hour = static_cast<unsigned>(hms.hours().count());
    slot.time.minute = static_cast<unsigned>(hms.minutes().count());
    slot.time.second = static_cast<unsigned>(hms.seconds().count());
    slot.time.second_part = static_cast<unsigned long>(hms.subseconds().count());
    slot.time.time_type = MYSQL_TIMESTAMP_DATETIME;
    bind.buffer_type = MYSQL_TYPE_DATETIME;
    bind.buffer = &slot.time;
  } else {
    slot.text = ParamText(v);
    bind.buffer_type = v.AsBytes() ? MYSQL_TYPE_BLOB : MYSQL_TYPE_STRING;
    bind.buffer = slot.text.data();
    bind.buffer_length = slot.text.size();
  }
}

class MysqlConn final : public Conn {
 public:
  explicit MysqlConn(MYSQL* m) : m_(m) {}
  ~MysqlConn() override {
    if (m_) mysql_close(m_);
  }

  base::Status Ping() override {
    if (!m_) return base::Fail(base::Error(std::string(kClosed)));
    if (mysql_ping(m_) != 0) return base::Fail(Failure());
    return base::Ok();
  }

  base::Result<ExecResult> Exec(const std::string& statement, const Params& params) override {
    if (!m_) return base::Fail(base::Error(std::string(kClosed)));
    ExecResult out;
    if (params.empty()) {
      if (mysql_real_query(m_, statement.data(), statement.size()) != 0) return base::Fail(Failure());
      RETURN_IF_ERROR(FreeResult());
      out.rowsAffected = static_cast<int64_t>(mysql_affected_rows(m_));
      out.lastInsertId = static_cast<int64_t>(mysql_insert_id(m_));
      RETURN_IF_ERROR(DrainMore());
      return out;
    }
    ASSIGN_OR_RETURN(StmtPtr st, Execute(statement, params));
    if (mysql_stmt_field_count(st.get()) > 0 && mysql_stmt_store_result(st.get()) != 0)
      return base::Fail(StmtFailure(st.get()));
    out.rowsAffected = static_cast<int64_t>(mysql_stmt_affected_rows(st.get()));
    out.lastInsertId = static_cast<int64_t>(mysql_stmt_insert_id(st.get()));
    return out;
  }

  base::Result<Rows> Query(const std::string& query, const Params& params) override {
    if (!m_) return base::Fail(base::Error(std::string(kClosed)));
    return params.empty() ? TextQuery(query) : StmtQuery(query, params);
  }

  base::Status Close() override {
    if (!m_) return base::Fail(base::Error(std::string(kClosed)));
    mysql_close(m_);
    m_ = nullptr;
    return base::Ok();
  }

 private:
  struct StmtCloser {
    void operator()(MYSQL_STMT* s) const { mysql_stmt_close(s); }
  };
  using StmtPtr = std::unique_ptr<MYSQL_STMT, StmtCloser>;
  struct ResCloser {
    void operator()(MYSQL_RES* r) const { mysql_free_result(r); }
  };
  using ResPtr = std::unique_ptr<MYSQL_RES, ResCloser>;

  base::Error Failure() const { return base::Errorf("Error {}: {}", mysql_errno(m_), mysql_error(m_)); }
  static base::Error StmtFailure(MYSQL_STMT* st) {
    return base::Errorf("Error {}: {}", mysql_stmt_errno(st), mysql_stmt_error(st));
  }

  // Frees the current result of a text query.
  base::Status FreeResult() {
    ResPtr r(mysql_store_result(m_));
    if (!r && mysql_field_count(m_) > 0) return base::Fail(Failure());
    return base::Ok();
  }

  // Reads and frees any further results, failing with the first failing one's error.
  base::Status DrainMore() {
    while (mysql_more_results(m_)) {
      const int next = mysql_next_result(m_);
      if (next > 0) return base::Fail(Failure());
      if (next < 0) break;
      RETURN_IF_ERROR(FreeResult());
    }
    return base::Ok();
  }

  base::Result<Rows> TextQuery(const std::string& query) {
    if (mysql_real_query(m_, query.data(), query.size()) != 0) return base::Fail(Failure());
    ResPtr r(mysql_use_result(m_));
    Rows out;
    if (!r) {
      if (mysql_field_count(m_) > 0) return base::Fail(Failure());
      RETURN_IF_ERROR(DrainMore());
      return out;
    }
    const unsigned n = mysql_num_fields(r.get());
    const MYSQL_FIELD* fields = mysql_fetch_fields(r.get());
    for (unsigned c = 0; c < n; ++c) out.columns.emplace_back(fields[c].name);
    while (MYSQL_ROW row = mysql_fetch_row(r.get())) {
      const unsigned long* lens = mysql_fetch_lengths(r.get());
      std::vector<HostValue>& values = out.rows.emplace_back();
      values.reserve(n);
      for (unsigned c = 0; c < n; ++c) values.push_back(Cell(fields[c], row[c], lens[c]));
    }
    // The end of the rows and a failure while fetching them look alike until asked.
    if (mysql_errno(m_) != 0) return base::Fail(Failure());
    r.reset();
    RETURN_IF_ERROR(DrainMore());
    return out;
  }

  base::Result<StmtPtr> Execute(const std::string& sql, const Params& params) {
    StmtPtr st(mysql_stmt_init(m_));
    if (!st) return base::Fail(Failure());
    if (mysql_stmt_prepare(st.get(), sql.data(), sql.size()) != 0) return base::Fail(StmtFailure(st.get()));
    const unsigned long want = mysql_stmt_param_count(st.get());
    if (want != params.size())
      return base::Fail(base::Errorf("sql: expected {} arguments, got {}", want, params.size()));
    std::vector<ParamSlot> slots(params.size());
    std::vector<MYSQL_BIND> binds(params.size());
    for (size_t i = 0; i < params.size(); ++i) BindParam(params[i], slots[i], binds[i]);
    if (!binds.empty() && mysql_stmt_bind_param(st.get(), binds.data()) != 0)
      return base::Fail(StmtFailure(st.get()));
    if (mysql_stmt_execute(st.get()) != 0) return base::Fail(StmtFailure(st.get()));
    return st;
  }

  base::Result<Rows> StmtQuery(const std::string& query, const Params& params) {
    ASSIGN_OR_RETURN(StmtPtr st, Execute(query, params));
    Rows out;
    ResPtr meta(mysql_stmt_result_metadata(st.get()));
    if (!meta) return out;  // a statement without rows
    const my_bool update_max = 1;
    mysql_stmt_attr_set(st.get(), STMT_ATTR_UPDATE_MAX_LENGTH, &update_max);
    if (mysql_stmt_store_result(st.get()) != 0) return base::Fail(StmtFailure(st.get()));
    const unsigned n = mysql_num_fields(meta.get());
    const MYSQL_FIELD* fields = mysql_fetch_fields(meta.get());
    for (unsigned c = 0; c < n; ++c) out.columns.emplace_back(fields[c].name);
    // Every column fetched in its text form into a buffer of the column's longest value.
    std::vector<std::string> bufs(n);
    std::vector<unsigned long> lens(n);
    std::vector<my_bool> nulls(n);
    std::vector<MYSQL_BIND> binds(n);
    for (unsigned c = 0; c < n; ++c) {
      bufs[c].resize(std::max<unsigned long>(fields[c].max_length, 64) + 1);
      binds[c] = MYSQL_BIND{};
      binds[c].buffer_type = MYSQL_TYPE_STRING;
      binds[c].buffer = bufs[c].data();
      binds[c].buffer_length = bufs[c].size();
      binds[c].length = &lens[c];
      binds[c].is_null = &nulls[c];
    }
    if (mysql_stmt_bind_result(st.get(), binds.data()) != 0) return base::Fail(StmtFailure(st.get()));
    for (;;) {
      const int rc = mysql_stmt_fetch(st.get());
      if (rc == MYSQL_NO_DATA) break;
      if (rc == 1) return base::Fail(StmtFailure(st.get()));
      if (rc == MYSQL_DATA_TRUNCATED)
        return base::Fail(base::Error("mysql: a value was truncated while fetching"));
      std::vector<HostValue>& values = out.rows.emplace_back();
      values.reserve(n);
      for (unsigned c = 0; c < n; ++c)
        values.push_back(Cell(fields[c], nulls[c] ? nullptr : bufs[c].data(), lens[c]));
    }
    return out;
  }

  MYSQL* m_;
};

}  // namespace

base::Result<std::unique_ptr<Conn>> OpenMysql(const std::string& connstr) {
  ASSIGN_OR_RETURN(Dsn d, ParseDsn(connstr));
  MYSQL* m = mysql_init(nullptr);
  if (m == nullptr) return base::Fail(base::Error("mysql: out of memory"));
  mysql_optionsv(m, MYSQL_OPT_CONNECT_TIMEOUT, &d.timeout);
  mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  if (d.tls == "true" || d.tls == "skip-verify") {
    const my_bool on = 1, verify = d.tls == "true" ? 1 : 0;
    mysql_optionsv(m, MYSQL_OPT_SSL_ENFORCE, &on);
    mysql_optionsv(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &verify);
  }
  std::string host = "127.0.0.1", socket;
  unsigned port = 3306;
  if (d.protocol == "unix") {
    socket = d.address.empty() ? "/run/mysqld/mysqld.sock" : d.address;
    host = "localhost";
  } else if (!d.address.empty()) {
    const size_t colon = d.address.rfind(':');
    host = d.address.substr(0, colon);
    if (colon != std::string::npos) {
      std::string_view p = std::string_view(d.address).substr(colon + 1);
      std::from_chars(p.data(), p.data() + p.size(), port);
    }
  }
  if (!mysql_real_connect(m, host.c_str(), d.user.c_str(), d.password.c_str(),
                          d.dbname.empty() ? nullptr : d.dbname.c_str(), port,
                          socket.empty() ? nullptr : socket.c_str(), 0)) {
    base::Error err = base::Errorf("Error {}: {}", mysql_errno(m), mysql_error(m));
    mysql_close(m);  // a failed connection still holds its handle
    return base::Fail(err);
  }
  return std::unique_ptr<Conn>(std::make_unique<MysqlConn>(m));
}

}  // namespace skrivo::api::sql
