/*
 * Checks that an engine opened with a passphrase hands out plaintext while its store holds sealed
 * bytes. The tests share a fixture whose stores live in one temporary directory, so a store can be
 * closed and opened again with the same passphrase, another one, or none. Opening without one
 * shows the sealed bytes as they lie, and writing that way plants values the encrypting engine
 * must reject. A store can be open in one engine at a time, so each switch closes or destroys the
 * previous engine first.
 */
#include "ostrel/io.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "nakku/crypto.h"
#include "ostrel/engine/batch.h"
#include "ostrel/engine/engine.h"
#include "ostrel/engine/test_util.h"
#include "ostrel/engine/value_cipher.h"
#include "ostrel/errors.h"

namespace ostrel::engine {
namespace {

base::ContextPtr Bg() { return base::Background(); }

Option Passphrase(std::string p) {
  return [p = std::move(p)](Options& o) { o.EncryptionPassphrase = p; };
}

class EncryptionTest : public ::testing::Test {
 protected:
  std::unique_ptr<CelerantEngine> Open(const std::string& name, std::vector<Option> opts) {
    auto e = CelerantEngine::New(dir_ / name, opts);
    EXPECT_TRUE(e) << e.error().message();
    return std::move(*e);
  }
  // The stored bytes of key, read back by an engine that does not decrypt.
  std::string Stored(std::unique_ptr<CelerantEngine>& e, const std::string& name, std::string_view key) {
    // The caller's engine must still be open here. It is replaced below by one opened with "pass"
    // and no other option, so a logger given earlier is gone afterwards.
    EXPECT_TRUE(e->Close());
    auto plain = Open(name, {});
    auto v = plain->Get(Bg(), key);
    EXPECT_TRUE(v) << v.error().message();
    // Destroyed before the reopen, since the store's directory stays locked while another handle
    // has it open.
    plain.reset();
    e = Open(name, {Passphrase("pass")});
    return v.value_or("");
  }
  TempDir dir_;
};

TEST_F(EncryptionTest, RoundTripThroughEveryReadPath) {
  auto e = Open("db", {Passphrase("pass")});
  ASSERT_TRUE(e->encrypted());
  ASSERT_TRUE(e->Put(Bg(), "a", "alpha"));
  ASSERT_TRUE(e->Put(Bg(), "b", std::string(5000, 'b')));
  // An empty plaintext is still a stored value: reads must answer "" and not ErrNotFound.
  ASSERT_TRUE(e->Put(Bg(), "c", ""));
  EXPECT_EQ(e->Get(Bg(), "a").value(), "alpha");
  EXPECT_EQ(e->Get(Bg(), "b").value(), std::string(5000, 'b'));
  EXPECT_EQ(e->Get(Bg(), "c").value(), "");
  // A value seen in place is the plaintext, from the decrypted cache ("a", just read) and from
  // the store (too long to be cached).
  for (const auto& [key, plain] : {std::pair<std::string, std::string>{"a", "alpha"}, {"b", std::string(5000, 'b')}}) {
    std::string seen;
    auto visit = [&seen](std::string_view v) {
      seen.assign(v);
      return true;
    };
    ASSERT_TRUE(e->View(Bg(), key, visit));
    EXPECT_EQ(seen, plain);
  }
  EXPECT_TRUE(e->Exists(Bg(), "a").value());

  Pairs walk, back;
  ASSERT_TRUE(e->Iterate(Bg(), "", "", Collect(walk)));
  EXPECT_EQ(walk, (Pairs{{"a", "alpha"}, {"b", std::string(5000, 'b')}, {"c", ""}}));
  ASSERT_TRUE(e->IterateReverse(Bg(), "c", "", Collect(back)));
  // The bound "c" is left out and the rest comes in descending order.
  EXPECT_EQ(Keys(back), (std::vector<std::string>{"b", "a"}));

  auto batch = e->EngineBatch(0).value();
  ASSERT_TRUE(batch->Put("aa", "staged"));
  EXPECT_EQ(batch->Get(Bg(), "aa").value(), "staged");
  EXPECT_EQ(batch->Get(Bg(), "a").value(), "alpha");
  Pairs merged;
  ASSERT_TRUE(batch->Iterate(Bg(), "a", "b", Collect(merged)));
  // The walk merges the committed "a" with the uncommitted "aa"; "b" is the exclusive upper bound.
  EXPECT_EQ(merged, (Pairs{{"a", "alpha"}, {"aa", "staged"}}));
  ASSERT_TRUE(batch->Commit(Bg()));
  EXPECT_EQ(e->Get(Bg(), "aa").value(), "staged");

  auto snap = e->Snapshot().value();
  EXPECT_EQ(snap->Get("a").value(), "alpha");
  auto it = e->GetRawIterator("a", "b").value();
  it->SeekToFirst();
  EXPECT_EQ(it->value().value(), "alpha");

  std::string out_bytes;
  ostrel::StringWriter out(&out_bytes);
  ASSERT_TRUE(e->Backup(Bg(), out));
  EXPECT_EQ(out_bytes[0], '\x01');
  auto other = Open("other", {Passphrase("pass")});
  ostrel::StringReader in(out_bytes);
  ASSERT_TRUE(other->Restore(Bg(), in));
  EXPECT_EQ(other->Get(Bg(), "b").value(), std::string(5000, 'b'));
}

TEST_F(EncryptionTest, StoredForm) {
  auto e = Open("db", {Passphrase("pass")});
  ASSERT_TRUE(e->Put(Bg(), "ten", "0123456789"));
  ASSERT_TRUE(e->Put(Bg(), "same1", "small"));
  ASSERT_TRUE(e->Put(Bg(), "same2", "small"));
  ASSERT_TRUE(e->Put(Bg(), "big1", std::string(2048, 'x')));
  ASSERT_TRUE(e->Put(Bg(), "big2", std::string(2048, 'x')));
  const std::string ten = Stored(e, "db", "ten");
  // 10 bytes of plaintext plus 28 that sealing adds.
  EXPECT_EQ(ten.size(), 38u);
  // The standard sealed form under SHA-256 of the passphrase.
  std::string opened;
  ASSERT_TRUE(nakku::Unseal(nakku::DeriveSealKey("pass"), ten, opened));
  EXPECT_EQ(opened, "0123456789");
  EXPECT_NE(ten.find_first_not_of('\0'), std::string::npos);
  // Equal small values seal to equal bytes within one store. Each call leaves the engine open
  // again, so the two may run in either order.
  EXPECT_EQ(Stored(e, "db", "same1"), Stored(e, "db", "same2"));
  // At 2048 bytes equal plaintexts no longer share even their first 12 bytes.
  EXPECT_NE(Stored(e, "db", "big1").substr(0, 12), Stored(e, "db", "big2").substr(0, 12));

  auto e2 = Open("db2", {Passphrase("pass")});
  ASSERT_TRUE(e2->Put(Bg(), "ten", "0123456789"));
  // Same key, value and passphrase, yet another store seals with a different start.
  EXPECT_NE(Stored(e2, "db2", "ten").substr(0, 12), ten.substr(0, 12));
}

TEST_F(EncryptionTest, DamagedAndForeignValues) {
  {
    auto plain = Open("db", {});
    ASSERT_TRUE(plain->Put(Bg(), "short", std::string(11, 'x')));
  }
  auto e = Open("db", {Passphrase("pass")});
  ASSERT_TRUE(e->Put(Bg(), "k", "secret value"));
  std::string stored = Stored(e, "db", "k");
  // Stored left the engine open again, so it has to be closed before the plain one can open the
  // store.
  ASSERT_TRUE(e->Close());
  {
    auto plain = Open("db", {});
    // One flipped bit keeps the length at 40 (12 + 28), so the value passes as well-formed and
    // fails only when authenticated, unlike the 11-byte one.
    stored[20] ^= 0x01;
    ASSERT_TRUE(plain->Put(Bg(), "flipped", stored));
  }
  auto log = std::make_shared<RecordingLog>();
  e = Open("db", {Passphrase("pass"), WithLogger(log)});
  EXPECT_EQ(e->Get(Bg(), "short").error(), ErrMalformedCiphertext);
  EXPECT_EQ(e->Get(Bg(), "flipped").error(), ErrAuthentication);
  Pairs none;
  // "flipped" sorts before "k" and "short", so the walk meets a damaged value first.
  EXPECT_FALSE(e->Iterate(Bg(), "", "", Collect(none)));
  // The walk's failure is the value's, not its callback's.
  EXPECT_TRUE(log->Has("Iterate", "decrypt"));
  EXPECT_FALSE(log->Has("Iterate", "callback"));
  ASSERT_TRUE(e->Close());

  auto wrong = Open("db", {Passphrase("another")});
  // Opening with the wrong passphrase succeeds; the mismatch shows only when a value is decrypted.
  EXPECT_EQ(wrong->Get(Bg(), "k").error(), ErrAuthentication);
  // Exists does not decrypt, so it still answers.
  EXPECT_TRUE(wrong->Exists(Bg(), "k").value());
}

TEST_F(EncryptionTest, RolledBackBatchLeavesTheCommittedValue) {
  auto e = Open("db", {Passphrase("pass")});
  ASSERT_TRUE(e->Put(Bg(), "k", "A"));
  auto b = e->EngineBatch(0).value();
  ASSERT_TRUE(b->Put("k", "B"));
  EXPECT_EQ(b->Get(Bg(), "k").value(), "B");
  ASSERT_TRUE(b->Rollback());
  // Had the batch's own read put "B" into the decrypted cache, this would answer "B" although
  // nothing was committed.
  EXPECT_EQ(e->Get(Bg(), "k").value(), "A");

  auto c = e->EngineBatch(0).value();
  ASSERT_TRUE(c->Put("k", "C"));
  ASSERT_TRUE(c->Commit(Bg()));
  EXPECT_EQ(e->Get(Bg(), "k").value(), "C");
  // Looks into the cache itself, because Get would answer "C" from the store even if the cache had
  // no entry.
  EXPECT_EQ(EngineTestPeer::core(*e).decrypted_cache->Get("k").value(), "C");
}

}  // namespace
}  // namespace ostrel::engine
