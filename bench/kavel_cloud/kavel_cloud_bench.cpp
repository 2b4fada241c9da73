// CopyToVFS from the local disk to S3 (s3rver on loopback) beside rclone's copy to the same
// server, in one run:
//   one large file (1 GiB by default),
//   10,000 small files (4 KiB each), four at a time on both sides (rclone's default transfers).
// Each pair runs a few times, alternating; the best time of each side is compared, and the
// ratio is our throughput over rclone's (1.0 = as fast). Usage: kavel_cloud_bench [MiB [files]].
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/object_stores.h"
#include "bench/common/timing.h"
#include "bench/common/transfer_files.h"
#include "kavel/localfs/local_fs.h"
#include "kavel/s3fs/s3fs.h"

namespace {

namespace fs = std::filesystem;
using bench::Seconds;
using bench::Shell;
constexpr int kRounds = 3;
constexpr int kTransfers = 4;

void Must(const base::Status& st, const char* what) {
  if (!st) {
    std::fprintf(stderr, "%s failed: %s\n", what, st.error().message().c_str());
    std::exit(1);
  }
}

void Compare(const char* name, double bytes, const std::function<void()>& reset,
             const std::function<void()>& ours, const std::function<void()>& theirs) {
  double best_ours = 1e9, best_theirs = 1e9;
  for (int i = 0; i < kRounds; i++) {
    reset();
    best_ours = std::min(best_ours, Seconds(ours));
    reset();
    best_theirs = std::min(best_theirs, Seconds(theirs));
  }
  std::printf(
      "%-22s ours %8.3f s (%7.1f MiB/s)   rclone %8.3f s (%7.1f MiB/s)   throughput ours/rclone %.2f\n", name,
      best_ours, bytes / best_ours / (1 << 20), best_theirs, bytes / best_theirs / (1 << 20),
      best_theirs / best_ours);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? std::stoul(argv[1]) : 1024;
  const int files = argc > 2 ? std::stoi(argv[2]) : 10000;
  auto started = base::testing::ObjectStoreServer::Start(base::testing::ObjectStoreKind::kS3, {"bench"});
  if (!started) {
    std::fprintf(stderr, "s3rver: %s\n", started.error().message().c_str());
    return 1;
  }
  auto& srv = **started;
  const fs::path local = fs::path(srv.dir()) / "local";
  bench::MakeTransferFiles(local, mib, files);

  auto all = kavel::NewPermChecker({{"/", kavel::AllPerms()}});
  auto src = kavel::localfs::New({kavel::WithRoot(local.string()), kavel::WithPermissionChecker(all)});
  Must(src ? base::Ok() : base::Fail(src.error()), "local file system");
  std::vector<kavel::s3fs::Option> opts{kavel::s3fs::WithPermissionChecker(all),
                                        kavel::s3fs::WithAccessKey(srv.access_key()),
                                        kavel::s3fs::WithAccessSecret(srv.secret_key()),
                                        kavel::s3fs::WithEndpoint(srv.endpoint()),
                                        kavel::s3fs::WithLegacyPathStyle(true),
                                        kavel::s3fs::WithUploadConcurrency(kTransfers),
                                        kavel::s3fs::WithURL("s3://bench")};
  auto dst = kavel::s3fs::New(opts);
  Must(dst ? base::Ok() : base::Fail(dst.error()), "S3 file system");
  kavel::VirtualFS& from = **src;
  kavel::VirtualFS& to = **dst;

  const std::string rclone =
      // A CA bundle named for the AWS SDK stops rclone from building its HTTP transport; loopback
      // plain HTTP needs none.
      "env -u AWS_CA_BUNDLE RCLONE_CONFIG_BENCH_TYPE=s3 RCLONE_CONFIG_BENCH_PROVIDER=Other "
      "RCLONE_CONFIG_BENCH_ACCESS_KEY_ID=" +
      srv.access_key() + " RCLONE_CONFIG_BENCH_SECRET_ACCESS_KEY=" + srv.secret_key() +
      " RCLONE_CONFIG_BENCH_ENDPOINT=" + srv.endpoint() +
      " RCLONE_CONFIG_BENCH_FORCE_PATH_STYLE=true rclone --config /dev/null copy --s3-no-check-bucket "
      "--transfers " +
      std::to_string(kTransfers) + " ";
  // s3rver keeps every object as files below its data folder and nothing in memory: the
  // copies of a round are removed there. That happens behind our file system's back, so the
  // round waits out the time it trusts a folder it has seen without asking again.
  const std::string bucket_dir = srv.dir() + "/data/bench";
  auto reset = [&] { Shell("rm -rf '" + bucket_dir + "/ours' '" + bucket_dir + "/rc' && sync"); };

  std::printf(
      "kavel_cloud bench: CopyToVFS local -> S3 (s3rver), %zu MiB file, %d files of 4 KiB, %d transfers\n",
      mib, files, kTransfers);
  Compare(
      "copy 1 large file", double(mib << 20), reset,
      [&] { Must(from.CopyToVFS("/big.bin", to, "/ours/big.bin"), "copy"); },
      [&] { Shell(rclone + (local / "big.bin").string() + " bench:bench/rc/ > /dev/null 2>&1"); });
  Compare(
      "copy small files", double(files) * 4096, reset,
      [&] {
        std::atomic<int> next{0};
        std::vector<std::thread> workers;
        for (int w = 0; w < kTransfers; w++) {
          workers.emplace_back([&] {
            for (int i; (i = next++) < files;) {
              const std::string name = "/small/f" + std::to_string(i) + ".dat";
              Must(from.CopyToVFS(name, to, "/ours" + name), "copy small");
            }
          });
        }
        for (auto& t : workers) t.join();
      },
      [&] { Shell(rclone + (local / "small").string() + " bench:bench/rc/small > /dev/null 2>&1"); });
  return 0;
}
