/*
 * Checks that a batch keeps three things in step: the stored documents, the collection's count and
 * the entries of the index on k. The fixture opens a database in a temporary directory and creates
 * that index before any document is written. Each fixture test then drives a batch to commit,
 * rollback or destruction and compares the results, often followed by a write to the same id to
 * show that its lock is free. A separate test captures the log and follows the batch id through
 * it.
 */
#include <gtest/gtest.h>

#include <map>

#include "nakku/json.h"
#include "ostrel/db/docs/db_test_util.h"
#include "ostrel/db/set_options.h"
#include "ostrel/errors.h"

namespace ostrel::db::docs {
namespace {

using namespace std::chrono_literals;
using testing::Bg;
using testing::OpenDB;
using testing::TempDir;

class BatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = OpenDB(dir_.path());
    ASSERT_TRUE(db_);
    coll_ = *db_->Collection("c");
    ASSERT_TRUE(coll_->EnsureIndices({IndexDescription{.Name = "byK", .Field = "k"}}));
  }
  int64_t Estimated() { return *coll_->Count(Bg(), CountMode::Estimated); }
  int64_t Exact() { return *coll_->Count(Bg(), CountMode::Exact); }
  // The stored entries of the index on k.
  int64_t IndexEntries() {
    int64_t n = 0;
    // The literal is split after \x1F because a hex escape takes in every hex digit that follows,
    // and the "c" of the collection name is one.
    std::string lo = std::string("ix\x1F") + "c\x1Fk\x1F";
    (void)db_->engine()->Iterate(Bg(), lo, lo + "\xFF",
                                 [&](std::string_view, std::string_view) -> base::Result<bool> {
                                   ++n;
                                   return true;
                                 });
    return n;
  }
  int64_t Matching(int64_t k) {
    auto q = coll_->Find();
    q->Where("k", "$eq", {Value(k)});
    auto r = q->Run(Bg());
    EXPECT_TRUE(r) << r.error().message();
    // A failed query yields -1, which cannot be mistaken for a count.
    return r ? *r->cursor->Count() : -1;
  }
  // A write that must not wait proves no lock is left behind.
  void ExpectUnlocked(const std::string& id) {
    // The two-second deadline turns a lock left behind into a failed write instead of a hanging
    // test, and the rollback keeps the probe document out of the store.
    auto [ctx, cancel] = base::Context::WithTimeout(Bg(), 2s);
    auto tx = *db_->Transact(ctx);
    auto view = *tx->Collection("c");
    EXPECT_TRUE(view->UpsertJSON(ctx, R"({"_id":")" + id + R"(","k":-1})"));
    ASSERT_TRUE(tx->Rollback());
    cancel();
  }

  TempDir dir_;
  std::shared_ptr<DatabaseImpl> db_;
  CollectionExPtr coll_;
};

TEST_F(BatchTest, TenThousandMixedWritesKeepCountsAndIndexEntriesExact) {
  for (int i = 0; i < 1000; ++i)
    ASSERT_TRUE(coll_->UpsertJSON(Bg(), fmt::format(R"({{"_id":"p{}","k":{}}})", i, i % 7)));
  auto b = *coll_->Batch(Bg(), 0);
  int64_t live = 1000;
  for (int i = 0; i < 10000; ++i) {
    // As 1500 is divisible by 4, each id meets the same case in every round. Of the 1000 seeded
    // documents, the 250 whose number leaves remainder 2 are deleted, while 250 new ones from
    // p1000 upwards are added, so 1000 remain.
    std::string id = fmt::format("p{}", i % 1500);
    switch (i % 4) {
      case 0:
      case 1: {
        auto r = b->UpsertJSON(fmt::format(R"({{"_id":"{}","k":{}}})", id, i % 5));
        ASSERT_TRUE(r) << r.error().message();
        break;
      }
      case 2:
        ASSERT_TRUE(b->Delete(id));
        break;
      default:
        ASSERT_TRUE(b->Delete("never" + std::to_string(i)));  // missing: no count change, no entry
        break;
    }
  }
  ASSERT_TRUE(b->Errors().empty());
  ASSERT_TRUE(b->Commit());
  live = Exact();
  EXPECT_EQ(Estimated(), live);
  EXPECT_EQ(IndexEntries(), live) << "one entry per stored document, no ghosts";
  int64_t by_k = 0;
  // Batch writes use k from 0 to 4, but seeded documents that the batch never touches keep values
  // up to 6, so all seven have to be queried.
  for (int k = 0; k < 7; ++k) by_k += Matching(k);
  EXPECT_EQ(by_k, live);
  ExpectUnlocked("p1");
}

// Every entry of a batch names it by the same id, from its creation to its commit.
TEST(BatchLog, EntriesFromCreationToCommitCarryTheBatchID) {
  TempDir dir;
  auto log = testing::CaptureLog();
  ASSERT_TRUE(log.logger);
  // Opens its own database instead of using the fixture, because the capturing logger has to be
  // passed in at opening.
  auto db = OpenDB(dir.path(), "testdb", {WithLogger(log.logger)});
  ASSERT_TRUE(db);
  auto b = *(*db->Collection("c"))->Batch(Bg(), 0);
  ASSERT_TRUE(b->UpsertJSON(R"({"_id":"a"})"));
  ASSERT_TRUE(b->Commit());
  log.logger->Flush();
  std::map<std::string, std::string> ids;  // comment -> batchPrivateID
  for (const auto& line : log.out->Lines()) {
    // Parsing without exceptions turns a line that is not JSON into a value that is no object,
    // which the next check skips.
    auto j = nakku::Json::parse(line, nullptr, false);
    if (j.is_object() && j.contains("comment") && j["comment"].get<std::string>().find(" batch for ") !=
                                                       std::string::npos) {
      ids[j["comment"]] = j.value("batchPrivateID", "");
    }
  }
  // The filter matches the creation and the commit message, so exactly two distinct comments are
  // expected.
  ASSERT_EQ(ids.size(), 2u) << log.out->Text();
  const std::string created = ids["Created new batch for collection c"];
  EXPECT_FALSE(created.empty());
  EXPECT_EQ(ids["Committed batch for collection c"], created);
  ASSERT_TRUE(db->Close(Bg()));
}

TEST_F(BatchTest, WriteThenDeleteInOneBatchLeavesNoGhostEntry) {
  ASSERT_TRUE(coll_->UpsertJSON(Bg(), R"({"_id":"a","k":1})"));
  auto b = *coll_->Batch(Bg(), 0);
  ASSERT_TRUE(b->UpsertJSON(R"({"_id":"a","k":2})"));
  ASSERT_TRUE(b->UpsertJSON(R"({"_id":"n","k":3})"));
  // The read returns the pending k of 2, not the stored 1, so the delete below has to remove the
  // index entry for 2.
  EXPECT_EQ(*b->GetJSON("a", nullptr), R"({"_id":"a","k":2})");
  ASSERT_TRUE(b->Delete("a"));
  ASSERT_TRUE(b->Delete("n"));
  ASSERT_TRUE(b->Commit());
  EXPECT_EQ(IndexEntries(), 0);
  // The count starts at 1; adding n and deleting both documents changes it by -1, which gives 0.
  EXPECT_EQ(Estimated(), 0);
  EXPECT_EQ(Exact(), 0);
}

TEST_F(BatchTest, RecordedErrorsRefuseTheCommitAndFreeTheLocks) {
  ASSERT_TRUE(coll_->UpsertJSON(Bg(), R"({"_id":"dup","k":1})"));
  auto b = *coll_->Batch(Bg(), 0);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(b->UpsertJSON(fmt::format(R"({{"_id":"g{}","k":1}})", i)));
  auto bad = b->InsertJSON(R"({"_id":"dup","k":1})");
  ASSERT_FALSE(bad);
  // The batch wraps the error with its own message, and IsError still finds the original kind
  // inside.
  EXPECT_TRUE(IsError(bad.error(), ErrAlreadyExists));
  EXPECT_EQ(b->Errors().size(), 1u);
  auto st = b->Commit();
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsError(st.error(), ErrBatchHasErrors));
  // Only the document stored beforehand is left; the ten valid writes were discarded along with
  // the failed insert.
  EXPECT_EQ(Exact(), 1);
  EXPECT_EQ(Estimated(), 1);
  ExpectUnlocked("g0");
  // An ended batch refuses further work rather than taking locks nobody frees.
  EXPECT_TRUE(IsError(b->UpsertJSON(R"({"_id":"late"})").error(), ErrEngineClosed));
  EXPECT_TRUE(IsError(b->Commit().error(), ErrEngineClosed));
  ExpectUnlocked("late");
}

TEST_F(BatchTest, RollbackAndDroppedBatchDiscardAndUnlock) {
  {
    auto b = *coll_->Batch(Bg(), 0);
    ASSERT_TRUE(b->UpsertJSON(R"({"_id":"x","k":1})"));
  }  // dropped without an end
  // Leaving the scope destroyed the batch, whose destructor rolls back, so the probe can take the
  // lock on x.
  ExpectUnlocked("x");
  auto b = *coll_->Batch(Bg(), 0);
  ASSERT_TRUE(b->UpsertJSON(R"({"_id":"y","k":1})"));
  ASSERT_TRUE(b->Rollback());
  ExpectUnlocked("y");
  EXPECT_EQ(Exact(), 0);
  EXPECT_EQ(IndexEntries(), 0);
}

TEST_F(BatchTest, AutoCommitWritesWholeDocumentsAndMovesTheCount) {
  // With a threshold of 2, a0 and a1 are committed by the second write. The third, a2, waits alone
  // in the new engine batch and is all that Rollback discards.
  auto b = *coll_->Batch(Bg(), 2);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(b->UpsertJSON(fmt::format(R"({{"_id":"a{}","k":{}}})", i, i)));
  ASSERT_TRUE(b->Rollback());
  EXPECT_EQ(Exact(), 2);
  EXPECT_EQ(Estimated(), 2);
  EXPECT_EQ(IndexEntries(), 2);
}

TEST_F(BatchTest, Reads) {
  for (auto id : {"b", "c", "d"})
    ASSERT_TRUE(coll_->UpsertJSON(Bg(), fmt::format(R"({{"_id":"{}","k":1}})", id)));
  auto opts = SetOpt();
  opts->WithTTL(1ns);
  ASSERT_TRUE(coll_->SetJSON(Bg(), opts, R"({"_id":"e","k":1})"));
  // Waits well past the one-nanosecond lifetime, so e is expired but still stored when the reads
  // begin.
  std::this_thread::sleep_for(2ms);
  auto b = *coll_->Batch(Bg(), 0);
  ASSERT_TRUE(b->UpsertJSON(R"({"_id":"a","k":1})"));
  // The missing zz does not count towards skip; a is skipped, b fills the limit of 1, and c is not
  // read.
  auto c = b->GetManyEx(GetByCond::IDs, 1, 1, {"zz", "a", "b", "c"});
  ASSERT_TRUE(c);
  EXPECT_EQ(*(*c)->Count(), 1);
  // The empty prefix covers the whole collection: b, c and d from the store and a from the batch
  // itself.
  auto rev = *b->GetManyEx(GetByCond::PrefixesReverse, 0, 0, {""});
  EXPECT_EQ(*rev->Count(), 4);  // the expired e is passed over
  EXPECT_TRUE(*b->Exists("e"));
  EXPECT_TRUE(IsError(b->Get("e", nullptr).error(), ErrNotFound));
  EXPECT_EQ(b->GetMany(GetByCond::Range, {"a"}).error().message(),
            "GetByRange requires exactly 2 strings (start and end)");
  ASSERT_TRUE(b->Commit());
}

}  // namespace
}  // namespace ostrel::db::docs
