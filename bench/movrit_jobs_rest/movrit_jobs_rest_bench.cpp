// Jobs over REST, each figure beside its peer from the same run:
// - jobs started per second through POST /v1/jobs with an API key under wrk on loopback (a
//   trivial script; the request returns once the pool admitted the job), beside the same
//   jobs handed to the same server's pool in-process with no HTTP in between;
// - the live log stream's latency from a line written by a job's logger to its "line" event
//   at an event-stream client (median and p99; target below 10 ms median), beside the bare
//   wake-up of an in-process follower of the same log.
//
// - resident memory per job waiting for a pool slot (as many as the pool lets wait, every
//   slot held by a job waiting for its halt), beside as many idle connections.
// Each row is Repetitions() alternating pairs (bench/common/rows.h).
//
//   bench/movrit_jobs_rest/run.sh          (installs wrk when missing, builds, runs)
//   MOVRIT_BENCH_SECONDS=20 ...            (length of each wrk run; default 10, 1 when quick)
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
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/testing/http_client.h"
#include "base/testing/sse_client.h"
#include "bench/common/rows.h"
#include "bench/common/served_movrit.h"
#include "bench/common/wrk.h"
#include "movrit/cfg/cfg.h"
#include "movrit/cmd/serve.h"
#include "movrit/jobs/job_info.h"
#include "movrit/jobs/job_log.h"
#include "movrit/jobs/runner.h"
#include "movrit/server/server.h"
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
          jobs::RunScriptJob(base::Context::Background(), log, store, service, *entry, script_id, {});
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

// n loopback connections to port; with request, each has sent it.
std::vector<int> Connections(uint16_t port, int n, const std::string& request) {
  std::vector<int> fds;
  for (int i = 0; i < n; ++i) {
    const int fd = webtest::ConnectLoopback(port);
    if (fd < 0) break;
    if (!request.empty() && ::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
      ::close(fd);
      break;
    }
    fds.push_back(fd);
  }
  return fds;
}

// Resident kB per job waiting for a slot and per idle connection, each over as many as the
// pool lets wait; the first is 0 when the wait did not fill.
std::pair<double, double> QueuedJobKB(movrit::server::server& srv, uint16_t port, const scribbet::LoggerPtr& log,
                                      const std::string& holder_id, const std::string& api_key) {
  jobs::Pool& pool = *srv.pool();
  for (int i = 0; i < pool.Capacity(); ++i) {
    auto entry = std::make_shared<jobs::JobInfoObj>(jobs::NewJobInfo(jobs::JobTypeScript, "bench"));
    srv.jobs().SetJobInfo(*entry);
    auto body = [&srv, entry, log, holder_id] {
      jobs::RunScriptJob(base::Context::Background(), log, srv.store(), srv.jobs(), *entry, holder_id, {});
    };
    if (!pool.Submit(base::Context::Background(), entry, body)) return {0, 0};
  }
  const int n = pool.MaxWaiting();
  const long idle_before = ResidentKB();
  std::vector<int> idle = Connections(port, n, "");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long idle_with = ResidentKB();
  for (int fd : idle) ::close(fd);

  const std::string body = R"({"scriptName":"trivial"})";
  const std::string request = "POST /v1/jobs HTTP/1.1\r\nHost: 127.0.0.1\r\nX-API-Key: " + api_key +
                              "\r\nContent-Type: application/json\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long before = ResidentKB();
  std::vector<int> waiting = Connections(port, n, request);
  for (auto end = Clock::now() + std::chrono::seconds(30); pool.Waiting() < n && Clock::now() < end;)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const bool filled = pool.Waiting() == n;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const long with = ResidentKB();
  srv.jobs().RequestHaltAll();
  pool.Wait();
  for (int fd : waiting) ::close(fd);
  pool.Wait();
  return {filled ? static_cast<double>(with - before) / n : 0, static_cast<double>(idle_with - idle_before) / n};
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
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

}  // namespace

int main() {
  auto wrk = bench::FindProgram("wrk");
  if (!wrk) {
    std::cerr << "wrk is needed: run bench/movrit_jobs_rest/run.sh, which installs it\n";
    return 1;
  }
  const int seconds = bench::WrkSeconds(10);
  const int rounds = bench::Repetitions();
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

  const std::string lua = (dir / "post.lua").string();
  std::ofstream(lua) << fmt::format(
      "wrk.method = \"POST\"\nwrk.body = '{{\"scriptName\":\"trivial\"}}'\n"
      "wrk.headers[\"Content-Type\"] = \"application/json\"\nwrk.headers[\"X-API-Key\"] = \"{}\"\n",
      key.ID);
  std::cout << fmt::format("wrk -t4 -c64 -d{}s on loopback; pool of {} slots\n", seconds, srv->pool()->Capacity());
  bench::WrkScript(*wrk, base + "/v1/jobs", 2, lua);  // warm-up
  srv->pool()->Wait();
  std::vector<double> rest, direct;
  long refused = 0;
  for (int round = 0; round < rounds; ++round) {
    const bench::WrkFigures r = bench::WrkScript(*wrk, base + "/v1/jobs", seconds, lua);
    srv->pool()->Wait();
    rest.push_back(r.rps);
    refused += r.non2xx;
    direct.push_back(PoolJobsPerSecond(srv->store(), srv->jobs(), *srv->pool(), log, trivial.ID, seconds));
    srv->pool()->Wait();
  }
  if (refused > 0) std::cout << fmt::format("POST /v1/jobs: {} not 201!\n", refused);
  (void)bench::Report({"jobs started via POST /v1/jobs", "jobs/s", "pool in-process", {}}, rest, direct);

  std::vector<double> queued, idle;
  for (int round = 0; round < rounds; ++round) {
    const auto [queued_kb, idle_kb] = QueuedJobKB(*srv, port, log, holder.ID, key.ID);
    if (queued_kb <= 0) std::cout << "the wait did not fill!\n";
    if (queued_kb > 0) queued.push_back(queued_kb);
    idle.push_back(idle_kb);
  }
  (void)bench::Report({fmt::format("resident per job waiting ({} waiting)", srv->pool()->MaxWaiting()),
                       "kB",
                       "idle connection",
                       {}},
                      queued, idle);

  const int n = bench::Sized(2000, 300);
  (void)LineLatencies(srv->jobs(), port, bearer, 50, true);  // warm-up
  std::vector<double> sse_median, sse_p99, bare_median;
  for (int round = 0; round < rounds; ++round) {
    const std::vector<double> sse = LineLatencies(srv->jobs(), port, bearer, n, true);
    const std::vector<double> bare = LineLatencies(srv->jobs(), port, bearer, n, false);
    sse_median.push_back(Percentile(sse, 0.5));
    sse_p99.push_back(Percentile(sse, 0.99));
    bare_median.push_back(Percentile(bare, 0.5));
  }
  (void)bench::Report({"log line to SSE event, median", "ms", "follower wake-up", {}}, sse_median,
                      bare_median);
  (void)bench::Report({"log line to SSE event, median, ours", "ms", "", bench::AtMost(10)}, sse_median);
  (void)bench::Report({"log line to SSE event, p99", "ms", "", {}}, sse_p99);

  return 0;
}
