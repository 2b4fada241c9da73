// CopyToVFS from the local disk to S3 (s3rver on loopback) beside rclone's copy to the same
// server, in one run:
//   one large file (1 GiB by default),
//   10,000 small files (4 KiB each), four at a time on both sides (rclone's default transfers).
// Each row is Repetitions() alternating pairs; the ratio is our throughput over rclone's of the
// medians (1.0 = as fast; target at least 1.0). Usage: kavel_cloud_bench [MiB [files]] (32 MiB
// and 200 files under MOVRIT_BENCH_QUICK).
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/compare.h"
#include "bench/common/s3_bench.h"
#include "kavel/localfs/local_fs.h"
#include "kavel/s3fs/s3fs.h"

namespace {

constexpr int kTransfers = 4;

void Must(const base::Status& st, const char* what) {
  if (!st) std::fprintf(stderr, "%s: %s\n", what, st.error().message().c_str());
  bench::Must(st.has_value(), what);
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? std::stoul(argv[1]) : bench::Sized<size_t>(1024, 32);
  const int files = argc > 2 ? std::stoi(argv[2]) : bench::Sized(10000, 200);
  bench::S3Bench b = bench::StartS3Bench(mib, files);
  auto& srv = *b.server;
  const std::filesystem::path& local = b.local;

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

  // rclone reads each object back (HEAD) after its upload; ours does not. s3rver answers a PUT
  // before the object's bytes are in its file, so that HEAD may find no object or one of 0
  // bytes, and rclone then copies the whole tree again ("corrupted on transfer: sizes differ",
  // "object not found", "Attempt 1/3 failed"). Without the read-back both sides do the same
  // work: one PUT a file, checked against the ETag it answers.
  const std::string rclone = b.rclone + "--s3-no-head copy --transfers " + std::to_string(kTransfers) + " ";
  // s3rver keeps every object as files below its data folder and nothing in memory: the
  // copies of a round are removed there. That happens behind our file system's back, so the
  // round waits out the time it trusts a folder it has seen without asking again.
  const std::string bucket_dir = srv.dir() + "/data/bench";
  auto reset = [&] { bench::Shell("rm -rf '" + bucket_dir + "/ours' '" + bucket_dir + "/rc' && sync"); };

  std::printf(
      "kavel_cloud bench: CopyToVFS local -> S3 (s3rver), %zu MiB file, %d files of 4 KiB, %d transfers\n",
      mib, files, kTransfers);
  bench::SetSize(std::to_string(mib) + " MiB file");
  bench::Compare(
      "copy 1 large file", "rclone", double(mib << 20), reset,
      [&] { Must(from.CopyToVFS("/big.bin", to, "/ours/big.bin"), "copy"); },
      [&] { bench::Shell(rclone + (local / "big.bin").string() + " bench:bench/rc/"); }, bench::AtLeast(1.0));
  bench::SetSize(std::to_string(files) + " files of 4 KiB");
  bench::Compare(
      "copy small files", "rclone", double(files) * 4096, reset,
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
      [&] { bench::Shell(rclone + (local / "small").string() + " bench:bench/rc/small"); },
      bench::AtLeast(1.0));
  return 0;
}
