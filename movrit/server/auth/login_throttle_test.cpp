#include "movrit/server/auth/login_throttle.h"

#include <gtest/gtest.h>

namespace movrit::server {
namespace {

using std::chrono::seconds;

class ThrottleTest : public ::testing::Test {
 protected:
  LoginThrottle::Clock::time_point now{seconds(1000)};
  LoginThrottle t{{3, seconds(5), seconds(40), seconds(600)},
                  {6, seconds(5), seconds(40), seconds(600)},
                  [this] { return now; }};

  // n admitted attempts that failed.
  void Fail(std::string_view user, std::string_view addr, int n = 1) {
    for (int i = 0; i < n; ++i) ASSERT_EQ(t.Admit(user, addr), seconds(0)) << user << " " << i;
  }
};

TEST_F(ThrottleTest, PerUserWaitDoublesUpToTheCeiling) {
  Fail("alice", "a1", 2);
  EXPECT_EQ(t.Admit("alice", "a2"), seconds(0));   // third failure: from now on each waits
  EXPECT_EQ(t.Admit("ALICE ", "a3"), seconds(5));  // the same user in any case, any address
  EXPECT_EQ(t.Admit("bob", "a1"), seconds(0));     // another user from the same address goes on
  t.Forgive("bob", "a1");
  now += seconds(5);
  EXPECT_EQ(t.Admit("alice", "a1"), seconds(0));
  EXPECT_EQ(t.Admit("alice", "a1"), seconds(10));
  for (int round = 0; round < 4; ++round) {
    now += seconds(60);
    ASSERT_EQ(t.Admit("alice", "a1"), seconds(0));
  }
  EXPECT_EQ(t.Admit("alice", "a1"), seconds(40));  // capped
  now += seconds(40);
  t.Succeeded("alice", "a1");
  EXPECT_EQ(t.Admit("alice", "a1"), seconds(0));  // success forgets the user's failures
}

TEST_F(ThrottleTest, PerAddressCountsEveryUserName) {
  for (int i = 0; i < 6; ++i) Fail("user" + std::to_string(i), "203.0.113.9");
  EXPECT_EQ(t.Admit("someone-new", "203.0.113.9"), seconds(5));
  EXPECT_EQ(t.Admit("someone-new", "198.51.100.1"), seconds(0));
}

TEST_F(ThrottleTest, ForgivenAttemptsDoNotCountAndFailuresAreForgottenInTime) {
  Fail("alice", "a1", 2);
  // The password was right but a code is still needed: the attempt is handed back.
  ASSERT_EQ(t.Admit("alice", "a1"), seconds(0));
  t.Forgive("alice", "a1");
  EXPECT_EQ(t.Admit("alice", "a1"), seconds(0));
  EXPECT_EQ(t.Admit("alice", "a1"), seconds(5));
  now += seconds(601);
  Fail("alice", "a1", 2);  // old failures are forgotten
  EXPECT_EQ(t.Admit("alice", "a1"), seconds(0));
}

TEST_F(ThrottleTest, WaitIsRoundedUp) {
  Fail("alice", "a1", 3);
  now += std::chrono::milliseconds(4100);
  EXPECT_EQ(t.Admit("alice", "a1"), seconds(1));
}

}  // namespace
}  // namespace movrit::server
