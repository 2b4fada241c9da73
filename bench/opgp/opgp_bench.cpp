// EncryptFile and DecryptFile of 1 GiB (armored, AES-128, integrity-protected, uncompressed)
// beside gpg doing the same with the same key, in the same run: Repetitions() alternating pairs
// (bench/common/rows.h) of MiB/s, target at least as fast as gpg. Files live in OPGP_BENCH_DIR
// (default /tmp) and are removed; OPGP_BENCH_MIB changes the size (64 MiB under
// MOVRIT_BENCH_QUICK).
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench/common/rows.h"
#include "bench/common/timing.h"
#include "nakku/opgp/files.h"

namespace {

// Random bytes (incompressible, so neither side could gain by compressing).
void WriteRandomFile(const std::string& path, size_t size) {
  std::ofstream out(path, std::ios::binary);
  std::mt19937_64 gen(11);
  std::vector<uint64_t> block(1 << 17);
  for (size_t done = 0; done < size; done += block.size() * sizeof(uint64_t)) {
    for (auto& w : block) w = gen();
    out.write(reinterpret_cast<const char*>(block.data()),
              static_cast<std::streamsize>(std::min(size - done, block.size() * sizeof(uint64_t))));
  }
}

void Must(const base::Status& st, const char* what) {
  if (!st) {
    std::fprintf(stderr, "%s failed: %s\n", what, st.error().message().c_str());
    std::exit(1);
  }
}

}  // namespace

int main() {
  const char* base = std::getenv("OPGP_BENCH_DIR");
  const char* mib = std::getenv("OPGP_BENCH_MIB");
  const size_t size = (mib ? std::strtoull(mib, nullptr, 10) : bench::Sized(1024, 64)) << 20;
  const std::string dir = std::string(base ? base : "/tmp") + "/opgp-bench-" + std::to_string(getpid());
  const std::string home = dir + "/gnupg";
  std::filesystem::create_directories(home);
  std::filesystem::permissions(home, std::filesystem::perms::owner_all);
  const std::string plain = dir + "/plain", ours = dir + "/ours.asc", peer = dir + "/peer.asc",
                    ours_out = dir + "/ours.out", peer_out = dir + "/peer.out";
  WriteRandomFile(plain, size);
  Must(nakku::opgp::GenerateKeyFiles(dir, "bench", 2048), "GenerateKeyFiles");
  const std::string gpg = "gpg --homedir '" + home + "' --batch --yes --quiet ";
  bench::Shell(gpg + "--import '" + dir + "/bench.privkey' 2>/dev/null");

  const double mibs = static_cast<double>(size) / (1 << 20);
  bench::SetSize(std::to_string(size >> 20) + " MiB file");
  (void)bench::Pairs(
      {"EncryptFile", "MiB/s", "gpg", bench::AtLeast(1.0)},
      [&] {
        return mibs / bench::Seconds([&] {
                 Must(nakku::opgp::EncryptFile(plain, ours, dir + "/bench.pubkey"), "EncryptFile");
               });
      },
      [&] {
        return mibs / bench::Seconds([&] {
                 bench::Shell(
                     gpg +
                     "--trust-model always --armor --cipher-algo AES128 --compress-algo none -r bench -o '" +
                     peer + "' -e '" + plain + "'");
               });
      });
  (void)bench::Pairs(
      {"DecryptFile", "MiB/s", "gpg", bench::AtLeast(1.0)},
      [&] {
        std::filesystem::remove(ours_out);
        return mibs / bench::Seconds([&] {
                 Must(nakku::opgp::DecryptFile(ours, ours_out, dir + "/bench.privkey"), "DecryptFile");
               });
      },
      [&] {
        return mibs / bench::Seconds([&] { bench::Shell(gpg + "-o '" + peer_out + "' -d '" + peer + "'"); });
      });
  if (std::filesystem::file_size(ours_out) != size || std::filesystem::file_size(peer_out) != size) {
    std::fprintf(stderr, "decrypted sizes differ from the input\n");
    return 1;
  }
  (void)std::system(("gpgconf --homedir '" + home + "' --kill gpg-agent >/dev/null 2>&1").c_str());
  std::filesystem::remove_all(dir);
  return 0;
}
