#include "movrit/jobs/cron.h"

#include <date/tz.h>
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

namespace movrit::jobs {
namespace {

using namespace std::chrono_literals;

TEST(CronTest, EverySecondFiresTwiceWithinThreeSeconds) {
  Cron cron(date::locate_zone("UTC"));
  std::atomic<int> fired{0};
  ASSERT_TRUE(cron.AddFunc("@every 1s", [&] { ++fired; }));
  cron.Start();
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  while (fired.load() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_GE(fired.load(), 2);
  cron.Stop();
  cron.Wait();
  const int after_stop = fired.load();
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(fired.load(), after_stop);  // no fire after Stop
}

TEST(CronTest, AFireDueWhileThePreviousRunsIsSkipped) {
  Cron cron(date::locate_zone("UTC"));
  std::atomic<int> started{0};
  std::latch release(1);
  ASSERT_TRUE(cron.AddFunc("@every 1s", [&] {
    ++started;
    release.wait();
  }));
  std::atomic<int> other{0};
  ASSERT_TRUE(cron.AddFunc("@every 1s", [&] { ++other; }));  // not held up by the first entry
  cron.Start();
  std::this_thread::sleep_for(3500ms);
  EXPECT_EQ(started.load(), 1);
  EXPECT_GE(cron.Skipped(), 2u);
  EXPECT_GE(other.load(), 2);
  release.count_down();
  cron.Stop();
  cron.Wait();
}

TEST(CronTest, StopDoesNotWaitButWaitDoes) {
  Cron cron(date::locate_zone("UTC"));
  std::latch release(1);
  std::atomic<bool> returned{false};
  ASSERT_TRUE(cron.AddFunc("@every 1s", [&] {
    release.wait();
    returned = true;
  }));
  cron.Start();
  std::this_thread::sleep_for(1300ms);
  cron.Stop();  // returns while the fire still waits
  EXPECT_FALSE(returned.load());
  std::thread waiter([&] { cron.Wait(); });
  release.count_down();
  waiter.join();
  EXPECT_TRUE(returned.load());
}

TEST(CronTest, RefusedScheduleIsNotRegistered) {
  Cron cron;
  auto st = cron.AddFunc("61 * * * *", [] {});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "end of range (61) above maximum (59): 61");
  EXPECT_EQ(cron.Entries(), 0u);
  cron.Stop();  // never started: no effect
}

}  // namespace
}  // namespace movrit::jobs
