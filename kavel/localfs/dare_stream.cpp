#include "kavel/localfs/dare_stream.h"

#include <openssl/crypto.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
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

// Cipher threads of one long overlapped stream, besides its reading and writing helpers:
// several packages are sealed or opened at once, so the cipher work keeps up with the copies.
size_t CipherThreads(DareOutput mode) {
  if (mode == DareOutput::Inline) return 0;
  return std::thread::hardware_concurrency() >= 4 ? 2 : 1;
}

// Buffers allocated on first use (a short stream needs one) and wiped when done: they may hold
// plain text.
class Buffers {
 public:
  Buffers(size_t count, size_t size) : bufs_(count), size_(size) {}
  ~Buffers() {
    for (auto& b : bufs_) OPENSSL_cleanse(b.data(), b.size());
  }
  size_t count() const { return bufs_.size(); }
  uint8_t* Get(size_t idx) {
    if (bufs_[idx].empty()) bufs_[idx].resize(size_);
    return bufs_[idx].data();
  }
  size_t size() const { return size_; }

 private:
  std::vector<std::vector<uint8_t>> bufs_;
  size_t size_;
};

// The output of a stream: numbered buffers (tickets) written to dst in ticket order, whatever
// order they are handed over in. Inline: written on the handing thread (tickets come in order).
// Overlapped: written by a helper thread while the next buffers are being filled.
class Output {
 public:
  Output(Writer& dst, size_t size, DareOutput mode, size_t count)
      : dst_(dst), overlapped_(mode == DareOutput::Overlapped), bufs_(count, size) {
    for (size_t i = 0; i < count; ++i) free_.push_back(i);
    if (overlapped_) thread_ = std::thread([this] { Run(); });
  }
  ~Output() { Stop(); }

  // A buffer to fill (its index in idx); nullptr once writing has failed (Finish tells why).
  uint8_t* Acquire(size_t& idx) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !free_.empty() || err_; });
    if (err_) return nullptr;
    idx = free_.front();
    free_.pop_front();
    return bufs_.Get(idx);
  }

  // Hands over the buffer of a ticket: its first n bytes follow those of every earlier ticket,
  // then err (if any) ends the stream. The buffers of later tickets are dropped after a failure.
  void Complete(uint64_t ticket, size_t idx, size_t n, base::Error err) {
    std::unique_lock lk(mu_);
    ready_.emplace(ticket, Ready{idx, n, std::move(err)});
    if (overlapped_) {
      cv_.notify_all();
    } else {
      Drain(lk);
    }
  }

  // Waits until tickets [0, tickets) are written or dropped; the bytes written and the first
  // failure.
  DareResult Finish(uint64_t tickets) {
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return next_ >= tickets; });
    }
    Stop();
    std::lock_guard lk(mu_);
    return {written_, err_};
  }

 private:
  struct Ready {
    size_t idx;
    size_t n;
    base::Error err;
  };

  void Stop() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard lk(mu_);
      stop_ = true;
      cv_.notify_all();
    }
    thread_.join();
  }

  // Writes the buffers that are next in order, outside the lock.
  void Drain(std::unique_lock<std::mutex>& lk) {
    for (auto it = ready_.find(next_); it != ready_.end(); it = ready_.find(next_)) {
      Ready r = std::move(it->second);
      ready_.erase(it);
      const bool failed = bool(err_);
      lk.unlock();
      int64_t count = 0;
      base::Error err = failed ? base::Error() : WriteOut(dst_, bufs_.Get(r.idx), r.n, count);
      if (!err) err = std::move(r.err);
      lk.lock();
      written_ += count;
      if (err && !err_) err_ = std::move(err);
      free_.push_back(r.idx);
      ++next_;
      cv_.notify_all();
    }
  }

  void Run() {
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return ready_.contains(next_) || stop_; });
      if (!ready_.contains(next_)) return;
      Drain(lk);
    }
  }

  Writer& dst_;
  const bool overlapped_;
  Buffers bufs_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<size_t> free_;
  std::map<uint64_t, Ready> ready_;
  uint64_t next_ = 0;
  bool stop_ = false;
  base::Error err_;
  int64_t written_ = 0;
  std::thread thread_;
};

// The input side of a stream: src read in chunks of whole packages, so the cipher work never
// has to join a package from two reads. Inline: read on demand on the calling thread, into one
// buffer. Overlapped: a helper thread reads ahead into the free buffers while the chunks taken
// are being worked on. A package cut by a read is carried over to the head of the next chunk;
// only the stream's last chunk may end in a cut package.
class Input {
 public:
  struct Chunk {
    const uint8_t* data = nullptr;
    size_t n = 0;
    bool end = false;  // src has ended (this chunk holds the rest)
    base::Error err;   // a read failure; the chunk's bytes are not to be used
    size_t idx = 0;
  };

  // whole(buf, n) says how many leading bytes of a full buffer are whole packages; the rest is
  // carried over (less than a package).
  Input(Reader& src, size_t size, DareOutput mode, size_t count, size_t (*whole)(const uint8_t*, size_t))
      : src_(src), whole_(whole), overlapped_(mode == DareOutput::Overlapped), bufs_(count, size), carry_(1, kDareMaxPackage) {
    for (size_t i = 0; i < count; ++i) free_.push_back(i);
    if (overlapped_) thread_ = std::thread([this] { Run(); });
  }
  ~Input() {
    if (thread_.joinable()) {
      {
        std::lock_guard lk(mu_);
        stop_ = true;
        cv_.notify_all();
      }
      thread_.join();
    }
  }

  // The next chunk; hand it back with Release (from any thread) once its bytes are used.
  Chunk Next() {
    if (!overlapped_) {
      std::lock_guard lk(mu_);
      const size_t idx = free_.front();
      free_.pop_front();
      return Fill(idx);
    }
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !ready_.empty(); });
    Chunk c = std::move(ready_.front());
    ready_.pop_front();
    return c;
  }

  void Release(const Chunk& c) {
    std::lock_guard lk(mu_);
    free_.push_back(c.idx);
    cv_.notify_all();
  }

 private:
  // Fills buffer idx: the carried bytes, then src until the buffer is full or src ends.
  Chunk Fill(size_t idx) {
    uint8_t* buf = bufs_.Get(idx);
    uint8_t* carry = carry_.Get(0);
    std::memcpy(buf, carry, carried_);
    IOResult r = ReadFull(src_, {buf + carried_, bufs_.size() - carried_});
    const size_t n = carried_ + r.n;
    Chunk c{buf, n, r.eof(), r.eof() ? base::Error() : r.err, idx};
    carried_ = 0;
    if (!r.err) {
      c.n = whole_(buf, n);
      carried_ = n - c.n;
      std::memcpy(carry, buf + c.n, carried_);
    }
    return c;
  }

  void Run() {
    for (;;) {
      size_t idx;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return !free_.empty() || stop_; });
        if (stop_) return;
        idx = free_.front();
        free_.pop_front();
      }
      Chunk c = Fill(idx);
      const bool last = c.end || bool(c.err);
      std::lock_guard lk(mu_);
      ready_.push_back(std::move(c));
      cv_.notify_all();
      if (last) return;
    }
  }

  Reader& src_;
  size_t (*whole_)(const uint8_t*, size_t);
  const bool overlapped_;
  Buffers bufs_;
  Buffers carry_;
  size_t carried_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<size_t> free_;
  std::deque<Chunk> ready_;
  bool stop_ = false;
  std::thread thread_;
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

// One chunk's cipher work: its input, its output buffer and place in the output order, and
// what the in-order preparation found.
struct Job {
  uint64_t ticket = 0;
  Input::Chunk in;
  size_t out_idx = 0;
  uint8_t* out = nullptr;
  uint32_t first_seq = 0;             // sealing: the sequence number of the chunk's first package
  std::vector<DareChecked> packages;  // opening: the chunk's checked packages, in order
  base::Error err;                    // the failure that ends the stream after this chunk's packages
};

// Runs the chunks of a stream: prepare (in order, on the calling thread) and then process (the
// cipher work, returning the output bytes and setting err on failure) on cipher threads once
// the stream proves longer than a chunk, else on the calling thread. Each thread has its own
// Context (the cipher contexts). Outputs are written in order; the first failure ends the stream.
template <typename Context, typename Prepare, typename Process>
DareResult RunChunks(Input& in, Output& out, size_t threads, Prepare prepare, Process process) {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Job> queue;
  bool closing = false;
  std::vector<std::thread> workers;

  auto run = [&](Job& job, Context& ctx) {
    base::Error err = std::move(job.err);
    size_t n = 0;
    if (!job.in.err) n = process(job, ctx, err);
    in.Release(job.in);
    out.Complete(job.ticket, job.out_idx, n, std::move(err));
  };
  auto work = [&] {
    Context ctx;
    std::unique_lock lk(mu);
    for (;;) {
      cv.wait(lk, [&] { return !queue.empty() || closing; });
      if (queue.empty()) return;
      Job job = std::move(queue.front());
      queue.pop_front();
      lk.unlock();
      run(job, ctx);
      lk.lock();
    }
  };

  Context own;
  uint64_t tickets = 0;
  for (;;) {
    Job job;
    job.in = in.Next();
    if (job.in.err) {
      job.err = job.in.err;
    } else {
      prepare(job);
    }
    const bool last = job.in.end || bool(job.err);
    job.out = out.Acquire(job.out_idx);
    if (job.out == nullptr) {
      in.Release(job.in);
      break;
    }
    job.ticket = tickets++;
    if (workers.empty() && (last || threads == 0)) {
      run(job, own);
    } else {
      if (workers.empty()) {
        for (size_t i = 0; i < threads; ++i) workers.emplace_back(work);
      }
      std::lock_guard lk(mu);
      queue.push_back(std::move(job));
      cv.notify_one();
    }
    if (last) break;
  }
  {
    std::lock_guard lk(mu);
    closing = true;
    cv.notify_all();
  }
  for (auto& w : workers) w.join();
  return out.Finish(tickets);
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
  const size_t threads = CipherThreads(output);
  Input in(src, kBatch * kDareMaxPayload, output, threads + 2, WholePlain);
  Output out(dst, kBatch * kDareMaxPackage, output, threads + 2);
  uint32_t seq = 0;
  struct Context {
    DareAead aead;
  };
  auto prepare = [&](Job& job) {
    job.first_seq = seq;
    seq += uint32_t((job.in.n + kDareMaxPayload - 1) / kDareMaxPayload);
  };
  auto process = [&](Job& job, Context& ctx, base::Error& err) -> size_t {
    if (!ctx.aead.ready()) {
      if (auto st = ctx.aead.Init(cipher, key); !st) {
        err = st.error();
        return 0;
      }
    }
    const Input::Chunk& c = job.in;
    size_t n_out = 0;
    uint32_t next_seq = job.first_seq;
    for (size_t off = 0; off < c.n; off += kDareMaxPayload) {
      const size_t n = std::min(kDareMaxPayload, c.n - off);
      const bool final = c.end && off + n == c.n;
      if (auto st = sealer.SealAt(ctx.aead, next_seq++, {c.data + off, n}, final, job.out + n_out); !st) {
        err = st.error();
        return 0;
      }
      n_out += n + kDareOverhead;
    }
    return n_out;
  };
  return RunChunks<Context>(in, out, threads, prepare, process);
}

DareResult DareDecrypt(Writer& dst, Reader& src, const DareKey& key, DareOutput output) {
  DareOpener opener(key, 0);
  const size_t threads = CipherThreads(output);
  Input in(src, kBatch * kDareMaxPackage, output, threads + 2, WholeSealed);
  Output out(dst, kBatch * kDareMaxPayload, output, threads + 2);
  bool any = false;
  // The checks of each package, in stream order; only the decryption runs on cipher threads.
  auto prepare = [&](Job& job) {
    const Input::Chunk& c = job.in;
    size_t pos = 0;
    while (c.n - pos >= kDareHeaderSize) {
      if (opener.finalized()) {
        job.err = ErrDareTrailingData;
        return;
      }
      auto len = opener.PackageLength(std::span<const uint8_t, kDareHeaderSize>(c.data + pos, kDareHeaderSize));
      if (!len) {
        job.err = len.error();
        return;
      }
      if (c.n - pos < *len) break;
      auto checked = opener.Check({c.data + pos, *len});
      if (!checked) {
        job.err = checked.error();
        return;
      }
      job.packages.push_back(*checked);
      pos += *len;
      any = true;
    }
    if (c.end) {
      if (c.n > pos) {
        job.err = opener.finalized() ? ErrDareTrailingData : ErrDareTruncated;
      } else if (any && opener.needs_final() && !opener.finalized()) {
        job.err = ErrDareTruncated;
      }
    }
  };
  // What was authenticated before a failure is still delivered; nothing else is.
  auto process = [&](Job& job, DareOpenContexts& ctx, base::Error& err) -> size_t {
    size_t pos = 0;
    size_t n_out = 0;
    for (const DareChecked& p : job.packages) {
      if (auto st = ctx.Open(key, p, {job.in.data + pos, p.length}, job.out + n_out); !st) {
        err = st.error();
        break;
      }
      pos += p.length;
      n_out += p.payload;
    }
    return n_out;
  };
  return RunChunks<DareOpenContexts>(in, out, threads, prepare, process);
}

}  // namespace kavel::localfs
