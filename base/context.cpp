/*
 * Ends contexts on a cancel call, a parent's end or a passed deadline, all through
 * Context::Cancel, which takes effect once. MakeChild links a child to its parent with a callback
 * and to the process-wide DeadlineTimer with an entry; ending or destroying the child undoes both
 * links. Children hold their parent strongly while the callback holds both weakly, so no ownership
 * cycle forms. Callbacks run, and other contexts or the timer are called, with the context's own
 * lock released, because those calls take locks of their own and may come back.
 */
#include "base/context.h"

#include <thread>
#include <vector>

namespace base {

const Error Canceled("context canceled");
const Error DeadlineExceeded("context deadline exceeded");

// One thread for every deadline of the process; it holds contexts weakly, so a context that
// nobody uses any more does not linger until its deadline. A context that ends or goes away
// first takes its entry out: a weak pointer still holds the context's memory (make_shared puts
// both in one block), and runs without a timeout wait on a deadline years away.
class DeadlineTimer {
 public:
  // Never destroyed: contexts that outlive static destruction may still take their entry out.
  static DeadlineTimer& Get() {
    static DeadlineTimer* timer = new DeadlineTimer;
    return *timer;
  }

  // Relaxed order is enough because ids need only be unique. They start at 1, since 0 marks a
  // context without an entry.
  uint64_t NextId() { return next_id_.fetch_add(1, std::memory_order_relaxed); }

  void Add(Clock::time_point when, uint64_t id, const std::weak_ptr<Context>& ctx) {
    std::lock_guard lock(mu_);
    queue_.emplace(Key{when, id}, ctx);
    // The new entry may be earlier than the one the thread sleeps for, so it has to look again.
    cv_.notify_one();
  }

  void Remove(Clock::time_point when, uint64_t id) {
    std::weak_ptr<Context> gone;  // released after the lock
    std::lock_guard lock(mu_);
    auto it = queue_.find(Key{when, id});
    if (it == queue_.end()) return;
    gone = std::move(it->second);
    queue_.erase(it);
  }

  size_t Size() {
    std::lock_guard lock(mu_);
    return queue_.size();
  }

 private:
  using Key = std::pair<Clock::time_point, uint64_t>;
  DeadlineTimer() : thread_([this] { Loop(); }) {}

  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = queue_.begin();
      // A copy: wait_until reads its time point while unlocked, when Remove may erase the entry.
      const Clock::time_point when = first->first.first;
      if (Clock::now() < when) {
        cv_.wait_until(lock, when);
        // Starts over instead of trusting the wake-up: it may be spurious, or the first entry may
        // have been added or removed meanwhile.
        continue;
      }
      std::weak_ptr<Context> weak = std::move(first->second);
      queue_.erase(first);
      // Cancel calls Remove, which takes mu_, and runs callbacks, so the lock must be free here.
      lock.unlock();
      if (auto ctx = weak.lock()) ctx->Cancel(DeadlineExceeded);
      weak.reset();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<Key, std::weak_ptr<Context>> queue_;
  std::atomic<uint64_t> next_id_{1};
  // Declared last so that the thread starts after the members Loop uses are constructed.
  std::thread thread_;
};

size_t Context::PendingDeadlines() {
  return DeadlineTimer::Get().Size();
}

ContextPtr Context::Background() {
  static const ContextPtr background = std::make_shared<Context>(Private{}, std::nullopt);
  return background;
}

std::pair<ContextPtr, CancelFunc> Context::MakeChild(const ContextPtr& parent,
                                                     std::optional<Clock::time_point> deadline) {
  const ContextPtr& p = parent ? parent : Background();
  // A parent at 10 ms and a child asking for 1 h give the child 10 ms; a child without a deadline
  // takes the parent's.
  if (p->deadline_ && (!deadline || *p->deadline_ < *deadline)) deadline = p->deadline_;
  auto child = std::make_shared<Context>(Private{}, deadline);
  // Set before anything can end the child, which takes the timer entry out by this id.
  if (deadline) child->timer_id_ = DeadlineTimer::Get().NextId();
  std::weak_ptr<Context> weak = child;
  if (p != Background()) {
    uint64_t id = p->OnDone([weak, p = std::weak_ptr<Context>(p)] {
      auto c = weak.lock();
      auto par = p.lock();
      if (c && par) c->Cancel(par->Err());
    });
    // The parent may have ended since OnDone, ending the child too. Storing the link then would
    // keep the parent alive for nothing, so done_ is checked under the lock Cancel uses.
    std::lock_guard lock(child->mu_);
    if (!child->done_.load()) {
      child->parent_ = p;
      child->parent_cb_ = id;
    }
  }
  if (deadline) DeadlineTimer::Get().Add(*deadline, child->timer_id_, weak);
  CancelFunc cancel = [weak] {
    if (auto c = weak.lock()) c->Cancel(Canceled);
  };
  return {child, cancel};
}

std::pair<ContextPtr, CancelFunc> Context::WithCancel(const ContextPtr& parent) {
  return MakeChild(parent, std::nullopt);
}

std::pair<ContextPtr, CancelFunc> Context::WithDeadline(const ContextPtr& parent,
                                                        Clock::time_point deadline) {
  return MakeChild(parent, deadline);
}

std::pair<ContextPtr, CancelFunc> Context::WithTimeout(const ContextPtr& parent, Clock::duration timeout) {
  return MakeChild(parent, Clock::now() + timeout);
}

Context::~Context() {
  // A parent_ still set means this context has not ended, so its callback is still to be taken off
  // the parent.
  if (parent_) parent_->Unregister(parent_cb_);
  if (timer_id_ != 0 && !done_.load()) DeadlineTimer::Get().Remove(*deadline_, timer_id_);
}

// Lets a caller see a passed deadline at once, even if the timer thread has not reached the entry
// yet.
void Context::CheckDeadline() const {
  if (deadline_ && !done_.load(std::memory_order_acquire) && Clock::now() >= *deadline_) {
    const_cast<Context*>(this)->Cancel(DeadlineExceeded);
  }
}

bool Context::Done() const {
  if (done_.load(std::memory_order_acquire)) return true;
  CheckDeadline();
  return done_.load(std::memory_order_acquire);
}

Error Context::Err() const {
  // Done must come before the lock: it may call Cancel, which takes the same non-recursive mutex.
  if (!Done()) return Error();
  std::lock_guard lock(mu_);
  return err_;
}

std::optional<Clock::duration> Context::Remaining() const {
  if (!deadline_) return std::nullopt;
  return *deadline_ - Clock::now();
}

void Context::Cancel(const Error& err) {
  std::map<uint64_t, std::function<void()>> callbacks;
  ContextPtr parent;
  uint64_t parent_cb = 0;
  {
    // The first caller wins: err_ is set before done_, and callbacks and parent link are moved out
    // so that nobody else can use them. An empty err becomes Canceled, so an ended context has an
    // error to show.
    std::lock_guard lock(mu_);
    if (done_.load()) return;
    err_ = !err.ok() ? err : Canceled;
    done_.store(true, std::memory_order_release);
    callbacks.swap(callbacks_);
    parent.swap(parent_);
    parent_cb = parent_cb_;
  }
  cv_.notify_all();
  if (timer_id_ != 0) DeadlineTimer::Get().Remove(*deadline_, timer_id_);
  if (parent) parent->Unregister(parent_cb);
  // Runs unlocked: a child's callback calls Err on this context and then Unregister, and both lock
  // mu_.
  for (auto& [id, fn] : callbacks) fn();
}

void Context::Wait() const {
  if (deadline_) {
    // Returns at the end or at the deadline, where Done ends the context itself, without depending
    // on the timer thread.
    WaitUntil(*deadline_);
    if (Done()) return;
  }
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return done_.load(); });
}

bool Context::WaitFor(Clock::duration timeout) const {
  return WaitUntil(Clock::now() + timeout);
}

bool Context::WaitUntil(Clock::time_point until) const {
  if (deadline_ && *deadline_ < until) until = *deadline_;
  {
    std::unique_lock lock(mu_);
    cv_.wait_until(lock, until, [this] { return done_.load(); });
  }
  return Done();
}

uint64_t Context::OnDone(std::function<void()> fn) {
  if (Done()) {
    fn();
    return 0;
  }
  std::unique_lock lock(mu_);
  // Checked again under the lock: if the context ended after Done, its callbacks were already
  // swapped out and an fn added now would not run. The returned 0 matches no callback, as ids
  // start at 1.
  if (done_.load()) {
    lock.unlock();
    fn();
    return 0;
  }
  uint64_t id = next_id_++;
  callbacks_.emplace(id, std::move(fn));
  return id;
}

bool Context::Unregister(uint64_t id) {
  std::lock_guard lock(mu_);
  return callbacks_.erase(id) > 0;
}

}  // namespace base
