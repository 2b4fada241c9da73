// File access, import, export and copies of the encrypted local file system.
#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "kavel/localfs/dare_stream.h"
#include "kavel/localfs/encrypted_fs.h"
#include "kavel/localfs/encrypted_header.h"
#include "kavel/localfs/encrypted_stored.h"
#include "kavel/localfs/os_util.h"

namespace kavel::localfs {

namespace {

constexpr auto kDebug = scribbet::SeverityDebug;
constexpr auto kError = scribbet::SeverityError;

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
  if (open_err.ok()) {
    if (auto opened = stored->Open(r.os_path); !opened) open_err = opened.error();
  }
  if (!open_err.ok()) {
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

LocalFS::BodyResult CryptFS::WriteImport(int fd, const std::string& os_path, Reader& r) {
  // Failures before the stream starts (salt, key, header) are returned without a log entry.
  bool setup_failed = false;
  DareResult written = WriteStored(fd, os_path, r, pass_, setup_failed);
  return {written.bytes, written.err, setup_failed ? std::string_view() : std::string_view("dare.Encrypt")};
}

LocalFS::BodyResult CryptFS::ReadExport(const std::string& os_path, Writer& w) {
  // A header or key that does not check out is returned without a log entry.
  auto stored = OpenStored(os_path, pass_);
  if (!stored) {
    return {0, stored.error().err, stored.error().step == "os.Open" ? std::string_view("os.Open") : std::string_view()};
  }
  FdReader body(stored->fd(), os_path);
  DareResult plain = DareDecrypt(w, body, stored->key());
  return {plain.bytes, plain.err, "dare.Decrypt"};
}

namespace {

// Both log as a copy, and a move whose source cannot be removed still succeeds.
constexpr LocalFS::CopyStyle kCryptCopy{"CopyToVFS", "CopyToVFS", "targetVfs.Close", false};

}  // namespace

base::Status CryptFS::CopyToVFS(std::string_view path, VirtualFS& target, std::string_view target_path) {
  return CopyOrMove(path, target, target_path, false, kCryptCopy);
}

base::Status CryptFS::MoveToVFS(std::string_view path, VirtualFS& target, std::string_view target_path) {
  return CopyOrMove(path, target, target_path, true, kCryptCopy);
}

}  // namespace kavel::localfs
