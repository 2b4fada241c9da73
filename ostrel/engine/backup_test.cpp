/*
 * Runs Backup and Restore against real engines in a temporary directory, with the stream held in a
 * string. The tests fix the byte layout, compare the contents of source and target after a round
 * trip, and check that damaged, mismatched or cancelled restores leave the target as it was. A
 * last test uses a stream large enough to pass the in-memory and batch limits of the restore.
 */
#include "ostrel/io.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ostrel/engine/batch.h"
#include "ostrel/engine/engine.h"
#include "ostrel/engine/test_util.h"
#include "ostrel/errors.h"

namespace ostrel::engine {
namespace {

base::ContextPtr Bg() { return base::Background(); }

class BackupTest : public ::testing::Test {
 protected:
  // Each name is its own directory under dir_, so a test can have a source and a target engine
  // open side by side.
  std::unique_ptr<CelerantEngine> Open(const std::string& name, std::vector<Option> opts = {}) {
    auto e = CelerantEngine::New(dir_ / name, opts);
    EXPECT_TRUE(e) << e.error().message();
    return std::move(*e);
  }
  static std::string BackupOf(CelerantEngine& e) {
    std::string out_bytes;
    ostrel::StringWriter out(&out_bytes);
    auto st = e.Backup(Bg(), out);
    EXPECT_TRUE(st) << st.error().message();
    return out_bytes;
  }
  static base::Status RestoreFrom(CelerantEngine& e, const std::string& bytes) {
    ostrel::StringReader in(bytes);
    return e.Restore(Bg(), in);
  }
  // Two empty bounds leave both sides open, so this collects the whole store for comparison.
  static Pairs All(CelerantEngine& e) {
    Pairs p;
    EXPECT_TRUE(e.Iterate(Bg(), "", "", Collect(p)));
    return p;
  }

  TempDir dir_;
};

TEST_F(BackupTest, StreamBytes) {
  auto e = Open("a");
  EXPECT_EQ(BackupOf(*e), std::string(1, '\0'));
  ASSERT_TRUE(e->Put(Bg(), "ab", "xyz"));
  // The length is given because the text holds zero bytes: 1 flag + 4 + 2 + 4 + 3 = 14. The
  // literal is split before "ab" since a and b are hex digits and would otherwise be read into the
  // preceding escape.
  const std::string want("\x00\x02\x00\x00\x00"
                         "ab"
                         "\x03\x00\x00\x00"
                         "xyz",
                         14);
  EXPECT_EQ(BackupOf(*e), want);
}

TEST_F(BackupTest, RoundTripReplacesEverythingAndServesNoOldValue) {
  auto src = Open("src");
  for (int i = 0; i < 500; ++i) ASSERT_TRUE(src->Put(Bg(), fmt::format("k{:04}", i), fmt::format("value {}", i)));
  // Zero bytes and 0xff in key and value show that the stream relies on its lengths and not on
  // terminators.
  ASSERT_TRUE(src->Put(Bg(), std::string("bin\0key", 7), std::string("\0\xff", 2)));
  const std::string stream = BackupOf(*src);

  auto dst = Open("dst");
  ASSERT_TRUE(dst->Put(Bg(), "k0001", "stale cached value"));
  ASSERT_TRUE(dst->Put(Bg(), "only-in-dst", "x"));
  // Reading the old value first gives the engine a chance to cache it, so the check after the
  // restore would catch a stale copy.
  ASSERT_EQ(dst->Get(Bg(), "k0001").value(), "stale cached value");
  ASSERT_TRUE(RestoreFrom(*dst, stream));
  EXPECT_EQ(All(*dst), All(*src));
  EXPECT_EQ(dst->Get(Bg(), "k0001").value(), "value 1");
  EXPECT_FALSE(dst->Exists(Bg(), "only-in-dst").value());

  // The backup of an empty store empties the target.
  auto empty = Open("empty");
  ASSERT_TRUE(RestoreFrom(*dst, BackupOf(*empty)));
  EXPECT_TRUE(All(*dst).empty());
  EXPECT_TRUE(dst->Get(Bg(), "k0001").error().Is(ErrNotFound));
}

// A restore reads and checks the whole stream first: a bad one changes nothing.
TEST_F(BackupTest, BadStreamsAreRefusedBeforeAnythingChanges) {
  auto e = Open("a");
  ASSERT_TRUE(e->Put(Bg(), "keep", "me"));
  const std::string good("\x00\x02\x00\x00\x00"
                         "ab"
                         "\x03\x00\x00\x00"
                         "xyz",
                         14);
  // The cuts are counted from the 14-byte stream: 3 bytes end after two of the key length's four,
  // 6 after the "a" of the key, 9 after two bytes of the value length, and 12 after the first byte
  // of the value.
  struct Case {
    std::string name, stream;
    base::Error is;       // when set, the error must be this value
    std::string message;  // otherwise its text
  } cases[] = {
      {"empty stream", "", ErrEndOfStream, ""},
      {"flag 2", std::string("\x02", 1), {}, "invalid encryption flag in backup"},
      {"encrypted backup, plain engine", std::string("\x01", 1), {}, "backup is encrypted but engine is not"},
      {"cut inside key length", good.substr(0, 3), ErrUnexpectedEndOfStream, ""},
      {"cut inside key", good.substr(0, 6), ErrUnexpectedEndOfStream, ""},
      {"cut inside value length", good.substr(0, 9), ErrUnexpectedEndOfStream, ""},
      {"cut inside value", good.substr(0, 12), ErrUnexpectedEndOfStream, ""},
      {"second record cut", good + std::string("\x01\x00", 2), ErrUnexpectedEndOfStream, ""},
      // A corrupt length announcing 4 GiB - 1 bytes: refused without reserving them.
      {"huge key length", std::string("\x00\xff\xff\xff\xff", 5) + "abc", ErrUnexpectedEndOfStream, ""},
      {"huge value length", std::string("\x00\x01\x00\x00\x00k\xff\xff\xff\xff", 10) + "abc",
       ErrUnexpectedEndOfStream, ""},
  };
  for (const auto& tc : cases) {
    auto st = RestoreFrom(*e, tc.stream);
    ASSERT_FALSE(st) << tc.name;
    // A default-constructed error counts as ok, so the cases written with {} are compared by
    // message instead.
    if (!tc.is.ok()) {
      EXPECT_TRUE(st.error().Is(tc.is)) << tc.name << ": " << st.error().message();
    } else {
      EXPECT_EQ(st.error().message(), tc.message) << tc.name;
      EXPECT_TRUE(IsDatabaseError(st.error())) << tc.name;
    }
    EXPECT_EQ(All(*e), (Pairs{{"keep", "me"}})) << tc.name;
  }

  auto enc = Open("enc", {[](Options& o) { o.EncryptionPassphrase = "secret"; }});
  auto st = RestoreFrom(*enc, std::string(1, '\0'));
  EXPECT_EQ(st.error().message(), "backup is not encrypted but engine is");
}

TEST_F(BackupTest, CancelledRestoreChangesNothing) {
  auto e = Open("a");
  ASSERT_TRUE(e->Put(Bg(), "keep", "me"));
  auto [ctx, cancel] = base::Context::WithCancel(Bg());
  cancel();
  // A complete record, so the cancelled context is the only reason for the restore to fail.
  const std::string stream("\x00\x01\x00\x00\x00k\x01\x00\x00\x00v", 11);
  ostrel::StringReader in(stream);
  EXPECT_TRUE(e->Restore(ctx, in).error().Is(base::Canceled));
  EXPECT_EQ(All(*e), (Pairs{{"keep", "me"}}));
  std::string out_bytes;
  ostrel::StringWriter out(&out_bytes);
  // Backup looks at the context once per record, so the store must hold a key for the cancellation
  // to be noticed.
  ASSERT_TRUE(e->Put(Bg(), "more", "x"));
  EXPECT_TRUE(e->Backup(ctx, out).error().Is(base::Canceled));
}

// More than 64 MiB: the restore spools the stream to disk and commits in several portions.
TEST_F(BackupTest, LargeRestore) {
  auto src = Open("src", {[](Options& o) { o.SyncWrites = false; }});
  const std::string big(1 << 20, 'v');
  // With an automatic commit every 8 operations, the 70 puts make eight commits and leave 6 for
  // the explicit one.
  auto b = src->NewBatch(8).value();
  for (int i = 0; i < 70; ++i) ASSERT_TRUE(b->Put(fmt::format("big{:03}", i), big + std::to_string(i)));
  ASSERT_TRUE(b->Commit(Bg()));
  const std::string stream = BackupOf(*src);
  // Each record is slightly over 1 MiB, so the restore's batch passes 64 MiB with the 64th and is
  // committed there; the other 6 go into the final batch.
  ASSERT_GT(stream.size(), 64u << 20);

  auto dst = Open("dst", {[](Options& o) { o.SyncWrites = false; }});
  ASSERT_TRUE(RestoreFrom(*dst, stream));
  int n = 0;
  ASSERT_TRUE(dst->IterateKeys(Bg(), "", "", false, [&](auto) -> base::Result<bool> {
    ++n;
    return true;
  }));
  EXPECT_EQ(n, 70);
  // The last key belongs to that final batch, so finding it shows that the remainder was written
  // too.
  EXPECT_EQ(dst->Get(Bg(), "big069").value(), big + "69");
}

}  // namespace
}  // namespace ostrel::engine
