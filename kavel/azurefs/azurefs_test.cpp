// Settings of the Azure back-end, and the back-end against azurite on loopback: the shared
// conformance table, then Azure's own rows.
#include "kavel/azurefs/azurefs.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/base64.h"
#include "base/testing/object_stores.h"
#include "kavel/kavel/conformance_test.h"
#include "kavel/objstore/object_fs.h"
#include "kavel/objstore/server_test_util.h"
#include "kavel/objstore/settings.h"

namespace kavel::azurefs {
namespace {

using base::testing::ObjectStoreKind;
using base::testing::ObjectStoreServer;
using kavel::testing::FsConformance;

PermissionCheckerPtr All() {
  return objstore::testing::AllowAll();
}

TEST(AzureSettings, PayloadsTargetsAndValidation) {
  auto p =
      ValidAzurePayloadFromString(R"({"ACCOUNT_NAME":"acct","sas_token":"sv=1","upload_concurrency":0})");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->account_name, "acct");
  EXPECT_EQ(p->sas_token, "sv=1");
  EXPECT_FALSE(ValidAzurePayloadFromString("{\"account_key\": 5}").has_value());
  EXPECT_EQ(ValidAzurePayloadFromString("")->upload_concurrency, 3);

  std::vector<Option> opts{
      azurefs::WithPermissionChecker(All()), WithAccountName("payload"), WithContainerName("payload-c"),
      WithSASToken("?sv=1&sig=x"),
      WithURL("azblob://cont@127.0.0.1:10000/in/../data/?accountName=acct&uploadConcurrency=8")};
  auto s = BuildSettings(opts);
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_EQ(s->container, "cont");
  EXPECT_EQ(s->endpoint, "127.0.0.1:10000");
  EXPECT_EQ(s->container_path, "/data");
  EXPECT_EQ(s->account_name, "acct");
  EXPECT_EQ(s->sas_token, "sv=1&sig=x");
  EXPECT_EQ(s->upload_concurrency, 8);

  struct Row {
    std::vector<Option> opts;
    std::string message;
  };
  const Row rows[] = {
      {{}, "account name cannot be empty"},
      {{WithAccountName("a")}, "account key cannot be empty"},
      {{WithAccountName("a"), WithAccountKey("a2V5")}, "container name cannot be empty"},
      {{WithAccountName("a"), WithAccountKey("a2V5"), WithContainerName("c")},
       "permission-checker option cannot be nil"},
  };
  for (const auto& r : rows) {
    auto b = BuildSettings(r.opts);
    ASSERT_FALSE(b.has_value());
    EXPECT_EQ(b.error().message(), r.message);
  }
  auto enc =
      BuildSettings(std::vector<Option>{azurefs::WithPermissionChecker(All()), WithAccountName("a"),
                                        WithAccountKey("a2V5"), WithContainerName("c"), WithEncryption("p")});
  ASSERT_TRUE(enc.has_value());
  EXPECT_EQ(enc->cpk_key_hash,
            base::Base64StdEncode(objstore::Sha256Raw(*base::Base64StdDecode(enc->cpk_key))));
  EXPECT_FALSE(BuildSettings(std::vector<Option>{azurefs::WithPermissionChecker(All()), WithAccountName("a"),
                                                 WithAccountKey("not base64!"), WithContainerName("c")})
                   .has_value());
}

ObjectStoreServer* Server() {
  return objstore::testing::SharedServer(ObjectStoreKind::kAzure);
}

VirtualFSPtr MakeAzure(PermissionCheckerPtr checker = All(), const std::string& container = "conf") {
  ObjectStoreServer* s = Server();
  if (!s) return nullptr;
  return objstore::testing::Made(New(
      std::vector<Option>{azurefs::WithPermissionChecker(std::move(checker)), WithAccountName(s->account()),
                          WithAccountKey(s->account_key()), WithEndpoint(s->endpoint()),
                          WithURL(objstore::testing::FreshTarget("azblob", container))}));
}

INSTANTIATE_TEST_SUITE_P(Azure, FsConformance,
                         ::testing::Values(objstore::testing::ConformanceEntry(
                             "Azure",
                             [](PermissionCheckerPtr checker) { return MakeAzure(std::move(checker)); })),
                         kavel::testing::FsFactoryName);

TEST(AzureServer, FolderBlobsCarryTheirIndicators) {
  ASSERT_NE(Server(), nullptr);
  VirtualFSPtr fs = MakeAzure();
  ASSERT_TRUE(fs);
  auto* obj = dynamic_cast<objstore::ObjectFS*>(fs.get());
  auto ctx = base::Background();
  ASSERT_TRUE(fs->Mkdir(ctx, "/d").has_value());
  const std::string root = objstore::FileKeyOf(obj->RemotePath("/"));
  auto marker = obj->store().Head(ctx, root + "/d/");
  ASSERT_TRUE(marker.has_value());
  EXPECT_EQ(marker->metadata["hdi_isfolder"], "true");
  EXPECT_EQ(marker->content_type, "application/x-directory");
  // A blob under a directory key without the indicators is not a directory.
  BytesReader body("plain");
  int64_t n = 0;
  ASSERT_TRUE(obj->store().Upload(ctx, root + "/plain/", "text/plain", body, n).has_value());
  EXPECT_TRUE(fs->ReadDir(ctx, "/plain").error().Is(ErrNotADirectory));
  // A folder blob named without the slash, marked in capitals, lists as one directory.
  objstore::ObjectInfo info;
  info.metadata["hdi_isfolder"] = "TRUE";
  EXPECT_TRUE(obj->store().IsDirObject("x", info));
  // Copies inside the container are the service's, polled to the end.
  const std::string big_data(9 << 20, 'b');
  BytesReader big(big_data);
  ASSERT_TRUE(fs->ImportFromReader(big, "/d/big").has_value());
  ASSERT_TRUE(fs->Rename(ctx, "/d", "/e").has_value());
  EXPECT_EQ(fs->Stat(ctx, "/e/big")->Size(), 9 << 20);
  EXPECT_EQ(*fs->AbsPathInTargetFS("/e"), "azblob://conf@" + Server()->endpoint() + "/" + root + "/e");
}

TEST(AzureKilled, AnUploadKilledHalfWayLeavesTheOldObject) {
  VirtualFSPtr fs = MakeAzure();
  ASSERT_TRUE(fs);
  objstore::testing::ExpectKilledUploadsKeepTheOldObject(*fs);
}

}  // namespace
}  // namespace kavel::azurefs
