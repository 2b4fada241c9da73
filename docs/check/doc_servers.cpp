// The servers the guide's worked jobs transfer with, for the documentation checks: sshd, S3
// (s3rver, with the guide's bucket) and vsftpd with explicit TLS, each on a free loopback port in
// its own temporary folder. "movrit_doc_servers BUCKET" prints one JSON line with what a job
// needs to reach them, then serves until its standard input ends, and stops them.
#include <cstdio>
#include <iostream>
#include <string>

#include "base/testing/object_stores.h"
#include "base/testing/sshd_server.h"
#include "base/testing/vsftpd_server.h"
#include "nakku/json.h"

namespace {

int Failed(const char* what, const base::Error& err) {
  std::fprintf(stderr, "%s: %s\n", what, err.message().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: movrit_doc_servers BUCKET\n", stderr);
    return 2;
  }
  using base::testing::ObjectStoreServer;
  auto sshd = base::testing::SshdServer::Start();
  if (!sshd) return Failed("sshd", sshd.error());
  auto s3 = ObjectStoreServer::Start(base::testing::ObjectStoreKind::kS3, {argv[1]});
  if (!s3) return Failed("s3rver", s3.error());
  auto ftp = base::testing::VsftpdServer::Start(base::testing::VsftpdServer::Tls::kExplicit);
  if (!ftp) return Failed("vsftpd", ftp.error());
  const auto& ssh = **sshd;
  const auto& store = **s3;
  const auto& ftps = **ftp;
  nakku::Json out = {
      {"sftp",
       {{"address", ssh.address()},
        {"user", ssh.user()},
        {"home", ssh.home()},
        {"key", ssh.ClientKeyText()},
        {"sha256", ssh.host_key_sha256()}}},
      {"s3",
       {{"endpoint", store.endpoint()},
        {"region", ObjectStoreServer::kS3Region},
        {"access_key", store.access_key()},
        {"secret_key", store.secret_key()},
        {"dir", store.dir()}}},
      {"ftps", {{"address", ftps.address()}, {"files", ftps.files()}, {"ca_file", ftps.ca_file()}}},
  };
  std::cout << out.dump() << std::endl;
  // Serves until the caller closes our input (or ends).
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
