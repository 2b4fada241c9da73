// EncryptFile and DecryptFile of 1 GiB (armored, AES-128, integrity-protected, uncompressed)
// beside gpg doing the same with the same key, in the same run. Rounds alternate ours and the
// peer's; each figure is the median. Files live in OPGP_BENCH_DIR (default /tmp) and are removed;
// OPGP_BENCH_MIB changes the size for a quick look.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench/common/timing.h"
#include "nakku/opgp/files.h"

namespace {

constexpr int kRounds = 3;

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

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

void Row(const char* what, size_t size, double ours, double peer) {
  const double mib = static_cast<double>(size) / (1 << 20);
  std::printf("%-20s %5.0f MiB ours %7.3f s (%6.0f MiB/s)   gpg %7.3f s (%6.0f MiB/s)   gpg/ours %.2fx\n", what, mib,
              ours, mib / ours, peer, mib / peer, peer / ours);
}

}  // namespace

int main() {
  const char* base = std::getenv("OPGP_BENCH_DIR");
  const char* mib = std::getenv("OPGP_BENCH_MIB");
  const size_t size = (mib ? std::strtoull(mib, nullptr, 10) : 1024) << 20;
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

  std::vector<double> enc_ours, enc_peer, dec_ours, dec_peer;
  for (int r = 0; r < kRounds; ++r) {
    enc_ours.push_back(bench::Seconds([&] { Must(nakku::opgp::EncryptFile(plain, ours, dir + "/bench.pubkey"), "EncryptFile"); }));
    enc_peer.push_back(bench::Seconds([&] {
      bench::Shell(gpg + "--trust-model always --armor --cipher-algo AES128 --compress-algo none -r bench -o '" +
                   peer + "' -e '" + plain + "'");
    }));
    std::filesystem::remove(ours_out);
    dec_ours.push_back(
        bench::Seconds([&] { Must(nakku::opgp::DecryptFile(ours, ours_out, dir + "/bench.privkey"), "DecryptFile"); }));
    dec_peer.push_back(bench::Seconds([&] { bench::Shell(gpg + "-o '" + peer_out + "' -d '" + peer + "'"); }));
  }
  if (std::filesystem::file_size(ours_out) != size || std::filesystem::file_size(peer_out) != size) {
    std::fprintf(stderr, "decrypted sizes differ from the input\n");
    return 1;
  }
  Row("EncryptFile", size, Median(enc_ours), Median(enc_peer));
  Row("DecryptFile", size, Median(dec_ours), Median(dec_peer));
  (void)std::system(("gpgconf --homedir '" + home + "' --kill gpg-agent >/dev/null 2>&1").c_str());
  std::filesystem::remove_all(dir);
  return 0;
}
