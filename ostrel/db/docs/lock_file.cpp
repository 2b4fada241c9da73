#include "ostrel/db/docs/lock_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <thread>

#include "nakku/path.h"
#include "ostrel/errors.h"

namespace ostrel::db::docs {

const base::Error ErrLockTimeout("lock timeout exceeded");

namespace {

// How often a busy lock is tried again; short enough that a freed lock is taken promptly.
constexpr auto kPollInterval = std::chrono::milliseconds(20);

base::Status MakeDirs(const std::string& dir, mode_t mode) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return base::Fail(base::Error::FromErrno(ec.value(), "mkdir", dir));
  ::chmod(dir.c_str(), mode);
  return base::Ok();
}

// Opens path for the lock (creating it when missing) and answers the descriptor.
base::Result<int> OpenLockFile(const std::string& path, mode_t file_mode) {
  for (;;) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) return fd;
    if (errno != ENOENT) return base::Fail(base::Error::FromErrno(errno, "open", path));
    // Made without truncation: a holder may own the file that another opener just created.
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, file_mode);
    if (fd < 0) {
      if (errno == ENOENT) continue;  // the directory is there; a racing remover won, try again
      return base::Fail(
          ostrel::WrapError(base::Error::FromErrno(errno, "open", path), "failed to create lock file"));
    }
    ::close(fd);
  }
}

// True when fd still names the file at path (a holder that closes deletes the file first).
bool StillLinked(int fd, const std::string& path) {
  struct stat by_fd {
  }, by_path{};
  if (::fstat(fd, &by_fd) != 0 || ::stat(path.c_str(), &by_path) != 0) return false;
  return by_fd.st_dev == by_path.st_dev && by_fd.st_ino == by_path.st_ino;
}

}  // namespace

FileLock::FileLock(FileLock&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) {
  other.fd_ = -1;
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    (void)Unlock();
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

FileLock::~FileLock() {
  (void)Unlock();
}

base::Status FileLock::Unlock() {
  if (fd_ < 0) return base::Ok();
  int fd = fd_;
  fd_ = -1;
  // Closing the descriptor drops the flock; an explicit unlock first reports failures.
  int rc = ::flock(fd, LOCK_UN);
  int err = errno;
  ::close(fd);
  if (rc != 0) return base::Fail(base::Error::FromErrno(err, "flock", path_));
  return base::Ok();
}

base::Status FileLock::UnlockAndRemove() {
  if (fd_ < 0) return base::Ok();
  // Only the holder deletes, and only while it still holds the lock.
  if (StillLinked(fd_, path_)) ::unlink(path_.c_str());
  return Unlock();
}

base::Status CreateLockFile(std::string_view path, mode_t dir_mode, mode_t file_mode) {
  std::string clean = nakku::CleanLocalPath(path);
  std::string dir = std::filesystem::path(clean).parent_path().string();
  if (!dir.empty() && !nakku::DirExists(dir)) {
    if (auto st = MakeDirs(dir, dir_mode); !st) {
      return base::Fail(ostrel::WrapError(st.error(), "failed to create lock file directory"));
    }
  }
  int fd = ::open(clean.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, file_mode);
  if (fd < 0) {
    return base::Fail(
        ostrel::WrapError(base::Error::FromErrno(errno, "open", clean), "failed to create lock file"));
  }
  ::close(fd);
  return base::Ok();
}

base::Result<FileLock> TryToLock(std::string_view path_in, std::chrono::milliseconds timeout, mode_t dir_mode,
                                 mode_t file_mode) {
  std::string path = nakku::CleanLocalPath(path_in);
  if (!nakku::FileExists(path)) {
    RETURN_IF_ERROR(CreateLockFile(path, dir_mode, file_mode));
  }
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto fd = OpenLockFile(path, file_mode);
    if (!fd) return base::Fail(ostrel::WrapError(fd.error(), "failed to lock file"));
    for (;;) {
      if (::flock(*fd, LOCK_EX | LOCK_NB) == 0) break;
      if (errno != EWOULDBLOCK && errno != EINTR) {
        int err = errno;
        ::close(*fd);
        return base::Fail(
            ostrel::WrapError(base::Error::FromErrno(err, "flock", path), "failed to lock file"));
      }
      auto now = std::chrono::steady_clock::now();
      if (now >= deadline) {
        ::close(*fd);
        return base::Fail(ostrel::WrapError(ErrLockTimeout, "failed to lock file"));
      }
      std::this_thread::sleep_for(
          std::min<std::chrono::steady_clock::duration>(kPollInterval, deadline - now));
    }
    // The previous holder may have deleted the file between our open and our lock: then our
    // lock is on an orphan and a newcomer could lock a fresh file beside us. Start over.
    if (StillLinked(*fd, path)) return FileLock(*fd, path);
    ::close(*fd);
  }
}

}  // namespace ostrel::db::docs
