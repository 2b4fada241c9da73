// Positioned decryption of a DARE stream: plain bytes at any offset, decrypting only the
// packages that hold them.
#pragma once

#include <cstdint>
#include <vector>

#include "kavel/kavel/io.h"
#include "kavel/localfs/dare.h"

namespace kavel::localfs {

class DareReaderAt : public ReaderAt {
 public:
  // body: the stream's bytes, offsets counted from its first package, body_size of them; it
  // must outlive this.
  DareReaderAt(ReaderAt& body, int64_t body_size, const DareKey& key);
  ~DareReaderAt() override;
  DareReaderAt(const DareReaderAt&) = delete;
  DareReaderAt& operator=(const DareReaderAt&) = delete;

  // Fills buf with the plain bytes from offset on; fewer bytes come with ErrEOF at the end of
  // the content, or with the failure (ErrDareNegativeOffset, an authentication or read error).
  IOResult ReadAt(std::span<uint8_t> buf, int64_t offset) override;

 private:
  // Makes the package at index the cached one; ErrEOF when the content ends before it.
  base::Error Load(uint64_t index);

  ReaderAt& body_;
  uint64_t packages_;  // packages in the body, the last one possibly partial
  uint64_t body_size_;
  DareKey key_;
  std::vector<uint8_t> sealed_;
  std::vector<uint8_t> plain_;
  DareOpenContexts contexts_;  // set up once, for every package read
  int64_t cached_ = -1;  // index of the package in plain_, or -1
  size_t cached_len_ = 0;
  bool cached_last_ = false;  // the cached package is the stream's last
};

}  // namespace kavel::localfs
