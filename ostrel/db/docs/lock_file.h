// The lock file that keeps a database directory to one open at a time, across processes and
// within one process: an exclusive flock on "ostrel.lock", polled until a timeout.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ostrel::db::docs {

inline constexpr std::string_view kLockFileName = "ostrel.lock";

// "lock timeout exceeded": the cause of a lock that another holder kept past the timeout.
extern const base::Error ErrLockTimeout;

// A held lock on a lock file. Destroying it releases the lock (without deleting the file).
class FileLock {
 public:
  FileLock() = default;
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  bool held() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }

  // Deletes the lock file while the lock is still held, then releases the lock. Deleting first
  // means a waiter that gets the old file's lock afterwards sees the file is gone and starts
  // over on a fresh one, so two holders are never possible.
  base::Status UnlockAndRemove();
  // Releases the lock and keeps the file.
  base::Status Unlock();

 private:
  friend base::Result<FileLock> TryToLock(std::string_view, std::chrono::milliseconds, mode_t, mode_t);
  FileLock(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;
};

// Creates the lock file's directory (dir_mode) and the empty file (file_mode) when missing.
// Errors: "failed to create lock file directory", "failed to create lock file".
base::Status CreateLockFile(std::string_view path, mode_t dir_mode, mode_t file_mode);

// Takes the exclusive lock on path, creating the file when missing and waiting at most timeout.
// A timeout fails as "failed to lock file: lock timeout exceeded"; other failures as
// "failed to lock file" with the system's error.
base::Result<FileLock> TryToLock(std::string_view path, std::chrono::milliseconds timeout,
                                 mode_t dir_mode = 0755, mode_t file_mode = 0666);

}  // namespace ostrel::db::docs
