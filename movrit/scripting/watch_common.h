// What the file-system watcher and the remote watcher share: reading their settings from the
// script object, the name filter, the event object, and the hand-over of events from a
// watcher's own thread to the run's thread.
//
// A watcher's loop runs on a thread of its own, but the interpreter may only be used on the
// run's thread: the events the loop has at hand are posted to the run's inbox together, one
// task each with one wake-up for all, and the loop waits until the last callback has returned
// (so events stay in arrival order and a slow callback holds the next ones back), the watcher
// is stopped, or the run has ended. Changes that arrive meanwhile wait in the notifier and
// make the next batch, so a busy run takes them many at a time. Every watcher of a run is stopped
// when the run ends, whatever ended it; nothing calls into a finished run.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "skrivo/host/host_call.h"
#include "skrivo/host/host_value.h"
#include "skrivo/host/run_inbox.h"
#include "skrivo/host/runtime.h"

namespace movrit::scripting {

using skrivo::HostValue;

// A script value read the way the interpreter converts it: to a Boolean, an integer (NaN and
// non-numbers give 0), a text.
[[nodiscard]] bool ValueBool(const HostValue& v);
[[nodiscard]] int64_t ValueInt(const HostValue& v);
[[nodiscard]] std::string ValueText(const HostValue& v);

// A filter list from a script value: undefined or null give an empty list; any other value
// is read like an array (an array or an object by its length and indexes, a text by its
// characters) and gives its elements as texts, without undefined and empty ones.
[[nodiscard]] std::vector<std::string> jsArrayToStrings(const HostValue& v);

// False when the inclusion list is not empty and no pattern of it matches name, or when a
// pattern of the exclusion list matches it. A malformed pattern matches nothing.
[[nodiscard]] bool passesFilter(std::string_view name, const std::vector<std::string>& include,
                                const std::vector<std::string>& exclude);

// The event object handed to a callback.
[[nodiscard]] HostValue EventObject(std::chrono::system_clock::time_point t, std::string_view event,
                                    std::string_view object);
// RFC 3339 in UTC with whole seconds and "Z".
[[nodiscard]] std::string EventTimeText(std::chrono::system_clock::time_point t);

// The members both watcher objects end with: empty filter lists, then the methods WatchDir,
// Start and Stop, which return undefined.
void AddFiltersAndMethods(skrivo::ObjectSpec& spec, std::function<void(skrivo::Args&)> watch_dir,
                          std::function<void(skrivo::Args&)> start, std::function<void()> stop);

// One watcher loop's stop signal and its hand-over of events to the run.
class WatchLoop : public std::enable_shared_from_this<WatchLoop> {
 public:
  // Any thread; the first call also runs the wake-up the loop installed (on_stop).
  void Stop();
  [[nodiscard]] bool Stopped() const;
  // Installed by the loop before it waits anywhere but in this class (a notifier's poll).
  void SetOnStop(std::function<void()> fn);

  // Loop thread: waits for d; false when the loop was stopped first.
  [[nodiscard]] bool SleepFor(std::chrono::steady_clock::duration d);
  // Loop thread: has the calls run in order on the run's thread (none once the loop is
  // stopped) and waits until the last has returned; false when the loop was stopped or the
  // run has ended.
  [[nodiscard]] bool Deliver(const std::shared_ptr<skrivo::RunInbox>& inbox,
                             std::vector<std::function<void(skrivo::Runtime&)>> calls);

 private:
  void Delivered(uint64_t seq);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
  uint64_t posted_ = 0;
  uint64_t delivered_ = 0;
  std::function<void()> on_stop_;
};

// A loop's thread with its stop signal: stopping joins the thread.
class LoopThread {
 public:
  LoopThread(std::shared_ptr<WatchLoop> loop, std::function<void()> body);
  ~LoopThread();
  LoopThread(const LoopThread&) = delete;
  LoopThread& operator=(const LoopThread&) = delete;
  void StopAndJoin();
  const std::shared_ptr<WatchLoop>& loop() const { return loop_; }

 private:
  std::shared_ptr<WatchLoop> loop_;
  std::thread thread_;
};

// The watchers of one run, on the run's side: their callbacks (kept on the run's thread) and
// their loops, stopped when the run's inbox closes. Used only on the run's thread.
class RunWatchers : public std::enable_shared_from_this<RunWatchers> {
 public:
  // Made by an extension for each run; stops everything when the run ends.
  static std::shared_ptr<RunWatchers> For(skrivo::Runtime& rt);

  const std::shared_ptr<skrivo::RunInbox>& inbox() const { return inbox_; }
  // Keeps a script function for the run (released when the run ends); the id reaches it from
  // a loop's thread.
  uint64_t KeepCallback(std::shared_ptr<skrivo::ScriptRef> fn);
  // A kept function, or null.
  std::shared_ptr<skrivo::ScriptRef> Kept(uint64_t id) const;
  // The call that runs a kept callback with one event object (built on the run's thread);
  // made on any thread, run on the run's thread.
  static std::function<void(skrivo::Runtime&)> CallbackCall(std::weak_ptr<RunWatchers> watchers, uint64_t id,
                                                            std::function<HostValue()> event);

  // Called with the other stop functions of the run when it ends.
  void OnRunEnd(std::function<void()> stop);

 private:
  void RunEnded();

  std::shared_ptr<skrivo::RunInbox> inbox_;
  uint64_t next_id_ = 1;
  std::map<uint64_t, std::shared_ptr<skrivo::ScriptRef>> callbacks_;
  std::vector<std::function<void()>> stops_;
};

// What a watcher's loop sends its events to: the callback a script gave Start, run on the
// run's thread, and the loop's stop signal. Copied into the loop's own thread.
class EventSink {
 public:
  EventSink(const std::shared_ptr<RunWatchers>& watchers, uint64_t callback)
      : inbox_(watchers->inbox()), watchers_(watchers), callback_(callback), loop_(std::make_shared<WatchLoop>()) {}

  const std::shared_ptr<WatchLoop>& loop() const { return loop_; }
  // Loop thread: runs the callback with the event object that event makes (on the run's
  // thread) and waits until it has returned; false when the loop was stopped or the run has
  // ended.
  [[nodiscard]] bool Send(std::function<HostValue()> event) const {
    std::vector<std::function<HostValue()>> one;
    one.push_back(std::move(event));
    return SendAll(std::move(one));
  }
  // Loop thread: the same for several events, called in order.
  [[nodiscard]] bool SendAll(std::vector<std::function<HostValue()>> events) const {
    std::vector<std::function<void(skrivo::Runtime&)>> calls;
    calls.reserve(events.size());
    for (auto& e : events) calls.push_back(RunWatchers::CallbackCall(watchers_, callback_, std::move(e)));
    return loop_->Deliver(inbox_, std::move(calls));
  }

 private:
  std::shared_ptr<skrivo::RunInbox> inbox_;
  std::weak_ptr<RunWatchers> watchers_;
  uint64_t callback_;
  std::shared_ptr<WatchLoop> loop_;
};

}  // namespace movrit::scripting
