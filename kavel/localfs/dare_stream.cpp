#include "kavel/localfs/dare_stream.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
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
  if (!w.err.ok()) return w.err;
  if (w.n != n) return ErrShortWrite;
  return {};
}

// Threads working on one stream. An overlapped stream has a few (the calling thread and
// helpers, started once the stream proves longer than a chunk); an inline one has only the
// calling thread.
size_t StreamWorkers(DareOutput mode) {
  if (mode == DareOutput::Inline) return 1;
  return std::thread::hardware_concurrency() >= 4 ? 3 : 2;
}

// A buffer whose used part is wiped when it goes: it may hold plain text. It is neither cleared
// nor wiped whole, so a short stream costs only the pages it uses.
class SecretBuffer {
 public:
  explicit SecretBuffer(size_t n) : buf_(new uint8_t[n]), size_(n) {}
  ~SecretBuffer() { OPENSSL_cleanse(buf_.get(), used_); }
  uint8_t* data() { return buf_.get(); }
  // Marks the first n bytes (at most the whole buffer) as holding data.
  void Use(size_t n) { used_ = std::max(used_, std::min(n, size_)); }

 private:
  std::unique_ptr<uint8_t[]> buf_;
  size_t size_;
  size_t used_ = 0;
};

// Plain input: every full buffer is whole packages, except that the last package is held back
// until the next read tells whether it is the stream's final one.
size_t WholePlain(const uint8_t*, size_t n) { return n - kDareMaxPayload; }

// Sealed input: whole packages by the lengths in their headers (checked when opened).
size_t WholeSealed(const uint8_t* buf, size_t n) {
  size_t pos = 0;
  while (n - pos >= kDareHeaderSize) {
    const size_t len = size_t(buf[pos + 2] | buf[pos + 3] << 8) + 1 + kDareOverhead;
    if (n - pos < len) break;
    pos += len;
  }
  return pos;
}

// One chunk of a stream: whole packages read from src (a package cut by the read is carried
// over to the next chunk; only the last chunk may end in a cut one), and what the in-order
// preparation found.
struct Job {
  uint64_t ticket = 0;
  const uint8_t* data = nullptr;
  size_t n = 0;
  bool end = false;                   // src has ended: this chunk holds the rest
  bool read_failed = false;           // err is a read failure: the chunk's bytes are not to be used
  uint32_t first_seq = 0;             // sealing: the sequence number of the chunk's first package
  int64_t out_offset = 0;             // positioned output: where the chunk's output starts
  std::vector<DareChecked> packages;  // opening: the chunk's checked packages, in order
  base::Error err;                    // the failure that ends the stream after this chunk's packages
};

// Writes each chunk's output to a stream in stream order: a worker waits for its turn. The first
// failure in stream order ends the stream after everything before it is written.
class InOrderOutput {
 public:
  explicit InOrderOutput(Writer& dst) : dst_(dst) {}

  // Takes the chunk's output (n bytes) and its own failure, if any; sets failed on a failure.
  void Put(const Job& job, const uint8_t* out, size_t n, base::Error e, std::atomic<bool>& failed) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return next_ == job.ticket; });
    if (err_.ok()) {
      lk.unlock();
      int64_t count = 0;
      if (base::Error w = WriteOut(dst_, out, n, count); !w.ok()) e = std::move(w);
      lk.lock();
      written_ += count;
      if (!e.ok()) {
        err_ = std::move(e);
        failed = true;
      }
    }
    ++next_;
    cv_.notify_all();
  }
  DareResult Result() const { return {written_, err_}; }

 private:
  Writer& dst_;
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t next_ = 0;
  base::Error err_;
  int64_t written_ = 0;
};

// Writes each chunk's output at its own place (job.out_offset past base) as soon as it is ready,
// without waiting for the chunks before it, so no worker waits for another's turn. The first
// failure in stream order is the stream's, with the bytes before it as the count. Chunks after
// it are not written once it is known, but some may be already: for targets that are
// discarded when the stream fails.
class PositionedOutput {
 public:
  PositionedOutput(WriterAt& dst, int64_t base) : dst_(dst), base_(base) {}

  void Put(const Job& job, const uint8_t* out, size_t n, base::Error e, std::atomic<bool>& failed) {
    size_t count = 0;
    if (n > 0 && !PastFailure(job.ticket)) {
      IOResult w = dst_.WriteAt({out, n}, base_ + job.out_offset);
      count = w.n;
      if (!w.err.ok()) {
        e = std::move(w.err);
      } else if (w.n != n) {
        e = ErrShortWrite;
      }
    }
    std::lock_guard lk(mu_);
    if (e.ok()) {
      end_ = std::max(end_, job.out_offset + int64_t(n));
      return;
    }
    failed = true;
    if (job.ticket < first_failed_) {
      first_failed_ = job.ticket;
      err_ = std::move(e);
      failed_at_ = job.out_offset + int64_t(count);
    }
  }
  DareResult Result() const { return err_.ok() ? DareResult{end_, {}} : DareResult{failed_at_, err_}; }

 private:
  bool PastFailure(uint64_t ticket) {
    std::lock_guard lk(mu_);
    return ticket > first_failed_;
  }

  WriterAt& dst_;
  int64_t base_;
  std::mutex mu_;
  uint64_t first_failed_ = UINT64_MAX;
  base::Error err_;
  int64_t failed_at_ = 0;
  int64_t end_ = 0;
};

// Runs a stream through its workers. Each worker takes a turn to read the next chunk and
// prepare it (prepare runs in stream order), does the chunk's cipher work (process, with the
// worker's own Context; returns the output bytes and sets err on failure) while others read or
// write theirs, then hands the chunk's output to output (InOrderOutput or PositionedOutput).
// A chunk's bytes thus stay with the thread that reads, seals or opens, and writes them.
template <typename Context, typename Output, typename Prepare, typename Process>
DareResult RunStream(Reader& src, Output& output, DareOutput mode, size_t in_size, size_t out_size,
                     size_t (*whole)(const uint8_t*, size_t), Prepare& prepare, Process& process) {
  // The read turn.
  std::mutex read_mu;
  SecretBuffer carry(kDareMaxPackage);
  size_t carried = 0;
  uint64_t next_ticket = 0;
  bool ended = false;
  std::atomic<bool> failed{false};

  const size_t workers = StreamWorkers(mode);
  std::vector<std::thread> helpers;
  std::function<void(bool)> work = [&](bool caller) {
    Context ctx;
    SecretBuffer in(in_size);
    SecretBuffer out(out_size);
    for (;;) {
      Job job;
      {
        std::lock_guard lk(read_mu);
        if (ended || failed.load()) return;
        job.ticket = next_ticket++;
        std::memcpy(in.data(), carry.data(), carried);
        IOResult r = ReadFull(src, {in.data() + carried, in_size - carried});
        job.data = in.data();
        job.n = carried + r.n;
        in.Use(job.n);
        job.end = r.eof();
        carried = 0;
        if (!r.err.ok() && !r.eof()) {
          job.err = r.err;
          job.read_failed = true;
        } else {
          if (r.err.ok()) {
            const size_t n = job.n;
            job.n = whole(in.data(), n);
            carried = n - job.n;
            std::memcpy(carry.data(), in.data() + job.n, carried);
            carry.Use(carried);
          }
          prepare(job);
        }
        ended = job.end || !job.err.ok();
      }
      if (caller && helpers.empty() && !job.end && job.err.ok()) {
        // A helper that cannot be started leaves its share to the others.
        try {
          for (size_t i = 1; i < workers; ++i) helpers.emplace_back(work, false);
        } catch (const std::system_error&) {
        }
      }
      base::Error e = std::move(job.err);
      const size_t n = job.read_failed ? 0 : process(job, ctx, out.data(), e);
      // A package that failed may have left bytes past the output.
      out.Use(!e.ok() ? n + kDareMaxPackage : n);
      output.Put(job, out.data(), n, std::move(e), failed);
    }
  };
  work(true);
  for (auto& h : helpers) h.join();
  return output.Result();
}

}  // namespace

IOResult ReadFull(Reader& r, std::span<uint8_t> buf) {
  size_t got = 0;
  int idle = 0;
  while (got < buf.size()) {
    IOResult res = r.Read(buf.subspan(got));
    got += res.n;
    if (!res.err.ok()) return {got, res.err};
    if (res.n == 0 && ++idle >= 100) return {got, ErrNoProgress};
  }
  return {got, {}};
}

namespace {

template <typename Output>
DareResult Seal(Output& output, Reader& src, const DareKey& key, DareCipher cipher, DareOutput mode) {
  DareSealer sealer;
  if (auto st = sealer.Init(key, cipher); !st) return {0, st.error()};
  uint32_t seq = 0;
  struct Context {
    DareAead aead;
  };
  auto prepare = [&](Job& job) {
    job.first_seq = seq;
    // Every package before the final one is full.
    job.out_offset = int64_t(seq) * int64_t(kDareMaxPackage);
    seq += uint32_t((job.n + kDareMaxPayload - 1) / kDareMaxPayload);
  };
  auto process = [&](Job& job, Context& ctx, uint8_t* out, base::Error& err) -> size_t {
    if (!ctx.aead.ready()) {
      if (auto st = ctx.aead.Init(cipher, key); !st) {
        err = st.error();
        return 0;
      }
    }
    size_t n_out = 0;
    uint32_t next_seq = job.first_seq;
    for (size_t off = 0; off < job.n; off += kDareMaxPayload) {
      const size_t n = std::min(kDareMaxPayload, job.n - off);
      const bool final = job.end && off + n == job.n;
      if (auto st = sealer.SealAt(ctx.aead, next_seq++, {job.data + off, n}, final, out + n_out); !st) {
        err = st.error();
        return 0;
      }
      n_out += n + kDareOverhead;
    }
    return n_out;
  };
  return RunStream<Context>(src, output, mode, kBatch * kDareMaxPayload, kBatch * kDareMaxPackage, WholePlain,
                            prepare, process);
}

}  // namespace

DareResult DareEncrypt(Writer& dst, Reader& src, const DareKey& key, DareCipher cipher, DareOutput output) {
  InOrderOutput out(dst);
  return Seal(out, src, key, cipher, output);
}

DareResult DareEncryptAt(WriterAt& dst, int64_t offset, Reader& src, const DareKey& key, DareCipher cipher) {
  PositionedOutput out(dst, offset);
  return Seal(out, src, key, cipher, DareOutput::Overlapped);
}

DareResult DareDecrypt(Writer& dst, Reader& src, const DareKey& key, DareOutput output) {
  DareOpener opener(key, 0);
  bool any = false;
  // The checks of each package, in stream order; only the decryption is left to the workers.
  auto prepare = [&](Job& job) {
    size_t pos = 0;
    while (job.n - pos >= kDareHeaderSize) {
      if (opener.finalized()) {
        job.err = ErrDareTrailingData;
        return;
      }
      auto len = opener.PackageLength(std::span<const uint8_t, kDareHeaderSize>(job.data + pos, kDareHeaderSize));
      if (!len) {
        job.err = len.error();
        return;
      }
      if (job.n - pos < *len) break;
      auto checked = opener.Check({job.data + pos, *len});
      if (!checked) {
        job.err = checked.error();
        return;
      }
      job.packages.push_back(*checked);
      pos += *len;
      any = true;
    }
    if (job.end) {
      if (job.n > pos) {
        job.err = opener.finalized() ? ErrDareTrailingData : ErrDareTruncated;
      } else if (any && opener.needs_final() && !opener.finalized()) {
        job.err = ErrDareTruncated;
      }
    }
  };
  // What was authenticated before a failure is still delivered; nothing else is.
  auto process = [&](Job& job, DareOpenContexts& ctx, uint8_t* out, base::Error& err) -> size_t {
    size_t pos = 0;
    size_t n_out = 0;
    for (const DareChecked& p : job.packages) {
      if (auto st = ctx.Open(key, p, {job.data + pos, p.length}, out + n_out); !st) {
        err = st.error();
        break;
      }
      pos += p.length;
      n_out += p.payload;
    }
    return n_out;
  };
  InOrderOutput out(dst);
  return RunStream<DareOpenContexts>(src, out, output, kBatch * kDareMaxPackage, kBatch * kDareMaxPayload,
                                     WholeSealed, prepare, process);
}

}  // namespace kavel::localfs
