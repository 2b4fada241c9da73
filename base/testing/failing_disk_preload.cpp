// Test support: a library to preload (LD_PRELOAD) into a program so that its disk fails under
// it while it runs, as a disk whose power went does.
//
// FAILING_DISK_DIR names a folder, FAILING_DISK_FLAG a file. From the first call after the
// flag file exists on, every call that would change a file of the file system holding the
// folder fails with EIO: writes, syncs, allocations, truncations, opens for writing or
// creating, renames, links, removals and new folders. Reads, files of other file systems
// (pipes, sockets, other mounts) and the program's standard output and error (which tell
// the test how it ended) are left alone. Calls the C library makes inside itself (the
// buffered writes of stdio) do not pass through here.
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <string>

namespace {

std::atomic<bool> cut{false};
std::atomic<dev_t> cut_dev{0};

// Whether the disk has failed: once the flag file is seen, for good.
bool Cut() {
  if (cut.load(std::memory_order_acquire)) return true;
  const char* flag = ::getenv("FAILING_DISK_FLAG");
  const char* dir = ::getenv("FAILING_DISK_DIR");
  if (flag == nullptr || dir == nullptr || ::access(flag, F_OK) != 0) return false;
  struct stat st {};
  if (::stat(dir, &st) != 0) return false;
  cut_dev.store(st.st_dev);
  cut.store(true, std::memory_order_release);
  return true;
}

bool FdOnDisk(int fd) {
  if (fd == STDOUT_FILENO || fd == STDERR_FILENO || !Cut()) return false;
  struct stat st {};
  return ::fstat(fd, &st) == 0 && st.st_dev == cut_dev.load();
}

// path (from dirfd), or the folder that would hold it when it does not exist.
bool PathOnDisk(int dirfd, const char* path) {
  if (!Cut() || path == nullptr) return false;
  struct stat st {};
  if (::fstatat(dirfd, path, &st, AT_SYMLINK_NOFOLLOW) == 0) return st.st_dev == cut_dev.load();
  std::string parent(path);
  const size_t slash = parent.find_last_of('/');
  parent = slash == std::string::npos ? "." : slash == 0 ? "/" : parent.substr(0, slash);
  return ::fstatat(dirfd, parent.c_str(), &st, 0) == 0 && st.st_dev == cut_dev.load();
}

template <typename F>
F Next(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

int Refuse() {
  errno = EIO;
  return -1;
}

bool Writing(int flags) {
  return (flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC)) != 0;
}

mode_t ModeOf(int flags, va_list ap) {
  return (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(ap, int)) : 0;
}

}  // namespace

extern "C" {

#define FD_CALL(ret, name, params, args, fd)             \
  ret name params {                                      \
    static const auto next = Next<ret(*) params>(#name); \
    if (FdOnDisk(fd)) return static_cast<ret>(Refuse()); \
    return next args;                                    \
  }
#define PATH_CALL(ret, name, params, args, dirfd, path)             \
  ret name params {                                                 \
    static const auto next = Next<ret(*) params>(#name);            \
    if (PathOnDisk(dirfd, path)) return static_cast<ret>(Refuse()); \
    return next args;                                               \
  }

FD_CALL(ssize_t, write, (int fd, const void* b, size_t n), (fd, b, n), fd)
FD_CALL(ssize_t, writev, (int fd, const struct iovec* v, int n), (fd, v, n), fd)
FD_CALL(ssize_t, pwrite, (int fd, const void* b, size_t n, off_t o), (fd, b, n, o), fd)
FD_CALL(ssize_t, pwrite64, (int fd, const void* b, size_t n, off64_t o), (fd, b, n, o), fd)
FD_CALL(ssize_t, pwritev, (int fd, const struct iovec* v, int n, off_t o), (fd, v, n, o), fd)
FD_CALL(int, fsync, (int fd), (fd), fd)
FD_CALL(int, fdatasync, (int fd), (fd), fd)
FD_CALL(int, syncfs, (int fd), (fd), fd)
FD_CALL(int, sync_file_range, (int fd, off64_t o, off64_t n, unsigned int f), (fd, o, n, f), fd)
FD_CALL(int, fallocate, (int fd, int m, off_t o, off_t n), (fd, m, o, n), fd)
FD_CALL(int, fallocate64, (int fd, int m, off64_t o, off64_t n), (fd, m, o, n), fd)
FD_CALL(int, posix_fallocate, (int fd, off_t o, off_t n), (fd, o, n), fd)
FD_CALL(int, ftruncate, (int fd, off_t n), (fd, n), fd)
FD_CALL(int, ftruncate64, (int fd, off64_t n), (fd, n), fd)
FD_CALL(ssize_t, copy_file_range, (int in, off64_t* io, int out, off64_t* oo, size_t n, unsigned int f),
        (in, io, out, oo, n, f), out)
FD_CALL(ssize_t, sendfile, (int out, int in, off_t* o, size_t n), (out, in, o, n), out)
PATH_CALL(int, truncate, (const char* p, off_t n), (p, n), AT_FDCWD, p)
PATH_CALL(int, unlink, (const char* p), (p), AT_FDCWD, p)
PATH_CALL(int, unlinkat, (int d, const char* p, int f), (d, p, f), d, p)
PATH_CALL(int, rmdir, (const char* p), (p), AT_FDCWD, p)
PATH_CALL(int, mkdir, (const char* p, mode_t m), (p, m), AT_FDCWD, p)
PATH_CALL(int, mkdirat, (int d, const char* p, mode_t m), (d, p, m), d, p)
PATH_CALL(int, rename, (const char* a, const char* b), (a, b), AT_FDCWD, a)
PATH_CALL(int, renameat, (int d, const char* a, int e, const char* b), (d, a, e, b), d, a)
PATH_CALL(int, renameat2, (int d, const char* a, int e, const char* b, unsigned int f), (d, a, e, b, f), d, a)
PATH_CALL(int, link, (const char* a, const char* b), (a, b), AT_FDCWD, b)
PATH_CALL(int, linkat, (int d, const char* a, int e, const char* b, int f), (d, a, e, b, f), e, b)
PATH_CALL(int, symlink, (const char* a, const char* b), (a, b), AT_FDCWD, b)
PATH_CALL(int, creat, (const char* p, mode_t m), (p, m), AT_FDCWD, p)

#define OPEN_CALL(name, atname)                                                  \
  int name(const char* p, int flags, ...) {                                      \
    static const auto next = Next<int (*)(const char*, int, ...)>(#name);        \
    va_list ap;                                                                  \
    va_start(ap, flags);                                                         \
    const mode_t mode = ModeOf(flags, ap);                                       \
    va_end(ap);                                                                  \
    if (Writing(flags) && PathOnDisk(AT_FDCWD, p)) return Refuse();              \
    return next(p, flags, mode);                                                 \
  }                                                                              \
  int atname(int d, const char* p, int flags, ...) {                             \
    static const auto next = Next<int (*)(int, const char*, int, ...)>(#atname); \
    va_list ap;                                                                  \
    va_start(ap, flags);                                                         \
    const mode_t mode = ModeOf(flags, ap);                                       \
    va_end(ap);                                                                  \
    if (Writing(flags) && PathOnDisk(d, p)) return Refuse();                     \
    return next(d, p, flags, mode);                                              \
  }

OPEN_CALL(open, openat)
OPEN_CALL(open64, openat64)

}  // extern "C"
