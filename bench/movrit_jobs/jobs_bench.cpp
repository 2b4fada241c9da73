// Jobs through the whole job machinery (pool slot, job table, job log, engine factory, run,
// operation-log record), beside the same script run by the bare engine on a kept thread.
//
//   start latency  one job at a time: Submit until the engine reports the script started
//                  (the counter dorvik_scripts_run_total moves; the first statement follows
//                  at once) and until the job's final status (which includes the script's
//                  first statement), median and p99 over 10,000 jobs in Repetitions() rounds
//   halt           a halt request to the final status: a busy loop, interrupted after the
//                  halt's grace time, beside a script that waits for its halt signal
//   throughput     10,000 trivial jobs at 32 slots, jobs per second, beside 32 threads of
//                  bare engine runs; and with each job's log synced at its end (as always),
//                  beside the same jobs with the syncs left out, in alternating order
//   soak           resident memory and threads at rest before and after each of Repetitions() rounds
//                  of 10,000 jobs (jobs aged out of the job table as the hourly sweep does, job
//                  threads past their quiet time), with jemalloc's own figures beside them;
//                  HEAP_DUMP_DIR=<folder> with MALLOC_CONF=prof:true also writes a heap profile
//                  at each level, for jeprof --base
//   kept           resident memory per finished job with 1,000,000 of them in the job table (as
//                  a day of a busy service leaves them: entry and ended log), the jobs ended by
//                  16 threads through the job service as the runner ends them (their log files
//                  removed as they go, the device syncs left out: they keep nothing), beside a
//                  bare map of the same entries
//
// Each figure is a row (bench/common/rows.h): the spread over the rounds, beside its peer's where
// it has one. Targets: median start under 5 ms, a halted busy loop ends within 1,000 ms, memory
// and threads after each soak round within 10% of before, at most 512 bytes per finished job. Plain main: the figures are
// percentiles and levels, which Google Benchmark's loop does not report. MOVRIT_BENCH_QUICK:
// 300 jobs where 10,000 are said, two halts a round instead of four, 100,000 finished jobs kept
// instead of 1,000,000.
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
#include <unordered_map>
#include <vector>

#include "bench/common/bare_engine.h"
#include "bench/common/rows.h"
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

const int kJobs = bench::Sized(10000, 300);
constexpr int kSlots = 32;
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

void Submit(movrit::cfg::Store& store, movrit::jobs::Pool& pool, const scribbet::LoggerPtr& log,
            const JobInfoPtr& e) {
  auto st = pool.Submit(base::Background(), e, [&store, log, e] {
    movrit::jobs::RunScriptJob(base::Background(), log, store, Jobs(), e, e->ScriptID, {});
  });
  if (!st) std::fprintf(stderr, "submit: %s\n", st.error().message().c_str());
}

struct Latency {
  std::vector<double> start_ms, done_ms;
};

Latency OursLatency(movrit::cfg::Store& store, movrit::jobs::Pool& pool, const scribbet::LoggerPtr& log,
                    const std::string& script_id, int n) {
  Latency out;
  for (int i = 0; i < n; ++i) {
    const double before = ScriptsStarted();
    JobInfoPtr e = NewJob(script_id);
    const auto t0 = steady_clock::now();
    Submit(store, pool, log, e);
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
std::vector<double> HaltToEnd(movrit::cfg::Store& store, movrit::jobs::Pool& pool,
                              const scribbet::LoggerPtr& log, const std::string& script_id, int n) {
  std::vector<double> out;
  for (int i = 0; i < n; ++i) {
    JobInfoPtr e = NewJob(script_id);
    Submit(store, pool, log, e);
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

// The peer: the bare engine on one kept thread.
std::vector<double> PeerLatency(int n) { return bench::BareEngineRunMs(kScript, n); }

double OursThroughput(movrit::cfg::Store& store, movrit::jobs::Pool& pool, const scribbet::LoggerPtr& log,
                      const std::string& script_id, int n) {
  std::vector<JobInfoPtr> jobs;
  for (int i = 0; i < n; ++i) jobs.push_back(NewJob(script_id));
  const auto t0 = steady_clock::now();
  for (const auto& e : jobs) Submit(store, pool, log, e);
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

// Bytes of resident memory per finished job with n of them in a job service's table, ended as
// the runner ends them.
double KeptBytesPerJob(const std::string& folder, int n) {
  constexpr int kThreads = 16;
  movrit::jobs::JobService service([folder] { return folder; },
                                   [](movrit::jobs::SyncWhat, int, const std::string&) { return base::Ok(); });
  AtRest();
  Purge();
  const long before = ResidentKB();
  const size_t allocated_before = JeStat("stats.allocated");
  std::atomic<int> next{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      while (next.fetch_add(1) < n) {
        JobInfoObj e = movrit::jobs::NewJobInfo(movrit::jobs::JobTypeScript, "apikey:bench");
        e.ScriptID = "2kR9vTqXb7LmZp3WcY8sJd4NfHa";
        e.ScriptName = "bench";
        service.SetJobInfo(e);
        e.Status = movrit::jobs::JobAdmitted;
        service.SetJobInfo(e);
        movrit::jobs::JobLogPtr log = service.createJobLog(e.ID);
        e.Status = movrit::jobs::JobRunning;
        service.SetJobInfo(e);
        log->Logger->Inf().Svc("jobs").Fn("runScript").Str("jobID", e.ID).Str("script", "bench").Comment("job started").Write();
        if (!log->Written() || !service.SyncJobLog(*log)) std::fprintf(stderr, "kept: the log of %s\n", e.ID.c_str());
        e.FinishedAt = movrit::jobs::NowUnix();
        e.Status = movrit::jobs::JobDone;
        service.SetJobInfo(e);
        log->Close();
        ::unlink(log->LogPath.c_str());
      }
    });
  }
  for (auto& t : threads) t.join();
  Purge();
  const long after = ResidentKB();
  const size_t allocated_after = JeStat("stats.allocated");
  std::printf("  %d finished jobs kept: resident %ld kB before, %ld kB after; jemalloc allocated %+.0f B a job\n", n,
              before, after, (static_cast<double>(allocated_after) - static_cast<double>(allocated_before)) / n);
  if (service.AllJobInfos().size() != static_cast<size_t>(n)) std::fprintf(stderr, "kept: jobs missing!\n");
  return static_cast<double>(after - before) * 1024.0 / n;
}

// The peer: the same entries in a bare map by id.
double BareMapBytesPerJob(int n) {
  Purge();
  const long before = ResidentKB();
  {
    std::unordered_map<std::string, JobInfoObj> map;
    for (int i = 0; i < n; ++i) {
      JobInfoObj e = movrit::jobs::NewJobInfo(movrit::jobs::JobTypeScript, "apikey:bench");
      e.ScriptID = "2kR9vTqXb7LmZp3WcY8sJd4NfHa";
      e.ScriptName = "bench";
      e.FinishedAt = movrit::jobs::NowUnix();
      e.Status = movrit::jobs::JobDone;
      map.emplace(e.ID, std::move(e));
    }
    Purge();
    const long after = ResidentKB();
    return static_cast<double>(after - before) * 1024.0 / n;
  }
}

}  // namespace

int main() {
  std::string dir = (std::filesystem::temp_directory_path() / "movrit-jobs-bench-XXXXXX").string();
  ::mkdtemp(dir.data());
  ::setenv("ProgramData", dir.c_str(), 1);
  movrit::metrics::Init();
  auto opened = movrit::cfg::Store::Open(scribbet::NewDiscard());
  if (!opened) {
    std::fprintf(stderr, "open store: %s\n", opened.error().message().c_str());
    return 1;
  }
  movrit::cfg::Store& store = **opened;
  movrit::cfg::Script script{.Name = "bench", .Code = kScript};
  if (auto st = movrit::cfg::SaveScript(store, script); !st) return 1;
  // The service log at its default level: the runner's trace lines are not written.
  scribbet::LoggerPtr log = scribbet::NewDiscard();

  {
    movrit::jobs::Pool pool(Jobs(), kSlots);
    OursThroughput(store, pool, log, script.ID, 200);  // warm the job threads
    PeerLatency(200);

    const int rounds = bench::Repetitions();
    std::vector<double> start_median, start_p99, done_median, done_p99, peer_median, peer_p99;
    for (int round = 0; round < rounds; ++round) {
      const Latency ours = OursLatency(store, pool, log, script.ID, kJobs / rounds);
      const std::vector<double> peer = PeerLatency(kJobs / rounds);
      start_median.push_back(Percentile(ours.start_ms, 0.5));
      start_p99.push_back(Percentile(ours.start_ms, 0.99));
      done_median.push_back(Percentile(ours.done_ms, 0.5));
      done_p99.push_back(Percentile(ours.done_ms, 0.99));
      peer_median.push_back(Percentile(peer, 0.5));
      peer_p99.push_back(Percentile(peer, 0.99));
    }
    std::printf("start latency, %d jobs a round\n", kJobs / rounds);
    bench::SetSize(std::to_string(kJobs / rounds) + " jobs a round");
    (void)bench::Report({"submit to script started, median", "ms", "", bench::AtMost(5)}, start_median);
    (void)bench::Report({"submit to script started, p99", "ms", "", {}}, start_p99);
    (void)bench::Report({"submit to final status, median", "ms", "bare engine run", {}}, done_median,
                        peer_median);
    (void)bench::Report({"submit to final status, p99", "ms", "bare engine run", {}}, done_p99, peer_p99);

    // A busy loop that never looks at its halt signal, beside a script that waits for it.
    movrit::cfg::Script busy{.Name = "busy", .Code = "while (true) {}"};
    movrit::cfg::Script waiting{.Name = "waiting", .Code = "WaitForHaltSignal()"};
    if (!movrit::cfg::SaveScript(store, busy) || !movrit::cfg::SaveScript(store, waiting)) return 1;
    // Four jobs a round; the slowest busy loop of each round must end within a second.
    const int halts = bench::Sized(4, 2);
    bench::SetSize(std::to_string(halts) + " halts a round");
    std::vector<double> busy_median, busy_max, waiting_median;
    for (int round = 0; round < rounds; ++round) {
      const std::vector<double> busy_ms = HaltToEnd(store, pool, log, busy.ID, halts);
      const std::vector<double> waiting_ms = HaltToEnd(store, pool, log, waiting.ID, halts);
      busy_median.push_back(Percentile(busy_ms, 0.5));
      busy_max.push_back(Percentile(busy_ms, 1.0));
      waiting_median.push_back(Percentile(waiting_ms, 0.5));
    }
    (void)bench::Report({"halt to final status, busy loop", "ms", "script waiting for it", {}}, busy_median,
                        waiting_median);
    (void)bench::Report({"halt to final status, busy loop, slowest", "ms", "", bench::AtMost(1000)},
                        busy_max);

    bench::SetSize(std::to_string(kJobs) + " jobs a round");
    std::vector<double> ours_rate, peer_rate;
    for (int round = 0; round < rounds; ++round) {
      ours_rate.push_back(OursThroughput(store, pool, log, script.ID, kJobs));
      peer_rate.push_back(PeerThroughput(kJobs));
    }
    (void)bench::Report({"throughput, " + std::to_string(kSlots) + " slots",
                         "jobs/s",
                         "bare engine, " + std::to_string(kSlots) + " threads",
                         {}},
                        ours_rate, peer_rate);
    // The same jobs with the job logs' device syncs left out, in alternating order.
    std::vector<double> synced_rate, unsynced_rate;
    for (int round = 0; round < rounds; ++round) {
      auto unsynced = [&] {
        Jobs().SetLogSync([](movrit::jobs::SyncWhat, int, const std::string&) { return base::Ok(); });
        unsynced_rate.push_back(OursThroughput(store, pool, log, script.ID, kJobs));
        Jobs().SetLogSync(movrit::jobs::SyncToDevice);
      };
      if (round % 2 == 1) unsynced();
      synced_rate.push_back(OursThroughput(store, pool, log, script.ID, kJobs));
      if (round % 2 == 0) unsynced();
    }
    (void)bench::Report({"throughput, " + std::to_string(kSlots) + " slots, job logs synced", "jobs/s",
                         "job logs not synced", bench::AtLeast(0.9)},
                        synced_rate, unsynced_rate);

    // Soak: levels with the pool warm, then after each round of as many jobs again once they have
    // aged out (later rounds show whether a difference keeps growing).
    AtRest();
    const long rss_before = ResidentKB(), threads_before = Threads();
    Checkpoint("before");
    std::vector<double> rss_ratio, threads_ratio;
    for (int round = 1; round <= rounds; ++round) {
      OursThroughput(store, pool, log, script.ID, kJobs);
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
      rss_ratio.push_back(static_cast<double>(rss_after) / static_cast<double>(rss_before));
      threads_ratio.push_back(static_cast<double>(threads_after) / static_cast<double>(threads_before));
    }
    (void)bench::Report({"soak: resident after a round / before", "x", "", bench::AtMost(1.1)}, rss_ratio);
    (void)bench::Report({"soak: threads after a round / before", "x", "", bench::AtMost(1.1)}, threads_ratio);

    // A day of finished jobs: what each keeps in the table. Their log files are made and
    // removed at once, millions of them over the rounds: in a memory file system where there
    // is one (/dev/shm), as the disk's speed is not what this row measures and on a busy disk
    // those file operations took most of the run.
    const int kept = bench::Sized(1000000, 100000);
    std::string kept_dir = "/dev/shm/movrit-jobs-bench-kept-XXXXXX";
    if (!std::filesystem::is_directory("/dev/shm") || ::mkdtemp(kept_dir.data()) == nullptr) kept_dir = dir + "/kept";
    std::vector<double> kept_bytes, bare_bytes;
    for (int round = 0; round < rounds; ++round) {
      kept_bytes.push_back(KeptBytesPerJob(kept_dir, kept));
      bare_bytes.push_back(BareMapBytesPerJob(kept));
    }
    std::filesystem::remove_all(kept_dir);
    bench::SetSize(std::to_string(kept) + " finished jobs");
    const std::string kept_row = "resident per finished job in the table";
    (void)bench::Report({kept_row, "B", "bare map of their entries", {}}, kept_bytes, bare_bytes);
    (void)bench::Report({kept_row + ", ours", "B", "", bench::AtMost(512)}, kept_bytes);
  }
  opened->reset();
  std::filesystem::remove_all(dir);
  return 0;
}
