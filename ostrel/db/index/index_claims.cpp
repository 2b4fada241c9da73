/*
 * Keeps, for each unique key, a list of the documents claiming it, and makes a writer wait on the
 * stripe locks of those that came before. The list has its own mutex, which is released before the
 * waiting starts so that other writers can still register.
 */
#include "ostrel/db/index/index_claims.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/context.h"
#include "ostrel/errors.h"

namespace ostrel::db::index {

bool UniqueClaims::Settled(const Claim& c) {
  CtxRWLock& mu = hub_.Stripe(c.stripe);
  if (!mu.TryLock(false)) return false;
  mu.Unlock(false);
  return true;
}

// The caller must hold mu_. Settled only tries each stripe, so a busy one keeps its claim and
// costs no wait.
void UniqueClaims::PurgeLocked() {
  for (auto it = claims_.begin(); it != claims_.end();) {
    std::erase_if(it->second, [&](const Claim& c) { return Settled(c); });
    it = it->second.empty() ? claims_.erase(it) : std::next(it);
  }
}

size_t UniqueClaims::size() {
  std::lock_guard lk(mu_);
  size_t n = 0;
  for (const auto& [k, v] : claims_) n += v.size();
  return n;
}

base::Status UniqueClaims::ClaimAndWait(const std::string& coll, const std::string& id,
                                        const std::vector<std::string>& keys) {
  if (keys.empty()) return base::Ok();
  const uint32_t mine = hub_.StripeIdx(coll, id);
  const auto self = std::this_thread::get_id();
  std::vector<Claim> earlier;
  {
    std::lock_guard lk(mu_);
    const uint64_t seq = ++seq_;
    if (seq % 4096 == 0) PurgeLocked();  // drop claims of transactions long over
    for (const auto& key : keys) {
      auto& list = claims_[key];
      // Replaces this document's previous claim, so a repeated write does not pile up entries
      // under the key.
      std::erase_if(list, [&](const Claim& c) { return c.coll == coll && c.id == id; });
      for (const auto& c : list) {
        // The caller's own stripe, or a claim of this thread: that transaction is over or is
        // the caller's own, whose writes its batch already shows.
        if (c.stripe != mine && c.thread != self) earlier.push_back(c);
      }
      // Adding the claim under the same lock that collected the earlier ones fixes the order
      // between two writers.
      list.push_back(Claim{coll, id, mine, self, seq});
    }
  }
  // One deadline covers all the waits together: with the default of 10 seconds, three busy claims
  // share those 10 seconds.
  auto deadline = std::chrono::steady_clock::now() + wait_;
  for (const auto& c : earlier) {
    auto [ctx, cancel] = base::Context::WithDeadline(base::Background(), deadline);
    CtxRWLock& mu = hub_.Stripe(c.stripe);
    auto st = mu.Lock(ctx, false);
    cancel();
    if (!st) {
      return base::Fail(UniqueViolation(
          fmt::format(": a value of document {} is being written by document {} of {}", id, c.id, c.coll)));
    }
    mu.Unlock(false);
  }
  return base::Ok();
}

}  // namespace ostrel::db::index
