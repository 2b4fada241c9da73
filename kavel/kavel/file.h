// An open file of any back-end, and the open flags of VirtualFS::OpenFile.
#pragma once

#include <cstdint>
#include <memory>

#include "base/error.h"
#include "kavel/kavel/file_info.h"
#include "kavel/kavel/io.h"

namespace kavel {

// Open flags: the low two bits are the access mode. The values are Linux's own, so the local
// back-end hands them to open(2) unchanged.
inline constexpr int OpenReadOnly = 0x0;
inline constexpr int OpenWriteOnly = 0x1;
inline constexpr int OpenReadWrite = 0x2;
inline constexpr int OpenAccessMask = 0x3;
inline constexpr int OpenCreate = 0x40;
inline constexpr int OpenExclusive = 0x80;
inline constexpr int OpenTruncate = 0x200;
inline constexpr int OpenAppend = 0x400;
// What copies between file systems open their target with (0x241).
inline constexpr int OpenCopyTarget = OpenWriteOnly | OpenCreate | OpenTruncate;

class File : public Reader, public Writer, public ReaderAt, public WriterAt {
 public:
  ~File() override = default;

  // Releases the file; later calls fail. A file that finishes its transfer on close (piped and
  // encrypted files) reports a failed transfer here.
  virtual base::Status Close() = 0;
  IOResult Read(std::span<uint8_t> buf) override = 0;
  IOResult ReadAt(std::span<uint8_t> buf, int64_t offset) override = 0;
  // whence: SeekStart, SeekCurrent or SeekEnd. Returns the new offset from the start.
  virtual base::Result<int64_t> Seek(int64_t offset, int whence) = 0;
  virtual base::Result<FileInfo> Stat() = 0;
  IOResult Write(std::span<const uint8_t> buf) override = 0;
  IOResult WriteAt(std::span<const uint8_t> buf, int64_t offset) override = 0;
};

using FilePtr = std::unique_ptr<File>;

}  // namespace kavel
