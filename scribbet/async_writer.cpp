#include "scribbet/async_writer.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "scribbet/task_group.h"

namespace scribbet {

const base::Error ErrAsyncWriterClosed("scribbet: async writer is closed");
const base::Error ErrAsyncWriterFull("async writer is full");

namespace {
constexpr size_t kMaxPooledCapacity = 65536;
constexpr size_t kMaxPooledItems = 64;

// A hand-over between threads costs two context switches when both sides sleep; a short spin
// before sleeping keeps a busy logger's hand-over in the microsecond range.
constexpr auto kProducerSpin = std::chrono::microseconds(30);
constexpr auto kWriterSpin = std::chrono::microseconds(100);

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

// Locks mu, trying for a moment before sleeping: the queue's critical sections are a few
// hundred nanoseconds, far shorter than a sleep and a wake-up.
void SpinLock(std::mutex& mu) {
  for (int i = 0; i < 2000; ++i) {
    if (mu.try_lock()) return;
    CpuRelax();
  }
  mu.lock();
}

// Spins until ready() or the budget is spent; true when ready.
template <typename Ready>
bool SpinUntil(Ready ready, std::chrono::microseconds budget) {
  auto deadline = std::chrono::steady_clock::now() + budget;
  for (int i = 1;; ++i) {
    if (ready()) return true;
    CpuRelax();
    if ((i & 63) == 0 && std::chrono::steady_clock::now() >= deadline) return ready();
  }
}
}  // namespace

struct AsyncWriter::State {
  struct Item {
    Severity level = SeverityInfo;
    std::string buf;
    uint64_t seq = 0;
    bool marker = false;
  };

  EntryWriterPtr writer;
  size_t capacity = 0;
  bool discard_on_full = false;

  std::once_flag start_once;
  std::atomic<bool> started{false};
  std::thread writer_thread;
  std::shared_ptr<std::atomic<bool>> writer_done = std::make_shared<std::atomic<bool>>(false);

  std::mutex mu;
  std::condition_variable writer_cv;  // items arrived or queue closed
  std::condition_variable taken_cv;   // the writer took items
  std::condition_variable done_cv;    // a marker completed, the loop ended or the close task ended
  std::deque<Item> queue;
  std::vector<std::string> pool;
  uint64_t enqueued = 0;
  uint64_t taken = 0;    // items handed over: taken by the writer or received while it waited
  uint64_t drained = 0;  // items the writer moved out of the queue; the writer's own
  std::atomic<uint64_t> enqueued_seen{0};  // copies of the two counters, read while spinning
  std::atomic<uint64_t> taken_seen{0};
  int sleeping_producers = 0;
  bool writer_sleeping = false;
  uint64_t marker_done = 0;  // sequence number of the last completed flush marker
  bool closed = false;
  // The writer waits for items and has not been handed one; set by the writer without mu,
  // cleared under mu.
  std::atomic<bool> writer_idle{false};
  bool loop_done = false;
  base::Status loop_result;

  std::atomic<uint64_t> consumed{0};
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

  // Waits for the next item without holding the lock and marked idle, so that a producer finds
  // the lock free and hands its line over at once. Nothing arriving during the spin pushes out
  // what the destination buffered, so lines wait in memory only while further lines keep
  // arriving.
  void WaitForItems(base::Status& result) {
    auto pending = [&] { return enqueued_seen.load(std::memory_order_acquire) != drained; };
    if (pending()) return;
    writer_idle.store(true, std::memory_order_relaxed);
    if (!SpinUntil(pending, kWriterSpin) && !discard.load()) {
      if (auto st = writer->Sync(); !st) result = st;
    }
  }

  // The buffers of a handled batch go back to the pool; called under mu.
  void Recycle(std::vector<Item>& batch) {
    for (auto& it : batch) {
      if (!it.marker && it.buf.capacity() <= kMaxPooledCapacity && pool.size() < kMaxPooledItems) {
        it.buf.clear();
        pool.push_back(std::move(it.buf));
      }
    }
    batch.clear();
  }

  void Loop() {
    std::vector<Item> batch;
    base::Status result;
    std::unique_lock lk(mu, std::defer_lock);
    for (;;) {
      WaitForItems(result);
      SpinLock(mu);
      lk = std::unique_lock(mu, std::adopt_lock);
      if (queue.empty() && !closed) {
        writer_sleeping = true;
        writer_cv.wait(lk, [&] { return !queue.empty() || closed; });
        writer_sleeping = false;
      }
      writer_idle.store(false, std::memory_order_relaxed);
      Recycle(batch);
      if (queue.empty()) break;
      batch.clear();
      for (auto& it : queue) batch.push_back(std::move(it));
      queue.clear();
      // Every queued item is taken now (one of them may have been handed over already).
      drained = taken = enqueued;
      taken_seen.store(taken, std::memory_order_release);
      if (sleeping_producers > 0) taken_cv.notify_all();
      lk.unlock();
      for (auto& it : batch) {
        if (it.marker) {
          if (!discard.load()) {
            if (auto st = writer->Sync(); !st) result = st;
          }
          {
            std::lock_guard g(mu);
            marker_done = it.seq;
          }
          done_cv.notify_all();
        } else if (discard.load()) {
          dropped.fetch_add(1);
        } else {
          result = writer->WriteEntry(it.level, it.buf);
        }
        consumed.fetch_add(1);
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

  // Queues an item; waits until the writer took it (or it fits in the buffer).
  base::Result<size_t> Put(Severity level, std::string_view line) {
    SpinLock(mu);
    std::unique_lock lk(mu, std::adopt_lock);
    if (closed) return base::Fail(ErrAsyncWriterClosed);
    if (discard_on_full && enqueued - taken >= capacity &&
        !(writer_idle.load(std::memory_order_relaxed) && queue.empty()))
      return base::Fail(ErrAsyncWriterFull);
    Item it;
    it.level = level;
    if (!pool.empty()) {
      it.buf = std::move(pool.back());
      pool.pop_back();
    }
    it.buf.assign(line);
    it.seq = ++enqueued;
    uint64_t seq = it.seq;
    queue.push_back(std::move(it));
    enqueued_seen.store(enqueued, std::memory_order_release);
    // A writer waiting for lines receives this one at once, the way a receiver already waiting
    // on an unbuffered channel does: the put need not wait until the writer thread runs again.
    if (queue.size() == 1 && writer_idle.load(std::memory_order_relaxed)) {
      writer_idle.store(false, std::memory_order_relaxed);
      taken = seq;
      taken_seen.store(taken, std::memory_order_release);
    }
    if (writer_sleeping) writer_cv.notify_one();
    if (taken + capacity >= seq) return line.size();
    lk.unlock();
    if (SpinUntil([&] { return taken_seen.load(std::memory_order_acquire) + capacity >= seq; },
                  kProducerSpin))
      return line.size();
    SpinLock(mu);
    lk = std::unique_lock(mu, std::adopt_lock);
    ++sleeping_producers;
    taken_cv.wait(lk, [&] { return taken + capacity >= seq; });
    --sleeping_producers;
    return line.size();
  }

  // Queues a flush marker; returns its sequence number, or 0 when closed.
  uint64_t PutMarker() {
    std::lock_guard lk(mu);
    if (closed) return 0;
    Item it;
    it.marker = true;
    it.seq = ++enqueued;
    uint64_t seq = it.seq;
    queue.push_back(std::move(it));
    enqueued_seen.store(enqueued, std::memory_order_release);
    writer_cv.notify_one();
    return seq;
  }

  void Abandon() {
    discard.store(true);
    writer->Interrupt();
  }

  // Closes once; the outcome is kept in close_result for every caller of Close.
  void CloseOnce(const std::shared_ptr<State>& self) {
    std::call_once(close_once, [&] {
      Start(self);
      std::unique_lock lk(mu);
      closed = true;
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

AsyncWriter::AsyncWriter(EntryWriterPtr writer, size_t channel_size, bool discard_on_full)
    : st_(std::make_shared<State>()) {
  st_->writer = std::move(writer);
  st_->capacity = channel_size;
  st_->discard_on_full = discard_on_full;
}

AsyncWriter::~AsyncWriter() {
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
  st_->Start(st_);
  return st_->Put(level, line);
}

base::Result<size_t> AsyncWriter::Write(std::string_view data) {
  return WriteEntry(SeverityInfo, data);
}

base::Status AsyncWriter::Flush() {
  st_->Start(st_);
  uint64_t seq = st_->PutMarker();
  if (seq == 0) return base::Ok();
  std::unique_lock lk(st_->mu);
  st_->done_cv.wait(lk, [&] { return st_->marker_done >= seq || st_->loop_done; });
  return base::Ok();
}

base::Status AsyncWriter::Close() {
  return st_->Close(st_);
}

bool AsyncWriter::FlushUnlessStalled(std::chrono::nanoseconds interval) {
  st_->Start(st_);
  uint64_t seq = st_->PutMarker();
  if (seq == 0) return true;
  uint64_t prev = st_->consumed.load();
  std::unique_lock lk(st_->mu);
  auto deadline = std::chrono::steady_clock::now() + interval;
  for (;;) {
    if (st_->done_cv.wait_until(lk, deadline, [&] { return st_->marker_done >= seq || st_->loop_done; }))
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
  bool flushed = FlushUnlessStalled(interval);
  return CloseWatched(interval, flushed);
}

bool AsyncWriter::Started() const {
  return st_->started.load();
}
uint64_t AsyncWriter::Consumed() const {
  return st_->consumed.load();
}
uint64_t AsyncWriter::Enqueued() const {
  return st_->enqueued_seen.load();
}
uint64_t AsyncWriter::Dropped() const {
  return st_->dropped.load();
}

}  // namespace scribbet
