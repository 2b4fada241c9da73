// The File over an open file of the local disk: counts the bytes it moves and reports its
// failures and its close through the owning file system's log callback.
#pragma once

#include <atomic>
#include <string>

#include "kavel/kavel/file.h"
#include "kavel/kavel/log.h"

namespace kavel::localfs {

class LocalFile : public File, public NativeFile {
 public:
  // Takes ownership of fd. svc and log_cb are the owning file system's service name and callback.
  LocalFile(int fd, std::string os_path, int64_t offset, std::string svc, LogCB log_cb, bool append = false);
  ~LocalFile() override;
  LocalFile(const LocalFile&) = delete;
  LocalFile& operator=(const LocalFile&) = delete;

  base::Status Close() override;
  IOResult Read(std::span<uint8_t> buf) override;
  IOResult ReadAt(std::span<uint8_t> buf, int64_t offset) override;
  base::Result<int64_t> Seek(int64_t offset, int whence) override;
  base::Result<FileInfo> Stat() override;
  IOResult Write(std::span<const uint8_t> buf) override;
  IOResult WriteAt(std::span<const uint8_t> buf, int64_t offset) override;

  int NativeFd() const override { return fd_.load(); }
  void AddCopied(int64_t bytes_read, int64_t bytes_written) override {
    b_read_ += bytes_read;
    b_writ_ += bytes_written;
  }

  int64_t BytesRead() const { return b_read_.load(); }
  int64_t BytesWritten() const { return b_writ_.load(); }
  int64_t Offset() const { return offset_.load(); }

 private:
  void Fail(std::string_view op, const base::Error& err, int64_t br, int64_t bw);
  base::Error ClosedError(std::string_view op) const;

  const Time tstart_;
  const std::string path_;
  std::atomic<int> fd_;
  std::atomic<int64_t> offset_;
  const std::string svc_;
  const LogCB log_cb_;
  const bool append_;
  std::atomic<int64_t> b_read_{0};
  std::atomic<int64_t> b_writ_{0};
};

}  // namespace kavel::localfs
