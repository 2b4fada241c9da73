// Operating-system helpers of the local file system (POSIX).
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "kavel/kavel/io.h"

namespace kavel::localfs {

// The path with every symbolic link resolved, also when its last elements do not exist yet
// (they are appended as written; a dangling link is followed to its target).
base::Result<std::string> RealPathAllowMissing(const std::string& path);

// mkdir -p with the given mode; an existing directory is success.
base::Status MkdirAllOS(const std::string& path, mode_t mode);
// Removes a file or a whole tree without following symbolic links.
base::Status RemoveAllOS(const std::string& path);
// Copies a file or a directory tree, keeping permission bits and access and modification
// times; symbolic links are copied as links. The target must not exist yet for directories
// (an existing directory is merged into).
base::Status CopyTreeOS(const std::string& src, const std::string& dst);
// The sum of the sizes of every non-directory below dir (lstat, names in lexical order).
base::Result<int64_t> TreeSizeOS(const std::string& dir);

// All of buf at offset of fd (pwrite, again after a short write or EINTR): the bytes written
// and the failure, named after path.
IOResult PwriteAll(int fd, std::span<const uint8_t> buf, int64_t offset, const std::string& path);

// Reader and writer over a file descriptor the caller owns.
class FdReader : public Reader, public NativeFile {
 public:
  FdReader(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  IOResult Read(std::span<uint8_t> buf) override;
  int NativeFd() const override { return fd_; }
  void AddCopied(int64_t, int64_t) override {}

 private:
  int fd_;
  std::string path_;
};

class FdWriter : public Writer, public WriterAt, public NativeFile {
 public:
  // With start_writeback the device starts writing the data out every few MiB while more is
  // written, so that the fsync of a file that is synced at its end has only the tail to wait for.
  FdWriter(int fd, std::string path, bool start_writeback = false)
      : fd_(fd), path_(std::move(path)), start_writeback_(start_writeback) {}
  IOResult Write(std::span<const uint8_t> buf) override;
  // Safe from several threads at once.
  IOResult WriteAt(std::span<const uint8_t> buf, int64_t offset) override;
  int NativeFd() const override { return fd_; }
  void AddCopied(int64_t, int64_t) override {}

 private:
  void wrote(size_t n);

  int fd_;
  std::string path_;
  bool start_writeback_;
  std::atomic<uint64_t> unstarted_{0};  // bytes written since write-back was last started
};

// Writes a file under a temporary name beside it and renames it into place on Commit, so a
// failed write never destroys the file that was there. A file that replaces another keeps
// that file's permission bits (and owner, where allowed); a new one gets 0666 less the umask.
class ReplaceFile {
 public:
  ReplaceFile() = default;
  ~ReplaceFile();  // removes the temporary file unless committed
  ReplaceFile(const ReplaceFile&) = delete;
  ReplaceFile& operator=(const ReplaceFile&) = delete;

  // final_path's directory must exist. A final path that is a symbolic link is replaced at
  // the link's target.
  base::Status Open(const std::string& final_path);
  int fd() const { return fd_; }
  const std::string& final_path() const { return final_; }
  // Closes and renames into place.
  base::Status Commit();
  // Closes and removes the temporary file.
  void Abort();

 private:
  int fd_ = -1;
  std::string tmp_;
  std::string final_;
};

// RAII close of a descriptor.
struct FdCloser {
  int fd = -1;
  ~FdCloser();
};

}  // namespace kavel::localfs
