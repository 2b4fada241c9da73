// The revoked-token cache: login tokens ended by a logout or a password change, held in memory
// for the checks of every request and in the store so that a restart forgets none of them. A
// token is held by the SHA-256 of its text until its own expiry, after which it fails anyway.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "base/context.h"
#include "base/error.h"
#include "movrit/cfg/store.h"

namespace movrit::server {

class RevokedTokenCache {
 public:
  // How often the collector drops expired entries.
  static constexpr std::chrono::seconds kCollectEvery{300};

  // The revocations are kept in store, which must outlive the cache.
  explicit RevokedTokenCache(cfg::Store& store) : store_(store) {}

  // Reads the stored revocations that have not expired yet.
  [[nodiscard]] base::Status Load(int64_t now);
  // Revokes token until expires_at (Unix seconds): at once in memory, then in the store. The
  // store's error is returned; the token stays revoked for the life of the process either way.
  [[nodiscard]] base::Status Revoke(std::string_view token, int64_t expires_at);
  // True when token was revoked and its entry has not expired at now.
  bool IsRevoked(std::string_view token, int64_t now) const;
  // Drops entries expired at now, in memory and in the store.
  [[nodiscard]] base::Status Collect(int64_t now);
  size_t Size() const;

  // Starts the collector task; it ends when ctx ends or Stop is called.
  void Start(const base::ContextPtr& ctx);
  void Stop();
  ~RevokedTokenCache() { Stop(); }

 private:
  cfg::Store& store_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, int64_t> entries_;  // SHA-256 hex -> expiry
  base::CancelFunc stop_;
  std::thread collector_;
};

// The current time in Unix seconds.
int64_t UnixNow();

}  // namespace movrit::server
