/*
 * Keeps ended login tokens in a map guarded by mu_ and mirrors them in the store. Load fills the
 * map from the store, Revoke writes to both, IsRevoked reads the map alone, and a collector thread
 * calls Collect to drop what has expired. Store calls are made outside the lock, so a slow store
 * does not hold up the look-ups.
 */
#include "movrit/server/auth/token_cache.h"

#include <openssl/sha.h>

#include "base/hex.h"
#include "movrit/cfg/revoked_tokens.h"

namespace movrit::server {

namespace {

std::string Fingerprint(std::string_view token) {
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), digest);
  return base::HexEncode(std::span<const uint8_t>(digest, sizeof digest));
}

}  // namespace

int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

base::Status RevokedTokenCache::Load(int64_t now) {
  ASSIGN_OR_RETURN(auto stored, cfg::GetAllRevokedTokens(store_));
  std::lock_guard lock(mu_);
  for (const auto& r : stored) {
    if (r.ExpiresAt > now) entries_[r.ID] = r.ExpiresAt;
  }
  return base::Ok();
}

base::Status RevokedTokenCache::Revoke(std::string_view token, int64_t expires_at) {
  std::string id = Fingerprint(token);
  {
    std::lock_guard lock(mu_);
    entries_[id] = expires_at;
  }
  return cfg::SaveRevokedToken(store_, {id, expires_at});
}

bool RevokedTokenCache::IsRevoked(std::string_view token, int64_t now) const {
  std::string id = Fingerprint(token);
  std::lock_guard lock(mu_);
  auto it = entries_.find(id);
  // At the expiry second itself the entry no longer counts, in step with Collect: one that expires
  // at 1000 matches at 999 and not at 1000.
  return it != entries_.end() && it->second > now;
}

base::Status RevokedTokenCache::Collect(int64_t now) {
  {
    std::lock_guard lock(mu_);
    std::erase_if(entries_, [now](const auto& e) { return e.second <= now; });
  }
  return cfg::DeleteRevokedTokensBefore(store_, now);
}

size_t RevokedTokenCache::Size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

void RevokedTokenCache::Start(const base::ContextPtr& ctx) {
  // Ends an earlier collector first, since assigning to a std::thread that is still joinable
  // terminates the process.
  Stop();
  auto [run, cancel] = base::Context::WithCancel(ctx);
  stop_ = cancel;
  collector_ = std::thread([this, run] {
    while (!run->WaitFor(kCollectEvery)) {
      (void)Collect(UnixNow());  // a store failure is retried at the next round
    }
  });
}

void RevokedTokenCache::Stop() {
  if (stop_) stop_();
  // Waits for a round under way, so the thread is gone before the destructor frees the map.
  if (collector_.joinable()) collector_.join();
  stop_ = nullptr;
}

}  // namespace movrit::server
