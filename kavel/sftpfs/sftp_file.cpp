/*
 * Serves an open remote file through at most one pipelined stream, reading or writing, and sends
 * everything else as plain requests. The first Read or Write starts a stream at pos_ and claims
 * the connection; later calls of the same kind go straight to it. ReadAt, WriteAt, Seek and Stat
 * pass through Plain, which ends the stream, moves pos_ to where it stopped and hands over a
 * failure kept in failed_. Close does this itself, since it must give up the handle even after a
 * failure.
 */
#include "kavel/sftpfs/sftp_file.h"

#include <algorithm>

namespace kavel::sftpfs {

FileInfo InfoFromAttributes(sftp_attributes a, const std::string& name) {
  const uint64_t sec = a->mtime64 ? a->mtime64 : a->mtime;
  const Time mtime = Time(std::chrono::duration_cast<Time::duration>(std::chrono::seconds(sec) +
                                                                     std::chrono::nanoseconds(a->mtime_nseconds)));
  FileMode mode = 0;
  // Without permission bits from the server the mode rests on the type alone, and a regular file
  // gets mode 0.
  if (a->flags & SSH_FILEXFER_ATTR_PERMISSIONS)
    mode = ModeFromPosix(static_cast<mode_t>(a->permissions));
  else if (a->type == SSH_FILEXFER_TYPE_DIRECTORY)
    mode = ModeDir | 0755;
  else if (a->type == SSH_FILEXFER_TYPE_SYMLINK)
    mode = ModeSymlink | 0777;
  return FileInfo(name, static_cast<int64_t>(a->size), mode, mtime);
}

SftpFile::~SftpFile() { (void)Close(); }

void SftpFile::Quiesce() {
  if (reading_) {
    // Taken before the reset, and counted to the next byte owed to the caller, not to the data
    // fetched ahead: with 65536 bytes received from offset 0 and 22768 of them unread, pos_
    // becomes 42768.
    pos_ = static_cast<int64_t>(reading_->offset());
    reading_.reset();  // collects the answers still owed
  }
  if (writing_) {
    if (auto flushed = writing_->Flush(); !flushed && failed_.ok()) failed_ = flushed.error();
    pos_ = static_cast<int64_t>(writing_->offset());
    writing_.reset();
  }
}

base::Status SftpFile::Plain() {
  if (file_ == nullptr) return base::Fail(ErrClosed);
  conn_->Claim(nullptr);
  Quiesce();
  if (!failed_.ok()) {
    // Handed out once: the call that gets it sends no request of its own, and the next call starts
    // afresh.
    base::Error err = failed_;
    failed_ = {};
    return base::Fail(err);
  }
  return base::Ok();
}

base::Status SftpFile::Close() {
  if (file_ == nullptr) return base::Ok();
  if (writing_) {
    // The stream under way is this file's (another request would have ended it): the close
    // goes out behind its writes, and one wait collects the answers of both.
    base::Status closed = writing_->CloseFile();
    writing_.reset();
    file_ = nullptr;
    conn_->Release(this);
    if (!failed_.ok()) return base::Fail(failed_);
    return closed;
  }
  conn_->Claim(nullptr);
  Quiesce();
  int rc = sftp_close(file_);
  file_ = nullptr;
  conn_->Release(this);
  if (!failed_.ok()) return base::Fail(failed_);
  if (rc != SSH_NO_ERROR) return base::Fail(conn_->LastError());
  return base::Ok();
}

IOResult SftpFile::Read(std::span<uint8_t> buf) {
  if (file_ == nullptr) return {0, ErrClosed};
  if (!reading_) {
    if (auto ok = Plain(); !ok) return {0, ok.error()};
    reading_.emplace(*conn_, file_, static_cast<uint64_t>(pos_));
    conn_->Claim(this);
  }
  return reading_->Read(buf);
}

IOResult SftpFile::Write(std::span<const uint8_t> buf) {
  if (file_ == nullptr) return {0, ErrClosed};
  if (!writing_) {
    if (auto ok = Plain(); !ok) return {0, ok.error()};
    if (append_) {
      auto st = Stat();
      if (!st) return {0, st.error()};
      // Appending starts at the size the server reports now, whatever pos_ was; later writes on
      // the same stream do not ask again.
      pos_ = st->Size();
    }
    writing_.emplace(*conn_, file_, static_cast<uint64_t>(pos_));
    conn_->Claim(this);
  }
  return writing_->Write(buf);
}

IOResult SftpFile::ReadAt(std::span<uint8_t> buf, int64_t offset) {
  if (auto ok = Plain(); !ok) return {0, ok.error()};
  if (offset < 0) return {0, base::Error("negative offset")};
  size_t got = 0;
  sftp_seek64(file_, static_cast<uint64_t>(offset));
  // One answer may be short, so the loop asks until the buffer is full. A file that ends after 10
  // of 100 bytes gives 10 with ErrEOF.
  while (got < buf.size()) {
    ssize_t n = sftp_read(file_, buf.data() + got, buf.size() - got);
    if (n < 0) return {got, conn_->LastError()};
    if (n == 0) return {got, ErrEOF};
    got += static_cast<size_t>(n);
  }
  return {got, {}};
}

IOResult SftpFile::WriteAt(std::span<const uint8_t> buf, int64_t offset) {
  if (auto ok = Plain(); !ok) return {0, ok.error()};
  if (offset < 0) return {0, base::Error("negative offset")};
  size_t done = 0;
  sftp_seek64(file_, static_cast<uint64_t>(offset));
  while (done < buf.size()) {
    // With a limit of 32768, 100000 bytes go out as three full chunks and one of 1696.
    const size_t chunk = std::min(buf.size() - done, conn_->max_write());
    ssize_t n = sftp_write(file_, buf.data() + done, chunk);
    if (n < 0) return {done, conn_->LastError()};
    done += static_cast<size_t>(n);
  }
  return {done, {}};
}

base::Result<int64_t> SftpFile::Seek(int64_t offset, int whence) {
  // Needed before pos_ is used, which is stale while a stream runs.
  RETURN_IF_ERROR(Plain());
  int64_t origin = 0;
  if (whence == SeekCurrent) {
    origin = pos_;
  } else if (whence == SeekEnd) {
    ASSIGN_OR_RETURN(FileInfo info, Stat());
    origin = info.Size();
  } else if (whence != SeekStart) {
    return base::Fail(base::Error("invalid whence"));
  }
  if (origin + offset < 0) return base::Fail(base::Error("negative position"));
  pos_ = origin + offset;
  return pos_;
}

base::Result<FileInfo> SftpFile::Stat() {
  RETURN_IF_ERROR(Plain());
  sftp_attributes a = sftp_fstat(file_);
  if (a == nullptr) return base::Fail(conn_->LastError());
  FileInfo info = InfoFromAttributes(a, name_);
  sftp_attributes_free(a);
  return info;
}

}  // namespace kavel::sftpfs
