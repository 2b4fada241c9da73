// A pipe with sequential and positioned reads and writes, staged in an anonymous temporary file
// (O_TMPFILE, mode 0600) of a private folder; the file goes when both sides are closed.
//
// The writer runs at most one write ahead of what the reader has asked for: a write waits until
// the reader has asked for bytes at or beyond the gap-free end of what is written, or until
// either side has closed. A read waits until the bytes it asks for are written without gaps,
// or until the writer has closed; bytes missing then end with the writer's close error (ErrEOF
// when it closed without one). Closing a side records an error for the other (none means end of
// data); closing the writer waits until the reader has been closed, after which the reader's
// close error can be asked for.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "base/error.h"
#include "kavel/kavel/io.h"

namespace kavel::pipedfile {

// "io: read/write on closed pipe": a side used after its own close.
extern const base::Error ErrClosedPipe;
// "pipe: bytes were written after a gap that was never filled"
extern const base::Error ErrPipeGap;

struct PipeState;
class PipeReader;
class PipeWriter;

struct PipeEnds {
  std::unique_ptr<PipeReader> reader;
  std::unique_ptr<PipeWriter> writer;
};

// "pipe: this pipe takes only sequential reads"
extern const base::Error ErrPipeSequential;

// A new pipe in the private folder (see PipeDir). ring_size 0 keeps every byte in the file,
// so any position can be read again. A ring_size above 0 makes a pipe for a sequential reader
// (its positioned reads are refused with ErrPipeSequential) that reuses ring_size bytes of the
// file: a stream written in order costs no more file space than the ring, and no fresh pages
// once the ring has been filled. Positioned writes still work; one that lands too far ahead
// of the reader is kept after the ring until the reader gets there.
base::Result<PipeEnds> NewPipe(int64_t ring_size = 0);

// The private folder of this user's pipes: $TMPDIR (or /tmp) + "/movrit-pipes-<uid>", mode
// 0700, created when missing; refused when it is not ours alone.
base::Result<std::string> PipeDir();

// Closes both sides with err at once, waking every waiter: how an owner ends a pipe whose
// users are gone or stuck.
void AbortPipe(const std::shared_ptr<PipeState>& state, const base::Error& err);

class PipeReader : public Reader, public ReaderAt {
 public:
  explicit PipeReader(std::shared_ptr<PipeState> state) : state_(std::move(state)) {}
  // An unclosed reader closes with ErrClosedPipe, so the writer stops.
  ~PipeReader() override;
  PipeReader(const PipeReader&) = delete;
  PipeReader& operator=(const PipeReader&) = delete;

  // Reads from the reader's own position.
  IOResult Read(std::span<uint8_t> buf) override;
  IOResult ReadAt(std::span<uint8_t> buf, int64_t offset) override;
  // err none: the writer's further writes see ErrEOF. Later closes change nothing.
  base::Status CloseWithError(const base::Error& err);
  base::Status Close() { return CloseWithError({}); }

  const std::shared_ptr<PipeState>& state() const { return state_; }

  // Lets the writer run up to bytes past each request of this reader (0, the default: at
  // most one write ahead). A bounded look-ahead lets a streaming writer and its reader work at
  // the same time instead of taking turns.
  void SetReadAhead(int64_t bytes) { read_ahead_ = bytes > 0 ? bytes : 0; }
  // Declares this reader sequential: the file space of what it has read is given back to the
  // file system (8 MiB at a time), so a long stream does not pile up in the temporary file
  // or reach the disk behind it. Its positioned reads are refused from then on.
  void DiscardConsumed() { discard_ = true; }

 private:
  IOResult ReadImpl(std::span<uint8_t> buf, int64_t offset);

  std::shared_ptr<PipeState> state_;
  int64_t pos_ = 0;
  int64_t read_ahead_ = 0;
  bool discard_ = false;
  int64_t discarded_ = 0;  // file bytes before this are given back
};

class PipeWriter : public Writer, public WriterAt {
 public:
  explicit PipeWriter(std::shared_ptr<PipeState> state) : state_(std::move(state)) {}
  // An unclosed writer closes with ErrClosedPipe, without waiting for the reader.
  ~PipeWriter() override;
  PipeWriter(const PipeWriter&) = delete;
  PipeWriter& operator=(const PipeWriter&) = delete;

  // Writes at the writer's own position.
  IOResult Write(std::span<const uint8_t> buf) override;
  IOResult WriteAt(std::span<const uint8_t> buf, int64_t offset) override;
  // err none: the reader sees ErrEOF after the last byte. Waits until the reader is closed.
  base::Status CloseWithError(const base::Error& err);
  base::Status Close() { return CloseWithError({}); }
  // The reader's close error (none when it closed without one, or is still open).
  base::Error ReaderError() const;
  // Whether the reader was closed without an error: it asks for nothing more.
  bool ReaderClosedCleanly() const;
  // Whether bytes were written past a gap that is still open: the reader would never get them.
  bool HasGap() const;

  const std::shared_ptr<PipeState>& state() const { return state_; }

 private:
  IOResult WriteImpl(std::span<const uint8_t> buf, int64_t offset);

  std::shared_ptr<PipeState> state_;
  int64_t pos_ = 0;
};

}  // namespace kavel::pipedfile
