// A real OpenSSH server for tests: sshd on a free loopback port with its own temporary folder,
// host key, configuration and user home, reached with a client key it authorises. The current
// user logs in; its SFTP sessions start in home(). Stopped (with every session) on destruction.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "base/error.h"

namespace base::testing {

class SshdServer {
 public:
  // Fails (never skips) when sshd or ssh-keygen is missing or the server does not come up.
  [[nodiscard]] static Result<std::unique_ptr<SshdServer>> Start();
  ~SshdServer();
  SshdServer(const SshdServer&) = delete;
  SshdServer& operator=(const SshdServer&) = delete;

  const std::string& host() const { return host_; }  // "127.0.0.1"
  int port() const { return port_; }
  std::string address() const { return host_ + ":" + std::to_string(port_); }
  const std::string& user() const { return user_; }
  // The temporary folder holding everything; home() lies below it.
  const std::string& dir() const { return dir_; }
  const std::string& home() const { return home_; }
  // An unencrypted OpenSSH private key that may log in, and its text.
  const std::string& client_key_path() const { return client_key_; }
  std::string ClientKeyText() const;
  // The host key's fingerprints: "SHA256:" + padded base64, "SHA1:" + padded base64, and the
  // colon-separated lower-case MD5 hex form.
  const std::string& host_key_sha256() const { return sha256_; }
  const std::string& host_key_sha1() const { return sha1_; }
  const std::string& host_key_md5() const { return md5_; }
  // The public host key file (for OpenSSH clients' known_hosts).
  std::string KnownHostsLine() const;

  // Kills every running session (the server keeps listening): a connection dropped mid-transfer.
  void KillSessions();
  // Stops the server and its sessions; the folder is removed by the destructor.
  void Stop();
  // Stops the server and starts it again on the same port and folder (a server restarted under
  // its clients), with a newly made host key when asked (a server whose key changed).
  [[nodiscard]] Status Restart(bool new_host_key = false);

 private:
  SshdServer() = default;
  [[nodiscard]] Status Setup();
  [[nodiscard]] Status MakeHostKey();
  [[nodiscard]] Status Launch();
  [[nodiscard]] Status WaitReady();

  std::string host_ = "127.0.0.1";
  int port_ = 0;
  std::string user_;
  std::string dir_;
  std::string home_;
  std::string client_key_;
  std::string sha256_, sha1_, md5_;
  pid_t pid_ = -1;
};

}  // namespace base::testing
