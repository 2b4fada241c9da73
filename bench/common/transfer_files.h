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
#include "bench/common/timing.h"

namespace bench {

// local/big.bin of mib MiB and local/small/f<i>.dat, files of 4 KiB each.
inline void MakeTransferFiles(const std::filesystem::path& local, size_t mib, int files) {
  std::filesystem::create_directories(local / "small");
  WriteRandom(local / "big.bin", mib << 20, 1);
  for (int i = 0; i < files; i++) WriteRandom(local / "small" / ("f" + std::to_string(i) + ".dat"), 4096, i + 2);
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
