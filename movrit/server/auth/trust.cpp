/*
 * Issues and checks device-trust tokens without keeping any state. deviceTrustSign serves both
 * sides: issueTrustToken appends its result to the payload, and verifyTrustToken computes it again
 * for the holder it is given and compares. The payload is decoded after the signature has matched.
 */
#include "movrit/server/auth/trust.h"

#include <openssl/crypto.h>

#include <charconv>

#include "base/base64.h"
#include "nakku/crypto.h"

namespace movrit::server {

std::string deviceTrustSign(const TokenKey& key, std::string_view payload, const TrustHolder& holder) {
  std::string input(payload);
  input += '|';
  input += holder.admin_id;
  // The bar keeps the fields apart: without it id "a1" with sequence 2 and id "a" with sequence 12
  // would both read "a12".
  input += '|';
  input += std::to_string(holder.seq);
  auto mac = nakku::HmacSHA256({reinterpret_cast<const char*>(key.data()), key.size()}, input);
  return base::Base64URLEncode({reinterpret_cast<const char*>(mac.data()), mac.size()});
}

std::string issueTrustToken(const TokenKey& key, std::string_view username, const TrustHolder& holder,
                            int64_t now) {
  std::string payload =
      base::Base64URLEncode(std::string(username) + "|" + std::to_string(now + kTrustLifeSeconds));
  return payload + "." + deviceTrustSign(key, payload, holder);
}

bool verifyTrustToken(const TokenKey& key, std::string_view token, std::string_view username,
                      const TrustHolder& holder, int64_t now) {
  size_t dot = token.find('.');
  if (token.empty() || dot == std::string_view::npos) return false;
  std::string_view payload = token.substr(0, dot);
  std::string_view sig = token.substr(dot + 1);
  std::string want = deviceTrustSign(key, payload, holder);
  // The lengths are compared first because CRYPTO_memcmp reads want.size() bytes from both sides.
  if (sig.size() != want.size() || CRYPTO_memcmp(sig.data(), want.data(), want.size()) != 0) return false;
  auto text = base::Base64URLDecode(payload);
  if (!text) return false;
  // Splits at the first bar, so a token for a name that holds a bar does not verify.
  size_t bar = text->find('|');
  if (bar == std::string::npos || std::string_view(*text).substr(0, bar) != username) return false;
  std::string_view expiry = std::string_view(*text).substr(bar + 1);
  int64_t until = 0;
  auto [end, ec] = std::from_chars(expiry.data(), expiry.data() + expiry.size(), until);
  // The number must fill the rest of the text; trailing characters refuse the token.
  if (ec != std::errc() || end != expiry.data() + expiry.size()) return false;
  return now < until;
}

}  // namespace movrit::server
