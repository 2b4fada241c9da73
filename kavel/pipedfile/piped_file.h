// The File that streaming back-ends hand out: one end of a pipe whose other end belongs to a
// transfer task of the back-end. A reading file's task writes the object's bytes (from the
// requested offset on) into the pipe and closes its side with its outcome; a writing file's
// task reads the pipe to its end, stores the object and closes its side with its outcome.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "kavel/kavel/file.h"
#include "kavel/kavel/vfs.h"
#include "kavel/pipedfile/pipe.h"
#include "kavel/pipedfile/transfer.h"

namespace kavel::pipedfile {

extern const base::Error ErrCloudRead;   // "unable to read from this cloud file"
extern const base::Error ErrCloudWrite;  // "unable to write to this cloud file"
extern const base::Error ErrVFSGone;     // "the file system of this file is gone"

// What the back-end fills in.
struct FileFields {
  Time tstart;                          // when the file was opened
  std::string path_in_vfs;              // absolute virtual path: log field "path", Stat's path
  std::unique_ptr<PipeReader> reader;   // reading files
  std::unique_ptr<PipeWriter> writer;   // writing files
  int64_t offset = 0;                   // start offset of a reading file
  std::weak_ptr<VirtualFS> vfs;         // SvcName, Log and Stat
  TransferPtr transfer;                 // the back-end's task, joined by Close (may be empty)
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

  FileFields f_;
  bool closed_ = false;
  std::atomic<int64_t> b_read_{0};
  std::atomic<int64_t> b_writ_{0};
};

}  // namespace kavel::pipedfile
