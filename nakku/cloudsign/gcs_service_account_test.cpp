#include "nakku/cloudsign/gcs_service_account.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <nlohmann/json.hpp>

#include "base/base64.h"

namespace nakku::cloudsign {
namespace {

struct KeyPair {
  std::string private_pem;
  EVP_PKEY* pkey = nullptr;
  ~KeyPair() { EVP_PKEY_free(pkey); }
};

void MakeKey(KeyPair& kp) {
  kp.pkey = EVP_RSA_gen(2048);
  ASSERT_NE(kp.pkey, nullptr);
  BIO* bio = BIO_new(BIO_s_mem());
  ASSERT_EQ(PEM_write_bio_PrivateKey(bio, kp.pkey, nullptr, nullptr, 0, nullptr, nullptr), 1);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  kp.private_pem.assign(data, size_t(n));
  BIO_free(bio);
}

TEST(ServiceAccount, ParsesKeyFilesAndRefusesOthers) {
  auto k = ParseServiceAccountKey(R"({"type":"service_account","client_email":"a@b","private_key":"pem"})");
  ASSERT_TRUE(k.has_value());
  EXPECT_EQ(k->token_uri, "https://oauth2.googleapis.com/token");
  for (const char* bad :
       {"", "{", R"({"type":"authorized_user"})", R"({"type":"service_account","client_email":"a"})"})
    EXPECT_FALSE(ParseServiceAccountKey(bad).has_value()) << bad;
}

TEST(ServiceAccount, AssertionVerifiesWithThePublicKey) {
  KeyPair kp;
  MakeKey(kp);
  ServiceAccountKey key{"svc@p.iam", kp.private_pem, "http://127.0.0.1:1/token"};
  auto jwt = ServiceAccountAssertion(key, "scope-x", std::chrono::system_clock::from_time_t(1000));
  ASSERT_TRUE(jwt.has_value()) << jwt.error().message();
  const size_t dot2 = jwt->rfind('.');
  const size_t dot1 = jwt->find('.');
  auto claims = nlohmann::json::parse(*base::Base64URLDecode(jwt->substr(dot1 + 1, dot2 - dot1 - 1)));
  EXPECT_EQ(claims["iss"], "svc@p.iam");
  EXPECT_EQ(claims["aud"], "http://127.0.0.1:1/token");
  EXPECT_EQ(claims["exp"], 4600);
  auto sig = base::Base64URLDecode(jwt->substr(dot2 + 1));
  ASSERT_TRUE(sig.has_value());
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  ASSERT_EQ(EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, kp.pkey), 1);
  EXPECT_EQ(EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                             reinterpret_cast<const unsigned char*>(jwt->data()), dot2),
            1);
  EVP_MD_CTX_free(md);
  EXPECT_FALSE(ServiceAccountAssertion({"a", "not pem", "u"}, "s", {}).has_value());
}

}  // namespace
}  // namespace nakku::cloudsign
