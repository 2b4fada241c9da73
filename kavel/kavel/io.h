// Byte streams of the virtual file systems: a read or write moves some bytes and may also end
// with an error, so both come back together (a Read may return its last bytes together with
// ErrEOF). End of data is ErrEOF, never a failure of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kavel {

extern const base::Error ErrEOF;            // "EOF": end of data
extern const base::Error ErrUnexpectedEOF;  // "unexpected EOF"
extern const base::Error ErrShortWrite;     // "short write": a writer took fewer bytes without an error
extern const base::Error ErrClosed;         // "file already closed"

struct IOResult {
  size_t n = 0;      // bytes moved, also when err is set
  base::Error err;   // none, ErrEOF (reads) or a failure

  bool ok() const { return err.ok(); }
  bool eof() const { return err.Is(ErrEOF); }
};

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to buf.size() bytes. Returns n > 0 or an error (ErrEOF at the end); never
  // 0 bytes without an error unless buf is empty.
  virtual IOResult Read(std::span<uint8_t> buf) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of buf, or returns the bytes written so far and the error.
  virtual IOResult Write(std::span<const uint8_t> buf) = 0;
};

class ReaderAt {
 public:
  virtual ~ReaderAt() = default;
  // Reads at an offset from the start; fewer bytes than asked come with an error (ErrEOF at the end).
  virtual IOResult ReadAt(std::span<uint8_t> buf, int64_t offset) = 0;
};

class WriterAt {
 public:
  virtual ~WriterAt() = default;
  virtual IOResult WriteAt(std::span<const uint8_t> buf, int64_t offset) = 0;
};

// Implemented by readers and writers over a plain operating-system file descriptor, so a copy
// between two of them can stay inside the kernel (as cp does). The bytes moved that way are
// reported back through AddCopied, since they bypass Read and Write.
class NativeFile {
 public:
  virtual ~NativeFile() = default;
  // The descriptor, or -1 when there is none (closed).
  virtual int NativeFd() const = 0;
  virtual void AddCopied(int64_t bytes_read, int64_t bytes_written) = 0;
};

// Seek origins.
enum Whence : int { SeekStart = 0, SeekCurrent = 1, SeekEnd = 2 };

// A reader over bytes held by the caller (which must outlive it).
class BytesReader : public Reader {
 public:
  explicit BytesReader(std::string_view data) : data_(data) {}
  IOResult Read(std::span<uint8_t> buf) override;

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

// A writer that appends to a string it owns.
class StringWriter : public Writer {
 public:
  IOResult Write(std::span<const uint8_t> buf) override;
  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  std::string out_;
};

// Sequential writes put at consecutive offsets of a WriterAt (which must outlive it), from a
// start offset on.
class OffsetWriter : public Writer {
 public:
  OffsetWriter(WriterAt& w, int64_t start) : w_(w), pos_(start) {}
  IOResult Write(std::span<const uint8_t> buf) override;
  int64_t pos() const { return pos_; }

 private:
  WriterAt& w_;
  int64_t pos_;
};

// Reads until ErrEOF; any other error is returned (what was read is dropped).
base::Result<std::string> ReadAll(Reader& r);

// Writes all of data; a writer that takes fewer bytes without an error gives ErrShortWrite.
base::Status WriteAll(Writer& w, std::string_view data);

inline std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace kavel
