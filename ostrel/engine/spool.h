// A write-once, read-once byte spool: held in memory up to a limit, then in an anonymous
// temporary file. Restore copies the whole backup stream into one while checking it, so a
// damaged stream is refused before the store is touched.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ostrel::engine {

class Spool {
 public:
  // dir: where the temporary file goes (same file system as the store: it has the room).
  Spool(std::string dir, size_t memory_limit);
  ~Spool();
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  base::Status Append(std::string_view bytes);
  // Ends writing; reading starts at the beginning.
  base::Status Rewind();
  // Reads exactly n bytes into out (replacing its contents).
  base::Status Read(size_t n, std::string& out);
  base::Status Skip(size_t n) {
    std::string ignored;
    return Read(n, ignored);
  }
  // True when every byte has been read.
  bool AtEnd() const { return read_ == size_; }
  uint64_t size() const { return size_; }

 private:
  base::Status Spill();

  const std::string dir_;
  const size_t memory_limit_;
  std::string mem_;
  std::FILE* file_ = nullptr;
  uint64_t size_ = 0;
  uint64_t read_ = 0;
};

}  // namespace ostrel::engine
