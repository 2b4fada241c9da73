// S3Client against s3rver on loopback: the shared object-store behaviour, then what is S3's own.
#include "skrivo/clients/s3/s3_client.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/testing/object_stores.h"
#include "skrivo/clients/objstore/conformance_test.h"

namespace skrivo::clients::s3 {
namespace {

namespace fs = std::filesystem;
using base::testing::ObjectStoreKind;
using base::testing::ObjectStoreServer;
using clients::testing::RecordingLogger;

ObjectStoreServer* Server() {
  return objstore::testing::SharedServer(ObjectStoreKind::kS3);
}

std::shared_ptr<S3Client> Make(const std::string& bucket, std::shared_ptr<Logger> log) {
  auto c = NewS3Client(std::make_shared<ClientOptions>(DefaultClientOptions()));
  c->SetMeta(std::move(log));
  ObjectStoreServer* s = Server();
  c->Configure("s3://" + bucket + "?pathStyle=true&endpoint=" + (s ? s->endpoint() : "http://127.0.0.1:1"),
               R"({"access_key":"S3RVER","access_secret":"S3RVER"})");
  return c;
}

const objstore::testing::Store kStore{
    "S3Client",
    ObjectStoreKind::kS3,
    objstore::testing::ConnectedBy(&Make),
    [](const std::string& bucket, const std::string& key) { return "s3://" + bucket + "/" + key; },
};

using objstore::testing::ObjectClientConformance;
INSTANTIATE_TEST_SUITE_P(S3, ObjectClientConformance, ::testing::Values(&kStore),
                         objstore::testing::ServerParamName);

TEST(S3ClientConfigure, UrlAndPayload) {
  S3Client c(std::make_shared<ClientOptions>());
  c.Configure("s3://backups?region=eu-west-1&pathStyle=true&endpoint=http%3A%2F%2Fh%3A9");
  EXPECT_EQ(c.Bucket, "backups");
  EXPECT_EQ(c.Region, "eu-west-1");
  EXPECT_TRUE(c.UsePathStyle);
  EXPECT_EQ(c.Endpoint, "http://h:9");
  c.Configure("S3://other/sub/dir?pathStyle=yes");
  EXPECT_EQ(c.Bucket, "other");
  EXPECT_TRUE(c.UsePathStyle);  // only "true" changes it
  c.Configure("gs://elsewhere");
  EXPECT_EQ(c.Bucket, "other");
  c.Options->DownloadPolicy = AlwaysOverwrite;
  c.Configure("s3://b", R"({"access_key":"k","access_secret":"s","region":"r","endpoint":"http://e",
                            "encryption_pass":"p","insecure":true,"upload_concurrency":4,
                            "download_policy":3,"versioned_upload":true})");
  EXPECT_EQ(c.AccessKey, "k");
  EXPECT_EQ(c.SecretKey, "s");
  EXPECT_EQ(c.Region, "r");
  EXPECT_EQ(c.Endpoint, "http://e");
  EXPECT_EQ(c.EncryptionPass, "p");
  EXPECT_EQ(c.Options->DownloadPolicy, OverwriteIfNewer);
  EXPECT_TRUE(c.Options->VersionedUpload);
  c.Configure("s3://b", "{not json");
  EXPECT_EQ(c.Options->DownloadPolicy, 0);  // the always-copied options are reset
  EXPECT_EQ(c.AccessKey, "k");
}

TEST(S3ClientConnect, RefusesWhatItCannotDoAndSendsNothing) {
  auto log = std::make_shared<RecordingLogger>();
  S3Client c(std::make_shared<ClientOptions>());
  c.SetMeta(log);
  EXPECT_FALSE(c.Connect());
  EXPECT_TRUE(log->Has("ERROR S3Client.Connect Bucket is empty"));
  c.Bucket = "b";
  c.Endpoint = "http://127.0.0.1:1";  // nothing listens: Connect does not notice
  EXPECT_TRUE(c.Connect());
  EXPECT_TRUE(log->Has("INFO S3Client.Connect S3 client ready, bucket=b"));
  // A pass phrase this client has no use for is refused, not ignored.
  c.EncryptionPass = "p";
  EXPECT_FALSE(c.Connect());
  EXPECT_TRUE(log->Has("ERROR S3Client.Connect EncryptionPass cannot be used by S3Client"));
  // The machine's credentials are read only when asked for.
  c.EncryptionPass.clear();
  ::setenv("AWS_SHARED_CREDENTIALS_FILE", "/nonexistent", 1);
  ::unsetenv("AWS_ACCESS_KEY_ID");
  c.UseDefaultCredentials = true;
  EXPECT_FALSE(c.Connect());
  EXPECT_TRUE(log->Has("ERROR S3Client.Connect load config: no credentials"));
}

TEST(S3ClientServer, WrongKeysAreRefusedWithTheStoresWords) {
  ASSERT_NE(Server(), nullptr);
  ASSERT_TRUE(Server()->CreateBucket("keys"));
  auto log = std::make_shared<RecordingLogger>();
  auto c = Make("keys", log);
  // s3rver checks the key id of a Signature Version 4 request but not the signature itself.
  c->AccessKey = "NOBODY";
  ASSERT_TRUE(c->Connect());
  EXPECT_TRUE(c->ListDir("/", LIST_ALL).empty());
  EXPECT_TRUE(
      log->Has("ERROR S3Client.ListDir list : InvalidAccessKeyId: The AWS Access Key Id you provided does "
               "not exist in our records. (HTTP 403)"))
      << log->Text();
  EXPECT_FALSE(c->MakeDir("x"));
  EXPECT_TRUE(log->Has("ERROR S3Client.MakeDir PutObject x/: InvalidAccessKeyId: ")) << log->Text();
  // Without keys nothing is signed: s3rver takes that as anonymous access.
  c->AccessKey.clear();
  c->SecretKey.clear();
  ASSERT_TRUE(c->Connect());
  EXPECT_TRUE(log->Has("INFO S3Client.Connect no AccessKey and SecretKey: requests are sent unsigned"));
  ASSERT_TRUE(c->Connect());
  c->Bucket = "no-such-bucket";  // read at each call
  EXPECT_FALSE(c->Delete("x"));
  EXPECT_TRUE(log->Has("ERROR S3Client.Delete DeleteObject x: NoSuchBucket: ")) << log->Text();
}

TEST(S3ClientServer, CopiesNameTheirSourceEncodedAndLargeCopiesGoInParts) {
  ASSERT_NE(Server(), nullptr);
  ASSERT_TRUE(Server()->CreateBucket("copies"));
  auto log = std::make_shared<RecordingLogger>();
  auto c = Make("copies", log);
  ASSERT_TRUE(c->Connect());
  const std::string local = Server()->dir() + "/copy-src";
  fs::create_directories(local);
  std::ofstream(local + "/odd name é.txt") << "odd";
  std::ofstream(local + "/odd") << "plain";
  ASSERT_TRUE(c->Upload(local + "/odd*", "in"));
  // The copy source is sent encoded (s3rver reads it with decodeURI, so names with "+", "&" or
  // "=" cannot be shown here; a space and a non-ASCII letter can).
  ASSERT_TRUE(c->Rename("in/odd name é.txt", "out/renamed.txt")) << log->Text();
  ASSERT_TRUE(c->Download("/out/renamed.txt", local + "/back"));
  std::ifstream in(local + "/back/renamed.txt");
  std::string got;
  std::getline(in, got);
  EXPECT_EQ(got, "odd");
  // Above the single-copy limit the copy is made of ranges (UploadPartCopy), which s3rver does
  // not implement: the copy fails with its words and leaves no object behind.
  c->SetCopyPartThreshold(2);
  ASSERT_TRUE(c->Connect());
  log->Clear();
  EXPECT_FALSE(c->Rename("in/odd", "out/odd"));
  EXPECT_TRUE(log->Has("ERROR S3Client.Rename CopyObject in/odd -> out/odd: NotImplemented: "))
      << log->Text();
  EXPECT_FALSE(c->Stat("out/odd"));
  EXPECT_TRUE(c->Stat("in/odd"));
}

}  // namespace
}  // namespace skrivo::clients::s3
