// Work that other threads hand to one script run. The interpreter of a run may only be used
// on the run's own thread, so a host component that learns of something on a thread of its
// own (a file-system watcher, a polling task) posts a task here; the run carries it out
// between pieces of script code: in its event loop, or while a host function waits.
//
// The run closes its inbox when it ends, before its interpreter goes: queued tasks are
// dropped, later posts are refused, and the close hooks run (components stop their threads
// there), so nothing calls into a finished run.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

namespace skrivo {

class Runtime;

class RunInbox {
 public:
  using Task = std::function<void(Runtime&)>;

  // Any thread: queues task for the run's thread; false (the task is dropped) once closed.
  bool Post(Task task);
  // Any thread: queues the tasks in order with one wake-up of the run's thread; false (all are
  // dropped) once closed.
  bool PostAll(std::vector<Task> tasks);
  // The run's thread: the oldest queued task, or none.
  std::optional<Task> Pop();
  // The run's thread: waits until a task is queued, the inbox closes, woken() holds (checked
  // whenever Wake is called) or until passes.
  void WaitUntil(std::chrono::steady_clock::time_point until, const std::function<bool()>& woken);
  // Any thread: makes a waiter look at its woken() predicate again.
  void Wake();

  // Runs fn once when the inbox closes (at once, on this thread, when it is closed already).
  uint64_t OnClose(std::function<void()> fn);
  void Unregister(uint64_t id);
  // Drops the queued tasks, refuses later posts and runs the close hooks, newest first; a
  // second call does nothing.
  void Close();
  bool Closed() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Task> tasks_;
  bool closed_ = false;
  uint64_t next_hook_ = 1;
  std::map<uint64_t, std::function<void()>> hooks_;
};

}  // namespace skrivo
