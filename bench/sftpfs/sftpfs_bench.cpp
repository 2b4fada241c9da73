// CopyToVFS from the local file system to the SFTP file system, beside OpenSSH's sftp -b and
// rclone's sftp back-end copying the same files to the same loopback sshd, in one run:
//   one large file (1 GiB by default) and 10,000 small files (4 KiB each).
// The three take turns, round after round (Repetitions(), 5 by default), so load on a shared
// machine falls on all of them alike; each peer gives a row (bench/common/rows.h) of MiB/s, our
// throughput over the peer's of the medians (1.0 = as fast). Targets beside OpenSSH: at least
// 1.3 for the large file, 0.9 for the small files. Usage: sftpfs_bench [MiB [files [rounds]]]
// (32 MiB and 200 files under MOVRIT_BENCH_QUICK).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "base/testing/sshd_server.h"
#include "bench/common/rows.h"
#include "bench/common/timing.h"
#include "bench/common/transfer_files.h"
#include "kavel/kavel/permissions.h"
#include "kavel/localfs/local_fs.h"
#include "kavel/sftpfs/sftp_fs.h"

namespace {

using bench::Seconds;
using bench::Shell;
namespace fs = std::filesystem;
int g_rounds = bench::Repetitions();

void Must(const base::Status& st, const char* what) {
  if (!st) {
    std::fprintf(stderr, "%s failed: %s\n", what, st.error().message().c_str());
    std::exit(1);
  }
}

void Compare(const char* name, double bytes, const std::function<void()>& reset,
             const std::function<void()>& ours, const std::function<void()>& openssh,
             const std::function<void()>& rclone, bench::Target target) {
  std::vector<double> o, s, r;
  for (int i = 0; i < g_rounds; i++) {
    reset();
    o.push_back(Seconds(ours));
    reset();
    s.push_back(Seconds(openssh));
    reset();
    r.push_back(Seconds(rclone));
  }
  auto mibs = [&](std::vector<double> v) {
    for (double& x : v) x = bytes / x / (1 << 20);
    return v;
  };
  const std::string row = std::string("CopyToVFS ") + name;
  (void)bench::Report({row, "MiB/s", "OpenSSH", target}, mibs(o), mibs(s));
  (void)bench::Report({row, "MiB/s", "rclone", {}}, mibs(o), mibs(r));
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? std::stoul(argv[1]) : bench::Sized<size_t>(1024, 32);
  const int files = argc > 2 ? std::stoi(argv[2]) : bench::Sized(10000, 200);
  if (argc > 3) g_rounds = std::max(1, std::stoi(argv[3]));
  if (std::system("command -v rclone > /dev/null") != 0) {
    std::fprintf(stderr, "rclone is not installed (Debian package rclone; deps/install.sh)\n");
    return 1;
  }
  auto started = base::testing::SshdServer::Start();
  if (!started) {
    std::fprintf(stderr, "sshd: %s\n", started.error().message().c_str());
    return 1;
  }
  auto& srv = **started;
  const fs::path local = fs::path(srv.dir()) / "local";
  const fs::path up = fs::path(srv.home()) / "up";
  bench::MakeTransferFiles(local, mib, files);

  // Ours: a local file system over the source folder, an SFTP file system over the target.
  auto all = kavel::NewPermChecker({{"/", kavel::AllPerms()}});
  auto src = kavel::localfs::New({kavel::WithRoot(local.string()), kavel::WithPermissionChecker(all)});
  Must(src ? base::Ok() : base::Fail(src.error()), "local file system");
  std::string pin;
  for (char c : srv.host_key_sha256())
    if (c != '=') pin += c == '+' ? std::string("%2B") : std::string(1, c);
  fs::create_directories(up);
  namespace sf = kavel::sftpfs;
  auto dst = sf::New({sf::WithPermissionChecker(all), sf::WithSftpUser(srv.user()), sf::WithPrivateKey(srv.ClientKeyText()),
                      sf::WithURL("sftp://127.0.0.1:" + std::to_string(srv.port()) + up.string() +
                                  "?hostKeyFingerprint=" + pin)});
  Must(dst ? base::Ok() : base::Fail(dst.error()), "SFTP file system");

  const bench::OpenSshBatch sftp(srv);
  // rclone with an on-the-fly remote, no config file, the host key checked, and no remote shell
  // commands for hashes (a plain SFTP copy like the other two).
  const std::string rclone = "rclone copy -q --config /dev/null --sftp-host 127.0.0.1 --sftp-port " +
                             std::to_string(srv.port()) + " --sftp-user " + srv.user() + " --sftp-key-file " +
                             srv.client_key_path() + " --sftp-known-hosts-file " + srv.dir() +
                             "/known_hosts --sftp-disable-hashcheck ";
  auto reset = [&] {
    fs::remove_all(up);
    fs::create_directories(up);
    Shell("sync");
  };
  // The small files of each turn go to a folder of their own, and all are removed at the end:
  // files removed just before a turn can make the server's file creation in that turn slower
  // by a changing amount (the file system skips recently freed inodes).
  int turn = 0;
  std::string small_dir;  // the current turn's folder, relative to up
  auto next_small_dir = [&] {
    small_dir = "/turn" + std::to_string(++turn);
    fs::create_directories(up.string() + small_dir);
    Shell("sync");
  };

  std::printf("sftpfs bench: CopyToVFS local -> SFTP, %zu MiB file, %d files of 4 KiB, loopback sshd\n", mib, files);
  const double login = sftp.LoginSeconds(g_rounds);
  std::printf("sftp -b start and login alone: %.3f s (inside each of its timings; ours is connected already)\n",
              login);
  bench::SetSize(std::to_string(mib) + " MiB file");
  Compare(
      "1 large file", static_cast<double>(mib << 20), reset,
      [&] { Must((*src)->CopyToVFS("/big.bin", **dst, "/big.bin"), "CopyToVFS"); },
      [&] { sftp.Run("put " + (local / "big.bin").string() + " " + up.string() + "/big.bin\n"); },
      [&] { Shell(rclone + (local / "big.bin").string() + " :sftp:" + up.string()); }, bench::AtLeast(1.3));
  reset();
  bench::SetSize(std::to_string(files) + " files of 4 KiB");
  Compare(
      "small files", static_cast<double>(files) * 4096, next_small_dir,
      [&] {
        for (int i = 0; i < files; i++) {
          const std::string name = "/small/f" + std::to_string(i) + ".dat";
          Must((*src)->CopyToVFS(name, **dst, small_dir + name), "CopyToVFS");
        }
      },
      [&] { sftp.Run("put -r " + (local / "small").string() + " " + up.string() + small_dir + "/small\n"); },
      [&] { Shell(rclone + (local / "small").string() + " :sftp:" + up.string() + small_dir + "/small"); },
      bench::AtLeast(0.9));
  fs::remove_all(up);
  return 0;
}
