// S3Client against rclone (the Debian package) on the same local s3rver, in one run:
//   upload and download of one large file (1 GiB by default),
//   upload and download of 10,000 small objects (4 KiB each).
// Each pair runs a few times, alternating, and the best time of each side is compared; the
// ratio is our throughput over rclone's (1.0 = as fast). rclone runs with its defaults (4
// transfers at once, 8 checkers, 5 MiB multipart chunks, 4 parts at once); our client moves one
// file at a time. Usage: s3_client_bench [MiB [files]].
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "base/testing/object_stores.h"
#include "bench/common/transfer_files.h"
#include "skrivo/clients/s3/s3_client.h"

namespace {

using bench::Seconds;
using bench::Shell;
namespace fs = std::filesystem;
constexpr int kRounds = 2;

void Must(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "%s failed\n", what);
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
      "%-26s ours %8.3f s (%7.1f MiB/s)   rclone %8.3f s (%7.1f MiB/s)   throughput ours/rclone %.2f\n", name,
      best_ours, bytes / best_ours / (1 << 20), best_theirs, bytes / best_theirs / (1 << 20),
      best_theirs / best_ours);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? std::stoul(argv[1]) : 1024;
  const int files = argc > 2 ? std::stoi(argv[2]) : 10000;
  Shell("command -v rclone > /dev/null");  // the peer (Debian package rclone)
  auto started = base::testing::ObjectStoreServer::Start(base::testing::ObjectStoreKind::kS3, {"bench"});
  if (!started) {
    std::fprintf(stderr, "s3rver: %s\n", started.error().message().c_str());
    return 1;
  }
  auto& srv = **started;
  const fs::path local = fs::path(srv.dir()) / "local";
  bench::MakeTransferFiles(local, mib, files);

  skrivo::clients::s3::S3Client c(std::make_shared<skrivo::clients::ClientOptions>());
  c.Configure("s3://bench?pathStyle=true&endpoint=" + srv.endpoint(),
              R"({"access_key":"S3RVER","access_secret":"S3RVER"})");
  c.Options->UploadPolicy = skrivo::clients::AlwaysOverwrite;
  c.Options->DownloadPolicy = skrivo::clients::AlwaysOverwrite;
  c.Options->AdjustTimeOnDownload = false;
  Must(c.Connect(), "connect");

  std::ofstream(srv.dir() + "/rclone.conf") << "";
  // A CA bundle named by the environment is of no use on plain loopback HTTP, and the SDK inside
  // rclone refuses to start with one.
  const std::string rclone = "env -u AWS_CA_BUNDLE RCLONE_CONFIG=" + srv.dir() +
                             "/rclone.conf rclone -q --s3-provider Other --s3-env-auth=false "
                             "--s3-access-key-id S3RVER --s3-secret-access-key S3RVER --s3-region us-east-1 "
                             "--s3-endpoint " +
                             srv.endpoint() + " --s3-force-path-style=true --s3-no-check-bucket ";
  const std::string down = (local / "down").string();
  auto reset = [&] {
    Must(c.DelTree("up"), "clear");
    fs::remove_all(down);
    fs::create_directories(down);
    Shell("sync");
  };

  std::printf("s3_client bench: %zu MiB file, %d objects of 4 KiB, loopback s3rver\n", mib, files);
  const double big = static_cast<double>(mib << 20);
  Compare(
      "upload 1 large file", big, reset,
      [&] { Must(c.Upload((local / "big.bin").string(), "up"), "upload"); },
      [&] { Shell(rclone + "copyto " + (local / "big.bin").string() + " :s3:bench/up/big.bin"); });
  Must(c.Upload((local / "big.bin").string(), "src"), "seed");
  Compare(
      "download 1 large file", big, reset, [&] { Must(c.Download("/src/big.bin", down), "download"); },
      [&] { Shell(rclone + "copyto :s3:bench/src/big.bin " + down + "/big.bin"); });
  Must(c.Delete("src/big.bin"), "delete");
  const double small = static_cast<double>(files) * 4096;
  Compare(
      "upload small files", small, reset,
      [&] { Must(c.UploadR((local / "small").string(), "up"), "upload small"); },
      [&] { Shell(rclone + "copy " + (local / "small").string() + " :s3:bench/up/small"); });
  Must(c.UploadWithPathR((local / "small").string(), "src", 0), "seed small");
  Compare(
      "download small files", small, reset,
      [&] { Must(c.DownloadR("/src/small/*", down), "download small"); },
      [&] { Shell(rclone + "copy :s3:bench/src/small " + down + "/small"); });
  Must(c.Close(), "close");
  return 0;
}
