// The per-query set-up of the query finder: a finder made afresh, its builder calls and its
// plan (and a whole run over a small collection), for the query shapes of query_bench. The
// scans touch a few documents only, so the time is mostly construction, planning and teardown.
// Each run repeated Repetitions() times, printed as rows (bench/common/rows.h) without a peer.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bench/common/gbench_rows.h"
#include "ostrel/cursor.h"
#include "ostrel/db/query/query_differential_test_util.h"

namespace {

using namespace ostrel;
using namespace ostrel::db;
using namespace ostrel::db::index;
using namespace ostrel::db::query;
using V = QueryBuilder::Values;

// One on-disk store shared by the benchmarks that call S(): five indexes and 2000 documents. Of
// all this, finders are given only env and all; the other members own what those two refer to and
// have to outlive every finder.
struct Setup {
  std::string dir;
  EnginePtr engine;
  ostrelIndicesPtr reg;
  std::vector<IndexPtr> all;
  FinderEnv env;

  Setup() {
    // mkdtemp overwrites the six X's in place, so dir has to hold the template in a writable
    // buffer and afterwards holds the real path.
    dir = (std::filesystem::temp_directory_path() / "ostrel-setup-bench-XXXXXX").string();
    if (::mkdtemp(dir.data()) == nullptr) std::abort();
    auto e = engine::CelerantEngine::New(dir + "/store");
    if (!e) std::abort();
    engine = EnginePtr(std::move(*e));
    reg = *newIndices(engine, "bench");
    // Every description is in place before the first document reaches IndexDocumentWithBatch
    // below.
    for (auto [name, field] : std::vector<std::pair<std::string, std::string>>{
             {"k10", "k10"}, {"k1000", "k1000"}, {"num", "num"}}) {
      if (!reg->addDescription(name, field, {}, IndexType::General)) std::abort();
    }
    // Region comes first because the "compound" shape fixes region and ranges over ts: with this
    // order its matches lie next to each other.
    if (!reg->addDescription("region_ts", "",
                             {{"region", SortOrder::Ascending}, {"ts", SortOrder::Ascending}},
                             IndexType::General)) {
      std::abort();
    }
    if (!reg->addDescription("ts", "ts", {}, IndexType::General)) std::abort();
    // Documents and their index entries go into one batch, and neither is stored until the Commit
    // after the loop.
    auto b = engine->EngineBatch(0);
    if (!b) std::abort();
    // The multipliers scatter values repeatably. 7919 shares no factor with 200, so k10 takes 200
    // values of 10 documents each; 104729 is odd, so k1000 is simply i's parity, 1000 documents
    // for each value. The largest product, 1999 * 104729 = 209353271, still fits an int.
    for (int i = 0; i < 2000; ++i) {
      std::string id = fmt::format("doc{:08d}", i);
      std::string body =
          fmt::format(R"({{"_id":"{}","k10":{},"k1000":{},"num":{},"region":"r{:02d}","ts":{},"flag":{}}})",
                      id, (i * 7919) % 200, (i * 104729) % 2, static_cast<double>((i * 7717) % 1000000),
                      i % 50, (i * 31337) % 1000000, (i % 3 == 0) ? "true" : "false");
      auto map = DecodeMapJSON(body);
      // The stored value wraps the body in a meta/doc envelope, while the indexer receives the
      // bare document decoded from the same text.
      if (!(*b)->Put(makeDocIdForEngine("bench", id), R"({"meta":{"ts":1},"doc":)" + body + "}"))
        std::abort();
      if (!reg->IndexDocumentWithBatch(id, *map, **b)) std::abort();
    }
    if (!(*b)->Commit(IndexBg())) std::abort();
    all = reg->AllQuerableIndices();
    env.engine = engine;
    env.collection = "bench";
    env.dbName = "bench";
    env.defaultLimit = 100000;
    env.hardLimit = 100000;
  }
  // Index handles and the registry are let go before the engine closes, and the files are removed
  // last. The error_code overload keeps a failed removal from throwing out of the destructor.
  ~Setup() {
    all.clear();
    reg.reset();
    if (engine) (void)engine->Close();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// Built on the first call, which each caller makes ahead of its timed loop, so loading is not
// measured. A plan dump never calls it and so skips the load.
Setup& S() {
  static Setup s;
  return s;
}

using Build = std::function<void(finderNextGen&)>;

// The position in this list is the benchmark argument, and ShapeOf indexes with it unchecked. A
// shape added or removed here needs the DenseRange bounds at the registrations changed too.
const std::vector<std::pair<std::string, Build>>& Shapes() {
  static const std::vector<std::pair<std::string, Build>> shapes = {
      {"eq", [](auto& f) { f.Where("k10", "$eq", V{17}); }},
      {"between",
       [](auto& f) {
         // Matches three documents: 324 (num 500308), 972 (500924) and 1879 (500243).
         f.Where("num", "$between", V{500000.0, 501000.0});
       }},
      {"compound",
       [](auto& f) {
         // Of the 40 documents in r07 only number 1057 qualifies, with ts 33123209 % 1000000 =
         // 123209.
         f.Where("region", "$eq", V{"r07"}).And("ts", "$between", V{100000, 150000});
       }},
      {"or", [](auto& f) { f.Where("k10", "$eq", V{17}).Or("k10", "$eq", V{43}); }},
      {"sorted",
       [](auto& f) {
         // No index covers flag, so that condition has to be checked some other way than by an
         // index of its own. Odd multiples of 3 match, 333 documents, of which the limit keeps 10.
         f.Where("k1000", "$eq", V{1})
             .And("flag", "$eq", V{true})
             .SortBy("ts", SortOrder::Descending)
             .Limit(10);
       }},
  };
  return shapes;
}

// The builder of the row's query shape; the row is labelled with the shape's name.
const Build& ShapeOf(benchmark::State& state) {
  const auto& shape = Shapes()[static_cast<size_t>(state.range(0))];
  state.SetLabel(shape.first);
  return shape.second;
}

// Finder and plan are both declared inside the loop, so destroying them is part of each timing.
void BM_FreshPlan(benchmark::State& state) {
  auto& s = S();
  const auto& build = ShapeOf(state);
  for (auto _ : state) {
    auto f = newFinderNextGen(s.env, s.all);
    build(*f);
    auto p = f->Plan();
    benchmark::DoNotOptimize(p);
  }
}

// Runs the finder and takes its documents, as a caller would.
void RunAndRead(finderNextGen& f) {
  // A failed run aborts, since an early error would otherwise pass for a very fast query.
  auto r = f.Run(base::Background());
  if (!r) std::abort();
  auto docs = r->cursor->AllDocs();
  benchmark::DoNotOptimize(docs);
}

void BM_FreshRun(benchmark::State& state) {
  auto& s = S();
  const auto& build = ShapeOf(state);
  for (auto _ : state) {
    auto f = newFinderNextGen(s.env, s.all);
    build(*f);
    RunAndRead(*f);
  }
}

// The same finder is run again and again, with its construction and builder calls outside the
// timing. Set against BM_FreshRun for the same shape, it shows what starting afresh costs.
void BM_PreparedRun(benchmark::State& state) {
  auto& s = S();
  const auto& build = ShapeOf(state);
  auto f = newFinderNextGen(s.env, s.all);
  build(*f);
  for (auto _ : state) RunAndRead(*f);
}

void BM_Construct(benchmark::State& state) {
  auto& s = S();
  for (auto _ : state) {
    auto f = newFinderNextGen(s.env, s.all);
    benchmark::DoNotOptimize(f);
  }
}

// OSTREL_SETUP_PLAN_DUMP=N prints, for N generated queries over the differential fixture, what
// Eval and ExplainPlan say and what a run chose, unforced and forced onto each index: two builds
// that print the same text plan alike.
void DumpPlans(int queries) {
  differential::Fixture fx;
  if (!fx.Open()) std::abort();
  // The empty name stands for the unforced run, which comes first for each query.
  std::vector<std::string> names{""};
  for (const auto& idx : fx.reg()->AllQuerableIndices()) names.push_back(idx->Name());
  // The fixed seed makes the queries repeatable. Adding, removing or reordering draws from gen
  // changes the queries that follow, and dumps from before and after no longer compare.
  differential::Generator gen(7);
  for (int qn = 0; qn < queries; ++qn) {
    uint64_t qseed = static_cast<uint64_t>(gen.Int(0, 1 << 30));
    auto sort = gen.Sort();
    int64_t limit = !sort.empty() && gen.Chance(30) ? gen.Int(1, 40) : 0;
    for (const auto& name : names) {
      auto f = fx.Find();
      // A new generator from the same qseed for every index name replays the same query, so only
      // the forced index differs within a group.
      differential::Generator g(qseed);
      g.Query(*f);
      for (size_t k = 0; k < sort.size(); ++k) {
        if (k == 0) {
          f->SortBy(sort[k].Field, sort[k].Order);
        } else {
          f->ThenBy(sort[k].Field, sort[k].Order);
        }
      }
      f->Limit(limit);
      if (!name.empty()) f->UsingIndex(name);
      std::string out = fmt::format("== query {} index '{}' {}\n", qn, name, f->ExportJSON().value_or("?"));
      auto ev = f->Eval();
      // Errors become text instead of stopping the dump, so an index that cannot serve a query is
      // part of what gets compared.
      out += ev ? *ev : "eval error: " + ev.error().message() + "\n";
      auto ex = f->ExplainPlan();
      if (ex) {
        out += fmt::format("explain: {} {} {} {} {} {} {} [{}]\n", ex->Strategy, ex->IndexName,
                           ex->IndexSorted, ex->Explanation, ex->Resumable, ex->Residual, ex->Fallback,
                           fmt::join(ex->Warnings, " | "));
      }
      auto r = f->Run(base::Background());
      if (r) {
        out += fmt::format("run: {} {} {} [{}]\n", r->stats.Strategy, r->stats.IndexName,
                           r->stats.IndexSorted, fmt::join(r->stats.PlanWarnings, " | "));
      } else {
        out += "run error: " + r.error().message() + "\n";
      }
      std::fputs(out.c_str(), stdout);
    }
  }
}

// Over the differential fixture's indexes, a text index among them.
void BM_ConstructWithText(benchmark::State& state) {
  // Opened once and kept for the life of the process, because the library may call this function
  // several times while it settles on an iteration count.
  static differential::Fixture* fx = [] {
    auto* f = new differential::Fixture;
    if (!f->Open()) std::abort();
    return f;
  }();
  const auto env = fx->Env();
  const auto all = fx->reg()->AllQuerableIndices();
  for (auto _ : state) {
    auto f = newFinderNextGen(env, all);
    benchmark::DoNotOptimize(f);
  }
}

BENCHMARK(BM_Construct);
BENCHMARK(BM_ConstructWithText);
// Both ends are included: arguments 0 to 4 select the five shapes.
BENCHMARK(BM_FreshPlan)->DenseRange(0, 4);
BENCHMARK(BM_FreshRun)->DenseRange(0, 4);
BENCHMARK(BM_PreparedRun)->DenseRange(0, 4);

}  // namespace

int main(int argc, char** argv) {
  // Checked before the benchmark library starts, so a dump prints no benchmark rows. Text that is
  // not a number gives 0 queries.
  if (const char* n = std::getenv("OSTREL_SETUP_PLAN_DUMP")) {
    DumpPlans(std::atoi(n));
    return 0;
  }
  bench::GbenchArgs args(argc, argv);
  benchmark::Initialize(args.argc(), args.argv());
  bench::RowsReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::printf("\n");
  for (const std::string& name : reporter.Names())
    (void)bench::Report({name, reporter.Unit(name), "", {}}, reporter.Times(name));
  return 0;
}
