#include "nakku/cloudsign/azure_shared_key.h"

#include <gtest/gtest.h>

#include "base/base64.h"
#include "nakku/crypto.h"

namespace nakku::cloudsign {
namespace {

TEST(AzureSharedKey, StringToSignLayout) {
  AzureRequest r{"PUT",
                 "/acct/cont/dir/a%20b.txt",
                 {{"comp", "block"}, {"blockid", "QQ=="}},
                 {{"Content-Length", "0"},
                  {"Content-Type", "text/plain"},
                  {"x-ms-version", "2021-08-06"},
                  {"x-ms-date", "Thu, 17 Dec 2026 10:00:00 GMT"},
                  {"x-ms-blob-type", "BlockBlob"}}};
  EXPECT_EQ(AzureStringToSign(r, "acct"),
            "PUT\n\n\n\n\ntext/plain\n\n\n\n\n\n\n"
            "x-ms-blob-type:BlockBlob\nx-ms-date:Thu, 17 Dec 2026 10:00:00 GMT\nx-ms-version:2021-08-06\n"
            "/acct/acct/cont/dir/a%20b.txt\nblockid:QQ==\ncomp:block");
}

TEST(AzureSharedKey, AuthorizationIsHmacOfTheText) {
  AzureRequest r{"GET", "/c", {{"restype", "container"}}, {{"x-ms-date", "d"}, {"x-ms-version", "v"}}};
  const std::string key = "secret-key-bytes";
  auto auth = AzureSharedKeyAuthorization(r, "acct", base::Base64StdEncode(key));
  ASSERT_TRUE(auth.has_value());
  EXPECT_EQ(*auth, "SharedKey acct:" + base::Base64StdEncode(std::span<const uint8_t>(
                                           HmacSHA256(key, AzureStringToSign(r, "acct")))));
  EXPECT_FALSE(AzureSharedKeyAuthorization(r, "acct", "not base64!").has_value());
}

}  // namespace
}  // namespace nakku::cloudsign
