// SftpClient against OpenSSH's sftp -b on the same local sshd, in one run:
//   upload and download of one large file (1 GiB by default),
//   upload and download of 10,000 small files (4 KiB each).
// Each row is Repetitions() alternating pairs; the ratio is our throughput over OpenSSH's of the
// medians (1.0 = as fast; target at least 0.8 for the large file). Usage: sftp_client_bench
// [MiB [files]] (32 MiB and 200 files under MOVRIT_BENCH_QUICK).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>

#include "base/testing/sshd_server.h"
#include "bench/common/compare.h"
#include "bench/common/timing.h"
#include "bench/common/transfer_files.h"
#include "skrivo/clients/sftp/sftp_client.h"

namespace {

using bench::Must;
using bench::Seconds;
using bench::Shell;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
// Rounds for the login baseline only; the compared rows take their count from elsewhere.
constexpr int kRounds = 3;

}  // namespace

int main(int argc, char** argv) {
  // An argument on the command line wins over both the full and the quick size.
  const size_t mib = argc > 1 ? std::stoul(argv[1]) : bench::Sized<size_t>(1024, 32);
  const int files = argc > 2 ? std::stoi(argv[2]) : bench::Sized(10000, 200);
  auto started = base::testing::SshdServer::Start();
  if (!started) {
    std::fprintf(stderr, "sshd: %s\n", started.error().message().c_str());
    return 1;
  }
  auto& srv = **started;
  // Both ends are folders on this machine, so the remote side can be cleared and seeded directly
  // through the filesystem, without a transfer.
  const fs::path local = fs::path(srv.dir()) / "local";
  const fs::path remote = fs::path(srv.home());
  bench::MakeTransferFiles(local, mib, files);
  // The temporary stream closes at the end of the statement, so the key line is on disk before
  // sftp, run with strict host key checking, has to read it.
  std::ofstream(srv.dir() + "/known_hosts") << srv.KnownHostsLine() << "\n";

  skrivo::clients::sftp::SftpClient c(std::make_shared<skrivo::clients::ClientOptions>());
  c.Configure("sftp://" + srv.user() + "@" + srv.address());
  c.KeyFile = srv.client_key_path();
  c.HostKeySHA256 = srv.host_key_sha256();
  c.Options->UploadPolicy = skrivo::clients::AlwaysOverwrite;
  c.Options->DownloadPolicy = skrivo::clients::AlwaysOverwrite;
  Must(c.Connect(), "connect");

  // The command never changes; what it does depends on the batch file, which has to be rewritten
  // before each Shell(sftp).
  const std::string sftp = "sftp -q -i " + srv.client_key_path() + " -o UserKnownHostsFile=" + srv.dir() +
                           "/known_hosts -o StrictHostKeyChecking=yes -P " + std::to_string(srv.port()) +
                           " -b " + srv.dir() + "/batch " + srv.user() + "@" + srv.host() + " > /dev/null";
  auto batch = [&](const std::string& text) { std::ofstream(srv.dir() + "/batch") << text; };
  const std::string up = (remote / "up").string(), down = (local / "down").string();
  // Both targets start empty, and sync writes out pending data so that one transfer's disk writes
  // are not charged to the next.
  auto reset = [&] {
    fs::remove_all(up);
    fs::remove_all(down);
    fs::create_directories(up);
    fs::create_directories(down);
    Shell("sync");
  };

  std::printf("sftp_client bench: %zu MiB file, %d files of 4 KiB, loopback sshd\n", mib, files);
  // sftp -b pays for its start, handshake and login in every timing; ours is connected already.
  double login = 1e9;
  // Keeps the fastest of the rounds, as the one least disturbed by other work; 1e9 is just a start
  // that any real timing undercuts. The pwd batch does next to nothing beyond logging in.
  for (int i = 0; i < kRounds; i++) {
    batch("pwd\n");
    login = std::min(login, Seconds([&] { Shell(sftp); }));
  }
  // Printed for the reader only: it is not subtracted from the OpenSSH timings.
  std::printf("sftp -b start and login alone: %.3f s (inside each of its timings below)\n", login);
  const double big = static_cast<double>(mib << 20);
  bench::SetSize(std::to_string(mib) + " MiB file");
  bench::Compare(
      "upload 1 large file", "OpenSSH", big, reset,
      [&] { Must(c.Upload((local / "big.bin").string(), up), "upload"); },
      [&] {
        batch("put " + (local / "big.bin").string() + " " + up + "/big.bin\n");
        Shell(sftp);
      },
      bench::AtLeast(0.8));
  // The download source sits beside "up", not in it, so reset leaves it alone.
  fs::create_directories(remote / "src");
  fs::copy_file(local / "big.bin", remote / "src" / "big.bin", fs::copy_options::overwrite_existing);
  bench::Compare(
      "download 1 large file", "OpenSSH", big, reset,
      [&] { Must(c.Download((remote / "src" / "big.bin").string(), down), "download"); },
      [&] {
        batch("get " + (remote / "src" / "big.bin").string() + " " + down + "/big.bin\n");
        Shell(sftp);
      },
      bench::AtLeast(0.8));
  fs::remove(remote / "src" / "big.bin");
  // At the default 10000 files this is 40960000 bytes.
  const double small = static_cast<double>(files) * 4096;
  bench::SetSize(std::to_string(files) + " files of 4 KiB");
  // No target is passed for the small-file rows, unlike the large-file ones. Our call names the
  // parent folder, while the batch names the "small" folder itself.
  bench::Compare(
      "upload small files", "OpenSSH", small, reset,
      [&] { Must(c.UploadR((local / "small").string(), up), "upload small"); },
      [&] {
        batch("put -r " + (local / "small").string() + " " + up + "/small\n");
        Shell(sftp);
      });
  // Without the recursive option fs::copy takes the folder and the files directly in it, but
  // nothing from nested folders, so "small" has to stay flat. The parent "src" must already exist,
  // as it does from the large-file download.
  fs::copy(local / "small", remote / "src" / "small");
  bench::Compare(
      "download small files", "OpenSSH", small, reset,
      [&] { Must(c.DownloadR((remote / "src" / "small").string(), down), "download small"); },
      [&] {
        batch("get -r " + (remote / "src" / "small").string() + " " + down + "/small\n");
        Shell(sftp);
      });
  // Closed while the server is still running, since started is destroyed only when main returns.
  Must(c.Close(), "close");
  return 0;
}
