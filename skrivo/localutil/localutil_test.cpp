/*
 * Tests random bytes, SSH and PuTTY key loading, and the ACL grant against real tools and a real
 * file system. The SshKeys suite has ssh-keygen and puttygen write its keys once into a shared
 * temporary folder; its tests only read those files and alter copies in memory, so they can run in
 * any order. Both tools must be installed, since a failing command is a fatal failure of the
 * set-up. The ACL test reads the entries back through libacl instead of relying on TryChown's
 * result alone.
 */
#include <gtest/gtest.h>

#include <pwd.h>
#include <acl/libacl.h>
#include <sys/acl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "base/testing/temp_dir.h"
#include "skrivo/localutil/chown.h"
#include "skrivo/localutil/ppk.h"
#include "skrivo/localutil/random.h"
#include "skrivo/localutil/ssh_keys.h"

namespace skrivo::localutil {
namespace {

namespace fs = std::filesystem;

// A length of 0 must succeed with an empty buffer. Two random buffers of 4096 bytes are equal with
// a chance of 1 in 2^32768, so the last check in effect proves that calls give different bytes.
TEST(RandomBuf, GivesTheAskedLength) {
  auto empty = RandomBuf(0);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  auto a = RandomBuf(4096), b = RandomBuf(4096);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(a->size(), 4096u);
  EXPECT_NE(*a, *b);
}

// Keys made by the system's own tools once for the whole suite.
class SshKeys : public ::testing::Test {
 protected:
  // The order of the commands matters: the puttygen lines read rsa_plain, made by the first
  // command, and the final cp reads plain_v3.ppk.
  static void SetUpTestSuite() {
    tmp_ = std::make_unique<base::testing::TempDir>();
    dir_ = tmp_->path();
    std::ofstream(dir_ / "pass.txt") << "s3cret\n";
    const std::string d = dir_.string();
    const std::string cmds[] = {
        "ssh-keygen -q -t rsa -b 2048 -N '' -C t -f " + d + "/rsa_plain",
        "ssh-keygen -q -t ed25519 -N 's3cret' -C t -f " + d + "/ed_pass",
        "ssh-keygen -q -t rsa -b 2048 -m PEM -N '' -C t -f " + d + "/rsa_pem",
        "ssh-keygen -q -t ecdsa -m PEM -N 's3cret' -C t -f " + d + "/ec_pem_pass",
        "puttygen " + d + "/rsa_plain -O private -o " + d + "/plain_v3.ppk",
        "puttygen " + d + "/rsa_plain -O private --ppk-param version=2 -o " + d + "/plain_v2.ppk",
        "puttygen " + d + "/rsa_plain -O private --new-passphrase " + d + "/pass.txt -o " + d + "/ID_RSA.PPK",
        "puttygen " + d + "/rsa_plain -O private --ppk-param version=2 --new-passphrase " + d + "/pass.txt -o " + d +
            "/pass_v2.ppk",
        "ssh-keygen -q -t ed25519 -N '' -C t -f " + d + "/ed_plain && puttygen " + d + "/ed_plain -O private -o " + d +
            "/ed.ppk",
        "cp " + d + "/plain_v3.ppk " + d + "/key.ppk.bak",
    };
    // puttygen keeps its random seed in the first of $HOME/.putty and the account's own
    // ~/.putty that exists, whatever HOME says; PUTTYDIR keeps it in the test's folder.
    for (const std::string& cmd : cmds) {
      // PUTTYDIR is exported rather than set as a prefix because one entry joins two commands with
      // &&, and a prefix would reach only the first. The first command to fail stops the set-up
      // and is named in the message.
      ASSERT_EQ(std::system(("export PUTTYDIR=" + d + "/putty; " + cmd + " >/dev/null 2>&1 </dev/null").c_str()), 0)
          << cmd;
    }
  }
  // A static member would otherwise keep the folder object until the process exits.
  static void TearDownTestSuite() { tmp_.reset(); }
  static std::string P(const char* name) { return (dir_ / name).string(); }
  // A .pub line reads "type body comment"; the first two words are kept and the comment dropped,
  // which is the form PublicKey() is compared in.
  static std::string PublicKeyOf(const char* name) {
    std::ifstream in(dir_ / (std::string(name) + ".pub"));
    std::string type, body;
    in >> type >> body;
    return type + " " + body;
  }
  static inline std::unique_ptr<base::testing::TempDir> tmp_;
  static fs::path dir_;
};
fs::path SshKeys::dir_;

TEST_F(SshKeys, LoadsEachKeyKind) {
  struct Case {
    const char* file;
    const char* pass;
    const char* type;
    const char* same_as;  // the OpenSSH key whose public half it must match
  };
  // The rows with "ignored" and "anything" show that a passphrase given for an unencrypted key is
  // no error. ID_RSA.PPK shows that the extension counts in upper case too. Every .ppk row is
  // compared with rsa_plain because those files were converted from it.
  const Case cases[] = {
      {"rsa_plain", "", "ssh-rsa", "rsa_plain"},
      {"rsa_plain", "ignored", "ssh-rsa", "rsa_plain"},
      {"ed_pass", "s3cret", "ssh-ed25519", "ed_pass"},
      {"rsa_pem", "", "ssh-rsa", "rsa_pem"},
      {"ec_pem_pass", "s3cret", "ecdsa-sha2-nistp256", "ec_pem_pass"},
      {"plain_v3.ppk", "", "ssh-rsa", "rsa_plain"},
      {"plain_v3.ppk", "anything", "ssh-rsa", "rsa_plain"},
      {"plain_v2.ppk", "", "ssh-rsa", "rsa_plain"},
      {"ID_RSA.PPK", "s3cret", "ssh-rsa", "rsa_plain"},
      {"pass_v2.ppk", "s3cret", "ssh-rsa", "rsa_plain"},
  };
  for (const Case& c : cases) {
    auto m = LoadSSHKeyFile(P(c.file), c.pass);
    ASSERT_TRUE(m.has_value()) << c.file << ": " << m.error().message();
    // Fatal on purpose: signers[0] below would be out of range on an empty list.
    ASSERT_EQ(m->signers.size(), 1u);
    EXPECT_EQ(m->signers[0]->Type(), c.type) << c.file;
    EXPECT_EQ(m->signers[0]->PublicKey(), PublicKeyOf(c.same_as)) << c.file;
  }
}

TEST_F(SshKeys, RefusesWhatItCannotLoad) {
  struct Case {
    const char* file;
    const char* pass;
    const char* want;  // part of the message
  };
  // OpenSSH and PEM keys tell a missing passphrase from a wrong one, while .ppk files answer
  // "wrong passphrase" to both. ed.ppk is a well-formed file refused for its key type. key.ppk.bak
  // has the same content as plain_v3.ppk, which loads, so its name alone makes the difference.
  const Case cases[] = {
      {"ed_pass", "", "passphrase protected"},
      {"ec_pem_pass", "", "passphrase protected"},
      {"ed_pass", "wrong", "ssh: "},
      {"ID_RSA.PPK", "", "wrong passphrase"},
      {"pass_v2.ppk", "wrong", "wrong passphrase"},
      {"ed.ppk", "", "the provided key doesn't appear to be in RSA format"},
      {"key.ppk.bak", "", "ssh: no key found"},  // not read as a PuTTY key
      {"missing_key", "", "No such file or directory"},
  };
  for (const Case& c : cases) {
    auto m = LoadSSHKeyFile(P(c.file), c.pass);
    ASSERT_FALSE(m.has_value()) << c.file;
    EXPECT_NE(m.error().message().find(c.want), std::string::npos) << c.file << ": " << m.error().message();
  }
}

// The Argon2 cost a key file asks for is bounded before any derivation: a crafted file cannot
// make the loader spend gigabytes and minutes before its MAC is found wrong.
TEST_F(SshKeys, PuttyArgon2ParametersOutOfRangeAreRefusedBeforeUse) {
  std::ifstream in(dir_ / "ID_RSA.PPK");
  const std::string genuine((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_TRUE(ParsePuttyKeyFile(genuine)) << "the key made by puttygen is within the bounds";
  // Returns the key text with one header value replaced: everything before the field is kept, the
  // new value written, and the rest resumes at that line's newline. genuine itself is never
  // changed, so each case differs from a good key in exactly one field.
  auto with = [&](const std::string& field, const std::string& value) {
    size_t at = genuine.find(field + ": ");
    EXPECT_NE(at, std::string::npos) << field;
    size_t end = genuine.find('\n', at);
    return genuine.substr(0, at) + field + ": " + value + genuine.substr(end);
  };
  struct Case {
    const char* field;
    const char* value;
    const char* want;
  };
  // 4194304 KiB is 4 GiB, against an upper bound of 262144 KiB, or 256 MiB. 4294967295 is the
  // largest 32-bit unsigned value. The zeros check the lower bounds. The passes message also names
  // the memory size, which that row leaves as puttygen wrote it.
  const Case cases[] = {
      {"Argon2-Memory", "4194304", "putty: Argon2 memory of 4194304 KiB is out of range (8 to 262144)"},
      {"Argon2-Memory", "0", "putty: Argon2 memory of 0 KiB is out of range (8 to 262144)"},
      {"Argon2-Passes", "4294967295", "putty: Argon2 passes 4294967295 are out of range (1 to 2048 with 8192 KiB"},
      {"Argon2-Passes", "0", "putty: Argon2 passes 0 are out of range"},
      {"Argon2-Parallelism", "1000", "putty: Argon2 parallelism 1000 is out of range (1 to 16)"},
      {"Argon2-Parallelism", "0", "putty: Argon2 parallelism 0 is out of range (1 to 16)"},
  };
  for (const Case& c : cases) {
    auto key = ParsePuttyKeyFile(with(c.field, c.value));
    ASSERT_FALSE(key) << c.field << " " << c.value;
    // rfind with position 0 can match only at the start, so this is a prefix test; that lets a row
    // give just the beginning of a longer message.
    EXPECT_EQ(key.error().message().rfind(c.want, 0), 0u) << key.error().message();
  }
}

// A key file's public numbers are taken from its public lines and its private ones from the
// private lines; the MAC holds both, but a crafted file can carry any numbers under a good MAC.
TEST_F(SshKeys, PuttyRSANumbersThatAreNotOneKeyPairAreRefused) {
  std::ifstream in(dir_ / "plain_v3.ppk");
  auto key = ParsePuttyKeyFile(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
  ASSERT_TRUE(key);
  // This key has no passphrase, so the empty one yields the private numbers. They stay genuine in
  // every case below; only the public blob varies.
  auto plain = DecodePuttyPrivateBlob(*key, "");
  ASSERT_TRUE(plain);
  ASSERT_TRUE(PuttyRSAToPEM(key->public_blob, *plain)) << "the key made by puttygen converts";
  // The public blob is "ssh-rsa", e and n as SSH strings.
  auto blob = [](std::vector<uint8_t> e, std::vector<uint8_t> n) {
    std::vector<uint8_t> out;
    for (const std::vector<uint8_t>& s : {std::vector<uint8_t>{'s', 's', 'h', '-', 'r', 's', 'a'}, e, n}) {
      const uint32_t len = uint32_t(s.size());
      // An SSH string starts with its length in four bytes, highest first: the 7 bytes of
      // "ssh-rsa" are preceded by 0, 0, 0, 7.
      out.insert(out.end(), {uint8_t(len >> 24), uint8_t(len >> 16), uint8_t(len >> 8), uint8_t(len)});
      out.insert(out.end(), s.begin(), s.end());
    }
    return out;
  };
  // The offsets follow from the layout: 4 length bytes and 7 of "ssh-rsa" make 11, 4 more for the
  // length of e make 15, e takes 3 bytes up to 18, and the length of n ends at 22. This holds only
  // for a three-byte exponent such as 65537 (1, 0, 1), which the two assertions after it confirm.
  const std::vector<uint8_t> e(key->public_blob.begin() + 15, key->public_blob.begin() + 18);
  std::vector<uint8_t> n(key->public_blob.begin() + 22, key->public_blob.end());
  ASSERT_EQ(e, (std::vector<uint8_t>{1, 0, 1}));
  ASSERT_EQ(blob(e, n), key->public_blob);
  std::vector<uint8_t> n_plus_two = n;
  // An RSA modulus is odd, so the changed one is still odd and just as long, and only its value is
  // wrong. A last byte of 0xFF would wrap to 0x01, which also differs.
  n_plus_two.back() += 2;
  struct Case {
    const char* what;
    std::vector<uint8_t> public_blob;
  };
  // The first two rows are degenerate moduli, an empty string and a single zero byte; the last two
  // are plausible numbers that do not belong to this private key. All four must end in the same
  // error.
  const Case cases[] = {
      {"a modulus of no bytes", blob(e, {})},
      {"a modulus of zero", blob(e, {0})},
      {"another modulus", blob(e, n_plus_two)},
      {"another public exponent", blob({3}, n)},
  };
  for (const Case& c : cases) {
    auto pem = PuttyRSAToPEM(c.public_blob, *plain);
    ASSERT_FALSE(pem) << c.what;
    EXPECT_EQ(pem.error().message(), "putty: invalid RSA key: its public and private numbers are not one key pair")
        << c.what;
  }
}

TEST_F(SshKeys, LoadsKeyText) {
  std::ifstream in(dir_ / "rsa_plain");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The span only borrows the bytes of text, which therefore has to outlive the call.
  auto m = LoadSSHKeyPEM(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()), "");
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_EQ(m->signers[0]->PublicKey(), PublicKeyOf("rsa_plain"));
  std::string junk = "not a key";
  EXPECT_FALSE(LoadSSHKeyPEM(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(junk.data()), junk.size()), "")
                   .has_value());
}

// True when the list has a named-user entry for uid that itself holds all three permissions. The
// mask is not consulted, and the owner's ACL_USER_OBJ entry does not count, so ordinary mode bits
// cannot satisfy it. A list that cannot be read gives false.
bool HasUserEntry(const std::string& path, acl_type_t type, uid_t uid) {
  acl_t acl = acl_get_file(path.c_str(), type);
  if (acl == nullptr) return false;
  bool found = false;
  acl_entry_t entry;
  for (int which = ACL_FIRST_ENTRY; acl_get_entry(acl, which, &entry) == 1; which = ACL_NEXT_ENTRY) {
    acl_tag_t tag;
    acl_get_tag_type(entry, &tag);
    if (tag != ACL_USER) continue;
    auto* q = static_cast<uid_t*>(acl_get_qualifier(entry));
    acl_permset_t perms;
    acl_get_permset(entry, &perms);
    if (*q == uid && acl_get_perm(perms, ACL_READ) == 1 && acl_get_perm(perms, ACL_WRITE) == 1 &&
        acl_get_perm(perms, ACL_EXECUTE) == 1)
      found = true;
    // acl_get_qualifier returns an allocated copy, so each one is freed separately from the list.
    acl_free(q);
  }
  acl_free(acl);
  return found;
}

TEST(TryChown, GrantsTheAccountFullAccess) {
  // getpwnam returns static storage that a later call could overwrite; TryChown looks accounts up
  // with getpwnam_r and leaves it alone.
  struct passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  base::testing::TempDir tmp;
  const fs::path dir = tmp.path();
  fs::create_directories(dir / "sub");
  std::ofstream(dir / "file.txt") << "x";

  auto s = TryChown((dir / "file.txt").string(), "nobody");
  // Only the first grant may skip the test, and only for ENOTSUP; once it has worked, the later
  // grants have to succeed.
  if (!s && s.error().code() == ENOTSUP) GTEST_SKIP() << "the temporary folder's file system has no ACLs";
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_TRUE(HasUserEntry((dir / "file.txt").string(), ACL_TYPE_ACCESS, nobody->pw_uid));
  ASSERT_TRUE(TryChown((dir / "sub").string(), "nobody").has_value());
  EXPECT_TRUE(HasUserEntry((dir / "sub").string(), ACL_TYPE_ACCESS, nobody->pw_uid));
  EXPECT_TRUE(HasUserEntry((dir / "sub").string(), ACL_TYPE_DEFAULT, nobody->pw_uid));
  // A second grant keeps one entry.
  ASSERT_TRUE(TryChown((dir / "sub").string(), "nobody").has_value());
  // Entries made below the folder inherit it.
  std::ofstream(dir / "sub" / "new.txt") << "y";
  // The stream creates the file without execute permission, which narrows the mask but not the
  // inherited entry, so HasUserEntry still finds full access there.
  EXPECT_TRUE(HasUserEntry((dir / "sub" / "new.txt").string(), ACL_TYPE_ACCESS, nobody->pw_uid));

  auto missing = TryChown((dir / "missing").string(), "nobody");
  ASSERT_FALSE(missing.has_value());
  // The code comes from the stat call, which runs before the account is looked up.
  EXPECT_EQ(missing.error().code(), ENOENT);
  EXPECT_FALSE(TryChown((dir / "file.txt").string(), "no-such-account-xyz").has_value());
  // The explicit length of 7 (2 + 1 + 4) keeps the NUL inside the string; built from the bare
  // literal it would end after "no".
  EXPECT_FALSE(TryChown((dir / "file.txt").string(), std::string("no\0body", 7)).has_value());
}

}  // namespace
}  // namespace skrivo::localutil
