// The configuration store beside the database it stores into: each row runs one store
// operation and the database's raw operation on the same document (same collection, same
// indexes, same JSON body) in Repetitions() alternating rounds of one run, printed as a row
// (bench/common/rows.h) of microseconds per operation; target: at most 1.3 times the database's.
//
//   movrit_cfg_bench [--ops N]   operations per round and row (default 2000, 500 when quick)
#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/rows.h"
#include "movrit/cfg/cfg.h"
#include "ostrel/db/docs/open.h"
#include "ostrel/uid.h"

namespace {

using Clock = std::chrono::steady_clock;
using movrit::cfg::JobRecord;
using movrit::cfg::Script;

const int kRounds = bench::Repetitions();
constexpr int kPreloaded = 1000;
const std::string kCode(400, 'x');  // a short script

void Die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

template <class R>
void Check(const R& r, const char* what) {
  if (!r) Die(fmt::format("{}: {}", what, r.error().message()));
}

base::ContextPtr Bg() {
  return base::Background();
}

// Runs ops operations split over threads; answers microseconds per operation.
double Measure(int threads, int ops, const std::function<void(int thread, int i)>& op) {
  const int per = ops / threads;
  auto start = Clock::now();
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < per; ++i) op(t, i);
    });
  }
  for (auto& t : ts) t.join();
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / (per * threads);
}

Script ScriptNo(const std::string& tag) {
  return Script{.Name = "script-" + tag, .Code = kCode};
}

JobRecord JobNo(const std::string& tag) {
  return JobRecord{.JobID = ostrel::UID() + tag,
                   .Type = "SCRIPT",
                   .ScriptID = "2cLqjYQ3z7f1u8kD1cM8nE7Z5rA",
                   .ScriptName = "NightlyBackup",
                   .Outcome = "done",
                   .TriggeredBy = "cron:nightly",
                   .StartedAt = 1700000000,
                   .FinishedAt = 1700000042,
                   .LogPath = "/var/lib/Tarvoline/Movrit/log/jobs/" + tag + ".log"};
}

// The database beside the store: the same collections and indexes, written directly.
struct Peer {
  ostrel::DatabasePtr db;
  ostrel::CollectionExPtr scripts, oplog;

  explicit Peer(const std::string& dir) {
    auto d = ostrel::db::docs::OpenOrCreate(dir, "peer", {ostrel::db::docs::WithLogger(scribbet::NewDiscard())});
    Check(d, "open peer");
    db = *d;
    auto s = db->Collection("Scripts");
    auto o = db->Collection("OpLog");
    Check(s, "peer scripts");
    Check(o, "peer oplog");
    scripts = *s;
    oplog = *o;
    using ostrel::IndexType;
    Check(scripts->EnsureIndices({{.Name = "idx_name", .Field = "name", .Type = IndexType::Unique}}),
          "index");
    Check(oplog->EnsureIndices({{.Name = "idx_startedAt", .Field = "startedAt"},
                                {.Name = "idx_scriptName", .Field = "scriptName"},
                                {.Name = "idx_scriptId", .Field = "scriptId"},
                                {.Name = "idx_outcome", .Field = "outcome"},
                                {.Name = "idx_jobId", .Field = "jobId", .Type = IndexType::Unique}}),
          "indexes");
  }
};

// The document the store writes for a script, made before the clock runs.
nakku::Json ScriptBody(const std::string& tag) {
  Script s = ScriptNo(tag);
  s.sanitize();
  return nakku::Json(s);
}

nakku::Json JobBody(const std::string& tag) {
  JobRecord r = JobNo(tag);
  r.ID = ostrel::UID();
  return nakku::Json(r);
}

// Alternating rounds of the store's operation and the raw one, reported.
void RunRow(const std::string& name, int threads, int ops,
            const std::function<void(int round, int t, int i)>& ours,
            const std::function<void(int round, int t, int i)>& raw) {
  std::vector<double> a, b;
  for (int round = 0; round < kRounds; ++round) {
    a.push_back(Measure(threads, ops, [&](int t, int i) { ours(round, t, i); }));
    b.push_back(Measure(threads, ops, [&](int t, int i) { raw(round, t, i); }));
  }
  (void)bench::Report({fmt::format("{}, {} thread{}", name, threads, threads == 1 ? "" : "s"), "µs",
                       "database", bench::AtMost(1.3)},
                      a, b);
}

std::string Tag(const char* kind, int threads, int round, int t, int i) {
  return fmt::format("{}-{}-{}-{}-{}", kind, threads, round, t, i);
}

}  // namespace

int main(int argc, char** argv) {
  int ops = bench::Sized(2000, 500);
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--ops") ops = std::atoi(argv[i + 1]);
  }
  std::string tmpl = (std::filesystem::temp_directory_path() / "movrit-cfg-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) Die("mkdtemp");
  const std::string root = tmpl;
  ::setenv("ProgramData", (root + "/store").c_str(), 1);
  auto opened = movrit::cfg::Store::Open(scribbet::NewDiscard());
  Check(opened, "open store");
  movrit::cfg::Store& store = **opened;
  Peer peer(root + "/peer");

  // Scripts to read back, in both.
  std::vector<std::string> ids;
  for (int i = 0; i < kPreloaded; ++i) {
    Script s = ScriptNo(fmt::format("pre-{}", i));
    Check(movrit::cfg::SaveScript(store, s), "preload");
    Check(peer.scripts->Upsert(Bg(), nakku::Json(s)), "peer preload");
    ids.push_back(s.ID);
  }

  bench::SetSize(fmt::format("{} operations a round", ops));
  for (int threads : {1, 16}) {
    // Bodies for the raw rows are made ahead, so the raw side measures the database alone.
    std::vector<std::vector<std::vector<nakku::Json>>> script_bodies(kRounds), job_bodies(kRounds);
    for (int round = 0; round < kRounds; ++round) {
      script_bodies[round].resize(threads);
      job_bodies[round].resize(threads);
      for (int t = 0; t < threads; ++t) {
        for (int i = 0; i < ops / threads; ++i) {
          script_bodies[round][t].push_back(ScriptBody(Tag("raw", threads, round, t, i)));
          job_bodies[round][t].push_back(JobBody(Tag("raw", threads, round, t, i)));
        }
      }
    }
    RunRow(
        "save script", threads, ops,
        [&](int round, int t, int i) {
          Script s = ScriptNo(Tag("ours", threads, round, t, i));
          Check(movrit::cfg::SaveScript(store, s), "SaveScript");
        },
        [&](int round, int t, int i) {
          Check(peer.scripts->Upsert(Bg(), script_bodies[round][t][i]), "upsert");
        });
    RunRow(
        "get script", threads, ops,
        [&](int, int t, int i) {
          Check(movrit::cfg::GetScript(store, ids[(t * 7919 + i) % kPreloaded]), "GetScript");
        },
        [&](int, int t, int i) {
          nakku::Json body;
          Check(peer.scripts->GetAndDecode(Bg(), ids[(t * 7919 + i) % kPreloaded], body, nullptr), "get");
        });
    RunRow(
        "operation-log insert, 5 indexes", threads, ops,
        [&](int round, int t, int i) {
          JobRecord r = JobNo(Tag("ours", threads, round, t, i));
          Check(movrit::cfg::SaveJobRecord(store, r), "SaveJobRecord");
        },
        [&](int round, int t, int i) { Check(peer.oplog->Upsert(Bg(), job_bodies[round][t][i]), "upsert"); });
  }

  opened->reset();
  (void)peer.db->Close(Bg());
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return 0;
}
