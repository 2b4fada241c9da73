// Entries, directories and metadata of the local file system.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>

#include "kavel/kavel/match.h"
#include "kavel/kavel/statvfs.h"
#include "kavel/kavel/vpath.h"
#include "kavel/localfs/local_dir_reader.h"
#include "kavel/localfs/local_fs.h"
#include "kavel/localfs/os_util.h"
#include "nakku/path.h"

namespace kavel::localfs {

namespace {

// Carries out the path-based operations of LocalFS. A virtual path goes through ResolvePath, which
// yields an OS path, the entry's info and an error, and the system call then works on that OS
// path. Permission codes are either handed to ResolvePath or checked on the entry's container, and
// where the code depends on the entry being a file or a directory, resolving has to come first. A
// missing path is an error for most operations but the expected case for a new directory, a rename
// target and a link name. Failures go back to the caller, usually after a log entry that names the
// failed step.
constexpr auto kDebug = scribbet::SeverityDebug;
constexpr auto kError = scribbet::SeverityError;

// The virtual path of a rename source as the container test sees it.
std::string CleanedVirtual(std::string_view path) {
  // The result starts with a slash, so relative and absolute spellings meet the same permission
  // rules: "a/b" becomes "/a/b", and "." becomes "/".
  std::string p = CleanSlashPath(path);
  if (p == ".") return "/";
  if (p[0] != '/') p = "/" + p;
  return p;
}

}  // namespace

base::Result<FileInfo> LocalFS::Stat(ContextRef, std::string_view path) {
  std::string name(path);
  if (HasWildcard(name)) name = SlashDir(name);
  Resolved r = ResolvePath(name, false, {PermListDir});
  if (!r.ok()) {
    // A missing path is logged at debug level here, whereas Lstat logs it as an error. The tests
    // hold both levels in place.
    L(IsNotExist(r.err) ? kDebug : kError, "Stat", "resolvePath", r.err, {LKV("name", name)});
    return base::Fail(r.err);
  }
  L(kDebug, "Stat", "stat", {}, {LKV("name", name)});
  return r.info;
}

base::Result<FileInfo> LocalFS::Lstat(ContextRef, std::string_view path) {
  std::string name(path);
  if (HasWildcard(name)) name = SlashDir(name);
  // The second argument makes ResolvePath stop at a final link, so the info describes the link
  // itself and not its target.
  Resolved r = ResolvePath(name, true, {PermListDir});
  if (!r.ok()) {
    L(kError, "Lstat", "resolvePath", r.err, {LKV("name", name)});
    return base::Fail(r.err);
  }
  L(kDebug, "Lstat", "lstat", {}, {LKV("name", name)});
  return r.info;
}

base::Result<std::string> LocalFS::ListingTarget(std::string_view path) {
  std::string dir(path);
  std::string pattern;
  // This test is wider than HasWildcard: a "[" splits the path as well. "/dir/[ab]" becomes "/dir"
  // and "/[ab]", which then goes through the root check below because it holds neither "*" nor
  // "?".
  if (HasGlobMeta(path)) {
    dir = SlashDir(path);
    pattern = "/" + SlashBase(path);
  }
  // The directory part alone is resolved, so the list permission and the directory check apply to
  // it and not to the pattern.
  Resolved r = ResolvePath(dir, false, {PermListDir});
  if (!r.ok()) {
    L(kError, "ReadDir", "resolvePath", r.err, {LKV("name", path)});
    return base::Fail(r.err);
  }
  if (!r.info.IsDir()) {
    L(kError, "ReadDir", "info.IsDir", ErrNotADirectory, {LKV("name", path)});
    return base::Fail(ErrNotADirectory);
  }
  // A pattern without "*" or "?" names one entry that the reader lists whole: through a link
  // (or "..") it must not lead out of the root.
  if (!pattern.empty() && !HasWildcard(pattern)) {
    auto real = RealPathAllowMissing(r.os_path + pattern);
    if (real && !nakku::IsLocalPathInsideRoot(real_root_, *real)) {
      L(kError, "ReadDir", "IsPathInsideRoot", ErrOutsideRoot, {LKV("name", path)});
      return base::Fail(ErrOutsideRoot);
    }
  }
  return r.os_path + pattern;
}

base::Result<DirReaderPtr> LocalFS::ReadDir(ContextRef, std::string_view path) {
  // Taken before the path is resolved, so the time logged with "done" covers resolving as well as
  // reading.
  const Time start = std::chrono::system_clock::now();
  ASSIGN_OR_RETURN(std::string target, ListingTarget(path));
  auto reader = NewLocalFsDirReader(LogCallback(), target);
  if (!reader) {
    L(kError, "ReadDir", "NewLocalFsDirReader", reader.error(), {LKV("name", path)}, start);
    return base::Fail(reader.error());
  }
  L(kDebug, "ReadDir", "done", {}, {LKV("name", path), LKV("count", (*reader)->Count())}, start);
  return std::move(*reader);
}

// Shared by Mkdir and MkdirAll. The container's permission is checked before the disk is looked
// at, so even a directory that already exists needs the make-directory code. An existing directory
// then counts as success, and an existing entry of another kind is an error.
base::Status LocalFS::MkdirImpl(std::string_view path, bool all) {
  const std::string_view op = all ? "MkdirAll" : "Mkdir";
  if (auto ok = CheckContainerPerms(path, {PermMakeDir}); !ok) {
    L(kError, op, "checkContainerPerms", ok.error(), {LKV("name", path)});
    return ok;
  }
  Resolved r = ResolvePath(path, false, {});
  if (!r.ok()) {
    // Creation goes ahead only for a missing entry whose OS path is known. Other errors, such as a
    // failed lookup, are returned unchanged.
    if (!IsNotExist(r.err) || r.os_path.empty()) return base::Fail(r.err);
    base::Status made;
    if (all) {
      // MkdirAllOS also creates missing parents, while the plain mkdir below fails with ENOENT if
      // the parent is absent. In mkdir the umask takes bits away from 0755.
      made = MkdirAllOS(r.os_path, 0755);
    } else if (::mkdir(r.os_path.c_str(), 0755) != 0) {
      made = base::Fail(base::Error::FromErrno(errno, "mkdir", r.os_path));
    }
    if (!made) {
      L(kError, op, all ? "os.MkdirAll" : "os.Mkdir", made.error(), {LKV("name", path)});
      return made;
    }
    L(kDebug, op, "created", {}, {LKV("name", path)});
    return base::Ok();
  }
  if (r.info.IsDir()) return base::Ok();
  L(kError, op, "info.IsDir", ErrMkdirTargetNotDir, {LKV("name", path)});
  return base::Fail(ErrMkdirTargetNotDir);
}

base::Status LocalFS::Mkdir(ContextRef, std::string_view path) { return MkdirImpl(path, false); }
base::Status LocalFS::MkdirAll(ContextRef, std::string_view path) { return MkdirImpl(path, true); }

// Shared by Rmdir and RemoveAll. A missing path is an error for both, unlike
// std::filesystem::remove_all, which accepts it.
base::Status LocalFS::RemoveDirImpl(std::string_view path, bool all) {
  const std::string_view op = all ? "RemoveAll" : "Rmdir";
  if (auto ok = CheckContainerPerms(path, {PermDeleteDir}); !ok) {
    L(kError, op, "checkContainerPerms", ok.error(), {LKV("name", path)});
    return ok;
  }
  Resolved r = ResolvePath(path, false, {}, /*acts_on_entry=*/true);
  if (!r.ok()) {
    L(kError, op, "resolvePath", r.err, {LKV("name", path)});
    return base::Fail(r.err);
  }
  // The permission was checked as delete-directory before the type was known. Without this test
  // RemoveAll could delete a plain file for a user who lacks the delete-file code.
  if (!r.info.IsDir()) {
    L(kError, op, "info.IsDir", ErrNotADirectory, {LKV("name", path)});
    return base::Fail(ErrNotADirectory);
  }
  base::Status removed;
  if (all) {
    // Links inside the tree are removed as entries and their targets stay untouched. The rmdir
    // branch refuses a directory that still has entries.
    removed = RemoveAllOS(r.os_path);
  } else if (::rmdir(r.os_path.c_str()) != 0) {
    removed = base::Fail(base::Error::FromErrno(errno, "remove", r.os_path));
  }
  if (!removed) {
    L(kError, op, all ? "os.RemoveAll" : "os.Remove", removed.error(), {LKV("name", path)});
    return removed;
  }
  L(kDebug, op, "removed", {}, {LKV("name", path)});
  return base::Ok();
}

base::Status LocalFS::Rmdir(ContextRef, std::string_view path) { return RemoveDirImpl(path, false); }
base::Status LocalFS::RemoveAll(ContextRef, std::string_view path) { return RemoveDirImpl(path, true); }

base::Status LocalFS::Remove(ContextRef, std::string_view path) {
  if (auto ok = CheckContainerPerms(path, {PermDeleteFile}); !ok) {
    L(kError, "Remove", "checkContainerPerms", ok.error(), {LKV("name", path)});
    return ok;
  }
  Resolved r = ResolvePath(path, false, {}, /*acts_on_entry=*/true);
  if (!r.ok()) {
    L(kError, "Remove", "resolvePath", r.err, {LKV("name", path)});
    return base::Fail(r.err);
  }
  // The counterpart of the test in RemoveDirImpl: the delete-file code must not serve to remove a
  // directory.
  if (r.info.IsDir()) {
    L(kError, "Remove", "info.IsDir", ErrNotAFile, {LKV("name", path)});
    return base::Fail(ErrNotAFile);
  }
  if (::unlink(r.os_path.c_str()) != 0) {
    auto err = base::Error::FromErrno(errno, "remove", r.os_path);
    L(kError, "Remove", "os.Remove", err, {LKV("name", path)});
    return base::Fail(err);
  }
  L(kDebug, "Remove", "removed", {}, {LKV("name", path)});
  return base::Ok();
}

// Resolves both ends, checks the source's container, then the target's, and touches the disk after
// that, so a refused rename leaves both sides as they were.
base::Status LocalFS::Rename(ContextRef, std::string_view old_path, std::string_view new_path) {
  constexpr std::string_view op = "Rename";
  Resolved src = ResolvePath(old_path, false, {}, /*acts_on_entry=*/true);
  if (!src.ok()) {
    L(kError, op, "resolvePath", src.err, {LKV("source", old_path)});
    return base::Fail(src.err);
  }
  Resolved dst = ResolvePath(new_path, false, {});
  // A missing target is the normal case for a new name. Its OS path is still used by the rename
  // below although the result is not ok.
  if (!dst.ok() && !IsNotExist(dst.err)) {
    L(kError, op, "resolvePath", dst.err, {LKV("target", new_path)});
    return base::Fail(dst.err);
  }
  const std::string source = CleanedVirtual(old_path);
  const bool is_dir = src.info.IsDir();
  if (auto ok = CheckContainerPerms(source, {is_dir ? PermRenameDir : PermRenameFile}); !ok) {
    L(kError, op, "checkContainerPerms", ok.error(), {LKV("source", source)});
    return ok;
  }
  // The target is written like any other: a new file needs the upload code, a file replaced
  // also the overwrite code, a directory the make-directory code on its container.
  {
    const std::string target = CleanedVirtual(new_path);
    // The last argument is true when an existing non-directory would be replaced. Moving a file
    // onto "/dst/existing.txt" passes false and true, so the overwrite code is needed; moving it
    // to a free name passes false twice and the upload code is enough.
    base::Status ok = CheckWriteTarget(*perms_, target, is_dir, dst.ok() && !dst.info.IsDir());
    if (!ok) {
      L(kError, op, "CheckPerms", ok.error(), {LKV("source", source), LKV("target", new_path)});
      return ok;
    }
  }
  if (::rename(src.os_path.c_str(), dst.os_path.c_str()) != 0) {
    // errno is saved first because building the message allocates and may change it, and the EXDEV
    // test below still needs the value.
    const int e = errno;
    auto err = base::Error::FromErrno(e, "rename", src.os_path + " " + dst.os_path);
    if (e == EXDEV) {
      // Another file system below the root: copy, then remove the source.
      if (auto copied = CopyTreeOS(src.os_path, dst.os_path); !copied) {
        L(kError, op, "copy.Copy", copied.error(), {LKV("source", source), LKV("target", new_path)});
        return copied;
      }
      // Reached after a successful copy. If the copy fails, the return above leaves the source in
      // place.
      return RemoveAllOS(src.os_path);
    }
    L(kError, op, "os.Rename", err, {LKV("source", source), LKV("target", new_path)});
    return base::Fail(err);
  }
  L(kDebug, op, "renamed", {}, {LKV("source", source), LKV("target", new_path)});
  return base::Ok();
}

// The target must exist and grant the symlink code, and the link's name must be free. The link
// stores the target's resolved OS path, not the virtual path the caller gave.
base::Status LocalFS::Symlink(ContextRef, std::string_view target, std::string_view link) {
  constexpr std::string_view op = "Symlink";
  Resolved name = ResolvePath(target, false, {PermSymlink});
  if (!name.ok()) {
    // A missing target gets an error of its own, so callers can tell it from other resolve
    // failures.
    const base::Error err = IsNotExist(name.err) ? ErrSymlinkTargetMissing : name.err;
    L(kError, op, "name.resolvePath", err, {LKV("name", target)});
    return base::Fail(err);
  }
  // Resolved without following a final link, so a dangling link counts as a taken name. If it were
  // followed, it would look missing.
  Resolved ln = ResolvePath(link, true, {});
  if (ln.ok()) {
    L(kError, op, "linkName.resolvePath", ErrSymlinkNameExists, {LKV("name", link)});
    return base::Fail(ErrSymlinkNameExists);
  }
  if (!IsNotExist(ln.err) || ln.os_path.empty()) {
    L(kError, op, "linkName.resolvePath", ln.err, {LKV("name", link)});
    return base::Fail(ln.err);
  }
  if (::symlink(name.os_path.c_str(), ln.os_path.c_str()) != 0) {
    auto err = base::Error::FromErrno(errno, "symlink", name.os_path + " " + ln.os_path);
    L(kError, op, "os.Symlink", err, {LKV("name", target), LKV("linkName", link)});
    return base::Fail(err);
  }
  L(kDebug, op, "created", {}, {LKV("name", target), LKV("linkName", link)});
  return base::Ok();
}

// The entry is resolved before the permission check because its type picks the code. A missing
// path is therefore reported as missing, whatever the permissions are. As chown defines it, an id
// of -1 leaves that owner or group unchanged.
base::Status LocalFS::Chown(ContextRef, std::string_view path, int uid, int gid) {
  Resolved r = ResolvePath(path, false, {});
  if (!r.ok()) {
    L(kError, "Chown", "resolvePath", r.err, {LKV("name", path)});
    return base::Fail(r.err);
  }
  if (auto ok = CheckContainerPerms(path, {r.info.IsDir() ? PermEditDirMeta : PermEditFileMeta}); !ok) {
    L(kError, "Chown", "CheckPerms", ok.error(), {LKV("name", path)});
    return ok;
  }
  if (::chown(r.os_path.c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(gid)) != 0) {
    auto err = base::Error::FromErrno(errno, "chown", r.os_path);
    L(kError, "Chown", "os.Chown", err, {LKV("name", path)});
    return base::Fail(err);
  }
  L(kDebug, "Chown", "chowned", {}, {LKV("name", path)});
  return base::Ok();
}

base::Status LocalFS::Chmod(ContextRef, std::string_view path, FileMode mode) {
  Resolved r = ResolvePath(path, false, {});
  if (!r.ok()) {
    L(kError, "Chmod", "resolvePath", r.err, {LKV("name", path)});
    return base::Fail(r.err);
  }
  if (auto ok = CheckContainerPerms(path, {r.info.IsDir() ? PermEditDirMeta : PermEditFileMeta}); !ok) {
    L(kError, "Chmod", "CheckPerms", ok.error(), {LKV("name", path)});
    return ok;
  }
  // The umask plays no part in chmod, so the permission bits land as given: 0444 yields exactly
  // 0444.
  if (::chmod(r.os_path.c_str(), PosixPermBits(mode)) != 0) {
    auto err = base::Error::FromErrno(errno, "chmod", r.os_path);
    L(kError, "Chmod", "os.Chmod", err, {LKV("name", path)});
    return base::Fail(err);
  }
  L(kDebug, "Chmod", "chmoded", {}, {LKV("name", path)});
  return base::Ok();
}

base::Status LocalFS::Chtimes(ContextRef, std::string_view path, Time atime, Time mtime) {
  Resolved r = ResolvePath(path, false, {});
  if (!r.ok()) {
    L(kError, "Chtimes", "resolvePath", r.err, {LKV("name", path)});
    return base::Fail(r.err);
  }
  if (auto ok = CheckContainerPerms(path, {r.info.IsDir() ? PermEditDirMeta : PermEditFileMeta}); !ok) {
    L(kError, "Chtimes", "CheckPerms", ok.error(), {LKV("name", path)});
    return ok;
  }
  // utimensat expects the access time first and the modification time second.
  const timespec times[2] = {ToTimespec(atime), ToTimespec(mtime)};
  if (::utimensat(AT_FDCWD, r.os_path.c_str(), times, 0) != 0) {
    auto err = base::Error::FromErrno(errno, "chtimes", r.os_path);
    L(kError, "Chtimes", "os.Chtimes", err, {LKV("name", path)});
    return base::Fail(err);
  }
  L(kDebug, "Chtimes", "chtimed", {}, {LKV("name", path)});
  return base::Ok();
}

base::Status LocalFS::Truncate(ContextRef, std::string_view path, int64_t size) {
  // The overwrite code goes to ResolvePath with the file's own path, so a rule set on the file
  // itself takes effect here.
  Resolved r = ResolvePath(path, false, {PermOverwrite});
  if (!r.ok()) {
    L(kError, "Truncate", "resolvePath", r.err, {LKV("name", path)});
    return base::Fail(r.err);
  }
  if (r.info.IsDir()) {
    L(kError, "Truncate", "info.IsDir", ErrNotAFile, {LKV("name", path)});
    return base::Fail(ErrNotAFile);
  }
  // A size beyond the current end extends the file with zero bytes, and a negative size fails with
  // EINVAL.
  if (::truncate(r.os_path.c_str(), size) != 0) {
    auto err = base::Error::FromErrno(errno, "truncate", r.os_path);
    L(kError, "Truncate", "os.Truncate", err, {LKV("name", path)});
    return base::Fail(err);
  }
  L(kDebug, "Truncate", "truncated", {}, {LKV("name", path)});
  return base::Ok();
}

// Asks for no permission code, but the path must resolve.
base::Result<int64_t> LocalFS::GetFreeSpace(ContextRef, std::string_view path) {
  Resolved r = ResolvePath(path, false, {});
  if (!r.ok()) {
    L(kError, "GetFreeSpace", "resolvePath", r.err, {LKV("dirName", path)});
    return base::Fail(r.err);
  }
  struct statvfs st {};
  if (::statvfs(r.os_path.c_str(), &st) != 0) {
    auto err = base::Error::FromErrno(errno, "statvfs", r.os_path);
    L(kError, "GetFreeSpace", "disk.Usage", err, {LKV("dirName", path)});
    return base::Fail(err);
  }
  // statvfs counts blocks in units of f_frsize; f_bsize stands in where that field is zero. With
  // 1000 free blocks of 4096 bytes the result is 4096000.
  const uint64_t unit = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
  // f_bavail leaves out blocks reserved for privileged users. The cast comes before the
  // multiplication so that the product is computed in 64 bits.
  const uint64_t free_bytes = uint64_t(st.f_bavail) * unit;
  L(kDebug, "GetFreeSpace", "free", {}, {LKV("dirName", path), LKV("free", free_bytes)});
  return static_cast<int64_t>(free_bytes);
}

base::Result<VfsStats> LocalFS::StatVFS(ContextRef, std::string_view path) {
  Resolved r = ResolvePath(path, false, {});
  if (!r.ok()) {
    // Log entries of this method carry the OS path, where the other methods here log the virtual
    // one.
    L(kError, "StatVFS", "resolvePath", r.err, {LKV("path", r.os_path)});
    return base::Fail(r.err);
  }
  auto stats = GetStatVFSforLocalFS(r.os_path);
  if (!stats) {
    L(kError, "StatVFS", "GetStatVFSforLocalFS", stats.error(), {LKV("path", r.os_path)});
    return base::Fail(stats.error());
  }
  L(kDebug, "StatVFS", "statvfs", {}, {LKV("path", r.os_path)});
  return *stats;
}

}  // namespace kavel::localfs
