/*
 * Wraps the system's file calls so that a failure comes back as an error naming the operation and
 * the path. LocalFile streams bytes over a descriptor it owns, CreateHiddenTemp opens one beside a
 * target, and RenameLocal can then put the finished file in place. WalkLocal handles the root and
 * leaves the folders below to the recursive WalkLocalDir, where a visitor's stop travels up as
 * false and not as an error.
 */
#include "skrivo/clients/local_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <vector>

#include "kavel/kavel/copy.h"
#include "kavel/kavel/file_info.h"
#include "nakku/crypto.h"
#include "skrivo/clients/paths.h"

namespace skrivo::clients {
namespace {

LocalInfo FromStat(const struct stat& st) {
  return LocalInfo{static_cast<int64_t>(st.st_size), kavel::MTimeOf(st), S_ISDIR(st.st_mode)};
}

}  // namespace

base::Result<LocalInfo> StatLocal(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return base::Fail(base::Error::FromErrno(errno, "stat", path));
  return FromStat(st);
}

base::Result<std::unique_ptr<LocalFile>> LocalFile::Open(const std::string& path, int flags, mode_t mode) {
  // O_CLOEXEC keeps the descriptor from leaking into programs the process starts meanwhile.
  int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  if (fd < 0) return base::Fail(base::Error::FromErrno(errno, "open", path));
  return std::unique_ptr<LocalFile>(new LocalFile(fd, path));
}

LocalFile::~LocalFile() {
  if (fd_ >= 0) ::close(fd_);
}

kavel::IOResult LocalFile::Read(std::span<uint8_t> buf) {
  // Must come first: a read of zero bytes returns 0, which the loop below would report as the end
  // of the file.
  if (buf.empty()) return {};
  for (;;) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n > 0) return {static_cast<size_t>(n), {}};
    if (n == 0) return {0, kavel::ErrEOF};
    if (errno != EINTR) return {0, base::Error::FromErrno(errno, "read", path_)};
  }
}

// The system may take fewer bytes than offered, so the loop goes on from done. On an error the
// count says how much was written before it.
kavel::IOResult LocalFile::Write(std::span<const uint8_t> buf) {
  size_t done = 0;
  while (done < buf.size()) {
    ssize_t n = ::write(fd_, buf.data() + done, buf.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {done, base::Error::FromErrno(errno, "write", path_)};
    }
    done += static_cast<size_t>(n);
  }
  return {done, {}};
}

base::Status LocalFile::Close() {
  int fd = fd_;
  // Cleared before closing, so that neither a second Close nor the destructor closes the same
  // number again, which might by then belong to another file.
  fd_ = -1;
  if (fd >= 0 && ::close(fd) != 0) return base::Fail(base::Error::FromErrno(errno, "close", path_));
  return base::Ok();
}

std::string HiddenTempName(const std::string& target) {
  auto [dir, name] = SplitSlash(target);
  std::array<uint8_t, 6> rnd{};
  nakku::MustRandom(rnd);
  std::string suffix;
  // As 256 is a multiple of 32, the remainder favours no character; byte 200 gives 200 % 32 = 8,
  // the character 8. Six of them make about a billion suffixes.
  for (uint8_t b : rnd) suffix += "0123456789abcdefghijklmnopqrstuv"[b % 32];
  return dir + "." + name + "." + suffix + ".part";
}

base::Result<std::pair<std::unique_ptr<LocalFile>, std::string>> CreateHiddenTemp(const std::string& target) {
  for (int attempt = 0;; attempt++) {
    std::string path = HiddenTempName(target);
    auto f = LocalFile::Open(path, O_RDWR | O_CREAT | O_EXCL, 0666);
    // O_EXCL makes the open fail when the name is taken, and only that failure leads to a new
    // name. Attempts run from 0 to 9, so the tenth failure is returned.
    if (f || f.error().code() != EEXIST || attempt > 8) {
      if (!f) return base::Fail(f.error());
      return std::make_pair(std::move(*f), path);
    }
  }
}

base::Status MkdirAllLocal(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return base::Fail(base::Error::FromErrno(ec.value(), "mkdir", path));
  return base::Ok();
}

base::Status SetLocalTimes(const std::string& path, TimePoint atime, TimePoint mtime) {
  // The order is fixed by utimensat: access time first, then modification time.
  timespec ts[2] = {kavel::ToTimespec(atime), kavel::ToTimespec(mtime)};
  if (::utimensat(AT_FDCWD, path.c_str(), ts, 0) != 0)
    return base::Fail(base::Error::FromErrno(errno, "chtimes", path));
  return base::Ok();
}

base::Status RemoveLocal(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return base::Fail(base::Error::FromErrno(errno, "remove", path));
  return base::Ok();
}

base::Status RenameLocal(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0)
    return base::Fail(base::Error::FromErrno(errno, "rename", from));
  return base::Ok();
}

namespace {

base::Result<bool> WalkLocalDir(const std::string& dir,
                                const std::function<bool(const std::string&, const LocalInfo&)>& visit) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return base::Fail(base::Error::FromErrno(errno, "open", dir));
  // The names are collected and the folder closed before any descent, so a deep tree does not hold
  // one open folder per level. Sorting is needed because readdir promises no order.
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) {
    std::string path = JoinSlash(dir, n);
    struct stat st {};
    // A link to a folder is reported as not a folder and so is not entered, which keeps a circular
    // link from trapping the walk.
    if (::lstat(path.c_str(), &st) != 0) return base::Fail(base::Error::FromErrno(errno, "lstat", path));
    LocalInfo info = FromStat(st);
    if (!visit(path, info)) return false;
    if (info.is_dir) {
      ASSIGN_OR_RETURN(bool go_on, WalkLocalDir(path, visit));
      if (!go_on) return false;
    }
  }
  return true;
}

}  // namespace

base::Status WalkLocal(const std::string& root,
                       const std::function<bool(const std::string&, const LocalInfo&)>& visit) {
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0) return base::Fail(base::Error::FromErrno(errno, "lstat", root));
  LocalInfo info = FromStat(st);
  // A stop asked for by the visitor counts as success, here and below.
  if (!visit(root, info) || !info.is_dir) return base::Ok();
  auto r = WalkLocalDir(root, visit);
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

base::Status CopyStream(kavel::Reader& src, kavel::Writer& dst) {
  kavel::CopyResult r = kavel::CopyContents(dst, src);
  if (!r.err.ok()) return base::Fail(r.err);
  return base::Ok();
}

}  // namespace skrivo::clients
