// SqlCli against the databases' own command-line tools in the same run: 100,000 parameterised
// inserts (each statement committed by itself) and one query of the 100,000 rows, on a local
// PostgreSQL (beside psql) and an SQLite file (beside sqlite3). The peers run the same
// statements from a file, and a bulk import (psql \copy, sqlite3 .import) of the same rows is
// shown as well. Repetitions() rounds alternate between ours and the peer; rows
// (bench/common/rows.h) of rows per second. MOVRIT_BENCH_QUICK: 10,000 rows.
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/common/rows.h"
#include "scribbet/logger.h"
#include "skrivo/engine.h"
#include "skrivo/testing/sql_test_servers.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
const int kRows = bench::Sized(100000, 10000);
const int kRounds = bench::Repetitions();
const std::string kPsql = "/usr/lib/postgresql/15/bin/psql";

double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// Runs argv with standard input from in (when not empty) and output discarded; seconds taken,
// negative on failure.
double TimeProgram(const std::vector<std::string>& argv, const std::string& in = "") {
  std::string cmd;
  for (const auto& a : argv) cmd += "'" + a + "' ";
  cmd += (in.empty() ? "" : "< '" + in + "' ") + "> /dev/null";
  const auto start = Clock::now();
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "%s failed\n", argv[0].c_str());
    return -1;
  }
  return Seconds(Clock::now() - start);
}

skrivo::SkrivoEngine MakeEngine() {
  auto logger = scribbet::New("movrit-job", {scribbet::OptDestination(scribbet::DstDiscard)});
  return skrivo::NewSkrivoEngine(logger ? *logger : scribbet::NewDiscard());
}

double TimeScript(const skrivo::SkrivoEngine& engine, const std::string& source) {
  const auto start = Clock::now();
  auto status = engine.Run(base::Background(), "bench", "sql", source, std::chrono::nanoseconds(0));
  if (!status) {
    std::fprintf(stderr, "script failed: %s\n", status.error().message().c_str());
    return -1;
  }
  return Seconds(Clock::now() - start);
}

// Rows per second of each round that succeeded.
struct Rounds {
  std::vector<double> ours, peer, bulk;
  void Add(double o, double p, double b = -1) {
    if (o > 0) ours.push_back(kRows / o);
    if (p > 0) peer.push_back(kRows / p);
    if (b > 0) bulk.push_back(kRows / b);
  }
};

struct Database {
  std::string name, driver, connstr, placeholder, setup;  // setup: statements run first, each
};

std::string Connect(const Database& d) {
  return fmt::format("var db = new SqlCli().Driver('{}').ConnString({}); db.Connect();\n", d.driver,
                     '"' + d.connstr + '"');
}

std::string InsertScript(const Database& d) {
  const auto p = [&](int i) { return d.placeholder == "$" ? "$" + std::to_string(i) : std::string("?"); };
  return Connect(d) + d.setup +
         "db.Exec('DROP TABLE IF EXISTS b'); db.Exec('CREATE TABLE b (id INTEGER, name TEXT, score DOUBLE "
         "PRECISION)');\n" +
         fmt::format(
             "for (var i = 0; i < {}; i++) db.Exec('INSERT INTO b (id, name, score) VALUES ({}, {}, {})', "
             "[i, 'name ' + i, i * 0.5]);\n",
             kRows, p(1), p(2), p(3));
}

std::string QueryScript(const Database& d) {
  return Connect(d) + fmt::format(
                          "var rows = db.Query('SELECT id, name, score FROM b'); if (rows.length !== {}) "
                          "throw new Error('rows ' + rows.length);",
                          kRows);
}

// The same statements for the peer's command line, and a CSV of the same rows.
void WriteInputs(const std::string& dir, const std::string& setup) {
  std::ofstream sql(dir + "/inserts.sql");
  sql << setup
      << "DROP TABLE IF EXISTS b;\nCREATE TABLE b (id INTEGER, name TEXT, score DOUBLE PRECISION);\n";
  for (int i = 0; i < kRows; ++i)
    sql << fmt::format("INSERT INTO b (id, name, score) VALUES ({}, 'name {}', {});\n", i, i, i * 0.5);
  std::ofstream csv(dir + "/rows.csv");
  for (int i = 0; i < kRows; ++i) csv << fmt::format("{},name {},{}\n", i, i, i * 0.5);
}

}  // namespace

int main() {
  auto pg = skrivo::testing::PostgresServer::Start();
  if (!pg) {
    std::fprintf(stderr, "%s\n", pg.error().message().c_str());
    return 1;
  }
  base::testing::TempDir dir;
  const std::string sqlite_file = dir / "bench.sqlite";
  ::setenv("PGPASSWORD", skrivo::testing::kDbPassword, 1);
  const std::vector<std::string> psql = {kPsql,
                                         "-q",
                                         "-X",
                                         "-v",
                                         "ON_ERROR_STOP=1",
                                         "-h",
                                         "127.0.0.1",
                                         "-p",
                                         std::to_string((*pg)->port),
                                         "-U",
                                         skrivo::testing::kDbUser,
                                         "movrit"};
  // Commits on the SQLite file do not wait for the disk, for both sides.
  const std::string sqlite_setup = "PRAGMA journal_mode=WAL; PRAGMA synchronous=OFF;\n";
  const Database databases[] = {
      {"PostgreSQL", "postgres", (*pg)->ConnString(), "$", ""},
      {"SQLite", "sqlite", sqlite_file, "?",
       "db.Exec('PRAGMA journal_mode=WAL'); db.Exec('PRAGMA synchronous=OFF');\n"},
  };
  const skrivo::SkrivoEngine engine = MakeEngine();
  std::printf("skrivo_sql: SqlCli against psql and sqlite3 on the same databases, %d rows\n", kRows);
  for (const Database& d : databases) {
    const bool is_pg = d.driver == "postgres";
    WriteInputs(dir.path(), is_pg ? "" : sqlite_setup);
    std::vector<std::string> peer = is_pg ? psql : std::vector<std::string>{"sqlite3", sqlite_file};
    std::vector<std::string> bulk = peer;
    if (is_pg) {
      bulk.insert(bulk.end(),
                  {"-c", "TRUNCATE b", "-c", "\\copy b FROM '" + dir / "rows.csv" + "' WITH (FORMAT csv)"});
    } else {
      bulk.insert(bulk.end(),
                  {"-cmd", "DELETE FROM b", "-cmd", ".mode csv", ".import " + dir / "rows.csv" + " b"});
    }
    std::vector<std::string> select = peer;
    if (is_pg) {
      select.insert(select.end(), {"-A", "-t", "-c", "SELECT id, name, score FROM b"});
    } else {
      select.push_back("SELECT id, name, score FROM b");
    }
    Rounds inserts, query;
    for (int round = 0; round < kRounds; ++round) {
      const double ours = TimeScript(engine, InsertScript(d));
      const double theirs = TimeProgram(peer, dir / "inserts.sql");
      inserts.Add(ours, theirs, TimeProgram(bulk));
      query.Add(TimeScript(engine, QueryScript(d)), TimeProgram(select));
    }
    const std::string tool = is_pg ? "psql" : "sqlite3";
    bench::SetSize(std::to_string(kRows) + " rows");
    (void)bench::Report({d.name + ": parameterised inserts", "rows/s", tool, {}}, inserts.ours, inserts.peer);
    (void)bench::Report(
        {d.name + ": parameterised inserts", "rows/s", is_pg ? "psql \\copy" : "sqlite3 .import", {}},
        inserts.ours, inserts.bulk);
    (void)bench::Report({d.name + ": query of every row", "rows/s", tool, {}}, query.ours, query.peer);
  }
  std::printf(
      "the peers run the same INSERT statements as text from a file and print the query's rows to "
      "/dev/null\n");
  return 0;
}
