// The local script API against the command-line tools doing the same work, in the same run:
//   HashFile sha256 of a 1 GiB file beside sha256sum (target: within 10%);
//   Zip and Unzip (deflate) of a 256 MiB mixed file beside zip and unzip -o;
//   Run of /bin/true, runs per second, beside a shell loop starting it.
// Each row is Repetitions() alternating pairs (bench/common/rows.h). The files live in
// SKRIVO_LOCAL_BENCH_DIR (default /tmp), are read once before timing, and are removed; under
// MOVRIT_BENCH_QUICK they are 64 and 16 MiB and the loop starts 500 processes.
// SKRIVO_LOCAL_BENCH_ONLY=hash, zip or run measures one part alone.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bench/common/rows.h"
#include "bench/common/timing.h"
#include "scribbet/logger.h"
#include "skrivo/engine.h"

extern char** environ;

namespace {

using bench::Seconds;

// Runs argv with output to the null device; exits the bench when it fails.
void Spawn(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int status = 0;
  if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) != 0 || waitpid(pid, &status, 0) < 0 ||
      !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s failed (is it installed?)\n", argv[0].c_str());
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&fa);
}

class Scripts {
 public:
  Scripts() {
    auto logger = scribbet::New("movrit-job", {scribbet::OptDestination(scribbet::DstDiscard)});
    engine_ = skrivo::NewSkrivoEngine(logger ? *logger : scribbet::NewDiscard());
  }
  void Run(const std::string& source) {
    auto st = engine_.Run(base::Background(), "bench", "local", source, std::chrono::nanoseconds(0));
    if (!st) {
      std::fprintf(stderr, "script failed: %s\n", st.error().message().c_str());
      std::exit(1);
    }
  }

 private:
  skrivo::SkrivoEngine engine_;
};

std::string Quote(const std::string& s) {
  return "'" + s + "'";
}

// size bytes: pseudo-random blocks, or (mixed) text lines alternating with random blocks.
void MakeFile(const std::string& path, size_t size, bool mixed) {
  std::ofstream out(path, std::ios::binary);
  std::mt19937_64 rng(22);
  std::vector<uint64_t> block(1 << 17);
  std::string text;
  for (size_t written = 0, i = 0; written < size; ++i) {
    if (mixed && i % 2 == 0) {
      text.clear();
      while (text.size() < block.size() * 8)
        text += "2026-12-17T20:41:10Z transfer " + std::to_string(rng() % 100000) + " ok\n";
      size_t n = std::min(text.size(), size - written);
      out.write(text.data(), static_cast<std::streamsize>(n));
      written += n;
    } else {
      for (auto& w : block) w = rng();
      size_t n = std::min(block.size() * 8, size - written);
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
      written += n;
    }
  }
}

void ReadOnce(const std::string& path) {
  Spawn({"cat", path});
}

}  // namespace

int main() {
  const char* base = std::getenv("SKRIVO_LOCAL_BENCH_DIR");
  std::string dir = std::string(base ? base : "/tmp") + "/skrivo-local-bench-" + std::to_string(getpid());
  std::filesystem::create_directories(dir);
  Scripts scripts;
  const char* only_env = std::getenv("SKRIVO_LOCAL_BENCH_ONLY");
  const std::string only = only_env ? only_env : "";
  auto wanted = [&](const char* part) { return only.empty() || only == part; };

  if (wanted("hash")) {
    const std::string big = dir + "/big.bin";
    const size_t mib = bench::Sized(1024, 64);
    MakeFile(big, mib << 20, false);
    ReadOnce(big);
    bench::SetSize(std::to_string(mib) + " MiB file");
    (void)bench::Pairs(
        {"HashFile sha256", "s", "sha256sum", bench::AtMost(1.1)},
        [&] {
          return Seconds(
              [&] { scripts.Run("if (HashFile('sha256', " + Quote(big) + ") === '') throw 'failed'"); });
        },
        [&] { return Seconds([&] {
                Spawn({"sha256sum", big});
              }); });
    std::filesystem::remove(big);
  }

  if (wanted("zip")) {
    const std::string mixed = dir + "/mixed.dat";
    const size_t mib = bench::Sized(256, 16);
    MakeFile(mixed, mib << 20, true);
    ReadOnce(mixed);
    bench::SetSize(std::to_string(mib) + " MiB file, mixed");
    (void)bench::Pairs(
        {"Zip deflate", "s", "zip", {}},
        [&] {
          return Seconds([&] {
            scripts.Run("if (!Zip(" + Quote(mixed) + ", " + Quote(dir + "/ours.zip") +
                        ", '', 'deflate')) throw 'failed'");
          });
        },
        [&] { return Seconds([&] {
                Spawn({"zip", "-q", "-j", dir + "/peer.zip", mixed});
              }); },
        [&] { std::filesystem::remove(dir + "/peer.zip"); });
    (void)bench::Pairs(
        {"Unzip deflate", "s", "unzip -o", {}},
        [&] {
          return Seconds([&] {
            scripts.Run("if (!Unzip(" + Quote(dir + "/ours.zip") + ", " + Quote(dir + "/out-ours") +
                        ")) throw 'failed'");
          });
        },
        [&] {
          return Seconds([&] { Spawn({"unzip", "-o", "-q", dir + "/peer.zip", "-d", dir + "/out-peer"}); });
        });
    std::printf("%-34s ours %9.1f MiB   zip %9.1f MiB\n", "archive size",
                std::filesystem::file_size(dir + "/ours.zip") / 1048576.0,
                std::filesystem::file_size(dir + "/peer.zip") / 1048576.0);
    std::filesystem::remove_all(dir + "/out-ours");
    std::filesystem::remove_all(dir + "/out-peer");
    std::filesystem::remove(mixed);
  }

  if (wanted("run")) {
    const int n = bench::Sized(2000, 500);
    bench::SetSize(std::to_string(n) + " runs a repetition");
    (void)bench::Pairs(
        {"Run('/bin/true')", "/s", "sh loop", {}},
        [&] {
          return n / Seconds([&] {
                   scripts.Run("for (let i = 0; i < " + std::to_string(n) +
                               "; i++) if (!Run('/bin/true')) throw 'failed'");
                 });
        },
        [&] {
          return n / Seconds([&] {
                   Spawn({"sh", "-c",
                          "i=0; while [ $i -lt " + std::to_string(n) + " ]; do /bin/true; i=$((i+1)); done"});
                 });
        });
  }
  std::filesystem::remove_all(dir);
  return 0;
}
