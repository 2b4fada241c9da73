// Test support of the object-store back-ends: one loopback server of a kind per test binary,
// started at first use and stopped when the process exits.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/testing/object_stores.h"
#include "kavel/kavel/permissions.h"

namespace kavel::objstore::testing {

// The server of this kind with the buckets "conf" and "other"; null (and a failed expectation)
// when it cannot start.
inline base::testing::ObjectStoreServer* SharedServer(base::testing::ObjectStoreKind kind) {
  static std::mutex mu;
  static std::map<base::testing::ObjectStoreKind, std::unique_ptr<base::testing::ObjectStoreServer>> servers;
  std::lock_guard lock(mu);
  auto it = servers.find(kind);
  if (it != servers.end()) return it->second.get();
  auto s = base::testing::ObjectStoreServer::Start(kind, {"conf", "other"});
  EXPECT_TRUE(s.has_value()) << s.error().message();
  return (servers[kind] = s ? std::move(*s) : nullptr).get();
}

inline PermissionCheckerPtr AllowAll() {
  return NewPermChecker({{"/", AllPerms()}});
}

}  // namespace kavel::objstore::testing
