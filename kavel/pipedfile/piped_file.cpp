#include "kavel/pipedfile/piped_file.h"

#include <chrono>
#include <utility>

namespace kavel::pipedfile {

const base::Error ErrCloudRead("unable to read from this cloud file");
const base::Error ErrCloudWrite("unable to write to this cloud file");
const base::Error ErrVFSGone("the file system of this file is gone");

using scribbet::SeverityDebug;
using scribbet::SeverityError;

File::File(FileFields fields) : f_(std::move(fields)), holding_(f_.held.has_value()) {}

File::~File() {
  if (closed_) return;
  // Abandoned: both pipe sides close with an error, so neither a download nor an upload can
  // mistake this for a completed transfer.
  if (f_.transfer) {
    f_.transfer->Abandon(ErrClosedPipe);
  } else {
    // Closing a pipe side cannot fail; a destructor has no one to tell anyway.
    if (f_.reader) (void)f_.reader->CloseWithError(ErrClosedPipe);
    if (f_.writer) AbortPipe(f_.writer->state(), ErrClosedPipe);
  }
}

void File::LogClose(scribbet::Severity sev, std::string_view step, const base::Error& err) {
  if (auto vfs = f_.vfs.lock()) {
    vfs->Log(sev, vfs->SvcName(), "file.Close", step, err, Time{}, 0, 0,
             {LKV("path", f_.path_in_vfs), LKV("bytesRead", b_read_.load()), LKV("bytesWritten", b_writ_.load())});
  }
}

std::optional<IOResult> File::WriteHeld(std::span<const uint8_t> buf, int64_t offset) {
  if (offset == int64_t(held_.size()) && buf.size() <= f_.held->limit - held_.size()) {
    held_.append(reinterpret_cast<const char*>(buf.data()), buf.size());
    b_writ_ += int64_t(buf.size());
    return IOResult{buf.size(), {}};
  }
  if (auto st = StopHolding(); !st) return IOResult{0, st.error()};
  return std::nullopt;
}

base::Status File::StopHolding() {
  holding_ = false;
  const std::string held = std::exchange(held_, {});
  if (auto st = f_.held->start(f_.writer, f_.transfer); !st) {
    start_error_ = st.error();
    return st;
  }
  return WriteAll(*f_.writer, held);
}

base::Status File::CloseHeld() {
  holding_ = false;
  const std::string body = std::exchange(held_, {});
  // A file system that is gone has abandoned its uploads: so does this file.
  auto st = f_.vfs.expired() ? base::Fail(ErrFileSystemClosed) : f_.held->put_whole(body);
  if (!st) {
    LogClose(SeverityError, "upload", st.error());
    return st;
  }
  LogClose(SeverityDebug, "writer.Close", {});
  return base::Ok();
}

base::Status File::Close() {
  if (closed_) return base::Fail(ErrClosed);
  closed_ = true;
  if (holding_) return CloseHeld();
  if (!start_error_.ok()) {
    LogClose(SeverityError, "upload", start_error_);
    return base::Fail(start_error_);
  }
  if (f_.reader) {
    // The download sees end of data at its next write and stops.
    auto st = f_.reader->Close();
    if (f_.transfer) {
      f_.transfer->Cancel();
      f_.transfer->Join();
      f_.transfer.reset();
    }
    if (!st) {
      LogClose(SeverityError, "reader.Close", st.error());
      return st;
    }
    LogClose(SeverityDebug, "reader.Close", {});
    return base::Ok();
  }
  if (f_.writer) {
    // Marks the end of the content and waits for the upload to close its side. Bytes written
    // past a gap would be lost: the upload is failed instead of storing the content cut short.
    auto st = f_.writer->CloseWithError(f_.writer->HasGap() ? ErrPipeGap : base::Error());
    if (f_.transfer) {
      f_.transfer->Join();
      f_.transfer.reset();
    }
    if (!st) {
      LogClose(SeverityError, "writer.Close", st.error());
      return st;
    }
    const base::Error outcome = f_.writer->ReaderError();
    if (!outcome.ok() && !outcome.Is(ErrEOF)) {
      LogClose(SeverityError, "upload", outcome);
      return base::Fail(outcome);
    }
    LogClose(SeverityDebug, "writer.Close", {});
    return base::Ok();
  }
  return base::Ok();
}

IOResult File::Read(std::span<uint8_t> buf) {
  if (!f_.reader) return {0, ErrCloudRead};
  IOResult r = f_.reader->Read(buf);
  b_read_ += int64_t(r.n);
  return r;
}

IOResult File::ReadAt(std::span<uint8_t> buf, int64_t offset) {
  if (!f_.reader) return {0, ErrCloudRead};
  IOResult r = f_.reader->ReadAt(buf, offset);
  b_read_ += int64_t(r.n);
  return r;
}

IOResult File::Write(std::span<const uint8_t> buf) {
  if (holding_) {
    if (auto held = WriteHeld(buf, int64_t(held_.size()))) return *held;
  }
  if (!f_.writer) return {0, ErrCloudWrite};
  IOResult r = f_.writer->Write(buf);
  b_writ_ += int64_t(r.n);
  return r;
}

IOResult File::WriteAt(std::span<const uint8_t> buf, int64_t offset) {
  if (holding_) {
    if (auto held = WriteHeld(buf, offset)) return *held;
  }
  if (!f_.writer) return {0, ErrCloudWrite};
  IOResult r = f_.writer->WriteAt(buf, offset);
  b_writ_ += int64_t(r.n);
  return r;
}

base::Result<int64_t> File::Seek(int64_t offset, int whence) {
  auto vfs = f_.vfs.lock();
  const std::string svc = vfs ? vfs->SvcName() : std::string();
  if (f_.reader && whence == SeekStart && offset == f_.offset) {
    if (vfs) vfs->Log(SeverityDebug, svc, "file.Seek", "ok", {}, Time{}, 0, 0, {LKV("path", f_.path_in_vfs)});
    return offset;
  }
  if (vfs) {
    vfs->Log(SeverityError, svc, "file.Seek", "fail", ErrOpNotSupported, Time{}, 0, 0, {LKV("path", f_.path_in_vfs)});
  }
  return base::Fail(ErrOpNotSupported);
}

base::Result<FileInfo> File::Stat() {
  auto vfs = f_.vfs.lock();
  if (!vfs) return base::Fail(ErrVFSGone);
  auto [ctx, cancel] = base::Context::WithTimeout(base::Background(), std::chrono::seconds(30));
  auto res = vfs->Stat(ctx, f_.path_in_vfs);
  cancel();
  return res;
}

}  // namespace kavel::pipedfile
