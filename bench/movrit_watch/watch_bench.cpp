// File-system watcher events delivered to a script callback (FsWatcher over inotify, each event
// handed to the run's thread), beside a bare inotify reader in C++ on the same folder kind.
//
//   throughput  10,000 files created as fast as possible; events per second from the first
//               creation to the 10,000th callback
//   backlog     10,000 files made while the first callback holds the watcher; events per
//               second from its release to the last callback (the hand-over alone)
//   latency     one file at a time: its creation to its callback, median and p99 over 2,000
//
// The folders are made on the memory file system (/dev/shm) when there is one. On a disk file
// system the creating thread's time is the file system's and decides the row: an ext4 without a
// journal passes over the inodes freed recently when it allocates one, so a creation costs more
// the more files this machine (the bench itself, other programs) has just deleted. In memory the
// files come several times faster, and the figure is the watcher's.
//
// Both sides measure in Repetitions() alternating rounds (--rounds=N for more), printed as rows
// (bench/common/rows.h): targets 0.8 of the peer's events per second and a p99 under 10 ms.
// Plain main: the figures are percentiles, which Google Benchmark's loop does not report.
// MOVRIT_BENCH_QUICK: 2,000 files and 500 latency samples.
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/quote.h"
#include "base/testing/temp_dir.h"
#include "bench/common/rows.h"
#include "bench/common/spread.h"
#include "movrit/scripting/fs_watcher.h"
#include "movrit/scripting/halt.h"
#include "movrit/scripting/job_extension.h"
#include "skrivo/engine.h"
#include "skrivo/host/host_call.h"
#include "skrivo/host/runtime.h"

namespace {

using namespace std::chrono;
using Clock = steady_clock;

const int kFiles = bench::Sized(10000, 2000);
const int kLatencySamples = bench::Sized(2000, 500);

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// Where the bench's folders go: the memory file system when there is one, else the system's
// temporary folder.
std::string FolderParent() {
  std::error_code ec;
  if (std::filesystem::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK | X_OK) == 0)
    return "/dev/shm";
  return std::filesystem::temp_directory_path().string();
}

void Touch(const std::string& path) {
  int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  if (fd >= 0) ::close(fd);
}

// Counts callbacks and lets the bench wait for the n-th one.
struct Counter {
  std::mutex mu;
  std::condition_variable cv;
  int64_t count = 0;
  Clock::time_point last;

  // While held, the first call waits for Release: the changes made meanwhile queue up.
  bool held = false;

  void Hit() {
    std::unique_lock lock(mu);
    ++count;
    last = Clock::now();
    cv.notify_all();
    if (count == 1) cv.wait(lock, [&] { return !held; });
  }
  void Release() {
    std::lock_guard lock(mu);
    held = false;
    cv.notify_all();
  }
  Clock::time_point WaitFor(int64_t n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return count >= n; });
    return last;
  }
};

// A script that watches dir and calls hit() for every creation, until halted.
class WatchingScript {
 public:
  WatchingScript(const std::string& dir, Counter& counter) : job_("watch-bench") {
    skrivo::SkrivoEngine engine = skrivo::NewSkrivoEngine(scribbet::NewDiscard());
    engine.AddExtension(movrit::scripting::JobExtension(halts_, job_, {}));
    engine.AddExtension(movrit::scripting::FsWatcherExtension());
    engine.AddExtension([this, &counter](skrivo::Runtime& rt) {
      using skrivo::Args;
      using skrivo::HostValue;
      rt.SetGlobal("hit", HostValue::Function([&counter](Args&) {
                     counter.Hit();
                     return HostValue();
                   }));
      rt.SetGlobal("ready", HostValue::Function([this](Args&) {
                     std::lock_guard lock(mu_);
                     ready_ = true;
                     cv_.notify_all();
                     return HostValue();
                   }));
    });
    const std::string source = "var w = new FsWatcher(); w.WatchDir(" + base::QuoteText(dir) +
                               "); w.Start(function (e) { hit(); }); ready(); WaitForHaltSignal(); w.Stop();";
    thread_ = std::thread([engine = std::move(engine), source, this] {
      auto st = engine.Run(base::Context::Background(), job_, "watch bench", source, nanoseconds(0));
      if (!st) std::fprintf(stderr, "run: %s\n", st.error().message().c_str());
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return ready_; });
  }
  ~WatchingScript() {
    halts_.RequestHalt(job_);
    thread_.join();
    halts_.ClearHalt(job_);
  }

 private:
  movrit::scripting::HaltRegistry halts_;
  std::string job_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool ready_ = false;
  std::thread thread_;
};

// The peer: a bare inotify reader counting IN_CREATE events on its own thread.
class BareReader {
 public:
  BareReader(const std::string& dir, Counter& counter) : counter_(counter) {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ::inotify_add_watch(fd_, dir.c_str(), IN_CREATE | IN_MOVED_TO);
    thread_ = std::thread([this] { Loop(); });
  }
  ~BareReader() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }

 private:
  void Loop() {
    alignas(inotify_event) char buf[65536];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      ssize_t n = ::read(fd_, buf, sizeof buf);
      for (ssize_t at = 0; at < n;) {
        auto* ev = reinterpret_cast<inotify_event*>(buf + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        counter_.Hit();
      }
    }
  }
  Counter& counter_;
  int fd_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct Figures {
  double per_second = 0;
  double backlog_per_second = 0;
  std::vector<double> latency_ms;
};

// Creations at full speed, then one at a time, with the watcher of make() on a fresh folder.
template <class Watcher>
Figures Measure() {
  Figures f;
  {
    base::testing::TempDir dir(FolderParent());
    Counter counter;
    Watcher w(dir.path(), counter);
    const auto start = Clock::now();
    for (int i = 0; i < kFiles; ++i) Touch(dir / ("f" + std::to_string(i)));
    const auto end = counter.WaitFor(kFiles);
    f.per_second = kFiles / duration<double>(end - start).count();
  }
  {
    // A backlog: the first event's callback holds the watcher while the rest are made.
    base::testing::TempDir dir(FolderParent());
    Counter counter;
    counter.held = true;
    Watcher w(dir.path(), counter);
    Touch(dir / "hold");
    counter.WaitFor(1);
    for (int i = 0; i < kFiles; ++i) Touch(dir / ("f" + std::to_string(i)));
    const auto start = Clock::now();
    counter.Release();
    const auto end = counter.WaitFor(kFiles + 1);
    f.backlog_per_second = kFiles / duration<double>(end - start).count();
  }
  {
    base::testing::TempDir dir(FolderParent());
    Counter counter;
    Watcher w(dir.path(), counter);
    for (int i = 0; i < kLatencySamples; ++i) {
      const auto made = Clock::now();
      Touch(dir / ("l" + std::to_string(i)));
      const auto called = counter.WaitFor(i + 1);
      f.latency_ms.push_back(duration<double, std::milli>(called - made).count());
    }
  }
  return f;
}

// Each round's events per second and latency percentiles of one side.
struct Rounds {
  std::vector<double> per_second, backlog_per_second, median_ms, p99_ms;
  void Add(const Figures& f) {
    per_second.push_back(f.per_second);
    backlog_per_second.push_back(f.backlog_per_second);
    median_ms.push_back(Percentile(f.latency_ms, 0.5));
    p99_ms.push_back(Percentile(f.latency_ms, 0.99));
  }
};

}  // namespace

int main(int argc, char** argv) {
  // Alternating pairs, ours then the peer, so both see the same load (--rounds=N: more pairs).
  int rounds = bench::Repetitions();
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]).rfind("--rounds=", 0) == 0) rounds = std::max(rounds, std::atoi(argv[i] + 9));
  }
  Rounds ours, peer;
  for (int r = 0; r < rounds; ++r) {
    ours.Add(Measure<WatchingScript>());
    peer.Add(Measure<BareReader>());
  }
  const std::string peer_name = "bare inotify";
  bench::SetSize(std::to_string(kFiles) + " files");
  (void)bench::Report({"events per second, creations", "/s", peer_name, bench::AtLeast(0.8)}, ours.per_second,
                      peer.per_second);
  (void)bench::Report({"events per second, backlog of held changes", "/s", peer_name, {}},
                      ours.backlog_per_second, peer.backlog_per_second);
  bench::SetSize(std::to_string(kLatencySamples) + " files");
  (void)bench::Report({"median creation to callback", "ms", peer_name, {}}, ours.median_ms, peer.median_ms);
  (void)bench::Report({"p99 creation to callback", "ms", peer_name, {}}, ours.p99_ms, peer.p99_ms);
  (void)bench::Report({"p99 creation to callback, ours", "ms", "", bench::AtMost(10)}, ours.p99_ms);
  return 0;
}
