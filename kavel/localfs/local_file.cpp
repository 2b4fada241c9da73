/*
 * Carries out file operations as direct system calls on one owned descriptor, kept in an atomic
 * where -1 means closed. Operations load it once at the start and fail with ErrClosed when it is
 * negative; Close and the destructor swap in -1, so only one of them gets to close it. Failures go
 * to the log callback, but reaching the end of the data does not count as one. Bytes moved add up
 * in two counters, which Close writes to its log line.
 */
#include "kavel/localfs/local_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "kavel/localfs/os_util.h"

namespace kavel::localfs {

namespace {

// "/a/b" gives "b"; "/" and a name without a slash, such as "pipe", come back whole.
std::string BaseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos || path == "/") return path;
  return path.substr(slash + 1);
}

}  // namespace

// offset is only recorded, the descriptor is not moved to it. append must match the descriptor's
// O_APPEND mode, because WriteAt relies on it.
LocalFile::LocalFile(int fd, std::string os_path, int64_t offset, std::string svc, LogCB log_cb, bool append)
    : tstart_(std::chrono::system_clock::now()),
      path_(std::move(os_path)),
      fd_(fd),
      offset_(offset),
      svc_(std::move(svc)),
      log_cb_(std::move(log_cb)),
      append_(append) {}

LocalFile::~LocalFile() {
  // Does nothing after Close. Without one, the descriptor is closed with no log line and no error
  // reported.
  const int fd = fd_.exchange(-1);
  if (fd >= 0) ::close(fd);
}

base::Error LocalFile::ClosedError(std::string_view op) const {
  // Wrapping keeps ErrClosed recognisable through Is, behind a prefix such as "read /a/b: ".
  return base::Error::Wrap(ErrClosed, fmt::format("{} {}: ", op, path_));
}

void LocalFile::Fail(std::string_view op, const base::Error& err, int64_t br, int64_t bw) {
  CallLog(log_cb_, scribbet::SeverityError, svc_, op, "fail", err, Time{}, br, bw, {LKV("path", path_)});
}

IOResult LocalFile::Read(std::span<uint8_t> buf) {
  const int fd = fd_.load();
  if (fd < 0) {
    auto err = ClosedError("read");
    Fail("file.Read", err, 0, 0);
    return {0, err};
  }
  // A zero-length read returns 0, which would be taken for the end of the file below. The closed
  // check comes first, so a closed file fails even with an empty buffer.
  if (buf.empty()) return {};
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n > 0) {
      b_read_ += n;
      return {static_cast<size_t>(n), {}};
    }
    if (n == 0) return {0, ErrEOF};
    // Only an interrupted call is repeated; a short read is returned as it is, unlike in ReadAt.
    if (errno == EINTR) continue;
    auto err = base::Error::FromErrno(errno, "read", path_);
    Fail("file.Read", err, 0, 0);
    return {0, err};
  }
}

IOResult LocalFile::ReadAt(std::span<uint8_t> buf, int64_t offset) {
  const int fd = fd_.load();
  base::Error err;
  if (fd < 0) err = ClosedError("read");
  if (err.ok() && offset < 0) err = base::Errorf("readat {}: negative offset", path_);
  size_t done = 0;
  // Positioned reads fill the whole buffer unless the file ends first.
  while (err.ok() && done < buf.size()) {
    // With a 10-byte file, 4 bytes at offset 8: the first call gives 2, the second asks for 2 at
    // offset 10 and gets 0, so the result is 2 with ErrEOF. pread leaves the file position alone.
    const ssize_t n = ::pread(fd, buf.data() + done, buf.size() - done, offset + static_cast<int64_t>(done));
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n == 0) {
      b_read_ += static_cast<int64_t>(done);
      return {done, ErrEOF};
    } else if (errno != EINTR) {
      err = base::Error::FromErrno(errno, "read", path_);
    }
  }
  if (!err.ok()) {
    Fail("file.ReadAt", err, static_cast<int64_t>(done), 0);
    return {done, err};
  }
  b_read_ += static_cast<int64_t>(done);
  return {done, {}};
}

IOResult LocalFile::Write(std::span<const uint8_t> buf) {
  const int fd = fd_.load();
  base::Error err;
  if (fd < 0) err = ClosedError("write");
  size_t done = 0;
  while (err.ok() && done < buf.size()) {
    // The kernel may take only part of the buffer, so the loop goes on from done until all of it
    // is written.
    const ssize_t n = ::write(fd, buf.data() + done, buf.size() - done);
    if (n >= 0) {
      done += static_cast<size_t>(n);
    } else if (errno != EINTR) {
      err = base::Error::FromErrno(errno, "write", path_);
    }
  }
  if (!err.ok()) {
    // The caller and the log line get the partial count; b_writ_ grows only by writes that
    // completed.
    Fail("file.Write", err, 0, static_cast<int64_t>(done));
    return {done, err};
  }
  b_writ_ += static_cast<int64_t>(done);
  return {done, {}};
}

IOResult LocalFile::WriteAt(std::span<const uint8_t> buf, int64_t offset) {
  const int fd = fd_.load();
  base::Error err;
  if (fd < 0) err = ClosedError("write");
  // pwrite on an append-mode file writes at the end whatever the offset: refuse instead of
  // putting the bytes somewhere the caller did not ask for.
  if (err.ok() && append_) err = base::Errorf("writeat {}: invalid use of WriteAt on file opened with append", path_);
  if (err.ok() && offset < 0) err = base::Errorf("writeat {}: negative offset", path_);
  size_t done = 0;
  if (err.ok()) {
    IOResult w = PwriteAll(fd, buf, offset, path_);
    done = w.n;
    err = w.err;
  }
  if (!err.ok()) {
    Fail("file.WriteAt", err, 0, static_cast<int64_t>(done));
    return {done, err};
  }
  b_writ_ += static_cast<int64_t>(done);
  return {done, {}};
}

base::Result<int64_t> LocalFile::Seek(int64_t offset, int whence) {
  const int fd = fd_.load();
  base::Error err;
  off_t pos = -1;
  if (fd < 0) {
    err = ClosedError("seek");
  } else if (whence != SeekStart && whence != SeekCurrent && whence != SeekEnd) {
    // An unknown whence is refused here; the mapping below would otherwise treat it as SEEK_END.
    err = base::Error::FromErrno(EINVAL, "seek", path_);
  } else {
    pos = ::lseek(fd, offset, whence == SeekStart ? SEEK_SET : whence == SeekCurrent ? SEEK_CUR : SEEK_END);
    if (pos < 0) err = base::Error::FromErrno(errno, "seek", path_);
  }
  if (!err.ok()) {
    CallLog(log_cb_, scribbet::SeverityError, svc_, "file.Seek", "fail", err, Time{}, 0, 0, {LKV("path", path_)});
    return base::Fail(err);
  }
  // Holds the result of the last successful Seek, or the constructor's value before one; Read and
  // Write don't change it.
  offset_ = pos;
  CallLog(log_cb_, scribbet::SeverityDebug, svc_, "file.Seek", "success", {}, Time{}, 0, 0, {LKV("path", path_)});
  return static_cast<int64_t>(pos);
}

base::Result<FileInfo> LocalFile::Stat() {
  const int fd = fd_.load();
  base::Error err;
  struct stat st {};
  if (fd < 0) {
    err = ClosedError("stat");
  } else if (::fstat(fd, &st) != 0) {
    err = base::Error::FromErrno(errno, "stat", path_);
  }
  if (!err.ok()) {
    CallLog(log_cb_, scribbet::SeverityError, svc_, "file.Stat", "fail", err, Time{}, 0, 0, {LKV("path", path_)});
    return base::Fail(err);
  }
  CallLog(log_cb_, scribbet::SeverityDebug, svc_, "file.Stat", "success", {}, Time{}, 0, 0, {LKV("path", path_)});
  // fstat knows no name, so it is taken from the path the file was opened with.
  return FileInfoFromStat(BaseName(path_), st);
}

base::Status LocalFile::Close() {
  const int fd = fd_.exchange(-1);
  base::Error err;
  if (fd < 0) {
    err = ClosedError("close");
  } else if (::close(fd) != 0 && errno != EINTR) {
    err = base::Error::FromErrno(errno, "close", path_);
  }
  // Logged at debug level even when closing failed. This is the one line with a real start time,
  // the moment the object was made.
  CallLog(log_cb_, scribbet::SeverityDebug, svc_, "file.Close", "closed", err, tstart_, 0, 0,
          {LKV("path", path_), LKV("bytesRead", b_read_.load()), LKV("bytesWritten", b_writ_.load())});
  if (!err.ok()) return base::Fail(err);
  return base::Ok();
}

}  // namespace kavel::localfs
