// Back-off for sign-in: failed attempts are counted per user name and per client address; past
// a number of free failures each further attempt must wait, twice as long after every failure,
// up to a ceiling. Every attempt is counted when it is admitted (so parallel guesses count
// too) and handed back when it did not fail.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace movrit::server {

class LoginThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  struct Limits {
    int free_failures = 5;
    std::chrono::seconds first_wait{5};
    std::chrono::seconds max_wait{900};
    // Failures older than this are forgotten.
    std::chrono::seconds forget_after{900};
  };
  static constexpr Limits kPerUser{5, std::chrono::seconds(5), std::chrono::seconds(900),
                                   std::chrono::seconds(900)};
  static constexpr Limits kPerAddress{20, std::chrono::seconds(5), std::chrono::seconds(900),
                                      std::chrono::seconds(900)};
  // Entries kept at most per kind; beyond it the oldest quiet ones go first.
  static constexpr size_t kMaxEntries = 10000;

  LoginThrottle(Limits per_user = kPerUser, Limits per_address = kPerAddress,
                std::function<Clock::time_point()> now = Clock::now);

  // Zero when the attempt may go on (it is then counted as a failure); otherwise how long the
  // caller must wait, and nothing is counted.
  std::chrono::seconds Admit(std::string_view user, std::string_view address);
  // The admitted attempt did not fail but proved nothing (a code is still needed, the server
  // failed): its count is handed back.
  void Forgive(std::string_view user, std::string_view address);
  // The admitted attempt signed in: the user's failures are forgotten, the address's count of
  // this attempt handed back.
  void Succeeded(std::string_view user, std::string_view address);

 private:
  struct Entry {
    int failures = 0;
    Clock::time_point last;
    Clock::time_point locked_until;
  };
  using Table = std::unordered_map<std::string, Entry>;

  std::chrono::seconds WaitOf(const Table& t, std::string_view key, Clock::time_point now) const;
  void Count(Table& t, const Limits& l, std::string_view key, Clock::time_point now);
  static void Uncount(Table& t, const Limits& l, std::string_view key);
  static void Lock(Entry& e, const Limits& l);
  void Prune(Table& t, const Limits& l, Clock::time_point now);

  Limits per_user_, per_address_;
  std::function<Clock::time_point()> now_;
  std::mutex mu_;
  Table users_, addresses_;
};

}  // namespace movrit::server
