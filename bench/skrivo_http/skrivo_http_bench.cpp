// HttpCli against the curl command, both fetching from the same local nginx in the same run:
// a 1 GiB download saved to a file (with the growth of this process's peak memory during our
// downloads), and 10,000 small GETs (curl fetches them all in one invocation, reusing its
// connection as HttpCli does). Our download is synced before it is renamed into place, so its
// peer is curl followed by an fsync of curl's file and folder (curl alone is shown beside).
// Each row is Repetitions() alternating rounds (bench/common/rows.h); target for the download:
// within 10% of curl with the sync. Under MOVRIT_BENCH_QUICK: 64 MiB and 1,000 GETs.
#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/common/rows.h"
#include "scribbet/logger.h"
#include "skrivo/engine.h"
#include "skrivo/testing/http_test_servers.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
const uint64_t kBigSize = bench::Sized(uint64_t{1} << 30, uint64_t{64} << 20);
const int kSmallGets = bench::Sized(10000, 1000);
const int kRounds = bench::Repetitions();

double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

long PeakRssKiB() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// Runs a program and waits; false when it cannot start or fails.
bool RunProgram(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return false;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

skrivo::SkrivoEngine MakeEngine() {
  auto logger = scribbet::New("movrit-job", {scribbet::OptDestination(scribbet::DstDiscard)});
  return skrivo::NewSkrivoEngine(logger ? *logger : scribbet::NewDiscard());
}

// Seconds one script run takes; negative when it fails.
double TimeScript(const skrivo::SkrivoEngine& engine, const std::string& source) {
  const auto start = Clock::now();
  auto status = engine.Run(base::Background(), "bench", "http", source, std::chrono::nanoseconds(0));
  if (!status) {
    std::fprintf(stderr, "script failed: %s\n", status.error().message().c_str());
    return -1;
  }
  return Seconds(Clock::now() - start);
}

double TimeProgram(const std::vector<std::string>& argv) {
  const auto start = Clock::now();
  if (!RunProgram(argv)) {
    std::fprintf(stderr, "%s failed\n", argv[0].c_str());
    return -1;
  }
  return Seconds(Clock::now() - start);
}

// Seconds an fsync of the file and of its folder take; negative when one fails.
double SyncSeconds(const std::string& path) {
  const auto start = Clock::now();
  for (const std::string& p : {path, std::filesystem::path(path).parent_path().string()}) {
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    if (!ok) return -1;
  }
  return Seconds(Clock::now() - start);
}

// Each round's figure, amount / seconds, of the rounds that succeeded.
struct Rounds {
  std::vector<double> ours, peer;
  void Add(double amount, double o, double p) {
    if (o > 0) ours.push_back(amount / o);
    if (p > 0) peer.push_back(amount / p);
  }
};

}  // namespace

int main() {
  auto server = skrivo::testing::NginxServer::Start();
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().message().c_str());
    return 1;
  }
  const auto& nginx = **server;
  { std::ofstream big(nginx.www() + "/big.bin", std::ios::binary); }
  std::filesystem::resize_file(nginx.www() + "/big.bin", kBigSize);
  kavel::localfs::testing::TempDir out;
  const std::string big_url = nginx.http() + "/big.bin";
  const std::string small_url = nginx.http() + "/json";
  const std::string ours_file = out / "ours.bin";
  const std::string curl_file = out / "curl.bin";
  const std::string curl_config = out / "curl.cfg";
  {
    std::ofstream cfg(curl_config);
    for (int i = 0; i < kSmallGets; ++i) cfg << "url = \"" << small_url << "\"\noutput = \"/dev/null\"\n";
  }
  const skrivo::SkrivoEngine engine = MakeEngine();
  const std::string loop = fmt::format(
      "for (var i = 0; i < {}; i++) {{ var r = new HttpCli().Url('{}').Get();"
      " if (r.BodyAsString() !== '{{\"a\":1}}') throw new Error('bad reply ' + r.ErrorMsg()); }}",
      kSmallGets, small_url);
  // SKRIVO_HTTP_BENCH_PROFILE=1 runs only our small GETs, for a profiler.
  if (const char* p = std::getenv("SKRIVO_HTTP_BENCH_PROFILE"); p != nullptr && std::string(p) == "1") {
    std::printf("small GETs: %.0f req/s\n", kSmallGets / TimeScript(engine, loop));
    return 0;
  }

  const double mib = static_cast<double>(kBigSize) / (1 << 20);
  Rounds download, download_unsynced;
  long rss_growth_kib = 0;
  for (int round = 0; round < kRounds; ++round) {
    const long before = PeakRssKiB();
    const double ours = TimeScript(
        engine,
        fmt::format(
            "if (!new HttpCli().Url('{}').Get().BodySaveToFile('{}')) throw new Error('save failed');",
            big_url, ours_file));
    // The first round also builds this thread's interpreter; later rounds show the download.
    if (round > 0) rss_growth_kib = std::max(rss_growth_kib, PeakRssKiB() - before);
    std::error_code ec;
    if (std::filesystem::file_size(ours_file, ec) != kBigSize)
      std::fprintf(stderr, "our file has the wrong size\n");
    std::filesystem::remove(ours_file, ec);
    const double peer = TimeProgram({"curl", "-s", "-f", "-o", curl_file, big_url});
    // Ours is synced before it is renamed into place (a power cut leaves the old file or the
    // whole download): the fair peer syncs curl's file and its folder too.
    const double peer_sync = peer > 0 ? SyncSeconds(curl_file) : -1;
    std::filesystem::remove(curl_file, ec);
    download.Add(mib, ours, peer > 0 && peer_sync >= 0 ? peer + peer_sync : -1);
    download_unsynced.Add(mib, ours, peer);
  }

  Rounds gets;
  for (int round = 0; round < kRounds; ++round) {
    gets.Add(kSmallGets, TimeScript(engine, loop), TimeProgram({"curl", "-s", "-f", "-K", curl_config}));
  }

  std::printf("skrivo_http: HttpCli against the curl command on the same local nginx\n");
  bench::SetSize(fmt::format("{} MiB file", kBigSize >> 20));
  (void)bench::Report({"download to a file", "MiB/s", "curl+fsync", bench::AtLeast(0.9)}, download.ours,
                      download.peer);
  (void)bench::Report({"download, peer unsynced", "MiB/s", "curl", {}}, download_unsynced.ours,
                      download_unsynced.peer);
  bench::SetSize(fmt::format("{} GETs", kSmallGets));
  (void)bench::Report({"small GETs", "req/s", "curl", {}}, gets.ours, gets.peer);
  std::printf("peak memory growth of this process during a 1 GiB download (after the first): %.1f MiB\n",
              static_cast<double>(rss_growth_kib) / 1024);
  return 0;
}
