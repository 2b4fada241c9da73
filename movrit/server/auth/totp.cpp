/*
 * Makes and checks time-based one-time codes with liboath. Secrets travel as base32 text:
 * NewTOTPSecret encodes random bytes, and DecodeSecret turns the text back into key bytes for
 * ValidTOTPCode and TOTPCode. Encoding and decoding each go through InitOath first, so callers
 * need no set-up of their own.
 */
#include "movrit/server/auth/totp.h"

#include <liboath/oath.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "nakku/crypto.h"
#include "nakku/utf8.h"

namespace movrit::server {

namespace {

constexpr unsigned kStep = 30;
constexpr unsigned kDigits = 6;
constexpr size_t kWindow = 1;
constexpr size_t kSecretBytes = 20;

base::Status InitOath() {
  // The static runs oath_init once, even with several threads arriving together, and keeps its
  // result: a failed start is reported again at each later call.
  static int rc = [] { return oath_init(); }();
  if (rc != OATH_OK) return base::Fail(base::Errorf("liboath: {}", oath_strerror(rc)));
  return base::Ok();
}

struct FreeDeleter {
  void operator()(char* p) const { std::free(p); }
};
using Malloced = std::unique_ptr<char, FreeDeleter>;

// The key bytes of a base32 secret.
base::Result<std::string> DecodeSecret(std::string_view secret) {
  RETURN_IF_ERROR(InitOath());
  char* out = nullptr;
  size_t len = 0;
  int rc = oath_base32_decode(secret.data(), secret.size(), &out, &len);
  // Takes the buffer before the result is checked, so it is freed on the error path too.
  Malloced owned(out);
  if (rc != OATH_OK || len == 0) return base::Fail(base::Error("TOTP secret is not valid base32"));
  return std::string(out, len);
}

// RFC 3986 percent-encoding of everything but the unreserved characters (a space is "%20").
std::string PercentEncode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The bytes are read as unsigned because isalnum is undefined for negative values and c >> 4
  // must stay within 0 to 15. A space, 0x20, gives "%20".
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

base::Result<std::string> NewTOTPSecret() {
  RETURN_IF_ERROR(InitOath());
  uint8_t key[kSecretBytes];
  RETURN_IF_ERROR(nakku::ReadRandom(key));
  char* out = nullptr;
  size_t len = 0;
  // 20 bytes are 160 bits, at 5 bits a character exactly 32 characters.
  int rc = oath_base32_encode(reinterpret_cast<const char*>(key), sizeof key, &out, &len);
  Malloced owned(out);
  if (rc != OATH_OK) return base::Fail(base::Errorf("liboath: {}", oath_strerror(rc)));
  std::string text(out, len);
  while (!text.empty() && text.back() == '=') text.pop_back();
  return text;
}

std::string TOTPKeyURI(std::string_view account, std::string_view secret) {
  std::string issuer = PercentEncode(kTOTPIssuer);
  return "otpauth://totp/" + issuer + ":" + PercentEncode(account) +
         "?algorithm=SHA1&digits=6&issuer=" + issuer + "&period=30&secret=" + PercentEncode(secret);
}

bool ValidTOTPCode(std::string_view secret, std::string_view code, std::time_t now) {
  code = nakku::TrimAscii(code, " ");
  if (code.size() != kDigits ||
      !std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  auto key = DecodeSecret(secret);
  if (!key) return false;
  // liboath wants a terminated string, which a string_view does not promise.
  std::string otp(code);
  // The call is given no digit count, so the length check above is what holds codes to six. A
  // negative result means no match within one step either way.
  return oath_totp_validate(key->data(), key->size(), now, kStep, 0, kWindow, otp.c_str()) >= 0;
}

base::Result<std::string> TOTPCode(std::string_view secret, std::time_t now) {
  ASSIGN_OR_RETURN(std::string key, DecodeSecret(secret));
  char otp[kDigits + 1] = {};
  int rc = oath_totp_generate(key.data(), key.size(), now, kStep, 0, kDigits, otp);
  if (rc != OATH_OK) return base::Fail(base::Errorf("liboath: {}", oath_strerror(rc)));
  return std::string(otp);
}

}  // namespace movrit::server
