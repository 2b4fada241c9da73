/*
 * Exercises index upkeep through a real database: documents go in by the collection handle, and
 * the tests then compare index lookups with the raw records, entries under "ix" and index metadata
 * under "im", whose key parts are separated by the byte 0x1F. Each test opens its own database.
 * Where a state cannot come from the normal write path, such as an older layout or a damaged
 * record, it is put straight into the engine, followed by a reopen or a cache invalidation where
 * the index layer has to notice it. A rebuild observer reports the size of each batch and so shows
 * whether a rebuild ran at all.
 */
#include "ostrel/db/index/index_upkeep.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "ostrel/db/docs/index_db_test_util.h"
#include "ostrel/db/index/compound_index.h"
#include "ostrel/db/index/index_test_util.h"
#include "ostrel/db/index_encoding.h"
#include "ostrel/errors.h"

namespace ostrel::db::index {
namespace {

using testing::IndexedDB;
using testing::Show;

const base::ContextPtr& Bg() {
  return IndexBg();
}

// One index of each shape: single field, unique, and compound, which leaves Field empty and lists
// its fields instead. The members are given by position: name, field, fields, type.
const std::vector<IndexDescription> kDescs = {
    {"byOwner", "owner", {}, IndexType::General},
    {"byCode", "code", {}, IndexType::Unique},
    {"byOwnerState",
     "",
     {{"owner", SortOrder::Ascending}, {"state", SortOrder::Descending}},
     IndexType::General},
};

TEST(IndexUpkeepTest, WritesAndDeletesKeepEveryIndexInStep) {
  IndexedDB t;
  auto made = t.ix().EnsureIndices("jobs", kDescs);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(*made,
            (std::map<std::string, bool>{{"byCode", true}, {"byOwner", true}, {"byOwnerState", true}}));
  // The same descriptions again change nothing, so every index reports false.
  EXPECT_EQ(*t.ix().EnsureIndices("jobs", kDescs),
            (std::map<std::string, bool>{{"byCode", false}, {"byOwner", false}, {"byOwnerState", false}}));

  ASSERT_TRUE(t.Upsert("jobs", R"({"_id":"d1","owner":"bob","state":"ok","code":"A"})"));
  // d2 has no state, yet the compound index's NotExists below stays empty.
  ASSERT_TRUE(t.Upsert("jobs", R"({"_id":"d2","owner":"amy","code":"B"})"));
  auto owner = t.ix().GetIndex("jobs", "byOwner");
  auto compound = t.ix().GetIndex("jobs", "byOwnerState");
  EXPECT_EQ(*owner->Find(Value("bob"), 0), (IDList{"d1"}));
  // A compound index is searched here by its leading field, owner, alone.
  EXPECT_EQ(*compound->Find(Value("bob"), 0), (IDList{"d1"}));
  EXPECT_EQ(*compound->NotExists(0), IDList{});
  // The worked compound key, written by the document path.
  EXPECT_EQ(t.Keys("ix\x1Fjobs\x1F@compound\x1F"
                   "byOwnerState\x1F"
                   "73626f62\x1F")
                .size(),
            1u);

  // A unique clash refuses the write and leaves nothing of it.
  auto clash = t.Upsert("jobs", R"({"_id":"d3","owner":"cy","code":"A"})");
  // d1 already holds code A. The refusal must undo the whole batch, so neither the document d3 nor
  // its entry for owner cy may exist afterwards.
  ASSERT_FALSE(clash);
  EXPECT_NE(
      clash.error().message().find("unique constraint violation for index byCode: value A already exists"),
      std::string::npos)
      << clash.error().message();
  auto d3 = t.Coll("jobs")->Exists(Bg(), "d3");
  EXPECT_TRUE(!d3 && IsError(d3.error(), ErrNotFound));
  EXPECT_TRUE(owner->Find(Value("cy"), 0)->empty());

  // An update moves the entries; the same document may keep its unique value.
  ASSERT_TRUE(t.Upsert("jobs", R"({"_id":"d1","owner":"cy","state":"done","code":"A"})"));
  EXPECT_TRUE(owner->Find(Value("bob"), 0)->empty());
  EXPECT_EQ(*owner->Find(Value("cy"), 0), (IDList{"d1"}));
  // The old compound entry has to go as well, although owner and state changed together.
  EXPECT_TRUE(compound->Find(Value("bob"), 0)->empty());

  ASSERT_TRUE(t.Coll("jobs")->Delete(Bg(), "d1"));
  // Scans the entries of every index, so one that missed the delete would show.
  for (const auto& k : t.Keys("ix\x1F")) EXPECT_EQ(k.find("d1"), std::string::npos) << Show(k);

  // Changing an index's shape replaces it and builds its entries again.
  auto changed = t.ix().EnsureIndices("jobs", {{"byOwner", "owner", {}, IndexType::Text}});
  // Only the index passed in is reported; those not named stay, as the listing below shows with
  // three.
  EXPECT_EQ(*changed, (std::map<std::string, bool>{{"byOwner", true}}));
  // The text index finds the stored "amy" by "AMY". No write followed the change, so this entry
  // comes from the build.
  EXPECT_EQ(*t.ix().GetIndex("jobs", "byOwner")->Find(Value("AMY"), 0), (IDList{"d2"}));

  auto listed = t.ix().ListAllIndices("jobs");
  ASSERT_EQ(listed.size(), 3u);
  // The list is in name order: byCode, byOwner, byOwnerState.
  EXPECT_EQ(listed[1].Name, "byOwner");
  EXPECT_EQ(listed[1].Type, IndexType::Text);

  ASSERT_TRUE(t.ix().DropIndex(Bg(), "jobs", "byCode"));
  // Dropping an index that is already gone is an error, unlike DropAllIndices below, which
  // succeeds with nothing left to drop.
  EXPECT_EQ(t.ix().DropIndex(Bg(), "jobs", "byCode").error().message(), "index byCode does not exist");
  EXPECT_TRUE(t.Keys("ix\x1Fjobs\x1F"
                     "code\x1F")
                  .empty());
  // d2 still has code B, so this write would have clashed while byCode existed.
  ASSERT_TRUE(t.Upsert("jobs", R"({"_id":"d4","code":"B"})"));  // no longer unique
  ASSERT_TRUE(t.ix().DropAllIndices(Bg(), "jobs"));
  EXPECT_TRUE(t.Keys("ix\x1F").empty());
  EXPECT_TRUE(t.Keys("im\x1F").empty());
  EXPECT_TRUE(t.ix().DropAllIndices(Bg(), "jobs"));
}

// A refused description must leave no trace: after all cases there is neither a metadata record
// nor an index in the registry.
TEST(IndexUpkeepTest, DescriptionsAreValidated) {
  IndexedDB t;
  struct Case {
    IndexDescription d;
    std::string msg;
  } cases[] = {
      {{"", "a", {}, IndexType::General}, "index name cannot be empty"},
      {{"x", "", {}, IndexType::General}, "index field cannot be empty"},
      {{"x", "a", {{"a", SortOrder::Ascending}, {"b", SortOrder::Ascending}}, IndexType::General},
       "index x cannot set both field and fields"},
      {{"x", "", {{"a", SortOrder::Ascending}}, IndexType::General},
       "compound index requires at least two fields"},
      {{"x", "", {{"a", SortOrder::Ascending}, {"a", SortOrder::Ascending}}, IndexType::General},
       "compound index field a is duplicated"},
      {{"x", "", {{"a", SortOrder::Ascending}, {"b", SortOrder::Ascending}}, IndexType::Unique},
       "compound index x supports only general and text index types"},
  };
  for (const auto& c : cases) {
    auto r = t.ix().EnsureIndices("jobs", {c.d});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.msg);
  }
  EXPECT_TRUE(t.Keys("im\x1F").empty());
  EXPECT_TRUE(t.ix().GetAllIndices("jobs")->IndexList().empty());
}

// The ids d0000 to d1000 give one document more than two full batches, so the last, partly filled
// batch is covered too.
TEST(IndexUpkeepTest, RebuildOfThousandAndOneDocumentsInBatchesOf500) {
  IndexedDB t;
  auto c = t.Coll("jobs");
  for (int i = 0; i < 1001; ++i)
    ASSERT_TRUE(t.Upsert("jobs", fmt::format(R"({{"_id":"d{:04}","n":{},"u":{}}})", i, i % 7, i)));
  // An expired record, an undecodable one, and a duplicate of a unique value.
  ASSERT_TRUE(t.engine().Put(Bg(), makeDocIdForEngine("jobs", "zexp"),
                             R"({"meta":{"ts":1,"exp":2},"doc":{"_id":"zexp","n":1}})"));
  ASSERT_TRUE(t.engine().Put(Bg(), makeDocIdForEngine("jobs", "zbad"), "not json"));
  // Accepted because no unique index exists yet; the clash with d0005 appears only when byU is
  // built.
  ASSERT_TRUE(t.Upsert("jobs", R"({"_id":"zdup","u":5})"));

  std::vector<size_t> batches;
  t.ix().SetRebuildObserver([&](size_t n) { batches.push_back(n); });
  auto made = t.ix().EnsureIndices(
      "jobs", {{"byN", "n", {}, IndexType::General}, {"byU", "u", {}, IndexType::Unique}});
  ASSERT_TRUE(made) << made.error().message();
  // 1,001 documents and zdup; the expired and the undecodable record are not indexed.
  EXPECT_EQ(batches, (std::vector<size_t>{500, 500, 2}));
  // zdup clashes with d0005 on the unique index: skipped with a warning, in every index.
  EXPECT_EQ(t.Keys("ix\x1Fjobs\x1Fn\x1F").size(), 1001u);
  EXPECT_EQ(t.Keys("ix\x1Fjobs\x1Fu\x1F").size(), 1001u);
  // d0005 comes before zdup in key order, so it has claimed the value first.
  EXPECT_EQ(*t.ix().GetIndex("jobs", "byU")->Find(Value(5.0), 0), (IDList{"d0005"}));
  for (const auto& k : t.Keys("ix\x1F")) {
    EXPECT_EQ(k.find("zexp"), std::string::npos);
    EXPECT_EQ(k.find("zbad"), std::string::npos);
  }

  // While a rebuild runs its indexes are kept out of queries.
  std::vector<bool> querable;
  // Replaces the first observer and asks, in the middle of each batch's report, whether queries
  // are offered byN.
  t.ix().SetRebuildObserver([&](size_t n) {
    batches.push_back(n);
    bool found = false;
    for (const auto& i : t.ix().GetAllIndices("jobs")->AllQuerableIndices())
      found = found || i->Name() == "byN";
    querable.push_back(found);
  });
  batches.clear();
  // With the three planted records gone 1,001 documents remain, hence 500, 500 and 1.
  ASSERT_TRUE(t.engine().Delete(Bg(), makeDocIdForEngine("jobs", "zdup")));
  ASSERT_TRUE(t.engine().Delete(Bg(), makeDocIdForEngine("jobs", "zbad")));
  ASSERT_TRUE(t.engine().Delete(Bg(), makeDocIdForEngine("jobs", "zexp")));
  ASSERT_TRUE(t.ix().RebuildIndices(Bg(), "jobs", {}));
  EXPECT_EQ(batches, (std::vector<size_t>{500, 500, 1}));
  // One answer per batch: byN was withheld throughout and is offered again once the rebuild
  // returns.
  EXPECT_EQ(querable, (std::vector<bool>{false, false, false}));
  EXPECT_EQ(t.ix().GetAllIndices("jobs")->AllQuerableIndices().size(), 3u);
  EXPECT_EQ(t.Keys("ix\x1Fjobs\x1Fn\x1F").size(), 1001u);

  // Cancelled before the call, so the rebuild has to notice it by itself. The message joins the
  // index layer's prefix to the context's own text.
  auto [ctx, cancel] = base::Context::WithCancel(Bg());
  cancel();
  auto r = t.ix().RebuildAllIndices(ctx, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "context cancelled: context canceled");
}

// A single-field index written before texts were escaped in its keys: at open it is rebuilt
// when its entries hold such a text (so its lookups and unique checks hold again), and marked
// as current either way; an index without such texts keeps its entries.
TEST(IndexUpkeepTest, MigrationAtOpenRebuildsIndexesWithUnescapedTexts) {
  using namespace std::string_literals;
  IndexedDB t;
  // The JSON escape puts the byte 0x1F, the separator of key parts, at the end of the text.
  ASSERT_TRUE(t.Upsert("jobs", R"({"_id":"p","name":"s\u001f","n":1})"));
  ASSERT_TRUE(t.Upsert("jobs", R"({"_id":"q","name":"s","n":2})"));
  ASSERT_TRUE(t.ix().EnsureIndices(
      "jobs", {{"byName", "name", {}, IndexType::Unique}, {"byN", "n", {}, IndexType::General}}));
  // What the older form left: metadata without a version, and the text's bytes as they are.
  const std::string prefix = makeIndexEntryPrefix("jobs", "name");
  // The current entries are swapped for the older form. Unescaped, "s\x1F" with id p gives s,
  // 0x1F, 0x1F, p, which also starts like an entry for the plain text "s", so a lookup of "s"
  // could not tell the two documents apart.
  for (const auto& k : t.Keys(prefix)) ASSERT_TRUE(t.engine().Delete(Bg(), k));
  ASSERT_TRUE(t.engine().Put(Bg(), prefix + "s\x1F\x1Fp", ""));
  ASSERT_TRUE(t.engine().Put(Bg(), prefix + "s\x1Fq", ""));
  for (const char* name : {"byName\x1Fname", "byN\x1Fn"}) {
    const std::string meta_key = "im\x1Fjobs\x1F"s + name;
    auto meta = t.engine().Get(Bg(), meta_key);
    ASSERT_TRUE(meta);
    // Cuts the metadata off at its version and closes the object again, which relies on version
    // being the last member.
    const std::string older = meta->substr(0, meta->find(",\"version\"")) + "}";
    ASSERT_TRUE(t.engine().Put(Bg(), meta_key, older));
  }
  // Kept for comparison: byN holds only numbers, so its entries must come through unchanged.
  const std::vector<std::string> byN = t.Keys(makeIndexEntryPrefix("jobs", "n"));

  // Opening runs the migration, so the planted state has to be complete before this point.
  t.Close();
  t.Open();
  for (const char* name : {"byName\x1Fname", "byN\x1Fn"}) {
    auto meta = t.engine().Get(Bg(), "im\x1Fjobs\x1F"s + name);
    ASSERT_TRUE(meta);
    EXPECT_NE(meta->find("\"version\":2"), std::string::npos) << *meta;
  }
  // Fetched after the reopen, since the database object is a new one.
  auto idx = t.ix().GetIndex("jobs", "byName");
  ASSERT_TRUE(idx);
  EXPECT_EQ(*idx->Find(Value("s\x1F"s), 0), IDList{"p"});
  EXPECT_EQ(*idx->Find(Value("s"s), 0), IDList{"q"});
  // Two keys, one per document: the unescaped ones were removed, not merely joined by new ones.
  EXPECT_EQ(t.Keys(prefix).size(), 2u);
  EXPECT_EQ(t.Keys(makeIndexEntryPrefix("jobs", "n")), byN);
  // The unique check must see the rebuilt entry of p, which has the same text.
  auto dup = t.Upsert("jobs", R"({"_id":"r","name":"s\u001f"})");
  ASSERT_FALSE(dup);
  EXPECT_TRUE(IsUniqueViolation(dup.error())) << dup.error().message();
  // A second run finds nothing to do.
  std::vector<size_t> batches;
  t.ix().SetRebuildObserver([&](size_t n) { batches.push_back(n); });
  ASSERT_TRUE(t.ix().migrateCompoundIndices(Bg()));
  EXPECT_TRUE(batches.empty());
}

TEST(IndexUpkeepTest, MigrationAtOpenRebuildsSparseCompoundIndexes) {
  IndexedDB t;
  ASSERT_TRUE(t.Upsert("jobs", R"({"_id":"full","a":1,"b":"x"})"));
  ASSERT_TRUE(t.Upsert("jobs", R"({"_id":"sparse","a":2})"));
  // A current single-field index beside the old compound one, to show that the migration leaves it
  // alone.
  ASSERT_TRUE(t.ix().EnsureIndices("jobs", {{"byA", "a", {}, IndexType::General}}));
  // What an older layout left: version 1 metadata and no entry for the document lacking b.
  std::vector<IndexField> fields{{"a", SortOrder::Ascending}, {"b", SortOrder::Ascending}};
  std::string meta_key = makeIndexMetaKeyForEngine(makeCompoundIdxIdForEngine("jobs", "byAB", fields));
  ASSERT_TRUE(t.engine().Put(
      Bg(), meta_key,
      R"({"version":1,"name":"byAB","collection":"jobs","field":"a","fields":[{"field":"a","order":0},{"field":"b","order":0}],"index_type":0})"));
  // Built with version 1 to form a key of the older layout. An entry is written for full only,
  // leaving sparse out of the index.
  compoundIndex legacy(t.db().engine(), "jobs", "byAB", fields, IndexType::General, 1);
  auto keys = legacy.formatCompoundIndexKeys(legacy.ExtractValue(testing::Doc(R"({"a":1,"b":"x"})")), "full");
  ASSERT_TRUE(t.engine().Put(Bg(), keys->at(0), ""));
  // The literal is split because a hex escape takes in every hex digit after it: "\x1Fb" would not
  // be 0x1F followed by b.
  std::string single_meta =
      "im\x1Fjobs\x1F"
      "byA\x1F"
      "a";
  std::string single_before = *t.engine().Get(Bg(), single_meta);

  t.Close();
  t.Open();
  auto after = t.engine().Get(Bg(), meta_key);
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->starts_with(R"({"version":3,"name":"byAB")")) << *after;
  // Byte for byte the same, so byA was not written again.
  EXPECT_EQ(*t.engine().Get(Bg(), single_meta), single_before);
  auto idx = std::dynamic_pointer_cast<compoundIndex>(t.ix().GetIndex("jobs", "byAB"));
  ASSERT_TRUE(idx);
  // A dense index also has an entry for a document that lacks one of its later fields. That is why
  // sparse, without b, is now found by its a, and why two documents give two entries.
  EXPECT_TRUE(idx->dense());
  EXPECT_EQ(*idx->NotExists(0), IDList{});
  EXPECT_EQ(*idx->Find(Value(2.0), 0), (IDList{"sparse"}));
  EXPECT_EQ(t.Keys("ix\x1Fjobs\x1F@compound\x1F").size(), 2u);
  // A second run finds nothing to do.
  std::vector<size_t> batches;
  t.ix().SetRebuildObserver([&](size_t n) { batches.push_back(n); });
  ASSERT_TRUE(t.ix().migrateCompoundIndices(Bg()));
  EXPECT_TRUE(batches.empty());
}

// When the registry cannot be read, nobody knows which entries a write should change, so writes
// and deletes must fail and leave the document as it was.
TEST(IndexUpkeepTest, UnloadableRegistryRefusesWritesInsteadOfSkippingUpkeep) {
  IndexedDB t;
  ASSERT_TRUE(t.ix().EnsureIndices("jobs", {{"byA", "a", {}, IndexType::General}}));
  ASSERT_TRUE(t.Upsert("jobs", R"({"_id":"d1","a":1})"));
  ASSERT_TRUE(t.engine().Put(Bg(),
                             "im\x1Fjobs\x1F"
                             "broken\x1F"
                             "x",
                             "{not json"));
  // The registry was cached by the earlier write; without this the damaged record would go
  // unnoticed.
  t.ix().Invalidate("jobs");
  auto w = t.Upsert("jobs", R"({"_id":"d1","a":2})");
  ASSERT_FALSE(w);
  EXPECT_NE(w.error().message().find("failed to decode index metadata"), std::string::npos)
      << w.error().message();
  EXPECT_FALSE(t.Coll("jobs")->Delete(Bg(), "d1"));
  auto doc = t.Coll("jobs")->Get(Bg(), "d1", nullptr);
  ASSERT_TRUE(doc);
  EXPECT_NE((*doc)->JSON().find("\"a\":1"), std::string::npos);
  // Collections without the fault are unaffected.
  ASSERT_TRUE(t.ix().EnsureIndices("other", {{"byA", "a", {}, IndexType::General}}));
  ASSERT_TRUE(t.Upsert("other", R"({"_id":"o1","a":1})"));
  // Dropping the collection still removes all of its index entries and records.
  ASSERT_TRUE(t.Coll("jobs")->Drop(Bg()));
  EXPECT_TRUE(t.Keys("ix\x1Fjobs\x1F").empty());
  EXPECT_TRUE(t.Keys("im\x1Fjobs\x1F").empty());
  // The single entry of o1: dropping one collection leaves the others' entries in place.
  EXPECT_EQ(t.Keys("ix\x1Fother\x1F").size(), 1u);
  ASSERT_TRUE(t.Upsert("jobs", R"({"_id":"d1","a":3})"));
}

}  // namespace
}  // namespace ostrel::db::index

namespace ostrel::db::index {
namespace {

// Sixteen writers of different documents with one unique value, through the database's own
// write path: exactly one commits, every round.
TEST(IndexUpkeepTest, UniqueRefusalUnderSixteenConcurrentWriters) {
  testing::IndexedDB t;
  ASSERT_TRUE(t.ix().EnsureIndices("jobs", {{"byCode", "code", {}, IndexType::Unique}}));
  for (int round = 0; round < 25; ++round) {
    std::atomic<int> ok{0}, refused{0};
    // Holds the writers back until all sixteen exist, so that they really meet on the value.
    std::atomic<bool> go{false};
    std::vector<std::thread> ts;
    for (int w = 0; w < 16; ++w) {
      // w is copied because the loop changes it while threads start; the rest may be referenced,
      // as every thread is joined within the round.
      ts.emplace_back([&, w] {
        while (!go.load()) std::this_thread::yield();
        // Each round has its own code, such as c3, so a winner of an earlier round cannot cause
        // the refusals.
        auto st = t.Upsert("jobs", fmt::format(R"({{"_id":"r{}w{}","code":"c{}"}})", round, w, round));
        if (st) {
          ok++;
        } else {
          EXPECT_NE(st.error().message().find("unique constraint violation"), std::string::npos)
              << st.error().message();
          refused++;
        }
      });
    }
    go = true;
    for (auto& th : ts) th.join();
    EXPECT_EQ(ok.load(), 1) << "round " << round;
    EXPECT_EQ(refused.load(), 15) << "round " << round;
    // The counts come from the writers; this confirms that the index holds a single owner as well.
    EXPECT_EQ(t.ix().GetIndex("jobs", "byCode")->Find(Value(fmt::format("c{}", round)), 0)->size(), 1u);
  }
}

}  // namespace
}  // namespace ostrel::db::index

namespace ostrel::db::index {
namespace {

// A writer of a value that an open transaction has claimed waits for that transaction: it wins
// when the transaction rolls back and is refused when it commits.
TEST(IndexUpkeepTest, UniqueClaimOfAnOpenTransactionIsSettledByItsEnd) {
  testing::IndexedDB t;
  ASSERT_TRUE(t.ix().EnsureIndices("jobs", {{"byCode", "code", {}, IndexType::Unique}}));
  for (bool commit : {false, true}) {
    auto tx = *t.db().Transact(IndexBg());
    auto view = *tx->Collection("jobs");
    // A separate value for each pass: after the rollback the waiting writer keeps K1, which would
    // clash if the second pass used it again.
    std::string code = commit ? "K2" : "K1";
    ASSERT_TRUE(
        view->SetJSON(IndexBg(), nullptr, fmt::format(R"({{"_id":"tx{}","code":"{}"}})", commit, code)));
    std::atomic<bool> finished{false};
    // Plain variable written by the thread, so it may be read only after join.
    base::Status other = base::Ok();
    std::thread w([&] {
      other = t.Upsert("jobs", fmt::format(R"({{"_id":"w{}","code":"{}"}})", commit, code));
      finished = true;
    });
    // Time for the writer to reach the claimed value. A thread that starts late cannot break the
    // check, since finished is then false too.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(finished.load());
    ASSERT_TRUE(commit ? tx->Commit() : tx->Rollback());
    w.join();
    EXPECT_EQ(static_cast<bool>(other), !commit);
    // Whichever side wins, exactly one document owns the value.
    EXPECT_EQ(t.ix().GetIndex("jobs", "byCode")->Find(Value(code), 0)->size(), 1u);
  }
}

}  // namespace
}  // namespace ostrel::db::index

namespace ostrel::db::index {
namespace {

TEST(IndexUpkeepTest, CountModes) {
  testing::IndexedDB t;
  auto c = t.Coll("jobs");
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(t.Upsert("jobs", fmt::format(R"({{"_id":"d{}"}})", i)));
  // Written past the collection handle: the estimate below stays at 10, while the fast count
  // includes this record.
  ASSERT_TRUE(t.engine().Put(IndexBg(), makeDocIdForEngine("jobs", "zexp"),
                             R"({"meta":{"ts":1,"exp":2},"doc":{"_id":"zexp"}})"));
  EXPECT_EQ(*c->Count(IndexBg(), CountMode::Estimated), 10);
  EXPECT_EQ(*c->Count(IndexBg(), CountMode::Fast), 11);   // expired documents too
  EXPECT_EQ(*c->Count(IndexBg(), CountMode::Exact), 10);  // live ones only
  // A collection that has had no writes counts as empty and is no error.
  EXPECT_EQ(*t.Coll("empty")->Count(IndexBg(), CountMode::Estimated), 0);
  struct Case {
    int64_t skip, limit, count;
    bool partial;
  } cases[] = {{0, 100, 10, false}, {2, 3, 3, true}, {8, 3, 2, false}};
  // With ten live documents, skipping 2 and taking 3 leaves more behind, so the result is partial.
  // Skipping 8 leaves only 2, fewer than the limit, and a limit of 100 reaches the end as well.
  for (const auto& k : cases) {
    auto r = c->CountBounded(IndexBg(), k.skip, k.limit);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Count, k.count) << k.skip;
    EXPECT_EQ(r->Partial, k.partial) << k.skip;
  }
  EXPECT_EQ(c->CountBounded(IndexBg(), -1, 1).error().message(), "skip cannot be negative");
  EXPECT_EQ(c->CountBounded(IndexBg(), 0, 0).error().message(), "limit must be greater than zero");
}

}  // namespace
}  // namespace ostrel::db::index
