#include "movrit/scripting/job_extension.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "movrit/scripting/halt.h"
#include "skrivo/host/host_call.h"
#include "skrivo/host/runtime.h"

namespace movrit::scripting {
namespace {

using namespace std::chrono_literals;
using skrivo::Args;
using skrivo::HostValue;

// An engine with the job extension and a "note" global that keeps what the script passes.
class JobExtensionTest : public ::testing::Test {
 protected:
  base::Status Run(const std::string& job_id, std::string_view source, std::vector<Parameter> params = {},
                   std::chrono::nanoseconds timeout = 0ns,
                   base::ContextPtr ctx = base::Background()) {
    skrivo::SkrivoEngine engine = skrivo::NewSkrivoEngine(scribbet::NewDiscard());
    engine.AddExtension(JobExtension(halts_, job_id, std::move(params)));
    engine.AddExtension([this](skrivo::Runtime& rt) {
      rt.SetGlobal("note", HostValue::Function([this](Args& a) {
                     {
                       std::lock_guard lock(mu_);
                       notes_.push_back(a.IsUndefined(0) ? "<undefined>" : a.Text(0));
                     }
                     noted_.notify_all();
                     return HostValue();
                   }));
    });
    base::Status st = engine.Run(ctx, job_id, "test script", source, timeout);
    {
      std::lock_guard lock(mu_);
      ended_ = true;
    }
    noted_.notify_all();
    return st;
  }
  // For another thread: returns once the script has noted n things or the run has ended.
  void WaitForNotes(size_t n) {
    std::unique_lock lock(mu_);
    noted_.wait(lock, [&] { return notes_.size() >= n || ended_; });
  }
  HaltRegistry halts_;
  std::mutex mu_;
  std::condition_variable noted_;
  std::vector<std::string> notes_;
  bool ended_ = false;
};

TEST_F(JobExtensionTest, GlobalsAndParameters) {
  auto st = Run("job-g",
                "note(JobID); note(HaltSignalReceived()); note(Params('a')); note(Param('a'));"
                "note(Params('A')); note(Params('missing')); note(Params('empty'));"
                "note([EVT_CREATE, EVT_WRITE, EVT_REMOVE, EVT_RENAME, EVT_CHMOD, EVT_MODIFY].join())",
                {{"a", "first"}, {"empty", ""}, {"a", "second"}});
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(notes_, (std::vector<std::string>{"job-g", "false", "first", "first", "<undefined>",
                                              "<undefined>", "", "Create,Write,Remove,Rename,Chmod,Modify"}));
  halts_.ClearHalt("job-g");
}

TEST_F(JobExtensionTest, HaltRequestedBeforeTheRunIsSeenFromTheFirstStatement) {
  halts_.RequestHalt("job-h");
  auto st = Run("job-h", "note(HaltSignalReceived()); WaitForHaltSignal(); WaitForHaltSignal(); note('out')");
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(notes_, (std::vector<std::string>{"true", "out"}));
  halts_.ClearHalt("job-h");
}

TEST_F(JobExtensionTest, WaitForHaltSignalEndsWithRequestHalt) {
  // The halt comes once the script has looked at the signal (an engine that starts slowly
  // under load must not see it already fired), whether or not it is waiting yet.
  std::thread halter([this] {
    WaitForNotes(1);
    halts_.RequestHalt("job-w");
  });
  auto st = Run("job-w", "note(HaltSignalReceived()); WaitForHaltSignal(); note(HaltSignalReceived())");
  halter.join();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(notes_, (std::vector<std::string>{"false", "true"}));
  halts_.ClearHalt("job-w");
}

// A waiting script does not outlive its run: the timeout or the end of the context ends it.
TEST_F(JobExtensionTest, WaitForHaltSignalEndsWithTheRunsTimeoutOrContext) {
  auto st = Run("job-t", "WaitForHaltSignal(); note('not reached')", {}, 300ms);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "script execution timed out: run loop halted");

  auto [ctx, cancel] = base::Context::WithCancel(base::Background());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  st = Run("job-c", "WaitForHaltSignal(); note('not reached')", {}, 0ns, ctx);
  canceller.join();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "script execution timed out: run loop halted");
  EXPECT_TRUE(notes_.empty());
  halts_.ClearHalt("job-t");
  halts_.ClearHalt("job-c");
}

}  // namespace
}  // namespace movrit::scripting
