// One SSH connection with its SFTP session, as the file operations the clients share.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "kavel/sftpconn/connection.h"
#include "skrivo/clients/remote_store.h"

namespace skrivo::clients::sftp {

using kavel::sftpconn::DialSettings;
using kavel::sftpconn::HostKeyPrints;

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
  base::Error LastError() const { return conn_->LastError(); }

 private:
  explicit Session(std::unique_ptr<kavel::sftpconn::Connection> conn) : conn_(std::move(conn)) {}
  std::unique_ptr<kavel::sftpconn::Connection> conn_;
};

}  // namespace skrivo::clients::sftp
