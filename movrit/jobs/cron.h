// A cron instance: entries of a schedule and a function, a timer thread that starts each due
// fire on a thread of its own, and the overlap rule: a fire that becomes due while the
// previous fire of the same entry has not returned is skipped.
//
// The instance owns every thread it starts: Stop ends the timer, Wait waits for the fires in
// progress, and the destructor does both.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "movrit/jobs/cron_spec.h"

namespace movrit::jobs {

class Cron {
 public:
  // local: the zone of schedules without a prefix (null: the service's local zone).
  explicit Cron(const date::time_zone* local = nullptr);
  ~Cron();
  Cron(const Cron&) = delete;
  Cron& operator=(const Cron&) = delete;

  // Registers fn under the schedule; the schedule's parse error when it is refused.
  [[nodiscard]] base::Status AddFunc(std::string_view spec, std::function<void()> fn);
  // Starts the timer; no effect when started or stopped before.
  void Start();
  // Stops the timer; fires in progress go on. No effect when not running.
  void Stop();
  // Returns when no fire is in progress.
  void Wait();

  [[nodiscard]] size_t Entries() const;
  // Fires in progress now.
  [[nodiscard]] int Running() const;
  // Fires skipped by the overlap rule so far.
  [[nodiscard]] uint64_t Skipped() const;

 private:
  struct Entry {
    SchedulePtr schedule;
    std::function<void()> fn;
    SysTime next{};
    bool has_next = false;
    bool running = false;
    std::thread fire;  // the last fire's thread, joined before the next one starts
  };

  void TimerLoop();
  void FireLocked(Entry& e, std::vector<std::thread>& to_join);

  const date::time_zone* local_;
  mutable std::mutex mu_;
  std::condition_variable timer_cv_;
  std::condition_variable idle_cv_;
  std::vector<std::unique_ptr<Entry>> entries_;
  bool started_ = false;
  bool stopped_ = false;
  int running_ = 0;
  uint64_t skipped_ = 0;
  std::thread timer_;
};

}  // namespace movrit::jobs
