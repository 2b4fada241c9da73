// The SFTP file system's operations: each resolves its path, sends one request and logs.
#include <fcntl.h>
#include <libssh/libssh.h>
#include <libssh/sftp.h>
#include <sys/time.h>

#include <algorithm>

#include "kavel/kavel/cached_dir_reader.h"
#include "kavel/kavel/copy.h"
#include "kavel/kavel/listing.h"
#include "kavel/kavel/match.h"
#include "kavel/kavel/vfs_copy.h"
#include "kavel/kavel/vpath.h"
#include "kavel/localfs/local_transfer.h"
#include "kavel/sftpfs/sftp_file.h"
#include "kavel/sftpfs/sftp_fs.h"

namespace kavel::sftpfs {
namespace {

// Carries out file operations on an SFTP server through libssh. A typical operation calls
// ResolvePath, which yields the remote path, the entry's info and an error, checks permissions
// there or through s_.perms, then takes a connection from Cli() and sends its request. Where an
// entry is about to be created, a not-exist error is the expected result and the remote path in
// Resolved is still used. Files are opened through OpenRemote, on which the reader and writer
// transfers are built. Attributes and directory handles from libssh are owned here and must be
// freed by the code that got them.
constexpr auto kDebug = scribbet::SeverityDebug;
constexpr auto kError = scribbet::SeverityError;

timeval ToTimeval(Time t) {
  // Nanoseconds are cut down to microseconds, not rounded: 1999 ns becomes 1 µs.
  const timespec ts = ToTimespec(t);
  return timeval{ts.tv_sec, static_cast<suseconds_t>(ts.tv_nsec / 1000)};
}

// A request's outcome on a connection: Ok, or the connection's last error.
base::Status Done(int rc, const sftpconn::Connection& c) {
  // Has to be called right after the request, on the same connection, because a later request may
  // replace the last error.
  if (rc < 0) return base::Fail(c.LastError());
  return base::Ok();
}

}  // namespace

// ---- entries ----

base::Result<FileInfo> SftpFS::Stat(ContextRef, std::string_view path) {
  std::string p(path);
  if (HasWildcard(p)) p = SlashDir(p);  // a pattern stands for the directory it lists
  Resolved r = ResolvePath(p, {PermListDir});
  if (!r.ok()) {
    // A missing entry is logged at debug level only, as asking for one is an ordinary use of Stat;
    // other failures are logged as errors.
    L(IsNotExist(r.err) ? kDebug : kError, "Stat", "resolvePath", r.err, {LKV("name", path)});
    return base::Fail(r.err);
  }
  L(kDebug, "Stat", "stat", {}, {LKV("name", path)});
  // The info was already fetched while resolving, so no further request is sent.
  return *r.info;
}

base::Result<FileInfo> SftpFS::Lstat(ContextRef, std::string_view path) {
  std::string p(path);
  if (HasWildcard(p)) p = SlashDir(p);
  Resolved r = ResolvePath(p, {PermListDir});
  if (!r.ok()) {
    L(kError, "Lstat", "resolvePath", r.err, {LKV("name", path)});
    return base::Fail(r.err);
  }
  // Resolving only settles the permission and that the path exists. The answer comes from this
  // separate request, not from r.info as in Stat.
  auto info = RemoteStat(r.remote, false);
  if (!info) {
    L(kError, "Lstat", "Lstat", info.error(), {LKV("name", path)});
    return info;
  }
  L(kDebug, "Lstat", "lstat", {}, {LKV("name", path)});
  return info;
}

// Creating a directory that already exists succeeds, while an existing entry of another kind is
// ErrObjectNotDir. The right to create is checked first, so a caller without it learns nothing
// about what exists.
base::Status SftpFS::Mkdir(ContextRef ctx, std::string_view path) {
  if (auto ok = s_.perms->CheckPermsForContainer(path, {PermMakeDir}); !ok) {
    L(kError, "Mkdir", "CheckPermsForContainer", ok.error(), {LKV("name", path)});
    return ok;
  }
  Resolved r = ResolvePath(path, {});
  if (r.ok()) {
    if (r.info->IsDir()) return base::Ok();
    L(kError, "Mkdir", "info.IsDir", ErrObjectNotDir, {LKV("name", path)});
    return base::Fail(ErrObjectNotDir);
  }
  // Only a not-exist error lets the call go on; with any other error it is unknown whether the
  // path is free.
  if (!IsNotExist(r.err)) {
    L(kError, "Mkdir", "os.IsNotExist", r.err, {LKV("name", path)});
    return base::Fail(r.err);
  }
  auto c = Cli();
  // One level only: the server refuses this if the parent is missing. MkdirAll is the call that
  // makes parents.
  if (auto made = Done(sftp_mkdir(c->sftp(), r.remote.c_str(), 0755), *c); !made) {
    L(kError, "Mkdir", "cli.Mkdir", made.error(), {LKV("name", path)});
    return made;
  }
  L(kDebug, "Mkdir", "created", {}, {LKV("name", path)});
  (void)ctx;
  return base::Ok();
}

// Does the same checks as Mkdir, then creates the missing levels one by one. Levels made before a
// failure stay in place, and calling again carries on from them.
base::Status SftpFS::MkdirAll(ContextRef, std::string_view path) {
  if (auto ok = s_.perms->CheckPermsForContainer(path, {PermMakeDir}); !ok) {
    L(kError, "MkdirAll", "CheckPermsForContainer", ok.error(), {LKV("name", path)});
    return ok;
  }
  Resolved r = ResolvePath(path, {});
  if (r.ok()) {
    if (r.info->IsDir()) return base::Ok();
    L(kError, "MkdirAll", "info.IsDir", ErrObjectNotDir, {LKV("name", path)});
    return base::Fail(ErrObjectNotDir);
  }
  if (!IsNotExist(r.err)) {
    L(kError, "MkdirAll", "os.IsNotExist", r.err, {LKV("name", path)});
    return base::Fail(r.err);
  }
  auto c = Cli();
  // Parents have to come before their children here, because an SFTP mkdir creates a single level.
  // For /a/b/c with /a present, the first level is skipped and the other two are made.
  for (const std::string& level : NestedPaths(r.remote)) {
    // sftp_stat follows links, so a link to a directory counts as a directory and the walk goes on
    // through it.
    sftp_attributes a = sftp_stat(c->sftp(), level.c_str());
    if (a != nullptr) {
      // The kind is read out before the attributes are freed.
      const bool dir = InfoFromAttributes(a, level).IsDir();
      sftp_attributes_free(a);
      if (dir) continue;
      L(kError, "MkdirAll", "cli.MkdirAll", ErrObjectNotDir, {LKV("name", path)});
      return base::Fail(ErrObjectNotDir);
    }
    if (sftp_mkdir(c->sftp(), level.c_str(), 0755) < 0) {
      // Saved before the second stat, which would otherwise replace the error that has to be
      // reported.
      base::Error err = c->LastError();
      sftp_attributes again = sftp_stat(c->sftp(), level.c_str());  // made meanwhile by another
      if (again != nullptr) {
        sftp_attributes_free(again);
        continue;
      }
      L(kError, "MkdirAll", "cli.MkdirAll", err, {LKV("name", path)});
      return base::Fail(err);
    }
  }
  L(kDebug, "MkdirAll", "created", {}, {LKV("name", path)});
  return base::Ok();
}

// Deletes depth first, since the server removes only empty directories. The listing is read to
// memory and its handle closed before anything is deleted, so deep trees do not pile up open
// handles and deletions do not disturb a running listing. The first failure stops the walk, and
// entries already deleted stay deleted. It asks for no permission itself, so the caller must have
// checked.
base::Status SftpFS::RemoveTree(sftpconn::Connection& c, const std::string& remote) {
  sftp_dir dir = sftp_opendir(c.sftp(), remote.c_str());
  if (dir == nullptr) return base::Fail(c.LastError());
  std::vector<std::pair<std::string, bool>> entries;
  while (sftp_attributes a = sftp_readdir(c.sftp(), dir)) {
    std::string name = a->name ? a->name : "";
    // Without skipping "." and ".." the recursion would enter the same directory again or climb
    // into its parent.
    if (name != "." && name != ".." && !name.empty())
      entries.emplace_back(remote + "/" + name, InfoFromAttributes(a, name).IsDir());
    sftp_attributes_free(a);
  }
  sftp_closedir(dir);
  for (const auto& [child, is_dir] : entries) {
    // Listing attributes describe a link itself, not its target, so a link to a directory is
    // unlinked and what it points at is left alone.
    if (is_dir) {
      RETURN_IF_ERROR(RemoveTree(c, child));
    } else if (sftp_unlink(c.sftp(), child.c_str()) < 0) {
      return base::Fail(c.LastError());
    }
  }
  return Done(sftp_rmdir(c.sftp(), remote.c_str()), c);
}

// Removes an empty directory only; for one with content the server's refusal is returned.
// RemoveAll is the recursive form.
base::Status SftpFS::Rmdir(ContextRef, std::string_view path) {
  if (auto ok = s_.perms->CheckPermsForContainer(path, {PermDeleteDir}); !ok) {
    L(kError, "Rmdir", "CheckPermsForContainer", ok.error(), {LKV("name", path)});
    return ok;
  }
  Resolved r = ResolvePath(path, {});
  // A directory that is already gone counts as removed. This test must come before the general one
  // below, which would report it as an error.
  if (!r.ok() && IsNotExist(r.err)) return base::Ok();
  if (!r.ok()) {
    L(kError, "Rmdir", "resolvePath", r.err, {LKV("name", path)});
    return base::Fail(r.err);
  }
  if (!r.info->IsDir()) {
    L(kError, "Rmdir", "info.IsDir", ErrNotADirectory, {LKV("name", path)});
    return base::Fail(ErrNotADirectory);
  }
  auto c = Cli();
  if (auto done = Done(sftp_rmdir(c->sftp(), r.remote.c_str()), *c); !done) {
    L(kError, "Rmdir", "cli.RemoveDirectory", done.error(), {LKV("name", path)});
    return done;
  }
  L(kDebug, "Rmdir", "removed", {}, {LKV("name", path)});
  return base::Ok();
}

// Checks just as Rmdir does, including success for a missing path, but hands the directory to
// RemoveTree. The permission check has to stay ahead of that call, as RemoveTree does none.
base::Status SftpFS::RemoveAll(ContextRef, std::string_view path) {
  if (auto ok = s_.perms->CheckPermsForContainer(path, {PermDeleteDir}); !ok) {
    L(kError, "RemoveAll", "CheckPermsForContainer", ok.error(), {LKV("name", path)});
    return ok;
  }
  Resolved r = ResolvePath(path, {});
  if (!r.ok() && IsNotExist(r.err)) return base::Ok();
  if (!r.ok()) {
    L(kError, "RemoveAll", "resolvePath", r.err, {LKV("name", path)});
    return base::Fail(r.err);
  }
  if (!r.info->IsDir()) {
    L(kError, "RemoveAll", "info.IsDir", ErrNotADirectory, {LKV("name", path)});
    return base::Fail(ErrNotADirectory);
  }
  auto c = Cli();
  if (auto done = RemoveTree(*c, r.remote); !done) {
    L(kError, "RemoveAll", "cli.RemoveAll", done.error(), {LKV("name", path)});
    return done;
  }
  L(kDebug, "RemoveAll", "removed", {}, {LKV("name", path)});
  return base::Ok();
}

// Unlike Rmdir and RemoveAll, a missing path is an error here. Directories are refused with
// ErrNotAFile before any request to delete is sent.
base::Status SftpFS::Remove(ContextRef, std::string_view path) {
  if (auto ok = s_.perms->CheckPermsForContainer(path, {PermDeleteFile}); !ok) {
    L(kError, "Remove", "CheckPermsForContainer", ok.error(), {LKV("name", path)});
    return ok;
  }
  Resolved r = ResolvePath(path, {});
  if (!r.ok()) {
    L(kError, "Remove", "resolvePath", r.err, {LKV("name", path)});
    return base::Fail(r.err);
  }
  if (r.info->IsDir()) {
    L(kError, "Remove", "info.IsDir", ErrNotAFile, {LKV("name", path)});
    return base::Fail(ErrNotAFile);
  }
  auto c = Cli();
  if (auto done = Done(sftp_unlink(c->sftp(), r.remote.c_str()), *c); !done) {
    L(kError, "Remove", "cli.Remove", done.error(), {LKV("name", path)});
    return done;
  }
  L(kDebug, "Remove", "removed", {}, {LKV("name", path)});
  return base::Ok();
}

// The source must exist, while the target may be missing. The source's right depends on its kind,
// so it can only be checked after resolving; the target is checked separately. Both checks come
// before the request.
base::Status SftpFS::Rename(ContextRef, std::string_view old_path, std::string_view new_path) {
  auto fail = [&](std::string_view step, const base::Error& err) {
    L(kError, "Rename", step, err, {LKV("source", old_path), LKV("target", new_path)});
    return base::Fail(err);
  };
  Resolved src = ResolvePath(old_path, {});
  if (!src.ok()) return fail("resolvePath", src.err);
  Resolved dst = ResolvePath(new_path, {});
  // Not-exist is fine for the target, whose remote path is still used for the rename below.
  if (!dst.ok() && !IsNotExist(dst.err)) return fail("resolvePath", dst.err);
  const std::string source = NormaliseVirtualPath(old_path);
  const bool is_dir = src.info->IsDir();
  // A directory and a file need different rights: PermRenameDir for the one, PermRenameFile for
  // the other.
  if (auto ok = s_.perms->CheckPermsForContainer(source, {is_dir ? PermRenameDir : PermRenameFile}); !ok)
    return fail(is_dir ? "dir.CheckPermsForContainer" : "file.CheckPermsForContainer", ok.error());
  // The target is written like any new entry, so it is checked as one.
  if (auto ok = CheckWriteTarget(*s_.perms, NormaliseVirtualPath(new_path), is_dir, dst.ok() && !dst.info->IsDir()); !ok)
    return fail("target.CheckPerms", ok.error());
  // The last argument of the target check above was true only if the target is an existing
  // non-directory: renaming a.txt onto an existing b.txt gives true, onto a free name gives false.
  auto c = Cli();
  if (auto done = Done(sftp_rename(c->sftp(), src.remote.c_str(), dst.remote.c_str()), *c); !done)
    return fail("cli.Rename", done.error());
  L(kDebug, "Rename", "renamed", {}, {LKV("source", source), LKV("target", new_path)});
  return base::Ok();
}

base::Status SftpFS::Symlink(ContextRef, std::string_view target, std::string_view link) {
  auto fail = [&](std::string_view step, const base::Error& err, std::string_view name) {
    L(kError, "Symlink", step, err, {LKV("name", name), LKV("linkName", link)});
    return base::Fail(err);
  };
  Resolved t = ResolvePath(target, {PermSymlink});
  // A missing target gets its own error, so it is not mistaken for a problem with the link's path.
  if (!t.ok()) return fail("resolvePath", IsNotExist(t.err) ? ErrSymlinkTargetMissing : t.err, target);
  // Where the link is made needs the same right as what it points at.
  Resolved l = ResolvePath(link, {PermSymlink});
  // Success in resolving is the failure case: the link's name is taken. Only a not-exist error
  // shows that the name is free.
  if (l.ok()) return fail("linkName.resolvePath", ErrSymlinkNameExists, link);
  if (!IsNotExist(l.err)) return fail("os.IsNotExist", l.err, link);
  auto c = Cli();
  // The order matters: first what the link points at, then where the link is made. The link stores
  // the resolved remote path, not the virtual one.
  if (auto done = Done(sftp_symlink(c->sftp(), t.remote.c_str(), l.remote.c_str()), *c); !done)
    return fail("cli.Symlink", done.error(), target);
  L(kDebug, "Symlink", "created", {}, {LKV("name", target), LKV("linkName", link)});
  return base::Ok();
}

// Resolves without asking for a right, because which one is needed, PermEditDirMeta or
// PermEditFileMeta, depends on the kind of entry. Chmod and Chtimes work the same way.
base::Status SftpFS::Chown(ContextRef, std::string_view path, int uid, int gid) {
  Resolved r = ResolvePath(path, {});
  if (!r.ok()) {
    L(kError, "Chown", "resolvePath", r.err, {LKV("name", path)});
    return base::Fail(r.err);
  }
  const bool dir = r.info->IsDir();
  if (auto ok = s_.perms->CheckPermsForContainer(path, {dir ? PermEditDirMeta : PermEditFileMeta}); !ok) {
    L(kError, "Chown", dir ? "dir.CheckPerms" : "file.CheckPerms", ok.error(), {LKV("name", path)});
    return ok;
  }
  auto c = Cli();
  // The casts keep the bit pattern, so -1 is sent as 4294967295. Whether that has a special
  // meaning is up to the server.
  if (auto done = Done(sftp_chown(c->sftp(), r.remote.c_str(), static_cast<uid_t>(static_cast<uint32_t>(uid)),
                                  static_cast<gid_t>(static_cast<uint32_t>(gid))),
                       *c);
      !done) {
    L(kError, "Chown", "cli.Chown", done.error(), {LKV("name", path)});
    return done;
  }
  L(kDebug, "Chown", "chowned", {}, {LKV("name", path)});
  return base::Ok();
}

base::Status SftpFS::Chmod(ContextRef, std::string_view path, FileMode mode) {
  Resolved r = ResolvePath(path, {});
  if (!r.ok()) {
    L(kError, "Chmod", "resolvePath", r.err, {LKV("name", path)});
    return base::Fail(r.err);
  }
  const bool dir = r.info->IsDir();
  if (auto ok = s_.perms->CheckPermsForContainer(path, {dir ? PermEditDirMeta : PermEditFileMeta}); !ok) {
    L(kError, "Chmod", dir ? "dir.CheckPerms" : "file.CheckPerms", ok.error(), {LKV("name", path)});
    return ok;
  }
  auto c = Cli();
  // PosixPermBits turns the portable FileMode into the bits that go over the wire.
  if (auto done = Done(sftp_chmod(c->sftp(), r.remote.c_str(), PosixPermBits(mode)), *c); !done) {
    L(kError, "Chmod", "cli.Chmod", done.error(), {LKV("name", path)});
    return done;
  }
  L(kDebug, "Chmod", "chmoded", {}, {LKV("name", path)});
  return base::Ok();
}

base::Status SftpFS::Chtimes(ContextRef, std::string_view path, Time atime, Time mtime) {
  Resolved r = ResolvePath(path, {});
  if (!r.ok()) {
    L(kError, "Chtimes", "resolvePath", r.err, {LKV("name", path)});
    return base::Fail(r.err);
  }
  const bool dir = r.info->IsDir();
  if (auto ok = s_.perms->CheckPermsForContainer(path, {dir ? PermEditDirMeta : PermEditFileMeta}); !ok) {
    L(kError, "Chtimes", dir ? "dir.CheckPerms" : "file.CheckPerms", ok.error(), {LKV("name", path)});
    return ok;
  }
  // libssh expects the access time first and the modification time second; swapping them would
  // still compile.
  timeval times[2] = {ToTimeval(atime), ToTimeval(mtime)};
  auto c = Cli();
  if (auto done = Done(sftp_utimes(c->sftp(), r.remote.c_str(), times), *c); !done) {
    L(kError, "Chtimes", "cli.Chtimes", done.error(), {LKV("name", path)});
    return done;
  }
  L(kDebug, "Chtimes", "chtimed", {}, {LKV("name", path)});
  return base::Ok();
}

base::Status SftpFS::Truncate(ContextRef, std::string_view path, int64_t size) {
  // Changing the length alters existing content, so the overwrite right is required, and a missing
  // file is an error, not created.
  Resolved r = ResolvePath(path, {PermOverwrite});
  if (!r.ok()) {
    L(kError, "Truncate", "resolvePath", r.err, {LKV("name", path)});
    return base::Fail(r.err);
  }
  if (r.info->IsDir()) {
    L(kError, "Truncate", "info.IsDir", ErrNotAFile, {LKV("name", path)});
    return base::Fail(ErrNotAFile);
  }
  sftp_attributes_struct attr{};
  // The flag tells the server which fields to apply. With only the size flagged, the zeroed owner,
  // mode and times are ignored and stay as they are on the server.
  attr.flags = SSH_FILEXFER_ATTR_SIZE;
  attr.size = static_cast<uint64_t>(size);
  auto c = Cli();
  if (auto done = Done(sftp_setstat(c->sftp(), r.remote.c_str(), &attr), *c); !done) {
    L(kError, "Truncate", "cli.Truncate", done.error(), {LKV("name", path)});
    return done;
  }
  L(kDebug, "Truncate", "truncated", {}, {LKV("name", path)});
  return base::Ok();
}

// ---- contents ----

base::Result<FilePtr> SftpFS::OpenRemote(const std::string& remote, int flags, int64_t offset) {
  auto c = Cli();
  // The append bit is taken out of the flags sent to libssh and passed to SftpFile instead, which
  // also gets the start offset; the open request itself carries neither. 0666 is the mode asked
  // for if the file is created.
  sftp_file f = sftp_open(c->sftp(), remote.c_str(), flags & ~OpenAppend, 0666);
  if (f == nullptr) return base::Fail(c->LastError());
  // The file takes the handle together with the connection it was opened on, since an SFTP handle
  // is valid only in its own session.
  return FilePtr(new SftpFile(c, f, SlashBase(remote), offset, (flags & OpenAppend) != 0));
}

base::Result<FilePtr> SftpFS::Open(ContextRef, std::string_view path, int64_t offset) {
  Resolved r = ResolvePath(path, {PermDownload});
  if (!r.ok()) {
    L(kError, "Open", "resolvePath", r.err, {LKV("name", path)});
    return base::Fail(r.err);
  }
  if (r.info->IsDir()) {
    L(kError, "Open", "info.IsDir", ErrNotAFile, {LKV("name", path)});
    return base::Fail(ErrNotAFile);
  }
  // A negative offset is treated as the start of the file: -5 becomes 0.
  auto f = OpenRemote(r.remote, O_RDONLY, offset > 0 ? offset : 0);
  if (!f) {
    L(kError, "Open", "cli.Open", f.error(), {LKV("name", path)});
    return f;
  }
  L(kDebug, "Open", "opened", {}, {LKV("name", path)});
  return f;
}

base::Result<FilePtr> SftpFS::OpenFile(ContextRef, std::string_view path, int flags) {
  // The rights depend on the flags, so opening for reading and opening for writing may need
  // different ones.
  Resolved r = ResolvePath(path, OpenFilePerms(flags));
  // Not-exist is let through because the flags may ask for creation. If they do not, the server
  // refuses the open below and that error is returned.
  if (!r.ok() && !IsNotExist(r.err)) {
    L(kError, "OpenFile", "resolvePath", r.err, {LKV("name", path)});
    return base::Fail(r.err);
  }
  if (r.ok() && r.info->IsDir()) {
    L(kError, "OpenFile", "info.IsDir", ErrNotAFile, {LKV("name", path)});
    return base::Fail(ErrNotAFile);
  }
  auto f = OpenRemote(r.remote, flags, 0);
  if (!f) {
    L(kError, "OpenFile", "cli.OpenFile", f.error(), {LKV("name", path)});
    return f;
  }
  L(kDebug, "OpenFile", "opened", {}, {LKV("name", path)});
  return f;
}

// A shortcut for copies that skips ResolvePath and goes straight to the open. Null only says that
// the file was not opened this way: no reason is given and nothing is logged. It creates no parent
// directory, so a missing one also ends in null.
FilePtr SftpFS::OpenCopyTargetAtOnce(ContextRef, std::string_view path) {
  // The checks of MkdirAll on the parent and of OpenFile on the target, in that order.
  if (!s_.perms->CheckPermsForContainer(SlashDir(path), {PermMakeDir})) return nullptr;
  const std::string v = NormaliseVirtualPath(path);
  // The rights are those for the same flags that are used in the open; the two uses of
  // OpenCopyTarget must stay in step.
  if (!s_.perms->CheckPerms(v, OpenFilePerms(OpenCopyTarget))) return nullptr;
  auto f = OpenRemote(RemotePath(v), OpenCopyTarget, 0);
  if (!f) return nullptr;
  // Logged under the name OpenFile, so the log shows the same entry as for a normal open.
  L(kDebug, "OpenFile", "opened", {}, {LKV("name", path)});
  return std::move(*f);
}

base::Result<DirReaderPtr> SftpFS::ReadDir(ContextRef, std::string_view path) {
  const Time start = std::chrono::system_clock::now();
  std::string dir(path), pattern;
  if (HasGlobMeta(dir)) {
    pattern = SlashBase(dir);
    dir = SlashDir(dir);
  }
  Resolved r = ResolvePath(dir, {PermListDir});
  if (!r.ok()) {
    L(kError, "ReadDir", "resolvePath", r.err, {LKV("name", path)}, start);
    return base::Fail(r.err);
  }
  if (!r.info->IsDir()) {
    L(kError, "ReadDir", "info.IsDir", ErrNotADirectory, {LKV("name", path)}, start);
    return base::Fail(ErrNotADirectory);
  }
  auto c = Cli();
  std::vector<FileInfo> entries;
  sftp_dir d = sftp_opendir(c->sftp(), r.remote.c_str());
  // From here on err alone carries the outcome, so a failed open and a broken listing share one
  // error path below.
  base::Error err = d == nullptr ? c->LastError() : base::Error();
  if (d != nullptr) {
    while (sftp_attributes a = sftp_readdir(c->sftp(), d)) {
      std::string name = a->name ? a->name : "";
      if (name != "." && name != ".." && !name.empty()) entries.push_back(InfoFromAttributes(a, name));
      sftp_attributes_free(a);
    }
    // sftp_readdir returns null both at the end and on failure; only the end-of-directory mark
    // tells them apart. Without this test a listing cut short would pass as complete. It must come
    // before the close, which frees the handle.
    if (sftp_dir_eof(d) != 1) err = c->LastError();
    sftp_closedir(d);
  }
  if (!err.ok()) {
    // Two entries are logged on failure: one under the reader's name with the remote path, and one
    // under ReadDir with the caller's path.
    Log(kError, "vfs-sftpfs-dir", "newSftpFsDirReader", "cli.ReadDir", err, start, 0, 0, {LKV("path", r.remote)});
    L(kError, "ReadDir", "ReadDir", err, {LKV("name", path)}, start);
    return base::Fail(err);
  }
  // The reader works from entries held in memory, so the server's directory handle is already
  // closed when the caller starts reading.
  auto reader = std::make_unique<CachedDirReader>("vfs-sftpfs-dir", LogCallback(), std::move(entries));
  FilterDirReaderByGlob(*reader, pattern);
  // Counted after filtering, so the log shows what the caller gets, not the size of the directory.
  L(kDebug, "ReadDir", "done", {}, {LKV("name", path), LKV("count", reader->Count())}, start);
  return DirReaderPtr(std::move(reader));
}

// Adds up file sizes below one directory. Subdirectories are only noted while listing and walked
// after the handle is closed, so one handle at a time is open however deep the tree is. With files
// of 100 and 50 bytes and a subdirectory holding 30, the result is 180; the directories' own sizes
// are not counted.
base::Result<int64_t> SftpFS::WalkSize(sftpconn::Connection& c, const std::string& remote) {
  sftp_dir d = sftp_opendir(c.sftp(), remote.c_str());
  if (d == nullptr) return base::Fail(c.LastError());
  int64_t total = 0;
  std::vector<std::string> dirs;
  while (sftp_attributes a = sftp_readdir(c.sftp(), d)) {
    std::string name = a->name ? a->name : "";
    if (name != "." && name != ".." && !name.empty()) {
      FileInfo info = InfoFromAttributes(a, name);  // listing attributes do not follow links
      // A link to a directory is not a directory here, so it adds its own size and is never
      // entered. That also keeps links that form a loop from trapping the walk.
      if (info.IsDir())
        dirs.push_back(remote + "/" + name);
      else
        total += info.Size();
    }
    sftp_attributes_free(a);
  }
  // Both the end mark and the error are read before closing, since the close frees the handle and
  // may change the last error. An incomplete listing fails the call instead of giving too small a
  // total.
  const bool whole = sftp_dir_eof(d) == 1;
  base::Error err = whole ? base::Error() : c.LastError();
  sftp_closedir(d);
  if (!whole) return base::Fail(err);
  for (const auto& sub : dirs) {
    // One unreadable subdirectory fails the whole sum; no partial total is returned.
    ASSIGN_OR_RETURN(int64_t n, WalkSize(c, sub));
    total += n;
  }
  return total;
}

// Accepts only directories. PermListDir is asked for once, on the starting path, and WalkSize then
// descends without further checks.
base::Result<int64_t> SftpFS::TreeSize(ContextRef, std::string_view path) {
  Resolved r = ResolvePath(path, {PermListDir});
  if (!r.ok()) {
    L(kError, "TreeSize", "resolvePath", r.err, {LKV("name", path)});
    return base::Fail(r.err);
  }
  if (!r.info->IsDir()) {
    L(kError, "TreeSize", "info.IsDir", ErrNotADirectory, {LKV("name", path)});
    return base::Fail(ErrNotADirectory);
  }
  auto c = Cli();
  auto total = WalkSize(*c, r.remote);
  if (!total) {
    L(kError, "TreeSize", "walker.Err", total.error(), {LKV("name", path)});
    return total;
  }
  L(kDebug, "TreeSize", "size", {}, {LKV("name", path), LKV("size", *total)});
  return total;
}

// Log entries here carry the remote path, not the caller's path as in the other operations, and
// the debug entry is written before the request goes out.
base::Result<VfsStats> SftpFS::StatVFS(ContextRef, std::string_view path) {
  Resolved r = ResolvePath(path, {});
  if (!r.ok()) {
    L(kError, "StatVFS", "resolvePath", r.err, {LKV("path", r.remote)});
    return base::Fail(r.err);
  }
  L(kDebug, "StatVFS", "cli.StatVFS", {}, {LKV("path", r.remote)});
  auto c = Cli();
  sftp_statvfs_t st = sftp_statvfs(c->sftp(), r.remote.c_str());
  if (st == nullptr) return base::Fail(c->LastError());
  // The values are copied out before the libssh structure is freed, so the result does not depend
  // on it.
  VfsStats out{st->f_bsize, st->f_frsize, st->f_blocks, st->f_bfree, st->f_bavail, st->f_files,
               st->f_ffree, st->f_favail, st->f_fsid,   st->f_flag,  st->f_namemax};
  sftp_statvfs_free(st);
  return out;
}

base::Result<int64_t> SftpFS::GetFreeSpace(ContextRef ctx, std::string_view path) {
  Resolved r = ResolvePath(path, {});
  if (!r.ok()) {
    L(kError, "GetFreeSpace", "resolvePath", r.err, {LKV("dirName", path)});
    return base::Fail(r.err);
  }
  // StatVFS resolves the path a second time; the resolve above makes path errors appear in the log
  // under GetFreeSpace with the caller's path.
  ASSIGN_OR_RETURN(VfsStats st, StatVFS(ctx, path));
  // bavail counts the blocks open to ordinary users, in units of frsize, not bsize: 1000 blocks of
  // 4096 bytes give 4096000 bytes.
  const int64_t free = static_cast<int64_t>(st.bavail * st.frsize);
  L(kDebug, "GetFreeSpace", "freeSpace", {}, {LKV("dirName", path), LKV("freeSpace", free)});
  return free;
}

// Fails for every path and algorithm without contacting the server, so callers that need a hash
// must read the content themselves.
base::Result<std::string> SftpFS::Hash(ContextRef, std::string_view path, std::string_view, int64_t, int64_t) {
  L(kError, "Hash", "unsupported", ErrNotSupportedByVFS, {LKV("name", path)});
  return base::Fail(ErrNotSupportedByVFS);
}

// ---- transfers ----

base::Status SftpFS::ImportFile(std::string_view local_path, std::string_view vfs_path) {
  // The local side is handled by localfs, which gets this file system as the target.
  return localfs::ImportLocalFile(*this, local_path, vfs_path);
}

// Writes the reader's content to a remote file, making missing parent directories and replacing an
// existing file. The byte count goes into the log even when the copy fails midway.
base::Status SftpFS::ImportFromReader(Reader& r, std::string_view vfs_path) {
  const Time start = std::chrono::system_clock::now();
  auto fail = [&](std::string_view step, const base::Error& err, int64_t n = 0) {
    L(kError, "ImportFromReader", step, err, {LKV("targetVfsFilePath", vfs_path)}, start, 0, n);
    return base::Fail(err);
  };
  Resolved res = ResolvePath(vfs_path, {PermUpload});
  // A missing target is the normal case for an upload; res.remote then still names where the file
  // will go.
  if (!res.ok() && !IsNotExist(res.err)) return fail("resolvePath", res.err);
  if (res.ok() && res.info->IsDir()) return fail("info.IsDir", ErrNotAFile);
  // These remote paths name a directory, not a file that could be created.
  if (res.remote.empty() || res.remote == "/" || res.remote == "." || res.remote == "..")
    return fail("remPath", ErrNotAFile);
  // Replacing a file also needs the overwrite code.
  if (res.ok()) {
    if (auto ok = s_.perms->CheckPerms(NormaliseVirtualPath(vfs_path), {PermUpload, PermOverwrite}); !ok)
      return fail("CheckPerms", ok.error());
  }
  {
    // The inner scope lets go of this connection reference before OpenRemote takes its own.
    auto c = Cli();
    // Goes through the parents of the target only, not the target itself, which must become a
    // file. A level that already exists is left as it is.
    for (const std::string& level : NestedPaths(SlashDir(res.remote))) {
      if (level == "/") continue;
      sftp_attributes a = sftp_stat(c->sftp(), level.c_str());
      if (a != nullptr) {
        sftp_attributes_free(a);
        continue;
      }
      if (sftp_mkdir(c->sftp(), level.c_str(), 0755) < 0) return fail("os.MkdirAll", c->LastError());
    }
  }
  auto f = OpenRemote(res.remote, O_WRONLY | O_CREAT | O_TRUNC, 0);
  if (!f) return fail("cli.Create", f.error());
  CopyResult copied = CopyContents(**f, r);
  // Closed before either result is looked at, so the handle is released when the copy fails too.
  // The copy's error is reported ahead of the close error, being the earlier cause.
  auto closed = (*f)->Close();
  if (!copied.err.ok()) return fail("io.Copy", copied.err, copied.n);
  // The last writes are confirmed at close: a failed close is a failed import.
  if (!closed) return fail("f.Close", closed.error(), copied.n);
  L(kDebug, "ImportFromReader", "imported", {}, {LKV("targetVfsFilePath", vfs_path)}, start, 0, copied.n);
  return base::Ok();
}

base::Status SftpFS::ExportFile(std::string_view vfs_path, std::string_view local_path) {
  return localfs::ExportLocalFile(*this, vfs_path, local_path);
}

// Streams a remote file into w, which is left open for the caller. Bytes copied before an error
// have already reached the writer, and their number is logged.
base::Status SftpFS::ExportToWriter(std::string_view vfs_path, Writer& w) {
  const Time start = std::chrono::system_clock::now();
  auto fail = [&](std::string_view step, const base::Error& err, int64_t n = 0) {
    L(kError, "ExportToWriter", step, err, {LKV("vfsFilePath", vfs_path)}, start, n, 0);
    return base::Fail(err);
  };
  Resolved r = ResolvePath(vfs_path, {PermDownload});
  if (!r.ok()) return fail("resolvePath", r.err);
  if (r.info->IsDir()) return fail("info.IsDir", ErrNotAFile);
  auto f = OpenRemote(r.remote, O_RDONLY, 0);
  if (!f) return fail("cli.Open", f.error());
  // The result of the close that follows is ignored: the file was opened for reading, so no
  // written data can be lost there.
  CopyResult copied = CopyContents(w, **f);
  (void)(*f)->Close();
  if (!copied.err.ok()) return fail("io.Copy", copied.err, copied.n);
  L(kDebug, "ExportToWriter", "exported", {}, {LKV("vfsFilePath", vfs_path)}, start, copied.n, 0);
  return base::Ok();
}

base::Status SftpFS::CopyToVFS(std::string_view path, VirtualFS& target, std::string_view target_path) {
  // Copy and move share one helper; the final argument is what tells them apart, false here and
  // true in MoveToVFS.
  return CopyOrMoveToVFS(*this, path, target, target_path, false);
}

base::Status SftpFS::MoveToVFS(std::string_view path, VirtualFS& target, std::string_view target_path) {
  return CopyOrMoveToVFS(*this, path, target, target_path, true);
}

}  // namespace kavel::sftpfs
