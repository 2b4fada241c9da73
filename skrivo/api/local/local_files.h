// Small pieces the local file, file-system, archive and miscellaneous script functions share:
// an owned file descriptor, whole reads and writes, the Trace lines around a function, the
// local path splitting of the Extract functions, and identifiers.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "skrivo/host/host_call.h"
#include "skrivo/host/host_types.h"

namespace skrivo::api::local {

// A file descriptor closed with its owner.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      Reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  void Reset();
  // Closes now and reports the close's error (data of a written file may fail only here).
  [[nodiscard]] base::Status Close(std::string_view path);

 private:
  int fd_ = -1;
};

// A path holding a NUL byte names no file (the system would read a shorter path): such paths
// fail with EINVAL before any call.
[[nodiscard]] base::Status CheckPathText(std::string_view path);
// open(2) with O_CLOEXEC; the error reads "open <path>: <reason>".
[[nodiscard]] base::Result<UniqueFd> OpenFd(const std::string& path, int flags, mode_t mode = 0);
// Writes all of data; "write <path>: <reason>" on failure.
[[nodiscard]] base::Status WriteAll(int fd, std::span<const uint8_t> data, std::string_view path);
// Reads until buf is full or the file ends; returns the count read.
[[nodiscard]] base::Result<size_t> ReadFull(int fd, std::span<uint8_t> buf, std::string_view path);
// stat(2) (links followed) or lstat(2); "stat <path>: <reason>" on failure.
[[nodiscard]] base::Result<struct stat> StatPath(const std::string& path, bool follow_links = true);
// Fails when target names the same existing file as source: writing it would destroy the data
// about to be read.
[[nodiscard]] base::Status CheckNotSource(const std::string& source, const std::string& target);
// True when the error of a status query says the object does not exist.
bool IsNotExist(const base::Error& err);

// The entry and exit Trace lines of a script function; the exit line is written on every way out.
class TraceScope {
 public:
  TraceScope(const engine::ScriptRun& se, std::string_view fn, std::string_view entry, std::string exit);
  ~TraceScope();
  TraceScope(const TraceScope&) = delete;
  TraceScope& operator=(const TraceScope&) = delete;

 private:
  const engine::ScriptRun& se_;
  std::string_view fn_;
  std::string exit_;
};

// A host function that returns because the run ended (time-out, cancellation, halt) stops the
// script at once instead of letting it go on until the run's watcher catches up.
void InterruptIfRunEnded(const engine::ScriptRun& se, Args& a);

// True only when path is not empty and names an existing entry that is not a directory.
bool localFileExists(const std::string& path);

// Path splitting by the local (POSIX) rules: the folder part, cleaned ("." when none); the
// last element ("." for "", "/" for a path of separators only); the extension with its dot.
std::string ExtractPathOf(std::string_view path);
std::string ExtractNameOf(std::string_view path);
std::string ExtractExtOf(std::string_view path);

// One new K-sortable unique id: 27 base-62 characters whose first part is the creation second.
// Throws HostAbort (ending the run) when the secure random source fails.
std::string shortUID();
// A random version-4 UUID in its canonical lower-case form; throws HostAbort like shortUID.
std::string NewUUIDv4();

}  // namespace skrivo::api::local
