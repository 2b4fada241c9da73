/*
 * Wraps a file system so that the directories it creates and the lock file get fixed permission
 * bits. Each call goes to the wrapped file system first and is followed by a chmod, because the
 * process umask may strip bits at creation. A failed chmod fails the whole call.
 */
#include "ostrel/engine/mode_fs.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace ostrel::engine {
namespace {

class ModeFS final : public rocksdb::FileSystemWrapper {
 public:
  ModeFS(std::shared_ptr<rocksdb::FileSystem> base, mode_t dir_mode, mode_t file_mode)
      : rocksdb::FileSystemWrapper(base), dir_mode_(dir_mode), file_mode_(file_mode) {}

  const char* Name() const override { return "ostrel-mode-fs"; }

  rocksdb::IOStatus CreateDir(const std::string& d, const rocksdb::IOOptions& o, rocksdb::IODebugContext* dbg) override {
    auto s = target()->CreateDir(d, o, dbg);
    if (s.ok()) s = Chmod(d, dir_mode_);
    return s;
  }

  rocksdb::IOStatus CreateDirIfMissing(const std::string& d, const rocksdb::IOOptions& o,
                                       rocksdb::IODebugContext* dbg) override {
    // Creates missing parents too, each with the directory mode.
    const auto slash = d.find_last_of('/');
    // With only /a present, /a/b/c first recurses for /a/b, whose parent exists, and then makes c.
    // The recursion ends at a parent that exists, at the root or at a name without a slash.
    if (slash != std::string::npos && slash > 0) {
      struct stat st;
      const std::string parent = d.substr(0, slash);
      if (::stat(parent.c_str(), &st) != 0) {
        auto s = CreateDirIfMissing(parent, o, dbg);
        if (!s.ok()) return s;
      }
    }
    struct stat st;
    // Asked before the creation, since a directory that was already there keeps its own bits.
    const bool existed = ::stat(d.c_str(), &st) == 0;
    auto s = target()->CreateDirIfMissing(d, o, dbg);
    if (s.ok() && !existed) s = Chmod(d, dir_mode_);
    return s;
  }

  rocksdb::IOStatus LockFile(const std::string& f, const rocksdb::IOOptions& o, rocksdb::FileLock** lock,
                             rocksdb::IODebugContext* dbg) override {
    auto s = target()->LockFile(f, o, lock, dbg);
    if (!s.ok()) return s;
    auto c = Chmod(f, file_mode_);
    if (!c.ok()) {
      // The caller sees a failure and gets no lock to release, so it is given back here and the
      // pointer cleared.
      target()->UnlockFile(*lock, o, dbg);
      *lock = nullptr;
      return c;
    }
    return s;
  }

 private:
  static rocksdb::IOStatus Chmod(const std::string& path, mode_t mode) {
    if (::chmod(path.c_str(), mode) != 0) return rocksdb::IOStatus::IOError("chmod " + path, std::strerror(errno));
    return rocksdb::IOStatus::OK();
  }

  const mode_t dir_mode_;
  const mode_t file_mode_;
};

}  // namespace

std::shared_ptr<rocksdb::FileSystem> NewModeFS(std::shared_ptr<rocksdb::FileSystem> base, uint32_t dir_mode,
                                               uint32_t file_mode) {
  // Only an exact 0 picks the default; the mask then drops setuid, setgid and sticky bits, so
  // 01755 becomes 0755.
  const mode_t d = (dir_mode == 0 ? 0755 : dir_mode) & 0777;
  const mode_t f = (file_mode == 0 ? 0666 : file_mode) & 0777;
  return std::make_shared<ModeFS>(std::move(base), d, f);
}

}  // namespace ostrel::engine
