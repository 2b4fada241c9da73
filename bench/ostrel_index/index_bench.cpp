// Index upkeep and index lookups of the database beside SQLite with the equivalent expression
// indexes, in one run. Each row runs both sides in alternating blocks and prints a row
// (bench/common/rows.h) of nanoseconds per operation, Ostrel over SQLite of the medians; target:
// no slower than SQLite.
//
// Both sides write durably: Ostrel syncs every commit; SQLite runs in WAL mode with
// synchronous=FULL. A document is a JSON body; SQLite keeps it in a table (id primary key,
// body) and indexes json_extract expressions, lower() for the text index.
//
// OSTREL_INDEX_BENCH_ROWS=<text> runs only the rows whose name holds the text (lookups only:
// the insert rows are left out), for a profiler.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench/common/rows.h"
#include "ostrel/db/docs/database.h"
#include "ostrel/db/index/index_upkeep.h"
#include "scribbet/logger.h"

namespace {

using namespace ostrel;
using namespace ostrel::db;
using namespace ostrel::db::docs;
using namespace ostrel::db::index;
using Clock = std::chrono::steady_clock;

// MOVRIT_BENCH_QUICK: a quarter of the documents and operations.
const int kLookupDocs = bench::Sized(20000, 5000);
// The first number is the full run's and the second the quick run's. Blocks of durable inserts are
// ten times shorter than those of lookups, since each insert waits for its own commit.
const int kInsertsPerBlock = bench::Sized(200, 50);
const int kLookupsPerBlock = bench::Sized(2000, 500);
const int kBlocks = bench::Repetitions();

// Body picks the owner as i % 8 and n as i % 1000. Because 1000 is a multiple of 8, n alone fixes
// the owner, and the compound lookups in main count on that; changing the number of owners can
// break it.
const char* kOwners[] = {"alice", "bob", "carol", "dave", "erin", "frank", "grace", "heidi"};

// The moduli decide how many documents share a value: with 20000 documents each n occurs 20 times
// and each name 4 times, while code and _id stay unique. The hit counts in the row names follow
// from these numbers.
std::string Body(int i) {
  return fmt::format(R"({{"_id":"doc{:07}","n":{},"code":"C{:07}","name":"Name{}","owner":"{}","pad":"{}"}})", i,
                     i % 1000, i, i % 5000, kOwners[i % 8], std::string(64, 'x'));
}

// mkdtemp overwrites the six X characters in place, so the template has to be a writable string,
// and the name it returns is a directory that did not exist before.
std::string TempDir(const char* what) {
  std::string tmpl = (std::filesystem::temp_directory_path() / fmt::format("ostrel-index-bench-{}-XXXXXX", what)).string();
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  return tmpl;
}

// Also called inside timed operations, so a failed insert or an empty lookup ends the whole run
// instead of producing a figure. The message is built by the caller even on success, which is why
// callers ask for error() only when there is no value.
void Check(bool ok, const std::string& what) {
  if (!ok) {
    std::fprintf(stderr, "bench setup failed: %s\n", what.c_str());
    std::exit(1);
  }
}

// Ostrel side.
struct OstrelSide {
  std::string dir;
  std::shared_ptr<DatabaseImpl> db;
  CollectionExPtr coll;

  // The count works as a threshold, not as an exact number: 0 makes no index, 1 makes byN, and 4
  // adds three more to it. SqliteSide uses the same steps, and both lists must stay equivalent for
  // the rows to compare like with like.
  explicit OstrelSide(int indexes) {
    dir = TempDir("ostrel");
    auto d = OpenOrCreateImpl(dir, "bench", {WithLogger(scribbet::NewDiscard())});
    Check(d.has_value(), d ? "" : d.error().message());
    db = *d;
    coll = *db->Collection("docs");
    std::vector<IndexDescription> descs;
    if (indexes >= 1) descs.push_back({"byN", "n", {}, IndexType::General});
    if (indexes >= 4) {
      descs.push_back({"byCode", "code", {}, IndexType::Unique});
      descs.push_back({"byName", "name", {}, IndexType::Text});
      descs.push_back({"byOwnerN", "", {{"owner", SortOrder::Ascending}, {"n", SortOrder::Descending}}, IndexType::General});
    }
    if (!descs.empty()) Check(db->indexes().EnsureIndices("docs", descs).has_value(), "ensure");
  }
  // Close comes before the removal because the db member is released only after this body, when
  // its directory is already gone. The error_code overload keeps a failed removal from throwing
  // out of a destructor.
  ~OstrelSide() {
    (void)db->Close(base::Background());
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  // Writes in batches of 1000, the last one shorter: n = 2500 gives 1000, 1000 and 500. The
  // indexes already exist by now, so they are kept up during the load.
  void Load(int n) {
    for (int start = 0; start < n; start += 1000) {
      std::vector<std::string> bodies;
      for (int i = start; i < std::min(n, start + 1000); ++i) bodies.push_back(Body(i));
      auto r = coll->SetManyJSON(base::Background(), nullptr, bodies);
      Check(r.has_value(), r ? "" : r.error().message());
    }
  }
};

// SQLite side.
struct SqliteSide {
  std::string dir;
  sqlite3* db = nullptr;
  sqlite3_stmt* insert = nullptr;

  explicit SqliteSide(int indexes) {
    dir = TempDir("sqlite");
    Check(sqlite3_open((dir + "/bench.db").c_str(), &db) == SQLITE_OK, "sqlite open");
    Exec("PRAGMA journal_mode=WAL");
    Exec("PRAGMA synchronous=FULL");
    Exec("CREATE TABLE docs (id TEXT PRIMARY KEY, body TEXT NOT NULL)");
    // SQLite uses an expression index only when a query spells the same expression, so a change
    // here needs the same change in the queries prepared in main.
    if (indexes >= 1) Exec("CREATE INDEX by_n ON docs (json_extract(body, '$.n'))");
    if (indexes >= 4) {
      Exec("CREATE UNIQUE INDEX by_code ON docs (json_extract(body, '$.code'))");
      Exec("CREATE INDEX by_name ON docs (lower(json_extract(body, '$.name')))");
      Exec("CREATE INDEX by_owner_n ON docs (json_extract(body, '$.owner'), json_extract(body, '$.n') DESC)");
    }
    // Prepared after the table exists, since SQLite resolves table and column names at this point.
    Check(sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO docs (id, body) VALUES (?, ?)", -1, &insert, nullptr) == SQLITE_OK,
          "prepare insert");
  }
  // The statement goes first: sqlite3_close refuses to close a connection that still has
  // unfinalized statements.
  ~SqliteSide() {
    sqlite3_finalize(insert);
    sqlite3_close(db);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  void Exec(const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
      Check(false, fmt::format("{}: {}", sql, err ? err : "?"));
    }
  }
  // Outside a transaction each call is a commit of its own, which is what the insert rows time.
  // Bindings survive sqlite3_reset, so SQLITE_TRANSIENT makes SQLite copy the two local strings;
  // the reset is needed before the next call can bind again.
  void Put(int i) {
    std::string id = fmt::format("doc{:07}", i), body = Body(i);
    sqlite3_bind_text(insert, 1, id.data(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 2, body.data(), static_cast<int>(body.size()), SQLITE_TRANSIENT);
    Check(sqlite3_step(insert) == SQLITE_DONE, "sqlite insert");
    sqlite3_reset(insert);
  }
  // One transaction around all the rows, so that loading costs a single commit rather than n.
  void Load(int n) {
    Exec("BEGIN");
    for (int i = 0; i < n; ++i) Put(i);
    Exec("COMMIT");
  }
};

// A prepared query binding one or two values; Run steps through every row.
struct Query {
  sqlite3_stmt* st = nullptr;
  Query(sqlite3* db, const char* sql) { Check(sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK, sql); }
  ~Query() { sqlite3_finalize(st); }
  // Texts are bound first and integers after them, with parameters numbered from 1, so the SQL
  // must place its text placeholders before the integer ones, as the owner and n query does.
  int Run(const std::vector<std::string>& texts, const std::vector<int64_t>& ints) {
    int k = 1;
    for (const auto& t : texts) sqlite3_bind_text(st, k++, t.data(), static_cast<int>(t.size()), SQLITE_TRANSIENT);
    for (auto v : ints) sqlite3_bind_int64(st, k++, v);
    int rows = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
      benchmark::DoNotOptimize(sqlite3_column_text(st, 0));
      ++rows;
    }
    // Ends the read and makes the statement ready for new bindings, also when a LIMIT ended the
    // rows.
    sqlite3_reset(st);
    return rows;
  }
};

struct Row {
  std::string name;
  std::function<void(int)> ostrel;  // runs op number i
  std::function<void(int)> sqlite;
  int ops_per_block;
};

// Returns the total for the block, which RunRow divides by the operations. The counter is advanced
// in the caller, so numbering goes on from block to block: with 200 operations the warm-up takes 0
// to 50 and the first timed block starts at 51. Insert rows depend on this for ids that are new
// each time.
double TimeBlock(const std::function<void(int)>& fn, int& next, int ops) {
  auto t0 = Clock::now();
  for (int k = 0; k < ops; ++k) fn(next++);
  return std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
}

// The rows asked for by OSTREL_INDEX_BENCH_ROWS; every row when it is not set.
bool Wanted(const std::string& name) {
  // A variable set to the empty text matches every name, yet main still leaves out the insert
  // rows, as it tests only whether the variable is set.
  const char* only = std::getenv("OSTREL_INDEX_BENCH_ROWS");
  return only == nullptr || name.find(only) != std::string::npos;
}

// What the rows run now: "inserts", "lookups in 20000 documents".
std::string g_operations;

void RunRow(const Row& r) {
  if (!Wanted(r.name)) return;
  std::vector<double> o, s;
  // Each side has its own counter, but both advance by the same amounts, so the two sides run the
  // same operation numbers and hence the same keys.
  int on = 0, sn = 0;
  // Warm-up block each, then alternating timed blocks.
  TimeBlock(r.ostrel, on, r.ops_per_block / 4 + 1);
  TimeBlock(r.sqlite, sn, r.ops_per_block / 4 + 1);
  for (int b = 0; b < kBlocks; ++b) {
    o.push_back(TimeBlock(r.ostrel, on, r.ops_per_block) / r.ops_per_block);
    s.push_back(TimeBlock(r.sqlite, sn, r.ops_per_block) / r.ops_per_block);
  }
  // Counts the timed operations of one side, without the warm-up. g_operations must be set before
  // the row runs.
  bench::SetSize(std::to_string(r.ops_per_block * kBlocks) + " " + g_operations);
  (void)bench::Report({r.name, "ns", "SQLite", bench::AtMost(1.0)}, o, s);
}

}  // namespace

int main() {
  // Inserts: every insert is one durable commit of one new document.
  g_operations = "inserts";
  // Every pass builds a fresh, empty pair of stores and removes it at the end, so no row inherits
  // documents from the one before; 0 indexes shows the cost of the bare write.
  for (int n : {0, 1, 4}) {
    if (std::getenv("OSTREL_INDEX_BENCH_ROWS") != nullptr) break;
    OstrelSide o(n);
    SqliteSide s(n);
    Row r{fmt::format("insert, {} index{}", n, n == 1 ? "" : "es"),
          [&](int i) {
            auto st = o.coll->SetJSON(base::Background(), nullptr, Body(1000000 + i));
            Check(st.has_value(), st ? "" : st.error().message());
          },
          [&](int i) { s.Put(1000000 + i); }, kInsertsPerBlock};
    RunRow(r);
  }

  // Lookups over a collection of kLookupDocs documents with four indexes.
  g_operations = "lookups in " + std::to_string(kLookupDocs) + " documents";
  OstrelSide o(4);
  // Declared before the queries below, so that they are finalized before this connection closes.
  SqliteSide s(4);
  o.Load(kLookupDocs);
  s.Load(kLookupDocs);
  auto n_idx = o.db->indexes().GetIndex("docs", "byN");
  auto code_idx = o.db->indexes().GetIndex("docs", "byCode");
  auto name_idx = o.db->indexes().GetIndex("docs", "byName");
  auto owner_idx = o.db->indexes().GetIndex("docs", "byOwnerN");
  // Relies on the id index being the last in this list.
  auto id_idx = o.db->indexes().GetAllIndices("docs")->AllQuerableIndices().back();
  Query q_n(s.db, "SELECT id FROM docs WHERE json_extract(body, '$.n') = ?");
  Query q_code(s.db, "SELECT id FROM docs WHERE json_extract(body, '$.code') = ?");
  Query q_name(s.db, "SELECT id FROM docs WHERE lower(json_extract(body, '$.name')) = lower(?)");
  Query q_owner(s.db, "SELECT id FROM docs WHERE json_extract(body, '$.owner') = ? AND json_extract(body, '$.n') = ?");
  Query q_id(s.db, "SELECT id FROM docs WHERE id = ?");
  Query r_n(s.db, "SELECT id FROM docs WHERE json_extract(body, '$.n') BETWEEN ? AND ? LIMIT 100");
  Query r_owner(s.db,
                "SELECT id FROM docs WHERE json_extract(body, '$.owner') = ? ORDER BY json_extract(body, '$.n') DESC LIMIT 100");
  Query r_id(s.db, "SELECT id FROM docs WHERE id BETWEEN ? AND ? LIMIT 100");

  // An empty result counts as a failure, so every key a row asks for must exist; the rows wrap
  // their numbers by the same moduli as Body or by kLookupDocs.
  auto must = [](const base::Result<IDList>& r) {
    Check(r.has_value() && !r->empty(), r ? "empty lookup" : r.error().message());
    benchmark::DoNotOptimize(r->data());
  };
  std::vector<Row> rows = {
      {"equality, single-field (20 hits)", [&](int i) { must(n_idx->Find(Value(static_cast<double>(i % 1000)), 0)); },
       [&](int i) { q_n.Run({}, {i % 1000}); }, kLookupsPerBlock},
      {"equality, unique", [&](int i) { must(code_idx->Find(Value(fmt::format("C{:07}", i % kLookupDocs)), 0)); },
       [&](int i) { q_code.Run({fmt::format("C{:07}", i % kLookupDocs)}, {}); }, kLookupsPerBlock},
      {"equality, text (4 hits)", [&](int i) { must(name_idx->Find(Value(fmt::format("NAME{}", i % 5000)), 0)); },
       [&](int i) { q_name.Run({fmt::format("NAME{}", i % 5000)}, {}); }, kLookupsPerBlock},
      {"equality, compound prefix (20 hits)",
       [&](int i) {
         // The owner has to be the one Body gave to this n: n = 13 pairs with kOwners[5], "frank",
         // as do documents 13, 1013 and 2013. Another owner would find nothing and stop the run.
         int n = i % 1000;
         must(owner_idx->Find(Value(List{Value(kOwners[n % 8]), Value(static_cast<double>(n))}), 0));
       },
       [&](int i) {
         int n = i % 1000;
         q_owner.Run({kOwners[n % 8]}, {n});
       },
       kLookupsPerBlock},
      {"equality, virtual id", [&](int i) { must(id_idx->Find(Value(fmt::format("doc{:07}", i % kLookupDocs)), 0)); },
       [&](int i) { q_id.Run({fmt::format("doc{:07}", i % kLookupDocs)}, {}); }, kLookupsPerBlock},
      {"range, single-field (limit 100)",
       [&](int i) {
         // Keeps the upper end at 949 or less, inside the stored values 0 to 999. The 51 values
         // match 1020 of 20000 documents, or 255 of 5000, so the limit of 100 is what ends the
         // scan.
         int lo = i % 900;
         must(n_idx->FindRange(Value(static_cast<double>(lo)), Value(static_cast<double>(lo + 50)), 100));
       },
       [&](int i) {
         int lo = i % 900;
         r_n.Run({}, {lo, lo + 50});
       },
       kLookupsPerBlock / 4},
      {"range, compound in order (limit 100)",
       [&](int i) {
         // Only the owner is given, so the entries come in the index's own order, n descending, as
         // the ORDER BY on the SQLite side asks. Each owner has an eighth of the documents, 625
         // even in a quick run, enough to fill the limit.
         auto c = *owner_idx->FindCursor(Value(kOwners[i % 8]), 100);
         must(c->Next(100));
         (void)c->Close();
       },
       [&](int i) { r_owner.Run({kOwners[i % 8]}, {}); }, kLookupsPerBlock / 4},
      {"range, virtual id (limit 100)",
       [&](int i) {
         // The margin of 200 keeps lo + 150 below kLookupDocs, so the 151 ids of the range exist
         // and the limit is reached. Zero padding to seven digits makes text order equal number
         // order, which the range needs.
         int lo = i % (kLookupDocs - 200);
         must(id_idx->FindRange(Value(fmt::format("doc{:07}", lo)), Value(fmt::format("doc{:07}", lo + 150)), 100));
       },
       [&](int i) {
         int lo = i % (kLookupDocs - 200);
         r_id.Run({fmt::format("doc{:07}", lo), fmt::format("doc{:07}", lo + 150)}, {});
       },
       kLookupsPerBlock / 4},
  };
  for (const auto& r : rows) RunRow(r);
  return 0;
}
