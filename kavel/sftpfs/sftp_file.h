// An open remote file of the SFTP file system. Sequential reads and writes are pipelined; any
// other request (at an offset, seek, stat, close, or a request of the file system on the same
// connection) first brings the stream to rest. The file stays bound to the connection that
// opened it: after a reconnect its requests fail with the old connection's loss.
#pragma once

#include <libssh/sftp.h>

#include <memory>
#include <optional>
#include <string>

#include "kavel/kavel/file.h"
#include "kavel/sftpconn/connection.h"

namespace kavel::sftpfs {

class SftpFile final : public File, public sftpconn::StreamOwner {
 public:
  SftpFile(std::shared_ptr<sftpconn::Connection> conn, sftp_file file, std::string name, int64_t offset, bool append)
      : conn_(std::move(conn)), file_(file), name_(std::move(name)), pos_(offset), append_(append) {}
  ~SftpFile() override;

  base::Status Close() override;
  IOResult Read(std::span<uint8_t> buf) override;
  IOResult ReadAt(std::span<uint8_t> buf, int64_t offset) override;
  base::Result<int64_t> Seek(int64_t offset, int whence) override;
  base::Result<FileInfo> Stat() override;
  IOResult Write(std::span<const uint8_t> buf) override;
  IOResult WriteAt(std::span<const uint8_t> buf, int64_t offset) override;

  // Ends the stream under way (its failure is kept for the next call and for Close).
  void Quiesce() override;

 private:
  // Claims the connection for a plain request after ending any stream.
  base::Status Plain();

  std::shared_ptr<sftpconn::Connection> conn_;
  sftp_file file_;
  std::string name_;
  int64_t pos_;
  bool append_;
  std::optional<sftpconn::ReadStream> reading_;
  std::optional<sftpconn::WriteStream> writing_;
  base::Error failed_;  // a stream's failure not yet reported
};

// The file information of SFTP attributes under the given name.
FileInfo InfoFromAttributes(sftp_attributes a, const std::string& name);

}  // namespace kavel::sftpfs
