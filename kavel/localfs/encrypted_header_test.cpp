/*
 * Pins the stored format from the outside: header bytes, key derivation, size formula and a file
 * kept on disk. The fixed salt of CountingSalt makes keys and headers repeatable, while the vector
 * tests share one pass phrase, content generator and path. The decrypting test reads what the
 * disabled test writes, so the two must agree on all three.
 */
#include "kavel/localfs/encrypted_header.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "base/hex.h"
#include "kavel/localfs/dare_reader_at.h"
#include "kavel/localfs/dare_stream.h"

namespace kavel::localfs {
namespace {

CryptSalt CountingSalt() {
  CryptSalt s;
  for (size_t i = 0; i < s.size(); ++i) s[i] = uint8_t(i);
  return s;
}

TEST(CryptHeaderTest, PlainSizeFormula) {
  // Covers both sides of each boundary. 35 is below the header size and comes back unchanged,
  // while 36 is a header with an empty body. Body 32 is overhead without payload and is returned
  // as is; body 33 holds one plain byte. The last pair is 2^32 full packages, and the same plus
  // one byte, which is returned as the body size.
  struct Case {
    int64_t stored;
    int64_t plain;
  } cases[] = {
      {0, 0},
      {10, 10},
      {35, 35},
      {36, 0},
      {40, 4},
      {68, 32},
      {69, 1},
      {65603, 65535},
      {65604, 65536},
      {65637, 65537},
      {36 + 2 * 65568, 2 * 65536},
      {36 + 2 * 65568 + 33, 2 * 65536 + 1},
      {36 + 281612415664128LL, 4294967296LL * 65536},
      {36 + 281612415664129LL, 281612415664129LL},
  };
  for (const Case& c : cases) EXPECT_EQ(CryptPlainSize(c.stored), c.plain) << "stored " << c.stored;
}

TEST(CryptHeaderTest, KeyDerivationIsHkdfSha256) {
  // Reference values computed with an independent HKDF implementation.
  auto key = DeriveCryptKey("pass phrase", CountingSalt());
  ASSERT_TRUE(key);
  EXPECT_EQ(base::HexEncode(*key), "d5d89b6a04191b8c665955068cf95bd2276b437cc7b5121f78fd971413aae85a");
  // A pass phrase of length zero must still derive a key rather than fail.
  auto empty = DeriveCryptKey("", CountingSalt());
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_EQ(base::HexEncode(*empty), "1d7e0d6f1d9da2d68dabed53b5f88345f3fd01cb75411fbe5aa4293bd8f430d6");
}

TEST(CryptHeaderTest, HeaderRoundTripAndErrors) {
  const CryptSalt salt = CountingSalt();
  const auto bytes = CryptHeaderBytes(salt);
  const std::string good(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  BytesReader in(good);
  auto back = ReadCryptHeader(in);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, salt);

  // Each case stops at a different check: no bytes, part of the magic, wrong magic, wrong version,
  // part of the salt. The version byte 0x20 shows up as decimal 32 in the message.
  struct Case {
    const char* name;
    std::string data;
    std::string want;
  } cases[] = {
      {"empty", "", "EOF"},
      {"two bytes", good.substr(0, 2), "unexpected EOF"},
      {"plain text", "plain text", "unrecognized file format"},
      {"other version", good.substr(0, 3) + '\x20' + good.substr(4), "unsupported crypt version 32"},
      {"short salt", good.substr(0, 20), "unexpected EOF"},
  };
  for (const Case& c : cases) {
    BytesReader r(c.data);
    auto res = ReadCryptHeader(r);
    ASSERT_FALSE(res) << c.name;
    EXPECT_EQ(res.error().message(), c.want) << c.name;
  }
}

TEST(CryptHeaderTest, SaltsDiffer) {
  auto a = NewCryptSalt();
  auto b = NewCryptSalt();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
}

// The checked-in vector: a stored file written by this code, which must keep decrypting.
constexpr char kVectorPass[] = "movrit test vector";
constexpr size_t kVectorSize = 70000;  // one full package and a partial one

std::string VectorContent() {
  std::string s(kVectorSize, '\0');
  // i * 31 alone repeats every 256 bytes; the i / 251 term shifts the pattern, so misplaced blocks
  // show up in the comparison.
  for (size_t i = 0; i < s.size(); ++i) s[i] = char((i * 31 + i / 251) & 0xFF);
  return s;
}

std::string VectorPath() {
  return std::string(KAVEL_LOCALFS_TESTDATA) + "/crypt_vector_v1.bin";
}

TEST(CryptHeaderTest, CheckedInVectorDecrypts) {
  std::ifstream f(VectorPath(), std::ios::binary);
  ASSERT_TRUE(f) << VectorPath();
  std::stringstream ss;
  ss << f.rdbuf();
  const std::string stored = ss.str();
  // 70000 plain bytes take two packages, so the file has 36 + 70000 + 2 * 32 = 70100 bytes.
  EXPECT_EQ(CryptPlainSize(int64_t(stored.size())), int64_t(kVectorSize));
  BytesReader in(stored);
  auto salt = ReadCryptHeader(in);
  ASSERT_TRUE(salt) << salt.error().message();
  auto key = DeriveCryptKey(kVectorPass, *salt);
  ASSERT_TRUE(key);
  StringWriter out;
  DareResult r = DareDecrypt(out, in, *key);
  ASSERT_TRUE(r.err.ok()) << r.err.message();
  // Compared inside EXPECT_TRUE so that a mismatch does not print 70000 bytes of binary.
  EXPECT_TRUE(out.str() == VectorContent());

  auto wrong = DeriveCryptKey("movrit test vectoR", *salt);
  // The first reader is used up, so this one starts at the body; the salt is already known.
  BytesReader again(std::string_view(stored).substr(kCryptHeaderSize));
  StringWriter none;
  EXPECT_TRUE(DareDecrypt(none, again, *wrong).err.Is(ErrDareAuthentication));
  // No plain text may come out before authentication has failed.
  EXPECT_EQ(none.str(), "");
}

// Rewrites the vector: run with --gtest_also_run_disabled_tests only when the format changes
// on purpose (it must not).
TEST(CryptHeaderTest, DISABLED_WriteVector) {
  auto salt = NewCryptSalt();
  ASSERT_TRUE(salt);
  auto key = DeriveCryptKey(kVectorPass, *salt);
  ASSERT_TRUE(key);
  // The header must carry the very salt the key was derived from and must precede the stream, or
  // the file cannot be decrypted.
  const auto head = CryptHeaderBytes(*salt);
  StringWriter out;
  ASSERT_TRUE(WriteAll(out, std::string_view(reinterpret_cast<const char*>(head.data()), head.size())));
  const std::string content = VectorContent();
  BytesReader in(content);
  ASSERT_TRUE(DareEncrypt(out, in, *key, DareCipher::AES256GCM).err.ok());
  std::ofstream f(VectorPath(), std::ios::binary | std::ios::trunc);
  f << out.str();
  ASSERT_TRUE(f.good());
}

}  // namespace
}  // namespace kavel::localfs
