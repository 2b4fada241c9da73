// S3Client against rclone (the Debian package) on the same local s3rver, in one run:
//   upload and download of one large file (256 MiB by default, 1 GiB with --full),
//   upload and download of small objects (4 KiB each; 1,000 by default, 10,000 with --full).
// Each row is Repetitions() alternating pairs; the ratio is our throughput over rclone's of
// the medians (1.0 = as fast; target at least 1.0). rclone runs with its defaults (4
// transfers at once, 8 checkers, 5 MiB multipart chunks, 4 parts at once), except for the
// upload of small files: our client writes one file after another (a large one 4 of its 8 MiB
// parts at once), so there rclone sends one file at a time too, and without its read-back of
// each upload (--s3-no-head: s3rver answers a PUT before the object is in its file, so the
// read-back found none and rclone copied everything again). Our client reads up to 8 small
// objects ahead.
// Usage: s3_client_bench [--full] [MiB [files]].
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include "bench/common/compare.h"
#include "bench/common/s3_bench.h"
#include "bench/common/transfer_files.h"
#include "skrivo/clients/s3/s3_client.h"

namespace {

namespace fs = std::filesystem;
using bench::Must;
using bench::Shell;

}  // namespace

int main(int argc, char** argv) {
  const bench::TransferSizes sizes = bench::ParseTransferSizes(argc, argv);
  const size_t mib = sizes.mib;
  const int files = sizes.files;
  bench::S3Bench b = bench::StartS3Bench(mib, files);
  auto& srv = *b.server;
  const fs::path& local = b.local;

  skrivo::clients::s3::S3Client c(std::make_shared<skrivo::clients::ClientOptions>());
  c.Configure("s3://bench?pathStyle=true&endpoint=" + srv.endpoint(),
              R"({"access_key":"S3RVER","access_secret":"S3RVER"})");
  c.Options->UploadPolicy = skrivo::clients::AlwaysOverwrite;
  c.Options->DownloadPolicy = skrivo::clients::AlwaysOverwrite;
  c.Options->AdjustTimeOnDownload = false;
  Must(c.Connect(), "connect");

  const std::string& rclone = b.rclone;
  const std::string down = (local / "down").string();
  // s3rver answers a PUT before its file is written: after a turn of many uploads at once its
  // writes can go on into the next turn, slowing it, and a file written after its object was
  // deleted can clobber the next turn's object of that name (rclone then reports "corrupted on
  // transfer" and tries again). So a reset waits until the server's folder of "up" has stayed
  // empty for half a second (at most a minute).
  const fs::path up_files = fs::path(srv.dir()) / "data" / "bench" / "up";
  auto files_left = [&] {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(up_files, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (it->is_regular_file(ec)) return true;
    }
    return false;
  };
  auto reset = [&] {
    Must(c.DelTree("up"), "clear");
    for (int quiet = 0, i = 0; quiet < 5 && i < 600; i++) {
      if (files_left()) {
        quiet = 0;
        (void)c.DelTree("up");
        std::error_code ec;
        fs::remove_all(up_files, ec);  // a file written after its object was deleted is listed no more
      } else {
        quiet++;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    fs::remove_all(down);
    fs::create_directories(down);
    Shell("sync");
  };

  std::printf("s3_client bench: %zu MiB file, %d objects of 4 KiB, loopback s3rver\n", mib, files);
  const double big = static_cast<double>(mib << 20);
  bench::SetSize(std::to_string(mib) + " MiB file");
  bench::Compare(
      "upload 1 large file", "rclone", big, reset,
      [&] { Must(c.Upload((local / "big.bin").string(), "up"), "upload"); },
      [&] { Shell(rclone + "copyto " + (local / "big.bin").string() + " bench:bench/up/big.bin"); },
      bench::AtLeast(1.0));
  Must(c.Upload((local / "big.bin").string(), "src"), "seed");
  bench::Compare(
      "download 1 large file", "rclone", big, reset,
      [&] { Must(c.Download("/src/big.bin", down), "download"); },
      [&] { Shell(rclone + "copyto bench:bench/src/big.bin " + down + "/big.bin"); }, bench::AtLeast(1.0));
  Must(c.Delete("src/big.bin"), "delete");
  const double small = static_cast<double>(files) * 4096;
  bench::SetSize(std::to_string(files) + " objects of 4 KiB");
  bench::Compare(
      "upload small files", "rclone", small, reset,
      [&] { Must(c.UploadR((local / "small").string(), "up"), "upload small"); },
      [&] { Shell(rclone + "--transfers 1 --s3-no-head copy " + (local / "small").string() + " bench:bench/up/small"); },
      bench::AtLeast(1.0));
  Must(c.UploadWithPathR((local / "small").string(), "src", 0), "seed small");
  bench::Compare(
      "download small files", "rclone", small, reset,
      [&] { Must(c.DownloadR("/src/small/*", down), "download small"); },
      [&] { Shell(rclone + "copy bench:bench/src/small " + down + "/small"); }, bench::AtLeast(1.0));
  Must(c.Close(), "close");
  return 0;
}
