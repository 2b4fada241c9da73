// What the transfer benchmarks share: their source files (one large file and many small ones of
// random bytes) and OpenSSH's sftp -b run against a test sshd.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "base/testing/sshd_server.h"
#include "bench/common/files.h"
#include "bench/common/rows.h"
#include "bench/common/timing.h"

namespace bench {

// local/big.bin of mib MiB and local/small/f<i>.dat, files of 4 KiB each.
inline void MakeTransferFiles(const std::filesystem::path& local, size_t mib, int files) {
  std::filesystem::create_directories(local / "small");
  WriteRandom(local / "big.bin", mib << 20, 1);
  for (int i = 0; i < files; i++) WriteRandom(local / "small" / ("f" + std::to_string(i) + ".dat"), 4096, i + 2);
}

// The sizes of a client transfer benchmark. By default one large file of 256 MiB and 1,000
// small files, a run of a few minutes (32 MiB and 100 under MOVRIT_BENCH_QUICK); --full gives
// the full sizes, 1 GiB and 10,000 files.
// Numbers on the command line set the large file's MiB, then the number of small files; any
// further ones are left in rest, in order.
struct TransferSizes {
  size_t mib = Sized<size_t>(256, 32);
  int files = Sized(1000, 100);
  std::vector<std::string> rest;
};

inline TransferSizes ParseTransferSizes(int argc, char** argv) {
  TransferSizes s;
  std::vector<std::string> numbers;
  for (int i = 1; i < argc; i++) {
    const std::string arg = argv[i];
    if (arg == "--full") {
      s.mib = 1024;
      s.files = 10000;
    } else {
      numbers.push_back(arg);
    }
  }
  if (numbers.size() > 0) s.mib = std::stoul(numbers[0]);
  if (numbers.size() > 1) s.files = std::stoi(numbers[1]);
  if (numbers.size() > 2) s.rest.assign(numbers.begin() + 2, numbers.end());
  return s;
}

// OpenSSH's sftp in batch mode against the server, checking its host key.
class OpenSshBatch {
 public:
  explicit OpenSshBatch(const base::testing::SshdServer& srv) : batch_(srv.dir() + "/batch") {
    std::ofstream(srv.dir() + "/known_hosts") << srv.KnownHostsLine() << "\n";
    cmd_ = "sftp -q -i " + srv.client_key_path() + " -o UserKnownHostsFile=" + srv.dir() +
           "/known_hosts -o StrictHostKeyChecking=yes -P " + std::to_string(srv.port()) + " -b " + batch_ + " " +
           srv.user() + "@" + srv.host() + " > /dev/null";
  }
  // Runs the batch text; a failure ends the benchmark.
  void Run(const std::string& text) const {
    std::ofstream(batch_) << text;
    Shell(cmd_);
  }
  // The best time of its start and login alone.
  double LoginSeconds(int rounds) const {
    double best = 1e9;
    for (int i = 0; i < rounds; i++) best = std::min(best, Seconds([&] { Run("pwd\n"); }));
    return best;
  }

 private:
  std::string batch_;
  std::string cmd_;
};

}  // namespace bench
