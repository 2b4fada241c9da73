#include "nakku/opgp/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/testing/processes.h"
#include "base/testing/temp_dir.h"

namespace nakku::opgp {
namespace {

namespace fs = std::filesystem;
using base::testing::ReadWholeFile;
using base::testing::RunCapture;
using base::testing::TempDir;

void Spit(const std::string& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }

std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

// Files of dir whose name starts with a dot: the temporary files a decryption leaves behind.
std::vector<std::string> HiddenFiles(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with(".")) out.push_back(e.path().string());
  }
  return out;
}

// Generated keys are shared by the cases of this file: RSA generation takes a while.
class OpgpFilesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    keys_ = new TempDir();
    ASSERT_TRUE(GenerateKeyFiles(keys_->path(), "ours-rsa", 2048));
    ASSERT_TRUE(GenerateKeyFiles(keys_->path(), "ours-cv", 0, {.algorithm = KeyAlgorithm::kCurve25519}));
    ASSERT_TRUE(GenerateKeyFiles(keys_->path(), "other-cv", 0, {.algorithm = KeyAlgorithm::kCurve25519}));
    ASSERT_TRUE(GenerateKeyFiles(keys_->path(), "locked-cv", 0,
                                 {.algorithm = KeyAlgorithm::kCurve25519, .passphrase = "sesame"}));
  }
  static void TearDownTestSuite() {
    delete keys_;
    keys_ = nullptr;
  }
  static std::string Pub(const std::string& name) { return (*keys_) / (name + ".pubkey"); }
  static std::string Priv(const std::string& name) { return (*keys_) / (name + ".privkey"); }

  // gpg with a home folder of the test's own (never the user's) and no agent started.
  auto Gpg(const std::string& args) {
    const std::string home = dir_ / "gpg-home";
    fs::create_directories(home);
    fs::permissions(home, fs::perms::owner_all, fs::perm_options::replace);
    return RunCapture("gpg --homedir " + home + " --no-autostart " + args);
  }

  static TempDir* keys_;
  TempDir dir_;
};
TempDir* OpgpFilesTest::keys_ = nullptr;

TEST_F(OpgpFilesTest, GeneratedKeyFilesAreArmoredPairsWithAPrivateFile) {
  for (std::string name : {"ours-rsa", "ours-cv"}) {
    std::string pub = ReadWholeFile(Pub(name)), priv = ReadWholeFile(Priv(name));
    EXPECT_TRUE(pub.starts_with("-----BEGIN PGP PUBLIC KEY BLOCK-----")) << name;
    EXPECT_TRUE(priv.starts_with("-----BEGIN PGP PRIVATE KEY BLOCK-----")) << name;
    struct stat st;
    ASSERT_EQ(::stat(Priv(name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
  // Both files of a pair describe one key.
  auto pub = Gpg("--show-keys --with-colons " + Pub("ours-rsa") + " 2>/dev/null | grep ^fpr | head -1");
  auto priv = Gpg("--show-keys --with-colons " + Priv("ours-rsa") + " 2>/dev/null | grep ^fpr | head -1");
  ASSERT_TRUE(pub && priv);
  EXPECT_FALSE(pub->empty());
  EXPECT_EQ(*pub, *priv);
}

TEST_F(OpgpFilesTest, PrivateFileExistingWithWideRightsBecomesOwnerOnly) {
  Spit(dir_ / "k.privkey", "old");
  ::chmod((dir_ / "k.privkey").c_str(), 0666);
  ASSERT_TRUE(GenerateKeyFiles(dir_.path(), "k", 0, {.algorithm = KeyAlgorithm::kCurve25519}));
  struct stat st;
  ASSERT_EQ(::stat((dir_ / "k.privkey").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(OpgpFilesTest, TooSmallRSAKeyIsRefusedAndWritesNothing) {
  for (int bits : {0, 512, 1023}) {
    auto st = GenerateKeyFiles(dir_.path(), "small", bits);
    ASSERT_FALSE(st) << bits;
    EXPECT_TRUE(st.error().message().starts_with("error generating RSA key: ")) << st.error().message();
    EXPECT_FALSE(fs::exists(dir_ / "small.privkey"));
    EXPECT_FALSE(fs::exists(dir_ / "small.pubkey"));
  }
}

TEST_F(OpgpFilesTest, EncryptDecryptRoundTrips) {
  struct Case {
    const char* key;
    std::string data;
  };
  const Case cases[] = {
      {"ours-rsa", ""},
      {"ours-rsa", "line one\r\nline two\n"},
      {"ours-cv", RandomBytes(1 << 20, 1)},
      {"ours-cv", std::string(100000, '\0')},
  };
  for (const Case& c : cases) {
    Spit(dir_ / "in", c.data);
    ASSERT_TRUE(EncryptFile(dir_ / "in", dir_ / "in.asc", Pub(c.key)));
    EXPECT_TRUE(ReadWholeFile(dir_ / "in.asc").starts_with("-----BEGIN PGP MESSAGE-----")) << c.key;
    auto st = DecryptFile(dir_ / "in.asc", dir_ / "out", Priv(c.key));
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_TRUE(ReadWholeFile(dir_ / "out") == c.data) << c.key << " " << c.data.size();
  }
  EXPECT_TRUE(HiddenFiles(dir_.path()).empty());
}

TEST_F(OpgpFilesTest, DecryptFailuresLeaveTheOutputAlone) {
  Spit(dir_ / "in", "secret words");
  ASSERT_TRUE(EncryptFile(dir_ / "in", dir_ / "in.asc", Pub("ours-cv")));
  ASSERT_TRUE(SignFile(dir_ / "in", dir_ / "in.sig", Pub("ours-cv"), Priv("ours-cv")));
  struct Case {
    std::string input, key, message;
  };
  const Case cases[] = {
      {dir_ / "in.asc", Priv("other-cv"), "error reading message"},
      {dir_ / "in.asc", Pub("ours-cv"), "error creating entity for decryption"},
      {dir_ / "in.asc", dir_ / "missing", "error creating entity for decryption"},
      {dir_ / "missing", Priv("ours-cv"), "error opening input file"},
      {dir_ / "in.sig", Priv("ours-cv"), "invalid message type"},
      {Pub("ours-cv"), Priv("ours-cv"), "invalid message type"},
      {dir_ / "in", Priv("ours-cv"), "error reading message"},
      {dir_ / "in.asc", Priv("locked-cv"), "error reading message"},
  };
  for (const Case& c : cases) {
    Spit(dir_ / "out", "previous contents");
    auto st = DecryptFile(c.input, dir_ / "out", c.key);
    ASSERT_FALSE(st) << c.input << " " << c.key;
    EXPECT_EQ(st.error().message(), c.message) << c.input << " " << c.key;
    EXPECT_EQ(ReadWholeFile(dir_ / "out"), "previous contents");
  }
  EXPECT_TRUE(HiddenFiles(dir_.path()).empty());
}

// The body of an armored block, decoded.
std::string Dearmor(const std::string& armored) {
  std::istringstream in(armored);
  std::string line, body;
  bool in_body = false;
  while (std::getline(in, line)) {
    if (line.ends_with('\r')) line.pop_back();
    if (line.starts_with("-----")) continue;
    if (!in_body) {
      in_body = line.empty();
      continue;
    }
    if (line.starts_with("=")) break;
    body += line;
  }
  auto bytes = base::Base64StdDecode(body);
  return bytes ? *bytes : std::string();
}

TEST_F(OpgpFilesTest, TamperedMessageGivesNoPlaintextAtAll) {
  // Large enough that the library has written plaintext before the integrity check fails.
  const std::string plain = RandomBytes(3 << 20, 2);
  Spit(dir_ / "in", plain);
  ASSERT_TRUE(EncryptFile(dir_ / "in", dir_ / "in.asc", Pub("ours-rsa")));
  std::string binary = Dearmor(ReadWholeFile(dir_ / "in.asc"));
  ASSERT_GT(binary.size(), plain.size());
  for (size_t at : {binary.size() / 2, binary.size() - 10}) {
    std::string tampered = binary;
    tampered[at] ^= 0x20;
    Spit(dir_ / "bad.pgp", tampered);
    auto st = DecryptFile(dir_ / "bad.pgp", dir_ / "out", Priv("ours-rsa"));
    ASSERT_FALSE(st) << at;
    EXPECT_EQ(st.error().message(), "error reading encrypted file") << at;
    EXPECT_FALSE(fs::exists(dir_ / "out")) << at;
    EXPECT_TRUE(HiddenFiles(dir_.path()).empty()) << at;
  }
  // The untouched binary form opens.
  Spit(dir_ / "good.pgp", binary);
  ASSERT_TRUE(DecryptFile(dir_ / "good.pgp", dir_ / "out", Priv("ours-rsa")));
  EXPECT_TRUE(ReadWholeFile(dir_ / "out") == plain);
}

TEST_F(OpgpFilesTest, ProtectedKeysNeedTheirPassphrase) {
  EXPECT_EQ(ReadWholeFile(Priv("locked-cv")).find("-----BEGIN PGP PRIVATE KEY BLOCK-----"), 0u);
  // gpg sees the secret key material protected.
  auto packets = Gpg("--list-packets " + Priv("locked-cv") + " 2>&1");
  ASSERT_TRUE(packets);
  EXPECT_NE(packets->find("protected"), std::string::npos) << *packets;

  Spit(dir_ / "in", "locked away");
  ASSERT_TRUE(EncryptFile(dir_ / "in", dir_ / "in.asc", Pub("locked-cv")));
  EXPECT_FALSE(DecryptFile(dir_ / "in.asc", dir_ / "out", Priv("locked-cv"), {.passphrase = "wrong"}));
  ASSERT_TRUE(DecryptFile(dir_ / "in.asc", dir_ / "out", Priv("locked-cv"), {.passphrase = "sesame"}));
  EXPECT_EQ(ReadWholeFile(dir_ / "out"), "locked away");

  auto st = SignFile(dir_ / "in", dir_ / "in.sig", Pub("locked-cv"), Priv("locked-cv"));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("error signing input: ")) << st.error().message();
  ASSERT_TRUE(SignFile(dir_ / "in", dir_ / "in.sig", Pub("locked-cv"), Priv("locked-cv"), "sesame"));
  EXPECT_TRUE(VerifyFileFrom(dir_ / "in", dir_ / "in.sig", Pub("locked-cv")));
}

TEST_F(OpgpFilesTest, SignAndVerify) {
  Spit(dir_ / "doc", RandomBytes(70000, 3));
  for (std::string key : {"ours-rsa", "ours-cv"}) {
    ASSERT_TRUE(SignFile(dir_ / "doc", dir_ / "doc.sig", Pub(key), Priv(key)));
    EXPECT_TRUE(ReadWholeFile(dir_ / "doc.sig").starts_with("-----BEGIN PGP SIGNATURE-----"));
    auto st = VerifyFileFrom(dir_ / "doc", dir_ / "doc.sig", Pub(key));
    EXPECT_TRUE(st) << st.error().message();
  }
  std::string doc = ReadWholeFile(dir_ / "doc");
  doc[100] ^= 1;
  Spit(dir_ / "changed", doc);
  struct Case {
    std::string input, sig, key, prefix;
  };
  const Case cases[] = {
      {dir_ / "changed", dir_ / "doc.sig", Pub("ours-cv"), "signature verification failed: "},
      {dir_ / "doc", dir_ / "doc.sig", Pub("other-cv"), "signature verification failed: "},
      {dir_ / "doc", dir_ / "doc.sig", Priv("ours-cv"), "error creating entity for signature verification: "},
      {dir_ / "doc", dir_ / "nosig", Pub("ours-cv"), "error decoding signature: "},
      {dir_ / "doc", Pub("ours-cv"), Pub("ours-cv"), "error decoding signature: invalid signature file"},
      {dir_ / "nodoc", dir_ / "doc.sig", Pub("ours-cv"), "error opening input file: "},
  };
  for (const Case& c : cases) {
    auto st = VerifyFileFrom(c.input, c.sig, c.key);
    ASSERT_FALSE(st) << c.input << " " << c.sig << " " << c.key;
    EXPECT_TRUE(st.error().message().starts_with(c.prefix)) << st.error().message();
  }
  auto st = SignFile(dir_ / "doc", dir_ / "x.sig", Pub("ours-rsa"), Priv("ours-cv"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "error creating entity for signature");
  st = SignFile(dir_ / "doc", dir_ / "x.sig", Pub("ours-cv"), Pub("ours-cv"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "error creating entity for signature");
}

TEST_F(OpgpFilesTest, EncryptFailures) {
  Spit(dir_ / "in", "x");
  struct Case {
    std::string input, output, key, message;
  };
  const Case cases[] = {
      {dir_ / "in", dir_ / "o", Priv("ours-cv"), "error creating entity for encryption"},
      {dir_ / "in", dir_ / "o", dir_ / "nokey", "error creating entity for encryption"},
      {dir_ / "in", dir_ / "o", dir_ / "in", "error creating entity for encryption"},
      {dir_ / "missing", dir_ / "o", Pub("ours-cv"), "error opening input file"},
      {dir_ / "in", dir_ / "no/such/dir", Pub("ours-cv"), "error creating output file"},
  };
  for (const Case& c : cases) {
    auto st = EncryptFile(c.input, c.output, c.key);
    ASSERT_FALSE(st) << c.input << " " << c.key;
    EXPECT_EQ(st.error().message(), c.message);
  }
}

// The command-line OpenPGP programs, each with a home folder of its own, are the peers.
class OpgpPeerTest : public OpgpFilesTest {
 protected:
  struct Peer {
    std::string name;
    // Commands with {home}, {in}, {out}, {uid} to fill in.
    std::string import, encrypt, decrypt, sign, verify;
  };

  static std::string Fill(std::string cmd, const std::map<std::string, std::string>& vars) {
    for (const auto& [k, v] : vars) {
      for (size_t at; (at = cmd.find("{" + k + "}")) != std::string::npos;) cmd.replace(at, k.size() + 2, v);
    }
    return cmd;
  }

  void TearDown() override {
    (void)RunCapture("gpgconf --homedir " + (dir_ / "gpg") + " --kill gpg-agent 2>&1");
  }
};

const char kGpg[] = "gpg --homedir {home} --batch --yes --quiet --pinentry-mode loopback --passphrase ''";
const char kRnp[] = "rnp --homedir {home} --notty";

TEST_F(OpgpPeerTest, InteroperatesWithGpgAndRnpBothWays) {
  const std::string gpg = kGpg, rnp = kRnp;
  const OpgpPeerTest::Peer peers[] = {
      {"gpg", gpg + " --import {in}", gpg + " --trust-model always --armor -r {uid} -o {out} -e {in}",
       gpg + " -o {out} -d {in}", gpg + " -u {uid} --armor -o {out} --detach-sign {in}",
       gpg + " --verify {out} {in}"},
      {"rnp", "rnpkeys --homedir {home} --import {in}", rnp + " -e -r {uid} --armor --output {out} {in}",
       rnp + " -d --output {out} {in}", rnp + " --sign --detach --armor -u {uid} --output {out} {in}",
       rnp + " -v {out} --source {in}"},
  };
  // The peer's own key pairs, made by gpg and exported into the files we read.
  const std::string home_gpg = dir_ / "gpg";
  fs::create_directory(home_gpg);
  fs::permissions(home_gpg, fs::perms::owner_all);
  struct PeerKey {
    const char* uid;
    const char* primary;
    const char* sub;
  };
  const PeerKey peer_keys[] = {{"peer-rsa", "rsa2048", "rsa2048"}, {"peer-cv", "ed25519", "cv25519"}};
  for (const PeerKey& k : peer_keys) {
    auto made = RunCapture(Fill(gpg + " --quick-gen-key {uid} {p} cert,sign never 2>&1 && " + gpg +
                                    " --with-colons --list-keys {uid} | awk -F: '/^fpr/{print $10; exit}'",
                                {{"home", home_gpg}, {"uid", k.uid}, {"p", k.primary}}));
    ASSERT_TRUE(made) << made.error().message();
    // The fingerprint is the last line of what the commands printed.
    std::string fpr = *made;
    fpr.erase(fpr.find_last_not_of('\n') + 1);
    fpr.erase(0, fpr.find_last_of('\n') + 1);
    ASSERT_TRUE(RunCapture(Fill(gpg + " --quick-add-key {fpr} {s} encr never 2>&1 && " + gpg +
                                    " --armor --export {uid} > {pub} && " + gpg +
                                    " --armor --export-secret-keys {uid} > {priv}",
                                {{"home", home_gpg},
                                 {"uid", k.uid},
                                 {"fpr", fpr},
                                 {"s", k.sub},
                                 {"pub", dir_ / (std::string(k.uid) + ".pubkey")},
                                 {"priv", dir_ / (std::string(k.uid) + ".privkey")}})));
  }

  struct Key {
    const char* ours;
    const char* theirs;
  };
  const Key keys[] = {{"ours-rsa", "peer-rsa"}, {"ours-cv", "peer-cv"}};
  const std::string plain = RandomBytes(300000, 4);
  Spit(dir_ / "plain", plain);
  for (const Peer& p : peers) {
    std::string home = dir_ / ("home-" + p.name);
    if (p.name == "gpg") {
      home = home_gpg;
    } else {
      fs::create_directory(home);
      for (const Key& k : keys)
        ASSERT_TRUE(RunCapture(Fill(p.import + " 2>&1", {{"home", home}, {"in", dir_ / (std::string(k.theirs) + ".privkey")}})));
    }
    for (const Key& k : keys) {
      ASSERT_TRUE(RunCapture(Fill(p.import + " 2>&1", {{"home", home}, {"in", Priv(k.ours)}})));
      const std::string tag = p.name + "/" + k.ours;
      auto run = [&](const std::string& cmd, const std::string& uid, const std::string& in, const std::string& out) {
        auto r = RunCapture(Fill(cmd + " 2>&1", {{"home", home}, {"uid", uid}, {"in", in}, {"out", out}}));
        EXPECT_TRUE(r) << tag << ": " << r.error().message();
      };
      const std::string ours = dir_ / "ours.asc", theirs = dir_ / "theirs.asc", out = dir_ / "out";
      const std::string their_pub = dir_ / (std::string(k.theirs) + ".pubkey");
      const std::string their_priv = dir_ / (std::string(k.theirs) + ".privkey");

      // We encrypt to the peer's key, the peer decrypts.
      ASSERT_TRUE(EncryptFile(dir_ / "plain", ours, their_pub)) << tag;
      fs::remove(out);
      run(p.decrypt, k.theirs, ours, out);
      EXPECT_TRUE(ReadWholeFile(out) == plain) << tag << ": peer decrypts ours";
      // The peer encrypts to our key, we decrypt.
      fs::remove(theirs);
      run(p.encrypt, k.ours, dir_ / "plain", theirs);
      fs::remove(out);
      auto st = DecryptFile(theirs, out, Priv(k.ours));
      EXPECT_TRUE(st) << tag << ": " << st.error().message();
      EXPECT_TRUE(ReadWholeFile(out) == plain) << tag << ": we decrypt the peer's";
      // We sign with our key, the peer verifies.
      ASSERT_TRUE(SignFile(dir_ / "plain", ours, Pub(k.ours), Priv(k.ours))) << tag;
      run(p.verify, k.ours, dir_ / "plain", ours);
      // The peer signs with its key, we verify with its public-key file.
      fs::remove(theirs);
      run(p.sign, k.theirs, dir_ / "plain", theirs);
      st = VerifyFileFrom(dir_ / "plain", theirs, their_pub);
      EXPECT_TRUE(st) << tag << ": " << st.error().message();
      // Our decryption and signing also take the peer's private-key files.
      ASSERT_TRUE(EncryptFile(dir_ / "plain", ours, their_pub)) << tag;
      fs::remove(out);
      EXPECT_TRUE(DecryptFile(ours, out, their_priv)) << tag;
      EXPECT_TRUE(SignFile(dir_ / "plain", ours, their_pub, their_priv)) << tag;
    }
  }
}

TEST_F(OpgpPeerTest, UnprotectedMessagesOnlyWhenAskedFor) {
  const std::string gpg = kGpg, home = dir_ / "gpg";
  fs::create_directory(home);
  fs::permissions(home, fs::perms::owner_all);
  Spit(dir_ / "plain", "old style");
  // Without integrity protection (--rfc2440 with a 64-bit cipher), and not encrypted at all.
  ASSERT_TRUE(RunCapture(Fill(gpg + " --import {pub} 2>&1 && " + gpg +
                                  " --trust-model always --rfc2440 --cipher-algo CAST5 -r ours-rsa -o {out} -e {in} 2>&1",
                              {{"home", home}, {"pub", Pub("ours-rsa")}, {"in", dir_ / "plain"}, {"out", dir_ / "nomdc.gpg"}})));
  ASSERT_TRUE(RunCapture(Fill(gpg + " --store -o {out} {in} 2>&1",
                              {{"home", home}, {"in", dir_ / "plain"}, {"out", dir_ / "plain.gpg"}})));
  for (std::string input : {"nomdc.gpg", "plain.gpg"}) {
    auto st = DecryptFile(dir_ / input, dir_ / "out", Priv("ours-rsa"));
    ASSERT_FALSE(st) << input;
    EXPECT_EQ(st.error().message(), "error reading encrypted file") << input;
    EXPECT_FALSE(fs::exists(dir_ / "out")) << input;
    st = DecryptFile(dir_ / input, dir_ / "out", Priv("ours-rsa"), {.allow_unprotected = true});
    ASSERT_TRUE(st) << input << ": " << st.error().message();
    EXPECT_EQ(ReadWholeFile(dir_ / "out"), "old style");
    fs::remove(dir_ / "out");
  }
  EXPECT_TRUE(HiddenFiles(dir_.path()).empty());
}

}  // namespace
}  // namespace nakku::opgp
