// Owner of the background threads of the logging library: each started thread is joined by
// its group. A thread blocked inside a destination that never returns cannot be joined; it
// is handed to a process-wide reaper that joins it once it ends.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace scribbet::detail {

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup();

  void Spawn(std::function<void()> fn);
  // Joins every thread of the group (a thread of the group calling this is handed over to
  // the reaper instead of joining itself).
  void JoinAll();
  // Joins the threads that have finished; hands the others to the reaper.
  void Release();

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void ReapFinishedLocked();
  std::mutex mu_;
  std::vector<Task> tasks_;
};

// Hands a running thread to the reaper, which joins it once done is set.
void AdoptThread(std::thread thread, std::shared_ptr<std::atomic<bool>> done);

}  // namespace scribbet::detail
