/*
 * Replaces files, renames them and creates folders, with an fsync after each step that must last.
 * WriteFileDurably has StageFile write and sync a temporary file, then CommitStaged rename it into
 * place and sync the folder. The order matters: a name must not reach the disk before the data it
 * refers to.
 */
#include "nakku/durable_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace nakku {
namespace {

std::string FolderOf(const std::string& path) {
  // A bare name such as "state" has an empty parent, which open could not use; "." stands for the
  // same folder.
  std::string parent = std::filesystem::path(path).parent_path().string();
  return parent.empty() ? std::string(".") : parent;
}

}  // namespace

base::Status WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::Error::FromErrno(errno, "write", path));
    // After 4 of 10 bytes are written, the next round starts at the fifth.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return base::Ok();
}

base::Status SyncDescriptor(int fd, const std::string& path) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return base::Fail(base::Error::FromErrno(errno, "fsync", path));
  }
  return base::Ok();
}

base::Status SyncPath(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::Error::FromErrno(errno, "open", path));
  base::Status st = SyncDescriptor(fd, path);
  ::close(fd);
  return st;
}

base::Status SyncParentFolder(const std::string& path) {
  const std::string folder = FolderOf(path);
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::Error::FromErrno(errno, "open", folder));
  base::Status st = SyncDescriptor(fd, folder);
  ::close(fd);
  return st;
}

base::Result<std::string> StageFile(const std::string& path, std::string_view data, mode_t mode) {
  // For "/a/state" this is "/a/.state.tmp-XXXXXX", whose last six characters mkostemp replaces in
  // place. The shared folder matters because rename cannot cross file systems.
  std::string staged =
      (std::filesystem::path(FolderOf(path)) / ("." + std::filesystem::path(path).filename().string() + ".tmp-XXXXXX"))
          .string();
  const int fd = ::mkostemp(staged.data(), O_CLOEXEC);
  if (fd < 0) return base::Fail(base::Error::FromErrno(errno, "open", path));
  base::Status st = base::Ok();
  // mkostemp creates the file for its owner only; fchmod sets the wanted mode and, unlike
  // creation, ignores the umask.
  if (::fchmod(fd, mode) != 0) st = base::Fail(base::Error::FromErrno(errno, "chmod", path));
  if (st) st = WriteAll(fd, data, path);
  if (st) st = SyncDescriptor(fd, path);
  // Closes on every path, but a close error counts only if no earlier step failed, so the first
  // cause is the one reported.
  if (::close(fd) != 0 && st) st = base::Fail(base::Error::FromErrno(errno, "close", path));
  if (!st) {
    ::unlink(staged.c_str());
    return base::Fail(st.error());
  }
  return staged;
}

base::Status CommitStaged(const std::string& staged, const std::string& path) {
  if (::rename(staged.c_str(), path.c_str()) != 0) {
    // Saved because unlink may overwrite errno.
    const int err = errno;
    ::unlink(staged.c_str());
    return base::Fail(base::Error::FromErrno(err, "rename", path));
  }
  // If this fails, path already holds the new content; the error means only that the rename may
  // not survive a power cut.
  return SyncParentFolder(path);
}

base::Status RenameDurably(const std::string& from, const std::string& to) {
  RETURN_IF_ERROR(SyncPath(from));
  if (::rename(from.c_str(), to.c_str()) != 0) return base::Fail(base::Error::FromErrno(errno, "rename", to));
  RETURN_IF_ERROR(SyncParentFolder(to));
  if (FolderOf(from) != FolderOf(to)) RETURN_IF_ERROR(SyncParentFolder(from));
  return base::Ok();
}

base::Status WriteFileDurably(const std::string& path, std::string_view data, mode_t mode) {
  ASSIGN_OR_RETURN(std::string staged, StageFile(path, data, mode));
  return CommitStaged(staged, path);
}

base::Status MakeFoldersDurably(const std::string& path, mode_t mode) {
  std::filesystem::path at;
  for (const auto& part : std::filesystem::path(path)) {
    // For "/a/b" this takes the values "/", "/a" and "/a/b", so each parent exists before its
    // child is made.
    at /= part;
    const std::string s = at.string();
    if (::mkdir(s.c_str(), mode) == 0) {
      if (::chmod(s.c_str(), mode) != 0) return base::Fail(base::Error::FromErrno(errno, "chmod", s));
      RETURN_IF_ERROR(SyncParentFolder(s));
      continue;
    }
    const int err = errno;
    struct stat st {};
    // stat follows links, so a link to a folder is accepted as a folder.
    if (err == EEXIST && ::stat(s.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return base::Fail(base::Error::FromErrno(err == EEXIST ? ENOTDIR : err, "mkdir", s));
  }
  return base::Ok();
}

}  // namespace nakku
