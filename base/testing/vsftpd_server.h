// A real vsftpd for tests on a free loopback port with its own folder: anonymous logins (user
// "anonymous", any password) shut into root() (chroot), who may read and write below its folder
// "/pub" (files() here), in plain FTP, with explicit
// TLS or with implicit TLS. The TLS certificate (for 127.0.0.1 and localhost) is made at start;
// ca_file() trusts it. Stopped on destruction.
//
// Its passive ports are a block of 1,000 at random below (or above) the kernel's ephemeral port
// range: a port there is never the local end of an outgoing connection, so a busy machine's
// loopback connections cannot hold them all when vsftpd picks one (it gives up after a few
// tries and ends the session with "500 OOPS").
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"

namespace base::testing {

class VsftpdServer {
 public:
  enum class Tls { kNone, kExplicit, kImplicit };
  // Fails (never skips) when vsftpd or openssl is missing or the server does not come up.
  // max_rate, when positive, bounds each data transfer to that many bytes a second.
  [[nodiscard]] static Result<std::unique_ptr<VsftpdServer>> Start(Tls tls, int64_t max_rate = 0);
  ~VsftpdServer();
  VsftpdServer(const VsftpdServer&) = delete;
  VsftpdServer& operator=(const VsftpdServer&) = delete;

  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  const std::string& root() const { return root_; }
  std::string files() const { return root_ + "/pub"; }
  // Writes a file below files() (folders made), owned by the anonymous user like its uploads.
  [[nodiscard]] Status Put(const std::string& rel, const std::string& data) const;
  const std::string& ca_file() const { return cert_; }
  const std::string& dir() const { return dir_; }
  int passive_min() const { return pasv_min_; }
  int passive_max() const { return pasv_max_; }
  void Stop();

 private:
  VsftpdServer() = default;
  std::string dir_, root_, cert_;
  int port_ = 0;
  int pasv_min_ = 0, pasv_max_ = 0;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  pid_t pid_ = -1;
};

}  // namespace base::testing
