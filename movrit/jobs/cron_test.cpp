#include "movrit/jobs/cron.h"

#include <date/tz.h>
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

namespace movrit::jobs {
namespace {

using namespace std::chrono_literals;

// Waits until done() holds; false when it still does not after a limit far beyond any fire
// (the fires are due each second, but a loaded machine may run them late).
template <typename Done>
bool Eventually(Done done) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

TEST(CronTest, EverySecondFiresAgainAndNotAfterStop) {
  Cron cron(date::locate_zone("UTC"));
  std::atomic<int> fired{0};
  ASSERT_TRUE(cron.AddFunc("@every 1s", [&] { ++fired; }));
  cron.Start();
  EXPECT_TRUE(Eventually([&] { return fired.load() >= 2; }));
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
  EXPECT_TRUE(Eventually([&] { return cron.Skipped() >= 2 && other.load() >= 2; }));
  EXPECT_EQ(started.load(), 1);
  release.count_down();
  cron.Stop();
  cron.Wait();
}

TEST(CronTest, StopDoesNotWaitButWaitDoes) {
  Cron cron(date::locate_zone("UTC"));
  std::latch release(1);
  std::atomic<bool> entered{false}, returned{false};
  ASSERT_TRUE(cron.AddFunc("@every 1s", [&] {
    entered = true;
    release.wait();
    returned = true;
  }));
  cron.Start();
  ASSERT_TRUE(Eventually([&] { return entered.load(); }));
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
  EXPECT_EQ(st.error().message(), "minute: end of range (61) above maximum (59): 61");
  EXPECT_EQ(cron.Entries(), 0u);
  cron.Stop();  // never started: no effect
}

}  // namespace
}  // namespace movrit::jobs
