#include "nakku/cloudsign/gcs_service_account.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "nakku/cloudsign/uri_encode.h"

namespace nakku::cloudsign {

base::Result<ServiceAccountKey> ParseServiceAccountKey(std::string_view json) {
  auto doc = nlohmann::json::parse(json, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return base::Fail(base::Error("credentials: malformed JSON"));
  auto text = [&](const char* name) {
    auto it = doc.find(name);
    return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  if (text("type") != "service_account")
    return base::Fail(base::Error("credentials: only service_account keys are supported"));
  ServiceAccountKey key{text("client_email"), text("private_key"), text("token_uri")};
  if (key.client_email.empty() || key.private_key.empty())
    return base::Fail(base::Error("credentials: client_email and private_key are required"));
  if (key.token_uri.empty()) key.token_uri = "https://oauth2.googleapis.com/token";
  return key;
}

base::Result<std::string> ServiceAccountAssertion(const ServiceAccountKey& key, std::string_view scope,
                                                  std::chrono::system_clock::time_point now) {
  const int64_t iat = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  nlohmann::json claims = {
      {"iss", key.client_email}, {"scope", scope}, {"aud", key.token_uri}, {"iat", iat}, {"exp", iat + 3600}};
  const std::string signing_input =
      base::Base64URLEncode(R"({"alg":"RS256","typ":"JWT"})") + "." + base::Base64URLEncode(claims.dump());

  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(key.private_key.data(), int(key.private_key.size())), BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr, EVP_PKEY_free);
  if (!pkey) return base::Fail(base::Error("credentials: private_key is not a PEM private key"));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  size_t len = 0;
  if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, pkey.get()) != 1 ||
      EVP_DigestSign(md.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(signing_input.data()),
                     signing_input.size()) != 1)
    return base::Fail(base::Error("credentials: signing failed"));
  std::string sig(len, '\0');
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(signing_input.data()), signing_input.size()) != 1)
    return base::Fail(base::Error("credentials: signing failed"));
  sig.resize(len);
  return signing_input + "." + base::Base64URLEncode(sig);
}

std::string TokenRequestBody(std::string_view assertion) {
  return "grant_type=" + UriEncode("urn:ietf:params:oauth:grant-type:jwt-bearer") +
         "&assertion=" + UriEncode(assertion);
}

}  // namespace nakku::cloudsign
