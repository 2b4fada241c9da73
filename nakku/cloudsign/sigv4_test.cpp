#include "nakku/cloudsign/sigv4.h"

#include <gtest/gtest.h>

#include <ctime>

namespace nakku::cloudsign {
namespace {

std::chrono::system_clock::time_point At(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

std::string Header(const SigV4Request& r, const std::string& name) {
  for (const auto& [k, v] : r.headers)
    if (k == name) return v;
  return "<none>";
}

// The published examples of the signature's documentation.
TEST(SigV4, S3GetObjectExample) {
  SigV4Request r{
      "GET", "/test.txt", {}, {{"Host", "examplebucket.s3.amazonaws.com"}, {"Range", "bytes=0-9"}}, ""};
  SignV4(r, {"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", ""}, "us-east-1", "s3",
         At(2013, 5, 24, 0, 0, 0));
  EXPECT_EQ(Header(r, "Authorization"),
            "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
            "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date, "
            "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
  EXPECT_EQ(Header(r, "x-amz-date"), "20130524T000000Z");
}

TEST(SigV4, S3ListObjectsExampleSortsTheQuery) {
  SigV4Request r{
      "GET", "/", {{"prefix", "J"}, {"max-keys", "2"}}, {{"Host", "examplebucket.s3.amazonaws.com"}}, ""};
  SignV4(r, {"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", ""}, "us-east-1", "s3",
         At(2013, 5, 24, 0, 0, 0));
  EXPECT_EQ(CanonicalQuery(r.query), "max-keys=2&prefix=J");
  EXPECT_NE(Header(r, "Authorization")
                .find("Signature=34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"),
            std::string::npos)
      << Header(r, "Authorization");
}

TEST(SigV4, SessionTokenIsSentAndSigned) {
  SigV4Request r{"PUT", "/k", {}, {{"host", "h"}}, std::string(kUnsignedPayload)};
  SignV4(r, {"id", "secret", "tok"}, "eu-west-1", "s3", At(2020, 1, 2, 3, 4, 5));
  EXPECT_EQ(Header(r, "x-amz-security-token"), "tok");
  EXPECT_EQ(Header(r, "x-amz-content-sha256"), "UNSIGNED-PAYLOAD");
  EXPECT_NE(Header(r, "Authorization")
                .find("SignedHeaders=host;x-amz-content-sha256;x-amz-date;x-amz-security-token"),
            std::string::npos);
}

}  // namespace
}  // namespace nakku::cloudsign
