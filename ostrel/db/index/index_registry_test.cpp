/*
 * Exercises an index registry and the cache in front of it against a store engine, judging results
 * both by what lookups return and by the raw "ix" entries and "im" metadata records left in the
 * store. Documents go in directly or through a batch that the test commits itself, so refusals,
 * pending writes and lock lifetimes can be seen from outside. A threaded case races writers on one
 * unique value, and an engine wrapper that can hold a walk open overlaps a cache load with an
 * invalidation.
 */
#include "ostrel/db/index/index_registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "ostrel/db/compare.h"
#include "ostrel/db/index/index_cache.h"
#include "ostrel/db/index/index_test_util.h"
#include "ostrel/errors.h"

namespace ostrel::db::index {
namespace {

using testing::Doc;
using testing::IndexStore;
using testing::Show;

// Starts with no indexes even when the store already holds metadata records for "jobs", so it also
// serves to write metadata behind the back of another registry or cache. The result is
// dereferenced unchecked, so it needs a non-null engine.
ostrelIndicesPtr Fresh(const EnginePtr& e, IndexEnv env = {}) {
  return *newIndices(e, "jobs", std::move(env));
}

// Runs fn against a new batch and commits only if fn succeeds. On an error it returns before the
// commit, so nothing that fn put in the batch reaches the store.
base::Status Commit(const EnginePtr& e, const std::function<base::Status(EngineBatch&)>& fn) {
  ASSIGN_OR_RETURN(auto b, e->EngineBatch(0));
  RETURN_IF_ERROR(fn(*b));
  return b->Commit(IndexBg());
}

TEST(IndexRegistryTest, EmptyAndListing) {
  IndexStore s;
  auto reg = *loadIndices(s.engine(), "jobs");
  EXPECT_TRUE(reg->IndexList().empty());
  auto q = reg->AllQuerableIndices();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0]->Name(), "_id");
  // With no index registered the call still succeeds and writes no entries; the virtual "_id"
  // index adds none either.
  ASSERT_TRUE(reg->IndexDocument("d1", Doc(R"({"a":1})")));
  EXPECT_TRUE(s.Keys("ix\x1F").empty());
  EXPECT_FALSE(newIndices(nullptr, "jobs"));
  EXPECT_EQ(newIndices(s.engine(), "").error().message(), "collection name cannot be empty");
}

TEST(IndexRegistryTest, UniquePassAndDocumentUpkeep) {
  IndexStore s;
  auto reg = Fresh(s.engine());
  ASSERT_TRUE(reg->Add("byEmail", "email", IndexType::Unique));
  // A compound index passes an empty field and names its fields in the list, where order and
  // direction both count.
  ASSERT_TRUE(reg->addDescription("byAB", "", {{"a", SortOrder::Ascending}, {"b", SortOrder::Descending}},
                                  IndexType::General));
  // The name alone decides: it is refused although both the field and the type differ from the
  // registered index.
  EXPECT_EQ(reg->Add("byEmail", "x", IndexType::General).error().message(),
            "index with name byEmail already exists");
  ASSERT_TRUE(reg->IndexDocument("d1", Doc(R"({"email":"x@y","a":1})")));
  auto dup = reg->IndexDocument("d2", Doc(R"({"email":"x@y","a":2})"));
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), "unique constraint violation for index byEmail: value x@y already exists");
  // The two keys both belong to d1, one for byEmail and one for byAB.
  EXPECT_EQ(s.Keys("ix\x1F").size(), 2u);  // the refused document wrote nothing
  // Indexing d1 again with the value it already holds is no violation, because the unique entry it
  // meets is its own.
  ASSERT_TRUE(reg->IndexDocument("d1", Doc(R"({"email":"x@y","a":1})")));
  ASSERT_TRUE(reg->UpdateDocument("d1", Doc(R"({"email":"x@y","a":1})"), Doc(R"({"email":"x@y","a":3})")));
  auto ab = reg->Get("byAB");
  // A single value given to a compound index matches on its first field, here a. The update must
  // have added the entry for 3 and dropped the one for 1.
  EXPECT_EQ(*ab->Find(Value(3.0), 0), (IDList{"d1"}));
  EXPECT_TRUE(ab->Find(Value(1.0), 0)->empty());

  // Update without an old document for an id that is not stored: indexed as new.
  ASSERT_TRUE(Commit(s.engine(), [&](EngineBatch& b) {
    return reg->UpdateDocumentWithBatch("d9", nullptr, Doc(R"({"email":"n@y","a":9})"), b);
  }));
  EXPECT_EQ(*reg->Get("byEmail")->Find(Value("n@y"), 0), (IDList{"d9"}));

  // Remove without a document: every entry carrying the id goes, pending ones in the batch too.
  ASSERT_TRUE(Commit(s.engine(), [&](EngineBatch& b) -> base::Status {
    // d5 exists only in this uncommitted batch when it is removed below, so the removal has to
    // look at pending writes as well as at the store.
    RETURN_IF_ERROR(reg->IndexDocumentWithBatch("d5", Doc(R"({"email":"p@y","a":5})"), b));
    RETURN_IF_ERROR(reg->RemoveDocumentWithBatch("d9", nullptr, b));
    return reg->RemoveDocumentWithBatch("d5", nullptr, b);
  }));
  for (const auto& k : s.Keys("ix\x1F")) {
    EXPECT_EQ(k.find("d9"), std::string::npos) << Show(k);
    EXPECT_EQ(k.find("d5"), std::string::npos) << Show(k);
  }
  // Only the email and compound entries of d1 are left.
  EXPECT_EQ(s.Keys("ix\x1F").size(), 2u);
}

// Values holding the separator, 0x1D or NUL in each kind of index: each document is found by
// its own value alone (compound keys included), different values never collide in a unique
// index, and the same value is refused there whatever bytes it holds.
TEST(IndexRegistryTest, ValuesWithSeparatorBytesStayApartInEveryIndexKind) {
  using namespace std::string_literals;
  // The s suffix keeps bytes after an embedded NUL, which a plain C string would cut off. The
  // literal with a, b and c is split because a hex escape takes every hex digit that follows:
  // "\x1Fb" would be read as one escape, while "\x1Fs" is fine since s is not a hex digit.
  const std::vector<Value> values = {Value("s"s),
                                     Value("s\x1F"s),
                                     Value("s\x1F\x1F"s),
                                     Value("\x1F"s),
                                     Value("\x1Fs"s),
                                     Value("s\x1Fq"s),
                                     Value("s\x1D"s),
                                     Value("\x1D\x1F"s),
                                     Value("s\0"s),
                                     Value("\0"s),
                                     Value("\0NULL"s),
                                     Value("\0[]"s),
                                     Value("s\x1E"s),
                                     Value("s\x1E\x02"s),
                                     Value(List{}),
                                     Value(Bytes{"b\x1F"s}),
                                     Value("a\x1F"
                                           "b\x1F"
                                           "c"s),
                                     Value(List{Value("l\x1F"s), Value("m"s)})};
  struct Kind {
    const char* name;
    IndexType type;
    bool compound;
  };
  // Compound indexes are general or text indexes.
  for (const Kind& kind :
       {Kind{"unique", IndexType::Unique, false}, Kind{"general", IndexType::General, false},
        Kind{"text", IndexType::Text, false}, Kind{"compound", IndexType::General, true},
        Kind{"compound text", IndexType::Text, true}}) {
    SCOPED_TRACE(kind.name);
    // Each kind gets its own store, so entries of one kind can't satisfy or refuse another.
    IndexStore s;
    auto reg = Fresh(s.engine());
    if (kind.compound) {
      // v comes first so that the lookups below can search by v alone; k is the same in every
      // document and can't tell them apart.
      auto added = reg->addDescription("ix", "", {{"v", SortOrder::Ascending}, {"k", SortOrder::Descending}},
                                       kind.type);
      ASSERT_TRUE(added) << added.error().message();
    } else {
      ASSERT_TRUE(reg->Add("ix", "v", kind.type));
    }
    auto doc = [](const Value& v) { return DocumentMap{{"v", v}, {"k", Value(int64_t{1})}}; };
    auto id = [](size_t i) { return "d\x1F" + std::to_string(i); };  // ids may hold the separator too
    for (size_t i = 0; i < values.size(); ++i) {
      // For the unique kind this loop is also the collision check: two different values that
      // encoded to the same key would make the later document fail here.
      auto st = reg->IndexDocument(id(i), doc(values[i]));
      EXPECT_TRUE(st) << FormatValue(values[i]) << ": " << st.error().message();
    }
    auto index = reg->Get("ix");
    for (size_t i = 0; i < values.size(); ++i) {
      SCOPED_TRACE(FormatValue(values[i]));
      if (values[i].get_if<List>() == nullptr) {  // a list is found by its elements
        // The compound lookup takes a list of leading field values, here just the one for v. The
        // answer must be exactly one id: searching "s" may not also return the documents whose
        // value starts with "s" and a separator byte.
        auto found = index->Find(kind.compound ? Value(List{values[i]}) : values[i], 0);
        ASSERT_TRUE(found);
        EXPECT_EQ(*found, IDList{id(i)});
      }
      if (kind.type != IndexType::Unique) continue;
      // Lists are checked here too, even the empty one, though the lookup above skips them.
      // "other" is refused each time, so it never leaves an entry that could disturb the next
      // value.
      auto dup = reg->IndexDocument("other", doc(values[i]));
      ASSERT_FALSE(dup);
      EXPECT_TRUE(IsUniqueViolation(dup.error())) << dup.error().message();
      // The update path must run the same unique check: moving from "free" to a value that id(i)
      // holds is refused like a new document.
      auto moved = reg->UpdateDocument("other", doc(Value("free"s)), doc(values[i]));
      ASSERT_FALSE(moved);
      EXPECT_TRUE(IsUniqueViolation(moved.error())) << moved.error().message();
    }
  }
}

TEST(IndexRegistryTest, ReplaceRemoveShapesAndTwins) {
  IndexStore s;
  auto reg = Fresh(s.engine());
  ASSERT_TRUE(reg->Add("byA", "a", IndexType::General));
  ASSERT_TRUE(reg->IndexDocument("d1", Doc(R"({"a":"Bob","b":2})")));
  EXPECT_EQ(reg->replaceDescription("nope", "a", {}, IndexType::General).error().message(),
            "index with name nope does not exist");
  // A second single-field index over the same field would share (and lose) its entries.
  auto twin = reg->Add("byA2", "a", IndexType::Unique);
  ASSERT_FALSE(twin);
  EXPECT_EQ(twin.error().message(), "index byA2 cannot share field a with index byA");
  // Moving byA from a to b has to clear the entries under a as well, since entries are keyed by
  // field and not by index name.
  ASSERT_TRUE(reg->replaceDescription("byA", "b", {}, IndexType::General));
  EXPECT_TRUE(s.Keys("ix\x1F"
                     "jobs\x1F"
                     "a\x1F")
                  .empty());
  // The metadata key ends in the field, so a replacement can't just overwrite the record. The old
  // key must go, or a reload would find byA twice.
  EXPECT_EQ(s.Get("im\x1F"
                  "jobs\x1F"
                  "byA\x1F"
                  "a"),
            "<missing>");
  EXPECT_EQ(s.Get("im\x1F"
                  "jobs\x1F"
                  "byA\x1F"
                  "b"),
            R"({"name":"byA","collection":"jobs","field":"b","index_type":0,"version":2})");
  EXPECT_EQ(reg->Get("byA")->Field(), "b");

  // Field b is already indexed by byA, yet this is accepted: compound entries live under
  // "@compound" and not under a field, so the two share nothing.
  ASSERT_TRUE(reg->addDescription("byAB", "", {{"a", SortOrder::Ascending}, {"b", SortOrder::Ascending}},
                                  IndexType::General));
  auto& ab = *reg->Get("byAB");
  EXPECT_TRUE(indexMatchesDescription(
      ab, "byAB", "", {{"a", SortOrder::Ascending}, {"b", SortOrder::Ascending}}, IndexType::General));
  // The same fields in another order make a different index.
  EXPECT_EQ(
      indexMatchesDescription(ab, "byAB", "", {{"b", SortOrder::Ascending}, {"a", SortOrder::Ascending}},
                              IndexType::General)
          .error()
          .message(),
      "index byAB already exists with different compound fields");
  // A changed sort direction on one field is enough for a mismatch.
  EXPECT_FALSE(indexMatchesDescription(
      ab, "byAB", "", {{"a", SortOrder::Ascending}, {"b", SortOrder::Descending}}, IndexType::General));
  EXPECT_EQ(indexMatchesDescription(*reg->Get("byA"), "byA", "c", {}, IndexType::General).error().message(),
            "index byA already exists with different field: b (requested: c)");
  EXPECT_EQ(indexMatchesDescription(*reg->Get("byA"), "byA", "b", {}, IndexType::Text).error().message(),
            "index byA already exists with different type: 0 (requested: 2)");

  // Reloaded from the metadata records.
  auto again = *loadIndices(s.engine(), "jobs");
  EXPECT_EQ(again->IndexList().size(), 2u);
  EXPECT_EQ(indexDescriptionFromIndex(*again->Get("byAB")).Fields.size(), 2u);
  // Removing through the reloaded registry must delete the stored entries too, although another
  // registry object wrote the index.
  ASSERT_TRUE(again->Remove("byAB"));
  EXPECT_TRUE(s.Keys("ix\x1F"
                     "jobs\x1F"
                     "@compound\x1F")
                  .empty());
  EXPECT_FALSE(again->HasIndex("byAB"));
}

TEST(IndexRegistryTest, GetMatchesRebuildAndBuilding) {
  IndexStore s;
  IndexEnv env;
  auto reg = Fresh(s.engine(), env);
  ASSERT_TRUE(reg->Add("byA", "a", IndexType::General));
  ASSERT_TRUE(reg->Add("byB", "b", IndexType::Unique));
  const char* docs[][2] = {
      {"d1", R"({"a":"apple","b":1})"}, {"d2", R"({"a":"apricot","b":2})"}, {"d3", R"({"a":"apple","b":3})"}};
  for (auto& d : docs) {
    // The document is stored as well as indexed because Rebuild works from the stored documents,
    // while IndexDocument is what writes the entries.
    s.PutDoc("jobs", d[0], d[1]);
    ASSERT_TRUE(reg->IndexDocument(d[0], Doc(d[1])));
  }
  EXPECT_EQ(*reg->GetMatches({{"byA", Value("apple")}}), (IDList{"d1", "d3"}));
  // Conditions are combined by intersection: "ap*" matches d1, d2 and d3, the value 2 in byB
  // matches d2, so d2 remains.
  EXPECT_EQ(*reg->GetMatches({{"byA", Value("ap*")}, {"byB", Value(2.0)}}), (IDList{"d2"}));
  EXPECT_EQ(reg->GetMatches({{"zz", Value(1.0)}}).error().message(), "index zz does not exist");

  // Drops one entry directly in the engine, so the index no longer lists d1 under "apple" until
  // the rebuild restores it.
  EXPECT_TRUE(s.engine()->Delete(IndexBg(),
                                 "ix\x1F"
                                 "jobs\x1F"
                                 "a\x1F"
                                 "apple\x1F"
                                 "d1"));
  ASSERT_TRUE(reg->Rebuild());
  EXPECT_EQ(*reg->GetMatches({{"byA", Value("apple")}}), (IDList{"d1", "d3"}));
  // d4 is stored but not indexed, so no write-time check has seen that its b of 3 clashes with d3.
  // Rebuild has to find it and name both documents.
  s.PutDoc("jobs", "d4", R"({"a":"x","b":3})");
  auto r = reg->Rebuild();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "unique constraint violation for index byB: value 3 is used by documents d3 and d4");

  // The registry was given a copy of env, but building is reached through a pointer, so the mark
  // set here is visible to it.
  env.building->Begin("jobs", "byA");
  auto names = [&] {
    std::vector<std::string> n;
    for (auto& i : reg->AllQuerableIndices()) n.push_back(i->Name());
    return n;
  };
  EXPECT_EQ(names(), (std::vector<std::string>{"byB", "_id"}));
  // An index under construction is refused outright, since its entries may be incomplete and a
  // partial answer would look like a full one.
  EXPECT_FALSE(reg->GetMatches({{"byA", Value("x")}}));
  env.building->End("jobs", "byA");
  EXPECT_EQ(names(), (std::vector<std::string>{"byA", "byB", "_id"}));
}

// Writers of different documents with one unique value: each locks the value until its own
// commit, so exactly one commits.
TEST(IndexRegistryTest, UniqueRefusalUnderSixteenConcurrentWriters) {
  IndexStore s;
  auto reg = Fresh(s.engine());
  ASSERT_TRUE(reg->Add("byCode", "code", IndexType::Unique));
  // Each round uses a new code; otherwise the winner of the first round would refuse all sixteen
  // writers in the next.
  for (int round = 0; round < 20; ++round) {
    std::atomic<int> ok{0}, refused{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> ts;
    std::string code = fmt::format("c{}", round);
    for (int w = 0; w < 16; ++w) {
      // w is captured by value because the loop changes it while earlier threads are still
      // running.
      ts.emplace_back([&, w] {
        while (!go.load()) std::this_thread::yield();
        auto b = *s.engine()->EngineBatch(0);
        // Lives until the lambda ends, so the value stays locked past the commit. Released
        // earlier, it would let another writer check the store before this batch is visible there,
        // and both could commit.
        UniqueLockSet hold;
        std::string id = fmt::format("r{}w{}", round, w);
        auto st = reg->IndexDocumentWithBatch(id, Doc(fmt::format(R"({{"code":"{}"}})", code)), *b, &hold);
        if (!st) {
          // The message matters: a loser must fail because the value is taken, not through some
          // other error.
          EXPECT_NE(st.error().message().find("unique constraint violation"), std::string::npos);
          refused++;
          (void)b->Rollback();
          return;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));  // widen the window before commit
        ASSERT_TRUE(b->Commit(IndexBg()));
        ok++;
      });
    }
    // Opens the gate only after all sixteen threads exist, so that they compete for the value
    // instead of running one after another.
    go = true;
    for (auto& t : ts) t.join();
    EXPECT_EQ(ok.load(), 1) << round;
    EXPECT_EQ(refused.load(), 15) << round;
    EXPECT_EQ(reg->Get("byCode")->Find(Value(code), 0)->size(), 1u);
  }
}

// An engine that holds metadata walks until released, to overlap a load with an invalidation.
class PausingEngine final : public Engine {
 public:
  explicit PausingEngine(EnginePtr e) : e_(std::move(e)) {}
  // The test and Iterate share this state under mu. The test sets pause; Iterate sets paused once
  // its walk is done and does not clear it, so one engine supports a single pause and release.
  std::mutex mu;
  std::condition_variable cv;
  bool pause = false, paused = false;

  base::Status Iterate(const base::ContextPtr& c, std::string_view f, std::string_view t,
                       const IterateFn& fn) override {
    // The walk reads the store first, then waits: what it loaded is then older than the store.
    auto st = e_->Iterate(c, f, t, fn);
    std::unique_lock lk(mu);
    if (pause) {
      paused = true;
      // One condition variable serves both directions: this wakes the test waiting for paused, and
      // the test later wakes this thread after clearing pause. The wait below gives up mu, without
      // which the test could not clear it.
      cv.notify_all();
      cv.wait(lk, [&] { return !pause; });
    }
    return st;
  }
  base::Status Backup(const base::ContextPtr& c, Writer& o) override { return e_->Backup(c, o); }
  // Not passed on, so closing the wrapper leaves the wrapped engine open for the store it came
  // from.
  base::Status Close() override { return base::Ok(); }
  base::Status Compact() override { return e_->Compact(); }
  base::Status Delete(const base::ContextPtr& c, std::string_view k) override { return e_->Delete(c, k); }
  base::Result<int64_t> DeleteRange(const base::ContextPtr& c, std::string_view f,
                                    std::string_view t) override {
    return e_->DeleteRange(c, f, t);
  }
  base::Result<EngineBatchPtr> EngineBatch(int n) override { return e_->EngineBatch(n); }
  base::Result<bool> Exists(const base::ContextPtr& c, std::string_view k) override {
    return e_->Exists(c, k);
  }
  base::Result<std::string> Get(const base::ContextPtr& c, std::string_view k) override {
    return e_->Get(c, k);
  }
  base::Result<std::unique_ptr<StoreIterator>> GetRawIterator(std::string_view f,
                                                              std::string_view t) override {
    return e_->GetRawIterator(f, t);
  }
  base::Status IterateReverse(const base::ContextPtr& c, std::string_view t, std::string_view f,
                              const IterateFn& fn) override {
    return e_->IterateReverse(c, t, f, fn);
  }
  base::Status Put(const base::ContextPtr& c, std::string_view k, std::string_view v) override {
    return e_->Put(c, k, v);
  }
  base::Status Restore(const base::ContextPtr& c, Reader& in) override { return e_->Restore(c, in); }
  base::Result<std::unique_ptr<StoreSnapshot>> Snapshot() override { return e_->Snapshot(); }
  base::Result<EngineStats> Stats() override { return e_->Stats(); }

 private:
  EnginePtr e_;
};

TEST(IndexCacheTest, LoadsOnceInvalidatesAndNeverKeepsAStaleLoad) {
  IndexStore s;
  auto engine = std::make_shared<PausingEngine>(s.engine());
  indexCache cache(engine);
  auto first = cache.get("jobs");
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->IndexList().empty());
  EXPECT_EQ(cache.get("jobs"), first);
  // Adds the index through a separate registry, so the store changes without the cache being told.
  ASSERT_TRUE(Fresh(s.engine())->Add("byA", "a", IndexType::General));
  EXPECT_TRUE(cache.get("jobs")->IndexList().empty());  // still the cached one
  cache.invalidate("jobs");
  auto second = cache.get("jobs");
  EXPECT_NE(second, first);
  EXPECT_EQ(second->IndexList().size(), 1u);
  // Invalidation replaces what the cache hands out next; a registry someone already holds keeps
  // its old contents.
  EXPECT_TRUE(first->IndexList().empty());

  // A load that overlaps an invalidation is handed out but not cached.
  cache.invalidateAll();
  {
    std::lock_guard lk(engine->mu);
    engine->pause = true;
  }
  std::thread loader([&] { EXPECT_TRUE(cache.get("jobs")); });
  {
    std::unique_lock lk(engine->mu);
    // Once paused is set, the loader has read the metadata, which lists only byA, but has not yet
    // returned it to the cache.
    engine->cv.wait(lk, [&] { return engine->paused; });
  }
  // Writes through the store's own engine and not the pausing one, so this thread can't get stuck
  // in a held walk.
  ASSERT_TRUE(Fresh(s.engine())->Add("byB", "b", IndexType::General));
  cache.invalidate("jobs");
  {
    std::lock_guard lk(engine->mu);
    engine->pause = false;
  }
  engine->cv.notify_all();
  loader.join();
  // A count of 1 would mean that the loader's outdated registry had been cached after the
  // invalidation; 2 shows a new load that sees byA and byB.
  EXPECT_EQ(cache.get("jobs")->IndexList().size(), 2u);

  // Metadata that does not decode: nothing, every time, and nothing cached.
  ASSERT_TRUE(s.engine()->Put(IndexBg(),
                              "im\x1F"
                              "bad\x1F"
                              "x\x1F"
                              "y",
                              "not json"));
  EXPECT_FALSE(cache.get("bad"));
  // Finding nothing here shows that the failed load above left no empty or half-filled registry
  // behind.
  EXPECT_FALSE(cache.getCached("bad"));
  EXPECT_FALSE(cache.getOrError("bad"));
}

}  // namespace
}  // namespace ostrel::db::index
