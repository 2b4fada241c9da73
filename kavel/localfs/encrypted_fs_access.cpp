// File access, import, export and copies of the encrypted local file system.
#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "kavel/kavel/copy.h"
#include "kavel/kavel/vpath.h"
#include "kavel/localfs/dare_stream.h"
#include "kavel/localfs/encrypted_fs.h"
#include "kavel/localfs/encrypted_header.h"
#include "kavel/localfs/encrypted_stored.h"
#include "kavel/localfs/os_util.h"
#include "nakku/path.h"

namespace kavel::localfs {

namespace {

constexpr auto kDebug = scribbet::SeverityDebug;
constexpr auto kError = scribbet::SeverityError;

std::string LocalParent(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Every accepted open rewrites the file, so it always needs code 6; read-write also needs 5.
PermList CryptCodesForFlags(int flags) {
  PermList codes;
  auto add = [&codes](int c) {
    if (std::find(codes.begin(), codes.end(), c) == codes.end()) codes.push_back(c);
  };
  if (flags & OpenCreate) add(PermUpload);
  switch (flags & OpenAccessMask) {
    case OpenWriteOnly: add(PermUpload); break;
    case OpenReadWrite:
      add(PermDownload);
      add(PermUpload);
      break;
    default: add(PermUpload); break;
  }
  return codes;
}

bool CleanedSame(std::string_view a, std::string_view b) {
  auto ca = nakku::BetterPathCleaner(a);
  auto cb = nakku::BetterPathCleaner(b);
  return ca && cb && *ca == *cb;
}

// Writes the header, then the content of src as a DARE stream, into an open stored file.
DareResult WriteStored(int fd, const std::string& path, Reader& src, std::string_view pass, bool& setup_failed) {
  setup_failed = true;
  auto salt = NewCryptSalt();
  if (!salt) return {0, salt.error()};
  auto key = DeriveCryptKey(pass, *salt);
  if (!key) return {0, key.error()};
  FdWriter out(fd, path);
  const auto head = CryptHeaderBytes(*salt);
  if (auto st = WriteAll(out, std::string_view(reinterpret_cast<const char*>(head.data()), head.size())); !st) {
    OPENSSL_cleanse(key->data(), key->size());
    return {0, st.error()};
  }
  setup_failed = false;
  DareResult r = DareEncrypt(out, src, *key, DefaultDareCipher());
  OPENSSL_cleanse(key->data(), key->size());
  return r;
}

}  // namespace

base::Result<FilePtr> CryptFS::Open(ContextRef, std::string_view path, int64_t offset) {
  constexpr std::string_view op = "Open";
  Resolved r = ResolvePath(path, false, {PermDownload});
  if (!r.ok()) {
    L(kError, op, "resolvePath", r.err, {LKV("name", path)});
    return base::Fail(r.err);
  }
  if (r.info.IsDir()) {
    L(kError, op, "info.IsDir", ErrNotAFile, {LKV("name", path)});
    return base::Fail(ErrNotAFile);
  }
  auto stored = OpenStored(r.os_path, pass_);
  if (!stored) {
    L(kError, op, stored.error().step, stored.error().err, {LKV("name", path)});
    return base::Fail(stored.error().err);
  }
  auto pipe = pipedfile::NewPipe(kCryptRing);
  if (!pipe) {
    L(kError, op, "pipedfile.NewPipe", pipe.error(), {LKV("name", path)});
    return base::Fail(pipe.error());
  }
  const int stat_fd = ::fcntl(stored->fd(), F_DUPFD_CLOEXEC, 0);
  if (stat_fd < 0) {
    auto err = base::Error::FromErrno(errno, "dup", r.os_path);
    L(kError, op, "os.Dup", err, {LKV("name", path)});
    return base::Fail(err);
  }
  const Time now = std::chrono::system_clock::now();
  pipe->reader->SetReadAhead(kCryptPipeReadAhead);
  const int64_t body_size = stored->body_size();
  DareKey key = stored->key();
  auto transfer = StartDecryptTask(key, offset, std::shared_ptr<pipedfile::PipeWriter>(std::move(pipe->writer)),
                                   stored->Release(), body_size, std::string(path), SvcName(), LogCallback());
  transfers_.Add(transfer);
  auto file = std::make_unique<CryptFile>(CryptFileFields{now, r.os_path, stat_fd, std::move(pipe->reader), nullptr,
                                                          offset, SvcName(), LogCallback(), transfer, key, body_size});
  OPENSSL_cleanse(key.data(), key.size());
  return FilePtr(std::move(file));
}

base::Result<FilePtr> CryptFS::OpenFile(ContextRef, std::string_view path, int flags) {
  constexpr std::string_view op = "OpenFile";
  if ((flags & OpenTruncate) == 0) {
    L(kError, op, "O_TRUNC.check", ErrAppendNotSupported, {LKV("name", path)});
    return base::Fail(ErrAppendNotSupported);
  }
  Resolved r = ResolvePath(path, false, CryptCodesForFlags(flags));
  const bool exists = r.ok();
  if (!exists && (!IsNotExist(r.err) || r.os_path.empty())) {
    L(kError, op, "resolvePath", r.err, {LKV("name", path)});
    return base::Fail(r.err);
  }
  if (exists && r.info.IsDir()) {
    L(kError, op, "info.IsDir", ErrNotAFile, {LKV("name", path)});
    return base::Fail(ErrNotAFile);
  }
  auto salt = NewCryptSalt();
  if (!salt) {
    L(kError, op, "nonce.ReadFull", salt.error(), {LKV("name", path)});
    return base::Fail(salt.error());
  }
  auto key = DeriveCryptKey(pass_, *salt);
  if (!key) {
    L(kError, op, "key.ReadFull", key.error(), {LKV("name", path)});
    return base::Fail(key.error());
  }
  // The key leaves this function only inside the task.
  struct KeyWiper {
    DareKey& k;
    ~KeyWiper() { OPENSSL_cleanse(k.data(), k.size()); }
  } wipe{*key};
  auto pipe = pipedfile::NewPipe(kCryptRing);  // the encrypting task reads in sequence
  if (!pipe) {
    L(kError, op, "pipedfile.NewPipe", pipe.error(), {LKV("name", path)});
    return base::Fail(pipe.error());
  }
  // The new content is written under a temporary name and replaces the old file only when
  // the handle's Close finds it whole, so a failed write never leaves a truncated file. The
  // open flags still decide whether a missing file may be created or an existing one may not.
  base::Error open_err;
  if (!exists && (flags & OpenCreate) == 0) {
    open_err = base::Error::FromErrno(ENOENT, "open", r.os_path);
  } else if (exists && (flags & OpenCreate) && (flags & OpenExclusive)) {
    open_err = base::Error::FromErrno(EEXIST, "open", r.os_path);
  }
  auto stored = std::make_unique<ReplaceFile>();
  if (!open_err) {
    if (auto opened = stored->Open(r.os_path); !opened) open_err = opened.error();
  }
  if (open_err) {
    L(kError, op, "os.OpenFile", open_err, {LKV("name", path)});
    return base::Fail(open_err);
  }
  if (!exists) ::fchmod(stored->fd(), 0644);
  FdWriter out(stored->fd(), r.os_path);
  const auto head = CryptHeaderBytes(*salt);
  if (auto st = WriteAll(out, std::string_view(reinterpret_cast<const char*>(head.data()), head.size())); !st) {
    stored->Abort();
    L(kError, op, "cryptHeader.write", st.error(), {LKV("name", path)});
    return base::Fail(st.error());
  }
  const int stat_fd = ::fcntl(stored->fd(), F_DUPFD_CLOEXEC, 0);
  if (stat_fd < 0) {
    auto err = base::Error::FromErrno(errno, "dup", r.os_path);
    stored->Abort();
    L(kError, op, "os.Dup", err, {LKV("name", path)});
    return base::Fail(err);
  }
  const Time now = std::chrono::system_clock::now();
  pipe->reader->SetReadAhead(kCryptPipeReadAhead);
  auto transfer = StartEncryptTask(std::move(stored), std::shared_ptr<pipedfile::PipeReader>(std::move(pipe->reader)),
                                   *key, std::string(path), SvcName(), LogCallback());
  transfers_.Add(transfer);
  return FilePtr(std::make_unique<CryptFile>(CryptFileFields{now, r.os_path, stat_fd, nullptr, std::move(pipe->writer),
                                                             0, SvcName(), LogCallback(), transfer}));
}

base::Status CryptFS::ImportFile(std::string_view local_path, std::string_view vfs_path) {
  constexpr std::string_view op = "ImportFile";
  const Time start = std::chrono::system_clock::now();
  const std::string local(local_path);
  struct stat st {};
  if (::stat(local.c_str(), &st) != 0) {
    auto err = base::Error::FromErrno(errno, "stat", local);
    L(kError, op, "os.Stat", err, {LKV("localFilePath", local_path)}, start);
    return base::Fail(err);
  }
  if (S_ISDIR(st.st_mode)) {
    L(kError, op, "os.Stat", ErrNotAFile, {LKV("localFilePath", local_path)}, start);
    return base::Fail(ErrNotAFile);
  }
  const int fd = ::open(local.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    auto err = base::Error::FromErrno(errno, "open", local);
    L(kError, op, "os.Open", err, {LKV("localFilePath", local_path)}, start);
    return base::Fail(err);
  }
  FdCloser closer{fd};
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  L(kDebug, op, "vfs.ImportFromReader", {}, {LKV("localFilePath", local_path), LKV("targetVfsFilePath", vfs_path)},
    start);
  FdReader reader(fd, local);
  return ImportFromReader(reader, vfs_path);
}

base::Status CryptFS::ImportFromReader(Reader& r, std::string_view vfs_path) {
  constexpr std::string_view op = "ImportFromReader";
  Resolved res = ResolvePath(vfs_path, false, {PermUpload});
  if (!res.ok() && (!IsNotExist(res.err) || res.os_path.empty())) {
    L(kError, op, "resolvePath", res.err, {LKV("targetVfsFilePath", vfs_path)});
    return base::Fail(res.err);
  }
  if (res.ok() && res.info.IsDir()) {
    L(kError, op, "destinfo.IsDir", ErrNotAFile, {LKV("targetVfsFilePath", vfs_path)});
    return base::Fail(ErrNotAFile);
  }
  if (auto made = MkdirAllOS(LocalParent(res.os_path), 0755); !made) {
    L(kError, op, "os.MkdirAll", made.error(), {LKV("targetVfsFilePath", vfs_path)});
    return made;
  }
  // Written beside the target and renamed into place: a failed import leaves the old file.
  ReplaceFile out;
  if (auto opened = out.Open(res.os_path); !opened) {
    L(kError, op, "os.OpenFile", opened.error(), {LKV("targetVfsFilePath", vfs_path)});
    return opened;
  }
  bool setup_failed = false;
  DareResult written = WriteStored(out.fd(), res.os_path, r, pass_, setup_failed);
  if (written.err) {
    out.Abort();
    if (!setup_failed) L(kError, op, "dare.Encrypt", written.err, {LKV("targetVfsFilePath", vfs_path)});
    return base::Fail(written.err);
  }
  if (auto committed = out.Commit(); !committed) {
    L(kError, op, "os.Rename", committed.error(), {LKV("targetVfsFilePath", vfs_path)});
    return committed;
  }
  L(kDebug, op, "imported", {}, {LKV("targetVfsFilePath", vfs_path)}, Time{}, 0, written.bytes);
  return base::Ok();
}

base::Status CryptFS::ExportFile(std::string_view vfs_path, std::string_view local_path) {
  constexpr std::string_view op = "ExportFile";
  const Time start = std::chrono::system_clock::now();
  const std::string local(local_path);
  const std::string dir = LocalParent(local);
  if (auto made = MkdirAllOS(dir, 0755); !made) {
    L(kError, op, "os.MkdirAll", made.error(), {LKV("localDir", dir)}, start);
    return made;
  }
  // Exported beside the target and renamed into place: a failed export (a wrong pass phrase,
  // a damaged file) leaves the old local file whole and no partial plain text behind.
  ReplaceFile out;
  if (auto opened = out.Open(local); !opened) {
    L(kError, op, "os.OpenFile", opened.error(), {LKV("localFilePath", local_path)}, start);
    return opened;
  }
  L(kDebug, op, "vfs.ExportToWriter", {}, {LKV("vfsFilePath", vfs_path), LKV("localFilePath", local_path)}, start);
  FdWriter writer(out.fd(), local);
  if (auto exported = ExportToWriter(vfs_path, writer); !exported) {
    out.Abort();
    return exported;
  }
  if (auto committed = out.Commit(); !committed) {
    L(kError, op, "os.Rename", committed.error(), {LKV("localFilePath", local_path)}, start);
    return committed;
  }
  return base::Ok();
}

base::Status CryptFS::ExportToWriter(std::string_view vfs_path, Writer& w) {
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
  auto stored = OpenStored(r.os_path, pass_);
  if (!stored) {
    if (stored.error().step == "os.Open") L(kError, op, "os.Open", stored.error().err, {LKV("vfsFilePath", vfs_path)});
    return base::Fail(stored.error().err);
  }
  FdReader body(stored->fd(), r.os_path);
  DareResult plain = DareDecrypt(w, body, stored->key());
  if (plain.err) {
    L(kError, op, "dare.Decrypt", plain.err, {LKV("vfsFilePath", vfs_path)});
    return base::Fail(plain.err);
  }
  L(kDebug, op, "exported", {}, {LKV("vfsFilePath", vfs_path)}, Time{}, plain.bytes, 0);
  return base::Ok();
}

base::Status CryptFS::CopyToVFS(std::string_view path, VirtualFS& target, std::string_view target_path) {
  return CopyOrMoveCrypt(path, target, target_path, false);
}

base::Status CryptFS::MoveToVFS(std::string_view path, VirtualFS& target, std::string_view target_path) {
  return CopyOrMoveCrypt(path, target, target_path, true);
}

base::Status CryptFS::CopyOrMoveCrypt(std::string_view path, VirtualFS& target, std::string_view target_path,
                                      bool move) {
  constexpr std::string_view op = "CopyToVFS";
  const auto ctx = base::Context::Background();
  // A move onto itself would delete the file it has just written.
  if (&target == this && CleanedSame(path, target_path)) {
    auto err = base::Errorf("{}: source and target are the same file: {}", op, path);
    L(kError, op, "sameFile", err, {LKV("localFile", path), LKV("targetVfsPath", target_path)});
    return base::Fail(err);
  }
  auto src = Open(ctx, path, 0);
  if (!src) {
    L(kError, op, "vfs.Open", src.error(), {LKV("localFile", path)});
    return base::Fail(src.error());
  }
  FilePtr source = std::move(*src);
  if (auto made = target.MkdirAll(ctx, SlashDir(target_path)); !made) {
    L(kError, op, "targetVfs.MkdirAll", made.error(), {LKV("targetVfsPath", target_path)});
    (void)source->Close();
    return made;
  }
  auto dst = target.OpenFile(ctx, target_path, OpenCopyTarget);
  if (!dst) {
    L(kError, op, "targetVfs.OpenFile", dst.error(), {LKV("targetVfsPath", target_path)});
    (void)source->Close();
    return base::Fail(dst.error());
  }
  FilePtr dest = std::move(*dst);
  CopyResult copied = CopyContents(*dest, *source);
  if (copied.err) {
    L(kError, op, "io.Copy", copied.err, {LKV("localFile", path), LKV("targetVfsPath", target_path)});
    (void)dest->Close();
    (void)source->Close();
    return base::Fail(copied.err);
  }
  L(kDebug, op, "copied", {}, {LKV("localFile", path), LKV("targetVfsPath", target_path)}, Time{}, copied.n,
    copied.n);
  // A target that finishes its transfer on close reports a failed transfer here.
  if (auto closed = dest->Close(); !closed) {
    L(kError, op, "targetVfs.Close", closed.error(), {LKV("localFile", path), LKV("targetVfsPath", target_path)});
    (void)source->Close();
    return closed;
  }
  (void)source->Close();
  if (move) (void)Remove(ctx, path);
  return base::Ok();
}

}  // namespace kavel::localfs
