// Queries over one collection of about 1 KB documents (1,000,000 unless OSTREL_QUERY_BENCH_DOCS
// says otherwise), answered by the query finder and by SQLite with the equivalent expression
// indexes over the same bodies, in one run: time per query of each side, prepared once and run
// again (a finder run again, a statement reset) and made afresh for every query (a new finder,
// a statement prepared and finalized), each a row (bench/common/rows.h) of microseconds, finder
// over SQLite of the medians (the target is at most 1 on every row). Then a longer differential
// run of the query engine (OSTREL_QUERY_DIFF_QUERIES, default 3000) against its own full-scan
// evaluator. MOVRIT_BENCH_QUICK: 50,000 documents, 20 rounds, 300 differential queries.
// OSTREL_QUERY_BENCH_ITERS sets the rounds per row, OSTREL_QUERY_BENCH_ROWS picks rows by name
// and OSTREL_QUERY_BENCH_DIR keeps the loaded data for later runs. OSTREL_QUERY_BENCH_PROFILE=1
// runs only the prepared finder of each row, =2 only the prepared statement, =3 only the fresh
// finder (for a profiler; the times then have hot caches). layers.py splits a callgrind profile
// of such a run by layer (storage library, record reader, engine, query code).
#include <fmt/format.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bench/common/rows.h"
#include "ostrel/cursor.h"
#include "ostrel/db/query/query_differential_test_util.h"

namespace {

using namespace ostrel;
using namespace ostrel::db;
using namespace ostrel::db::index;
using namespace ostrel::db::query;
using Clock = std::chrono::steady_clock;
using V = QueryBuilder::Values;

int EnvInt(const char* name, int def) {
  const char* v = std::getenv(name);
  return v ? std::atoi(v) : def;
}

void Check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::fprintf(stderr, "sqlite %s: %s\n", what, sqlite3_errmsg(db));
    std::exit(1);
  }
}

void Exec(sqlite3* db, const std::string& sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::fprintf(stderr, "sqlite: %s: %s\n", sql.c_str(), err ? err : "?");
    std::exit(1);
  }
}

struct Row {
  std::string name;
  std::function<void(finderNextGen&)> build;
  std::string sql;  // selects id, body
};

}  // namespace

int main() {
  const int docs = EnvInt("OSTREL_QUERY_BENCH_DOCS", bench::Sized(1000000, 50000));
  const int iters =
      std::max(bench::Repetitions() + 1, EnvInt("OSTREL_QUERY_BENCH_ITERS", bench::Sized(50, 20)));
  // OSTREL_QUERY_BENCH_DIR keeps the loaded data between runs (a load of 1,000,000 documents
  // takes a minute); without it the data lives in a temporary folder removed at the end.
  const char* keepDir = std::getenv("OSTREL_QUERY_BENCH_DIR");
  std::string root;
  if (keepDir) {
    root = keepDir;
    std::filesystem::create_directories(root);
  } else {
    root = (std::filesystem::temp_directory_path() / "ostrel-query-bench-XXXXXX").string();
    if (::mkdtemp(root.data()) == nullptr) return 1;
  }
  const std::string marker = root + "/loaded-" + std::to_string(docs);
  const bool loaded = keepDir && std::filesystem::exists(marker);
  if (keepDir && !loaded) {  // data of another size, or a load cut short
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root);
  }

  // Ostrel: the store and registry of the differential fixture's kind, with the bench's indexes.
  auto e = engine::CelerantEngine::New(root + "/ostrel");
  if (!e) return 1;
  EnginePtr engine(std::move(*e));
  auto reg = loaded ? *loadIndices(engine, "bench") : *newIndices(engine, "bench");
  if (!loaded) {
    for (auto [name, field] : std::vector<std::pair<std::string, std::string>>{
             {"k10", "k10"}, {"k1000", "k1000"}, {"num", "num"}}) {
      if (!reg->addDescription(name, field, {}, IndexType::General)) return 1;
    }
    if (!reg->addDescription("region_ts", "",
                             {{"region", SortOrder::Ascending}, {"ts", SortOrder::Ascending}},
                             IndexType::General)) {
      return 1;
    }
    if (!reg->addDescription("ts", "ts", {}, IndexType::General)) return 1;
  }

  sqlite3* sq = nullptr;
  Check(sqlite3_open((root + "/sqlite.db").c_str(), &sq), sq, "open");
  Exec(sq, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL");
  if (!loaded) Exec(sq, "CREATE TABLE docs(id TEXT PRIMARY KEY, body TEXT NOT NULL)");

  const int n10 = std::max(1, docs / 10), n1000 = std::max(1, docs / 1000);
  auto tl = Clock::now();
  if (!loaded) {
    std::mt19937_64 rng(42);
    const std::string pad(800, 'x');
    std::printf("loading %d documents...\n", docs);
    Exec(sq, "BEGIN");
    sqlite3_stmt* ins = nullptr;
    Check(sqlite3_prepare_v2(sq, "INSERT INTO docs(id, body) VALUES(?, ?)", -1, &ins, nullptr), sq,
          "prepare");
    for (int i = 0; i < docs;) {
      auto b = engine->EngineBatch(0);
      if (!b) return 1;
      for (int n = 0; n < 5000 && i < docs; ++n, ++i) {
        std::string id = fmt::format("doc{:08d}", i);
        std::string body = fmt::format(
            R"({{"_id":"{}","k10":{},"k1000":{},"num":{},"region":"r{:02d}","ts":{},"flag":{},"pad":"{}"}})",
            id, (int64_t{i} * 7919) % n10, (int64_t{i} * 104729) % n1000,
            static_cast<double>(rng() % 100000000) / 100.0, i % 50, static_cast<int>(rng() % 1000000),
            (i % 3 == 0) ? "true" : "false", pad);
        auto map = DecodeMapJSON(body);
        (void)(*b)->Put(makeDocIdForEngine("bench", id), R"({"meta":{"ts":1},"doc":)" + body + "}");
        if (!reg->IndexDocumentWithBatch(id, *map, **b)) return 1;
        sqlite3_bind_text(ins, 1, id.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(ins, 2, body.c_str(), -1, SQLITE_TRANSIENT);
        Check(sqlite3_step(ins), sq, "insert");
        sqlite3_reset(ins);
      }
      if (!(*b)->Commit(IndexBg())) return 1;
    }
    sqlite3_finalize(ins);
    Exec(sq, "COMMIT");
    Exec(sq,
         "CREATE INDEX i_k10 ON docs(json_extract(body,'$.k10'));"
         "CREATE INDEX i_k1000 ON docs(json_extract(body,'$.k1000'));"
         "CREATE INDEX i_num ON docs(json_extract(body,'$.num'));"
         "CREATE INDEX i_ts ON docs(json_extract(body,'$.ts'));"
         "CREATE INDEX i_region_ts ON docs(json_extract(body,'$.region'), json_extract(body,'$.ts'));"
         "ANALYZE;");
    (void)engine->Compact();
    std::ofstream{marker};
  }
  std::printf("loaded in %.1f s\n", std::chrono::duration<double>(Clock::now() - tl).count());

  const int k10 = 1234 % n10, k10b = 4321 % n10, k1000 = 77 % n1000;
  const std::vector<Row> rows = {
      {"equality, 10 matches", [&](auto& f) { f.Where("k10", "$eq", V{k10}); },
       fmt::format("SELECT id, body FROM docs WHERE json_extract(body,'$.k10') = {}", k10)},
      {"equality, 1,000 matches", [&](auto& f) { f.Where("k1000", "$eq", V{k1000}); },
       fmt::format("SELECT id, body FROM docs WHERE json_extract(body,'$.k1000') = {}", k1000)},
      {"numeric range",
       [&](auto& f) {
         f.Where("num", "$between", V{500000.0, 501000.0});
       },
       "SELECT id, body FROM docs WHERE json_extract(body,'$.num') BETWEEN 500000.0 AND 501000.0"},
      // Two range conditions may hold for different elements of a list, so the scan reads the
      // window of one of them; the row shows that cost.
      {"range as two conditions",
       [&](auto& f) { f.Where("num", "$gte", V{500000.0}).And("num", "$lte", V{501000.0}); },
       "SELECT id, body FROM docs WHERE json_extract(body,'$.num') >= 500000.0 AND "
       "json_extract(body,'$.num') <= 501000.0"},
      {"compound prefix + range",
       [&](auto& f) {
         f.Where("region", "$eq", V{"r07"}).And("ts", "$between", V{100000, 150000});
       },
       "SELECT id, body FROM docs WHERE json_extract(body,'$.region') = 'r07' AND json_extract(body,'$.ts') "
       "BETWEEN "
       "100000 AND 150000"},
      {"OR of two equalities", [&](auto& f) { f.Where("k10", "$eq", V{k10}).Or("k10", "$eq", V{k10b}); },
       fmt::format("SELECT id, body FROM docs WHERE json_extract(body,'$.k10') = {} OR "
                   "json_extract(body,'$.k10') = {}",
                   k10, k10b)},
      {"sorted with residual",
       [&](auto& f) {
         f.Where("k1000", "$eq", V{k1000})
             .And("flag", "$eq", V{true})
             .SortBy("ts", SortOrder::Descending)
             .Limit(10);
       },
       fmt::format("SELECT id, body FROM docs WHERE json_extract(body,'$.k1000') = {} AND "
                   "json_extract(body,'$.flag') "
                   "= 1 ORDER BY json_extract(body,'$.ts') DESC LIMIT 10",
                   k1000)},
  };

  auto all = reg->AllQuerableIndices();
  FinderEnv env;
  env.engine = engine;
  env.collection = "bench";
  env.dbName = "bench";
  env.defaultLimit = 100000;
  env.hardLimit = 100000;

  // Each query is timed twice on each side: prepared once and run many times (a finder run
  // again, a statement reset and stepped again), and made afresh for every run (a new finder,
  // sqlite3_prepare_v2 and finalize). The rounds alternate between the four, so drift in the
  // machine's load touches them alike; the first round warms the caches and is not counted.
  std::printf("\n");
  bench::SetSize(std::to_string(docs) + " documents, " + std::to_string(iters - 1) + " rounds");
  const char* only = std::getenv("OSTREL_QUERY_BENCH_ROWS");  // run only rows whose name holds this
  const int profileOnly = EnvInt("OSTREL_QUERY_BENCH_PROFILE", 0);
  for (const auto& row : rows) {
    if (only && row.name.find(only) == std::string::npos) continue;
    sqlite3_stmt* st = nullptr;
    Check(sqlite3_prepare_v2(sq, row.sql.c_str(), -1, &st, nullptr), sq, "prepare query");
    auto prepared = newFinderNextGen(env, all);
    row.build(*prepared);
    std::vector<double> tO, tS, tOf, tSf;
    int64_t nO = 0, nS = 0;
    std::string plan;
    auto runOstrel = [&](finderNextGen& f) {
      auto r = f.Run(base::Background());
      if (!r) {
        std::fprintf(stderr, "%s: %s\n", row.name.c_str(), r.error().message().c_str());
        std::exit(1);
      }
      auto got = r->cursor->AllDocs();
      nO = static_cast<int64_t>(got->size());
      // The plan's name is read once, so building it is not timed with every run.
      if (plan.empty()) plan = r->stats.Strategy + (r->stats.IndexName.empty() ? "" : " " + r->stats.IndexName);
    };
    auto stepSqlite = [&](sqlite3_stmt* stmt) {
      nS = 0;
      while (sqlite3_step(stmt) == SQLITE_ROW) {
        std::string id(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
        std::string body(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1)));
        ++nS;
      }
    };
    auto us = [](Clock::time_point a, Clock::time_point b) {
      return std::chrono::duration<double, std::micro>(b - a).count();
    };
    // The four ways a row is answered, in the order each round runs them, with their totals.
    const std::function<void()> ways[4] = {
        [&] { runOstrel(*prepared); },
        [&] {
          stepSqlite(st);
          sqlite3_reset(st);
        },
        [&] {
          auto f = newFinderNextGen(env, all);
          row.build(*f);
          runOstrel(*f);
        },
        [&] {
          sqlite3_stmt* fresh = nullptr;
          Check(sqlite3_prepare_v2(sq, row.sql.c_str(), -1, &fresh, nullptr), sq, "prepare query");
          stepSqlite(fresh);
          sqlite3_finalize(fresh);
        },
    };
    std::vector<double>* times[4] = {&tO, &tS, &tOf, &tSf};
    // Profile modes 1, 2 and 3 run only the prepared finder, the prepared statement or the fresh
    // finder.
    const int onlyWay = profileOnly == 1 ? 0 : profileOnly == 2 ? 1 : profileOnly == 3 ? 2 : -1;
    for (int it = 0; it < iters; ++it) {
      for (int w = 0; w < 4; ++w) {
        if (onlyWay >= 0 && w != onlyWay) continue;
        auto t = Clock::now();
        ways[w]();
        if (it > 0) times[w]->push_back(us(t, Clock::now()));
      }
    }
    sqlite3_finalize(st);
    std::printf("%s: %lld documents (SQLite %lld), plan %s\n", row.name.c_str(), static_cast<long long>(nO),
                static_cast<long long>(nS), plan.c_str());
    (void)bench::Report({row.name + ", prepared", "µs", "SQLite prepared", bench::AtMost(1.0)}, tO, tS);
    (void)bench::Report({row.name + ", fresh", "µs", "SQLite fresh", bench::AtMost(1.0)}, tOf, tSf);
  }
  sqlite3_close(sq);
  reg.reset();
  (void)engine->Close();

  int queries = EnvInt("OSTREL_QUERY_DIFF_QUERIES", bench::Sized(3000, 300));
  if (queries > 0) {
    differential::Fixture fx;
    if (!fx.Open()) return 1;
    differential::Generator gen(7);
    std::vector<std::string> dd;
    for (int i = 0; i < 2000; ++i) dd.push_back(gen.Document(i));
    if (!fx.Put(dd)) return 1;
    auto rep = differential::Run(fx, 8, queries);
    std::printf("\ndifferential: %d queries, %d finder runs, %d forced indexes refused, %zu disagreements\n",
                rep.queries, rep.runs, rep.forcedRefused, rep.failures.size());
    for (size_t i = 0; i < rep.failures.size() && i < 5; ++i)
      std::printf("  %.600s\n", rep.failures[i].c_str());
  }
  std::error_code ec;
  if (!keepDir) std::filesystem::remove_all(root, ec);
  return 0;
}
