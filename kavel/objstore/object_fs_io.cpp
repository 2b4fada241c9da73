// Streamed reads and writes, imports, exports and copies of the object-store file system.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "kavel/kavel/copy.h"
#include "kavel/kavel/vpath.h"
#include "kavel/localfs/os_util.h"
#include "kavel/objstore/object_fs.h"
#include "kavel/pipedfile/piped_file.h"

namespace kavel::objstore {

using scribbet::SeverityDebug;
using scribbet::SeverityError;

namespace {

// An upload's task reads its pipe in order: a ring of this size bounds the staging file, and
// the caller may write this far ahead of the upload.
constexpr int64_t kUploadRing = 32 << 20;
// A file written up to this size is stored by one request from memory when it is closed, with
// no upload task; a bigger one starts its task when it outgrows this.
constexpr size_t kHeldUpload = 1 << 20;
constexpr int64_t kUploadReadAhead = 16 << 20;
constexpr int64_t kDownloadReadAhead = 16 << 20;

Time Now() {
  return std::chrono::system_clock::now();
}

void LogUpload(const LogCB& log, const std::string& svc, const std::string& path_key, const UploadTarget& target,
               const base::Status& st, int64_t bytes) {
  const base::Error outcome = st ? base::Error() : st.error();
  CallLog(log, outcome.ok() ? SeverityDebug : SeverityError, svc, "OpenFile", "upload", outcome, Time{}, 0, bytes,
          {LKV("posixAbsPath", target.abs), LKV(path_key, target.key)});
}

}  // namespace

base::Result<Resolved> ObjectFS::ResolveReadable(ContextRef ctx, std::string_view path) {
  auto r = ResolvePath(ctx, path, ResolveAsFile, {PermDownload});
  // Nothing to read at a directory's name: a directory is not a file, rather than missing.
  if (!r && IsNotExist(r.error()) && ResolvePath(ctx, path, ResolveAsDir, {})) return base::Fail(ErrNotAFile);
  return r;
}

base::Result<FilePtr> ObjectFS::Open(ContextRef ctx, std::string_view path, int64_t offset) {
  auto r = ResolveReadable(ctx, path);
  if (!r) {
    L(SeverityError, "Open", "resolvePath", r.error(), {LKV("name", path)});
    return base::Fail(r.error());
  }
  if (r->info.IsDir()) {
    L(SeverityError, "Open", "IsDir", ErrNotAFile, {LKV("posixAbsPath", r->abs), LKV(d_.path_key, r->key)});
    return base::Fail(ErrNotAFile);
  }
  auto pipe = pipedfile::NewPipe();
  if (!pipe) {
    L(SeverityError, "Open", "Pipe", pipe.error());
    return base::Fail(pipe.error());
  }
  auto [task_ctx, cancel] = base::Context::WithCancel(ctx);
  std::shared_ptr<pipedfile::PipeWriter> writer(std::move(pipe->writer));
  auto transfer = std::make_shared<pipedfile::Transfer>(writer->state(), cancel);
  transfer->Start([store = store_, log = LogCallback(), svc = d_.svc, writer, task_ctx = task_ctx,
                   cancel = cancel, key = r->key, abs = r->abs, offset, size = r->info.Size(),
                   path_key = d_.path_key]() {
    int64_t bytes = 0;
    // A whole object may come in parts side by side, each written at its place in the pipe.
    auto st = offset > 0 ? store->Download(task_ctx, key, offset, *writer, bytes)
                         : store->DownloadAt(task_ctx, key, size, *writer, bytes);
    const base::Error outcome = st ? base::Error() : st.error();
    // A file closed before its download ended stopped it (a read of a known length closes at
    // the last byte, while the answer may still be ending): the download did not fail.
    const bool stopped = !outcome.ok() && writer->ReaderClosedCleanly();
    CallLog(log, outcome.ok() || stopped ? SeverityDebug : SeverityError, svc, "Open", "download", outcome,
            Time{}, bytes, 0, {LKV("posixAbsPath", abs), LKV(path_key, key)});
    // Returns once the caller has closed the file.
    (void)writer->CloseWithError(outcome);
    cancel();
  });
  transfers_.Add(transfer);
  L(SeverityDebug, "Open", "opened", {}, {LKV("posixAbsPath", r->abs), LKV(d_.path_key, r->key)});
  pipedfile::FileFields f;
  f.tstart = Now();
  f.path_in_vfs = r->abs;
  // Parts downloaded side by side keep flowing while the reader is a little behind.
  pipe->reader->SetReadAhead(kDownloadReadAhead);
  f.reader = std::move(pipe->reader);
  f.offset = offset;
  f.vfs = weak_from_this();
  f.transfer = transfer;
  return FilePtr(std::make_unique<pipedfile::File>(std::move(f)));
}

base::Result<FilePtr> ObjectFS::OpenFile(ContextRef ctx, std::string_view path, int flags) {
  const int access = flags & OpenAccessMask;
  const bool create = (flags & OpenCreate) != 0, truncate = (flags & OpenTruncate) != 0;
  // Object stores cannot open an object for reading and writing at once, nor for reading here.
  if (access == OpenReadOnly && !create && !truncate) return base::Fail(ErrOpNotSupported);
  const std::string parent = SlashDir(path);
  if (parent != "." && parent != "/" && !parent.empty()) {
    if (auto pr = ResolvePath(ctx, parent, ResolveAsDir, {}); !pr) {
      L(SeverityError, "OpenFile", "parentDir_resolvePath", pr.error(), {LKV("parentDir", parent)});
      return base::Fail(pr.error());
    }
  }
  PermList codes{PermUpload};
  if (access == OpenReadWrite) codes.push_back(PermDownload);
  ASSIGN_OR_RETURN(const std::string abs, AbsPathInVFS(path));
  if (create && abs != "/" && access != OpenReadWrite &&
      perms_->CheckPerms(abs, {PermUpload, PermOverwrite}) &&
      perms_->CheckPermsForContainer(abs, {PermDeleteFile})) {
    // Creating or replacing ends the same way, and every right either needs is granted: no
    // need to ask the store what is there first.
    Resolved fresh{abs, FileKeyOf(RemotePath(abs)), RemotePath(abs), {}};
    return StartUpload(ctx, fresh, path);
  }
  auto r = ResolvePath(ctx, path, ResolveAsFile, codes);
  if (!r && !IsNotExist(r.error())) {
    L(SeverityError, "OpenFile", "resolvePath", r.error(), {LKV("name", path)});
    return base::Fail(r.error());
  }
  if (!r) {
    if (!create) {
      L(SeverityError, "OpenFile", "os.ErrNotExist", ErrNotExist, {LKV("name", path)});
      return base::Fail(ErrNotExist);
    }
    Resolved fresh{abs, FileKeyOf(RemotePath(abs)), RemotePath(abs), {}};
    return StartUpload(ctx, fresh, path);
  }
  // Replacing an object: the upload swaps it only once complete, so nothing is deleted first;
  // the rights a replacement needs are tested all the same (overwrite; and delete, for a
  // create or truncate that would have removed it).
  PermList replace{PermOverwrite};
  if (auto st = perms_->CheckPerms(r->abs, replace); !st) {
    L(SeverityError, "OpenFile", "CheckPerms", st.error(), {LKV("posixAbsPath", r->abs)});
    return base::Fail(st.error());
  }
  if (create || truncate) {
    if (auto st = perms_->CheckPermsForContainer(r->abs, {PermDeleteFile}); !st) {
      L(SeverityError, "OpenFile", "pseudoTruncate_Remove", st.error(), {LKV("posixAbsPath", r->abs)});
      return base::Fail(st.error());
    }
  }
  return StartUpload(ctx, *r, path);
}

base::Result<FilePtr> ObjectFS::StartUpload(ContextRef ctx, const Resolved& r, std::string_view path) {
  UploadTarget target{ctx, r.key, r.abs, MediaTypeOf(path)};
  pipedfile::HeldUpload held;
  held.limit = kHeldUpload;
  held.put_whole = [store = store_, log = LogCallback(), svc = d_.svc, path_key = d_.path_key,
                    target](std::string_view body) -> base::Status {
    BytesReader in(body);
    int64_t bytes = 0;
    auto st = store->Upload(target.ctx, target.key, target.content_type, in, bytes);
    LogUpload(log, svc, path_key, target, st, bytes);
    return st;
  };
  held.start = [fs = weak_from_this(), target](std::unique_ptr<pipedfile::PipeWriter>& writer,
                                               pipedfile::TransferPtr& transfer) -> base::Status {
    auto self = fs.lock();
    if (!self) return base::Fail(pipedfile::ErrFileSystemClosed);
    return self->StartUploadTask(target, writer, transfer);
  };
  L(SeverityDebug, "OpenFile", "opened", {}, {LKV("posixAbsPath", r.abs), LKV(d_.path_key, r.key)});
  pipedfile::FileFields f;
  f.tstart = Now();
  f.path_in_vfs = r.abs;
  f.vfs = weak_from_this();
  f.held = std::move(held);
  return FilePtr(std::make_unique<pipedfile::File>(std::move(f)));
}

base::Status ObjectFS::StartUploadTask(const UploadTarget& target, std::unique_ptr<pipedfile::PipeWriter>& writer,
                                       pipedfile::TransferPtr& transfer) {
  auto pipe = pipedfile::NewPipe(kUploadRing);
  if (!pipe) {
    L(SeverityError, "OpenFile", "Pipe", pipe.error());
    return base::Fail(pipe.error());
  }
  pipe->reader->SetReadAhead(kUploadReadAhead);
  auto [task_ctx, cancel] = base::Context::WithCancel(target.ctx);
  std::shared_ptr<pipedfile::PipeReader> reader(std::move(pipe->reader));
  transfer = std::make_shared<pipedfile::Transfer>(reader->state(), cancel);
  transfer->Start([store = store_, log = LogCallback(), svc = d_.svc, reader, task_ctx = task_ctx,
                   cancel = cancel, target, path_key = d_.path_key]() {
    int64_t bytes = 0;
    auto st = store->Upload(task_ctx, target.key, target.content_type, *reader, bytes);
    LogUpload(log, svc, path_key, target, st, bytes);
    (void)reader->CloseWithError(st ? ErrEOF : st.error());
    cancel();
  });
  transfers_.Add(transfer);
  writer = std::move(pipe->writer);
  return base::Ok();
}

base::Status ObjectFS::ImportFile(std::string_view local_path, std::string_view vfs_path) {
  const Time start = Now();
  const std::string local(local_path);
  struct stat st {};
  if (::stat(local.c_str(), &st) != 0) {
    auto err = base::Error::FromErrno(errno, "stat", local);
    L(SeverityError, "ImportFile", "os.Stat", err, {LKV("localFilePath", local)}, start);
    return base::Fail(err);
  }
  if (S_ISDIR(st.st_mode)) {
    L(SeverityError, "ImportFile", "os.Stat", ErrNotAFile, {LKV("localFilePath", local)}, start);
    return base::Fail(ErrNotAFile);
  }
  const int fd = ::open(local.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    auto err = base::Error::FromErrno(errno, "open", local);
    L(SeverityError, "ImportFile", "os.Open", err, {LKV("localFilePath", local)}, start);
    return base::Fail(err);
  }
  localfs::FdCloser closer{fd};
  L(SeverityDebug, "ImportFile", "vfs.ImportFromReader", {},
    {LKV("localFilePath", local), LKV("targetVfsFilePath", vfs_path)}, start);
  localfs::FdReader reader(fd, local);
  return ImportFromReader(reader, vfs_path);
}

base::Status ObjectFS::ImportFromReader(Reader& r, std::string_view vfs_path) {
  const Time start = Now();
  const auto ctx = base::Background();
  auto res = ResolvePath(ctx, vfs_path, ResolveAsFile, {PermUpload});
  if (!res && !IsNotExist(res.error())) {
    L(SeverityError, "ImportFromReader", "resolvePath", res.error(), {LKV("targetVfsFilePath", vfs_path)},
      start);
    return base::Fail(res.error());
  }
  if (auto st = MkdirAll(ctx, SlashDir(vfs_path)); !st) {
    L(SeverityError, "ImportFromReader", "os.MkdirAll", st.error(), {LKV("targetVfsFilePath", vfs_path)},
      start);
    return st;
  }
  auto file = OpenFile(ctx, vfs_path, OpenWriteOnly | OpenCreate);
  if (!file) {
    L(SeverityError, "ImportFromReader", "OpenFile", file.error(), {LKV("targetVfsFilePath", vfs_path)},
      start);
    return base::Fail(file.error());
  }
  CopyResult c = CopyContents(**file, r);
  if (!c.err.ok()) {
    L(SeverityError, "ImportFromReader", "io.Copy", c.err, {LKV("targetVfsFilePath", vfs_path)}, start, 0,
      c.n);
    // Dropped unclosed, the file fails its upload: no object cut short replaces the old one.
    file->reset();
    return base::Fail(c.err);
  }
  L(SeverityDebug, "ImportFromReader", "imported", {}, {LKV("targetVfsFilePath", vfs_path)}, start, 0, c.n);
  return (*file)->Close();
}

base::Status ObjectFS::ExportToWriter(std::string_view vfs_path, Writer& w) {
  return Export(vfs_path, w, nullptr);
}

base::Status ObjectFS::Export(std::string_view vfs_path, Writer& w, WriterAt* at) {
  const Time start = Now();
  const auto ctx = base::Background();
  auto r = ResolveReadable(ctx, vfs_path);
  if (!r) {
    L(SeverityError, "ExportToWriter", "resolvePath", r.error(), {LKV("vfsFilePath", vfs_path)}, start);
    return base::Fail(r.error());
  }
  if (at != nullptr) {
    // A file takes every part at its own place: nothing is staged on the way.
    if (r->info.IsDir()) {
      L(SeverityError, "ExportToWriter", "os.Open", ErrNotAFile, {LKV("vfsFilePath", vfs_path)}, start);
      return base::Fail(ErrNotAFile);
    }
    int64_t n = 0;
    if (auto st = store_->DownloadAt(ctx, r->key, r->info.Size(), *at, n); !st) {
      L(SeverityError, "ExportToWriter", "io.Copy", st.error(), {LKV("vfsFilePath", vfs_path)}, start, n);
      return st;
    }
    L(SeverityDebug, "ExportToWriter", "exported", {}, {LKV("vfsFilePath", vfs_path)}, start, n);
    return base::Ok();
  }
  auto file = Open(ctx, r->abs, 0);
  if (!file) {
    L(SeverityError, "ExportToWriter", "os.Open", file.error(), {LKV("vfsFilePath", vfs_path)}, start);
    return base::Fail(file.error());
  }
  CopyResult c = CopyContents(w, **file);
  (void)(*file)->Close();
  if (!c.err.ok()) {
    L(SeverityError, "ExportToWriter", "io.Copy", c.err, {LKV("vfsFilePath", vfs_path)}, start, c.n);
    return base::Fail(c.err);
  }
  L(SeverityDebug, "ExportToWriter", "exported", {}, {LKV("vfsFilePath", vfs_path)}, start, c.n);
  return base::Ok();
}

base::Status ObjectFS::ExportFile(std::string_view vfs_path, std::string_view local_path) {
  const Time start = Now();
  const std::string local(local_path);
  const size_t slash = local.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    const std::string dir = local.substr(0, slash);
    if (auto st = localfs::MkdirAllOS(dir, 0755); !st) {
      L(SeverityError, "ExportFile", "os.MkdirAll", st.error(), {LKV("localDir", dir)}, start);
      return st;
    }
  }
  // The download goes to a file beside the target that replaces it only when complete, so a
  // failed export leaves an existing local file as it was.
  localfs::ReplaceFile out;
  if (auto st = out.Open(local); !st) {
    L(SeverityError, "ExportFile", "os.Create", st.error(), {LKV("localFilePath", local)}, start);
    return st;
  }
  L(SeverityDebug, "ExportFile", "vfs.ExportToWriter", {},
    {LKV("vfsFilePath", vfs_path), LKV("localFilePath", local)}, start);
  localfs::FdWriter writer(out.fd(), local);
  RETURN_IF_ERROR(Export(vfs_path, writer, &writer));
  if (auto st = out.Commit(); !st) {
    L(SeverityError, "ExportFile", "os.Rename", st.error(), {LKV("localFilePath", local)}, start);
    return st;
  }
  return base::Ok();
}

base::Status ObjectFS::CopyToVFS(std::string_view path, VirtualFS& target, std::string_view target_path) {
  return CopyOrMove(path, target, target_path, false);
}

base::Status ObjectFS::MoveToVFS(std::string_view path, VirtualFS& target, std::string_view target_path) {
  return CopyOrMove(path, target, target_path, true);
}

base::Status ObjectFS::CopyOrMove(std::string_view path, VirtualFS& target, std::string_view target_path,
                                  bool move) {
  const Time start = Now();
  const std::string_view op = move ? "MoveToVFS" : "CopyToVFS";
  const auto ctx = base::Background();
  auto src = Open(ctx, path, 0);
  if (!src) {
    L(SeverityError, op, "Open", src.error(), {LKV("localFile", path)}, start);
    return base::Fail(src.error());
  }
  const std::string tpath(target_path);
  const size_t slash = tpath.rfind('/');
  const std::string tdir = slash == std::string::npos ? "" : (slash == 0 ? "/" : tpath.substr(0, slash));
  if (auto st = target.MkdirAll(ctx, tdir); !st) {
    L(SeverityError, op, "MkdirAll", st.error(), {LKV("targetVfsPath", tpath)}, start);
    (void)(*src)->Close();
    return st;
  }
  auto dst = target.OpenFile(ctx, tpath, OpenCopyTarget);
  if (!dst) {
    L(SeverityError, op, "targetVfs.OpenFile", dst.error(), {LKV("targetVfsPath", tpath)}, start);
    (void)(*src)->Close();
    return base::Fail(dst.error());
  }
  CopyResult c = CopyContents(**dst, **src);
  if (!c.err.ok()) {
    L(SeverityError, op, "io.Copy", c.err, {LKV("localFile", path), LKV("targetVfsPath", tpath)}, start, c.n,
      c.n);
    dst->reset();  // dropped unclosed: an object-store target stores nothing
    (void)(*src)->Close();
    return base::Fail(c.err);
  }
  if (auto st = (*dst)->Close(); !st) {
    (void)(*src)->Close();
    return st;
  }
  L(SeverityDebug, op, "copied", {}, {LKV("localFile", path), LKV("targetVfsPath", tpath)}, start, c.n, c.n);
  (void)(*src)->Close();
  if (move) {
    // A source that cannot be removed is reported: the file now exists in both places.
    if (auto st = Remove(ctx, path); !st) {
      L(SeverityError, op, "Remove", st.error(), {LKV("localFile", path)}, start);
      return st;
    }
  }
  return base::Ok();
}

}  // namespace kavel::objstore
