#include "scribbet/task_group.h"

#include <chrono>
#include <condition_variable>

namespace scribbet::detail {
namespace {

// Process-wide and deliberately never destroyed: threads still blocked at exit end with
// the process instead of holding it up. Its own thread runs only while it has threads to
// join, so that handing a thread over leaves nothing running once that thread has ended.
class Reaper {
 public:
  static Reaper& Get() {
    static Reaper* r = new Reaper();
    return *r;
  }
  void Adopt(std::thread t, std::shared_ptr<std::atomic<bool>> done) {
    std::lock_guard lk(mu_);
    tasks_.push_back({std::move(t), std::move(done)});
    if (!running_) {
      // A previous loop that found nothing left has released mu_ for good and is ending.
      if (loop_.joinable()) loop_.join();
      running_ = true;
      loop_ = std::thread([this] { Loop(); });
    }
  }

 private:
  void Loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (tasks_.empty()) {
        running_ = false;
        return;
      }
      cv_.wait_for(lk, std::chrono::milliseconds(200));
      for (size_t i = 0; i < tasks_.size();) {
        if (tasks_[i].second->load()) {
          std::thread t = std::move(tasks_[i].first);
          tasks_.erase(tasks_.begin() + static_cast<long>(i));
          lk.unlock();
          t.join();
          lk.lock();
        } else {
          ++i;
        }
      }
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  bool running_ = false;  // loop_ runs and will look at tasks_ again
  std::thread loop_;
  std::vector<std::pair<std::thread, std::shared_ptr<std::atomic<bool>>>> tasks_;
};

}  // namespace

void AdoptThread(std::thread thread, std::shared_ptr<std::atomic<bool>> done) {
  if (!thread.joinable()) return;
  if (done->load()) {
    thread.join();
    return;
  }
  Reaper::Get().Adopt(std::move(thread), std::move(done));
}

TaskGroup::~TaskGroup() {
  JoinAll();
}

void TaskGroup::Spawn(std::function<void()> fn) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread t([fn = std::move(fn), done]() mutable {
    fn();
    fn = nullptr;  // release captured state before signalling completion
    done->store(true);
  });
  std::lock_guard lk(mu_);
  ReapFinishedLocked();
  tasks_.push_back({std::move(t), std::move(done)});
}

void TaskGroup::ReapFinishedLocked() {
  for (size_t i = 0; i < tasks_.size();) {
    if (tasks_[i].done->load()) {
      tasks_[i].thread.join();
      tasks_.erase(tasks_.begin() + static_cast<long>(i));
    } else {
      ++i;
    }
  }
}

void TaskGroup::JoinAll() {
  std::vector<Task> tasks;
  {
    std::lock_guard lk(mu_);
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) {
    if (t.thread.get_id() == std::this_thread::get_id()) {
      AdoptThread(std::move(t.thread), t.done);
    } else {
      t.thread.join();
    }
  }
}

void TaskGroup::Release() {
  std::vector<Task> tasks;
  {
    std::lock_guard lk(mu_);
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) AdoptThread(std::move(t.thread), t.done);
}

}  // namespace scribbet::detail
