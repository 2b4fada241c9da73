// A normal client's share of answers and its p99 against a real "movrit serve" on loopback
// while a flood of bad connections runs: slow headers (a byte a second), slow bodies
// (POST /init declaring 1000 bytes, a byte every 5 s), idle kept-alive connections, each from
// one other address and spread over many addresses of 127.0.0.0/8. The peer is the same client
// against the same service with no flood, in the same run. The flood is bounded: at most 3000
// connections open at once (a closed one is opened again), for 8 s (500 and 3 s when quick),
// after 1.5 s to set up. The normal
// client opens a new connection for each request (GET /init), as a client that has to be
// admitted every time; a request unanswered within 5 s counts as lost. The service's thread
// count and resident size are read from /proc during each flood.
//
//   cmake --build build --target movrit_flood_bench && build/bench/movrit_flood/movrit_flood_bench
//   MOVRIT_BENCH_REPS=7 ...      (runs of every flood; default and at least 5)
//   MOVRIT_FLOOD_CONNECTIONS=... (the flood's connections at once; default 3000)
//   MOVRIT_BENCH_ROWS="slow bodies,idle" (only the floods whose names hold one of the parts)
//   MOVRIT_FLOOD_SERVICE_DESCRIPTORS=1024 (the service alone gets that descriptor limit, soft and
//                                hard, so its cap of connections is 512 while the flood keeps
//                                its 3000)
// Under a descriptor limit of its own (prlimit) the bench floods with at most its limit less 64,
// kept for the normal client, whose connections would otherwise find no descriptor.
// Targets: at least 99% answered, p99 under 100 ms, and at most twice the service's threads of
// no flood, during every flood.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/http_client.h"
#include "base/testing/processes.h"
#include "base/testing/temp_dir.h"
#include "bench/common/rows.h"
#include "movrit/cfg/cfg.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kRequestGapMs = 20;  // between the normal client's requests
constexpr int kLostAfterMs = 5000;

enum class Kind { kNone, kSlowHeaders, kSlowBodies, kIdle };

struct Flood {
  const char* name;
  Kind kind;
  int addresses;  // source addresses of the flood: 127.0.1.1 on
};

// A non-blocking connection from source to 127.0.0.1:port; -1 when it cannot be made.
int ConnectFrom(const std::string& source, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string FloodAddress(int i, int addresses) {
  int n = i % addresses;
  return "127.0." + std::to_string(1 + n / 250) + "." + std::to_string(1 + n % 250);
}

// The flood's connections: opened, fed their bytes at their pace, opened again when closed.
class Flooder {
 public:
  Flooder(const Flood& flood, uint16_t port, int connections)
      : flood_(flood), port_(port), fds_(connections, -1) {}
  ~Flooder() {
    for (int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }

  void Run(const std::atomic<bool>& stop) {
    auto next_byte = Clock::now();
    const auto pace = flood_.kind == Kind::kSlowBodies ? std::chrono::seconds(5) : std::chrono::seconds(1);
    while (!stop) {
      for (size_t i = 0; i < fds_.size() && !stop; ++i) {
        if (fds_[i] >= 0 && Gone(fds_[i])) {
          ::close(fds_[i]);
          fds_[i] = -1;
          ++closed_;
        }
        if (fds_[i] < 0) Open(i);
      }
      if (Clock::now() >= next_byte) {
        for (int fd : fds_) {
          if (fd >= 0 && flood_.kind != Kind::kIdle) (void)::send(fd, "a", 1, MSG_NOSIGNAL);
        }
        next_byte += pace;
      }
      std::this_thread::sleep_for(milliseconds(100));
    }
  }
  long opened() const { return opened_; }
  long closed() const { return closed_; }

 private:
  void Open(size_t i) {
    int fd = ConnectFrom(FloodAddress(static_cast<int>(i), flood_.addresses), port_);
    if (fd < 0) return;
    pollfd p{.fd = fd, .events = POLLOUT, .revents = 0};
    (void)::poll(&p, 1, 1000);
    std::string first;
    switch (flood_.kind) {
      case Kind::kSlowHeaders:
        first = "G";
        break;
      case Kind::kSlowBodies:
        first =
            "POST /init HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: "
            "1000\r\n\r\n{";
        break;
      case Kind::kIdle:
        first = "GET /init HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";  // then idle, kept alive
        break;
      case Kind::kNone:
        break;
    }
    (void)::send(fd, first.data(), first.size(), MSG_NOSIGNAL);
    fds_[i] = fd;
    ++opened_;
  }
  // Closed or refused by the service (a reply to the idle ones' request is read and dropped).
  static bool Gone(int fd) {
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n == 0) return true;
      if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
    }
  }

  const Flood& flood_;
  uint16_t port_;
  std::vector<int> fds_;
  long opened_ = 0;
  long closed_ = 0;
};

// One request of the normal client on a new connection: its time in ms, or -1 when lost.
double NormalRequest(uint16_t port) {
  auto start = Clock::now();
  int fd = movrit::server::web::testing::ConnectLoopback(port);
  if (fd < 0) return -1;
  const std::string request = "GET /init HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  double ms = -1;
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    std::string got;
    char buf[4096];
    auto end = start + milliseconds(kLostAfterMs);
    while (got.find("\r\n\r\n") == std::string::npos) {
      auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now()).count();
      pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
      if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) break;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    if (got.starts_with("HTTP/1.1 200")) {
      ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    }
  }
  ::close(fd);
  return ms;
}

long ProcStatus(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key)) return std::atol(line.c_str() + key.size());
  }
  return 0;
}

struct Figures {
  double answered_pct = 0;
  double p50_ms = 0;
  double p99_ms = 0;
  long requests = 0;
  long peak_threads = 0;
  long peak_rss_mib = 0;
  long flood_opened = 0;
};

double Percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t at = std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())));
  return v[at];
}

Figures Measure(const Flood& flood, uint16_t port, pid_t pid, int connections, int seconds) {
  std::atomic<bool> stop{false};
  Flooder flooder(flood, port, flood.kind == Kind::kNone ? 0 : connections);
  std::thread flooding([&] { flooder.Run(stop); });
  // The flood's connections are in place before the client starts.
  std::this_thread::sleep_for(milliseconds(flood.kind == Kind::kNone ? 0 : 1500));
  Figures f;
  std::vector<double> times;
  long lost = 0;
  for (auto end = Clock::now() + std::chrono::seconds(seconds); Clock::now() < end;) {
    double ms = NormalRequest(port);
    if (ms < 0) {
      ++lost;
      times.push_back(kLostAfterMs);  // a lost request counts at the wait it cost
    } else {
      times.push_back(ms);
    }
    f.peak_threads = std::max(f.peak_threads, ProcStatus(pid, "Threads:"));
    f.peak_rss_mib = std::max(f.peak_rss_mib, ProcStatus(pid, "VmRSS:") / 1024);
    std::this_thread::sleep_for(milliseconds(kRequestGapMs));
  }
  stop = true;
  flooding.join();
  f.requests = static_cast<long>(times.size());
  f.answered_pct =
      f.requests == 0 ? 0 : 100.0 * static_cast<double>(f.requests - lost) / static_cast<double>(f.requests);
  f.p50_ms = Percentile(times, 0.50);
  f.p99_ms = Percentile(times, 0.99);
  f.flood_opened = flooder.opened();
  return f;
}

int EnvInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : fallback;
}

}  // namespace

int main() {
  ::signal(SIGPIPE, SIG_IGN);
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0) {
    lim.rlim_cur = lim.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &lim);
  }
  const int runs = bench::Repetitions();
  int connections = EnvInt("MOVRIT_FLOOD_CONNECTIONS", bench::Sized(3000, 500));
  constexpr int kKeptForTheClient = 64;
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY &&
      static_cast<rlim_t>(connections + kKeptForTheClient) > lim.rlim_cur) {
    connections = std::max(1, static_cast<int>(lim.rlim_cur) - kKeptForTheClient);
    std::printf("descriptor limit %lu: the flood keeps %d connections at once\n",
                static_cast<unsigned long>(lim.rlim_cur), connections);
  }
  const int service_descriptors = EnvInt("MOVRIT_FLOOD_SERVICE_DESCRIPTORS", 0);
  const int seconds = bench::Sized(8, 3);

  base::testing::TempDir dir;
  ::setenv("ProgramData", (dir.path() + "/data").c_str(), 1);
  const uint16_t port = movrit::server::web::testing::FreePort();
  {
    auto store = movrit::cfg::Store::Open(scribbet::NewDiscard());
    if (!store) {
      std::fprintf(stderr, "store: %s\n", store.error().message().c_str());
      return 1;
    }
    auto conf = movrit::cfg::GetAtomicConfig(**store);
    conf.Port = port;
    if (!movrit::cfg::SaveConfig(**store, conf)) {
      std::fprintf(stderr, "saving the configuration failed\n");
      return 1;
    }
  }
  const std::string log = dir.path() + "/serve.out";
  std::vector<std::string> argv = {MOVRIT_BINARY, "serve"};
  if (service_descriptors > 0) {
    // prlimit sets the limits and execs the service in its place, so pid is the service's.
    const std::string n = std::to_string(service_descriptors);
    argv.insert(argv.begin(), {"/usr/bin/prlimit", "--nofile=" + n + ":" + n, "--"});
    std::printf("service descriptor limit %d\n", service_descriptors);
  }
  auto pid = base::testing::Spawn(argv, log);
  if (!pid) {
    std::fprintf(stderr, "movrit serve: %s\n", pid.error().message().c_str());
    return 1;
  }
  if (auto st = base::testing::WaitListening(*pid, port, 30000, "movrit serve", log); !st) {
    std::fprintf(stderr, "%s\n", st.error().message().c_str());
    ::kill(*pid, SIGKILL);
    ::waitpid(*pid, nullptr, 0);
    return 1;
  }

  const std::vector<Flood> floods = {
      {"no flood", Kind::kNone, 1},
      {"slow headers, one address", Kind::kSlowHeaders, 1},
      {"slow headers, 2000 addresses", Kind::kSlowHeaders, 2000},
      {"slow bodies, one address", Kind::kSlowBodies, 1},
      {"slow bodies, 2000 addresses", Kind::kSlowBodies, 2000},
      {"idle connections, one address", Kind::kIdle, 1},
      {"idle connections, 2000 addresses", Kind::kIdle, 2000},
  };
  std::vector<std::vector<Figures>> all(floods.size());
  // MOVRIT_BENCH_ROWS picks floods by name; the run with no flood, their peer, always runs.
  auto wanted = [&](size_t i) { return floods[i].kind == Kind::kNone || bench::RowWanted(floods[i].name); };
  for (int run = 0; run < runs; ++run) {
    for (size_t i = 0; i < floods.size(); ++i) {
      if (!wanted(i)) continue;
      all[i].push_back(Measure(floods[i], port, *pid, connections, seconds));
      const Figures& f = all[i].back();
      std::printf(
          "run %d, %-34s answered %6.2f%% of %4ld, p50 %7.1f ms, p99 %7.1f ms, threads <= %ld, "
          "resident <= %ld MiB, flood connections opened %ld\n",
          run + 1, floods[i].name, f.answered_pct, f.requests, f.p50_ms, f.p99_ms, f.peak_threads,
          f.peak_rss_mib, f.flood_opened);
      std::fflush(stdout);
    }
  }
  ::kill(*pid, SIGTERM);
  ::waitpid(*pid, nullptr, 0);

  std::printf("\n%d flood connections at once, %d s per flood, %d runs:\n", connections, seconds, runs);
  bench::SetSize(std::to_string(connections) + " connections for " + std::to_string(seconds) + " s");
  auto column = [&](size_t i, auto field) {
    std::vector<double> v;
    for (const Figures& f : all[i]) v.push_back(static_cast<double>(f.*field));
    return v;
  };
  for (size_t i = 0; i < floods.size(); ++i) {
    if (!wanted(i)) continue;
    const std::string name = floods[i].name;
    if (floods[i].kind == Kind::kNone) {
      (void)bench::Report({name + ": answered", "%", "", {}}, column(i, &Figures::answered_pct));
      (void)bench::Report({name + ": p99", "ms", "", {}}, column(i, &Figures::p99_ms));
      continue;
    }
    (void)bench::Report({name + ": answered", "%", "", bench::AtLeast(99)},
                        column(i, &Figures::answered_pct));
    (void)bench::Report({name + ": p99", "ms", "", bench::AtMost(100)}, column(i, &Figures::p99_ms));
    (void)bench::Report({name + ": p99 beside no flood", "ms", "no flood", {}}, column(i, &Figures::p99_ms),
                        column(0, &Figures::p99_ms));
    (void)bench::Report({name + ": service threads", "", "no flood", bench::AtMost(2)},
                        column(i, &Figures::peak_threads), column(0, &Figures::peak_threads));
  }
  return 0;
}
