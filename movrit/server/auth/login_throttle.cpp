/*
 * Decides how long a sign-in attempt must wait, from failure counts kept by user name and by
 * address. Admit counts the attempt in both tables; the caller then reports Forgive or Succeeded
 * to take that count back, or nothing when the attempt failed. One mutex guards both tables, and
 * the helpers that take a Table expect it to be held.
 */
#include "movrit/server/auth/login_throttle.h"

#include <algorithm>

#include "nakku/utf8.h"

namespace movrit::server {

namespace {

std::string UserKey(std::string_view user) {
  return nakku::ToLower(nakku::TrimSpace(user));
}

}  // namespace

LoginThrottle::LoginThrottle(Limits per_user, Limits per_address, std::function<Clock::time_point()> now)
    : per_user_(per_user), per_address_(per_address), now_(std::move(now)) {}

std::chrono::seconds LoginThrottle::WaitOf(const Table& t, std::string_view key,
                                           Clock::time_point now) const {
  auto it = t.find(std::string(key));
  if (it == t.end() || it->second.locked_until <= now) return std::chrono::seconds(0);
  // Rounded up, so that a caller who waits that long is admitted.
  return std::chrono::ceil<std::chrono::seconds>(it->second.locked_until - now);
}

// With the per-user limits, failure 5 waits 5 seconds, failure 6 waits 10, failure 12 waits 640,
// and failure 13 would wait 1280 but stops at 900. The wait runs from the last counted attempt,
// not from this call.
void LoginThrottle::Lock(Entry& e, const Limits& l) {
  if (e.failures < l.free_failures) {
    e.locked_until = {};
    return;
  }
  int doublings = std::min(e.failures - l.free_failures, 20);
  auto wait = std::min<std::chrono::seconds>(l.first_wait * (int64_t{1} << doublings), l.max_wait);
  e.locked_until = e.last + wait;
}

void LoginThrottle::Count(Table& t, const Limits& l, std::string_view key, Clock::time_point now) {
  // Pruning comes before the lookup, because it may erase entries and could leave the reference e
  // dangling.
  if (t.size() >= kMaxEntries) Prune(t, l, now);
  Entry& e = t[std::string(key)];
  if (now - e.last > l.forget_after) e.failures = 0;
  e.failures++;
  e.last = now;
  Lock(e, l);
}

void LoginThrottle::Uncount(Table& t, const Limits& l, std::string_view key) {
  auto it = t.find(std::string(key));
  if (it == t.end()) return;
  if (--it->second.failures <= 0) {
    t.erase(it);
    return;
  }
  Lock(it->second, l);  // back to the wait of the failures that remain
}

void LoginThrottle::Prune(Table& t, const Limits& l, Clock::time_point now) {
  // Entries still locked stay in both passes, so a full table does not cut a running wait short.
  std::erase_if(t, [&](const auto& kv) {
    return kv.second.locked_until <= now && now - kv.second.last > l.forget_after;
  });
  // Under a flood of fresh names, forget the ones not locked rather than grow without bound.
  if (t.size() >= kMaxEntries)
    std::erase_if(t, [&](const auto& kv) { return kv.second.locked_until <= now; });
}

std::chrono::seconds LoginThrottle::Admit(std::string_view user, std::string_view address) {
  std::string ukey = UserKey(user);
  std::lock_guard lock(mu_);
  auto now = now_();
  // Both waits are read before either count changes, so a refused attempt adds to neither table.
  auto wait = std::max(WaitOf(users_, ukey, now), WaitOf(addresses_, address, now));
  if (wait.count() > 0) return wait;
  Count(users_, per_user_, ukey, now);
  Count(addresses_, per_address_, address, now);
  return std::chrono::seconds(0);
}

void LoginThrottle::Forgive(std::string_view user, std::string_view address) {
  std::string ukey = UserKey(user);
  std::lock_guard lock(mu_);
  Uncount(users_, per_user_, ukey);
  Uncount(addresses_, per_address_, address);
}

void LoginThrottle::Succeeded(std::string_view user, std::string_view address) {
  std::string ukey = UserKey(user);
  std::lock_guard lock(mu_);
  users_.erase(ukey);
  // Just this attempt is handed back for the address; its failures under other user names keep
  // counting.
  Uncount(addresses_, per_address_, address);
}

}  // namespace movrit::server
