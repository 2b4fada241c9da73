/*
 * Checks HostKeyFingerprintIs against one made-up server key whose digests are counting bytes, so
 * the expected texts can be worked out by hand. One table pairs a hash and a configured text with
 * the expected answer, and one loop runs its rows against that same key.
 */
#include "kavel/sftpconn/host_key_fingerprint.h"

#include <gtest/gtest.h>

#include <string>

namespace kavel::sftpconn {
namespace {

std::string Bytes(int n) {
  std::string s;
  // Appending one char at a time keeps the leading zero byte, which would end a C string.
  for (int i = 0; i < n; i++) s += static_cast<char>(i);
  return s;
}

// A key whose digests are the bytes 0, 1, 2, ...
HostKeyPrints Server() {
  HostKeyPrints p;
  p.md5 = "00:01:02:03:04:05:06:07:08:09:0a:0b:0c:0d:0e:0f";
  // 20 bytes make 28 base64 characters with one '=' at the end, so 27 without it; the 32 bytes
  // below make 43.
  p.sha1 = "SHA1:AAECAwQFBgcICQoLDA0ODxAREhM";
  p.sha256 = "SHA256:AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
  // The comparison reads only these raw digests; the printed forms above play no part in it.
  p.md5_digest = Bytes(16);
  p.sha1_digest = Bytes(20);
  p.sha256_digest = Bytes(32);
  return p;
}

TEST(HostKeyFingerprint, EverySpellingOfTheDigestMatchesAndNothingElse) {
  struct Case {
    HostKeyHash hash;
    const char* configured;
    bool match;
  };
  // The refused rows fail for different reasons: the text ending in Hh4 has the right length but
  // 0x1e as its last byte instead of 0x1f, the one ending in Gxwd decodes to 30 bytes, and the
  // SHA-1 text under SHA-256 to 20.
  const Case cases[] = {
      // As ssh-keygen -l prints it, and as other tools and pages show the same digest.
      {HostKeyHash::kSHA256, "SHA256:AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8", true},
      {HostKeyHash::kSHA256, "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8", true},
      {HostKeyHash::kSHA256, "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=", true},
      {HostKeyHash::kSHA256, "sha256:AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=", true},
      {HostKeyHash::kSHA256, "  SHA256:AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8\n", true},
      // Base64 is case-sensitive; a digest of another key, a cut one, or another hash's.
      {HostKeyHash::kSHA256, "aaecawqfbgcicqolda0odxaREhMUFRYXGBkaGxwdHh8", false},
      {HostKeyHash::kSHA256, "SHA256:AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh4", false},
      {HostKeyHash::kSHA256, "SHA256:AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwd", false},
      {HostKeyHash::kSHA256, "AAECAwQFBgcICQoLDA0ODxAREhM", false},
      {HostKeyHash::kSHA256, "SHA256:AAEC AwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8", false},
      {HostKeyHash::kSHA256, "", false},
      {HostKeyHash::kSHA1, "SHA1:AAECAwQFBgcICQoLDA0ODxAREhM", true},
      {HostKeyHash::kSHA1, "AAECAwQFBgcICQoLDA0ODxAREhM=", true},
      {HostKeyHash::kSHA1, "SHA256:AAECAwQFBgcICQoLDA0ODxAREhM", false},
      {HostKeyHash::kMD5, "00:01:02:03:04:05:06:07:08:09:0a:0b:0c:0d:0e:0f", true},
      {HostKeyHash::kMD5, "00:01:02:03:04:05:06:07:08:09:0A:0B:0C:0D:0E:0F", true},
      {HostKeyHash::kMD5, "MD5:00:01:02:03:04:05:06:07:08:09:0a:0b:0c:0d:0e:0f", true},
      {HostKeyHash::kMD5, "md5:000102030405060708090A0B0C0D0E0F", true},
      {HostKeyHash::kMD5, "000102030405060708090a0b0c0d0e0f", true},
      {HostKeyHash::kMD5, "00:01:02:03:04:05:06:07:08:09:0a:0b:0c:0d:0e:00", false},
      {HostKeyHash::kMD5, "00:01:02", false},
      {HostKeyHash::kMD5, "SHA256:AAECAwQFBgcICQoLDA0ODw", false},
  };
  const HostKeyPrints server = Server();
  for (const Case& c : cases) {
    EXPECT_EQ(HostKeyFingerprintIs(c.hash, c.configured, server), c.match) << c.configured;
  }
}

}  // namespace
}  // namespace kavel::sftpconn
