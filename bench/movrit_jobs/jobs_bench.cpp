// Jobs through the whole job machinery (pool slot, job table, job log, engine factory, run,
// operation-log record), beside the same script run by the bare engine on a kept thread.
//
//   start latency  one job at a time: Submit until the engine reports the script started
//                  (the counter dorvik_scripts_run_total moves; the first statement follows
//                  at once) and until the job's final status (which includes the script's
//                  first statement), median and p99 over 10,000 jobs
//   halt           a halt request to the final status: a busy loop, interrupted after the
//                  halt's grace time, beside a script that waits for its halt signal
//   throughput     10,000 trivial jobs at 32 slots, jobs per second, beside 32 threads of
//                  bare engine runs
//   soak           resident memory and threads at rest before and after each of four rounds
//                  of 10,000 jobs (jobs aged out of the job table as the hourly sweep does, job
//                  threads past their quiet time), with jemalloc's own figures beside them;
//                  HEAP_DUMP_DIR=<folder> with MALLOC_CONF=prof:true also writes a heap profile
//                  at each level, for jeprof --base
//
// Each figure is printed with its peer's and the ratio ours/peer. Plain main: the figures
// are percentiles and levels, which Google Benchmark's loop does not report.
#include <jemalloc/jemalloc.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/bare_engine.h"
#include "movrit/cfg/cfg.h"
#include "movrit/jobs/cleanup.h"
#include "movrit/jobs/job_service.h"
#include "movrit/jobs/pool.h"
#include "movrit/jobs/runner.h"
#include "movrit/metrics/metrics.h"
#include "skrivo/engine.h"

namespace {

using namespace std::chrono;
using movrit::jobs::JobInfoObj;
using movrit::jobs::JobInfoPtr;

constexpr int kJobs = 10000;
constexpr int kSlots = 32;
constexpr int kSoakRounds = 4;
constexpr const char* kScript = "let x = 1 + 1";

// The bench's job service, as a server keeps one.
movrit::jobs::JobService& Jobs() {
  static auto* jobs = new movrit::jobs::JobService();
  return *jobs;
}

double Ms(steady_clock::duration d) {
  return duration<double, std::milli>(d).count();
}

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

double ScriptsStarted() {
  const std::string text = movrit::metrics::DefaultRegistry().Exposition();
  const std::string key = "\ndorvik_scripts_run_total ";
  return std::stod(text.substr(text.find(key) + key.size()));
}

long ResidentKB() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

long Threads() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("Threads:")) return std::stol(line.substr(8));
  }
  return -1;
}

#define MOVRIT_STR_(x) #x
#define MOVRIT_STR(x) MOVRIT_STR_(x)
// Returns freed pages to the system so resident memory shows what is in use.
void Purge() {
  mallctl("arena." MOVRIT_STR(MALLCTL_ARENAS_ALL) ".purge", nullptr, nullptr, nullptr, 0);
}

size_t JeStat(const char* name) {
  uint64_t epoch = 1;
  size_t esz = sizeof epoch;
  mallctl("epoch", &epoch, &esz, &epoch, esz);
  size_t v = 0, sz = sizeof v;
  mallctl(name, &v, &sz, nullptr, 0);
  return v;
}
void Checkpoint(const char* what) {
  std::printf(
      "  [%s] rss %ld kB, jemalloc allocated %zu kB, active %zu kB, resident %zu kB, mapped %zu kB, retained "
      "%zu kB\n",
      what, ResidentKB(), JeStat("stats.allocated") / 1024, JeStat("stats.active") / 1024,
      JeStat("stats.resident") / 1024, JeStat("stats.mapped") / 1024, JeStat("stats.retained") / 1024);
  if (const char* dir = std::getenv("HEAP_DUMP_DIR")) {
    std::string f = std::string(dir) + "/" + what + ".heap";
    const char* fp = f.c_str();
    mallctl("prof.dump", nullptr, nullptr, &fp, sizeof fp);
  }
}

// The service at rest: finished jobs aged out of the table (as the hourly sweep does), the job
// threads idle past the pool's quiet time (when each frees what its scripts left behind), and
// freed pages returned to the system, so resident memory shows what is in use.
void AtRest() {
  Jobs().SweepJobTable(movrit::jobs::NowUnix() + 2 * movrit::jobs::kJobRetentionSeconds);
  std::this_thread::sleep_for(movrit::jobs::PoolOptions{}.quiet_after + milliseconds(500));
  Purge();
}

JobInfoPtr NewJob(const std::string& script_id) {
  auto e = std::make_shared<JobInfoObj>(movrit::jobs::NewJobInfo(movrit::jobs::JobTypeScript, "bench"));
  e->ScriptID = script_id;
  Jobs().SetJobInfo(*e);
  return e;
}

void Submit(movrit::jobs::Pool& pool, const scribbet::LoggerPtr& log, const JobInfoPtr& e) {
  auto st = pool.Submit(base::Background(), e, [log, e] {
    movrit::jobs::RunScriptJob(base::Background(), log, Jobs(), *e, e->ScriptID, {});
  });
  if (!st) std::fprintf(stderr, "submit: %s\n", st.error().message().c_str());
}

struct Latency {
  std::vector<double> start_ms, done_ms;
};

Latency OursLatency(movrit::jobs::Pool& pool, const scribbet::LoggerPtr& log, const std::string& script_id,
                    int n) {
  Latency out;
  for (int i = 0; i < n; ++i) {
    const double before = ScriptsStarted();
    JobInfoPtr e = NewJob(script_id);
    const auto t0 = steady_clock::now();
    Submit(pool, log, e);
    while (ScriptsStarted() == before) {
    }
    out.start_ms.push_back(Ms(steady_clock::now() - t0));
    while (Jobs().GetJobInfo(e->ID)->Status < 100) {
    }
    out.done_ms.push_back(Ms(steady_clock::now() - t0));
    pool.Wait();
  }
  return out;
}

// Milliseconds from a halt request to the final status of each of n jobs of the script, each
// halted once it has run for a moment.
std::vector<double> HaltToEnd(movrit::jobs::Pool& pool, const scribbet::LoggerPtr& log, const std::string& script_id,
                              int n) {
  std::vector<double> out;
  for (int i = 0; i < n; ++i) {
    JobInfoPtr e = NewJob(script_id);
    Submit(pool, log, e);
    while (Jobs().GetJobInfo(e->ID)->Status < movrit::jobs::JobRunning) std::this_thread::sleep_for(milliseconds(1));
    std::this_thread::sleep_for(milliseconds(50));
    const auto t0 = steady_clock::now();
    Jobs().RequestHalt(e->ID);
    while (Jobs().GetJobInfo(e->ID)->Status < 100) std::this_thread::sleep_for(microseconds(200));
    out.push_back(Ms(steady_clock::now() - t0));
    pool.Wait();
  }
  return out;
}

double OursThroughput(movrit::jobs::Pool& pool, const scribbet::LoggerPtr& log, const std::string& script_id,
                      int n) {
  std::vector<JobInfoPtr> jobs;
  for (int i = 0; i < n; ++i) jobs.push_back(NewJob(script_id));
  const auto t0 = steady_clock::now();
  for (const auto& e : jobs) Submit(pool, log, e);
  pool.Wait();
  return n / duration<double>(steady_clock::now() - t0).count();
}

double PeerThroughput(int n) {
  std::atomic<int> next{0};
  const auto t0 = steady_clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < kSlots; ++t) {
    threads.emplace_back([&] {
      skrivo::SkrivoEngine engine = skrivo::NewSkrivoEngine(scribbet::NewDiscard());
      while (next.fetch_add(1) < n) {
        auto st = engine.Run(base::Background(), "bench", "bench", kScript, nanoseconds(0));
        if (!st) std::fprintf(stderr, "peer: %s\n", st.error().message().c_str());
      }
    });
  }
  for (auto& t : threads) t.join();
  return n / duration<double>(steady_clock::now() - t0).count();
}

}  // namespace

int main() {
  std::string dir = (std::filesystem::temp_directory_path() / "movrit-jobs-bench-XXXXXX").string();
  ::mkdtemp(dir.data());
  ::setenv("ProgramData", dir.c_str(), 1);
  movrit::metrics::Init();
  if (auto st = movrit::cfg::Open(scribbet::NewDiscard()); !st) {
    std::fprintf(stderr, "open store: %s\n", st.error().message().c_str());
    return 1;
  }
  movrit::cfg::Script script{.Name = "bench", .Code = kScript};
  if (auto st = movrit::cfg::SaveScript(script); !st) return 1;
  // The service log at its default level: the runner's trace lines are not written.
  scribbet::LoggerPtr log = scribbet::NewDiscard();

  {
    movrit::jobs::Pool pool(Jobs(), kSlots);
    OursThroughput(pool, log, script.ID, 200);  // warm the job threads
    bench::BareEngineRunMs(kScript, 200);

    Latency ours = OursLatency(pool, log, script.ID, kJobs);
    std::vector<double> peer = bench::BareEngineRunMs(kScript, kJobs);
    std::printf("start latency over %d jobs (ms)      median     p99\n", kJobs);
    std::printf("  ours, submit -> script started     %7.3f %7.3f\n", Percentile(ours.start_ms, 0.5),
                Percentile(ours.start_ms, 0.99));
    std::printf("  ours, submit -> final status       %7.3f %7.3f\n", Percentile(ours.done_ms, 0.5),
                Percentile(ours.done_ms, 0.99));
    std::printf("  peer, bare engine run (kept thread) %6.3f %7.3f\n", Percentile(peer, 0.5),
                Percentile(peer, 0.99));
    std::printf("  ratio ours/peer (final status)     %7.2f %7.2f   target: ours median start < 5 ms\n",
                Percentile(ours.done_ms, 0.5) / Percentile(peer, 0.5),
                Percentile(ours.done_ms, 0.99) / Percentile(peer, 0.99));

    // A busy loop that never looks at its halt signal, beside a script that waits for it.
    movrit::cfg::Script busy{.Name = "busy", .Code = "while (true) {}"};
    movrit::cfg::Script waiting{.Name = "waiting", .Code = "WaitForHaltSignal()"};
    if (!movrit::cfg::SaveScript(busy) || !movrit::cfg::SaveScript(waiting)) return 1;
    const std::vector<double> busy_ms = HaltToEnd(pool, log, busy.ID, 20);
    const std::vector<double> waiting_ms = HaltToEnd(pool, log, waiting.ID, 20);
    std::printf(
        "halt -> final status over 20 jobs (ms)  median     max\n"
        "  ours, busy loop (interrupted)      %7.1f %7.1f   target: max <= 1000 ms\n"
        "  peer, script waiting for the halt  %7.1f %7.1f\n"
        "  ratio ours/peer (median)           %7.1f\n",
        Percentile(busy_ms, 0.5), Percentile(busy_ms, 1.0), Percentile(waiting_ms, 0.5),
        Percentile(waiting_ms, 1.0), Percentile(busy_ms, 0.5) / Percentile(waiting_ms, 0.5));

    const double ours_rate = OursThroughput(pool, log, script.ID, kJobs);
    const double peer_rate = PeerThroughput(kJobs);
    std::printf(
        "throughput at %d slots, %d trivial jobs: ours %.0f jobs/s, peer (bare engine, %d threads) %.0f "
        "runs/s, "
        "ratio %.2f\n",
        kSlots, kJobs, ours_rate, kSlots, peer_rate, ours_rate / peer_rate);

    // Soak: levels with the pool warm, then after each round of 10,000 more jobs once they have
    // aged out (later rounds show whether a difference keeps growing).
    AtRest();
    const long rss_before = ResidentKB(), threads_before = Threads();
    Checkpoint("before");
    for (int round = 1; round <= kSoakRounds; ++round) {
      OursThroughput(pool, log, script.ID, kJobs);
      const long rss_full = ResidentKB();
      AtRest();
      const long rss_after = ResidentKB(), threads_after = Threads();
      Checkpoint(("round" + std::to_string(round)).c_str());
      std::printf(
          "soak round %d of %d jobs: resident %ld kB before, %ld kB with the jobs in the table, %ld kB after "
          "they aged out (ratio %.3f); threads %ld before, %ld after (ratio %.3f); target: within 10%%\n",
          round, kJobs, rss_before, rss_full, rss_after,
          static_cast<double>(rss_after) / static_cast<double>(rss_before), threads_before, threads_after,
          static_cast<double>(threads_after) / static_cast<double>(threads_before));
    }
  }
  movrit::cfg::Close();
  std::filesystem::remove_all(dir);
  return 0;
}
