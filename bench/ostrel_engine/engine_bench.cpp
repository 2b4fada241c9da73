// The storage engine beside raw RocksDB opened with the very same settings, in one run: the
// usual per-operation figures, then each pair measured in alternating blocks, printed as rows
// (bench/common/rows.h) of nanoseconds per operation, engine over raw of the medians. The target
// for puts and scans is at most 1.3.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <rocksdb/db.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "bench/common/rows.h"
#include "ostrel/engine/batch.h"
#include "ostrel/engine/engine.h"
#include "ostrel/engine/store_options.h"

namespace {

using ostrel::engine::CelerantEngine;
using ostrel::engine::Options;

constexpr int kKeys = 100000;   // distinct keys of the put and get workloads
constexpr int kScanKeys = 10000;
const std::string kValue(100, 'v');

std::string Key(int i) { return fmt::format("d\x1f" "coll\x1f{:08}", i); }
std::string ScanKey(int i) { return fmt::format("s\x1f{:06}", i); }

struct Pair {
  std::string dir;
  std::unique_ptr<CelerantEngine> engine;
  // The raw store uses its settings (the file-system wrapper of its env, its logger) up to the
  // end of its close: they are declared before it, so they outlive it.
  ostrel::engine::StoreOptions raw_options;
  rocksdb::WriteOptions raw_write;
  std::unique_ptr<rocksdb::DB> raw;

  // Closes both stores; false (and a line on stderr) when either close failed.
  bool Close() {
    bool ok = true;
    if (raw) {
      if (auto s = raw->Close(); !s.ok()) {
        std::fprintf(stderr, "raw close: %s\n", s.ToString().c_str());
        ok = false;
      }
      raw.reset();
    }
    if (engine) {
      if (auto st = engine->Close(); !st) {
        std::fprintf(stderr, "engine close: %s\n", st.error().message().c_str());
        ok = false;
      }
      engine.reset();
    }
    return ok;
  }
  ~Pair() { (void)Close(); }
};

std::string TempRoot() {
  static std::string root = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ostrel-engine-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    return tmpl;
  }();
  return root;
}

enum Kind { kSyncedWrites, kUnsyncedWrites, kReads };

// Closed by main before the process ends (RocksDB's own globals go first at exit).
std::map<Kind, std::unique_ptr<Pair>>& AllStores() {
  static std::map<Kind, std::unique_ptr<Pair>> pairs;
  return pairs;
}

// One engine and one raw store per workload, filled with the same data. The read pair takes no
// writes after it is filled and is compacted, so both sides read identically shaped stores.
Pair& Stores(Kind kind) {
  auto& p = AllStores()[kind];
  if (p) return *p;
  const bool sync = kind == kSyncedWrites;
  p = std::make_unique<Pair>();
  p->dir = TempRoot() + "/" + std::to_string(static_cast<int>(kind));
  Options opts;
  opts.SyncWrites = sync;
  auto e = CelerantEngine::New(p->dir + "-engine", {[opts](Options& o) { o = opts; }});
  if (!e) {
    std::fprintf(stderr, "engine: %s\n", e.error().message().c_str());
    std::abort();
  }
  p->engine = std::move(*e);
  p->raw_options = ostrel::engine::MakeStoreOptions(opts);
  p->raw_write = p->raw_options.write;
  rocksdb::DB* db = nullptr;
  auto s = rocksdb::DB::Open(p->raw_options.options, p->dir + "-raw", &db);
  if (!s.ok()) {
    std::fprintf(stderr, "raw: %s\n", s.ToString().c_str());
    std::abort();
  }
  p->raw.reset(db);

  // Seed both stores quickly through unsynced batches.
  auto batch = p->engine->NewBatch(1000).value();
  rocksdb::WriteBatch raw_batch;
  rocksdb::WriteOptions quick;
  for (int i = 0; i < kKeys; ++i) {
    (void)batch->Put(Key(i), kValue);
    raw_batch.Put(Key(i), kValue);
  }
  for (int i = 0; i < kScanKeys; ++i) {
    (void)batch->Put(ScanKey(i), kValue);
    raw_batch.Put(ScanKey(i), kValue);
  }
  (void)batch->Commit(base::Background());
  (void)p->raw->Write(quick, &raw_batch);
  if (kind == kReads) {
    (void)p->engine->Compact();
    rocksdb::CompactRangeOptions co;
    (void)p->raw->CompactRange(co, nullptr, nullptr);
  }
  return *p;
}

void BM_Put_Engine(benchmark::State& st, Kind kind) {
  auto& p = Stores(kind);
  const auto ctx = base::Background();
  int i = 0;
  for (auto _ : st) {
    if (!p.engine->Put(ctx, Key(i++ % kKeys), kValue)) st.SkipWithError("put failed");
  }
}

void BM_Put_Raw(benchmark::State& st, Kind kind) {
  auto& p = Stores(kind);
  int i = 0;
  for (auto _ : st) {
    if (!p.raw->Put(p.raw_write, Key(i++ % kKeys), kValue).ok()) st.SkipWithError("put failed");
  }
}

void BM_GetHit_Engine(benchmark::State& st) {
  auto& p = Stores(kReads);
  const auto ctx = base::Background();
  const std::string key = Key(42);
  for (auto _ : st) benchmark::DoNotOptimize(p.engine->Get(ctx, key));
}

void BM_GetHit_Raw(benchmark::State& st) {
  auto& p = Stores(kReads);
  const std::string key = Key(42);
  std::string value;
  for (auto _ : st) {
    benchmark::DoNotOptimize(p.raw->Get(rocksdb::ReadOptions(), key, &value));
  }
}

// Keys in a cycle five times larger than the value cache: every read misses it.
void BM_GetMiss_Engine(benchmark::State& st) {
  auto& p = Stores(kReads);
  const auto ctx = base::Background();
  int i = 0;
  for (auto _ : st) benchmark::DoNotOptimize(p.engine->Get(ctx, Key(i++ % kKeys)));
}

void BM_GetMiss_Raw(benchmark::State& st) {
  auto& p = Stores(kReads);
  std::string value;
  int i = 0;
  for (auto _ : st) benchmark::DoNotOptimize(p.raw->Get(rocksdb::ReadOptions(), Key(i++ % kKeys), &value));
}

void BM_Scan10k_Engine(benchmark::State& st) {
  auto& p = Stores(kReads);
  const auto ctx = base::Background();
  const std::string lower("s\x1f"), upper("s\x1f\xff");
  for (auto _ : st) {
    size_t n = 0, bytes = 0;
    auto r = p.engine->Iterate(ctx, lower, upper, [&](std::string_view k, std::string_view v) -> base::Result<bool> {
      ++n;
      bytes += k.size() + v.size();
      return true;
    });
    if (!r || n != kScanKeys) st.SkipWithError("scan failed");
    benchmark::DoNotOptimize(bytes);
  }
}

void BM_Scan10k_Raw(benchmark::State& st) {
  auto& p = Stores(kReads);
  const std::string lower("s\x1f"), upper("s\x1f\xff");
  for (auto _ : st) {
    const rocksdb::Slice lo(lower), hi(upper);
    rocksdb::ReadOptions ro;
    ro.iterate_lower_bound = &lo;
    ro.iterate_upper_bound = &hi;
    std::unique_ptr<rocksdb::Iterator> it(p.raw->NewIterator(ro));
    size_t n = 0, bytes = 0;
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
      ++n;
      bytes += it->key().size() + it->value().size();
    }
    if (!it->status().ok() || n != kScanKeys) st.SkipWithError("scan failed");
    benchmark::DoNotOptimize(bytes);
  }
}

BENCHMARK_CAPTURE(BM_Put_Engine, synced, kSyncedWrites)->Iterations(300);
BENCHMARK_CAPTURE(BM_Put_Raw, synced, kSyncedWrites)->Iterations(300);
BENCHMARK_CAPTURE(BM_Put_Engine, unsynced, kUnsyncedWrites)->Iterations(100000);
BENCHMARK_CAPTURE(BM_Put_Raw, unsynced, kUnsyncedWrites)->Iterations(100000);
BENCHMARK(BM_GetHit_Engine);
BENCHMARK(BM_GetHit_Raw);
BENCHMARK(BM_GetMiss_Engine);
BENCHMARK(BM_GetMiss_Raw);
BENCHMARK(BM_Scan10k_Engine);
BENCHMARK(BM_Scan10k_Raw);

// Engine and raw operations measured in alternating blocks (the order flips every round), so a
// busy machine slows both sides alike.
template <typename EngineOp, typename RawOp>
void Paired(const char* name, int rounds, int block, EngineOp engine_op, RawOp raw_op,
            bench::Target target = {}) {
  using Clock = std::chrono::steady_clock;
  std::vector<double> engine_ns, raw_ns;
  int next = 0;
  auto time_block = [&](auto& op) {
    const auto t0 = Clock::now();
    for (int i = 0; i < block; ++i) op(next++);
    return std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / block;
  };
  for (int r = 0; r < rounds; ++r) {
    double e, w;
    if (r % 2 == 0) {
      e = time_block(engine_op);
      w = time_block(raw_op);
    } else {
      w = time_block(raw_op);
      e = time_block(engine_op);
    }
    engine_ns.push_back(e);
    raw_ns.push_back(w);
  }
  bench::SetSize(std::to_string(rounds) + " blocks of " + std::to_string(block) + " operations");
  (void)bench::Report({name, "ns", "raw RocksDB", target}, engine_ns, raw_ns);
}

void PrintRatios() {
  const auto ctx = base::Background();
  std::printf("\nengine beside raw RocksDB (same settings, alternating blocks)\n");
  {
    auto& p = Stores(kSyncedWrites);
    Paired(
        "put, synced", 40, 10, [&](int i) { (void)p.engine->Put(ctx, Key(i % kKeys), kValue); },
        [&](int i) { (void)p.raw->Put(p.raw_write, Key(i % kKeys), kValue); }, bench::AtMost(1.3));
  }
  {
    auto& p = Stores(kUnsyncedWrites);
    Paired(
        "put, unsynced", 60, 2000, [&](int i) { (void)p.engine->Put(ctx, Key(i % kKeys), kValue); },
        [&](int i) { (void)p.raw->Put(p.raw_write, Key(i % kKeys), kValue); }, bench::AtMost(1.3));
  }
  auto& p = Stores(kReads);
  std::string value;
  const std::string hot = Key(42);
  Paired(
      "get, cache hit", 60, 10000, [&](int) { benchmark::DoNotOptimize(p.engine->Get(ctx, hot)); },
      [&](int) { benchmark::DoNotOptimize(p.raw->Get(rocksdb::ReadOptions(), hot, &value)); });
  Paired(
      "get, cache miss", 60, 5000, [&](int i) { benchmark::DoNotOptimize(p.engine->Get(ctx, Key(i % kKeys))); },
      [&](int i) { benchmark::DoNotOptimize(p.raw->Get(rocksdb::ReadOptions(), Key(i % kKeys), &value)); });
  const std::string lower("s\x1f"), upper("s\x1f\xff");
  Paired(
      "scan, 10000 keys", 40, 1,
      [&](int) {
        size_t bytes = 0;
        (void)p.engine->Iterate(ctx, lower, upper, [&](std::string_view k, std::string_view v) -> base::Result<bool> {
          bytes += k.size() + v.size();
          return true;
        });
        benchmark::DoNotOptimize(bytes);
      },
      [&](int) {
        const rocksdb::Slice lo(lower), hi(upper);
        rocksdb::ReadOptions ro;
        ro.iterate_lower_bound = &lo;
        ro.iterate_upper_bound = &hi;
        std::unique_ptr<rocksdb::Iterator> it(p.raw->NewIterator(ro));
        size_t bytes = 0;
        for (it->SeekToFirst(); it->Valid(); it->Next()) bytes += it->key().size() + it->value().size();
        benchmark::DoNotOptimize(bytes);
      },
      bench::AtMost(1.3));
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  PrintRatios();
  std::fflush(stdout);
  bool closed = true;
  for (auto& [kind, pair] : AllStores()) closed = pair->Close() && closed;
  AllStores().clear();
  std::error_code ec;
  std::filesystem::remove_all(TempRoot(), ec);
  benchmark::Shutdown();
  return closed ? 0 : 1;
}
