/*
 * Checks secrets against real stores: the status changes of a single Secret, reading under a
 * different installation entropy, and the save, lookup and delete path of named secrets. The
 * fixture supplies an open store, while the entropy test opens two of its own in turn. RawDoc
 * shows what was really stored, which the lookup functions alone would not prove.
 */
#include "movrit/cfg/secret.h"

#include <gtest/gtest.h>

#include "movrit/cfg/test_util.h"
#include "nakku/crypto.h"

namespace movrit::cfg {
namespace {

using testing::ErrText;
using testing::RawDoc;
using testing::StoreTest;
using testing::TempProgramData;

using SecretTest = StoreTest;

TEST_F(SecretTest, SetEncryptGet) {
  Secret empty;
  empty.Set("");
  ASSERT_TRUE(empty.Encrypt(store()));
  EXPECT_EQ(empty, (Secret{SecretStatus::Empty, ""}));
  EXPECT_EQ(nakku::Json(empty), nakku::Json::parse(R"({"status":0,"payload":""})"));

  // Two copies of one Plain secret are sealed separately, so that their payloads can be compared
  // while both still open to the same value.
  Secret a, b;
  a.Set("hunter2");
  EXPECT_EQ(a, (Secret{SecretStatus::Plain, "hunter2"}));
  b = a;
  ASSERT_TRUE(a.Encrypt(store()));
  ASSERT_TRUE(b.Encrypt(store()));
  EXPECT_EQ(a.Status, SecretStatus::Encrypted);
  EXPECT_NE(a.Payload, "hunter2");
  EXPECT_NE(a.Payload, b.Payload);  // a fresh nonce every time
  EXPECT_EQ(a.Get(store()).value_or("?"), "hunter2");
  EXPECT_EQ(b.Extract(store()), "hunter2");

  const Secret sealed = a;
  ASSERT_TRUE(a.Encrypt(store()));  // already encrypted: unchanged
  EXPECT_EQ(a, sealed);
  ASSERT_TRUE(a.Decrypt(store()));
  EXPECT_EQ(a, (Secret{SecretStatus::Plain, "hunter2"}));

  a.BlankOut();
  EXPECT_EQ(a, (Secret{SecretStatus::Empty, ""}));
  // A status outside the enum makes Get fail, and Extract turns that failure into the empty text.
  const Secret odd{static_cast<SecretStatus>(7), "x"};
  EXPECT_EQ(ErrText(odd.Get(store())), "unknown secret status");
  EXPECT_EQ(odd.Extract(store()), "");
}

// Seals a value in one installation and tries to open it in another. The store pointer outlives
// the inner block and is reset inside it, so the first store closes before its data folder's guard
// ends. The second folder has no entropy file and derives a new entropy; with the same DORVIK_EK
// seed for both, the two would be equal and the value readable.
TEST(SecretEntropy, AnotherInstallationCannotRead) {
  std::unique_ptr<Store> store;
  Secret sealed;
  {
    TempProgramData data;
    ASSERT_TRUE(store = testing::OpenStore());
    sealed.Set("value");
    ASSERT_TRUE(sealed.Encrypt(*store));
    store.reset();
  }
  TempProgramData other;
  ASSERT_TRUE(store = testing::OpenStore());
  auto got = sealed.Get(*store);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(nakku::ErrAuthFailed)) << got.error().message();
  // Decrypt runs on a copy so that the untouched original is there to compare with.
  Secret copy = sealed;
  EXPECT_FALSE(copy.Decrypt(*store));
  EXPECT_EQ(copy, sealed);  // left as it was
  EXPECT_EQ(copy.Extract(*store), "");
  // Fails because of the payload itself, whichever entropy is used.
  Secret damaged{SecretStatus::Encrypted, "not base64!"};
  EXPECT_FALSE(damaged.Get(*store));
  store.reset();
}

TEST_F(SecretTest, NamedSecretsSaveAndLookUp) {
  // Blanks and a tab trim to nothing, so the save stops at the name check and the list stays
  // empty.
  NamedSecret blank{.Name = "  \t"};
  EXPECT_EQ(ErrText(SaveNamedSecret(store(), blank)), "secret name cannot be empty");
  EXPECT_TRUE(GetAllNamedSecrets(store()).value().empty());

  NamedSecret s{.Name = "  Db Password ", .Comment = "prod"};
  s.Value.Set("s3cret");
  ASSERT_TRUE(SaveNamedSecret(store(), s));
  EXPECT_EQ(s.ID.size(), 27u);
  EXPECT_EQ(s.Name, "Db Password");
  // The raw document proves the value was sealed before storage: status 2 is Encrypted, and the
  // payload is not the clear text.
  const auto raw = RawDoc(store(), "Secrets", s.ID);
  EXPECT_EQ(raw["name"], "Db Password");
  EXPECT_EQ(raw["value"]["status"], 2);
  EXPECT_NE(raw["value"]["payload"], "s3cret");

  EXPECT_EQ(GetSecretValue(store(), "db password").value_or("?"), "s3cret");
  EXPECT_EQ(ResolveNamedSecret(store(), s.ID).value().Name, "Db Password");
  // No id matches this text, so the lookup goes on to the name, ignoring case.
  EXPECT_EQ(ResolveNamedSecret(store(), "DB PASSWORD").value().ID, s.ID);
  EXPECT_EQ(ErrText(ResolveNamedSecret(store(), "nothing")), "secret not found: nothing");
  EXPECT_EQ(ErrText(GetSecretValue(store(), "Nothing")), "secret not found: Nothing");
  EXPECT_TRUE(GetNamedSecretByID(store(), "missing").error().Is(ostrel::ErrNotFound));

  // Sent back unchanged by the console: the encrypted payload is kept, not encrypted again.
  NamedSecret back = GetNamedSecretByID(store(), s.ID).value();
  const std::string payload = back.Value.Payload;
  back.Comment = "rotated soon";
  ASSERT_TRUE(SaveNamedSecret(store(), back));
  EXPECT_EQ(RawDoc(store(), "Secrets", s.ID)["value"]["payload"], payload);
  EXPECT_EQ(GetSecretValue(store(), "Db Password").value_or("?"), "s3cret");

  // Two of one name: the smaller id wins.
  NamedSecret earlier{.ID = "000000000000000000000000001", .Name = "DB PASSWORD"};
  // This id sorts before the generated one, so the record comes first in the list although it was
  // saved later.
  earlier.Value.Set("older");
  ASSERT_TRUE(SaveNamedSecret(store(), earlier));
  EXPECT_EQ(GetSecretValue(store(), "db password").value_or("?"), "older");

  ASSERT_TRUE(DeleteNamedSecret(store(), earlier.ID));
  ASSERT_TRUE(DeleteNamedSecret(store(), earlier.ID));  // gone already: no error
  // With the smaller id gone, the same name reaches the first secret again.
  EXPECT_EQ(GetSecretValue(store(), "db password").value_or("?"), "s3cret");
}

}  // namespace
}  // namespace movrit::cfg
