// Queries over one collection of about 1 KB documents (1,000,000 unless OSTREL_QUERY_BENCH_DOCS
// says otherwise), answered by the query finder and by SQLite with the equivalent expression
// indexes over the same bodies, in one run: time per query of each side, prepared once and run
// again (a finder run again, a statement reset) and made afresh for every query (a new finder, a
// statement prepared and finalized), each a row (bench/common/rows.h) of microseconds, finder over
// SQLite of the medians (the target is at most 1 on every row). The equality and OR rows are also
// asked with a value no run asked for before on every run (a new finder each, against one statement
// rebound and against a statement prepared with the value in its text), and their prepared finder's
// first run is timed after 1% of the documents and after its own matches were rewritten, beside the
// prepared statement's (the target of these is at most 1.2). Beside each new-value row, a row
// without a target times the storage library's own read of the same records (one MultiGet of keys
// known beforehand, through a read-only instance with the engine's settings): the floor under
// ours. Then a longer differential run of the query engine (OSTREL_QUERY_DIFF_QUERIES, default
// 3000) against its own full-scan evaluator.
// MOVRIT_BENCH_QUICK: 50,000 documents, 20 rounds, 300 differential queries.
// OSTREL_QUERY_BENCH_ITERS sets the rounds per row, OSTREL_QUERY_BENCH_ROWS picks rows by name and
// OSTREL_QUERY_BENCH_DIR keeps the loaded data for later runs. OSTREL_QUERY_BENCH_PROFILE=1 runs
// only the prepared finder of each row, =2 only the prepared statement, =3 only the fresh finder
// (for a profiler; the times then have hot caches); =4 and =5 run only the finder or the rebound
// statement of the new-value rows, =6 only the finder of the rewrite rows, one round per
// OSTREL_QUERY_BENCH_ITERS (the store is then not compacted after). layers.py splits a callgrind
// profile of such a run by layer (storage library, record reader, engine, query code).
#include <fmt/format.h>
#include <rocksdb/db.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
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
#include "ostrel/engine/store_options.h"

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
  // Rows a caller asks with values of its own: the query with the values given (k10 values,
  // one per equality) and the statement with a "?" for each, or the same text with them in it.
  // Empty for the rows asked with fixed values only.
  std::function<void(finderNextGen&, const std::vector<int>&)> buildWith = {};
  std::string sqlBound = {};
  std::function<std::string(const std::vector<int>&)> sqlWith = {};
  std::vector<int> fixed = {};  // the values of build and sql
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
  // A document as the database stores it: its body under the envelope's metadata.
  auto stored = [](const std::string& body) { return R"({"meta":{"ts":1},"doc":)" + body + "}"; };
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
        (void)(*b)->Put(makeDocIdForEngine("bench", id), stored(body));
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
      {"equality, 10 matches",
       [&](auto& f) { f.Where("k10", "$eq", V{k10}); },
       fmt::format("SELECT id, body FROM docs WHERE json_extract(body,'$.k10') = {}", k10),
       [](auto& f, const std::vector<int>& v) { f.Where("k10", "$eq", V{v[0]}); },
       "SELECT id, body FROM docs WHERE json_extract(body,'$.k10') = ?",
       [](const std::vector<int>& v) {
         return fmt::format("SELECT id, body FROM docs WHERE json_extract(body,'$.k10') = {}", v[0]);
       },
       {k10}},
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
      {"OR of two equalities",
       [&](auto& f) { f.Where("k10", "$eq", V{k10}).Or("k10", "$eq", V{k10b}); },
       fmt::format("SELECT id, body FROM docs WHERE json_extract(body,'$.k10') = {} OR "
                   "json_extract(body,'$.k10') = {}",
                   k10, k10b),
       [](auto& f, const std::vector<int>& v) { f.Where("k10", "$eq", V{v[0]}).Or("k10", "$eq", V{v[1]}); },
       "SELECT id, body FROM docs WHERE json_extract(body,'$.k10') = ? OR json_extract(body,'$.k10') = ?",
       [](const std::vector<int>& v) {
         return fmt::format(
             "SELECT id, body FROM docs WHERE json_extract(body,'$.k10') = {} OR "
             "json_extract(body,'$.k10') = {}",
             v[0], v[1]);
       },
       {k10, k10b}},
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
  auto wanted = [only](const std::string& name) { return !only || name.find(only) != std::string::npos; };
  const int profileOnly = EnvInt("OSTREL_QUERY_BENCH_PROFILE", 0);
  int64_t nO = 0, nS = 0;
  std::string plan;
  auto runOstrel = [&](finderNextGen& f) {
    auto r = f.Run(base::Background());
    if (!r) {
      std::fprintf(stderr, "finder: %s\n", r.error().message().c_str());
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
  auto prepare = [&](const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    Check(sqlite3_prepare_v2(sq, sql.c_str(), -1, &st, nullptr), sq, "prepare query");
    return st;
  };
  auto us = [](Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::micro>(b - a).count();
  };
  // k10 values no run has asked for: a walk through all of them by a step prime to their count,
  // passing over the rows' fixed ones.
  int64_t walked = 0;
  auto unusedValues = [&](size_t n) {
    std::vector<int> v;
    while (v.size() < n) {
      const int x = static_cast<int>((5000 + 7 * walked++) % n10);
      if (walked > n10) {
        std::fprintf(stderr, "every k10 value was asked for\n");
        std::exit(1);
      }
      if (x != k10 && x != k10b) v.push_back(x);
    }
    return v;
  };
  for (const auto& row : rows) {
    if (!wanted(row.name + ", prepared") && !wanted(row.name + ", fresh")) continue;
    sqlite3_stmt* st = prepare(row.sql);
    auto prepared = newFinderNextGen(env, all);
    row.build(*prepared);
    std::vector<double> tO, tS, tOf, tSf;
    plan.clear();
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
          sqlite3_stmt* fresh = prepare(row.sql);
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

  // A caller asking with values of its own builds a finder for each; SQLite's peer rebinds one
  // prepared statement, and a second peer prepares the text with the values in it. Every run
  // asks for values no run asked for before, so its index entries and records were not read
  // just before: each round times a batch of runs on each side in turn, per run.
  const int coldRounds = profileOnly >= 4 ? iters : bench::Repetitions() + 1,
            perRound = bench::Sized(200, 20);
  // The floor under these rows: the storage library's own read of the same records, one MultiGet
  // of a value's matches (their keys made beforehand, as if the index had been read for free),
  // through a second, read-only instance opened on the same files with the engine's settings.
  // Not in the profile modes, which time one way alone.
  const bool floorWanted = profileOnly == 0 && std::any_of(rows.begin(), rows.end(), [&](const Row& row) {
                             return row.buildWith && wanted(row.name + ", a new value each run");
                           });
  std::vector<std::vector<std::string>> keysOfValue;
  engine::StoreOptions floorOptions = engine::MakeStoreOptions(engine::Options{});
  std::unique_ptr<rocksdb::DB> floorDb;
  if (floorWanted) {
    keysOfValue.resize(static_cast<size_t>(n10));
    for (int i = 0; i < docs; ++i) {
      keysOfValue[static_cast<size_t>((int64_t{i} * 7919) % n10)].push_back(
          makeDocIdForEngine("bench", fmt::format("doc{:08d}", i)));
    }
    rocksdb::DB* db = nullptr;
    const rocksdb::Status st = rocksdb::DB::OpenForReadOnly(floorOptions.options, root + "/ostrel", &db);
    if (!st.ok()) {
      std::fprintf(stderr, "read-only store: %s\n", st.ToString().c_str());
      std::exit(1);
    }
    floorDb.reset(db);
  }
  auto storageFloor = [&](const std::vector<int>& values) {
    std::vector<rocksdb::Slice> slices;
    for (int v : values) {
      for (const std::string& key : keysOfValue[static_cast<size_t>(v)]) slices.emplace_back(key);
    }
    std::sort(slices.begin(), slices.end(),
              [](const rocksdb::Slice& a, const rocksdb::Slice& b) { return a.compare(b) < 0; });
    const size_t n = slices.size();
    std::vector<rocksdb::PinnableSlice> got(n);
    std::vector<rocksdb::Status> statuses(n);
    floorDb->MultiGet(rocksdb::ReadOptions(), floorDb->DefaultColumnFamily(), n, slices.data(), got.data(),
                      statuses.data(), /*sorted_input=*/true);
    int64_t read = 0;
    for (size_t j = 0; j < n; ++j) {
      if (!statuses[j].ok()) {
        std::fprintf(stderr, "read-only store: %s\n", statuses[j].ToString().c_str());
        std::exit(1);
      }
      const std::string body(got[j].data(), got[j].size());  // as the finder copies each record out
      read += body.empty() ? 0 : 1;
    }
    return read;
  };
  for (const auto& row : rows) {
    const std::string name = row.name + ", a new value each run";
    if (!row.buildWith || !wanted(name)) continue;
    sqlite3_stmt* bound = prepare(row.sqlBound);
    const size_t nv = row.fixed.size();
    int64_t nF = 0;
    const std::function<void()> ways[4] = {
        [&] {
          auto f = newFinderNextGen(env, all);
          row.buildWith(*f, unusedValues(nv));
          runOstrel(*f);
        },
        [&] {
          const auto v = unusedValues(nv);
          for (size_t i = 0; i < nv; ++i) sqlite3_bind_int(bound, static_cast<int>(i) + 1, v[i]);
          stepSqlite(bound);
          sqlite3_reset(bound);
        },
        [&] {
          sqlite3_stmt* fresh = prepare(row.sqlWith(unusedValues(nv)));
          stepSqlite(fresh);
          sqlite3_finalize(fresh);
        },
        [&] {
          if (floorDb) nF = storageFloor(unusedValues(nv));
        },
    };
    std::vector<double> tO, tB, tT, tF;
    std::vector<double>* times[4] = {&tO, &tB, &tT, &tF};
    plan.clear();
    bench::SetSize(fmt::format("{} documents, {} rounds of {} runs", docs, coldRounds - 1, perRound));
    const int onlyWay = profileOnly == 4 ? 0 : profileOnly == 5 ? 1 : -1;
    for (int it = 0; it < coldRounds; ++it) {
      for (int w = 0; w < 4; ++w) {
        if ((onlyWay >= 0 && w != onlyWay) || (w == 3 && !floorDb)) continue;
        auto t = Clock::now();
        for (int k = 0; k < perRound; ++k) ways[w]();
        if (it > 0) times[w]->push_back(us(t, Clock::now()) / perRound);
      }
    }
    sqlite3_finalize(bound);
    std::printf("%s: %lld documents a run (SQLite %lld), plan %s, %d runs a round\n", name.c_str(),
                static_cast<long long>(nO), static_cast<long long>(nS), plan.c_str(), perRound);
    (void)bench::Report({name, "µs", "SQLite prepared, value rebound", bench::AtMost(1.2)}, tO, tB);
    (void)bench::Report({name + ", SQLite text", "µs", "SQLite prepared afresh", bench::AtMost(1.2)}, tO, tT);
    if (floorDb) {
      std::printf("%s, the storage library's own read of its records: %lld records a run\n", name.c_str(),
                  static_cast<long long>(nF));
      (void)bench::Report({name + ", the storage library's own read of its records",
                           "µs",
                           "SQLite prepared, value rebound",
                           {}},
                          tF, tB);
    }
  }
  floorDb.reset();

  // Rewrites through the load's path (an engine batch with the index upkeep; an UPDATE in one
  // transaction), each record's pad changed at one place so its bytes differ and its fields do
  // not: every other row keeps its answers.
  auto rewrite = [&](const std::vector<std::string>& ids) {
    sqlite3_stmt* get = prepare("SELECT body FROM docs WHERE id = ?");
    sqlite3_stmt* put = prepare("UPDATE docs SET body = ? WHERE id = ?");
    Exec(sq, "BEGIN");
    for (size_t i = 0; i < ids.size();) {
      auto b = engine->EngineBatch(0);
      if (!b) std::exit(1);
      for (size_t n = 0; n < 5000 && i < ids.size(); ++n, ++i) {
        const std::string& id = ids[i];
        sqlite3_bind_text(get, 1, id.c_str(), -1, SQLITE_TRANSIENT);
        if (sqlite3_step(get) != SQLITE_ROW) std::exit(1);
        const std::string body(reinterpret_cast<const char*>(sqlite3_column_text(get, 0)));
        sqlite3_reset(get);
        std::string changed = body;
        const size_t at = changed.find("\"pad\":\"") + 7;
        changed[at] = changed[at] == 'x' ? 'y' : 'x';
        auto oldMap = DecodeMapJSON(body);
        auto newMap = DecodeMapJSON(changed);
        (void)(*b)->Put(makeDocIdForEngine("bench", id), stored(changed));
        if (!reg->UpdateDocumentWithBatch(id, &*oldMap, *newMap, **b)) std::exit(1);
        sqlite3_bind_text(put, 1, changed.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(put, 2, id.c_str(), -1, SQLITE_TRANSIENT);
        Check(sqlite3_step(put), sq, "update");
        sqlite3_reset(put);
      }
      if (!(*b)->Commit(IndexBg())) std::exit(1);
    }
    Exec(sq, "COMMIT");
    sqlite3_finalize(get);
    sqlite3_finalize(put);
  };
  auto matchesOf = [&](const std::vector<int>& values) {
    std::vector<std::string> ids;
    sqlite3_stmt* q = prepare("SELECT id FROM docs WHERE json_extract(body,'$.k10') = ?");
    for (int v : values) {
      sqlite3_bind_int(q, 1, v);
      while (sqlite3_step(q) == SQLITE_ROW)
        ids.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(q, 0)));
      sqlite3_reset(q);
    }
    sqlite3_finalize(q);
    return ids;
  };
  // A prepared finder's first run after rewrites, and the prepared statement's: after 1% of the
  // documents (a different hundredth each round), and after the finder's own matches were
  // rewritten. Each round times one run of each; the rewrites are not timed.
  const int rewriteRounds =
      profileOnly == 6 ? iters : std::max(bench::Repetitions(), std::min(iters - 1, 20));
  bench::SetSize(fmt::format("{} documents, {} rounds", docs, rewriteRounds));
  bool rewrote = false;
  for (const auto& row : rows) {
    const std::string spread = row.name + ", prepared, after 1% rewritten";
    const std::string own = row.name + ", prepared, after its matches rewritten";
    if (!row.buildWith || (!wanted(spread) && !wanted(own))) continue;
    rewrote = true;
    sqlite3_stmt* st = prepare(row.sql);
    auto prepared = newFinderNextGen(env, all);
    row.build(*prepared);
    runOstrel(*prepared);
    stepSqlite(st);
    sqlite3_reset(st);
    const std::vector<std::string> mine = matchesOf(row.fixed);
    for (int pass = 0; pass < 2; ++pass) {
      const std::string& name = pass == 0 ? spread : own;
      if (!wanted(name)) continue;
      std::vector<double> tO, tS;
      for (int r = 0; r < rewriteRounds; ++r) {
        std::vector<std::string> ids;
        if (pass == 0) {
          const int part = (11 + 37 * r) % 100;
          for (int i = part; i < docs; i += 100) ids.push_back(fmt::format("doc{:08d}", i));
        } else {
          ids = mine;
        }
        rewrite(ids);
        auto t = Clock::now();
        runOstrel(*prepared);
        tO.push_back(us(t, Clock::now()));
        if (profileOnly == 6) continue;
        t = Clock::now();
        stepSqlite(st);
        sqlite3_reset(st);
        tS.push_back(us(t, Clock::now()));
      }
      std::printf("%s: %lld documents (SQLite %lld), %zu rewritten a round\n", name.c_str(),
                  static_cast<long long>(nO), static_cast<long long>(nS),
                  pass == 0 ? static_cast<size_t>(docs / 100) : mine.size());
      (void)bench::Report({name, "µs", "SQLite prepared", bench::AtMost(1.2)}, tO, tS);
    }
    sqlite3_finalize(st);
  }
  // The rewrites leave the store as many runs of loads would not (recent writes in memory and in
  // young table files); compacted, kept data starts the next run as the load left it.
  if (rewrote && profileOnly != 6) (void)engine->Compact();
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
