/*
 * Starts a server of each kind and drives it with curl through RunCapture, checking that buckets
 * exist and that credentials count. curl runs without its fail option, so an HTTP error such as
 * 401 still lets RunCapture succeed, and the tests judge the printed status or body instead. Each
 * test has its own server, which ends with the variable s.
 */
#include "base/testing/object_stores.h"

#include <gtest/gtest.h>

#include "base/testing/processes.h"

namespace base::testing {
namespace {

// Each server answers on its loopback port: an unauthenticated or wrongly signed call is refused
// (the servers check credentials), and buckets made at start or later are there.
TEST(ObjectStoreServers, S3AnswersAndKeepsItsBuckets) {
  auto s = ObjectStoreServer::Start(ObjectStoreKind::kS3, {"first"});
  ASSERT_TRUE(s.has_value()) << s.error().message();
  ASSERT_TRUE((*s)->CreateBucket("second").has_value());
  // Prints just the status and drops the body. The request is unsigned, which s3rver treats as
  // anonymous.
  auto out = RunCapture("curl -s -o /dev/null -w '%{http_code}' " + (*s)->endpoint() + "/first/ 2>&1");
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(*out, "200");
  // Signed under an unknown key id: the named error shows that signed calls have their key looked
  // up, unlike the unsigned one above.
  auto bad = RunCapture("curl -s " + (*s)->endpoint() +
                        "/first/ --user WRONG:WRONG --aws-sigv4 'aws:amz:us-east-1:s3' -H 'x-amz-content-sha256: UNSIGNED-PAYLOAD' 2>&1");
  ASSERT_TRUE(bad.has_value());
  EXPECT_NE(bad->find("InvalidAccessKeyId"), std::string::npos) << *bad;
  auto good = RunCapture("curl -s " + (*s)->endpoint() + "/second/ --user S3RVER:S3RVER --aws-sigv4 " +
                         "'aws:amz:us-east-1:s3' -H 'x-amz-content-sha256: UNSIGNED-PAYLOAD' 2>&1");
  ASSERT_TRUE(good.has_value());
  EXPECT_NE(good->find("<ListBucketResult"), std::string::npos) << *good;
}

TEST(ObjectStoreServers, AzuriteAnswersWithItsAccount) {
  auto s = ObjectStoreServer::Start(ObjectStoreKind::kAzure, {"alpha"});
  ASSERT_TRUE(s.has_value()) << s.error().message();
  ASSERT_TRUE((*s)->CreateBucket("beta").has_value());
  EXPECT_FALSE((*s)->CreateBucket("beta").has_value());  // already there: the server keeps it
  auto anon = RunCapture("curl -s -o /dev/null -w '%{http_code}' '" + (*s)->AzureBlobEndpoint() +
                         "/alpha?restype=container&comp=list' 2>&1");
  ASSERT_TRUE(anon.has_value());
  // A refusal may come as forbidden or as not found; both count.
  EXPECT_TRUE(*anon == "403" || *anon == "404") << *anon;
  EXPECT_NE((*s)->AzureConnectionString().find("AccountKey=" + (*s)->account_key()), std::string::npos);
}

TEST(ObjectStoreServers, GcsFakeChecksTheTokenAndServesObjects) {
  auto s = ObjectStoreServer::Start(ObjectStoreKind::kGcs, {"bkt"});
  ASSERT_TRUE(s.has_value()) << s.error().message();
  ASSERT_TRUE((*s)->CreateBucket("other").has_value());
  const std::string ep = (*s)->endpoint();
  const std::string auth = " -H 'Authorization: Bearer " + (*s)->token() + "'";
  auto denied = RunCapture("curl -s -o /dev/null -w '%{http_code}' " + ep + "/storage/v1/b/bkt/o 2>&1");
  ASSERT_TRUE(denied.has_value());
  EXPECT_EQ(*denied, "401");
  // "hello" is five bytes, and the JSON API writes sizes as strings, hence the quoted 5 expected
  // below.
  auto put = RunCapture("curl -s --data-binary hello -H 'Content-Type: text/plain'" + auth + " '" + ep +
                        "/upload/storage/v1/b/bkt/o?uploadType=media&name=dir%2Fa.txt' 2>&1");
  ASSERT_TRUE(put.has_value());
  EXPECT_NE(put->find("\"size\":\"5\""), std::string::npos) << *put;
  // Here the name is part of the path, so its slash must stay encoded or it would read as a
  // further path segment.
  auto get = RunCapture("curl -s" + auth + " '" + ep + "/storage/v1/b/bkt/o/dir%2Fa.txt?alt=media' 2>&1");
  ASSERT_TRUE(get.has_value());
  EXPECT_EQ(*get, "hello");
  // With the delimiter, dir/a.txt is folded into the common prefix dir/.
  auto list = RunCapture("curl -s" + auth + " '" + ep + "/storage/v1/b/bkt/o?delimiter=%2F' 2>&1");
  ASSERT_TRUE(list.has_value());
  EXPECT_NE(list->find("\"prefixes\":[\"dir/\"]"), std::string::npos) << *list;
  // The file is written after the port is known, so it has to name this server's real endpoint.
  auto sa = ReadWholeFile((*s)->service_account_file());
  EXPECT_NE(sa.find("BEGIN PRIVATE KEY"), std::string::npos);
  EXPECT_NE(sa.find(ep + "/token"), std::string::npos);
}

}  // namespace
}  // namespace base::testing
