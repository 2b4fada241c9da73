// The document database beside raw RocksDB (same store settings, same keys and record bytes) and
// SQLite (WAL, synchronous=FULL, one table per collection holding the JSON body), in one run,
// printed as rows (bench/common/rows.h) of microseconds per operation over 20 alternating blocks.
// Then a crash loop: a child process writes synced documents and is killed at random moments;
// every acknowledged document must be there after reopening. MOVRIT_BENCH_QUICK: an eighth of
// the operations and 5 crash rounds.
//
//   ostrel_db_bench [--crash-rounds N]     (default 100)
//   ostrel_db_bench --ab-insert N          synced single inserts, database and raw RocksDB, 20 blocks of N
//   ostrel_db_bench --profile insert|insert-nosync|many|many-nosync|scan N   one workload alone, for a
//   profiler ostrel_db_bench --profile raw-many N   the raw RocksDB side of setMany alone, to compare
//   instructions per document
#include <fcntl.h>
#include <fmt/format.h>
#include <rocksdb/db.h>
#include <rocksdb/write_batch.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/rows.h"
#include "ostrel/db/db_support.h"
#include "ostrel/db/docs/database.h"
#include "ostrel/engine/store_options.h"

namespace {

using Clock = std::chrono::steady_clock;
using ostrel::db::docs::DatabaseImpl;

constexpr int kPreloaded = 20000;     // documents the read rows pick from
constexpr int kScanDocs = 1000;       // documents under one id prefix
constexpr int kScanPrefixes = 10;
const std::string kPad(120, 'x');

std::string Body(const std::string& id) { return fmt::format(R"({{"_id":"{}","name":"n-{}","pad":"{}"}})", id, id, kPad); }
// The record the database stores, so the raw store writes the same bytes.
std::string Record(const std::string& id) {
  return fmt::format(R"({{"meta":{{"ts":{}}},"doc":{}}})", ostrel::db::NowUnixNanos(), Body(id));
}

std::string Root() {
  static std::string root = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ostrel-db-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    return tmpl;
  }();
  return root;
}

void Die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

base::ContextPtr Bg() { return base::Background(); }

// The three systems under one interface of the measured operations.
struct System {
  virtual ~System() = default;
  virtual void Insert(const std::string& id) = 0;
  virtual void InsertMany(const std::vector<std::string>& ids) = 0;
  virtual void Get(const std::string& id) = 0;
  virtual size_t Scan(const std::string& prefix) = 0;
};

struct Ostrel final : System {
  std::shared_ptr<DatabaseImpl> db;
  ostrel::CollectionExPtr coll;
  explicit Ostrel(const std::string& dir, bool sync = true) {
    auto d = ostrel::db::docs::OpenOrCreateImpl(dir, "bench",
                                      {ostrel::db::docs::WithLogger(scribbet::NewDiscard()),
                                       ostrel::db::docs::WithEngineOption([sync](ostrel::engine::Options& o) { o.SyncWrites = sync; })});
    if (!d) Die(d.error().message());
    db = *d;
    coll = *db->Collection("docs");
  }
  ~Ostrel() override { (void)db->Close(base::Background()); }
  void Insert(const std::string& id) override {
    if (auto r = coll->InsertJSON(Bg(), Body(id)); !r) Die(r.error().message());
  }
  void InsertMany(const std::vector<std::string>& ids) override {
    std::vector<std::string> bodies;
    for (const auto& id : ids) bodies.push_back(Body(id));
    if (auto r = coll->InsertManyJSON(Bg(), bodies); !r) Die(r.error().message());
  }
  void Get(const std::string& id) override {
    if (auto r = coll->Get(Bg(), id, nullptr); !r) Die(r.error().message());
  }
  size_t Scan(const std::string& prefix) override {
    auto c = coll->GetMany(Bg(), ostrel::GetByCond::Prefixes, {prefix});
    if (!c) Die(c.error().message());
    return static_cast<size_t>(*(*c)->Count());
  }
};

struct Raw final : System {
  ostrel::engine::StoreOptions so;
  std::unique_ptr<rocksdb::DB> db;
  explicit Raw(const std::string& dir) {
    ostrel::engine::Options opts;  // the engine's defaults: synced writes
    so = ostrel::engine::MakeStoreOptions(opts);
    rocksdb::DB* p = nullptr;
    auto s = rocksdb::DB::Open(so.options, dir, &p);
    if (!s.ok()) Die(s.ToString());
    db.reset(p);
  }
  ~Raw() override {
    (void)db->Close();
    db.reset();
  }
  static std::string Key(const std::string& id) { return ostrel::db::DocKey("docs", id); }
  void Insert(const std::string& id) override {
    // The same existence read and synced write a single insert does.
    std::string v;
    if (db->Get(rocksdb::ReadOptions(), Key(id), &v).ok()) Die("exists");
    if (!db->Put(so.write, Key(id), Record(id)).ok()) Die("put");
  }
  void InsertMany(const std::vector<std::string>& ids) override {
    rocksdb::WriteBatch b;
    std::string v;
    for (const auto& id : ids) {
      if (db->Get(rocksdb::ReadOptions(), Key(id), &v).ok()) Die("exists");
      b.Put(Key(id), Record(id));
    }
    if (!db->Write(so.write, &b).ok()) Die("write");
  }
  void Get(const std::string& id) override {
    std::string v;
    if (!db->Get(rocksdb::ReadOptions(), Key(id), &v).ok()) Die("get");
  }
  size_t Scan(const std::string& prefix) override {
    std::string lo = Key(prefix), hi = lo + '\xff';
    rocksdb::Slice upper(hi);
    rocksdb::ReadOptions ro;
    ro.iterate_upper_bound = &upper;
    std::unique_ptr<rocksdb::Iterator> it(db->NewIterator(ro));
    size_t n = 0;
    for (it->Seek(lo); it->Valid(); it->Next()) {
      std::string copy = it->value().ToString();  // the same copy a reader hands out
      n += copy.empty() ? 0 : 1;
    }
    return n;
  }
};

// One connection per thread, as SQLite wants.
struct Sqlite final : System {
  std::string path;
  explicit Sqlite(const std::string& p) : path(p) {
    auto* c = Conn();
    Exec(c, "CREATE TABLE IF NOT EXISTS docs (id TEXT PRIMARY KEY, body TEXT NOT NULL) WITHOUT ROWID");
  }
  sqlite3* Conn() {
    thread_local std::map<std::string, sqlite3*> conns;
    auto& c = conns[path];
    if (!c) {
      if (sqlite3_open(path.c_str(), &c) != SQLITE_OK) Die("sqlite open");
      sqlite3_busy_timeout(c, 60000);
      Exec(c, "PRAGMA journal_mode=WAL");
      Exec(c, "PRAGMA synchronous=FULL");
    }
    return c;
  }
  static void Exec(sqlite3* c, const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(c, sql, nullptr, nullptr, &err) != SQLITE_OK) Die(fmt::format("sqlite: {}", err ? err : "?"));
  }
  sqlite3_stmt* Prep(sqlite3* c, const char* sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(c, sql, -1, &s, nullptr) != SQLITE_OK) Die(sqlite3_errmsg(c));
    return s;
  }
  void InsertOne(sqlite3* c, const std::string& id) {
    sqlite3_stmt* s = Prep(c, "INSERT INTO docs (id, body) VALUES (?, ?)");
    std::string body = Body(id);
    sqlite3_bind_text(s, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(s, 2, body.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(s) != SQLITE_DONE) Die(sqlite3_errmsg(c));
    sqlite3_finalize(s);
  }
  void Insert(const std::string& id) override { InsertOne(Conn(), id); }
  void InsertMany(const std::vector<std::string>& ids) override {
    auto* c = Conn();
    Exec(c, "BEGIN IMMEDIATE");
    for (const auto& id : ids) InsertOne(c, id);
    Exec(c, "COMMIT");
  }
  void Get(const std::string& id) override {
    auto* c = Conn();
    sqlite3_stmt* s = Prep(c, "SELECT body FROM docs WHERE id = ?");
    sqlite3_bind_text(s, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(s) != SQLITE_ROW) Die("sqlite get");
    std::string body(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)));
    sqlite3_finalize(s);
  }
  size_t Scan(const std::string& prefix) override {
    auto* c = Conn();
    sqlite3_stmt* s = Prep(c, "SELECT id, body FROM docs WHERE id >= ? AND id < ? ORDER BY id");
    std::string hi = prefix + '\x7f';
    sqlite3_bind_text(s, 1, prefix.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(s, 2, hi.c_str(), -1, SQLITE_TRANSIENT);
    size_t n = 0;
    while (sqlite3_step(s) == SQLITE_ROW) {
      std::string body(reinterpret_cast<const char*>(sqlite3_column_text(s, 1)));
      n += body.empty() ? 0 : 1;
    }
    sqlite3_finalize(s);
    return n;
  }
};

// Runs ops operations split over threads; answers microseconds per operation.
double Measure(int threads, int ops, const std::function<void(int thread, int i)>& op) {
  auto start = Clock::now();
  std::vector<std::thread> ts;
  int per = ops / threads;
  for (int t = 0; t < threads; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < per; ++i) op(t, i);
    });
  }
  for (auto& t : ts) t.join();
  double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  return us / (per * threads);
}

struct Row {
  std::string name;
  double target;  // most ostrel/raw allowed; 0: none
  std::vector<double> ostrel, raw, sqlite;  // each block's microseconds per operation
  std::string size;                         // the operations it ran
};

void Preload(System& s) {
  for (int batch = 0; batch < kPreloaded / 1000; ++batch) {
    std::vector<std::string> ids;
    for (int i = 0; i < 1000; ++i) ids.push_back(fmt::format("r{:06}", batch * 1000 + i));
    s.InsertMany(ids);
  }
  for (int p = 0; p < kScanPrefixes; ++p) {
    std::vector<std::string> ids;
    for (int i = 0; i < kScanDocs; ++i) ids.push_back(fmt::format("p{:02}-{:05}", p, i));
    s.InsertMany(ids);
  }
}

// Runs a row on the three systems in alternating blocks, so that a slow spell of the disk or of
// a neighbour falls on all of them alike. op(system, thread, i) with i unique within the row.
void Compare(Row& row, int threads, int ops, const std::function<void(int, int, int)>& op) {
  constexpr int kBlocks = 20;
  std::vector<double>* out[3] = {&row.ostrel, &row.raw, &row.sqlite};
  int per_block = std::max(threads, bench::Sized(ops, ops / 8) / kBlocks);
  row.size = fmt::format("{} operations", per_block / threads * threads * kBlocks);
  for (int b = 0; b < kBlocks; ++b) {
    for (int k = 0; k < 3; ++k) {
      out[k]->push_back(
          Measure(threads, per_block, [&, k, b](int t, int i) { op(k, t, b * per_block + i); }));
    }
  }
}

std::vector<Row> RunTable() {
  std::string root = Root();
  Ostrel o(root + "/ostrel");
  Raw r(root + "/raw");
  Sqlite q(root + "/sqlite.db");
  System* systems[3] = {&o, &r, &q};
  for (auto* s : systems) Preload(*s);
  std::vector<Row> rows;
  for (int threads : {1, 16}) {
    Row ins{fmt::format("synced insert, {} thread(s)", threads), 1.5};
    Compare(ins, threads, threads == 1 ? 1000 : 6400, [&](int k, int t, int i) {
      systems[k]->Insert(fmt::format("i{}-{}-{}", threads, t, i));
    });
    rows.push_back(ins);

    Row many{fmt::format("setMany of 1000, {} thread(s)", threads), 0};
    Compare(many, threads, threads == 1 ? 20 : 320, [&](int k, int t, int i) {
      std::vector<std::string> ids;
      for (int j = 0; j < 1000; ++j) ids.push_back(fmt::format("m{}-{}-{}-{}", threads, t, i, j));
      systems[k]->InsertMany(ids);
    });
    rows.push_back(many);

    Row get{fmt::format("point read, {} thread(s)", threads), 3.0};
    Compare(get, threads, 50000, [&](int k, int t, int i) {
      systems[k]->Get(fmt::format("r{:06}", (int64_t{t} * 7919 + int64_t{i} * 104729) % kPreloaded));
    });
    rows.push_back(get);

    Row scan{fmt::format("id-prefix scan of 1000, {} thread(s)", threads), 0};
    Compare(scan, threads, threads == 1 ? 200 : 1280, [&](int k, int t, int i) {
      if (systems[k]->Scan(fmt::format("p{:02}-", (t + i) % kScanPrefixes)) != kScanDocs) Die("scan count");
    });
    rows.push_back(scan);
  }
  return rows;
}

// The crash child: writes synced documents forever, one acknowledged id per line on fd.
[[noreturn]] void CrashChild(const std::string& dir, int fd) {
  auto d = ostrel::db::docs::OpenOrCreateImpl(dir, "crash", {ostrel::db::docs::WithLogger(scribbet::NewDiscard())});
  if (!d) ::_exit(3);
  auto coll = *(*d)->Collection("docs");
  std::string base = std::to_string(::getpid());
  for (int i = 0;; ++i) {
    std::string id = fmt::format("{}-{}", base, i);
    if (!coll->InsertJSON(Bg(), Body(id))) ::_exit(4);
    std::string line = id + "\n";
    if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(5);
  }
}

int CrashLoop(int rounds) {
  std::string dir = Root() + "/crash";
  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> delay(1, 200);
  std::set<std::string> acked;
  for (int round = 0; round < rounds; ++round) {
    int p[2];
    if (::pipe(p) != 0) Die("pipe");
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(p[0]);
      std::string fd = std::to_string(p[1]);
      ::execl("/proc/self/exe", "ostrel_db_bench", "--crash-child", dir.c_str(), fd.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(p[1]);
    std::string data;
    char buf[4096];
    std::thread killer;
    for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) {
      data.append(buf, static_cast<size_t>(n));
      if (!killer.joinable()) {
        int ms = delay(rng);
        killer = std::thread([pid, ms] {
          std::this_thread::sleep_for(std::chrono::milliseconds(ms));
          ::kill(pid, SIGKILL);
        });
      }
    }
    if (killer.joinable()) killer.join();
    ::close(p[0]);
    ::waitpid(pid, nullptr, 0);
    for (size_t s = 0, nl; (nl = data.find('\n', s)) != std::string::npos; s = nl + 1) acked.insert(data.substr(s, nl - s));
    auto d = ostrel::db::docs::OpenOrCreateImpl(dir, "crash", {ostrel::db::docs::WithLogger(scribbet::NewDiscard())});
    if (!d) Die(d.error().message());
    auto db = *d;
    auto coll = *db->Collection("docs");
    for (const auto& id : acked) {
      if (!coll->Get(Bg(), id, nullptr)) {
        std::printf("crash round %d: acknowledged document %s is missing\n", round, id.c_str());
        return 1;
      }
    }
    auto fast = coll->Count(Bg(), ostrel::CountMode::Fast);
    if (!fast || *fast != db->counters().Value("docs")) {
      std::printf("crash round %d: counter does not match the stored documents\n", round);
      return 1;
    }
    (void)db->Close(base::Background());
  }
  std::printf("crash loop: %d rounds, %zu acknowledged documents, all intact\n", rounds, acked.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int crash_rounds = bench::Sized(100, 5);
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--crash-child" && i + 2 < argc) CrashChild(argv[i + 1], std::atoi(argv[i + 2]));
    if (a == "--crash-rounds" && i + 1 < argc) crash_rounds = std::atoi(argv[++i]);
    if (a == "--ab-insert" && i + 1 < argc) {
      // Synced single inserts of the database and raw RocksDB in alternating blocks.
      Ostrel o(Root() + "/ab-o");
      Raw r(Root() + "/ab-r");
      int n = std::atoi(argv[i + 1]);
      double so = 0, sr = 0;
      for (int b = 0; b < 20; ++b) {
        so += Measure(1, n, [&](int, int k) { o.Insert(fmt::format("x{}-{}", b, k)); });
        sr += Measure(1, n, [&](int, int k) { r.Insert(fmt::format("x{}-{}", b, k)); });
      }
      std::printf("ostrel %.1f us, raw %.1f us, ratio %.2f\n", so / 20, sr / 20, so / sr);
      return 0;
    }
    if (a == "--profile" && i + 2 < argc) {
      // One workload on the database alone, for a profiler: insert, many or scan.
      std::string what = argv[i + 1];
      int n = std::atoi(argv[i + 2]);
      if (what == "raw-many") {
        Raw r(Root() + "/profile-raw");
        double us = Measure(1, n, [&](int, int k) {
          std::vector<std::string> ids;
          for (int j = 0; j < 1000; ++j) ids.push_back(fmt::format("m{}-{}", k, j));
          r.InsertMany(ids);
        });
        std::printf("%s: %.1f us per operation\n", what.c_str(), us);
        return 0;
      }
      Ostrel o(Root() + "/profile", !what.ends_with("-nosync"));
      if (what == "scan") Preload(o);
      double us = Measure(1, n, [&](int, int k) {
        if (what == "insert" || what == "insert-nosync") {
          o.Insert(fmt::format("x{}", k));
        } else if (what == "many" || what == "many-nosync") {
          std::vector<std::string> ids;
          for (int j = 0; j < 1000; ++j) ids.push_back(fmt::format("m{}-{}", k, j));
          o.InsertMany(ids);
        } else {
          o.Scan(fmt::format("p{:02}-", k % kScanPrefixes));
        }
      });
      std::printf("%s: %.1f us per operation\n", what.c_str(), us);
      return 0;
    }
  }
  auto rows = RunTable();
  // Targets: at most the row's multiple of raw RocksDB, and no slower than SQLite.
  for (const auto& r : rows) {
    bench::SetSize(r.size);
    (void)bench::Report(
        {r.name, "µs", "raw RocksDB", r.target > 0 ? bench::AtMost(r.target) : bench::Target{}}, r.ostrel,
        r.raw);
    (void)bench::Report({r.name, "µs", "SQLite", bench::AtMost(1.0)}, r.ostrel, r.sqlite);
  }
  int rc = crash_rounds > 0 ? CrashLoop(crash_rounds) : 0;
  std::error_code ec;
  std::filesystem::remove_all(Root(), ec);
  return rc;
}
