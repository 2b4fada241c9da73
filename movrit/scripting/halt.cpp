#include "movrit/scripting/halt.h"

#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

namespace movrit::scripting {
namespace {

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// The halt-request set and the halt-signal table under one lock, so a mark is always in
// place before its signal fires.
class HaltRegistry {
 public:
  void Request(std::string_view id) {
    HaltEntryPtr entry;
    {
      std::lock_guard lock(mu_);
      marks_.emplace(id);
      auto it = signals_.find(id);
      if (it != signals_.end()) entry = it->second;
    }
    if (entry) entry->close();
  }

  void RequestAll() {
    std::vector<HaltEntryPtr> entries;
    {
      std::lock_guard lock(mu_);
      for (const auto& [id, entry] : signals_) {
        marks_.insert(id);
        entries.push_back(entry);
      }
    }
    for (const auto& e : entries) e->close();
  }

  bool Requested(std::string_view id) {
    std::lock_guard lock(mu_);
    return marks_.find(id) != marks_.end();
  }

  void Clear(std::string_view id) {
    std::lock_guard lock(mu_);
    if (auto it = marks_.find(id); it != marks_.end()) marks_.erase(it);
    if (auto it = signals_.find(id); it != signals_.end()) signals_.erase(it);
  }

  HaltEntryPtr Register(std::string_view id) {
    auto entry = std::make_shared<haltChanEntry>();
    std::lock_guard lock(mu_);
    signals_.insert_or_assign(std::string(id), entry);
    return entry;
  }

  size_t Forget(const std::function<bool(std::string_view)>& keep) {
    std::lock_guard lock(mu_);
    return std::erase_if(marks_, [&](const std::string& id) { return !signals_.contains(id) && !keep(id); });
  }

  size_t Marks() {
    std::lock_guard lock(mu_);
    return marks_.size();
  }

 private:
  std::mutex mu_;
  std::unordered_set<std::string, StringHash, std::equal_to<>> marks_;
  std::unordered_map<std::string, HaltEntryPtr, StringHash, std::equal_to<>> signals_;
};

HaltRegistry& Registry() {
  static HaltRegistry* registry = new HaltRegistry();  // lives until the process ends
  return *registry;
}

}  // namespace

haltChanEntry::haltChanEntry() {
  std::tie(ctx_, cancel_) = base::Context::WithCancel(base::Context::Background());
}

void haltChanEntry::close() {
  {
    std::lock_guard lock(mu_);
    if (fired_) return;
    fired_ = true;
  }
  cancel_();
  cv_.notify_all();
}

bool haltChanEntry::Fired() const {
  std::lock_guard lock(mu_);
  return fired_;
}

bool haltChanEntry::WaitFor(std::chrono::nanoseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return fired_; });
}

void RequestHalt(std::string_view job_id) {
  Registry().Request(job_id);
}
void RequestHaltAll() {
  Registry().RequestAll();
}
bool IsHaltRequested(std::string_view job_id) {
  return Registry().Requested(job_id);
}
void ClearHalt(std::string_view job_id) {
  Registry().Clear(job_id);
}
HaltEntryPtr RegisterHaltSignal(std::string_view job_id) {
  return Registry().Register(job_id);
}
size_t ForgetHaltMarks(const std::function<bool(std::string_view)>& keep) {
  return Registry().Forget(keep);
}
size_t HaltMarks() {
  return Registry().Marks();
}

}  // namespace movrit::scripting
