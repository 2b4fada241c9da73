// What the S3 benchmarks set up alike: s3rver on loopback with the bucket "bench", the transfer
// files below its folder, and rclone (the peer) configured for it.
#pragma once

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "base/testing/object_stores.h"
#include "bench/common/timing.h"
#include "bench/common/transfer_files.h"

namespace bench {

struct S3Bench {
  std::unique_ptr<base::testing::ObjectStoreServer> server;
  std::filesystem::path local;  // big.bin and small/f<i>.dat
  // "rclone" with the remote "bench:" set up for the server (its bucket: "bench:bench/..."),
  // quiet, leaving the bucket unchecked; the subcommand and its arguments follow.
  std::string rclone;
};

// Ends the benchmark when the server cannot start.
inline S3Bench StartS3Bench(size_t mib, int files) {
  Shell("command -v rclone > /dev/null");  // the peer (Debian package rclone)
  auto started = base::testing::ObjectStoreServer::Start(base::testing::ObjectStoreKind::kS3, {"bench"});
  if (!started) {
    std::fprintf(stderr, "s3rver: %s\n", started.error().message().c_str());
    std::exit(1);
  }
  S3Bench b{std::move(*started), {}, {}};
  b.local = std::filesystem::path(b.server->dir()) / "local";
  MakeTransferFiles(b.local, mib, files);
  // A CA bundle named for the AWS SDK stops rclone from building its HTTP transport; loopback
  // plain HTTP needs none.
  b.rclone =
      "env -u AWS_CA_BUNDLE RCLONE_CONFIG_BENCH_TYPE=s3 RCLONE_CONFIG_BENCH_PROVIDER=Other "
      "RCLONE_CONFIG_BENCH_ACCESS_KEY_ID=" +
      b.server->access_key() + " RCLONE_CONFIG_BENCH_SECRET_ACCESS_KEY=" + b.server->secret_key() +
      " RCLONE_CONFIG_BENCH_REGION=us-east-1 RCLONE_CONFIG_BENCH_ENDPOINT=" + b.server->endpoint() +
      " RCLONE_CONFIG_BENCH_FORCE_PATH_STYLE=true rclone --config /dev/null -q --s3-no-check-bucket ";
  return b;
}

}  // namespace bench
