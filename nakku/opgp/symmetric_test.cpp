/*
 * Exercises the two pass-phrase functions in memory and against the installed gpg program. Small
 * adapters turn strings into the source and sink callbacks, and hold references to strings each
 * test owns, so those strings must outlive the call. The remaining tests check that a wrong pass
 * phrase, altered bytes and failing callbacks come back as errors. The gpg fixture keeps its key
 * home and the exchanged files in one directory per process.
 */
#include "nakku/opgp/symmetric.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

namespace nakku::opgp {
namespace {

// The position lives behind a shared_ptr because std::function copies its target: all copies then
// advance one common position. The string itself is captured by reference, so passing a temporary
// that dies before the source is read would dangle.
StreamSource FromString(const std::string& data) {
  auto pos = std::make_shared<size_t>(0);
  return [&data, pos](std::span<uint8_t> buf) -> base::Result<size_t> {
    // At the end of the string the remainder is 0, so n is 0, which is the end-of-data signal.
    // 5000 bytes read through a 4096-byte buffer come as 4096, 904, then 0.
    size_t n = std::min(buf.size(), data.size() - *pos);
    std::copy_n(data.data() + *pos, n, buf.data());
    *pos += n;
    return n;
  };
}

// Appends and never clears, so each run needs its own empty string.
StreamSink ToString(std::string& out) {
  return [&out](std::span<const uint8_t> b) -> base::Status {
    out.append(reinterpret_cast<const char*>(b.data()), b.size());
    return base::Ok();
  };
}

// The fixed seed makes a failure repeatable: equal sizes give equal bytes. Each draw keeps only
// its low 8 bits.
std::string RandomBytes(size_t n) {
  std::mt19937 gen(7);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

TEST(OpgpSymmetricTest, RoundTripsEmptySmallAndLarge) {
  // Size 0 makes the source report the end on its first call; 3 << 20 is 3145728 bytes, far more
  // than a single small buffer.
  for (size_t size : {size_t{0}, size_t{1}, size_t{5000}, size_t{3} << 20}) {
    std::string plain = RandomBytes(size), sealed, opened;
    ASSERT_TRUE(EncryptWithPassphrase("pw", FromString(plain), ToString(sealed)));
    ASSERT_TRUE(DecryptWithPassphrase("pw", FromString(sealed), ToString(opened)));
    EXPECT_EQ(opened, plain) << size;
  }
}

TEST(OpgpSymmetricTest, WrongPassphraseAndDamageFail) {
  std::string plain = RandomBytes(10000), sealed, opened;
  ASSERT_TRUE(EncryptWithPassphrase("right", FromString(plain), ToString(sealed)));
  EXPECT_FALSE(DecryptWithPassphrase("wrong", FromString(sealed), ToString(opened)));
  std::string damaged = sealed;
  // Flips one bit and keeps the length, so the message is altered but not truncated. What reaches
  // the sink is not compared, since a failed decryption may already have written bytes.
  damaged[damaged.size() - 30] ^= 0x01;
  std::string out;
  EXPECT_FALSE(DecryptWithPassphrase("right", FromString(damaged), ToString(out)));
}

TEST(OpgpSymmetricTest, SourceAndSinkFailuresComeBack) {
  StreamSource broken = [](std::span<uint8_t>) -> base::Result<size_t> {
    return base::Fail(base::Error("disk gone"));
  };
  std::string out;
  auto st = EncryptWithPassphrase("pw", broken, ToString(out));
  ASSERT_FALSE(st);
  // The callback's own message has to arrive unchanged, without added text.
  EXPECT_EQ(st.error().message(), "disk gone");
  std::string plain = "x", sealed;
  StreamSink full = [](std::span<const uint8_t>) -> base::Status {
    return base::Fail(base::Error("no space"));
  };
  auto st2 = EncryptWithPassphrase("pw", FromString(plain), full);
  ASSERT_FALSE(st2);
  EXPECT_EQ(st2.error().message(), "no space");
}

// GnuPG is the peer: what we write it opens, and what it writes we open.
class OpgpGpgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("opgp-gpg-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    // gpg warns about a home directory that other users can access, so only the owner keeps
    // rights.
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all);
  }
  void TearDown() override {
    // The agent gpg started removes its sockets as it goes: stop it first, and let a file it
    // removed meanwhile not fail the clean-up.
    (void)std::system(("gpgconf --homedir " + dir_.string() + " --kill gpg-agent >/dev/null 2>&1").c_str());
    std::error_code ec;
    // With an error_code, remove_all reports a failure instead of throwing, and another round
    // picks up what the last one left.
    for (int i = 0; i < 3 && std::filesystem::exists(dir_); i++) std::filesystem::remove_all(dir_, ec);
  }
  // Batch mode and loopback pinentry keep gpg from waiting for a person. The pass phrase here must
  // match the "pw" used in the test below.
  std::string Gpg(const std::string& args) {
    return "gpg --homedir " + dir_.string() +
           " --batch --yes --quiet --pinentry-mode loopback --passphrase pw " + args;
  }
  // A file that cannot be opened reads as an empty string, which then fails the comparison with
  // the non-empty plaintext.
  static std::string Read(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  // The temporary stream closes at the end of the statement, so the data is flushed before gpg
  // reads the file.
  static void Write(const std::filesystem::path& p, const std::string& data) {
    std::ofstream(p, std::ios::binary) << data;
  }
  std::filesystem::path dir_;
};

TEST_F(OpgpGpgTest, InteroperatesWithGnuPG) {
  std::string plain = RandomBytes(200000), sealed;
  ASSERT_TRUE(EncryptWithPassphrase("pw", FromString(plain), ToString(sealed)));
  Write(dir_ / "ours.pgp", sealed);
  ASSERT_EQ(
      std::system(Gpg("-o " + (dir_ / "ours.out").string() + " -d " + (dir_ / "ours.pgp").string()).c_str()),
      0);
  EXPECT_EQ(Read(dir_ / "ours.out"), plain);

  Write(dir_ / "theirs.txt", plain);
  ASSERT_EQ(std::system(Gpg("--cipher-algo AES256 -o " + (dir_ / "theirs.pgp").string() + " -c " +
                            (dir_ / "theirs.txt").string())
                            .c_str()),
            0);
  std::string theirs = Read(dir_ / "theirs.pgp"), opened;
  ASSERT_TRUE(DecryptWithPassphrase("pw", FromString(theirs), ToString(opened)));
  EXPECT_EQ(opened, plain);
}

}  // namespace
}  // namespace nakku::opgp
