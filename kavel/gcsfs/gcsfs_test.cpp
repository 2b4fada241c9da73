// Settings of the GCS back-end, and the back-end against the JSON API fake on loopback: the
// shared conformance table, then GCS's own rows.
#include "kavel/gcsfs/gcsfs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "base/testing/object_stores.h"
#include "kavel/kavel/conformance_test.h"
#include "kavel/objstore/object_fs.h"
#include "kavel/objstore/server_test_util.h"

namespace kavel::gcsfs {
namespace {

using base::testing::ObjectStoreKind;
using base::testing::ObjectStoreServer;
using kavel::testing::FsConformance;

PermissionCheckerPtr All() {
  return objstore::testing::AllowAll();
}

TEST(GCSSettings, PayloadsTargetsAndValidation) {
  // "Bucket_Path" must still fill bucket_path: the case of a payload key does not matter here.
  auto p = ValidGCSPayloadFromString(R"({"bucket_name":"b","Bucket_Path":"p/q","credentials_json":"{}"})");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->bucket_path, "p/q");
  // An array where text is expected fails the whole payload.
  EXPECT_FALSE(ValidGCSPayloadFromString("{\"bucket_name\": [1]}").has_value());
  struct Row {
    std::vector<Option> opts;
    std::string bucket, path, error;
  };
  // Options run left to right, so WithURL comes after the path it may replace. A target without a
  // path keeps "keep", a lone "/" clears it, and "/a//b/" loses its doubled and trailing slashes.
  // "user@" does not become part of the bucket. With no options at all, the bucket's error is the
  // one reported.
  const Row rows[] = {
      {{gcsfs::WithPermissionChecker(All()), WithBucketPath("keep"), WithURL("gs://user@bkt")},
       "bkt",
       "/keep",
       ""},
      {{gcsfs::WithPermissionChecker(All()), WithBucketPath("keep"), WithURL("gs://bkt/")}, "bkt", "", ""},
      {{gcsfs::WithPermissionChecker(All()), WithURL("gs://bkt/a//b/")}, "bkt", "/a/b", ""},
      {{}, "", "", "bucket name cannot be empty"},
      {{WithBucketName("b")}, "", "", "permission-checker option cannot be nil"},
  };
  for (const auto& r : rows) {
    auto s = BuildSettings(r.opts);
    if (!r.error.empty()) {
      // Has to stop the test on failure, since error() below is read only from a failed result.
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(s.error().message(), r.error);
      continue;
    }
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->bucket, r.bucket);
    EXPECT_EQ(s->bucket_path, r.path);
  }
  auto enc = BuildSettings(
      std::vector<Option>{gcsfs::WithPermissionChecker(All()), WithBucketName("b"), WithEncryption("x")});
  // Even a pass of one character gives a full 32-byte key, because it is hashed.
  EXPECT_EQ(enc->enc_key.size(), 32u);
}

// Must run before New, which takes its endpoint from the variable set here. The setting lasts for
// the whole process, so later tests see it too. Returns null when there is no server.
ObjectStoreServer* Server() {
  ObjectStoreServer* s = objstore::testing::SharedServer(ObjectStoreKind::kGcs);
  if (s) ::setenv("STORAGE_EMULATOR_HOST", s->endpoint().c_str(), 1);
  return s;
}

// Null without a server, which the tests check before they use the file system.
VirtualFSPtr MakeGCS(PermissionCheckerPtr checker = All(), const std::string& bucket = "conf") {
  ObjectStoreServer* s = Server();
  if (!s) return nullptr;
  return objstore::testing::Made(New(std::vector<Option>{
      gcsfs::WithPermissionChecker(std::move(checker)), WithCredentialsJSON(s->ServiceAccountJson()),
      WithURL(objstore::testing::FreshTarget("gs", bucket))}));
}

// The factory passes on only the checker, so the shared table runs in the default bucket "conf".
INSTANTIATE_TEST_SUITE_P(GCS, FsConformance,
                         ::testing::Values(objstore::testing::ConformanceEntry(
                             "GCS",
                             [](PermissionCheckerPtr checker) { return MakeGCS(std::move(checker)); })),
                         kavel::testing::FsFactoryName);

TEST(GCSServer, FolderObjectsResumableUploadsAndTokens) {
  ASSERT_NE(Server(), nullptr);
  VirtualFSPtr fs = MakeGCS();
  ASSERT_TRUE(fs);
  // The remote path and the store are reached through ObjectFS, not through the VirtualFS
  // interface.
  auto* obj = dynamic_cast<objstore::ObjectFS*>(fs.get());
  auto ctx = base::Background();
  ASSERT_TRUE(fs->MkdirAll(ctx, "/a/b").has_value());
  // The key prefix of this file system within the bucket; the keys and the target path expected
  // below are built on it.
  const std::string root = objstore::FileKeyOf(obj->RemotePath("/"));
  // MkdirAll leaves an object for the folder, with a key that ends in "/" and the folder mark in
  // its metadata.
  auto marker = obj->store().Head(ctx, root + "/a/b/");
  ASSERT_TRUE(marker.has_value());
  EXPECT_EQ(marker->metadata["vfs_isfolder"], "true");
  // An object whose name ends with "/" is a directory whatever its type; "True" is not "true".
  objstore::ObjectInfo info;
  info.metadata["vfs_isfolder"] = "True";
  EXPECT_FALSE(obj->store().IsDirObject("x", info));
  EXPECT_TRUE(obj->store().IsDirObject("x/", info));
  // More than one chunk goes up as a resumable session.
  std::string big(9 << 20, '\0');
  // 241 does not divide a power of two, so blocks of such sizes differ in content: byte 0 is made
  // from 0, byte 1048576 from 226. A chunk lost, repeated or swapped would then show in the
  // comparison.
  for (size_t i = 0; i < big.size(); ++i) big[i] = char(i % 241);
  BytesReader r(big);
  ASSERT_TRUE(fs->ImportFromReader(r, "/a/big.bin").has_value());
  StringWriter w;
  ASSERT_TRUE(fs->ExportToWriter("/a/big.bin", w).has_value());
  EXPECT_EQ(w.str(), big);
  EXPECT_EQ(*fs->AbsPathInTargetFS("/a"), "gs://conf/" + root + "/a");
  EXPECT_TRUE(fs->RelPath("/a").error().Is(ErrNotSupportedByVFS));
  // A wrong service-account key gets no token, so nothing is read.
  auto bad = New(std::vector<Option>{gcsfs::WithPermissionChecker(All()),
                                     WithCredentialsJSON("{\"type\":\"x\"}"), WithURL("gs://conf")});
  // The bucket and the checker are valid, so it is the key that makes New fail. The emulator does
  // not excuse it, because the JSON given is not empty.
  EXPECT_FALSE(bad.has_value());
}

TEST(GCSKilled, AnUploadKilledHalfWayLeavesTheOldObject) {
  VirtualFSPtr fs = MakeGCS();
  ASSERT_TRUE(fs);
  // The helper holds the checks; it works through the file system made above.
  objstore::testing::ExpectKilledUploadsKeepTheOldObject(*fs);
}

}  // namespace
}  // namespace kavel::gcsfs
