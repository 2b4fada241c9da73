#include "scribbet/async_writer.h"

#include <array>
#include <atomic>
#include <cassert>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "scribbet/task_group.h"

namespace scribbet {

const base::Error ErrAsyncWriterClosed("scribbet: async writer is closed");
const base::Error ErrAsyncWriterFull("async writer is full");

namespace {

// A batch buffer that grew past this (a burst behind a slow destination, or huge lines) is
// given back after its lines are written instead of being kept for the next batch.
constexpr size_t kMaxKeptBatchBytes = 1 << 20;

// A hand-over between threads costs two context switches when both sides sleep; a put that
// waits for the writer spins a moment before sleeping. The writer itself does not spin for lines
// that have not come: a writer that spins keeps a core from the threads that make them (a web
// server's loops under load).
constexpr auto kProducerSpin = std::chrono::microseconds(30);
// A writer that took lines and finds no more naps this long before it sleeps. A put does not
// wake a napping writer (only a sleeping one), so a busy logger's threads pay for no wake-up,
// and the writer takes what came during its nap as one batch. Not with capacity 0, whose puts
// wait for the take.
constexpr auto kNap = std::chrono::microseconds(200);

// Puts queue their lines in one of these shards, each with a lock of its own, so that threads
// logging side by side (a web server's loops) do not queue behind one lock. A line's number,
// handed out from one counter as it is queued, gives the order in which the writer hands the
// lines of all shards to the destination.
constexpr size_t kShards = 16;

// The shard of the calling thread's puts: threads take the shards in turn as they first put.
size_t ThisThreadsShard() {
  static std::atomic<size_t> next{0};
  thread_local const size_t shard = next.fetch_add(1, std::memory_order_relaxed) % kShards;
  return shard;
}

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

// Locks mu, trying for a moment before sleeping: the queue's critical sections are a copy of
// one line, far shorter than a sleep and a wake-up.
std::unique_lock<std::mutex> SpinLock(std::mutex& mu) {
  for (int i = 0; i < 2000; ++i) {
    if (mu.try_lock()) return std::unique_lock<std::mutex>(mu, std::adopt_lock);
    CpuRelax();
  }
  return std::unique_lock<std::mutex>(mu);
}

// Spins until ready() or the budget is spent; true when ready. ready() reads atomics another
// thread writes: polling it only every few pauses keeps that cache line with its writer.
template <typename Ready>
bool SpinUntil(Ready ready, std::chrono::microseconds budget) {
  auto deadline = std::chrono::steady_clock::now() + budget;
  for (int i = 1;; ++i) {
    if (ready()) return true;
    for (int j = 0; j < 8; ++j) CpuRelax();
    if ((i & 15) == 0 && std::chrono::steady_clock::now() >= deadline) return ready();
  }
}

// Lines back to back in one buffer with their end offsets and numbers: a put appends one copy
// of its line, and the writer takes a shard's queued lines at once by swapping batches.
struct Batch {
  struct Line {
    size_t end;
    uint64_t seq;
    Severity level;
  };
  std::string bytes;
  std::vector<Line> lines;

  void Append(Severity level, std::string_view line, uint64_t seq) {
    bytes.append(line);
    lines.push_back({bytes.size(), seq, level});
  }
  std::string_view Text(size_t i) const {
    const size_t start = i == 0 ? 0 : lines[i - 1].end;
    return std::string_view(bytes).substr(start, lines[i].end - start);
  }
  // Moves the first n lines of from to the end of this batch.
  void TakeFront(Batch& from, size_t n) {
    const size_t cut = from.lines[n - 1].end;
    const size_t base = bytes.size();
    bytes.append(from.bytes, 0, cut);
    for (size_t i = 0; i < n; ++i) lines.push_back({base + from.lines[i].end, from.lines[i].seq, from.lines[i].level});
    from.bytes.erase(0, cut);
    from.lines.erase(from.lines.begin(), from.lines.begin() + static_cast<std::ptrdiff_t>(n));
    for (Line& l : from.lines) l.end -= cut;
  }
  void Clear() {
    if (bytes.capacity() > kMaxKeptBatchBytes) {
      std::string().swap(bytes);
      std::vector<Line>().swap(lines);
    }
    bytes.clear();
    lines.clear();
  }
};

}  // namespace

struct AsyncWriter::State {
  EntryWriterPtr writer;
  size_t capacity = 0;
  bool discard_on_full = false;
  bool on_caller = false;  // puts write the line themselves; no writer thread

  std::once_flag start_once;
  std::atomic<bool> started{false};
  std::thread writer_thread;
  std::shared_ptr<std::atomic<bool>> writer_done = std::make_shared<std::atomic<bool>>(false);

  struct Shard {
    alignas(64) std::mutex mu;
    Batch queued;  // lines put and not yet taken, in the order of their numbers
  };
  std::array<Shard, kShards> shards;

  // The fields under mu share cache lines with it; the copies polled without it have lines of
  // their own, so that spinning on them does not take the lock's line from its holder.
  // Lock order: mu before a shard's lock.
  alignas(64) std::mutex mu;
  std::condition_variable writer_cv;  // lines arrived, a flush was asked for, or closed
  std::condition_variable taken_cv;   // the writer took the queued lines
  std::condition_variable done_cv;    // a flush completed, the loop ended or the close task ended
  uint64_t taken = 0;                 // lines the writer has taken
  uint64_t flush_requests = 0;        // flushes asked for so far
  uint64_t flush_done = 0;            // flushes completed, in order
  int room_waiters = 0;               // puts waiting for room; the writer ends only without any
  int sleepers = 0;                   // puts asleep on taken_cv
  bool napping = false;               // the writer naps on writer_cv, see kNap
  // The writer found nothing to take and waits for lines: set by the writer without mu,
  // cleared under mu when it takes a batch.
  std::atomic<bool> writer_waiting{false};
  bool closed = false;
  bool loop_done = false;
  bool closed_unstarted = false;  // set inside start_once, so read after it without mu
  base::Status loop_result;
  // Lines put so far, and so the number of the last line queued; raised in the shard's lock
  // as the line goes in.
  alignas(64) std::atomic<uint64_t> enqueued{0};
  // Set with closed, before Close locks every shard once: a put that finds it in its shard's
  // lock is refused, and every put that came before is numbered for the writer to drain.
  std::atomic<bool> refusing{false};
  // The writer sleeps on writer_cv: raised under mu before each last look at the count and
  // lowered by the writer alone once it woke; a put that numbers a line and then finds it set
  // wakes the writer under mu.
  std::atomic<bool> writer_sleeping{false};
  // Copies of flush_requests and taken for the threads that spin without mu.
  std::atomic<uint64_t> flush_seen{0};
  alignas(64) std::atomic<uint64_t> taken_seen{0};

  alignas(64) std::atomic<uint64_t> consumed{0};
  std::atomic<uint64_t> dropped{0};
  std::atomic<bool> discard{false};

  std::once_flag close_once;
  base::Status close_result;

  std::once_flag close_task_once;
  std::thread close_thread;
  std::shared_ptr<std::atomic<bool>> close_task_done = std::make_shared<std::atomic<bool>>(false);
  bool close_task_finished = false;  // guarded by mu

  void Start(const std::shared_ptr<State>& self) {
    std::call_once(start_once, [&] {
      writer_thread = std::thread([self] {
        self->Loop();
        self->writer_done->store(true);
      });
      started.store(true);
    });
  }

  // Looks for work without holding the lock, so that producers find it free; after a batch
  // (took_lines) it naps first. With nothing queued it pushes out what the destination
  // buffered before the writer sleeps, so lines wait in memory only while further lines keep
  // arriving.
  void WaitForWork(uint64_t seen_taken, uint64_t seen_flush, bool took_lines, base::Status& result) {
    auto pending = [&] {
      return enqueued.load(std::memory_order_acquire) != seen_taken ||
             flush_seen.load(std::memory_order_acquire) != seen_flush;
    };
    if (pending()) return;
    if (took_lines && capacity > 0) {
      std::unique_lock lk(mu);
      napping = true;
      // Puts that wait for room, flushes and the close wake it.
      writer_cv.wait_for(lk, kNap, [&] { return room_waiters > 0 || closed || pending(); });
      napping = false;
      if (pending()) return;
    }
    writer_waiting.store(true, std::memory_order_relaxed);
    if (!discard.load()) {
      if (auto st = writer->Sync(); !st) result = st;
    }
  }

  // A line the writer took: its shard's batch and its place there.
  struct Taken {
    uint32_t shard;
    uint32_t index;
  };

  // Takes from every shard the lines numbered first to last, which are all queued by now: a
  // line is numbered in its shard's lock. order[seq - first] tells where each one went.
  void TakeLines(uint64_t first, uint64_t last, std::array<Batch, kShards>& took, std::vector<Taken>& order) {
    order.resize(static_cast<size_t>(last - first + 1));
    [[maybe_unused]] size_t filled = 0;
    for (size_t i = 0; i < kShards; ++i) {
      Batch& mine = took[i];
      {
        std::unique_lock slk = SpinLock(shards[i].mu);
        Batch& queued = shards[i].queued;
        if (queued.lines.empty()) continue;
        if (queued.lines.back().seq <= last) {
          std::swap(mine, queued);
        } else {  // lines numbered since last was read stay for the next batch
          size_t n = 0;
          while (n < queued.lines.size() && queued.lines[n].seq <= last) ++n;
          if (n == 0) continue;
          mine.TakeFront(queued, n);
        }
      }
      for (size_t j = 0; j < mine.lines.size(); ++j)
        order[mine.lines[j].seq - first] = {static_cast<uint32_t>(i), static_cast<uint32_t>(j)};
      filled += mine.lines.size();
    }
    assert(filled == order.size());
  }

  // Hands the taken lines to the destination in the order of their numbers, or counts them
  // dropped once abandoned.
  void WriteTaken(const std::array<Batch, kShards>& took, const std::vector<Taken>& order, base::Status& result) {
    for (const Taken& t : order) {
      const Batch& batch = took[t.shard];
      if (discard.load(std::memory_order_relaxed)) {
        dropped.fetch_add(1);
      } else {
        // Each write replaces the remembered result, so a later success clears an earlier error.
        result = writer->WriteEntry(batch.lines[t.index].level, batch.Text(t.index));
      }
      consumed.fetch_add(1, std::memory_order_relaxed);
    }
  }

  void Loop() {
    std::array<Batch, kShards> took;
    std::vector<Taken> order;
    base::Status result;
    uint64_t my_taken = 0, my_flush = 0;
    bool took_lines = false;
    std::unique_lock<std::mutex> lk;
    for (;;) {
      WaitForWork(my_taken, my_flush, took_lines, result);
      lk = SpinLock(mu);
      auto ready = [&] {
        return enqueued.load() != taken || flush_requests != flush_done || (closed && room_waiters == 0);
      };
      // The flag is raised again before every look at the count, a put raises the count before
      // it looks at the flag, and a put that sees the flag notifies under mu: whichever comes
      // first, the writer sees the line or the put wakes it. A notify from a put whose line was
      // already taken wakes it for nothing, and it raises the flag again before it sleeps.
      while (!ready()) {
        writer_sleeping.store(true);
        if (ready()) break;
        writer_cv.wait(lk);
      }
      writer_sleeping.store(false);
      writer_waiting.store(false, std::memory_order_relaxed);
      const uint64_t last = enqueued.load(std::memory_order_acquire);
      if (last == taken && flush_requests == flush_done) break;  // closed and drained
      const bool flush = flush_requests != flush_done;
      my_flush = flush_requests;
      lk.unlock();

      took_lines = last != my_taken;
      if (took_lines) TakeLines(my_taken + 1, last, took, order);
      lk.lock();
      my_taken = taken = last;
      taken_seen.store(taken, std::memory_order_release);
      if (sleepers > 0) taken_cv.notify_all();
      lk.unlock();

      WriteTaken(took, order, result);
      order.clear();
      for (Batch& b : took) b.Clear();
      if (flush) {
        // Every line put before these flush requests was in this batch or an earlier one.
        if (!discard.load()) {
          if (auto st = writer->Sync(); !st) result = st;
        }
        lk.lock();
        flush_done = my_flush;
        lk.unlock();
        done_cv.notify_all();
      }
    }
    lk.unlock();
    if (!discard.load()) {
      if (auto st = writer->Sync(); !st) result = st;
    }
    lk.lock();
    loop_result = result;
    loop_done = true;
    done_cv.notify_all();
  }

  // Waits under lk, which it releases meanwhile, until ready() holds; ready() changes only when
  // the writer takes lines.
  template <typename Ready>
  void WaitTaken(std::unique_lock<std::mutex>& lk, Ready ready) {
    while (!ready()) {
      const uint64_t seen = taken;
      lk.unlock();
      SpinUntil([&] { return taken_seen.load(std::memory_order_acquire) != seen; }, kProducerSpin);
      lk = SpinLock(mu);
      if (taken == seen) {
        ++sleepers;
        taken_cv.wait(lk, [&] { return taken != seen; });
        --sleepers;
      }
    }
  }

  // True when a put must wait (or fail, with discard_on_full). With capacity 0 a line goes in
  // only when nothing else waits to be taken and, without waiting, only to a waiting writer.
  bool Full() const {
    const uint64_t put = enqueued.load(std::memory_order_relaxed);
    if (capacity > 0) return put - taken >= capacity;
    if (put != taken) return true;
    return discard_on_full && !writer_waiting.load(std::memory_order_relaxed);
  }

  // On the caller: writes the line at once, in turn with other puts. The destination's last
  // result is kept for the close, as the writer thread keeps it.
  base::Result<size_t> PutOnCaller(Severity level, std::string_view line) {
    std::lock_guard lk(mu);
    if (closed) return base::Fail(ErrAsyncWriterClosed);
    enqueued.fetch_add(1, std::memory_order_release);
    if (discard.load(std::memory_order_relaxed)) {
      dropped.fetch_add(1);
    } else {
      loop_result = writer->WriteEntry(level, line);
    }
    consumed.fetch_add(1, std::memory_order_relaxed);
    return line.size();
  }

  // On the caller: pushes out what the destination buffered.
  void SyncOnCaller() {
    std::lock_guard lk(mu);
    if (closed || discard.load()) return;
    if (auto st = writer->Sync(); !st) loop_result = st;
  }

  // Numbers the line and queues a copy in the shard, unless the queue is full (0) or, without
  // even_closed, refuses lines (also 0, with refused set). Returns the line's number.
  uint64_t Append(Shard& shard, Severity level, std::string_view line, bool even_closed, bool& refused) {
    std::unique_lock slk = SpinLock(shard.mu);
    refused = !even_closed && refusing.load(std::memory_order_relaxed);
    if (refused) return 0;
    uint64_t put = enqueued.load(std::memory_order_relaxed);
    do {
      if (capacity > 0 && put - taken_seen.load(std::memory_order_acquire) >= capacity) return 0;
    } while (!enqueued.compare_exchange_weak(put, put + 1));
    shard.queued.Append(level, line, put + 1);
    return put + 1;
  }

  // Queues a copy of the line. Returns at once while the queue has room; waits for the writer
  // when it is full; with capacity 0 returns when the writer has taken the line.
  base::Result<size_t> Put(Severity level, std::string_view line) {
    if (on_caller) return PutOnCaller(level, line);
    Shard& shard = shards[ThisThreadsShard()];
    bool refused = false;
    if (capacity > 0) {  // with room, without mu
      if (Append(shard, level, line, false, refused) != 0) {
        // Every put that sees the writer asleep wakes it; only the writer lowers the flag.
        if (writer_sleeping.load()) {
          std::lock_guard lk(mu);
          writer_cv.notify_one();
        }
        return line.size();
      }
      if (refused) return base::Fail(ErrAsyncWriterClosed);
      if (discard_on_full) return base::Fail(ErrAsyncWriterFull);
    }
    std::unique_lock lk = SpinLock(mu);
    if (closed) return base::Fail(ErrAsyncWriterClosed);
    uint64_t seq = 0;
    for (;;) {
      if (Full()) {
        if (discard_on_full) return base::Fail(ErrAsyncWriterFull);
        // Counted, so that a closing writer drains this line too before it ends.
        ++room_waiters;
        if (napping || writer_sleeping.load()) writer_cv.notify_one();
        WaitTaken(lk, [&] { return !Full(); });
        --room_waiters;
      }
      // A put without mu may have taken the room meanwhile; a put that waited goes in also
      // when the queue was closed while it waited.
      seq = Append(shard, level, line, true, refused);
      if (seq != 0) break;
    }
    if (writer_sleeping.load() || napping) writer_cv.notify_one();
    if (capacity == 0) WaitTaken(lk, [&] { return taken >= seq; });
    return line.size();
  }

  // Asks the writer to hand over every line put so far and to push out what the destination
  // buffered; returns the request's number, or 0 when closed.
  uint64_t RequestFlush() {
    std::unique_lock lk = SpinLock(mu);
    if (closed) return 0;
    const uint64_t req = ++flush_requests;
    flush_seen.store(req, std::memory_order_release);
    if (writer_sleeping.load() || napping) writer_cv.notify_one();
    return req;
  }

  void Abandon() {
    discard.store(true);
    writer->Interrupt();
  }

  // For a writer that never had a line: closes it without ever starting its thread, since
  // there is nothing to hand over; true again on later calls. False once the thread was started
  // (or is starting).
  bool CloseUnstarted() {
    bool unstarted = false;
    std::call_once(start_once, [&] {
      // Inside the start's once, so a line put meanwhile waits here and then finds it closed.
      unstarted = true;
      closed_unstarted = true;
      std::lock_guard lk(mu);
      closed = true;
      refusing.store(true, std::memory_order_relaxed);
      loop_done = true;
    });
    if (!unstarted) return closed_unstarted;
    done_cv.notify_all();
    std::call_once(close_once, [&] { close_result = writer->Close(); });
    return true;
  }

  // Closes once; the outcome is kept in close_result for every caller of Close.
  void CloseOnce(const std::shared_ptr<State>& self) {
    if (on_caller) {
      std::call_once(close_once, [&] {
        SyncOnCaller();
        std::unique_lock lk(mu);
        closed = true;
        loop_done = true;
        base::Status result = loop_result;
        lk.unlock();
        if (auto st = writer->Close(); !st) result = st;
        close_result = result;
      });
      return;
    }
    std::call_once(close_once, [&] {
      Start(self);
      std::unique_lock lk(mu);
      closed = true;
      refusing.store(true, std::memory_order_relaxed);
      // Once every shard's lock was held after the flag was set, no further line is numbered.
      for (Shard& shard : shards) std::lock_guard slk(shard.mu);
      writer_cv.notify_all();
      done_cv.wait(lk, [&] { return loop_done; });
      base::Status result = loop_result;
      lk.unlock();
      if (auto st = writer->Close(); !st) result = st;
      close_result = result;
    });
  }

  base::Status Close(const std::shared_ptr<State>& self) {
    CloseOnce(self);
    return close_result;
  }
};

AsyncWriter::AsyncWriter(EntryWriterPtr writer, size_t channel_size, bool discard_on_full, bool on_caller)
    : st_(std::make_shared<State>()) {
  st_->writer = std::move(writer);
  st_->capacity = channel_size;
  st_->discard_on_full = discard_on_full;
  st_->on_caller = on_caller;
}

AsyncWriter::~AsyncWriter() {
  if (st_->on_caller) {
    st_->CloseOnce(st_);
    return;
  }
  if (st_->started.load()) {
    bool close_started;
    {
      std::lock_guard lk(st_->mu);
      close_started = st_->closed;
    }
    if (!close_started) Retire(std::chrono::seconds(3));
  }
  // Join what has ended; a thread still inside a stuck destination goes to the reaper.
  std::call_once(st_->close_task_once, [] {});
  detail::AdoptThread(std::move(st_->writer_thread), st_->writer_done);
  detail::AdoptThread(std::move(st_->close_thread), st_->close_task_done);
}

base::Result<size_t> AsyncWriter::WriteEntry(Severity level, std::string_view line) {
  if (!st_->on_caller && !st_->started.load(std::memory_order_acquire)) st_->Start(st_);
  return st_->Put(level, line);
}

base::Result<size_t> AsyncWriter::Write(std::string_view data) {
  return WriteEntry(SeverityInfo, data);
}

base::Status AsyncWriter::Flush() {
  if (st_->on_caller) {
    st_->SyncOnCaller();
    return base::Ok();
  }
  st_->Start(st_);
  const uint64_t req = st_->RequestFlush();
  if (req == 0) return base::Ok();
  std::unique_lock lk(st_->mu);
  st_->done_cv.wait(lk, [&] { return st_->flush_done >= req || st_->loop_done; });
  return base::Ok();
}

base::Status AsyncWriter::Close() {
  return st_->Close(st_);
}

bool AsyncWriter::FlushUnlessStalled(std::chrono::nanoseconds interval) {
  if (st_->on_caller) {
    st_->SyncOnCaller();
    return true;
  }
  st_->Start(st_);
  const uint64_t req = st_->RequestFlush();
  if (req == 0) return true;
  uint64_t prev = st_->consumed.load();
  std::unique_lock lk(st_->mu);
  auto deadline = std::chrono::steady_clock::now() + interval;
  for (;;) {
    if (st_->done_cv.wait_until(lk, deadline, [&] { return st_->flush_done >= req || st_->loop_done; }))
      return true;
    uint64_t now = st_->consumed.load();
    if (now == prev) return false;
    prev = now;
    deadline = std::chrono::steady_clock::now() + interval;
  }
}

void AsyncWriter::Abandon() {
  st_->Abandon();
}

uint64_t AsyncWriter::CloseWatched(std::chrono::nanoseconds interval, bool flushed) {
  if (st_->on_caller) {
    if (!flushed) st_->Abandon();
    st_->CloseOnce(st_);
    return st_->dropped.load();
  }
  st_->Start(st_);
  bool abandoned = false;
  if (!flushed) {
    st_->Abandon();
    abandoned = true;
  }
  std::call_once(st_->close_task_once, [&] {
    std::shared_ptr<State> st = st_;
    st_->close_thread = std::thread([st] {
      st->CloseOnce(st);
      {
        std::lock_guard lk(st->mu);
        st->close_task_finished = true;
      }
      st->done_cv.notify_all();
      st->close_task_done->store(true);
    });
  });
  uint64_t prev = st_->consumed.load();
  std::unique_lock lk(st_->mu);
  auto deadline = std::chrono::steady_clock::now() + interval;
  for (;;) {
    if (st_->done_cv.wait_until(lk, deadline, [&] { return st_->close_task_finished; }))
      return st_->dropped.load();
    uint64_t now = st_->consumed.load();
    if (now != prev) {
      prev = now;
    } else if (abandoned) {
      return st_->dropped.load();
    } else {
      lk.unlock();
      st_->Abandon();
      abandoned = true;
      lk.lock();
    }
    deadline = std::chrono::steady_clock::now() + interval;
  }
}

uint64_t AsyncWriter::Retire(std::chrono::nanoseconds interval) {
  if (st_->on_caller) return CloseWatched(interval, true);
  // Nothing was ever put: no thread to start just to find the queue empty.
  if (st_->CloseUnstarted()) return 0;
  bool flushed = FlushUnlessStalled(interval);
  return CloseWatched(interval, flushed);
}

bool AsyncWriter::Started() const {
  return st_->started.load();
}
uint64_t AsyncWriter::Enqueued() const {
  return st_->enqueued.load();
}
uint64_t AsyncWriter::Dropped() const {
  return st_->dropped.load();
}

}  // namespace scribbet
