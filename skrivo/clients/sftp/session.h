// One SSH connection with its SFTP session, as the file operations the clients share.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "skrivo/clients/remote_store.h"

struct ssh_session_struct;
struct sftp_session_struct;
struct ssh_key_struct;

namespace skrivo::clients::sftp {

// The host key of a server in its fingerprint forms: MD5 as colon-separated lower-case hex,
// SHA1 and SHA256 as "SHA1:" / "SHA256:" with padded standard base64.
struct HostKeyPrints {
  std::string md5;
  std::string sha1;
  std::string sha256;
};

// What a connection needs; the key, when given, is offered alone.
struct DialSettings {
  std::string host;  // without port or brackets
  int port = 22;
  std::string address;  // host:port as dialled, for messages
  std::string user;
  std::string password;
  ssh_key_struct* key = nullptr;        // borrowed
  int64_t connect_timeout_seconds = 0;  // 0 or less: none
  // Decides on the server's key before any credential is sent; an error refuses the server.
  std::function<base::Status(const HostKeyPrints&)> check_host_key;
  std::function<void(const std::string&)> on_banner;
};

class Session final : public RemoteStore {
 public:
  // TCP, SSH handshake, host-key check and login; errors read as the SSH layer's.
  [[nodiscard]] static base::Result<std::unique_ptr<Session>> Dial(const DialSettings& settings);
  // Starts the SFTP subsystem on a dialled session.
  [[nodiscard]] base::Status StartSftp();
  ~Session() override;

  [[nodiscard]] base::Status CloseSftp();
  [[nodiscard]] base::Status CloseSsh();

  base::Result<std::vector<RemoteEntry>> ReadDir(const std::string& path) override;
  base::Result<RemoteEntry> Stat(const std::string& path) override;
  base::Result<RemoteEntry> Lstat(const std::string& path) override;
  base::Result<std::unique_ptr<RemoteReader>> OpenRead(const std::string& path) override;
  base::Result<std::unique_ptr<RemoteWriter>> Create(const std::string& path) override;
  base::Status Remove(const std::string& path) override;
  base::Status RemoveDir(const std::string& path) override;
  base::Status Rename(const std::string& from, const std::string& to) override;
  base::Status MkdirAll(const std::string& path) override;
  base::Status SetTimes(const std::string& path, TimePoint atime, TimePoint mtime) override;

  // The error of the last failed SFTP request (its status text, else the connection's).
  base::Error LastError() const;
  size_t max_write() const { return max_write_; }
  // Whether a read answered with fewer bytes than asked means the end of the file.
  bool short_read_ends_file() const { return short_read_ends_file_; }

 private:
  Session() = default;
  ssh_session_struct* ssh_ = nullptr;
  sftp_session_struct* sftp_ = nullptr;
  size_t max_write_ = 32 * 1024;
  bool short_read_ends_file_ = false;
};

}  // namespace skrivo::clients::sftp
