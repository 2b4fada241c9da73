// Test support of the object-store back-ends: one loopback server of a kind per test binary,
// started at first use and stopped when the process exits.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/testing/object_stores.h"
#include "kavel/kavel/conformance_test.h"
#include "kavel/kavel/io.h"
#include "kavel/kavel/permissions.h"
#include "kavel/kavel/vfs.h"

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

// A reader that fails part way, as a source going away would.
class BrokenReader : public Reader {
 public:
  explicit BrokenReader(int64_t good) : left_(good) {}
  IOResult Read(std::span<uint8_t> buf) override {
    if (left_ <= 0) return {0, base::Error("source went away")};
    const size_t n = std::min<size_t>(buf.size(), size_t(left_));
    std::fill_n(buf.begin(), n, uint8_t('n'));
    left_ -= int64_t(n);
    return {n, {}};
  }

 private:
  int64_t left_;
};

// Imports over an existing object from a source that fails part way (within one request, and
// past the first part): the old content stays.
inline void ExpectKilledUploadsKeepTheOldObject(VirtualFS& fs) {
  for (int64_t good : {int64_t(1000), int64_t(12) << 20}) {
    BytesReader old("old content");
    ASSERT_TRUE(fs.ImportFromReader(old, "/keep.bin").has_value());
    BrokenReader broken(good);
    EXPECT_FALSE(fs.ImportFromReader(broken, "/keep.bin").has_value());
    StringWriter w;
    ASSERT_TRUE(fs.ExportToWriter("/keep.bin", w).has_value());
    EXPECT_EQ(w.str(), "old content") << good;
  }
}

// A target of its own below a bucket for each file system a test makes:
// "<scheme>://<bucket>/t<n>".
inline std::string FreshTarget(std::string_view scheme, std::string_view bucket) {
  static std::atomic<int> n{0};
  return std::string(scheme) + "://" + std::string(bucket) + "/t" + std::to_string(n++);
}

// The file system New made, or null (and a failed expectation).
inline VirtualFSPtr Made(const base::Result<VirtualFSPtr>& fs) {
  EXPECT_TRUE(fs.has_value()) << fs.error().message();
  return fs ? *fs : nullptr;
}

// The shared conformance table's entry of an object-store back-end; make gives null when the
// server is missing.
inline kavel::testing::FsFactory ConformanceEntry(std::string name,
                                                  std::function<VirtualFSPtr(PermissionCheckerPtr)> make) {
  return {std::move(name),
          [make = std::move(make)](PermissionCheckerPtr checker) -> base::Result<VirtualFSPtr> {
            VirtualFSPtr fs = make(std::move(checker));
            if (!fs) return base::Fail(base::Error("no server"));
            return fs;
          },
          /*random_access=*/false, /*object_store=*/true};
}

inline PermissionCheckerPtr AllowAll() {
  return NewPermChecker({{"/", AllPerms()}});
}

}  // namespace kavel::objstore::testing
