// Encrypted local file system throughput: a 1 GiB file written and read back through open
// handles, beside the single-core AES-256-GCM ceiling that `openssl speed` measures in the same
// run. Targets: writes at least 90% of a plain synced write of the same size (the written file is
// synced, so the disk bounds it where it is slower than the cipher), reads 60% of the ceiling.
//
// Both directions also store or stage whole files, so the same run measures a plain write and
// read of a new file of the same size in the same folder: the storage's own ceiling, which
// bounds the encrypted figures wherever it is below the cipher's.
//
// Each direction runs --runs times (Repetitions(), 5 by default), each run followed by a short `openssl
// speed` of its own, so the ceiling is measured beside every run on a shared machine: every row prints
// min/median/max, the ratio of the medians and the range of the per-run ratios.
//
// Run: build-dir/bench/encfs/bench_encfs [--size_mib=1024] [--runs=5] [--dir=/path] (64 MiB
// under MOVRIT_BENCH_QUICK)
// (the pipes' temporary files go to $TMPDIR, /tmp by default)
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/common/rows.h"
#include "bench/common/spread.h"
#include "kavel/localfs/encrypted_fs.h"

namespace {

using namespace kavel;

int64_t g_size = bench::Sized<int64_t>(int64_t(1) << 30, int64_t(64) << 20);
int g_runs = bench::Repetitions();
std::string g_dir;
std::shared_ptr<VirtualFS> g_fs;
std::vector<double> g_write_bps;
std::vector<double> g_read_bps;
std::vector<double> g_plain_write_bps;
std::vector<double> g_plain_read_bps;
std::vector<double> g_plain_synced_write_bps;
// The ceiling measured right after each encrypted run, and that run's share of it.
std::vector<double> g_ceiling_bps;
std::vector<double> g_write_share;
std::vector<double> g_read_share;

const base::ContextPtr& Ctx() {
  static const base::ContextPtr ctx = base::Background();
  return ctx;
}

// Checks an exported stream against the pattern the write benchmark stored.
class PatternChecker : public Writer {
 public:
  explicit PatternChecker(const std::vector<uint8_t>& pattern) : pattern_(pattern) {}
  IOResult Write(std::span<const uint8_t> buf) override {
    for (size_t i = 0; i < buf.size();) {
      const size_t at = size_t(total_ % int64_t(pattern_.size()));
      const size_t n = std::min(buf.size() - i, pattern_.size() - at);
      if (std::memcmp(buf.data() + i, pattern_.data() + at, n) != 0) ok_ = false;
      i += n;
      total_ += int64_t(n);
    }
    return {buf.size(), {}};
  }
  bool ok() const { return ok_; }
  int64_t total() const { return total_; }

 private:
  const std::vector<uint8_t>& pattern_;
  int64_t total_ = 0;
  bool ok_ = true;
};

std::vector<uint8_t> Pattern() {
  std::vector<uint8_t> buf(1 << 20);
  for (size_t i = 0; i < buf.size(); ++i) buf[i] = uint8_t(i * 131 + 7);
  return buf;
}

// openssl speed's AES-256-GCM figure for 16 KiB blocks over the given seconds, bytes per second
// (0 when unavailable).
double OpenSSLCeiling(int seconds) {
  const std::string cmd =
      "openssl speed -evp aes-256-gcm -seconds " + std::to_string(seconds) + " -bytes 16384 -mr 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return 0;
  char line[512];
  double bps = 0;
  while (std::fgets(line, sizeof line, p) != nullptr) {
    // "+F:<n>:AES-256-GCM:<bytes per second>"
    std::string s(line);
    if (s.rfind("+F:", 0) != 0) continue;
    const size_t colon = s.rfind(':');
    bps = std::strtod(s.c_str() + colon + 1, nullptr);
  }
  ::pclose(p);
  return bps;
}

// The ceiling beside a run that moved bytes_per_second: kept, with the run's share of it.
void Beside(double bytes_per_second, std::vector<double>& shares) {
  const double ceiling = OpenSSLCeiling(1);
  g_ceiling_bps.push_back(ceiling);
  shares.push_back(ceiling > 0 ? bytes_per_second / ceiling : 0);
}

void BM_EncryptedWrite(benchmark::State& state) {
  const std::vector<uint8_t> buf = Pattern();
  for (auto _ : state) {
    // A new file each time, as in the first run: replacing the last one would also time the
    // release of its pages.
    (void)g_fs->Remove(Ctx(), "/big.bin");
    const auto start = std::chrono::steady_clock::now();
    auto f = g_fs->OpenFile(Ctx(), "/big.bin", OpenCopyTarget);
    if (!f) {
      state.SkipWithError(f.error().message().c_str());
      return;
    }
    for (int64_t done = 0; done < g_size; done += int64_t(buf.size())) {
      IOResult w = (*f)->Write(buf);
      if (!w.err.ok()) {
        state.SkipWithError(w.err.message().c_str());
        return;
      }
    }
    if (auto st = (*f)->Close(); !st) {
      state.SkipWithError(st.error().message().c_str());
      return;
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    g_write_bps.push_back(double(g_size) / secs);
    state.SetIterationTime(secs);
    Beside(g_write_bps.back(), g_write_share);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * g_size);
}

void BM_EncryptedRead(benchmark::State& state) {
  std::vector<uint8_t> buf(1 << 20);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto f = g_fs->Open(Ctx(), "/big.bin", 0);
    if (!f) {
      state.SkipWithError(f.error().message().c_str());
      return;
    }
    int64_t total = 0;
    for (;;) {
      IOResult r = (*f)->Read(buf);
      total += int64_t(r.n);
      if (r.eof()) break;
      if (!r.err.ok()) {
        state.SkipWithError(r.err.message().c_str());
        return;
      }
    }
    (void)(*f)->Close();
    if (total != g_size) {
      state.SkipWithError("short read");
      return;
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    g_read_bps.push_back(double(g_size) / secs);
    state.SetIterationTime(secs);
    Beside(g_read_bps.back(), g_read_share);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * g_size);
}

// A plain write of a new file and its read, through the same 1 MiB calls.
void BM_PlainWriteRead(benchmark::State& state) {
  std::vector<uint8_t> buf(1 << 20, 0x5A);
  const std::string path = g_dir + "/plain.bin";
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
    for (int64_t done = 0; fd >= 0 && done < g_size; done += int64_t(buf.size())) {
      if (::write(fd, buf.data(), buf.size()) != ssize_t(buf.size())) break;
    }
    const double write_secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // With an fsync too: what a write that waited for the disk (as an import does) would cost.
    if (fd >= 0) ::fsync(fd);
    const double synced_secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (fd >= 0) ::close(fd);
    start = std::chrono::steady_clock::now();
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    while (fd >= 0 && ::read(fd, buf.data(), buf.size()) > 0) {
    }
    if (fd >= 0) ::close(fd);
    const double read_secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ::unlink(path.c_str());
    g_plain_write_bps.push_back(double(g_size) / write_secs);
    g_plain_synced_write_bps.push_back(double(g_size) / synced_secs);
    g_plain_read_bps.push_back(double(g_size) / read_secs);
    state.SetIterationTime(synced_secs + read_secs);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    std::string a(argv[i]);
    if (a.rfind("--size_mib=", 0) == 0) {
      g_size = std::atoll(a.c_str() + 11) << 20;
    } else if (a.rfind("--runs=", 0) == 0) {
      g_runs = std::max(1, std::atoi(a.c_str() + 7));
    } else if (a.rfind("--dir=", 0) == 0) {
      g_dir = a.substr(6);
    } else {
      rest.push_back(argv[i]);
    }
  }
  if (g_dir.empty()) {
    std::string tmpl = std::filesystem::temp_directory_path().string() + "/encfs-bench-XXXXXX";
    g_dir = ::mkdtemp(tmpl.data()) ? tmpl : "";
  }
  auto fs = localfs::NewCryptFS("bench pass phrase", {WithRoot(g_dir), WithPermissionChecker(NewPermChecker({{"/", AllPerms()}}))});
  if (!fs) {
    std::fprintf(stderr, "cannot make the file system: %s\n", fs.error().message().c_str());
    return 1;
  }
  g_fs = *fs;

  int rest_argc = int(rest.size());
  benchmark::Initialize(&rest_argc, rest.data());
  benchmark::RegisterBenchmark("EncryptedWrite/1GiB", BM_EncryptedWrite)->Iterations(g_runs)->UseManualTime()->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("EncryptedRead/1GiB", BM_EncryptedRead)->Iterations(g_runs)->UseManualTime()->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("PlainWriteRead/1GiB", BM_PlainWriteRead)->Iterations(g_runs)->UseManualTime()->Unit(benchmark::kMillisecond);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  // The round trip is checked outside the timed runs: the whole content, decrypted again.
  const std::vector<uint8_t> pattern = Pattern();
  PatternChecker checker(pattern);
  auto exported = g_fs->ExportToWriter("/big.bin", checker);
  const bool round_trip = exported && checker.ok() && checker.total() == g_size;

  const double mib = 1024.0 * 1024.0;
  auto mibs = [&](const std::vector<double>& v) {
    std::vector<double> out;
    for (double bps : v) out.push_back(bps / mib);
    return bench::SpreadText(bench::SpreadOf(out), "%.0f");
  };
  auto percent = [](const std::vector<double>& v) {
    std::vector<double> out;
    for (double share : v) out.push_back(100 * share);
    return bench::SpreadText(bench::SpreadOf(out), "%.0f%%");
  };
  const double ceiling = bench::SpreadOf(g_ceiling_bps).median;
  auto of_ceiling = [&](const std::vector<double>& v) {
    return ceiling > 0 ? 100.0 * bench::SpreadOf(v).median / ceiling : 0.0;
  };
  std::printf("\nfolder %s, pipes in %s; min/median/max of %d runs\n", g_dir.c_str(),
              std::filesystem::temp_directory_path().c_str(), g_runs);
  std::printf("openssl speed -evp aes-256-gcm (16 KiB blocks, one core, 1 s after each run): %s MiB/s\n",
              mibs(g_ceiling_bps).c_str());
  std::printf(
      "encrypted write: %s MiB/s, median %.0f%% of the ceiling's median (each run of the one after it: %s)\n",
      mibs(g_write_bps).c_str(), of_ceiling(g_write_bps), percent(g_write_share).c_str());
  std::printf(
      "encrypted read:  %s MiB/s, median %.0f%% of the ceiling's median (each run of the one after it: %s)\n",
      mibs(g_read_bps).c_str(), of_ceiling(g_read_bps), percent(g_read_share).c_str());
  std::printf(
      "storage alone (a plain new file, same folder): write %s MiB/s (%s with an fsync), read "
      "%s MiB/s\n",
      mibs(g_plain_write_bps).c_str(), mibs(g_plain_synced_write_bps).c_str(),
      mibs(g_plain_read_bps).c_str());
  std::printf("round trip of %lld MiB: %s\n", static_cast<long long>(g_size >> 20),
              round_trip ? "content matches" : "CONTENT DIFFERS");
  auto in_mib = [&](std::vector<double> v) {
    for (double& x : v) x /= mib;
    return v;
  };
  // The file is synced when it is closed, so the disk bounds the write wherever it is slower
  // than the cipher: the row compares with a plain synced write of the same size, and the
  // cipher's share is shown beside it.
  bench::SetSize(std::to_string(g_size >> 20) + " MiB file");
  (void)bench::Report({"encrypted write", "MiB/s", "plain synced write", bench::AtLeast(0.9)},
                      in_mib(g_write_bps), in_mib(g_plain_synced_write_bps));
  (void)bench::Report({"encrypted write, of the cipher", "MiB/s", "openssl speed", {}}, in_mib(g_write_bps),
                      in_mib(g_ceiling_bps));
  (void)bench::Report({"encrypted read", "MiB/s", "openssl speed", bench::AtLeast(0.6)}, in_mib(g_read_bps),
                      in_mib(g_ceiling_bps));

  g_fs.reset();
  std::error_code ec;
  std::filesystem::remove_all(g_dir, ec);
  return round_trip ? 0 : 1;
}
