/*
 * Moves the rest of a reader into a writer by one of two routes. When both ends are native files,
 * the kernel is asked to copy between their descriptors; if it declines before moving anything, or
 * either end is something else, a read and write loop runs through a buffer borrowed from a
 * process-wide pool. Both routes report the bytes written and the first failure in a CopyResult.
 */
#include "kavel/kavel/copy.h"

#include <unistd.h>

#include <cerrno>

#include <memory>
#include <mutex>
#include <vector>

namespace kavel {

namespace {

// Idle copy buffers shared by every copy of the process; a few are kept, the rest dropped.
class BufferPool {
 public:
  std::unique_ptr<uint8_t[]> Get() {
    {
      std::lock_guard lock(mu_);
      if (!free_.empty()) {
        auto b = std::move(free_.back());
        free_.pop_back();
        return b;
      }
    }
    // Allocated after the lock is released and left uninitialised; a buffer's content is
    // unspecified in either case.
    return std::make_unique_for_overwrite<uint8_t[]>(kCopyBufferSize);
  }
  void Put(std::unique_ptr<uint8_t[]> b) {
    std::lock_guard lock(mu_);
    if (free_.size() < kMaxIdle) free_.push_back(std::move(b));
  }

 private:
  static constexpr size_t kMaxIdle = 16;
  std::mutex mu_;
  std::vector<std::unique_ptr<uint8_t[]>> free_;
};

BufferPool& Pool() {
  static BufferPool pool;
  return pool;
}

// Hands the buffer back on every way out of the copy loop, early error returns included.
struct PooledBuffer {
  std::unique_ptr<uint8_t[]> buf = Pool().Get();
  ~PooledBuffer() { Pool().Put(std::move(buf)); }
};

// Copies between two descriptors inside the kernel. Returns false, having moved nothing, when
// the kernel cannot do it for this pair (then the caller copies through a buffer).
bool KernelCopy(NativeFile& out, NativeFile& in, CopyResult& result) {
  const int ofd = out.NativeFd();
  const int ifd = in.NativeFd();
  if (ofd < 0 || ifd < 0) return false;
  bool any = false;
  for (;;) {
    // Null offsets make the kernel use and advance each descriptor's own position, so every round
    // continues where the last stopped.
    const ssize_t n = ::copy_file_range(ifd, nullptr, ofd, nullptr, size_t(1) << 30, 0);
    if (n > 0) {
      any = true;
      result.n += n;
      in.AddCopied(n, 0);
      out.AddCopied(0, n);
      continue;
    }
    if (n == 0) return true;
    if (errno == EINTR) continue;
    // Falling back is possible only before the first byte: CopyContents then starts a fresh count.
    if (!any && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP || errno == EBADF ||
                 errno == EPERM || errno == ETXTBSY)) {
      return false;
    }
    result.err = base::Error::FromErrno(errno, "copy_file_range");
    return true;
  }
}

}  // namespace

CopyResult CopyContents(Writer& dst, Reader& src) {
  auto* native_out = dynamic_cast<NativeFile*>(&dst);
  auto* native_in = dynamic_cast<NativeFile*>(&src);
  if (native_out != nullptr && native_in != nullptr) {
    CopyResult out;
    if (KernelCopy(*native_out, *native_in, out)) return out;
  }
  PooledBuffer pb;
  std::span<uint8_t> buf(pb.buf.get(), kCopyBufferSize);
  CopyResult out;
  for (;;) {
    IOResult r = src.Read(buf);
    // Bytes are written before the error is examined, since a read may deliver its last bytes
    // together with ErrEOF.
    if (r.n > 0) {
      IOResult w = dst.Write(std::span<const uint8_t>(buf.data(), r.n));
      out.n += static_cast<int64_t>(w.n);
      if (!w.err.ok()) {
        out.err = w.err;
        return out;
      }
      if (w.n != r.n) {
        out.err = ErrShortWrite;
        return out;
      }
    }
    if (r.eof()) return out;
    if (!r.err.ok()) {
      out.err = r.err;
      return out;
    }
  }
}

}  // namespace kavel
