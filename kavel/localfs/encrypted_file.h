// The handle the encrypted local file system hands out, and the two streaming tasks behind it.
// A reading handle is the reading side of a pipe into which a decrypting task pours plain
// text; a writing handle is the writing side of a pipe that an encrypting task drains into the
// stored file. The handle owns its task: Close (or the handle's destruction, or the shutdown
// of its file system's transfer group) ends and joins it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "kavel/kavel/file.h"
#include "kavel/kavel/log.h"
#include "kavel/localfs/dare.h"
#include "kavel/localfs/os_util.h"
#include "kavel/pipedfile/pipe.h"
#include "kavel/pipedfile/transfer.h"

namespace kavel::localfs {

inline constexpr char kCryptFSName[] = "vfs-cryptfs";

// How far a handle's task may run ahead of the reads asked of its pipe, so that the caller and
// the task work at the same time (a bounded stage in the pipe's temporary file).
inline constexpr int64_t kCryptPipeReadAhead = 4 << 20;
// A handle's pipe reuses this much of its temporary file: its reader reads only in sequence
// (the encrypting task; or a reading handle, whose positioned reads decrypt the stored file
// directly).
inline constexpr int64_t kCryptRing = 8 << 20;

struct CryptFileFields {
  Time tstart;
  std::string path;    // the stored file on disk: log field "path"
  int stat_fd = -1;    // the handle's own descriptor of the stored file, for Stat; owned
  std::unique_ptr<pipedfile::PipeReader> reader;  // reading handles
  std::unique_ptr<pipedfile::PipeWriter> writer;  // writing handles
  int64_t offset = 0;  // start offset of a reading handle
  std::string svc;     // "vfs-cryptfs"
  LogCB log_cb;
  pipedfile::TransferPtr transfer;
  // Reading handles: the key and the body size, for positioned reads.
  DareKey key{};
  int64_t body_size = 0;
};

class CryptFile : public File {
 public:
  explicit CryptFile(CryptFileFields fields);
  // A handle never closed abandons its task; an unfinished write then leaves the old file.
  ~CryptFile() override;
  CryptFile(const CryptFile&) = delete;
  CryptFile& operator=(const CryptFile&) = delete;

  // A writing handle returns the encrypting task's failure: the new content is in place only
  // when Close returns none.
  base::Status Close() override;
  IOResult Read(std::span<uint8_t> buf) override;
  IOResult ReadAt(std::span<uint8_t> buf, int64_t offset) override;
  base::Result<int64_t> Seek(int64_t offset, int whence) override;
  base::Result<FileInfo> Stat() override;
  IOResult Write(std::span<const uint8_t> buf) override;
  IOResult WriteAt(std::span<const uint8_t> buf, int64_t offset) override;

  int64_t BytesRead() const { return b_read_.load(); }
  int64_t BytesWritten() const { return b_writ_.load(); }

 private:
  base::Status CloseImpl();
  IOResult Counted(IOResult r, std::string_view op, bool reading);
  void Log(scribbet::Severity sev, std::string_view op, std::string_view step, const base::Error& err,
           Time start = {}, int64_t br = 0, int64_t bw = 0, bool with_counts = false);

  CryptFileFields f_;
  std::unique_ptr<ReaderAt> body_;
  std::unique_ptr<ReaderAt> plain_;
  bool closed_ = false;
  std::atomic<int64_t> b_read_{0};
  std::atomic<int64_t> b_writ_{0};
};

// Starts the decrypting task of a reading handle. fd is the stored file positioned after its
// header (the task owns and closes it), body_size the bytes after the header; offset is the
// plain position to start from. The task writes into writer and closes it with its outcome.
pipedfile::TransferPtr StartDecryptTask(const DareKey& key, int64_t offset, std::shared_ptr<pipedfile::PipeWriter> writer,
                                        int fd, int64_t body_size, std::string vpath, std::string svc, LogCB log_cb);

// Starts the encrypting task of a writing handle: everything read from reader goes into the
// stored file (the header already written), which is put in place when the stream is whole;
// the reader is then closed with the outcome (ErrEOF for success).
pipedfile::TransferPtr StartEncryptTask(std::unique_ptr<ReplaceFile> stored, std::shared_ptr<pipedfile::PipeReader> reader,
                                        const DareKey& key, std::string vpath, std::string svc, LogCB log_cb);

}  // namespace kavel::localfs
