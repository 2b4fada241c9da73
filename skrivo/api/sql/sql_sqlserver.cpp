// The "sqlserver" and "mssql" drivers over FreeTDS's DB-Library, for Microsoft SQL Server.
// Connection strings: sqlserver://user:password@host:port?database=db, or
// "server=host;port=1433;user id=user;password=secret;database=db" ("connection timeout" in
// seconds bounds the login, 15 by default). Placeholders are @p1, @p2, …:
// the statement runs through sp_executesql with the parameters declared and sent beside it.
#include <fmt/format.h>
#include <sybdb.h>
#include <sybfront.h>

#include <charconv>
#include <cstring>
#include <mutex>
#include <string>

#include "nakku/url.h"
#include "skrivo/api/sql/sql_driver.h"

namespace skrivo::api::sql {
namespace {

constexpr int kLoginTimeoutSeconds = 15;

// DB-Library reports through process-wide handlers; each thread keeps its latest message.
thread_local std::string last_message;

int OnError(DBPROCESS*, int, int, int, char* text, char* os_text) {
  last_message = text ? text : "unknown error";
  if (os_text && *os_text) last_message += std::string(" (") + os_text + ")";
  return INT_CANCEL;
}

int OnMessage(DBPROCESS*, DBINT, int, int severity, char* text, char*, char*, int) {
  if (severity > 10 && text) last_message = text;  // errors, not informational messages
  return 0;
}

void InitOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    dbinit();
    dberrhandle(OnError);
    dbmsghandle(OnMessage);
  });
}

base::Error Failure(std::string_view what) {
  return base::Error(fmt::format("mssql: {}{}", what, last_message.empty() ? "" : ": " + last_message));
}

struct Dsn {
  std::string host = "127.0.0.1", port = "1433", user, password, database;
  int login_timeout = kLoginTimeoutSeconds;
};

int Seconds(std::string_view text, int fallback) {
  int n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  return ec == std::errc() && end == text.data() + text.size() && n > 0 ? n : fallback;
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

base::Result<Dsn> ParseDsn(const std::string& s) {
  Dsn d;
  if (s.starts_with("sqlserver://")) {
    auto url = nakku::ParseUrl(s);
    if (!url || url->host.empty()) return base::Fail(base::Error("mssql: invalid connection URL"));
    d.host = url->host;
    if (!url->port.empty()) d.port = url->port;
    d.user = url->user;
    d.password = url->password;
    d.database = nakku::QueryValue(url->query, "database").value_or("");
    d.login_timeout =
        Seconds(nakku::QueryValue(url->query, "connection timeout").value_or(""), kLoginTimeoutSeconds);
    return d;
  }
  std::string_view rest = s;
  while (!rest.empty()) {
    const size_t semi = rest.find(';');
    std::string_view kv = rest.substr(0, semi);
    rest = semi == std::string_view::npos ? "" : rest.substr(semi + 1);
    const size_t eq = kv.find('=');
    if (Trim(kv).empty()) continue;
    if (eq == std::string_view::npos)
      return base::Fail(base::Error("mssql: invalid connection string: a part without \"=\""));
    const std::string key = Lower(std::string(Trim(kv.substr(0, eq))));
    const std::string value(Trim(kv.substr(eq + 1)));
    if (key == "server" || key == "data source") {
      // host, host:port or host,port
      const size_t sep = value.find_first_of(",:");
      d.host = value.substr(0, sep);
      if (sep != std::string::npos) d.port = value.substr(sep + 1);
    } else if (key == "port") {
      d.port = value;
    } else if (key == "user id" || key == "uid" || key == "user") {
      d.user = value;
    } else if (key == "password" || key == "pwd") {
      d.password = value;
    } else if (key == "database" || key == "initial catalog") {
      d.database = value;
    } else if (key == "connection timeout" || key == "connect timeout") {
      d.login_timeout = Seconds(value, kLoginTimeoutSeconds);
    }
  }
  return d;
}

// The parameter's declared type in sp_executesql and its DB-Library form.
struct RpcParam {
  std::string decl;
  int type = SYBVARCHAR;
  std::string data;
  bool null = false;
};

RpcParam ToRpc(const HostValue& v, size_t i) {
  RpcParam p;
  const std::string name = fmt::format("@p{}", i + 1);
  if (v.IsNullish()) {
    p.decl = name + " nvarchar(1)";
    p.null = true;
  } else if (v.IsInt()) {
    p.decl = name + " bigint";
    p.type = SYBINT8;
    const int64_t n = v.AsInt();
    p.data.assign(reinterpret_cast<const char*>(&n), sizeof n);
  } else if (v.IsFloat()) {
    p.decl = name + " float";
    p.type = SYBFLT8;
    const double f = v.AsFloat();
    p.data.assign(reinterpret_cast<const char*>(&f), sizeof f);
  } else if (v.IsBool()) {
    p.decl = name + " bit";
    p.type = SYBBIT;
    p.data.assign(1, v.AsBool() ? 1 : 0);
  } else if (const Bytes* b = v.AsBytes()) {
    p.decl = name + " varbinary(max)";
    p.type = SYBVARBINARY;
    p.data.assign(b->begin(), b->end());
  } else {
    p.decl = name + (v.IsTime() ? " datetime2" : " nvarchar(max)");
    p.data = ParamText(v);
  }
  return p;
}

HostValue Cell(DBPROCESS* db, int c) {
  const BYTE* data = dbdata(db, c);
  const DBINT len = dbdatlen(db, c);
  if (data == nullptr && len == 0) return HostValue::Null{};
  const int type = dbcoltype(db, c);
  switch (type) {
    case SYBINT1:
      return static_cast<int64_t>(*data);
    case SYBINT2: {
      int16_t v;
      std::memcpy(&v, data, sizeof v);
      return v;
    }
    case SYBINT4: {
      int32_t v;
      std::memcpy(&v, data, sizeof v);
      return v;
    }
    case SYBINT8: {
      int64_t v;
      std::memcpy(&v, data, sizeof v);
      return v;
    }
    case SYBBIT:
      return *data != 0;
    case SYBREAL:
    case SYBFLT8:
    case SYBDECIMAL:
    case SYBNUMERIC:
    case SYBMONEY:
    case SYBMONEY4: {
      DBFLT8 f = 0;
      dbconvert(db, type, data, len, SYBFLT8, reinterpret_cast<BYTE*>(&f), sizeof f);
      return f;
    }
    case SYBBINARY:
    case SYBVARBINARY:
    case SYBIMAGE:
      return Bytes(data, data + len);
    default: {
      // Text and date-times through the library's own conversion to characters.
      std::string out(static_cast<size_t>(std::max(len, 0)) * 4 + 64, '\0');
      const DBINT n = dbconvert(db, type, data, len, SYBCHAR, reinterpret_cast<BYTE*>(out.data()),
                                static_cast<DBINT>(out.size()));
      out.resize(n > 0 ? static_cast<size_t>(n) : 0);
      if (type == SYBDATETIME || type == SYBDATETIME4 || type == SYBMSDATETIME2 || type == SYBMSDATE) {
        if (auto t = ParseSqlTime(out)) return *t;
      }
      return out;
    }
  }
}

class SqlServerConn final : public Conn {
 public:
  explicit SqlServerConn(DBPROCESS* db) : db_(db) {}
  ~SqlServerConn() override {
    if (db_) dbclose(db_);
  }

  base::Status Ping() override {
    ASSIGN_OR_RETURN(Rows r, Run("SELECT 1", {}));
    return base::Ok();
  }

  base::Result<ExecResult> Exec(const std::string& statement, const Params& params) override {
    ASSIGN_OR_RETURN(Rows r, Run(statement, params));
    ExecResult out;
    out.rowsAffected = affected_;
    out.lastInsertIdError = "LastInsertId is not supported by this driver";
    return out;
  }

  base::Result<Rows> Query(const std::string& query, const Params& params) override {
    return Run(query, params);
  }

  base::Status Close() override {
    if (!db_) return base::Fail(base::Error(std::string(kClosed)));
    dbclose(db_);
    db_ = nullptr;
    return base::Ok();
  }

 private:
  base::Result<Rows> Run(const std::string& sql, const Params& params) {
    if (!db_) return base::Fail(base::Error(std::string(kClosed)));
    last_message.clear();
    if (params.empty()) {
      if (dbcmd(db_, sql.c_str()) != SUCCEED || dbsqlexec(db_) != SUCCEED)
        return base::Fail(Failure("query failed"));
    } else {
      RETURN_IF_ERROR(SendRpc(sql, params));
    }
    return Collect();
  }

  base::Status SendRpc(const std::string& sql, const Params& params) {
    std::vector<RpcParam> rpc;
    std::string decls;
    for (size_t i = 0; i < params.size(); ++i) {
      rpc.push_back(ToRpc(params[i], i));
      decls += (i ? "," : "") + rpc.back().decl;
    }
    std::string statement = sql;
    auto bytes = [](std::string& s) { return reinterpret_cast<BYTE*>(s.data()); };
    bool ok = dbrpcinit(db_, "sp_executesql", 0) == SUCCEED &&
              dbrpcparam(db_, nullptr, 0, SYBVARCHAR, -1, static_cast<DBINT>(statement.size()),
                         bytes(statement)) == SUCCEED &&
              dbrpcparam(db_, nullptr, 0, SYBVARCHAR, -1, static_cast<DBINT>(decls.size()), bytes(decls)) ==
                  SUCCEED;
    for (size_t i = 0; ok && i < rpc.size(); ++i) {
      const std::string name = fmt::format("@p{}", i + 1);
      ok = dbrpcparam(db_, name.c_str(), 0, rpc[i].type, -1,
                      rpc[i].null ? 0 : static_cast<DBINT>(rpc[i].data.size()),
                      rpc[i].null ? nullptr : bytes(rpc[i].data)) == SUCCEED;
    }
    if (!ok || dbrpcsend(db_) != SUCCEED || dbsqlok(db_) != SUCCEED)
      return base::Fail(Failure("statement failed"));
    return base::Ok();
  }

  // Every result set's rows (the last one with columns is the query's); a failure of any
  // statement or while fetching fails the call.
  base::Result<Rows> Collect() {
    Rows out;
    affected_ = 0;
    RETCODE rc;
    while ((rc = dbresults(db_)) != NO_MORE_RESULTS) {
      if (rc == FAIL) return base::Fail(Failure("statement failed"));
      const int cols = dbnumcols(db_);
      if (cols > 0) {
        Rows set;
        for (int c = 1; c <= cols; ++c) set.columns.emplace_back(dbcolname(db_, c));
        STATUS row;
        while ((row = dbnextrow(db_)) != NO_MORE_ROWS) {
          if (row == FAIL) return base::Fail(Failure("fetching rows failed"));
          std::vector<HostValue>& values = set.rows.emplace_back();
          for (int c = 1; c <= cols; ++c) values.push_back(Cell(db_, c));
        }
        out = std::move(set);
      }
      if (DBCOUNT(db_) >= 0) affected_ += DBCOUNT(db_);
    }
    return out;
  }

  DBPROCESS* db_;
  int64_t affected_ = 0;
};

base::Result<std::unique_ptr<Conn>> Open(const std::string& connstr) {
  ASSIGN_OR_RETURN(Dsn d, ParseDsn(connstr));
  InitOnce();
  last_message.clear();
  LOGINREC* login = dblogin();
  if (!login) return base::Fail(Failure("out of memory"));
  DBSETLUSER(login, d.user.c_str());
  DBSETLPWD(login, d.password.c_str());
  DBSETLAPP(login, "movrit");
  DBSETLCHARSET(login, "UTF-8");
  if (!d.database.empty()) DBSETLDBNAME(login, d.database.c_str());
  dbsetlversion(login, DBVERSION_74);
  const std::string server = d.host + ":" + d.port;
  dbsetlogintime(d.login_timeout);
  DBPROCESS* db = dbopen(login, server.c_str());
  dbloginfree(login);
  if (!db) return base::Fail(Failure("cannot connect"));
  return std::unique_ptr<Conn>(std::make_unique<SqlServerConn>(db));
}

}  // namespace

base::Result<std::unique_ptr<Conn>> OpenSqlServer(const std::string& connstr) {
  return Open(connstr);
}
base::Result<std::unique_ptr<Conn>> OpenMssql(const std::string& connstr) {
  return Open(connstr);
}

}  // namespace skrivo::api::sql
