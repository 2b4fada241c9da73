/*
 * Halts script jobs in two stages: a request records a mark under the registry lock, then fires
 * the job's signal, which ends one context at once and a second after the grace time. Marks and
 * signals live separately, so a mark can precede its signal or exist without one. Clearing a job
 * drops both.
 */
#include "movrit/scripting/halt.h"

#include <tuple>
#include <vector>

namespace movrit::scripting {

const base::Error ErrStoppedByAdministrator("script stopped by an administrator: run loop halted");
const base::Error ErrStoppedByServiceStop("script stopped as the service stopped: run loop halted");

haltChanEntry::haltChanEntry(std::chrono::nanoseconds grace) : grace_(grace) {
  std::tie(ctx_, cancel_) = base::Context::WithCancel(base::Context::Background());
  std::tie(stop_, cancel_stop_) = base::Context::WithCancel(base::Context::Background());
}

void haltChanEntry::close(const base::Error& reason) {
  {
    std::lock_guard lock(mu_);
    // The first close fixes the reason: a service stop after an administrator's halt leaves the
    // administrator's error in place.
    if (fired_) return;
    fired_ = true;
    std::tie(grace_timer_, cancel_grace_) =
        base::Context::WithTimeout(base::Context::Background(),
                                   std::chrono::duration_cast<base::Clock::duration>(grace_));
  }
  cancel_();
  cv_.notify_all();
  // The callback holds its own copy of stop_, not this entry. With a grace of 500 ms, Stop() ends
  // about 500 ms after Context().
  grace_timer_->OnDone([stop = stop_, reason = reason.ok() ? base::Canceled : reason] { stop->Cancel(reason); });
}

bool haltChanEntry::Fired() const {
  std::lock_guard lock(mu_);
  return fired_;
}

bool haltChanEntry::WaitFor(std::chrono::nanoseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return fired_; });
}

void HaltRegistry::RequestHalt(std::string_view id) {
  HaltEntryPtr entry;
  {
    std::lock_guard lock(mu_);
    marks_.emplace(id);
    auto it = signals_.find(id);
    if (it != signals_.end()) entry = it->second;
  }
  // Fired after mu_ is released, so code woken by the signal can query the registry; the shared
  // pointer keeps the entry alive if ClearHalt erases it meanwhile.
  if (entry) entry->close(ErrStoppedByAdministrator);
}

void HaltRegistry::RequestHaltAll() {
  std::vector<HaltEntryPtr> entries;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, entry] : signals_) {
      marks_.insert(id);
      entries.push_back(entry);
    }
  }
  for (const auto& e : entries) e->close(ErrStoppedByServiceStop);
}

bool HaltRegistry::IsHaltRequested(std::string_view id) const {
  std::lock_guard lock(mu_);
  return marks_.find(id) != marks_.end();
}

void HaltRegistry::ClearHalt(std::string_view id) {
  std::lock_guard lock(mu_);
  if (auto it = marks_.find(id); it != marks_.end()) marks_.erase(it);
  if (auto it = signals_.find(id); it != signals_.end()) signals_.erase(it);
}

HaltEntryPtr HaltRegistry::RegisterHaltSignal(std::string_view id) {
  auto entry = std::make_shared<haltChanEntry>();
  std::lock_guard lock(mu_);
  // An earlier mark doesn't fire the new entry, so waiters must check IsHaltRequested first.
  signals_.insert_or_assign(std::string(id), entry);
  return entry;
}

size_t HaltRegistry::ForgetHaltMarks(const std::function<bool(std::string_view)>& keep) {
  std::lock_guard lock(mu_);
  // keep runs under mu_ and must not call back into the registry, which would deadlock.
  return std::erase_if(marks_, [&](const std::string& id) { return !signals_.contains(id) && !keep(id); });
}

size_t HaltRegistry::HaltMarks() const {
  std::lock_guard lock(mu_);
  return marks_.size();
}

}  // namespace movrit::scripting
