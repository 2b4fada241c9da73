#include "kavel/localfs/encrypted_file.h"

#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <vector>

#include "kavel/kavel/errors.h"
#include "kavel/localfs/dare_reader_at.h"
#include "kavel/localfs/dare_stream.h"
#include "kavel/localfs/encrypted_header.h"
#include "kavel/localfs/encrypted_stored.h"

namespace kavel::localfs {

namespace {

constexpr auto kDebug = scribbet::SeverityDebug;
constexpr auto kError = scribbet::SeverityError;

using pipedfile::PipeReader;
using pipedfile::PipeWriter;

std::string BaseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Counts the bytes that reach the pipe; a pipe whose reader has gone (end of data) ends the
// task with unexpected end of data, as any short delivery does.
class PipeSink : public Writer {
 public:
  explicit PipeSink(PipeWriter& w) : w_(w) {}
  IOResult Write(std::span<const uint8_t> buf) override {
    IOResult r = w_.Write(buf);
    count += int64_t(r.n);
    if (r.eof()) r.err = ErrUnexpectedEOF;
    return r;
  }
  int64_t count = 0;

 private:
  PipeWriter& w_;
};

base::Error DecryptFrom(PipeSink& sink, int fd, int64_t body_size, int64_t offset, const DareKey& key) {
  if (offset == 0) {
    FdReader body(fd, "stored file");
    return DareDecrypt(sink, body, key, DareOutput::Overlapped).err;
  }
  StoredBodyReaderAt at(fd);
  DareReaderAt plain(at, body_size, key);
  std::vector<uint8_t> buf(kDareMaxPayload);
  int64_t pos = offset;
  for (;;) {
    IOResult r = plain.ReadAt(buf, pos);
    if (r.n > 0) {
      IOResult w = sink.Write({buf.data(), r.n});
      if (!w.err.ok()) return w.err;
      if (w.n < r.n) return ErrShortWrite;
      pos += int64_t(r.n);
    }
    if (r.eof()) return {};
    if (!r.err.ok()) return r.err;
  }
}

}  // namespace

CryptFile::CryptFile(CryptFileFields fields) : f_(std::move(fields)) {}

CryptFile::~CryptFile() {
  if (!closed_) {
    if (f_.transfer) f_.transfer->Abandon(pipedfile::ErrClosedPipe);
    if (f_.stat_fd >= 0) ::close(f_.stat_fd);
  }
  OPENSSL_cleanse(f_.key.data(), f_.key.size());
}

void CryptFile::Log(scribbet::Severity sev, std::string_view op, std::string_view step, const base::Error& err,
                    Time start, int64_t br, int64_t bw, bool with_counts) {
  if (with_counts) {
    CallLog(f_.log_cb, sev, f_.svc, op, step, err, start, br, bw,
            {LKV("path", f_.path), LKV("bytesRead", b_read_.load()), LKV("bytesWritten", b_writ_.load())});
  } else {
    CallLog(f_.log_cb, sev, f_.svc, op, step, err, start, br, bw, {LKV("path", f_.path)});
  }
}

base::Status CryptFile::Close() {
  // A fault inside Close must not reach the caller as an exception, nor pass as success.
  try {
    return CloseImpl();
  } catch (const std::exception& e) {
    return base::Fail(base::Errorf("close of {} failed: {}", f_.path, e.what()));
  } catch (...) {
    return base::Fail(base::Errorf("close of {} failed", f_.path));
  }
}

base::Status CryptFile::CloseImpl() {
  if (closed_) return base::Fail(ErrClosed);
  closed_ = true;
  base::Error outcome;
  if (f_.reader) {
    // The decrypting task stops at its next write.
    (void)f_.reader->Close();
    if (f_.transfer) f_.transfer->Join();
  } else if (f_.writer) {
    // Marks the end of the plain content (failing the write when bytes lie past a gap that
    // was never filled) and waits for the encrypting task to finish the stored file.
    (void)f_.writer->CloseWithError(f_.writer->HasGap() ? pipedfile::ErrPipeGap : base::Error());
    if (f_.transfer) f_.transfer->Join();
    outcome = f_.writer->ReaderError();
    if (outcome.Is(ErrEOF)) outcome = {};
  }
  f_.transfer.reset();  // joined: nothing left to track
  plain_.reset();
  body_.reset();
  OPENSSL_cleanse(f_.key.data(), f_.key.size());
  if (f_.stat_fd >= 0) {
    ::close(f_.stat_fd);
    f_.stat_fd = -1;
  }
  Log(kDebug, "file.Close", "closed", outcome, f_.tstart, 0, 0, true);
  if (!outcome.ok()) return base::Fail(outcome);
  return base::Ok();
}

IOResult CryptFile::Counted(IOResult r, std::string_view op, bool reading) {
  std::atomic<int64_t>& counter = reading ? b_read_ : b_writ_;
  if (r.err.ok() || (reading && r.eof())) {
    counter += int64_t(r.n);
    return r;
  }
  if (reading) {
    Log(kError, op, "fail", r.err, {}, int64_t(r.n), 0);
  } else {
    Log(kError, op, "fail", r.err, {}, 0, int64_t(r.n));
  }
  return r;
}

IOResult CryptFile::Read(std::span<uint8_t> buf) {
  if (!f_.reader) return {0, ErrEncryptedRead};
  return Counted(f_.reader->Read(buf), "file.Read", true);
}

IOResult CryptFile::ReadAt(std::span<uint8_t> buf, int64_t offset) {
  if (!f_.reader) return {0, ErrEncryptedRead};
  if (closed_) return {0, ErrClosed};
  // Positioned reads decrypt the stored file directly: the same authenticated bytes the task
  // delivers, without keeping the whole stream in the pipe.
  if (!plain_) {
    body_ = std::make_unique<StoredBodyReaderAt>(f_.stat_fd);
    plain_ = std::make_unique<DareReaderAt>(*body_, f_.body_size, f_.key);
  }
  IOResult r = f_.offset + offset < f_.offset ? IOResult{0, ErrDareNegativeOffset}
                                              : plain_->ReadAt(buf, f_.offset + offset);
  return Counted(r, "file.ReadAt", true);
}

IOResult CryptFile::Write(std::span<const uint8_t> buf) {
  if (!f_.writer) return {0, ErrEncryptedWrite};
  return Counted(f_.writer->Write(buf), "file.Write", false);
}

IOResult CryptFile::WriteAt(std::span<const uint8_t> buf, int64_t offset) {
  if (!f_.writer) return {0, ErrEncryptedWrite};
  return Counted(f_.writer->WriteAt(buf, offset), "file.WriteAt", false);
}

base::Result<int64_t> CryptFile::Seek(int64_t offset, int whence) {
  if (f_.reader && whence == SeekStart && offset == f_.offset) {
    Log(kDebug, "file.Seek", "ok", {});
    return offset;
  }
  Log(kError, "file.Seek", "fail", ErrOpNotSupported);
  return base::Fail(ErrOpNotSupported);
}

base::Result<FileInfo> CryptFile::Stat() {
  struct stat st {};
  if (f_.stat_fd < 0 || ::fstat(f_.stat_fd, &st) != 0) {
    auto err = f_.stat_fd < 0 ? ErrClosed : base::Error::FromErrno(errno, "stat", f_.path);
    Log(kError, "file.Stat", "fail", err);
    return base::Fail(err);
  }
  Log(kDebug, "file.Stat", "ok", {});
  return FileInfoFromStat(BaseName(f_.path), st);
}

pipedfile::TransferPtr StartDecryptTask(const DareKey& key, int64_t offset, std::shared_ptr<PipeWriter> writer, int fd,
                                        int64_t body_size, std::string vpath, std::string svc, LogCB log_cb) {
  auto transfer = std::make_shared<pipedfile::Transfer>(writer->state());
  transfer->Start([key = DareKey(key), offset, writer = std::move(writer), fd, body_size, vpath = std::move(vpath),
                   svc = std::move(svc), log_cb = std::move(log_cb)]() mutable {
    FdCloser closer{fd};
    PipeSink sink(*writer);
    base::Error outcome = DecryptFrom(sink, fd, body_size, offset, key);
    OPENSSL_cleanse(key.data(), key.size());
    // Waits until the handle's reader is closed.
    (void)writer->CloseWithError(outcome);
    ::close(fd);
    closer.fd = -1;
    CallLog(log_cb, kDebug, svc, "Open", "Decrypt", outcome, Time{}, 0, sink.count, {LKV("name", vpath)});
  });
  return transfer;
}

pipedfile::TransferPtr StartEncryptTask(std::unique_ptr<ReplaceFile> stored, std::shared_ptr<PipeReader> reader,
                                        const DareKey& key, std::string vpath, std::string svc, LogCB log_cb) {
  auto transfer = std::make_shared<pipedfile::Transfer>(reader->state());
  transfer->Start([stored = std::move(stored), reader = std::move(reader), key = DareKey(key),
                   vpath = std::move(vpath), svc = std::move(svc), log_cb = std::move(log_cb)]() mutable {
    // The body goes after the header, each chunk at its place as soon as it is sealed: a
    // failed stream is never put in place, so what lies past its failure does not matter.
    FdWriter out(stored->fd(), stored->final_path(), /*start_writeback=*/true);
    DareResult r = DareEncryptAt(out, int64_t(kCryptHeaderSize), *reader, key, DefaultDareCipher());
    OPENSSL_cleanse(key.data(), key.size());
    base::Error outcome = r.err;
    // The new content replaces the old one only when the whole stream is written.
    if (outcome.ok()) {
      if (auto committed = stored->Commit(); !committed) outcome = committed.error();
    } else {
      stored->Abort();
    }
    (void)reader->CloseWithError(!outcome.ok() ? outcome : ErrEOF);
    CallLog(log_cb, kDebug, svc, "OpenFile", "Encrypt", outcome, Time{}, 0, r.bytes, {LKV("name", vpath)});
  });
  return transfer;
}

}  // namespace kavel::localfs
