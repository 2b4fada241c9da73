/*
 * Wraps the system calls for paths, folder trees, descriptors and file replacement, turning errno
 * into base errors. The tree functions look at entries with lstat, so links are removed, copied or
 * counted as links and not followed, and they stop at the first error. Reads and writes repeat
 * after EINTR, and writes go on until the whole buffer is out. ReplaceFile writes under a
 * temporary name: Open first, then write to its descriptor, then Commit, while Abort or the
 * destructor drops the attempt.
 */
#include "kavel/localfs/os_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

#include "nakku/durable_file.h"
#include "nakku/path.h"

namespace kavel::localfs {

namespace {

// "/a/b" gives "/a", "/a" gives "/" and "a" gives ".". The last two are their own parents, which
// recursive callers must stop at.
std::string Parent(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string Base(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Resolves the longest part that exists and appends the missing names: if only "/r" exists,
// "/r/new/x" becomes the real path of "/r" plus "/new/x". The depth counts dangling links
// followed, not folders climbed, and ends a chain of more than 40.
base::Result<std::string> RealPathDepth(const std::string& path, int depth) {
  if (depth > 40) return base::Fail(base::Error::FromErrno(ELOOP, "realpath", path));
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (real) return std::string(real.get());
  // Only a missing element may be worked around; a refused folder or a loop of links is a real
  // error.
  if (errno != ENOENT) return base::Fail(base::Error::FromErrno(errno, "realpath", path));
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    // A dangling link: whatever is created through it lands at its target.
    std::string target(PATH_MAX, '\0');
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return base::Fail(base::Error::FromErrno(errno, "readlink", path));
    target.resize(static_cast<size_t>(n));
    // A relative target starts from the folder of the link: "../x" in the link "/r/l" becomes
    // "/r/../x" before cleaning.
    if (target.empty() || target[0] != '/') target = Parent(path) + "/" + target;
    return RealPathDepth(nakku::CleanLocalPath(target), depth + 1);
  }
  // Nothing is left to climb to here; going on would call the function with the same path forever.
  if (path == "/" || path.empty() || path == ".") return base::Fail(base::Error::FromErrno(ENOENT, "realpath", path));
  ASSIGN_OR_RETURN(std::string parent, RealPathDepth(Parent(path), depth));
  return nakku::CleanLocalPath(parent + "/" + Base(path));
}

// The names in a directory, without "." and "..", in the order the system gives them.
base::Result<std::vector<std::string>> DirNames(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return base::Fail(base::Error::FromErrno(errno, "open", dir));
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart, so it
    // is cleared before each call.
    errno = 0;
    dirent* e = ::readdir(d);
    if (e == nullptr) break;
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  // Saved because closedir may change errno.
  const int read_err = errno;
  ::closedir(d);
  if (read_err != 0) return base::Fail(base::Error::FromErrno(read_err, "readdirent", dir));
  return names;
}

// The name lies in the folder of the final file, which keeps the later rename within one folder.
// "/r/f" becomes "/r/.f.", 16 hex digits and ".tmp". Within a process the counter makes the names
// differ; the seed and the process id set processes apart.
std::string TempName(const std::string& final_path) {
  static std::atomic<uint64_t> counter{0};
  static const uint64_t seed = std::random_device{}();
  const uint64_t n = seed ^ (counter.fetch_add(1) * 0x9E3779B97F4A7C15ull) ^ static_cast<uint64_t>(::getpid());
  return Parent(final_path) + "/." + Base(final_path) + "." + fmt::format("{:016x}", n) + ".tmp";
}

base::Status CopyFileOS(const std::string& src, const std::string& dst, const struct stat& st) {
  const int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return base::Fail(base::Error::FromErrno(errno, "open", src));
  FdCloser cin{in};
  const int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 07777);
  if (out < 0) return base::Fail(base::Error::FromErrno(errno, "open", dst));
  FdCloser cout{out};
  off_t left = st.st_size;
  while (left > 0) {
    // Null offsets make the call use and advance the positions of both descriptors. The fallback
    // below can therefore carry on from where this stopped, even after some data was copied.
    const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, static_cast<size_t>(std::min<off_t>(left, 1 << 30)), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP) {
        // Fall back to plain reads and writes.
        std::vector<char> buf(1 << 20);
        for (;;) {
          const ssize_t r = ::read(in, buf.data(), buf.size());
          if (r < 0 && errno == EINTR) continue;
          if (r < 0) return base::Fail(base::Error::FromErrno(errno, "read", src));
          if (r == 0) break;
          for (ssize_t w = 0; w < r;) {
            const ssize_t k = ::write(out, buf.data() + w, static_cast<size_t>(r - w));
            if (k < 0 && errno == EINTR) continue;
            if (k < 0) return base::Fail(base::Error::FromErrno(errno, "write", dst));
            w += k;
          }
        }
        break;
      }
      return base::Fail(base::Error::FromErrno(errno, "copy_file_range", dst));
    }
    // The source became shorter than st said; what there was has been copied.
    if (n == 0) break;
    left -= n;
  }
  ::fchmod(out, st.st_mode & 07777);
  // Set after the data, because writing would move the modification time again.
  const timespec times[2] = {st.st_atim, st.st_mtim};
  if (::futimens(out, times) != 0) return base::Fail(base::Error::FromErrno(errno, "utimes", dst));
  const int fd = cout.fd;
  // Taken from the closer so that the close below can report its error and the descriptor is not
  // closed twice.
  cout.fd = -1;
  if (::close(fd) != 0) return base::Fail(base::Error::FromErrno(errno, "close", dst));
  return base::Ok();
}

}  // namespace

FdCloser::~FdCloser() {
  if (fd >= 0) ::close(fd);
}

base::Result<std::string> RealPathAllowMissing(const std::string& path) { return RealPathDepth(path, 0); }

// Works from the deepest folder up to the first that exists, then creates on the way back: for
// "/r/a/b" with only "/r" present it makes "a" and then "b". A link to a folder counts as a
// folder, since stat follows it.
base::Status MkdirAllOS(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return base::Ok();
    return base::Fail(base::Error::FromErrno(ENOTDIR, "mkdir", path));
  }
  const std::string parent = Parent(path);
  if (parent != path && parent != "." && parent != "/") RETURN_IF_ERROR(MkdirAllOS(parent, mode));
  if (::mkdir(path.c_str(), mode) != 0) {
    // Kept because the stat below may overwrite errno.
    const int e = errno;
    // Another thread may have made it in between.
    if (e == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return base::Ok();
    return base::Fail(base::Error::FromErrno(e, "mkdir", path));
  }
  return base::Ok();
}

base::Status RemoveAllOS(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // A path that is already gone counts as removed, here and at the unlink and rmdir below, so
    // another process deleting the same tree does no harm.
    if (errno == ENOENT) return base::Ok();
    return base::Fail(base::Error::FromErrno(errno, "lstat", path));
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::Fail(base::Error::FromErrno(errno, "unlinkat", path));
    return base::Ok();
  }
  // The names are read in full and the folder handle closed before anything is deleted, so the
  // deletions do not disturb the listing and deep trees do not pile up open handles.
  ASSIGN_OR_RETURN(std::vector<std::string> names, DirNames(path));
  for (const auto& n : names) RETURN_IF_ERROR(RemoveAllOS(path + "/" + n));
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT) return base::Fail(base::Error::FromErrno(errno, "unlinkat", path));
  return base::Ok();
}

base::Status CopyTreeOS(const std::string& src, const std::string& dst) {
  struct stat st {};
  if (::lstat(src.c_str(), &st) != 0) return base::Fail(base::Error::FromErrno(errno, "lstat", src));
  if (S_ISLNK(st.st_mode)) {
    std::string target(PATH_MAX, '\0');
    const ssize_t n = ::readlink(src.c_str(), target.data(), target.size());
    if (n < 0) return base::Fail(base::Error::FromErrno(errno, "readlink", src));
    target.resize(static_cast<size_t>(n));
    // The target text is copied unchanged, so a relative link then resolves from its new place.
    if (::symlink(target.c_str(), dst.c_str()) != 0) return base::Fail(base::Error::FromErrno(errno, "symlink", dst));
    const timespec times[2] = {st.st_atim, st.st_mtim};
    ::utimensat(AT_FDCWD, dst.c_str(), times, AT_SYMLINK_NOFOLLOW);
    return base::Ok();
  }
  if (S_ISREG(st.st_mode)) return CopyFileOS(src, dst, st);
  if (!S_ISDIR(st.st_mode)) return base::Fail(base::Errorf("copy {}: not a regular file, directory or link", src));

  // The folder starts with owner rights and gets its real mode after its contents; a source folder
  // of mode 0555 could otherwise not be filled. An existing destination folder is merged into.
  if (::mkdir(dst.c_str(), 0700) != 0 && errno != EEXIST) return base::Fail(base::Error::FromErrno(errno, "mkdir", dst));
  ASSIGN_OR_RETURN(std::vector<std::string> names, DirNames(src));
  for (const auto& n : names) RETURN_IF_ERROR(CopyTreeOS(src + "/" + n, dst + "/" + n));
  ::chmod(dst.c_str(), st.st_mode & 07777);
  // Adding entries changes the folder's modification time, so the times are set last.
  const timespec times[2] = {st.st_atim, st.st_mtim};
  if (::utimensat(AT_FDCWD, dst.c_str(), times, 0) != 0) return base::Fail(base::Error::FromErrno(errno, "utimes", dst));
  return base::Ok();
}

base::Result<int64_t> TreeSizeOS(const std::string& dir) {
  ASSIGN_OR_RETURN(std::vector<std::string> names, DirNames(dir));
  // Sorting makes the order of the walk, and so which error is met first, independent of the file
  // system.
  std::sort(names.begin(), names.end());
  int64_t sum = 0;
  for (const auto& n : names) {
    const std::string p = dir + "/" + n;
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return base::Fail(base::Error::FromErrno(errno, "lstat", p));
    if (S_ISDIR(st.st_mode)) {
      // A folder that cannot be read fails the whole sum; no partial size is returned.
      ASSIGN_OR_RETURN(int64_t sub, TreeSizeOS(p));
      sum += sub;
    } else {
      sum += st.st_size;
    }
  }
  return sum;
}

IOResult FdReader::Read(std::span<uint8_t> buf) {
  // A read into an empty buffer returns 0, which would look like the end of the file below.
  if (buf.empty()) return {};
  for (;;) {
    const ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n > 0) return {static_cast<size_t>(n), {}};
    if (n == 0) return {0, ErrEOF};
    if (errno != EINTR) return {0, base::Error::FromErrno(errno, "read", path_)};
  }
}

IOResult FdWriter::Write(std::span<const uint8_t> buf) {
  size_t done = 0;
  while (done < buf.size()) {
    const ssize_t n = ::write(fd_, buf.data() + done, buf.size() - done);
    if (n >= 0) {
      done += static_cast<size_t>(n);
    } else if (errno != EINTR) {
      // The part written before the error still counts towards the next writeback.
      wrote(done);
      return {done, base::Error::FromErrno(errno, "write", path_)};
    }
  }
  wrote(done);
  return {done, {}};
}

void FdWriter::wrote(size_t n) {
  constexpr uint64_t kWritebackEvery = uint64_t{8} << 20;
  // fetch_add returns the old count, hence the added n. With a limit of 8 MiB, a first write of 5
  // MiB returns here and a second one brings the count to 10 MiB and starts the writeback.
  if (!start_writeback_ || unstarted_.fetch_add(n, std::memory_order_relaxed) + n < kWritebackEvery) return;
  unstarted_.store(0, std::memory_order_relaxed);
  // Only a start: the data is durable once the file is synced, as before. A failure here
  // (an unsupported file system) leaves it all to that sync.
  (void)::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
}

IOResult PwriteAll(int fd, std::span<const uint8_t> buf, int64_t offset, const std::string& path) {
  size_t done = 0;
  while (done < buf.size()) {
    // pwrite leaves the descriptor's position alone, so the offset has to move on by what is
    // already written.
    const ssize_t n = ::pwrite(fd, buf.data() + done, buf.size() - done, offset + static_cast<int64_t>(done));
    if (n >= 0) {
      done += static_cast<size_t>(n);
    } else if (errno != EINTR) {
      return {done, base::Error::FromErrno(errno, "write", path)};
    }
  }
  return {done, {}};
}

IOResult FdWriter::WriteAt(std::span<const uint8_t> buf, int64_t offset) {
  IOResult r = PwriteAll(fd_, buf, offset, path_);
  wrote(r.n);
  return r;
}

// After a Commit this does nothing, as both the descriptor and the temporary name have been
// cleared.
ReplaceFile::~ReplaceFile() { Abort(); }

base::Status ReplaceFile::Open(const std::string& final_path) {
  final_ = final_path;
  struct stat lst {};
  // The rename in Commit would replace a link itself, so the final name is moved to where the link
  // leads, even if nothing exists there yet.
  if (::lstat(final_path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
    ASSIGN_OR_RETURN(final_, RealPathAllowMissing(final_path));
  }
  struct stat st {};
  const bool exists = ::stat(final_.c_str(), &st) == 0;
  if (exists && S_ISDIR(st.st_mode)) return base::Fail(base::Error::FromErrno(EISDIR, "open", final_));
  // Replacing by rename needs only the directory's write right: keep the file's own say.
  if (exists && ::faccessat(AT_FDCWD, final_.c_str(), W_OK, AT_EACCESS) != 0) {
    return base::Fail(base::Error::FromErrno(errno, "open", final_));
  }
  // O_EXCL refuses a name already taken, and only that case is worth another name; other errors
  // end the loop at once.
  for (int attempt = 0; attempt < 10; ++attempt) {
    tmp_ = TempName(final_);
    fd_ = ::open(tmp_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd_ >= 0 || errno != EEXIST) break;
  }
  if (fd_ < 0) {
    const int e = errno;
    // Without this Abort would unlink the name, which after EEXIST is a file of someone else.
    tmp_.clear();
    return base::Fail(base::Error::FromErrno(e, "open", final_));
  }
  if (exists) {
    // Keep what the replaced file had; an owner we may not give stays ours.
    ::fchmod(fd_, st.st_mode & 07777);
    if (::fchown(fd_, st.st_uid, st.st_gid) != 0) { /* not permitted: keep our own */ }
  }
  return base::Ok();
}

// The new content is synced before it replaces the old and the folder after, so that a power
// cut leaves the old file or the new one, never an empty one under the final name.
base::Status ReplaceFile::Commit() {
  const int fd = fd_;
  // Cleared first so that a later Abort cannot close the same number again, which might by then
  // belong to another file.
  fd_ = -1;
  base::Status st = fd >= 0 ? nakku::SyncDescriptor(fd, final_) : base::Ok();
  // The close runs even after a failed sync, but its error is kept only if the sync went well, so
  // the first failure is the one reported.
  if (fd >= 0 && ::close(fd) != 0 && st) st = base::Fail(base::Error::FromErrno(errno, "close", final_));
  if (!st) {
    ::unlink(tmp_.c_str());
    tmp_.clear();
    return st;
  }
  if (::rename(tmp_.c_str(), final_.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp_.c_str());
    tmp_.clear();
    return base::Fail(base::Error::FromErrno(e, "rename", final_));
  }
  tmp_.clear();
  // The new file is already in place at this point; an error means only that the folder's sync
  // failed, not that the old content is back.
  return nakku::SyncParentFolder(final_);
}

// May be called repeatedly: each part clears its own marker, so a second call, or the destructor
// after it, finds nothing to do.
void ReplaceFile::Abort() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (!tmp_.empty()) {
    ::unlink(tmp_.c_str());
    tmp_.clear();
  }
}

}  // namespace kavel::localfs
