/*
 * One mutex guards the queue, the closed flag and the hooks. Tasks and hooks are moved out under
 * it and run after its release, so they may call back into the inbox.
 */
#include "skrivo/host/run_inbox.h"

#include <utility>

namespace skrivo {

bool RunInbox::Post(Task task) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    tasks_.push_back(std::move(task));
  }
  cv_.notify_all();
  return true;
}

bool RunInbox::PostAll(std::vector<Task> tasks) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    for (Task& t : tasks) tasks_.push_back(std::move(t));
  }
  cv_.notify_all();
  return true;
}

std::optional<RunInbox::Task> RunInbox::Pop() {
  std::lock_guard lock(mu_);
  if (tasks_.empty()) return std::nullopt;
  Task t = std::move(tasks_.front());
  tasks_.pop_front();
  return t;
}

void RunInbox::WaitUntil(std::chrono::steady_clock::time_point until, const std::function<bool()>& woken) {
  std::unique_lock lock(mu_);
  // woken runs with mu_ held, so it must not call the inbox's locking methods.
  cv_.wait_until(lock, until, [&] { return !tasks_.empty() || closed_ || (woken && woken()); });
}

// Passing through the lock keeps the notification from falling between a waiter's predicate check
// and its sleep.
void RunInbox::Wake() {
  { std::lock_guard lock(mu_); }
  cv_.notify_all();
}

uint64_t RunInbox::OnClose(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (!closed_) {
      uint64_t id = next_hook_++;
      hooks_.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  // Real ids start at 1, so unregistering 0 removes nothing.
  return 0;
}

void RunInbox::Unregister(uint64_t id) {
  std::lock_guard lock(mu_);
  hooks_.erase(id);
}

void RunInbox::Close() {
  std::deque<Task> dropped;
  std::map<uint64_t, std::function<void()>> hooks;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    dropped.swap(tasks_);
    hooks.swap(hooks_);
  }
  cv_.notify_all();
  // Destroying tasks may run destructors of captured objects, hence outside the lock.
  dropped.clear();
  for (auto it = hooks.rbegin(); it != hooks.rend(); ++it) it->second();
}

bool RunInbox::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

}  // namespace skrivo
