// File access, import, export and copies between file systems.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "kavel/kavel/copy.h"
#include "kavel/kavel/vfs_copy.h"
#include "kavel/kavel/vpath.h"
#include "kavel/localfs/local_file.h"
#include "kavel/localfs/local_fs.h"
#include "kavel/localfs/os_util.h"
#include "nakku/path.h"

namespace kavel::localfs {

namespace {

// Moves file content between this file system, plain local paths, readers and writers, and other
// file systems. ImportFile feeds ImportFromReader and ExportFile feeds ExportToWriter; where these
// write a local file they go through a ReplaceFile, so the target changes only at Commit.
// WriteImport and ReadExport are the virtual steps that carry the bytes, which lets a derived file
// system store them differently while the checks around them stay shared. CopyToVFS and MoveToVFS
// both run CopyOrMove, which is built on Open and Remove.
constexpr auto kDebug = scribbet::SeverityDebug;
constexpr auto kError = scribbet::SeverityError;

// Names the directory to create before a file is written. A bare "out.txt" gives ".", and
// "/out.txt" gives "/" instead of an empty string.
std::string LocalParent(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The codes an open asks for, in order and each once.
PermList CodesForFlags(int flags) {
  PermList codes;
  // Read-write with create adds upload, then download, then upload again; the repeat is dropped
  // and leaves upload, download.
  auto add = [&codes](int c) {
    if (std::find(codes.begin(), codes.end(), c) == codes.end()) codes.push_back(c);
  };
  // Create needs upload even with read-only access, because the open itself may bring a new file
  // into being.
  if (flags & OpenCreate) add(PermUpload);
  switch (flags & OpenAccessMask) {
    case OpenReadOnly: add(PermDownload); break;
    case OpenWriteOnly: add(PermUpload); break;
    default:
      add(PermDownload);
      add(PermUpload);
      break;
  }
  return codes;
}

bool CleanedSame(std::string_view a, std::string_view b) {
  auto ca = nakku::BetterPathCleaner(a);
  auto cb = nakku::BetterPathCleaner(b);
  // A path that cannot be cleaned counts as different; the copy then goes on to Open, where
  // ResolvePath reports the cleaning error.
  return ca && cb && *ca == *cb;
}

}  // namespace

base::Result<FilePtr> LocalFS::Open(ContextRef, std::string_view path, int64_t offset) {
  Resolved r = ResolvePath(path, false, {PermDownload});
  if (!r.ok()) {
    L(kError, "Open", "resolvePath", r.err, {LKV("name", path)});
    return base::Fail(r.err);
  }
  // Needed because the system lets a directory be opened read-only; the failure would otherwise
  // appear only at the first read.
  if (r.info.IsDir()) {
    L(kError, "Open", "info.IsDir", ErrNotAFile, {LKV("name", path)});
    return base::Fail(ErrNotAFile);
  }
  const int fd = ::open(r.os_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    auto err = base::Error::FromErrno(errno, "open", r.os_path);
    L(kError, "Open", "os.Open", err, {LKV("name", path)});
    return base::Fail(err);
  }
  // Opened for reading from an offset on: most readers stream the file to its end.
  ::posix_fadvise(fd, offset > 0 ? offset : 0, 0, POSIX_FADV_SEQUENTIAL);
  // Seeking past the end is no error: the open succeeds and the first read reports the end of the
  // file. An offset of zero or less leaves the position at the start.
  if (offset > 0 && ::lseek(fd, offset, SEEK_SET) < 0) {
    // Built before the close, which could overwrite errno.
    auto err = base::Error::FromErrno(errno, "seek", r.os_path);
    ::close(fd);
    L(kError, "Open", "Seek", err, {LKV("name", path)});
    return base::Fail(err);
  }
  L(kDebug, "Open", "opened", {}, {LKV("name", path)});
  return FilePtr(std::make_unique<LocalFile>(fd, r.os_path, offset, name_, LogCallback()));
}

base::Result<FilePtr> LocalFS::OpenFile(ContextRef, std::string_view path, int flags) {
  Resolved r = ResolvePath(path, false, CodesForFlags(flags));
  // A missing file is let through when os_path is filled, that is, when permission and containment
  // have passed. The system's open then decides: with the create flag it makes the file, without
  // it the does-not-exist error comes back.
  if (!r.ok() && (!IsNotExist(r.err) || r.os_path.empty())) {
    L(kError, "OpenFile", "resolvePath", r.err, {LKV("name", path)});
    return base::Fail(r.err);
  }
  // info means something only after a successful resolution, so r.ok() has to come first.
  if (r.ok() && r.info.IsDir()) {
    L(kError, "OpenFile", "info.IsDir", ErrNotAFile, {LKV("name", path)});
    return base::Fail(ErrNotAFile);
  }
  // The flags go to the system unchanged, so the Open constants must have the platform's own
  // values. The mode applies only to a file created here and is reduced by the umask.
  const int fd = ::open(r.os_path.c_str(), flags | O_CLOEXEC, 0644);
  if (fd < 0) {
    auto err = base::Error::FromErrno(errno, "open", r.os_path);
    L(kError, "OpenFile", "os.OpenFile", err, {LKV("name", path)});
    return base::Fail(err);
  }
  L(kDebug, "OpenFile", "opened", {}, {LKV("name", path)});
  // The file is told about append mode because the system then writes at the end whatever the
  // offset, so a positioned write has to be refused.
  return FilePtr(std::make_unique<LocalFile>(fd, r.os_path, 0, name_, LogCallback(), (flags & OpenAppend) != 0));
}

// local_path is an ordinary path of the process and is not mapped below the root; only vfs_path is
// resolved and permission-tested, later, in ImportFromReader.
base::Status LocalFS::ImportFile(std::string_view local_path, std::string_view vfs_path) {
  const Time start = std::chrono::system_clock::now();
  const std::string local(local_path);
  struct stat st {};
  if (::stat(local.c_str(), &st) != 0) {
    auto err = base::Error::FromErrno(errno, "stat", local);
    L(kError, "ImportFile", "os.Stat", err, {LKV("localFilePath", local_path)}, start);
    return base::Fail(err);
  }
  if (S_ISDIR(st.st_mode)) {
    L(kError, "ImportFile", "os.Stat", ErrNotAFile, {LKV("localFilePath", local_path)}, start);
    return base::Fail(ErrNotAFile);
  }
  const int fd = ::open(local.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    auto err = base::Error::FromErrno(errno, "open", local);
    L(kError, "ImportFile", "os.Open", err, {LKV("localFilePath", local_path)}, start);
    return base::Fail(err);
  }
  // Closes the source on the way out, after ImportFromReader has read from it; the reader must not
  // be kept beyond this call.
  FdCloser closer{fd};
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  L(kDebug, "ImportFile", "vfs.ImportFromReader", {},
    {LKV("localFilePath", local_path), LKV("targetVfsFilePath", vfs_path)}, start);
  FdReader reader(fd, local);
  return ImportFromReader(reader, vfs_path);
}

base::Status LocalFS::ImportFromReader(Reader& r, std::string_view vfs_path) {
  constexpr std::string_view op = "ImportFromReader";
  Resolved res = ResolvePath(vfs_path, false, {PermUpload});
  // A target that does not exist yet is the normal case of an import. Any other error, or one that
  // left os_path empty, ends it.
  if (!res.ok() && (!IsNotExist(res.err) || res.os_path.empty())) {
    L(kError, op, "resolvePath", res.err, {LKV("targetVfsFilePath", vfs_path)});
    return base::Fail(res.err);
  }
  if (res.ok() && res.info.IsDir()) {
    L(kError, op, "destinfo.IsDir", ErrNotAFile, {LKV("targetVfsFilePath", vfs_path)});
    return base::Fail(ErrNotAFile);
  }
  // Runs after the permission and directory checks, so an import they refuse leaves no new
  // directories behind.
  if (auto made = MkdirAllOS(LocalParent(res.os_path), 0755); !made) {
    L(kError, op, "os.MkdirAll", made.error(), {LKV("targetVfsFilePath", vfs_path)});
    return made;
  }
  // The new content goes to a temporary file first: a failed import leaves the old file whole.
  ReplaceFile out;
  if (auto opened = out.Open(res.os_path); !opened) {
    L(kError, op, "os.OpenFile", opened.error(), {LKV("targetVfsFilePath", vfs_path)});
    return opened;
  }
  // The descriptor is that of the temporary file, while os_path is the final name.
  BodyResult written = WriteImport(out.fd(), res.os_path, r);
  if (!written.err.ok()) {
    // An empty step means that this failure is not to be logged here; it is still returned.
    if (!written.step.empty()) L(kError, op, written.step, written.err, {LKV("targetVfsFilePath", vfs_path)});
    out.Abort();
    return base::Fail(written.err);
  }
  // The new content takes the target's name here. Until then readers of that path see the old
  // file.
  if (auto committed = out.Commit(); !committed) {
    L(kError, op, "os.Rename", committed.error(), {LKV("targetVfsFilePath", vfs_path)});
    return committed;
  }
  L(kDebug, op, "imported", {}, {LKV("targetVfsFilePath", vfs_path)}, Time{}, 0, written.bytes);
  return base::Ok();
}

LocalFS::BodyResult LocalFS::WriteImport(int fd, const std::string& os_path, Reader& r) {
  FdWriter writer(fd, os_path);
  CopyResult copied = CopyContents(writer, r);
  // n is returned with a failure too, so the caller can tell how much was moved.
  return {copied.n, copied.err, "io.Copy"};
}

base::Status LocalFS::ExportFile(std::string_view vfs_path, std::string_view local_path) {
  const Time start = std::chrono::system_clock::now();
  const std::string local(local_path);
  const std::string dir = LocalParent(local);
  // The local side is prepared before the virtual path is looked at, so a missing source or a
  // refused permission shows up only in ExportToWriter below.
  if (auto made = MkdirAllOS(dir, 0755); !made) {
    L(kError, "ExportFile", "os.MkdirAll", made.error(), {LKV("localDir", dir)}, start);
    return made;
  }
  // Exported into a temporary file beside the target: a failed export leaves the old file whole.
  ReplaceFile out;
  if (auto opened = out.Open(local); !opened) {
    L(kError, "ExportFile", "os.OpenFile", opened.error(), {LKV("localFilePath", local_path)}, start);
    return opened;
  }
  L(kDebug, "ExportFile", "vfs.ExportToWriter", {}, {LKV("vfsFilePath", vfs_path), LKV("localFilePath", local_path)},
    start);
  FdWriter writer(out.fd(), local);
  if (auto exported = ExportToWriter(vfs_path, writer); !exported) {
    out.Abort();
    // Not logged again: ExportToWriter has dealt with the logging of its own failures.
    return exported;
  }
  if (auto committed = out.Commit(); !committed) {
    L(kError, "ExportFile", "os.Rename", committed.error(), {LKV("localFilePath", local_path)}, start);
    return committed;
  }
  return base::Ok();
}

// The writer is not closed, and after a failure midway it may already hold the first part. A
// caller that needs all or nothing must discard that, as ExportFile does with Abort.
base::Status LocalFS::ExportToWriter(std::string_view vfs_path, Writer& w) {
  constexpr std::string_view op = "ExportToWriter";
  Resolved r = ResolvePath(vfs_path, false, {PermDownload});
  if (!r.ok()) {
    L(kError, op, "resolvePath", r.err, {LKV("vfsFilePath", vfs_path)});
    return base::Fail(r.err);
  }
  if (r.info.IsDir()) {
    L(kError, op, "info.IsDir", ErrNotAFile, {LKV("vfsFilePath", vfs_path)});
    return base::Fail(ErrNotAFile);
  }
  BodyResult exported = ReadExport(r.os_path, w);
  if (!exported.err.ok()) {
    if (!exported.step.empty()) L(kError, op, exported.step, exported.err, {LKV("vfsFilePath", vfs_path)});
    return base::Fail(exported.err);
  }
  L(kDebug, op, "exported", {}, {LKV("vfsFilePath", vfs_path)}, Time{}, exported.bytes, 0);
  return base::Ok();
}

LocalFS::BodyResult LocalFS::ReadExport(const std::string& os_path, Writer& w) {
  const int fd = ::open(os_path.c_str(), O_RDONLY | O_CLOEXEC);
  // Only the failing step is named; ExportToWriter does the logging, with the virtual path.
  if (fd < 0) return {0, base::Error::FromErrno(errno, "open", os_path), "os.Open"};
  FdCloser closer{fd};
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  FdReader reader(fd, os_path);
  CopyResult copied = CopyContents(w, reader);
  return {copied.n, copied.err, "io.Copy"};
}

namespace {

// A move whose source stays behind did not happen as asked: it is reported.
constexpr LocalFS::CopyStyle kLocalCopy{"CopyToVFS", "MoveToVFS", "targetFile.Close", true};

}  // namespace

base::Status LocalFS::CopyToVFS(std::string_view path, VirtualFS& target, std::string_view target_path) {
  return CopyOrMove(path, target, target_path, false, kLocalCopy);
}

base::Status LocalFS::MoveToVFS(std::string_view path, VirtualFS& target, std::string_view target_path) {
  return CopyOrMove(path, target, target_path, true, kLocalCopy);
}

base::Status LocalFS::CopyOrMove(std::string_view path, VirtualFS& target, std::string_view target_path, bool move,
                                 const CopyStyle& style) {
  // Only the operation words differ in the log; copy and move share the same steps up to the
  // removal.
  const std::string_view op = move ? style.move_op : style.copy_op;
  const auto ctx = base::Background();
  // Onto itself the target's truncation would empty the source (and a move then delete it).
  if (&target == this && CleanedSame(path, target_path)) {
    auto err = base::Errorf("{}: source and target are the same file: {}", op, path);
    L(kError, op, "sameFile", err, {LKV("localFile", path), LKV("targetVfsPath", target_path)});
    return base::Fail(err);
  }
  // Opened before the target, so a missing or forbidden source fails while the target is still
  // untouched.
  auto src = Open(ctx, path, 0);
  if (!src) {
    L(kError, op, "vfs.Open", src.error(), {LKV("localFile", path)});
    return base::Fail(src.error());
  }
  FilePtr source = std::move(*src);
  CopyTarget opened = OpenTargetOfCopy(target, ctx, target_path);
  // A null file is the sign of failure; step and err then say what went wrong and under which word
  // to log it.
  if (opened.file == nullptr) {
    L(kError, op, opened.step, opened.err, {LKV("targetVfsPath", target_path)});
    (void)source->Close();
    return base::Fail(opened.err);
  }
  FilePtr dest = std::move(opened.file);
  CopyResult copied = CopyContents(*dest, *source);
  if (!copied.err.ok()) {
    L(kError, op, "io.Copy", copied.err, {LKV("localFile", path), LKV("targetVfsPath", target_path)});
    (void)dest->Close();
    (void)source->Close();
    return base::Fail(copied.err);
  }
  // Written before the target is closed, so a "copied" entry can still be followed by a close
  // error for the same operation. The one count serves as bytes read and bytes written.
  L(kDebug, op, "copied", {}, {LKV("localFile", path), LKV("targetVfsPath", target_path)}, Time{}, copied.n,
    copied.n);
  // A target that finishes its transfer on close (piped and encrypted files) reports a failed
  // transfer here, and the source stays.
  if (auto closed = dest->Close(); !closed) {
    L(kError, op, style.close_step, closed.error(), {LKV("localFile", path), LKV("targetVfsPath", target_path)});
    (void)source->Close();
    return closed;
  }
  (void)source->Close();
  // Reached only after the target closed without error, so the source is not deleted before its
  // copy is complete.
  if (move) {
    auto removed = Remove(ctx, path);
    // The copy stays in the target either way. With report_removal false the move counts as done
    // even though the source is still there.
    if (!removed && style.report_removal) return removed;
  }
  return base::Ok();
}

}  // namespace kavel::localfs
