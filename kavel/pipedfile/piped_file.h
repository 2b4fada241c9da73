// The File that streaming back-ends hand out: one end of a pipe whose other end belongs to a
// transfer task of the back-end. A reading file's task writes the object's bytes (from the
// requested offset on) into the pipe and closes its side with its outcome; a writing file's
// task reads the pipe to its end, stores the object and closes its side with its outcome.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kavel/kavel/file.h"
#include "kavel/kavel/vfs.h"
#include "kavel/pipedfile/pipe.h"
#include "kavel/pipedfile/transfer.h"

namespace kavel::pipedfile {

extern const base::Error ErrCloudRead;   // "unable to read from this cloud file"
extern const base::Error ErrCloudWrite;  // "unable to write to this cloud file"
extern const base::Error ErrVFSGone;     // "the file system of this file is gone"

// A writing file that starts its task only when it must. While its bytes are few and come in
// order they stay in memory, and Close stores them through put_whole on the caller's thread:
// a small file costs no pipe and no thread. The first write past limit bytes, or out of order,
// calls start, which opens the pipe and starts the task; the bytes held so far go into the
// pipe first.
struct HeldUpload {
  size_t limit = 0;
  std::function<base::Status(std::string_view body)> put_whole;
  std::function<base::Status(std::unique_ptr<PipeWriter>& writer, TransferPtr& transfer)> start;
};

// What the back-end fills in.
struct FileFields {
  Time tstart;                          // when the file was opened
  std::string path_in_vfs;              // absolute virtual path: log field "path", Stat's path
  std::unique_ptr<PipeReader> reader;   // reading files
  std::unique_ptr<PipeWriter> writer;   // writing files
  int64_t offset = 0;                   // start offset of a reading file
  std::weak_ptr<VirtualFS> vfs;         // SvcName, Log and Stat
  TransferPtr transfer;                 // the back-end's task, joined by Close (may be empty)
  std::optional<HeldUpload> held;       // writing files with neither writer nor transfer yet
};

class File : public kavel::File {
 public:
  explicit File(FileFields fields);
  // A file never closed abandons its transfer: a reading one's download stops, a writing one's
  // upload fails rather than storing what may be a partial object.
  ~File() override;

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
  void LogClose(scribbet::Severity sev, std::string_view step, const base::Error& err);
  // Ends holding: starts the task and writes what was held into its pipe.
  base::Status StopHolding();
  // While holding: keeps a write in memory, or stops holding when it cannot (nullopt: the
  // pipe takes the write now; a result: the write is done or has failed).
  std::optional<IOResult> WriteHeld(std::span<const uint8_t> buf, int64_t offset);
  base::Status CloseHeld();

  FileFields f_;
  bool holding_ = false;
  std::string held_;           // the bytes written while holding
  base::Error start_error_;    // why the held upload's task could not start
  bool closed_ = false;
  std::atomic<int64_t> b_read_{0};
  std::atomic<int64_t> b_writ_{0};
};

}  // namespace kavel::pipedfile
