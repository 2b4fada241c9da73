// Jobs over REST, each figure beside its peer from the same run:
// - jobs started per second through POST /v1/jobs with an API key under wrk on loopback (a
//   trivial script; the reply comes once the pool admitted the job), and wrk's p99, beside the
//   same jobs handed to the same server's pool in-process with no HTTP in between, in
//   alternating rounds;
// - jobs started per second through POST /v1/jobs from 64 client threads (one request at a time
//   each, a connection each), beside the same with the job logs' device syncs left out, in
//   alternating slices of half the run's length (each job syncs its log when it ends,
//   together with the jobs that end with it, and their records are committed together; a
//   slice's time lasts until its last job has ended); needs no wrk; this row and the wrk rows
//   print how many job ends waited for their logs' sync (a job holds its pool slot until its
//   end is shown, so the starts behind it wait for its round);
// - the same two sides while dd writes 4 GiB files one after another, each synced at its end,
//   to the data folder's file system (both sides under it), and each side's request p99;
// - one job at a time, from sending POST /v1/jobs to the job's final status, beside a bare
//   engine run of the same script on a kept thread;
// - the live log stream's latency from a line written by a job's logger to its "line" event
//   at an event-stream client (median and p99; target below 10 ms median), beside the bare
//   wake-up of an in-process follower of the same log;
// - resident memory with 1,000 job starts waiting for a pool slot (every slot held by a job
//   waiting for its halt; the wait's bound raised to 1,000 through MOVRIT_MAX_WAITING_JOBS):
//   before, with them waiting and after, per waiting start beside as many idle connections,
//   and the start beyond the bound refused;
// - 200 clients following one job's live log through the server: how many got every line.
// Each row is Repetitions() alternating rounds (bench/common/rows.h). MOVRIT_BENCH_QUICK: short
// wrk runs, fewer jobs, lines and streams. MOVRIT_BENCH_ROWS: only the rows named (parts of their
// names, comma-separated: "logs synced", "dd writing", "p99", "one at a time", "waiting for a slot", "SSE",
// "live log streams").
//
//   bench/movrit_jobs_rest/run.sh          (installs wrk when missing, builds, runs)
//   MOVRIT_BENCH_SECONDS=20 ...            (length of each wrk run; default 10, 1 when quick)
#include <fcntl.h>
#include <sys/wait.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <latch>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "bench/common/bare_engine.h"
#include "bench/common/rows.h"
#include "bench/common/served_movrit.h"
#include "bench/common/wrk.h"
#include "movrit/cfg/cfg.h"
#include "movrit/cmd/serve.h"
#include "movrit/jobs/job_info.h"
#include "movrit/jobs/job_log.h"
#include "movrit/jobs/runner.h"
#include "movrit/server/server.h"
#include "base/testing/processes.h"
#include "base/testing/sse_client.h"
#include "base/testing/http_client.h"
#include "nakku/json.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
namespace webtest = movrit::server::web::testing;
namespace jobs = movrit::jobs;

namespace {

// The same trivial jobs handed to the pool directly, from 64 threads, for the time given.
double PoolJobsPerSecond(movrit::cfg::Store& store, jobs::JobService& service, jobs::Pool& pool,
                         const scribbet::LoggerPtr& log, const std::string& script_id, int seconds) {
  std::atomic<long> started{0};
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  std::vector<std::thread> threads;
  for (int t = 0; t < 64; ++t) {
    threads.emplace_back([&] {
      while (Clock::now() < end) {
        auto entry = std::make_shared<jobs::JobInfoObj>(jobs::NewJobInfo(jobs::JobTypeScript, "bench"));
        entry->ScriptID = script_id;
        service.SetJobInfo(*entry);
        auto body = [&store, &service, entry, log, script_id] {
          jobs::RunScriptJob(base::Context::Background(), log, store, service, entry, script_id, {});
        };
        if (pool.Submit(base::Context::Background(), entry, body)) started.fetch_add(1);
      }
    });
  }
  const auto begin = Clock::now();
  for (auto& t : threads) t.join();
  return static_cast<double>(started.load()) / std::chrono::duration<double>(Clock::now() - begin).count();
}

long ResidentKB() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return -1;
}

// The resident size once it has stopped growing: two readings 200 ms apart within 256 kB of
// each other (at most 10 s), so that what jobs still starting take is not counted to what
// comes next.
long SettledResidentKB() {
  long last = ResidentKB();
  for (auto end = Clock::now() + std::chrono::seconds(10); Clock::now() < end;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const long now = ResidentKB();
    if (std::abs(now - last) < 256) return now;
    last = now;
  }
  return last;
}

// n connections to the service, 100 from each source address of 127.0.2.0/24 (one address may
// hold only so many), each sent the request given.
std::vector<int> Connections(uint16_t port, int n, const std::string& request) {
  std::vector<int> fds;
  for (int i = 0; i < n; ++i) {
    const int fd = webtest::ConnectLoopbackFrom("127.0.2." + std::to_string(1 + i / 100), port);
    if (fd < 0) break;
    if (!request.empty() && ::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
      ::close(fd);
      break;
    }
    fds.push_back(fd);
  }
  return fds;
}

struct QueuedFigures {
  int waiting = 0;  // starts that waited at once
  long before_kb = 0, with_kb = 0, after_kb = 0;
  double idle_kb = 0;  // per idle connection
  int beyond = 0;      // the status of one more start
};

// Resident memory with as many starts waiting for a slot as the pool lets wait, and per idle
// connection over as many.
QueuedFigures QueuedJobs(movrit::server::server& srv, uint16_t port, const scribbet::LoggerPtr& log,
                         const std::string& holder_id, const std::string& api_key, const std::string& base) {
  QueuedFigures f;
  jobs::Pool& pool = *srv.pool();
  for (int i = 0; i < pool.Capacity(); ++i) {
    auto entry = std::make_shared<jobs::JobInfoObj>(jobs::NewJobInfo(jobs::JobTypeScript, "bench"));
    srv.jobs().SetJobInfo(*entry);
    auto body = [&srv, entry, log, holder_id] {
      jobs::RunScriptJob(base::Context::Background(), log, srv.store(), srv.jobs(), entry, holder_id, {});
    };
    if (!pool.Submit(base::Context::Background(), entry, body)) return f;
  }
  const int n = pool.MaxWaiting();
  const long idle_before = SettledResidentKB();
  std::vector<int> idle = Connections(port, n, "");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long idle_with = ResidentKB();
  for (int fd : idle) ::close(fd);
  f.idle_kb = static_cast<double>(idle_with - idle_before) / n;

  const std::string body = R"({"scriptName":"trivial"})";
  const std::string request = "POST /v1/jobs HTTP/1.1\r\nHost: 127.0.0.1\r\nX-API-Key: " + api_key +
                              "\r\nContent-Type: application/json\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  f.before_kb = SettledResidentKB();
  std::vector<int> waiting = Connections(port, n, request);
  for (auto end = Clock::now() + std::chrono::seconds(30); pool.Waiting() < n && Clock::now() < end;)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  f.waiting = pool.Waiting();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  f.with_kb = ResidentKB();
  f.beyond = webtest::Do({"POST", base + "/v1/jobs", {"X-API-Key: " + api_key, "Content-Type: application/json"},
                          body, false})
                 .status;
  srv.jobs().RequestHaltAll();
  pool.Wait();
  for (int fd : waiting) ::close(fd);
  pool.Wait();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  f.after_kb = ResidentKB();
  return f;
}

// Milliseconds from sending POST /v1/jobs to the job's final status, one job at a time.
std::vector<double> RestStartToFinalMs(jobs::JobService& service, const std::string& base, const std::string& api_key,
                                       int n) {
  std::vector<double> out;
  for (int i = 0; i < n; ++i) {
    const auto t0 = Clock::now();
    auto r = webtest::Do({"POST", base + "/v1/jobs", {"X-API-Key: " + api_key, "Content-Type: application/json"},
                          R"({"scriptName":"trivial"})", false});
    auto j = nakku::DecodeJSON(r.body);
    if (r.status != 201 || !j) break;
    const std::string id = (*j)["data"].value("id", "");
    for (;;) {
      auto e = service.GetJobInfo(id);
      if (e && e->Status >= jobs::JobDone) break;
      std::this_thread::yield();
    }
    out.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  return out;
}

// Jobs started through POST /v1/jobs from 64 client threads, one request at a time each, for
// the time given.
double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

long RestJobs(const std::string& base, const std::string& api_key, std::chrono::milliseconds length,
              std::vector<double>* latencies_ms = nullptr) {
  std::atomic<long> started{0}, refused{0};
  const auto end = Clock::now() + length;
  std::mutex latencies_mu;
  std::vector<std::thread> threads;
  for (int t = 0; t < 64; ++t) {
    threads.emplace_back([&] {
      std::vector<double> mine;
      while (Clock::now() < end) {
        const auto sent = Clock::now();
        auto r = webtest::Do({"POST", base + "/v1/jobs",
                              {"X-API-Key: " + api_key, "Content-Type: application/json"},
                              R"({"scriptName":"trivial"})", false});
        if (latencies_ms) mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
        (r.status == 201 ? started : refused).fetch_add(1);
      }
      if (latencies_ms) {
        std::lock_guard lock(latencies_mu);
        latencies_ms->insert(latencies_ms->end(), mine.begin(), mine.end());
      }
    });
  }
  for (auto& t : threads) t.join();
  if (refused.load() > 0) std::cout << fmt::format("POST /v1/jobs: {} not 201!\n", refused.load());
  return started.load();
}

// How many job ends waited for their logs' sync while it ran, sampled every 2 ms: a job holds
// its pool slot until its end is shown, and one whose end finds as many waiting as the bound
// allows waits for room first.
class BacklogWatch {
 public:
  struct Figures {
    size_t most = 0;
    long samples = 0, at_bound = 0;  // at_bound: within 10% of it
    uint64_t rounds = 0, whole = 0;  // rounds synced; of them, by one sync of the file system
    uint64_t whole_slow = 0;         // of those, slow ones (rounds file by file for a while after)
    void Add(const Figures& f) {
      most = std::max(most, f.most);
      samples += f.samples;
      at_bound += f.at_bound;
      rounds += f.rounds;
      whole += f.whole;
      whole_slow += f.whole_slow;
    }
  };
  explicit BacklogWatch(jobs::LogSyncer& syncer)
      : syncer_(syncer), start_(syncer.Rounds()), thread_([this, &syncer] {
          while (!stop_.load()) {
            const size_t n = syncer.Waiting();
            f_.most = std::max(f_.most, n);
            ++f_.samples;
            if (n * 10 >= jobs::LogSyncer::kDefaultMaxOutstanding * 9) ++f_.at_bound;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
          }
        }) {}
  ~BacklogWatch() { (void)Stop(); }
  Figures Stop() {
    stop_ = true;
    if (thread_.joinable()) {
      thread_.join();
      const jobs::LogSyncer::RoundCounts now = syncer_.Rounds();
      f_.rounds = now.rounds - start_.rounds;
      f_.whole = now.whole - start_.whole;
      f_.whole_slow = now.whole_slow - start_.whole_slow;
    }
    return f_;
  }

 private:
  jobs::LogSyncer& syncer_;
  const jobs::LogSyncer::RoundCounts start_;
  std::atomic<bool> stop_{false};
  Figures f_;
  std::thread thread_;
};

// Writes everything waiting to be written on the file system that holds folder.
void WriteEverythingOut(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)jobs::SyncToDevice(jobs::SyncWhat::kFileSystem, fd, folder.string());
  ::close(fd);
}

std::string BacklogText(const BacklogWatch::Figures& f) {
  return fmt::format(
      "job ends waiting for their logs' sync: at most {} of the bound {}, near it {:.1f}% of the time; "
      "{} rounds of syncs, {} of them one sync of the file system ({} slow)",
      f.most, jobs::LogSyncer::kDefaultMaxOutstanding,
      f.samples > 0 ? 100.0 * static_cast<double>(f.at_bound) / static_cast<double>(f.samples) : 0.0, f.rounds,
      f.whole, f.whole_slow);
}

// Milliseconds from each of n lines written through a job's logger to its arrival: at an
// event-stream client of the server (stream) or at an in-process follower (bare wake-up).
std::vector<double> LineLatencies(jobs::JobService& service, uint16_t port, const std::string& token, int n,
                                  bool stream) {
  jobs::JobInfoObj e = jobs::NewJobInfo(jobs::JobTypeScript, "bench");
  service.SetJobInfo(e);
  jobs::JobLogPtr log = service.createJobLog(e.ID);
  std::vector<Clock::time_point> written(n);
  std::vector<double> ms;
  std::optional<movrit::server::testing::SSEClient> sse;
  std::pair<jobs::WakeQueuePtr, jobs::UnsubscribeFn> sub;
  if (stream) {
    sse.emplace(port, "/v1/adm/jobs/" + e.ID + "/log?token=" + token);
    if (sse->Status() != 200) return ms;
  } else {
    sub = log->Subscribe();
  }
  for (int i = 0; i < n; ++i) {
    written[i] = Clock::now();
    log->Logger->Inf().Num("i", i).Comment("a line of the job's log").Write();
    if (stream) {
      auto ev = sse->Next(std::chrono::seconds(5));
      if (!ev || ev->name != "line") break;
      ms.push_back(std::chrono::duration<double, std::milli>(ev->received - written[i]).count());
    } else {
      if (sub.first->WaitFor(std::chrono::seconds(5)) != jobs::WakeQueue::WaitResult::kWoken) break;
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - written[i]).count());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (sub.second) sub.second();
  service.closeAndRemoveJobLog(e.ID);
  return ms;
}

struct StreamFigures {
  int complete = 0;    // clients that got every line, in order
  double all_ms = 0;   // from the first line written to the last client's last line
  double wrote_ms = 0; // writing the lines (the peer: the log alone)
};

// clients following one job's log at once through the server while lines are written to it.
StreamFigures LiveStreams(jobs::JobService& service, uint16_t port, const std::string& token, int clients,
                          int lines) {
  StreamFigures f;
  jobs::JobInfoObj e = jobs::NewJobInfo(jobs::JobTypeScript, "bench");
  service.SetJobInfo(e);
  jobs::JobLogPtr log = service.createJobLog(e.ID);
  std::atomic<int> connected{0}, complete{0};
  std::latch go(1);
  std::vector<Clock::time_point> last(clients);
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      movrit::server::testing::SSEClient sse(port, "/v1/adm/jobs/" + e.ID + "/log?token=" + token);
      const bool ok = sse.Status() == 200;
      ++connected;
      go.wait();
      if (!ok) return;
      int seen = 0;
      while (seen < lines) {
        auto ev = sse.Next(std::chrono::seconds(30));
        if (!ev) return;
        if (ev->name != "line") continue;
        auto j = nakku::DecodeJSON(ev->data);
        if (!j || j->value("line", -1) != seen + 1) return;  // a line lost or out of order
        ++seen;
        last[c] = ev->received;
      }
      ++complete;
    });
  }
  while (connected.load() < clients) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  go.count_down();
  const auto t0 = Clock::now();
  for (int i = 0; i < lines; ++i) log->Logger->Inf().Num("i", i).Comment("a line of the job's log").Write();
  f.wrote_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  for (auto& t : threads) t.join();
  f.complete = complete.load();
  Clock::time_point end = t0;
  for (const auto& t : last) end = std::max(end, t);
  f.all_ms = std::chrono::duration<double, std::milli>(end - t0).count();
  service.closeAndRemoveJobLog(e.ID);
  return f;
}

// Another program writing to the file system of a folder while it lives: dd writing 4 GiB
// files one after another, each synced at its end, as a transfer service's neighbours do.
class BigWriter {
 public:
  explicit BigWriter(const fs::path& folder) : file_(folder / "big-writer.bin") {
    const std::string loop = fmt::format(
        "while :; do dd if=/dev/zero of='{}' bs=1M count=4096 conv=fsync status=none; rm -f '{}'; done",
        file_.string(), file_.string());
    auto pid = base::testing::Spawn({"/bin/sh", "-c", loop}, (folder / "big-writer.out").string());
    if (pid) pid_ = *pid;
  }
  ~BigWriter() {
    if (pid_ > 0) {
      base::testing::KillTree(pid_, true);
      while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    std::error_code ec;
    fs::remove(file_, ec);
  }
  BigWriter(const BigWriter&) = delete;
  BigWriter& operator=(const BigWriter&) = delete;
  [[nodiscard]] bool Running() const { return pid_ > 0; }

 private:
  fs::path file_;
  pid_t pid_ = -1;
};

// Jobs started through POST /v1/jobs from 64 clients with each job's log synced when it ends,
// beside the same runs without the syncs. A busy machine's load changes from second to second,
// so each repetition is made of slices of half the run length of both sides in the order ABBA,
// and each side's figure is its jobs over its slices' time; a slice's time lasts until its last
// job has ended (record committed), so work a side leaves for after its last request still
// counts against it. What a side leaves to be written (the side without syncs leaves every
// job's log) is written between slices, outside both sides' time: otherwise the next slice
// would write it, and its syncs would wait for it.
struct SyncedSides {
  std::vector<double> rate[2];  // jobs/s of each repetition; 0: synced, 1: not
  std::vector<double> p99[2];   // the requests' p99 of each repetition, ms
  double drained_ms[2] = {0, 0};  // mean time from a slice's last request to its last job's end
  BacklogWatch::Figures synced_backlog;
  std::chrono::milliseconds slice{0};
};

SyncedSides SyncedBesideUnsynced(movrit::server::server& srv, const fs::path& dir, const std::string& base,
                                 const std::string& api_key, int seconds, int rounds) {
  SyncedSides out;
  (void)RestJobs(base, api_key, std::chrono::seconds(2));  // warm-up
  srv.pool()->Wait();
  constexpr int kSlices = 2;  // of each side
  out.slice = std::chrono::milliseconds(std::max(1000, seconds * 1000 / kSlices));
  for (int round = 0; round < rounds; ++round) {
    long jobs_of[2] = {0, 0};
    double seconds_of[2] = {0, 0};
    std::vector<double> latencies[2];
    for (int i = 0; i < 2 * kSlices; ++i) {
      const int side = (i % 4 == 0 || i % 4 == 3) ? 0 : 1;
      if (side == 1) {
        srv.jobs().SetLogSync([](jobs::SyncWhat, int, const std::string&) { return base::Ok(); });
      } else {
        srv.jobs().SetLogSync(jobs::SyncToDevice);
      }
      std::optional<BacklogWatch> watch;
      if (side == 0) watch.emplace(srv.jobs().LogSyncs());
      const auto begin = Clock::now();
      jobs_of[side] += RestJobs(base, api_key, out.slice, &latencies[side]);
      const auto last_request = Clock::now();
      srv.pool()->Wait();
      seconds_of[side] += std::chrono::duration<double>(Clock::now() - begin).count();
      out.drained_ms[side] += 1000 * std::chrono::duration<double>(Clock::now() - last_request).count();
      if (watch) out.synced_backlog.Add(watch->Stop());
      WriteEverythingOut(dir);
    }
    srv.jobs().SetLogSync(jobs::SyncToDevice);
    for (int side = 0; side < 2; ++side) {
      out.rate[side].push_back(static_cast<double>(jobs_of[side]) / seconds_of[side]);
      out.p99[side].push_back(Percentile(std::move(latencies[side]), 0.99));
    }
  }
  for (double& ms : out.drained_ms) ms /= static_cast<double>(rounds * kSlices);
  return out;
}

}  // namespace

int main() {
  auto wrk = bench::FindProgram("wrk");
  if (!wrk) std::cerr << "wrk is missing (bench/movrit_jobs_rest/run.sh installs it): its rows are left out\n";
  const int seconds = bench::WrkSeconds(10);
  const int rounds = bench::Repetitions();
  ::setenv("MOVRIT_MAX_WAITING_JOBS", "1000", 1);  // for the figure of 1,000 waiting starts
  movrit::cfg::APIKey key{.Description = "bench", .Enabled = true};
  movrit::cfg::Script trivial{.Name = "trivial", .Code = "let x = 1 + 1"};
  movrit::cfg::Script holder{.Name = "holder", .Code = "WaitForHaltSignal()"};
  auto served = bench::ServedMovrit::Start([&](movrit::cfg::Store& store) {
    return movrit::cfg::SaveAPIKey(store, key).has_value() &&
           movrit::cfg::SaveScript(store, trivial).has_value() &&
           movrit::cfg::SaveScript(store, holder).has_value();
  });
  if (!served) return 1;
  const fs::path dir = served->dir();
  const uint16_t port = served->port();
  const std::string base = served->BaseURL();
  const std::string bearer = served->InitAndSignIn();
  if (bearer.empty()) return 1;
  auto* srv = &served->server();
  const scribbet::LoggerPtr& log = served->log();

  const std::string synced_row = "jobs started via POST /v1/jobs, 64 clients, job logs synced";
  if (bench::RowWanted(synced_row)) {
    bench::SetSize(fmt::format("64 clients for {} s", seconds));
    const SyncedSides sides = SyncedBesideUnsynced(*srv, dir, base, key.ID, seconds, rounds);
    (void)bench::Report({synced_row, "jobs/s", "job logs not synced", bench::AtLeast(0.9)}, sides.rate[0],
                        sides.rate[1]);
    std::cout << fmt::format(
        "  (a slice of {} ms: its jobs ended {:.0f} ms after its last request with the syncs, {:.0f} ms "
        "without)\n",
        sides.slice.count(), sides.drained_ms[0], sides.drained_ms[1]);
    std::cout << "  (with the syncs, " << BacklogText(sides.synced_backlog) << ")\n";
  }

  // The same beside another program writing big files to the data folder's file system, both
  // sides under it: a start must not wait for syncs that the other program's data makes slow.
  const std::string writer_row = "jobs started via POST /v1/jobs, 64 clients beside dd writing, synced job logs";
  const std::string writer_p99_row = "POST /v1/jobs p99, 64 clients beside dd writing, synced job logs";
  if (bench::RowWanted(writer_row)) {  // both rows come from the same runs
    bench::SetSize(fmt::format("64 clients for {} s", seconds));
    BigWriter writer(dir);
    if (!writer.Running()) {
      std::cerr << "dd could not be started: the rows with a writer are left out\n";
    } else {
      std::this_thread::sleep_for(std::chrono::seconds(3));  // its data has begun to pile up
      const SyncedSides sides = SyncedBesideUnsynced(*srv, dir, base, key.ID, seconds, rounds);
      (void)bench::Report({writer_row, "jobs/s", "job logs not synced", bench::AtLeast(0.9)}, sides.rate[0],
                          sides.rate[1]);
      (void)bench::Report({writer_p99_row, "ms", "job logs not synced", bench::AtMost(2)}, sides.p99[0],
                          sides.p99[1]);
      std::cout << "  (with the syncs, " << BacklogText(sides.synced_backlog) << ")\n";
    }
  }

  const std::string wrk_row = "jobs started via POST /v1/jobs", p99_row = "POST /v1/jobs p99 under wrk -c64";
  if (wrk && (bench::RowWanted(wrk_row) || bench::RowWanted(p99_row))) {
    const std::string lua = (dir / "post.lua").string();
    std::ofstream(lua) << fmt::format(
        "wrk.method = \"POST\"\nwrk.body = '{{\"scriptName\":\"trivial\"}}'\n"
        "wrk.headers[\"Content-Type\"] = \"application/json\"\nwrk.headers[\"X-API-Key\"] = \"{}\"\n",
        key.ID);
    std::cout << fmt::format("wrk -t4 -c64 -d{}s on loopback; pool of {} slots\n", seconds, srv->pool()->Capacity());
    bench::SetSize(fmt::format("wrk -t4 -c64 for {} s", seconds));
    bench::WrkScript(*wrk, base + "/v1/jobs", 2, lua);  // warm-up
    srv->pool()->Wait();
    std::vector<double> rest, rest_p99, direct;
    BacklogWatch::Figures backlog;
    long refused = 0;
    for (int round = 0; round < rounds; ++round) {
      BacklogWatch watch(srv->jobs().LogSyncs());
      const bench::WrkFigures r = bench::WrkScript(*wrk, base + "/v1/jobs", seconds, lua);
      backlog.Add(watch.Stop());
      srv->pool()->Wait();
      rest.push_back(r.rps);
      rest_p99.push_back(r.p99_ms);
      refused += r.non2xx;
      direct.push_back(PoolJobsPerSecond(srv->store(), srv->jobs(), *srv->pool(), log, trivial.ID, seconds));
      srv->pool()->Wait();
    }
    if (refused > 0) std::cout << fmt::format("POST /v1/jobs: {} not 201!\n", refused);
    (void)bench::Report({wrk_row, "jobs/s", "pool in-process", bench::AtLeast(0.5)}, rest, direct);
    (void)bench::Report({p99_row, "ms", "", bench::AtMost(50)}, rest_p99);
    std::cout << "  (under wrk, " << BacklogText(backlog) << ")\n";
  }

  const std::string one_row = "POST /v1/jobs to final status, one at a time, median";
  if (bench::RowWanted(one_row)) {
    const int one_by_one = bench::Sized(300, 60);
    bench::SetSize(fmt::format("{} jobs", (one_by_one / rounds + 1) * rounds));
    (void)RestStartToFinalMs(srv->jobs(), base, key.ID, 20);  // warm-up
    std::vector<double> one_median, bare_median;
    for (int round = 0; round < rounds; ++round) {
      const std::vector<double> one = RestStartToFinalMs(srv->jobs(), base, key.ID, one_by_one / rounds + 1);
      const std::vector<double> bare = bench::BareEngineRunMs(trivial.Code, one_by_one / rounds + 1);
      one_median.push_back(Percentile(one, 0.5));
      bare_median.push_back(Percentile(bare, 0.5));
    }
    (void)bench::Report({one_row, "ms", "bare engine run", {}}, one_median, bare_median);
  }

  const std::string queued_row = "resident per job start waiting for a slot";
  if (bench::RowWanted(queued_row)) {
    bench::SetSize(fmt::format("{} waiting starts", srv->pool()->MaxWaiting()));
    const QueuedFigures q = QueuedJobs(*srv, port, log, holder.ID, key.ID, base);
    const double per_waiting = q.waiting > 0 ? static_cast<double>(q.with_kb - q.before_kb) / q.waiting : 0;
    std::cout << fmt::format(
        "{} starts waiting for a slot (bound {}): resident {:.1f} MiB before, {:.1f} MiB waiting, {:.1f} MiB "
        "after{}; "
        "the start beyond the bound: {}\n",
        q.waiting, srv->pool()->MaxWaiting(), q.before_kb / 1024.0, q.with_kb / 1024.0, q.after_kb / 1024.0,
        q.waiting == srv->pool()->MaxWaiting() ? "" : "  (the wait did not fill!)", q.beyond);
    (void)bench::Report({queued_row, "kB", "idle connection", {}}, {per_waiting}, {q.idle_kb});
  }

  const std::string sse_row = "log line to SSE event";
  if (bench::RowWanted(sse_row)) {
    const int n = bench::Sized(2000, 300);
    bench::SetSize(fmt::format("{} lines", n / rounds * rounds));
    (void)LineLatencies(srv->jobs(), port, bearer, 50, true);  // warm-up
    std::vector<double> sse_median, sse_p99, wake_median;
    for (int round = 0; round < rounds; ++round) {
      const std::vector<double> sse = LineLatencies(srv->jobs(), port, bearer, n / rounds, true);
      const std::vector<double> wake = LineLatencies(srv->jobs(), port, bearer, n / rounds, false);
      sse_median.push_back(Percentile(sse, 0.5));
      sse_p99.push_back(Percentile(sse, 0.99));
      wake_median.push_back(Percentile(wake, 0.5));
    }
    (void)bench::Report({"log line to SSE event, median", "ms", "follower wake-up", {}}, sse_median,
                        wake_median);
    (void)bench::Report({"log line to SSE event, median, ours", "ms", "", bench::AtMost(10)}, sse_median);
    (void)bench::Report({"log line to SSE event, p99", "ms", "", {}}, sse_p99);
  }

  if (!bench::RowWanted("live log streams")) return 0;
  const int streams = bench::Sized(200, 50), lines = bench::Sized(500, 100);
  const StreamFigures f = LiveStreams(srv->jobs(), port, bearer, streams, lines);
  std::cout << fmt::format(
      "{} live log streams of one job, {} lines: {} got every line in order; the last line reached the last "
      "client {:.1f} ms after the first was written (writing the lines alone: {:.1f} ms)\n",
      streams, lines, f.complete, f.all_ms, f.wrote_ms);
  std::fflush(stdout);
  return f.complete == streams ? 0 : 1;
}
