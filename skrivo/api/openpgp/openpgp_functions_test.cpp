// Script-level tests of GeneratePGPKeys, PGPEncryptFile, PGPDecryptFile, PGPSignFile and
// PGPVerifyFile: answers, files and log lines.
#include <sys/stat.h>

#include <filesystem>

#include "skrivo/script_test_fixture.h"

namespace skrivo::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Drives the OpenPGP functions from scripts working on files in the fixture's directory, then
// compares the answers, the files left behind and the exact log lines. Several tests evaluate one
// array of calls, so that each answer is checked by its position. Later calls use the keys and
// files of earlier ones, which makes their order matter. The last test also needs the gpg and
// gpgconf programs, which supply a message without integrity protection.
class OpenPGPFunctionsTest : public ScriptTest {};

TEST_F(OpenPGPFunctionsTest, KeysEncryptDecryptSignVerify) {
  WriteWholeFile(P("doc.txt"), "quarterly figures\n");
  // JavaScript evaluates array elements from left to right, so the key files exist before the
  // encryption and the encrypted file before the decryption.
  const std::string script = fmt::format(
      R"([GeneratePGPKeys("partner", {dir}, 2048),
          PGPEncryptFile({doc}, {enc}, {pub}),
          PGPDecryptFile({enc}, {dec}, {priv}),
          PGPSignFile({doc}, {sig}, {pub}, {priv}),
          PGPVerifyFile({doc}, {sig}, {pub})])",
      fmt::arg("dir", Q(dir_)), fmt::arg("doc", Q(P("doc.txt"))), fmt::arg("enc", Q(P("doc.txt.asc"))),
      fmt::arg("dec", Q(P("doc.out"))), fmt::arg("sig", Q(P("doc.txt.sig"))),
      fmt::arg("pub", Q(P("partner.pubkey"))), fmt::arg("priv", Q(P("partner.privkey"))));
  EXPECT_EQ(Eval(script), json({true, true, true, true, true}));
  EXPECT_EQ(ReadWholeFile(P("doc.out")), "quarterly figures\n");
  struct stat st;
  ASSERT_EQ(::stat(P("partner.privkey").c_str(), &st), 0);
  // The mask keeps the nine permission bits; 0600 lets only the owner read and write the private
  // key.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  struct Want {
    const char* fn;
    std::vector<std::string> trace, debug;
  };
  // The log names the input of each operation, not its output, so decryption is listed under
  // doc.txt.asc. Key generation has no input file and logs the name of the pair.
  const Want wants[] = {
      {"GeneratePGPKeys",
       {"generating PGP key-pair: partner", "PGP key generation function exit [done]"},
       {"PGP key-pair successfully generated: partner"}},
      {"PGPEncryptFile",
       {"encrypting file: " + P("doc.txt"), "PGP encryption function exit [done]"},
       {"file successfully encrypted: " + P("doc.txt")}},
      {"PGPDecryptFile",
       {"decrypting file: " + P("doc.txt.asc"), "PGP decryption function exit [done]"},
       {"file successfully decrypted: " + P("doc.txt.asc")}},
      {"PGPSignFile",
       {"signing file: " + P("doc.txt"), "PGP sign function exit [done]"},
       {"file successfully signed: " + P("doc.txt")}},
      {"PGPVerifyFile",
       {"verifying signature for: " + P("doc.txt"), "PGP verify function exit [done]"},
       {"signature verified successfully for: " + P("doc.txt")}},
  };
  for (const Want& w : wants) {
    EXPECT_EQ(Comments(w.fn, "trace"), w.trace) << w.fn;
    EXPECT_EQ(Comments(w.fn, "debug"), w.debug) << w.fn;
    EXPECT_TRUE(Comments(w.fn, "error").empty()) << w.fn;
  }
}

TEST_F(OpenPGPFunctionsTest, FailuresAnswerFalseAndLogTheReason) {
  WriteWholeFile(P("doc.txt"), "text");
  // Size 0 is accepted here because a curve25519 key has a fixed length; the RSA cases below
  // refuse it. The doubled braces are fmt's way of writing a single one.
  ASSERT_EQ(Eval(fmt::format(R"(GeneratePGPKeys("k", {}, 0, {{Algorithm: "curve25519"}}))", Q(dir_))), json(true));
  ASSERT_EQ(Eval(fmt::format(R"(PGPEncryptFile({}, {}, {}))", Q(P("doc.txt")), Q(P("doc.asc")), Q(P("k.pubkey")))),
            json(true));
  // A message changed in its last line of data.
  std::string armored = ReadWholeFile(P("doc.asc"));
  // In ASCII armor the checksum line begins with '=', so this finds the newline that ends the last
  // line of data.
  size_t crc = armored.rfind("\n=");
  ASSERT_NE(crc, std::string::npos);
  // Three places before that newline lies ahead of any '=' padding. Choosing between A and B makes
  // sure the character really changes and stays valid base64.
  armored[crc - 3] = armored[crc - 3] == 'A' ? 'B' : 'A';
  WriteWholeFile(P("bad.asc"), armored);
  ClearLines();

  struct Case {
    std::string fn, call, error;
  };
  // "nosize" leaves out the size, which arrives as 0. The first decryption and the signing get the
  // public key where the private one belongs, and the verification gets an encrypted message in
  // place of a signature.
  const Case cases[] = {
      {"GeneratePGPKeys", fmt::format(R"(GeneratePGPKeys("small", {}, 512))", Q(dir_)),
       "failed to generate PGP key-pair: small [error generating RSA key: key size 512 is below 1024 bits]"},
      {"GeneratePGPKeys", fmt::format(R"(GeneratePGPKeys("nosize", {}))", Q(dir_)),
       "failed to generate PGP key-pair: nosize [error generating RSA key: key size 0 is below 1024 bits]"},
      {"PGPEncryptFile", fmt::format("PGPEncryptFile({}, {}, {})", Q(P("missing")), Q(P("x")), Q(P("k.pubkey"))),
       "failed to encrypt file: " + P("missing") + " [error opening input file]"},
      {"PGPDecryptFile", fmt::format("PGPDecryptFile({}, {}, {})", Q(P("doc.asc")), Q(P("out")), Q(P("k.pubkey"))),
       "failed to decrypt file: " + P("doc.asc") + " [error creating entity for decryption]"},
      {"PGPDecryptFile", fmt::format("PGPDecryptFile({}, {}, {})", Q(P("bad.asc")), Q(P("out")), Q(P("k.privkey"))),
       "failed to decrypt file: " + P("bad.asc") + " [error reading message]"},
      {"PGPSignFile",
       fmt::format("PGPSignFile({}, {}, {}, {})", Q(P("doc.txt")), Q(P("s")), Q(P("k.pubkey")), Q(P("k.pubkey"))),
       "failed to sign file: " + P("doc.txt") + " [error creating entity for signature]"},
      {"PGPVerifyFile", fmt::format("PGPVerifyFile({}, {}, {})", Q(P("doc.txt")), Q(P("doc.asc")), Q(P("k.pubkey"))),
       "signature verification failed for: " + P("doc.txt") +
           " [error decoding signature: invalid signature file: error decoding signature]"},
  };
  for (const Case& c : cases) {
    ClearLines();
    EXPECT_EQ(Eval(c.call), json(false)) << c.call;
    EXPECT_EQ(Comments(c.fn, "error"), std::vector<std::string>{c.error}) << c.call;
    // Two trace lines mean that the exit line is written after a failure too.
    EXPECT_EQ(Comments(c.fn, "trace").size(), 2u) << c.call;
    EXPECT_TRUE(Comments(c.fn, "debug").empty()) << c.call;
  }
  // Both failed decryptions named this path, the second after its message had been opened with the
  // right key, and neither may leave a file there.
  EXPECT_FALSE(fs::exists(P("out")));
  EXPECT_FALSE(fs::exists(P("small.privkey")));
}

TEST_F(OpenPGPFunctionsTest, PassphraseProtectsTheGeneratedKey) {
  WriteWholeFile(P("doc.txt"), "under lock");
  const std::string script = fmt::format(
      R"([GeneratePGPKeys("locked", {dir}, 0, {{Algorithm: "curve25519", Passphrase: "pw"}}),
          PGPEncryptFile({doc}, {enc}, {pub}),
          PGPDecryptFile({enc}, {dec}, {priv}),
          PGPDecryptFile({enc}, {dec}, {priv}, {{Passphrase: "pw"}}),
          PGPSignFile({doc}, {sig}, {pub}, {priv}),
          PGPSignFile({doc}, {sig}, {pub}, {priv}, {{Passphrase: "pw"}}),
          PGPVerifyFile({doc}, {sig}, {pub}),
          GeneratePGPKeys("odd", {dir}, 2048, {{Algorithm: "dsa"}})])",
      fmt::arg("dir", Q(dir_)), fmt::arg("doc", Q(P("doc.txt"))), fmt::arg("enc", Q(P("doc.asc"))),
      fmt::arg("dec", Q(P("doc.out"))), fmt::arg("sig", Q(P("doc.sig"))), fmt::arg("pub", Q(P("locked.pubkey"))),
      fmt::arg("priv", Q(P("locked.privkey"))));
  // The third and fifth answers are false because those calls lack the passphrase of the key; the
  // fourth and sixth repeat them with it. The last is false because dsa is not an accepted
  // algorithm.
  EXPECT_EQ(Eval(script), json({true, true, false, true, false, true, true, false}));
  EXPECT_EQ(ReadWholeFile(P("doc.out")), "under lock");
  EXPECT_EQ(Comments("GeneratePGPKeys", "error"),
            std::vector<std::string>{"failed to generate PGP key-pair: odd [unknown key algorithm dsa (rsa or curve25519)]"});
}

TEST_F(OpenPGPFunctionsTest, UnprotectedMessagesOpenOnlyWhenTheScriptAsks) {
  WriteWholeFile(P("doc.txt"), "from an old system");
  ASSERT_EQ(Eval(fmt::format(R"(GeneratePGPKeys("k", {}, 2048))", Q(dir_))), json(true));
  // gpg without integrity protection (--rfc2440 with a 64-bit cipher), in a home of its own.
  const std::string home = P("gnupg");
  fs::create_directory(home);
  // gpg warns about a home directory that other users can access, so the new one is limited to its
  // owner.
  fs::permissions(home, fs::perms::owner_all);
  const std::string gpg = "gpg --homedir " + Q(home) + " --batch --yes --quiet ";
  // The two commands are joined by &&, so rc is 0 only if both the import and the encryption
  // succeeded. The trust model is set because nobody has vouched for the fresh key and --batch
  // rules out a question.
  auto [rc, out] = Shell(gpg + "--import " + Q(P("k.pubkey")) + " && " + gpg +
                         "--trust-model always --rfc2440 --cipher-algo CAST5 -r k -o " + Q(P("old.gpg")) + " -e " +
                         Q(P("doc.txt")));
  // gpg may have started an agent for this home. It is stopped ahead of the assertion, so that it
  // does not stay behind when gpg failed.
  Shell("gpgconf --homedir " + Q(home) + " --kill gpg-agent");
  ASSERT_EQ(rc, 0) << out;
  // The closing parenthesis is left off, so the same text serves for the call without options and
  // the one with them.
  const std::string call = fmt::format("PGPDecryptFile({}, {}, {}", Q(P("old.gpg")), Q(P("doc.out")), Q(P("k.privkey")));
  EXPECT_EQ(Eval(call + ")"), json(false));
  // Has to be checked before the second call, which does create the file.
  EXPECT_FALSE(fs::exists(P("doc.out")));
  EXPECT_EQ(Comments("PGPDecryptFile", "error"),
            std::vector<std::string>{"failed to decrypt file: " + P("old.gpg") + " [error reading encrypted file]"});
  EXPECT_EQ(Eval(call + ", {AllowUnprotected: true})"), json(true));
  EXPECT_EQ(ReadWholeFile(P("doc.out")), "from an old system");
}

}  // namespace
}  // namespace skrivo::testing
