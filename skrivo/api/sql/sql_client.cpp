// The SqlCli constructor: objects that name a driver and a connection string, connect, run
// statements and queries with positional parameters, and close. Every failure of connecting,
// executing or querying ends the run with the driver's message.
#include "skrivo/api/sql/sql.h"
#include "skrivo/api/sql/sql_driver.h"
#include "skrivo/engine/script_run.h"

namespace skrivo::api::sql {
namespace {

constexpr std::string_view kBadMeta = "SqlCli metadata type is not *sqlCliMeta";
constexpr std::string_view kNotConnected = "sql: not connected (call Connect first)";
constexpr std::string_view kNotArray = "sql: the parameters must be an array";

// The settings and handle of one SqlCli object; opaque to the script.
class sqlCliMeta final : public HostObject {
 public:
  void Describe(ObjectSpec&) override {}

  std::string driver;
  std::string connstr;
  std::shared_ptr<sql::Conn> sqlc;  // shared with the results made from it
};

// What Exec returns; a value the driver cannot give throws the driver's reason.
class ExecResultObject final : public HostObject {
 public:
  explicit ExecResultObject(sql::ExecResult r) : r_(std::move(r)) {}
  void Describe(ObjectSpec& spec) override {
    spec.Method("LastInsertId", [this](Args&) -> HostValue {
      if (!r_.lastInsertId) throw ScriptError(r_.lastInsertIdError);
      return *r_.lastInsertId;
    });
    spec.Method("RowsAffected", [this](Args&) -> HostValue {
      if (!r_.rowsAffected) throw ScriptError(r_.rowsAffectedError);
      return *r_.rowsAffected;
    });
  }

 private:
  sql::ExecResult r_;
};

// One record per row; of two columns with one name the later value wins, in the earlier place.
HostList RowRecords(sql::Rows rows) {
  if (rows.records) return std::move(*rows.records);
  HostList out;
  out.reserve(rows.rows.size());
  for (auto& row : rows.rows) {
    HostRecord rec;
    rec.reserve(rows.columns.size());
    for (size_t c = 0; c < rows.columns.size(); ++c) {
      auto same =
          std::find_if(rec.begin(), rec.end(), [&](const HostField& f) { return f.key == rows.columns[c]; });
      if (same != rec.end()) {
        same->value = std::move(row[c]);
      } else {
        rec.push_back({rows.columns[c], std::move(row[c])});
      }
    }
    out.push_back(HostValue(std::move(rec)));
  }
  return out;
}

class SqlCliObject final : public HostObject {
 public:
  SqlCliObject() : meta_(std::make_shared<sqlCliMeta>()) {}

  void Describe(ObjectSpec& spec) override {
    spec.Field("_meta", HostValue(std::shared_ptr<HostObject>(meta_)));
    spec.Method("Driver", [this](Args& a) {
      CheckMeta(a);
      meta_->driver = a.Text(0);
      return HostValue(a.Holder());
    });
    spec.Method("ConnString", [this](Args& a) {
      CheckMeta(a);
      meta_->connstr = a.Text(0);
      return HostValue(a.Holder());
    });
    spec.Method("Connect", [this](Args& a) {
      CheckMeta(a);
      auto conn = sql::Open(meta_->driver, meta_->connstr);
      if (!conn) throw HostAbort(conn.error());
      meta_->sqlc = std::move(*conn);  // the earlier handle, unreachable now, is closed
      return HostValue(true);
    });
    spec.Method("Exec", [this](Args& a) {
      CheckMeta(a);
      const std::string statement = a.Text(0);
      sql::Params params = ParamsArg(a);
      auto r = Handle().Exec(statement, params);
      if (!r) throw HostAbort(r.error());
      return HostValue(std::shared_ptr<HostObject>(std::make_shared<ExecResultObject>(std::move(*r))));
    });
    spec.Method("Query", [this](Args& a) {
      CheckMeta(a);
      const std::string query = a.Text(0);
      sql::Params params = ParamsArg(a);
      auto rows = Handle().Query(query, params);
      if (!rows) throw HostAbort(rows.error());
      return HostValue(RowRecords(std::move(*rows)));
    });
    spec.Method("Close", [this](Args& a) {
      CheckMeta(a);
      if (!meta_->sqlc) return HostValue(false);
      return HostValue(meta_->sqlc->Close().has_value());
    });
  }

 private:
  void CheckMeta(Args& a) const {
    if (a.HolderProperty("_meta").AsObject() != meta_) throw HostAbort(std::string(kBadMeta));
  }

  sql::Conn& Handle() const {
    if (!meta_->sqlc) throw HostAbort(std::string(kNotConnected));
    return *meta_->sqlc;
  }

  // With one argument no parameters; otherwise the second argument must be an array.
  static sql::Params ParamsArg(Args& a) {
    if (a.Count() == 1) return {};
    HostValue v = a.Export(1);
    const HostList* list = v.AsList();
    if (!list) throw HostAbort(std::string(kNotArray));
    return sql::Params(list->begin(), list->end());
  }

  std::shared_ptr<sqlCliMeta> meta_;
};

}  // namespace

void InstallSQLCli(Runtime& rt, engine::ScriptRun&) {
  rt.SetGlobal("SqlCli", HostValue::Constructor([](Args&) {
                 return HostValue(std::shared_ptr<HostObject>(std::make_shared<SqlCliObject>()));
               }));
}

}  // namespace skrivo::api::sql
