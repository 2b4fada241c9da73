/*
 * Converts script values to native ones, filters names and carries events from a watcher's thread
 * to the run's thread. CallbackCall ties each event to the id of a kept callback, and
 * WatchLoop::Deliver numbers the resulting tasks and posts them as a batch. The loop then sleeps
 * until Delivered reports the last number or Stop is called. One mutex guards the counters and the
 * stop flag, and it is not held while a callback or the stop hook runs. RunWatchers holds the
 * callbacks and stop functions and empties both when the run's inbox closes.
 */
#include "movrit/scripting/watch_common.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "base/time_text.h"
#include "nakku/glob.h"
#include "nakku/utf8.h"

namespace movrit::scripting {

using skrivo::HostList;
using skrivo::HostRecord;
using skrivo::RunInbox;
using skrivo::Runtime;
using skrivo::ScriptRef;

bool ValueBool(const HostValue& v) {
  if (v.IsNullish()) return false;
  if (v.IsBool()) return v.AsBool();
  if (v.IsInt()) return v.AsInt() != 0;
  if (v.IsFloat()) return v.AsFloat() != 0 && !std::isnan(v.AsFloat());
  if (v.IsText()) return !v.AsText().empty();
  return true;
}

namespace {
int64_t FloatToInt(double d) {
  if (std::isnan(d)) return 0;
  // The bound is 2^63, one more than the largest int64_t. Casting a double at or beyond it would
  // be undefined, so such values, infinity included, are clamped before the cast.
  if (d >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
  if (d <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(std::trunc(d));
}
}  // namespace

int64_t ValueInt(const HostValue& v) {
  if (v.IsInt()) return v.AsInt();
  if (v.IsFloat()) return FloatToInt(v.AsFloat());
  if (v.IsBool()) return v.AsBool() ? 1 : 0;
  if (v.IsText()) {
    const std::string& s = v.AsText();
    char* end = nullptr;
    // The whole text must be a number, apart from white space around it: " 3.9 " gives 3, while
    // "12px" stops at the "p" and gives 0.
    double d = std::strtod(s.c_str(), &end);
    while (end != nullptr && (*end == ' ' || *end == '\t' || *end == '\n' || *end == '\r')) ++end;
    return end != nullptr && *end == '\0' ? FloatToInt(d) : 0;
  }
  return 0;
}

std::string ValueText(const HostValue& v) {
  if (v.IsText()) return v.AsText();
  if (v.IsUndefined()) return "undefined";
  if (v.IsNull()) return "null";
  if (v.IsBool()) return v.AsBool() ? "true" : "false";
  if (v.IsInt()) return std::to_string(v.AsInt());
  if (v.IsFloat()) {
    double d = v.AsFloat();
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
    return fmt::format("{}", d);
  }
  if (const HostList* l = v.AsList()) {
    std::string out;
    for (size_t i = 0; i < l->size(); ++i) {
      if (i > 0) out += ',';
      // A null or undefined element adds nothing but keeps its comma, so [1, null, 2] becomes
      // "1,,2".
      if (!(*l)[i].IsNullish()) out += ValueText((*l)[i]);
    }
    return out;
  }
  return "[object Object]";
}

std::vector<std::string> jsArrayToStrings(const HostValue& v) {
  std::vector<std::string> out;
  // A null pointer stands for a missing index and is skipped like undefined. A null element is not
  // skipped: it becomes the text "null".
  auto add = [&out](const HostValue* e) {
    if (e == nullptr || e->IsUndefined()) return;
    std::string text = ValueText(*e);
    if (!text.empty()) out.push_back(std::move(text));
  };
  if (const HostList* list = v.AsList()) {
    for (const HostValue& e : *list) add(&e);
    return out;
  }
  if (v.IsText()) {
    // A text read like an array has one element per UTF-16 unit: a character outside the
    // basic plane gives its two halves, each alone the replacement character as text.
    const std::string& text = v.AsText();
    for (size_t i = 0; i < text.size();) {
      char32_t cp = 0;
      const size_t n = nakku::DecodeRune(text, i, cp);
      if (n == 0) {
        out.emplace_back("\uFFFD");
        // Moving on by one byte after an undecodable one keeps the loop from standing still and
        // lets decoding resume at the next byte.
        ++i;
        continue;
      }
      if (cp > 0xFFFF) {
        out.insert(out.end(), 2, "\uFFFD");
      } else {
        out.emplace_back(text.substr(i, n));
      }
      i += n;
    }
    return out;
  }
  // Another object read like an array: its length, then its elements by index.
  if (v.AsRecord() == nullptr) return out;
  const HostValue* length = v.Field("length");
  const int64_t n = length == nullptr ? 0 : ValueInt(*length);
  // A length of 3 with only the indexes 0 and 2 set gives two texts, since the gap at 1 is
  // skipped. A zero or negative length gives none.
  for (int64_t i = 0; i < n; ++i) add(v.Field(std::to_string(i)));
  return out;
}

namespace {
bool MatchesAny(std::string_view name, const std::vector<std::string>& patterns) {
  for (const std::string& p : patterns) {
    // The result is empty for a malformed pattern, which is passed over so that the patterns after
    // it still count.
    auto m = nakku::MatchPattern(p, name);
    if (m && *m) return true;
  }
  return false;
}
}  // namespace

bool passesFilter(std::string_view name, const std::vector<std::string>& include,
                  const std::vector<std::string>& exclude) {
  if (!include.empty() && !MatchesAny(name, include)) return false;
  // Exclusion has the last word: with "*.csv" included and "tmp*" excluded, "tmp1.csv" is refused.
  return !MatchesAny(name, exclude);
}

std::string EventTimeText(std::chrono::system_clock::time_point t) {
  return base::FormatRFC3339(t, 0);
}

HostValue EventObject(std::chrono::system_clock::time_point t, std::string_view event,
                      std::string_view object) {
  return HostRecord{{"TimeStamp", EventTimeText(t)}, {"Event", event}, {"Object", object}};
}

void AddFiltersAndMethods(skrivo::ObjectSpec& spec, std::function<void(skrivo::Args&)> watch_dir,
                          std::function<void(skrivo::Args&)> start, std::function<void()> stop) {
  using skrivo::Args;
  spec.Field("InclusionFilter", HostList{});
  spec.Field("ExclusionFilter", HostList{});
  spec.Method("WatchDir", [watch_dir = std::move(watch_dir)](Args& a) {
    watch_dir(a);
    return HostValue();
  });
  spec.Method("Start", [start = std::move(start)](Args& a) {
    start(a);
    return HostValue();
  });
  spec.Method("Stop", [stop = std::move(stop)](Args&) {
    stop();
    return HostValue();
  });
}

// ---- WatchLoop ----

void WatchLoop::Stop() {
  std::function<void()> wake;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    // The hook is copied here and run after the lock is released, because a hook that asked
    // Stopped() under the lock would block on the same mutex.
    wake = on_stop_;
  }
  cv_.notify_all();
  if (wake) wake();
}

bool WatchLoop::Stopped() const {
  std::lock_guard lock(mu_);
  return stopped_;
}

void WatchLoop::SetOnStop(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  on_stop_ = std::move(fn);
}

bool WatchLoop::SleepFor(std::chrono::steady_clock::duration d) {
  std::unique_lock lock(mu_);
  // wait_for returns the value of the predicate, so a spurious wake-up does not end the sleep
  // early.
  return !cv_.wait_for(lock, d, [this] { return stopped_; });
}

bool WatchLoop::Deliver(const std::shared_ptr<RunInbox>& inbox, std::vector<std::function<void(Runtime&)>> calls) {
  if (calls.empty()) return !Stopped();
  uint64_t last = 0;
  std::vector<RunInbox::Task> tasks;
  tasks.reserve(calls.size());
  {
    std::lock_guard lock(mu_);
    if (stopped_) return false;
    // Each task shares ownership of the loop, so it can still report back if the watcher lets go
    // of the loop first. The loop must therefore be owned by a shared_ptr.
    auto self = shared_from_this();
    for (auto& call : calls) {
      // Numbers continue across batches: with posted_ at 4, three calls get 5, 6 and 7, and the
      // loop waits for 7.
      tasks.push_back([self, seq = ++posted_, call = std::move(call)](Runtime& rt) {
        // A stopped watcher calls nobody, also for an event that was on its way.
        if (!self->Stopped()) call(rt);
        self->Delivered(seq);
      });
    }
    last = posted_;
  }
  // Posting and waiting happen without holding mu_, since the tasks take it on the run's thread.
  if (!inbox->PostAll(std::move(tasks))) return false;
  std::unique_lock lock(mu_);
  // A stop also ends this wait, so a callback that stops its own watcher can join the loop's
  // thread without each waiting for the other.
  cv_.wait(lock, [&] { return stopped_ || delivered_ >= last; });
  return !stopped_;
}

void WatchLoop::Delivered(uint64_t seq) {
  // Only the last of a batch wakes the loop.
  bool last = false;
  {
    std::lock_guard lock(mu_);
    delivered_ = seq;
    // No new batch is numbered while the loop waits, so posted_ still names the last task of the
    // current one.
    last = seq == posted_;
  }
  if (last) cv_.notify_all();
}

// ---- LoopThread ----

LoopThread::LoopThread(std::shared_ptr<WatchLoop> loop, std::function<void()> body)
    : loop_(std::move(loop)), thread_(std::move(body)) {}

LoopThread::~LoopThread() {
  StopAndJoin();
}

void LoopThread::StopAndJoin() {
  // The stop signal has to come before the join, or the join would wait for a body nobody told to
  // end. A second call finds nothing to join, so the destructor may follow an explicit stop.
  loop_->Stop();
  if (thread_.joinable()) thread_.join();
}

// ---- RunWatchers ----

std::shared_ptr<RunWatchers> RunWatchers::For(Runtime& rt) {
  auto w = std::make_shared<RunWatchers>();
  w->inbox_ = rt.Inbox();
  w->inbox_->OnClose([w] { w->RunEnded(); });
  return w;
}

uint64_t RunWatchers::KeepCallback(std::shared_ptr<ScriptRef> fn) {
  // Ids are not reused, so an old id finds nothing rather than another callback.
  uint64_t id = next_id_++;
  callbacks_.emplace(id, std::move(fn));
  return id;
}

std::shared_ptr<ScriptRef> RunWatchers::Kept(uint64_t id) const {
  auto it = callbacks_.find(id);
  return it == callbacks_.end() ? nullptr : it->second;
}

std::function<void(Runtime&)> RunWatchers::CallbackCall(std::weak_ptr<RunWatchers> watchers, uint64_t id,
                                                        std::function<HostValue()> event) {
  return [watchers = std::move(watchers), id, event = std::move(event)](Runtime& rt) {
    auto self = watchers.lock();
    if (!self) return;
    auto it = self->callbacks_.find(id);
    if (it == self->callbacks_.end()) return;
    // This copy keeps the function alive during the call, even if the map is cleared meanwhile.
    std::shared_ptr<ScriptRef> fn = it->second;
    // The callback's result and exceptions are dropped; an interruption or an abort stays
    // with the runtime, which ends the run.
    rt.Call(*fn, {event()});
  };
}

void RunWatchers::OnRunEnd(std::function<void()> stop) {
  stops_.push_back(std::move(stop));
}

void RunWatchers::RunEnded() {
  std::vector<std::function<void()>> stops;
  // The list is emptied first, so a stop function that registers another does not change the
  // vector being walked. Callbacks are released only after the loops have been told to stop.
  stops.swap(stops_);
  for (auto& stop : stops) stop();
  callbacks_.clear();
}

}  // namespace movrit::scripting
