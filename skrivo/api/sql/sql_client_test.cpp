// SqlCli against real PostgreSQL and MariaDB servers (started once for the whole binary) and
// SQLite files.
#include <gtest/gtest.h>

#include "base/base64.h"
#include "nakku/url.h"
#include "skrivo/script_table_test_util.h"
#include "skrivo/api/http/service_endpoints.h"
#include "skrivo/testing/service_fakes.h"
#include "skrivo/testing/shared_server.h"
#include "skrivo/testing/sql_test_servers.h"

// The Firebird client library keeps process-wide state (its SRP constants, character-set
// converters) until the process ends; LeakSanitizer would report it at exit.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfbclient.so\n";
}

namespace skrivo {
namespace {

using testing::ExprCase;
using testing::ScriptTableTest;

testing::PostgresServer& Postgres() {
  return testing::SharedServer<testing::PostgresServer>();
}
testing::MariadbServer& Mariadb() {
  return testing::SharedServer<testing::MariadbServer>();
}
testing::FirebirdServer& FirebirdDb() {
  return testing::SharedServer<testing::FirebirdServer>();
}
testing::ServiceFakes& Fakes() {
  return testing::SharedServer<testing::ServiceFakes>();
}

struct Target {
  std::string driver;
  std::string connstr;
  std::string placeholder;  // "?" or "$"
};

class SqlCliTest : public ScriptTableTest {
 protected:
  Target Sqlite() { return {"sqlite", P("db.sqlite"), "?"}; }
  Target Pg() { return {"postgres", Postgres().ConnString(), "$"}; }
  Target Maria() { return {"mysql", Mariadb().ConnString(), "?"}; }

  // A prelude that connects db to target and defines p(i), the i-th placeholder (from 1).
  static std::string Connect(const Target& t) {
    return "var db = new SqlCli().Driver(" + Q(t.driver) + ").ConnString(" + Q(t.connstr) + ");\n" +
           "function p(i) { return " +
           (t.placeholder == "$"   ? "'$' + i"
            : t.placeholder == "@" ? "'@p' + i"
                                   : "'?'") +
           "; }\n" + "db.Connect();\n";
  }
  // Runs source after connecting; the run's error text ("" when it succeeded).
  std::string RunOn(const Target& t, const std::string& source) {
    {
      std::lock_guard lock(out_mu_);
      out_.clear();
    }
    return ErrorText(Run(Connect(t) + source));
  }
  // Every log line's text.
  std::string AllLines() {
    std::string out;
    for (auto& l : Lines()) out += l.dump() + "\n";
    return out;
  }
};

// Values that would break a statement built by pasting text together.
constexpr const char* kSameScript = R"(
db.Exec('DROP TABLE IF EXISTS people');
db.Exec('CREATE TABLE people (id INTEGER, name VARCHAR(200), score DOUBLE PRECISION, note VARCHAR(200))');
var names = ["Robert'); DROP TABLE people; --", 'quote " and \\ backslash', "dollar $1 and ? mark", 'Zoë ünïcödé 🙂', ''];
for (var i = 0; i < names.length; i++) {
  var r = db.Exec('INSERT INTO people (id, name, score, note) VALUES (' + p(1) + ', ' + p(2) + ', ' + p(3) + ', ' + p(4) + ')',
                  [i + 1, names[i], i * 1.5 + 0.25, i % 2 ? null : 'n' + i]);
  if (r.RowsAffected() !== 1) throw new Error('rows affected ' + r.RowsAffected());
}
var rows = db.Query('SELECT id, name, score, note FROM people WHERE id >= ' + p(1) + ' ORDER BY id', [1]);
Out(JSON.stringify(rows));
Out(JSON.stringify(db.Query('SELECT id FROM people WHERE name = ' + p(1), [names[0]])));
Out(JSON.stringify(db.Query('SELECT COUNT(*) AS n FROM people')));
)";

TEST_F(SqlCliTest, TheSameScriptGivesTheSameRowsOnEveryDatabase) {
  std::vector<std::vector<std::string>> outs;
  for (const Target& t : {Sqlite(), Pg(), Maria()}) {
    EXPECT_EQ(RunOn(t, kSameScript), "") << t.driver;
    outs.push_back(Outs());
  }
  ASSERT_EQ(outs[0].size(), 3u);
  EXPECT_EQ(outs[0][0], R"([{"id":1,"name":"Robert'); DROP TABLE people; --","score":0.25,"note":"n0"},)"
                        R"({"id":2,"name":"quote \" and \\ backslash","score":1.75,"note":null},)"
                        R"({"id":3,"name":"dollar $1 and ? mark","score":3.25,"note":"n2"},)"
                        R"({"id":4,"name":"Zoë ünïcödé 🙂","score":4.75,"note":null},)"
                        R"({"id":5,"name":"","score":6.25,"note":"n4"}])");
  EXPECT_EQ(outs[0][1], R"([{"id":1}])");
  EXPECT_EQ(outs[0][2], R"([{"n":5}])");
  EXPECT_EQ(outs[1], outs[0]) << "postgres";
  EXPECT_EQ(outs[2], outs[0]) << "mysql";
}

// How the column types of each database reach the script.
TEST_F(SqlCliTest, ColumnTypesMapToScriptValues) {
  const std::string show = R"(
function show(v) {
  if (v === null) return 'null';
  if (v instanceof Date) return 'date:' + v.toISOString();
  if (v instanceof Uint8Array) return 'bytes:' + Array.prototype.join.call(v, ',');
  return typeof v + ':' + v;
}
var row = db.Query(Q, A)[0];
Out(Object.keys(row).map(function(k) { return k + '=' + show(row[k]); }).join(' '));
)";
  struct Case {
    Target target;
    std::string setup;
    std::string want;
  };
  const std::vector<Case> cases = {
      {Sqlite(),
       "db.Exec('CREATE TABLE t (i INTEGER, r REAL, s TEXT, b BLOB, n TEXT, d DATETIME, f BOOLEAN)');"
       "db.Exec('INSERT INTO t VALUES (?, ?, ?, ?, ?, ?, ?)', [-7, 2.5, 'x', new Uint8Array([0, 255]), null,"
       " new Date(Date.UTC(2024, 1, 29, 13, 14, 15, 500)), true]);"
       "var Q = 'SELECT * FROM t', A = [];",
       "i=number:-7 r=number:2.5 s=string:x b=bytes:0,255 n=null d=date:2024-02-29T13:14:15.500Z "
       "f=boolean:true"},
      {Pg(),
       "var Q = 'SELECT $1::int2 AS a, $2::int4 AS b, $3::int8 AS c, $4::float4 AS d, $5::float8 AS e, "
       "$6::numeric AS f, $7::bool AS g, $8::text AS h, $9::bytea AS i, $10::date AS j, "
       "$11::timestamp AS k, $12::timestamptz AS l, NULL::text AS m';"
       "var A = [1, 2, 9007199254740991, 0.5, 1.25, '12.5', true, 'é', new Uint8Array([1, 2]), '2024-02-29',"
       " '2024-02-29 13:14:15.5', new Date(Date.UTC(2024, 1, 29, 13, 14, 15))];",
       "a=number:1 b=number:2 c=number:9007199254740991 d=number:0.5 e=number:1.25 f=number:12.5 "
       "g=boolean:true h=string:é i=bytes:1,2 j=date:2024-02-29T00:00:00.000Z "
       "k=date:2024-02-29T13:14:15.500Z "
       "l=date:2024-02-29T13:14:15.000Z m=null"},
      {Maria(),
       "db.Exec('DROP TABLE IF EXISTS t');"
       "db.Exec('CREATE TABLE t (a TINYINT, b INT, c BIGINT, d DOUBLE, e DECIMAL(10,2), f VARCHAR(10),"
       " g BLOB, h DATE, i DATETIME(3), j TEXT)');"
       "db.Exec('INSERT INTO t VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)', [1, -2, 9007199254740991, 0.5, 12.5, "
       "'é',"
       " new Uint8Array([1, 2]), '2024-02-29', new Date(Date.UTC(2024, 1, 29, 13, 14, 15, 500)), null]);"
       "var Q = 'SELECT * FROM t WHERE a = ?', A = [1];",
       "a=number:1 b=number:-2 c=number:9007199254740991 d=number:0.5 e=number:12.5 f=string:é g=bytes:1,2 "
       "h=date:2024-02-29T00:00:00.000Z i=date:2024-02-29T13:14:15.500Z j=null"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RunOn(c.target, c.setup + show), "") << c.target.driver;
    EXPECT_EQ(Outs(), std::vector<std::string>{c.want}) << c.target.driver;
  }
  // The text protocol (no parameters) maps the same way.
  EXPECT_EQ(RunOn(Maria(), "Out(JSON.stringify(db.Query('SELECT a, c, e, f, i FROM t')));"), "");
  EXPECT_EQ(Outs(), std::vector<std::string>{
                        R"([{"a":1,"c":9007199254740991,"e":12.5,"f":"é","i":"2024-02-29T13:14:15.500Z"}])"});
}

// A failing statement ends the run with the database's own message; the script cannot catch it
// and nothing after it runs.
TEST_F(SqlCliTest, FailuresEndTheRunWithTheDriversMessage) {
  struct Case {
    Target target;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{{Sqlite(), "no such table: nope"},
                                         {Pg(), "relation \"nope\" does not exist"},
                                         {Maria(), "Table 'movrit.nope' doesn't exist"}}) {
    const std::string err = RunOn(c.target,
                                  "try { db.Query('SELECT * FROM nope'); } catch (e) { Out('caught'); }\n"
                                  "Out('after');");
    EXPECT_NE(err.find(c.want), std::string::npos) << c.target.driver << ": " << err;
    EXPECT_TRUE(Outs().empty()) << c.target.driver;
    // A syntax error in Exec, and a count of parameters that does not match, end it as well.
    EXPECT_NE(RunOn(c.target, "db.Exec('CREATE TABLE');"), "") << c.target.driver;
    EXPECT_NE(RunOn(c.target, "db.Query('SELECT ' + p(1) + ' AS x', [1, 2]);"), "") << c.target.driver;
  }
}

TEST_F(SqlCliTest, AWrongPasswordEndsTheRunAndNeverReachesTheLog) {
  const std::string secret = "Wr0ng-S3cret-pw";
  for (const Target& t : {Target{"postgres", Postgres().KeyValueConnString(secret), "$"},
                          Target{"mysql", Mariadb().ConnString(secret), "?"}}) {
    ClearLines();
    const std::string err = RunOn(t, "Out('connected');");
    EXPECT_NE(err, "") << t.driver;
    EXPECT_TRUE(Outs().empty()) << t.driver;
    const std::string lines = AllLines();
    EXPECT_NE(lines.find(t.driver == "postgres" ? "password authentication failed" : "Access denied"),
              std::string::npos)
        << lines;
    EXPECT_EQ(lines.find(secret), std::string::npos) << lines;
  }
}

TEST_F(SqlCliTest, ObjectBehaviour) {
  Target t = Sqlite();
  ExpectTable(
      {
          // Exec with a statement alone, with an array of two values bound in order.
          {"db.Exec('CREATE TABLE e (a INTEGER PRIMARY KEY, b TEXT)').RowsAffected()", "0"},
          {"db.Exec('INSERT INTO e (b) VALUES (?)', ['x']).LastInsertId()", "1"},
          {"db.Exec('INSERT INTO e (a, b) VALUES (?, ?)', [7, 'y']).LastInsertId()", "7"},
          {"db.Query('SELECT a, b FROM e ORDER BY a')", R"([{"a":1,"b":"x"},{"a":7,"b":"y"}])"},
          {"db.Query('SELECT * FROM e WHERE a > ?', [100])", "[]"},
          {"db.Query('SELECT 1 AS x, 2 AS x')", R"([{"x":2}])"},
          {"Object.getOwnPropertyNames(db)",
           R"(["_meta","Driver","ConnString","Connect","Exec","Query","Close"])"},
          {"db.Driver('sqlite') === db", "true"},
          {"db.Close()", "true"},
          {"db.Close()", "false"},
          {"new SqlCli().Close()", "false"},
      },
      Connect(t));
  // Failures that end the run.
  const std::vector<std::pair<std::string, std::string>> ends = {
      {"new SqlCli().Driver('SQLite').ConnString('x').Connect()", "sql: unknown driver \"SQLite\""},
      {"new SqlCli().Driver('oracle').ConnString('x').Connect()", "driver not available in this build"},
      {"new SqlCli().Exec('SELECT 1')", "sql: not connected"},
      {"db.Close(); db.Query('SELECT 1')", "sql: database is closed"},
      {"db.Exec('SELECT 1', 'not an array')", "sql: the parameters must be an array"},
      {"db.Query()", "sql: the parameters must be an array"},
      {"db._meta = {}; db.Query('SELECT 1')", "SqlCli metadata type is not *sqlCliMeta"},
  };
  for (const auto& [src, want] : ends) {
    const std::string err = RunOn(t, src + "; Out('not reached');");
    EXPECT_NE(err.find(want), std::string::npos) << src << ": " << err;
    EXPECT_TRUE(Outs().empty()) << src;
  }
  // A value the driver cannot give is a script exception the script may catch.
  EXPECT_EQ(RunOn(Pg(), "try { db.Exec('SELECT 1').LastInsertId(); } catch (e) { Out(e.message); }"), "");
  EXPECT_EQ(Outs(), std::vector<std::string>{"LastInsertId is not supported by this driver"});
}

TEST_F(SqlCliTest, Firebird) {
  const Target create{"firebirdsql_createdb", FirebirdDb().ConnString("t.fdb"), "?"};
  const std::string setup = R"(
db.Exec('CREATE TABLE t (a SMALLINT, b INTEGER, c BIGINT, d DOUBLE PRECISION, e NUMERIC(10,2), f VARCHAR(40),'
        + ' g CHAR(5), h BLOB SUB_TYPE TEXT, i BLOB, j DATE, k TIMESTAMP, l BOOLEAN, m VARCHAR(10))');
var r = db.Exec('INSERT INTO t VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)',
        [1, -2, 9007199254740991, 0.5, 12.5, "Robert'); DROP TABLE t; --", 'ab', 'long text ü', new Uint8Array([0, 1, 255]),
         '2024-02-29', new Date(Date.UTC(2024, 1, 29, 13, 14, 15, 500)), true, null]);
Out(r.RowsAffected());
)";
  EXPECT_EQ(RunOn(create, setup), "");
  EXPECT_EQ(Outs(), std::vector<std::string>{"1"});
  const Target fb{"firebirdsql", FirebirdDb().ConnString("t.fdb"), "?"};
  EXPECT_EQ(RunOn(fb, R"(
var row = db.Query('SELECT * FROM t WHERE f = ?', ["Robert'); DROP TABLE t; --"])[0];
Out(Object.keys(row).map(function(k) { var v = row[k];
  return k + '=' + (v instanceof Date ? v.toISOString() : v instanceof Uint8Array ? 'bytes:' + v.join(',') : JSON.stringify(v)); }).join(' '));
Out(JSON.stringify(db.Query('SELECT COUNT(*) AS n FROM t')));
)"),
            "");
  EXPECT_EQ(Outs(),
            (std::vector<std::string>{
                R"(A=1 B=-2 C=9007199254740991 D=0.5 E=12.5 F="Robert'); DROP TABLE t; --" G="ab" )"
                R"(H="long text ü" I=bytes:0,1,255 J=2024-02-29T00:00:00.000Z K=2024-02-29T13:14:15.500Z )"
                "L=true M=null",
                R"([{"N":1}])"}));
  EXPECT_NE(RunOn(fb, "db.Query('SELECT * FROM nope');").find("Table unknown"), std::string::npos);
  EXPECT_NE(RunOn({"firebirdsql", FirebirdDb().ConnString("t.fdb", "wrong-pw"), "?"}, "")
                .find("Your user name and password are not defined"),
            std::string::npos);
  EXPECT_EQ(RunOn(fb, "Out(db.Close()); Out(db.Close());"), "");
  EXPECT_EQ(Outs(), (std::vector<std::string>{"true", "false"}));
}

// The fixture sets its SYSDBA password in its own copy of the security database: the system's
// packaged one must come out of a server's whole life byte for byte as it went in.
TEST(FirebirdFixture, LeavesTheSystemSecurityDatabaseAlone) {
  const std::string system_db = "/var/lib/firebird/3.0/system/security3.fdb";
  const std::string before = base::testing::ReadWholeFile(system_db);
  ASSERT_FALSE(before.empty()) << system_db;
  {
    auto server = testing::FirebirdServer::Start();
    ASSERT_TRUE(server.has_value()) << server.error().message();
  }
  EXPECT_TRUE(base::testing::ReadWholeFile(system_db) == before) << system_db << " was changed";
}

// No SQL Server can be had here: the FreeTDS driver is shown to fail cleanly and quickly when
// nothing listens, when the peer does not speak its protocol and when the string is malformed.
TEST_F(SqlCliTest, SqlServerConnectionFailures) {
  const int closed = base::testing::FreeLoopbackPort().value();
  const std::vector<std::pair<Target, std::string>> cases = {
      {{"sqlserver", fmt::format("sqlserver://sa:pw@127.0.0.1:{}?database=master", closed), "@"},
       "mssql: cannot connect"},
      {{"mssql", fmt::format("server=127.0.0.1,{};user id=sa;password=pw", closed), "@"},
       "mssql: cannot connect"},
      {{"mssql",
        fmt::format("server=127.0.0.1;port={};user id=sa;password=Secr3t-pw;connection timeout=1",
                    Fakes().http),
        "@"},
       "mssql: cannot connect"},
      {{"mssql", "server=127.0.0.1;nonsense", "@"}, "mssql: invalid connection string"},
  };
  for (const auto& [t, want] : cases) {
    ClearLines();
    const auto start = std::chrono::steady_clock::now();
    const std::string err = RunOn(t, "Out('connected');");
    EXPECT_NE(err.find(want), std::string::npos) << t.connstr << ": " << err;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20)) << t.connstr;
    EXPECT_TRUE(Outs().empty());
    EXPECT_EQ(AllLines().find("Secr3t-pw"), std::string::npos);
  }
}

// The drivers over HTTP query APIs, against fakes of the Couchbase query service and the
// BigQuery REST API (no such servers can be had here).
TEST_F(SqlCliTest, HttpQueryDrivers) {
  Fakes().Clear();
  api::http::testhooks::SetServiceBaseURL(api::http::kBigQueryAPI, Fakes().http_url());
  const Target n1ql{"n1ql", fmt::format("http://cb:cbpw@127.0.0.1:{}", Fakes().http), "$"};
  ExpectTable(
      {
          {"db.Query('SELECT $1 AS a, $2 AS b', ['it\\'s', 2])",
           R"([{"statement":"SELECT $1 AS a, $2 AS b","args":["it's",2]}])"},
          {"db.Query('SELECT RAW x FROM b')", R"([{"$1":1},{"$1":"two"}])"},
          {"db.Exec('UPSERT INTO b VALUES ($1, $2)', ['k', {a: 1}]).RowsAffected()", "2"},
      },
      Connect(n1ql));
  EXPECT_NE(RunOn(n1ql, "db.Query('SELECT FAIL');").find("n1ql: [3000] syntax error - line 1"),
            std::string::npos);
  EXPECT_NE(RunOn({"n1ql", fmt::format("http://cb:wrong@127.0.0.1:{}", Fakes().http), "$"}, "")
                .find("n1ql: ping: HTTP 401"),
            std::string::npos);

  const Target bq{"bigquery", "bigquery://proj/EU/ds?accessToken=good-token", "?"};
  ExpectTable(
      {
          {"db.Query('SELECT ?, ?, ?, ?, ?, ?, ?', [7, 2.5, true, 'x', new Uint8Array([1, 2]),"
           " new Date(Date.UTC(2024, 1, 29, 13, 14, 15, 500)), null]).map(function(r) {"
           " return Object.keys(r).map(function(k) { var v = r[k];"
           " return k + '=' + (v instanceof Date ? v.toISOString() : v instanceof Uint8Array ? 'bytes:' + "
           "v.join(',') : JSON.stringify(v)); }).join(' '); })",
           R"(["p1=7 p2=2.5 p3=true p4=\"x\" p5=bytes:1,2 p6=2024-02-29T13:14:15.500Z p7=null"])"},
          {"db.Query('SELECT n FROM PAGED')", R"([{"n":1},{"n":2},{"n":3}])"},
          {"db.Exec('INSERT INTO t VALUES (?)', [1]).RowsAffected()", "2"},
      },
      Connect(bq));
  EXPECT_NE(RunOn(bq, "db.Query('SELECT FAIL');").find("bigquery: Syntax error: Unexpected identifier FAIL"),
            std::string::npos);
  EXPECT_NE(RunOn({"bigquery", "bigquery://proj/EU?accessToken=bad", "?"}, "").find("invalid authentication"),
            std::string::npos);
  // The request as the API expects it.
  nlohmann::json first;
  for (auto& r : Fakes().Records("http")) {
    if (r["method"] == "POST" && r["path"] == "/bigquery/v2/projects/proj/queries") {
      first = nlohmann::json::parse(r["body"].get<std::string>());
      break;
    }
  }
  EXPECT_EQ(first["parameterMode"], "POSITIONAL");
  EXPECT_EQ(first["useLegacySql"], false);
  EXPECT_EQ(first["location"], "EU");
  EXPECT_EQ(first["defaultDataset"], (nlohmann::json{{"projectId", "proj"}, {"datasetId", "ds"}}));
  EXPECT_EQ(first["queryParameters"][0],
            (nlohmann::json{{"parameterType", {{"type", "INT64"}}}, {"parameterValue", {{"value", "7"}}}}));
  EXPECT_EQ(first["queryParameters"][4]["parameterValue"]["value"], "AQI=");
  EXPECT_EQ(first["queryParameters"][6]["parameterValue"], nlohmann::json::object());
  // A service account: the driver fetches its token at the key's token address.
  const std::string key_pem = P("sa-key.pem");
  ASSERT_EQ(std::system(("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + key_pem +
                         " 2>/dev/null")
                            .c_str()),
            0);
  const std::string key_json = nlohmann::json{
      {"type", "service_account"},
      {"client_email", "sa@proj.iam.gserviceaccount.com"},
      {"private_key", testing::ReadWholeFile(key_pem)},
      {"token_uri", Fakes().http_url() +
                        "/token"}}.dump();
  testing::WriteWholeFile(P("sa.json"), key_json);
  for (const std::string& creds : {"credentials=" + nakku::PercentEncode(base::Base64StdEncode(key_json)),
                                   "credentialsFile=" + nakku::PercentEncode(P("sa.json"))}) {
    EXPECT_EQ(RunOn({"bigquery", "bigquery://proj/EU/ds?" + creds, "?"},
                    "Out(JSON.stringify(db.Query('SELECT n FROM PAGED')));"),
              "")
        << creds;
    EXPECT_EQ(Outs(), std::vector<std::string>{R"([{"n":1},{"n":2},{"n":3}])"});
  }
  api::http::testhooks::SetServiceBaseURL(api::http::kBigQueryAPI, "");
}

}  // namespace
}  // namespace skrivo
