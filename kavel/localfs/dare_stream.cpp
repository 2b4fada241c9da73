#include "kavel/localfs/dare_stream.h"

#include <openssl/crypto.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace kavel::localfs {

namespace {

// Packages moved per read and write: large enough that a stream costs few calls.
constexpr size_t kBatch = 16;

const base::Error ErrNoProgress("multiple Read calls return no data or error");

// Writes all of buf; a writer that takes fewer bytes without an error gives ErrShortWrite.
base::Error WriteOut(Writer& dst, const uint8_t* buf, size_t n, int64_t& count) {
  if (n == 0) return {};
  IOResult w = dst.Write({buf, n});
  count += int64_t(w.n);
  if (w.err) return w.err;
  if (w.n != n) return ErrShortWrite;
  return {};
}

// The output buffers of a stream and the way they reach the writer. Inline: one buffer,
// written at once. Overlapped: two buffers; while the helper thread writes one, the caller
// fills the other. Buffers are wiped when done (they may hold plain text).
class Output {
 public:
  Output(Writer& dst, size_t size, DareOutput mode) : dst_(dst), overlapped_(mode == DareOutput::Overlapped) {
    bufs_.emplace_back(size);
    if (overlapped_) {
      bufs_.emplace_back(size);
      free_ = {0, 1};
      thread_ = std::thread([this] { Run(); });
    } else {
      free_ = {0};
    }
  }
  ~Output() {
    (void)Finish();
    for (auto& b : bufs_) OPENSSL_cleanse(b.data(), b.size());
  }

  // A buffer to fill; nullptr once writing has failed (Finish tells why).
  uint8_t* Acquire() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !free_.empty() || err_; });
    if (err_) return nullptr;
    acquired_ = free_.front();
    free_.pop_front();
    return bufs_[acquired_].data();
  }

  // Writes (or queues) the first n bytes of the acquired buffer; false once writing has failed.
  bool Submit(size_t n) {
    if (!overlapped_) {
      err_ = WriteOut(dst_, bufs_[acquired_].data(), n, written_);
      free_.push_back(acquired_);
      return !err_;
    }
    std::lock_guard lk(mu_);
    queue_.emplace_back(acquired_, n);
    cv_.notify_all();
    return !err_;
  }

  // Waits for everything queued; the bytes written and the first failure.
  DareResult Finish() {
    if (overlapped_) {
      {
        std::lock_guard lk(mu_);
        done_ = true;
        cv_.notify_all();
      }
      if (thread_.joinable()) thread_.join();
    }
    std::lock_guard lk(mu_);
    return {written_, err_};
  }

 private:
  void Run() {
    for (;;) {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return !queue_.empty() || done_; });
      if (queue_.empty()) return;
      auto [idx, n] = queue_.front();
      queue_.pop_front();
      const bool failed = bool(err_);
      lk.unlock();
      int64_t count = 0;
      base::Error err = failed ? base::Error() : WriteOut(dst_, bufs_[idx].data(), n, count);
      lk.lock();
      written_ += count;
      if (err && !err_) err_ = err;
      free_.push_back(idx);
      cv_.notify_all();
    }
  }

  Writer& dst_;
  const bool overlapped_;
  std::vector<std::vector<uint8_t>> bufs_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<size_t> free_;
  std::deque<std::pair<size_t, size_t>> queue_;
  size_t acquired_ = 0;
  bool done_ = false;
  base::Error err_;
  int64_t written_ = 0;
  std::thread thread_;
};

// A buffer whose contents are wiped when it goes: it holds plain text.
class SecretBuffer {
 public:
  explicit SecretBuffer(size_t n) : buf_(n) {}
  ~SecretBuffer() { OPENSSL_cleanse(buf_.data(), buf_.size()); }
  uint8_t* data() { return buf_.data(); }
  size_t size() const { return buf_.size(); }

 private:
  std::vector<uint8_t> buf_;
};

DareResult Fail(Output& out, base::Error err) {
  DareResult r = out.Finish();
  if (!r.err) r.err = std::move(err);
  return r;
}

}  // namespace

IOResult ReadFull(Reader& r, std::span<uint8_t> buf) {
  size_t got = 0;
  int idle = 0;
  while (got < buf.size()) {
    IOResult res = r.Read(buf.subspan(got));
    got += res.n;
    if (res.err) return {got, res.err};
    if (res.n == 0 && ++idle >= 100) return {got, ErrNoProgress};
  }
  return {got, {}};
}

DareResult DareEncrypt(Writer& dst, Reader& src, const DareKey& key, DareCipher cipher, DareOutput output) {
  DareSealer sealer;
  if (auto st = sealer.Init(key, cipher); !st) return {0, st.error()};
  SecretBuffer plain(kBatch * kDareMaxPayload);
  Output out(dst, kBatch * kDareMaxPackage, output);
  size_t fill = 0;
  for (;;) {
    IOResult r = ReadFull(src, {plain.data() + fill, plain.size() - fill});
    fill += r.n;
    if (r.err && !r.eof()) return Fail(out, r.err);
    const bool end = r.eof();
    // A full last package is held back until we know whether it is the final one.
    const size_t seal_bytes = end ? fill : fill - kDareMaxPayload;
    if (seal_bytes > 0) {
      uint8_t* sealed = out.Acquire();
      if (sealed == nullptr) return out.Finish();
      size_t n_out = 0;
      for (size_t off = 0; off < seal_bytes; off += kDareMaxPayload) {
        const size_t n = std::min(kDareMaxPayload, seal_bytes - off);
        const bool final = end && off + n == seal_bytes;
        if (auto st = sealer.Seal({plain.data() + off, n}, final, sealed + n_out); !st) return Fail(out, st.error());
        n_out += n + kDareOverhead;
      }
      if (!out.Submit(n_out)) return out.Finish();
    }
    if (end) return out.Finish();
    std::memmove(plain.data(), plain.data() + seal_bytes, fill - seal_bytes);
    fill -= seal_bytes;
  }
}

DareResult DareDecrypt(Writer& dst, Reader& src, const DareKey& key, DareOutput output) {
  DareOpener opener(key, 0);
  std::vector<uint8_t> in(kBatch * kDareMaxPackage);
  Output out(dst, kBatch * kDareMaxPayload, output);
  size_t have = 0;
  bool any = false;
  for (;;) {
    IOResult r = ReadFull(src, {in.data() + have, in.size() - have});
    have += r.n;
    if (r.err && !r.eof()) return Fail(out, r.err);
    const bool end = r.eof();
    uint8_t* plain = out.Acquire();
    if (plain == nullptr) return out.Finish();
    size_t pos = 0;
    size_t n_out = 0;
    base::Error failure;
    while (have - pos >= kDareHeaderSize) {
      if (opener.finalized()) {
        failure = ErrDareTrailingData;
        break;
      }
      auto len = opener.PackageLength(std::span<const uint8_t, kDareHeaderSize>(in.data() + pos, kDareHeaderSize));
      if (!len) {
        failure = len.error();
        break;
      }
      if (have - pos < *len) break;
      auto n = opener.Open({in.data() + pos, *len}, plain + n_out);
      if (!n) {
        failure = n.error();
        break;
      }
      pos += *len;
      n_out += *n;
      any = true;
    }
    // What was authenticated before a failure is still delivered; nothing else is.
    if (!out.Submit(n_out)) return out.Finish();
    if (failure) return Fail(out, failure);
    std::memmove(in.data(), in.data() + pos, have - pos);
    have -= pos;
    if (end) {
      if (have > 0) return Fail(out, opener.finalized() ? ErrDareTrailingData : ErrDareTruncated);
      if (any && opener.needs_final() && !opener.finalized()) return Fail(out, ErrDareTruncated);
      return out.Finish();
    }
  }
}

}  // namespace kavel::localfs
