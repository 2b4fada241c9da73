/*
 * Turns a configured host-key fingerprint into raw digest bytes and compares them with the digest
 * of the server's key for the same hash. Decoding trims white space, drops the hash's own prefix,
 * reads hex for MD5 or base64 for the SHA hashes, and checks the length last. The caller names the
 * hash; it is not guessed from the text.
 */
#include "kavel/sftpconn/host_key_fingerprint.h"

#include <openssl/crypto.h>

#include "base/base64.h"
#include "base/hex.h"
#include "nakku/utf8.h"

namespace kavel::sftpconn {
namespace {

struct Form {
  std::string_view prefix;
  size_t digest_size;
};

Form FormOf(HostKeyHash hash) {
  switch (hash) {
    case HostKeyHash::kMD5:
      return {"MD5:", 16};
    case HostKeyHash::kSHA1:
      return {"SHA1:", 20};
    case HostKeyHash::kSHA256:
      break;
  }
  return {"SHA256:", 32};
}

std::optional<std::string> DecodeHex(std::string_view text) {
  std::string hex(text);
  // Colons go wherever they stand, so their grouping is not checked. The "MD5:" prefix must be
  // gone by now, since M is no hex digit.
  std::erase(hex, ':');
  auto bytes = base::HexDecode(hex);
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

std::optional<std::string> DecodeBase64(std::string_view text) {
  std::string b64(text);
  while (b64.ends_with('=')) b64.pop_back();
  if (b64.find_first_of("\r\n") != std::string::npos) return std::nullopt;
  // Rebuilds the padding from the length: the 43 characters of a SHA-256 digest leave 3 over and
  // get one '='. The outer % 4 turns 4 into 0 when the length already fits.
  b64.append((4 - b64.size() % 4) % 4, '=');
  auto bytes = base::Base64StdDecode(b64);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

const std::string& DigestOf(HostKeyHash hash, const HostKeyPrints& server) {
  switch (hash) {
    case HostKeyHash::kMD5:
      return server.md5_digest;
    case HostKeyHash::kSHA1:
      return server.sha1_digest;
    case HostKeyHash::kSHA256:
      break;
  }
  return server.sha256_digest;
}

}  // namespace

std::optional<std::string> DecodeHostKeyFingerprint(HostKeyHash hash, std::string_view text) {
  const Form form = FormOf(hash);
  std::string_view t = nakku::TrimAscii(text);
  if (t.size() >= form.prefix.size() && nakku::AsciiEqualFold(t.substr(0, form.prefix.size()), form.prefix)) {
    t.remove_prefix(form.prefix.size());
  }
  auto digest = hash == HostKeyHash::kMD5 ? DecodeHex(t) : DecodeBase64(t);
  if (!digest || digest->size() != form.digest_size) return std::nullopt;
  return digest;
}

bool HostKeyFingerprintIs(HostKeyHash hash, std::string_view configured, const HostKeyPrints& server) {
  const auto want = DecodeHostKeyFingerprint(hash, configured);
  const std::string& got = DigestOf(hash, server);
  // The sizes must agree first, because the comparison reads got.size() bytes from both sides.
  return want && want->size() == got.size() && CRYPTO_memcmp(want->data(), got.data(), got.size()) == 0;
}

}  // namespace kavel::sftpconn
