// Streams one file into another through a pooled 1 MiB buffer.
#pragma once

#include <cstdint>

#include "base/error.h"
#include "kavel/kavel/io.h"

namespace kavel {

inline constexpr size_t kCopyBufferSize = 1 << 20;

struct CopyResult {
  int64_t n = 0;     // bytes written
  base::Error err;   // the first failure: a read error other than ErrEOF, a write error, ErrShortWrite
};

// Copies until the reader reports ErrEOF. Returns the bytes written and the first failure.
// Between two NativeFile descriptors the kernel copies (copy_file_range) where it can.
CopyResult CopyContents(Writer& dst, Reader& src);

}  // namespace kavel
