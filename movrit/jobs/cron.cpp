/*
 * Runs functions on schedules. One timer thread walks the entries under mu_, starts each due one
 * on a thread of its own and sleeps until the earliest next activation. Functions run and threads
 * are joined with mu_ released, since the timer and each ending fire need it. Entries get their
 * first activation time in Start, or in AddFunc once started. An instance runs once: Start has no
 * effect after Stop.
 */
#include "movrit/jobs/cron.h"

#include <algorithm>

namespace movrit::jobs {

namespace {
// The timer re-reads the clock at least this often, so a changed system clock is noticed.
constexpr auto kMaxSleep = std::chrono::seconds(1);
}  // namespace

Cron::Cron(const date::time_zone* local) : local_(local) {}

Cron::~Cron() {
  // Stop comes first so that no new fire can start after Wait has seen zero; the joins below then
  // let each fire's thread leave mu_ before it is destroyed.
  Stop();
  Wait();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    for (auto& e : entries_) {
      if (e->fire.joinable()) threads.push_back(std::move(e->fire));
    }
  }
  for (auto& t : threads) t.join();
}

base::Status Cron::AddFunc(std::string_view spec, std::function<void()> fn) {
  ASSIGN_OR_RETURN(SchedulePtr schedule, ParseSchedule(spec, local_));
  auto e = std::make_unique<Entry>();
  e->schedule = std::move(schedule);
  e->fn = std::move(fn);
  std::lock_guard lock(mu_);
  if (started_) {
    auto next = e->schedule->Next(std::chrono::system_clock::now());
    e->has_next = next.has_value();
    if (next) e->next = *next;
  }
  entries_.push_back(std::move(e));
  timer_cv_.notify_all();
  return base::Ok();
}

void Cron::Start() {
  std::lock_guard lock(mu_);
  if (started_ || stopped_) return;
  started_ = true;
  const SysTime now = std::chrono::system_clock::now();
  for (auto& e : entries_) {
    auto next = e->schedule->Next(now);
    e->has_next = next.has_value();
    if (next) e->next = *next;
  }
  timer_ = std::thread([this] { TimerLoop(); });
}

void Cron::Stop() {
  std::thread timer;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    timer = std::move(timer_);
  }
  timer_cv_.notify_all();
  if (timer.joinable()) timer.join();
}

void Cron::Wait() {
  std::unique_lock lock(mu_);
  idle_cv_.wait(lock, [&] { return running_ == 0; });
}

size_t Cron::Entries() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

int Cron::Running() const {
  std::lock_guard lock(mu_);
  return running_;
}

uint64_t Cron::Skipped() const {
  std::lock_guard lock(mu_);
  return skipped_;
}

void Cron::FireLocked(Entry& e, std::vector<std::thread>& to_join) {
  if (e.running) {
    ++skipped_;
    return;
  }
  if (e.fire.joinable()) to_join.push_back(std::move(e.fire));
  e.running = true;
  ++running_;
  // Holding e by reference works because each Entry sits behind a unique_ptr and stays in place
  // when entries_ grows.
  e.fire = std::thread([this, &e] {
    try {
      e.fn();
    } catch (...) {
      // A failing fire ends only itself.
    }
    std::lock_guard lock(mu_);
    e.running = false;
    if (--running_ == 0) idle_cv_.notify_all();
  });
}

void Cron::TimerLoop() {
  std::unique_lock lock(mu_);
  while (!stopped_) {
    const SysTime now = std::chrono::system_clock::now();
    std::vector<std::thread> to_join;
    SysTime wake = now + kMaxSleep;
    for (auto& e : entries_) {
      if (!e->has_next) continue;
      if (e->next <= now) {
        FireLocked(*e, to_join);
        // Counting from now, not from the missed time, folds a backlog into one fire: a minutely
        // entry due at 10:00 and seen at 10:03:10 runs once, then at 10:04.
        auto next = e->schedule->Next(now);
        e->has_next = next.has_value();
        if (next) e->next = *next;
      }
      if (e->has_next) wake = std::min(wake, e->next);
    }
    if (!to_join.empty()) {
      // Finished fires: their threads end at once.
      lock.unlock();
      for (auto& t : to_join) t.join();
      lock.lock();
      continue;
    }
    timer_cv_.wait_until(lock, wake, [&] { return stopped_; });
  }
}

}  // namespace movrit::jobs
