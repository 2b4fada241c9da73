// FtpsClient against curl (single files) and lftp (single files and trees) on the same local
// vsftpd, in one run, in plain FTP and with explicit TLS:
//   upload and download of one large file (256 MiB by default, 1 GiB with --full),
//   upload and download of small files (4 KiB each; 1,000 by default, 10,000 with --full).
// Each row is Repetitions() alternating pairs (bench/common/rows.h); the ratio is our
// throughput over the peer's (1.0 = as fast), of the medians. The peers pay for their start and login in
// each timing (printed alone first); ours is connected already.
// Usage: ftps_client_bench [--full] [MiB [files [login rounds]]].
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>

#include "base/testing/vsftpd_server.h"
#include "bench/common/compare.h"
#include "bench/common/timing.h"
#include "bench/common/transfer_files.h"
#include "skrivo/clients/ftps/ftps_client.h"

namespace {

using base::testing::VsftpdServer;
using bench::Must;
using bench::Seconds;
using bench::Shell;
namespace fs = std::filesystem;

int rounds = 2;

// Our client's errors, so that a failed transfer says why.
class StderrLogger final : public skrivo::clients::Logger {
 public:
  void Debug(std::string_view, std::string_view) override {}
  void Error(std::string_view where, std::string_view message) override { Print(where, message); }
  void Info(std::string_view, std::string_view) override {}
  void Trace(std::string_view, std::string_view) override {}
  void Warn(std::string_view where, std::string_view message) override { Print(where, message); }

 private:
  static void Print(std::string_view where, std::string_view message) {
    std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(where.size()), where.data(),
                 static_cast<int>(message.size()), message.data());
  }
};

void RunMode(VsftpdServer::Tls tls, const char* label, const fs::path& local, size_t mib, int files) {
  auto started = VsftpdServer::Start(tls);
  if (!started) {
    std::fprintf(stderr, "vsftpd: %s\n", started.error().message().c_str());
    std::exit(1);
  }
  auto& srv = **started;
  const bool secure = tls != VsftpdServer::Tls::kNone;
  const std::string url = "ftp://127.0.0.1:" + std::to_string(srv.port());
  const fs::path pub = srv.files();

  skrivo::clients::ftps::FtpsClient c(std::make_shared<skrivo::clients::ClientOptions>());
  c.Configure((secure ? "ftpes://anonymous:x@" : "ftp://anonymous:x@") + srv.address());
  c.Options->UploadPolicy = skrivo::clients::AlwaysOverwrite;
  c.Options->DownloadPolicy = skrivo::clients::AlwaysOverwrite;
  c.Options->AdjustTimeOnDownload = false;
  c.SetMeta(std::make_shared<StderrLogger>());
  ::setenv("SSL_CERT_FILE", srv.ca_file().c_str(), 1);
  Must(c.Connect(), "connect");

  const std::string curl =
      std::string("curl -sS ") + (secure ? "--ssl-reqd --cacert " + srv.ca_file() + " " : "");
  const std::string lftp_set =
      std::string("set cmd:fail-exit true; set net:max-retries 1; ") +
      (secure
           ? "set ftp:ssl-force true; set ftp:ssl-protect-data true; set ssl:ca-file " + srv.ca_file() + "; "
           : "set ftp:ssl-allow false; ");
  // lftp keeps its settings, history and transfer log under the home folder: a folder of the
  // run's own instead of the user's.
  const fs::path lftp_home = local / "lftp-home";
  fs::create_directories(lftp_home);
  const std::string lftp_env = "HOME=" + lftp_home.string() + " XDG_CONFIG_HOME=" + lftp_home.string() +
                               "/config XDG_DATA_HOME=" + lftp_home.string() + "/data XDG_CACHE_HOME=" +
                               lftp_home.string() + "/cache XDG_STATE_HOME=" + lftp_home.string() + "/state ";
  auto lftp = [&](const std::string& cmds) {
    Shell(lftp_env + "lftp -u anonymous,x -e '" + lftp_set + cmds + "; quit' " + url + " > /dev/null");
  };
  const fs::path down = local / "down";
  auto reset = [&] {
    fs::remove_all(pub / "up");
    fs::remove_all(down);
    fs::create_directories(down);
    Must(srv.Put("up/.keep", "").has_value(), "make up/");
    fs::remove(pub / "up" / ".keep");
    Shell("sync");
  };

  std::printf("-- %s\n", label);
  double login_curl = 1e9, login_lftp = 1e9;
  for (int i = 0; i < rounds; i++) {
    login_curl = std::min(login_curl, Seconds([&] { Shell(curl + url + "/pub/ > /dev/null"); }));
    login_lftp = std::min(login_lftp, Seconds([&] { lftp("cls /pub"); }));
  }
  std::printf("start, login and one listing alone: curl %.3f s, lftp %.3f s\n", login_curl, login_lftp);

  const double big = static_cast<double>(mib << 20);
  bench::SetSize(std::to_string(mib) + " MiB file");
  const std::string big_file = (local / "big.bin").string();
  auto up_big = [&] { Must(c.Upload(big_file, "/pub/up"), "upload"); };
  bench::Compare(std::string("upload 1 large file, ") + label, "curl", big, reset, up_big,
                 [&] { Shell(curl + "-T " + big_file + " " + url + "/pub/up/big.bin"); });
  bench::Compare(std::string("upload 1 large file, ") + label, "lftp", big, reset, up_big,
                 [&] { lftp("put " + big_file + " -o /pub/up/big.bin"); });
  fs::create_directories(pub / "src");
  fs::copy_file(local / "big.bin", pub / "src" / "big.bin", fs::copy_options::overwrite_existing);
  auto down_big = [&] { Must(c.Download("/pub/src/big.bin", down.string()), "download"); };
  bench::Compare(std::string("download 1 large file, ") + label, "curl", big, reset, down_big,
                 [&] { Shell(curl + url + "/pub/src/big.bin -o " + (down / "big.bin").string()); });
  bench::Compare(std::string("download 1 large file, ") + label, "lftp", big, reset, down_big,
                 [&] { lftp("get /pub/src/big.bin -o " + (down / "big.bin").string()); });
  fs::remove(pub / "src" / "big.bin");

  const double small = static_cast<double>(files) * 4096;
  bench::SetSize(std::to_string(files) + " files of 4 KiB");
  bench::Compare(
      std::string("upload small files, ") + label, "lftp", small, reset,
      [&] { Must(c.UploadR((local / "small").string(), "/pub/up"), "upload small"); },
      [&] { lftp("mirror -R " + (local / "small").string() + " /pub/up"); });
  fs::copy(local / "small", pub / "src" / "small");
  bench::Compare(
      std::string("download small files, ") + label, "lftp", small, reset,
      [&] { Must(c.DownloadR("/pub/src/small/*", down.string()), "download small"); },
      [&] { lftp("mirror /pub/src/small " + down.string()); });
  // The server may have ended our idle session while a slow peer ran (vsftpd's idle limit).
  (void)c.Close();
}

}  // namespace

int main(int argc, char** argv) {
  const bench::TransferSizes sizes = bench::ParseTransferSizes(argc, argv);
  const size_t mib = sizes.mib;
  const int files = sizes.files;
  if (!sizes.rest.empty()) rounds = std::stoi(sizes.rest[0]);
  const fs::path local = fs::temp_directory_path() / ("ftps-bench-" + std::to_string(::getpid()));
  bench::MakeTransferFiles(local, mib, files);
  std::printf("ftps_client bench: %zu MiB file, %d files of 4 KiB, loopback vsftpd\n", mib, files);
  RunMode(VsftpdServer::Tls::kNone, "plain FTP", local, mib, files);
  RunMode(VsftpdServer::Tls::kExplicit, "explicit TLS", local, mib, files);
  fs::remove_all(local);
  return 0;
}
