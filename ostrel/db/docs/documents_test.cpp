/*
 * Runs document collections against a database opened in a temporary directory and checks an
 * outcome from several sides: what the collection reads back, which raw keys the engine holds, and
 * what the live counter says. A write that touches one of these without the others shows up as a
 * mismatch. Tests on the shared fixture drive expiry by hand: they write with a short TTL, sleep
 * past it, then call the sweep and check how many documents it removed. The worker tests open
 * databases of their own, since they need a cleanup interval and control over when the database
 * closes. The threaded tests count failures in atomics and judge the store only after joining
 * their threads.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "ostrel/db/db_support.h"
#include "ostrel/db/docs/db_test_util.h"
#include "ostrel/db/docs/transaction.h"
#include "ostrel/errors.h"

namespace ostrel::db::docs {
namespace {

using namespace std::chrono_literals;
using testing::Bg;
using testing::OpenDB;
using testing::TempDir;

// Gives a test its own directory, an open database and the collection "users". Counts in the tests
// therefore start from zero, and a test may use any id without meeting another test's documents.
class Docs : public ::testing::Test {
 protected:
  void SetUp() override {
    // The ASSERT lines make a failed open end the test here: googletest skips the test body after
    // a fatal failure in SetUp, so bodies use db_ and users_ without checking them.
    db_ = OpenDB(dir_.path());
    ASSERT_TRUE(db_);
    auto c = db_->Collection("users");
    ASSERT_TRUE(c);
    users_ = *c;
  }
  void TearDown() override {
    // TearDown runs even when SetUp failed, so db_ may still be null.
    if (db_) {
      ASSERT_TRUE(db_->Close(base::Background()));
    }
  }
  // Every key of a family prefix.
  std::vector<std::string> Keys(std::string_view prefix) {
    std::vector<std::string> out;
    (void)db_->engine()->Iterate(Bg(), prefix, PrefixEnd(prefix),
                                 [&](std::string_view k, std::string_view) -> base::Result<bool> {
                                   // Copied into an owning string, so the list does not depend on
                                   // the view handed to the callback.
                                   out.emplace_back(k);
                                   // True asks for the next key; the counts in the tests rely on
                                   // the scan reaching the end of the prefix.
                                   return true;
                                 });
    return out;
  }
  // Counts raw document keys in the engine, without going through the collection or the counter.
  // An expired document that no sweep has removed yet is still included.
  int64_t StoredCount(const std::string& coll) {
    return static_cast<int64_t>(Keys(CollDocPrefix(coll)).size());
  }

  // Declared first, so destroyed last: the directory object outlives the database and collection
  // handles that work in it.
  TempDir dir_;
  std::shared_ptr<DatabaseImpl> db_;
  CollectionExPtr users_;
};

TEST_F(Docs, WriteModesAndIdNormalisation) {
  auto id = users_->InsertJSON(Bg(), R"({"name":"x"})");
  ASSERT_TRUE(id);
  // With no _id in the body, the store makes one of 27 characters and returns it; the read below
  // finds the document under that id.
  EXPECT_EQ(id->size(), 27u);
  auto doc = users_->Get(Bg(), *id, nullptr);
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)->ID(), *id);

  // A numeric _id is not turned into the text "42". The insert still succeeds, under a different
  // id.
  auto numeric = users_->InsertJSON(Bg(), R"({"_id":42,"v":1})");
  ASSERT_TRUE(numeric);
  EXPECT_NE(*numeric, "42");

  auto dup = users_->InsertJSON(Bg(), R"({"_id":"k1"})");
  ASSERT_TRUE(dup);
  auto again = users_->InsertJSON(Bg(), R"({"_id":"k1"})");
  ASSERT_FALSE(again);
  EXPECT_TRUE(IsError(again.error(), ErrAlreadyExists));
  auto missing = users_->UpdateJSON(Bg(), R"({"_id":"nope"})");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsError(missing.error(), ErrNotExists));
  // An update without an id has nothing to match, and reports the same error as one whose id is
  // not stored.
  auto no_id_update = users_->UpdateJSON(Bg(), R"({"a":1})");
  ASSERT_FALSE(no_id_update);
  EXPECT_TRUE(IsError(no_id_update.error(), ErrNotExists));
  EXPECT_TRUE(users_->UpsertJSON(Bg(), R"({"_id":"k1","v":2})"));
  EXPECT_TRUE(users_->UpsertJSON(Bg(), R"({"_id":"k2","v":3})"));
  auto invalid = users_->UpsertJSON(Bg(), R"({"_id":"k3",)");
  EXPECT_FALSE(invalid);
  // The four are the generated id, the numeric case, k1 and k2. The refused insert, both failed
  // updates and the unparsable upsert add nothing, and the upsert of k1 replaces a document rather
  // than adding one.
  EXPECT_EQ(db_->counters().Value("users"), 4);
  EXPECT_EQ(StoredCount("users"), 4);

  auto json = users_->GetJSON(Bg(), "k1", nullptr);
  ASSERT_TRUE(json);
  EXPECT_EQ(*json, R"({"_id":"k1","v":2})");
  // Reads report an absent id as ErrNotFound, while the updates above report ErrNotExists. Callers
  // that compare errors must not mix the two.
  auto exists = users_->Exists(Bg(), "k9");
  ASSERT_FALSE(exists);
  EXPECT_TRUE(IsError(exists.error(), ErrNotFound));
  // Reads the record as the engine holds it: an envelope with the metadata first, opening with the
  // timestamp, and the body last. Code that searches the raw bytes depends on this order.
  auto stored = db_->engine()->Get(Bg(), DocKey("users", "k1"));
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->starts_with(R"({"meta":{"ts":)"));
  EXPECT_TRUE(stored->ends_with(R"(,"doc":{"_id":"k1","v":2}})"));
}

// Bodies are stored compact; white space inside strings and bytes of UTF-8 stay as they are.
TEST_F(Docs, StoredBodiesAreCompact) {
  // Each pair is a text as written and the body expected back. The first four vary white space
  // outside strings: after commas, at either end, around a colon. The last two must come back byte
  // for byte.
  const struct {
    std::string in, stored;
  } cases[] = {
      {R"({"_id":"w1", "v":1})", R"({"_id":"w1","v":1})"},
      {"{\"_id\":\"w2\",\"v\":[1,2]}\n", R"({"_id":"w2","v":[1,2]})"},
      {"\t{\"_id\":\"w3\"}", R"({"_id":"w3"})"},
      {"{\"_id\":\"w4\",\r\n\"a\":{\"b\" :\ttrue}}", R"({"_id":"w4","a":{"b":true}})"},
      {R"({"_id":"w5","t":"a b  c"})", R"({"_id":"w5","t":"a b  c"})"},
      {"{\"_id\":\"w6\",\"t\":\"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xe2\x82\xac\"}",
       "{\"_id\":\"w6\",\"t\":\"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xe2\x82\xac\"}"},
  };
  for (const auto& c : cases) {
    auto id = users_->InsertJSON(Bg(), c.in);
    ASSERT_TRUE(id) << c.in;
    auto json = users_->GetJSON(Bg(), *id, nullptr);
    ASSERT_TRUE(json) << c.in;
    EXPECT_EQ(*json, c.stored) << c.in;
  }
}

TEST_F(Docs, ExtendedMetadataAndDeletes) {
  auto opts = SetOpt();
  opts->WithExtMetaJSON(R"({"by":"me"})");
  ASSERT_TRUE(users_->SetJSON(Bg(), opts, R"({"_id":"e1"})"));
  EXPECT_EQ((*users_->Get(Bg(), "e1", nullptr))->ExtendedMetadata(), R"({"by":"me"})");
  // The same options object is used again, so this also shows that text which is not JSON clears
  // the earlier value: e2 reads back empty, not with the metadata of e1. The write itself still
  // succeeds.
  opts->WithExtMetaJSON("not json");
  ASSERT_TRUE(users_->SetJSON(Bg(), opts, R"({"_id":"e2"})"));
  EXPECT_EQ((*users_->Get(Bg(), "e2", nullptr))->ExtendedMetadata(), "");

  // Deleting an id that is not stored is a success and leaves the counter at 2.
  EXPECT_TRUE(users_->Delete(Bg(), "missing"));
  EXPECT_EQ(db_->counters().Value("users"), 2);
  // One id is unknown and e1 comes twice, yet only one document goes, so the counter falls from 2
  // to 1. Counting per given id would take it too low.
  EXPECT_TRUE(users_->DeleteMany(Bg(), {"e1", "zz", "e1"}));
  EXPECT_EQ(db_->counters().Value("users"), 1);
  EXPECT_FALSE(users_->Exists(Bg(), "e1"));
}

TEST_F(Docs, SetManyIsAllOrNothing) {
  ASSERT_TRUE(users_->InsertJSON(Bg(), R"({"_id":"b"})"));
  // The stored id sits in the middle, so "a" comes before the conflict and "c" after it. Checking
  // both shows that nothing is kept from either side.
  auto r = users_->InsertManyJSON(Bg(), {R"({"_id":"a"})", R"({"_id":"b"})", R"({"_id":"c"})"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsError(r.error(), ErrAlreadyExists));
  EXPECT_FALSE(users_->Exists(Bg(), "a"));
  EXPECT_FALSE(users_->Exists(Bg(), "c"));
  EXPECT_EQ(db_->counters().Value("users"), 1);
  // An id given twice in one call: absent from the store, but staged by its first occurrence.
  auto twice = users_->InsertManyJSON(Bg(), {R"({"_id":"d1"})", R"({"_id":"d2"})", R"({"_id":"d1"})"});
  ASSERT_FALSE(twice);
  EXPECT_TRUE(IsError(twice.error(), ErrAlreadyExists));
  EXPECT_FALSE(users_->Exists(Bg(), "d1"));
  EXPECT_FALSE(users_->Exists(Bg(), "d2"));
  EXPECT_EQ(db_->counters().Value("users"), 1);

  // The result has one id per given body, repeats included, but x is counted once: b, x and y make
  // 3. The later body of x is the one that stays.
  auto ok = users_->UpsertManyJSON(Bg(), {R"({"_id":"x","n":1})", R"({"_id":"x","n":2})", R"({"_id":"y"})"});
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (IDs{"x", "x", "y"}));
  EXPECT_EQ(db_->counters().Value("users"), 3);
  EXPECT_EQ(*users_->GetJSON(Bg(), "x", nullptr), R"({"_id":"x","n":2})");

  std::vector<std::string> many;
  // Doubled braces are how fmt writes a literal brace, so i = 7 gives {"_id":"m0007"}. The 1000
  // new ids on top of the 3 stored ones give 1003.
  for (int i = 0; i < 1000; ++i) many.push_back(fmt::format(R"({{"_id":"m{:04}"}})", i));
  ASSERT_TRUE(users_->InsertManyJSON(Bg(), many));
  EXPECT_EQ(db_->counters().Value("users"), 1003);
}

// The bulk update and upsert forms, from values and from texts: an update of an id that is not
// stored fails the whole call and writes nothing; an upsert writes new and stored ids alike.
TEST_F(Docs, BulkUpdatesAndUpsertsAreAllOrNothing) {
  ASSERT_TRUE(users_->InsertJSON(Bg(), R"({"_id":"a","v":0})"));
  ASSERT_TRUE(users_->InsertJSON(Bg(), R"({"_id":"b","v":0})"));
  using Write = std::function<base::Result<IDs>(const JsonTexts&)>;
  // Parses the texts, so that one set of bodies can drive both the form taking values and the form
  // taking texts.
  const auto values = [](const JsonTexts& texts) {
    JsonValues out;
    for (const auto& t : texts) out.push_back(nakku::Json::parse(t));
    return out;
  };
  const struct {
    const char* name;
    Write write;
  } updates[] = {
      {"UpdateMany", [&](const JsonTexts& t) { return users_->UpdateMany(Bg(), values(t)); }},
      {"UpdateManyJSON", [&](const JsonTexts& t) { return users_->UpdateManyJSON(Bg(), t); }},
  };
  for (const auto& u : updates) {
    SCOPED_TRACE(u.name);
    // The stored id comes first and the unknown one second, so a call that wrote as it went would
    // already have changed "a" to v 1 when it failed.
    auto missing = u.write({R"({"_id":"a","v":1})", R"({"_id":"nope","v":1})"});
    ASSERT_FALSE(missing);
    EXPECT_TRUE(IsError(missing.error(), ErrNotExists));
    EXPECT_EQ(*users_->GetJSON(Bg(), "a", nullptr), R"({"_id":"a","v":0})");
    EXPECT_FALSE(users_->Exists(Bg(), "nope"));

    // The ids are given in the order b, a, to show that the result follows the order of the call
    // and not the order of the keys.
    auto ok = u.write({R"({"_id":"b","v":2})", R"({"_id":"a","v":2})"});
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, (IDs{"b", "a"}));
    EXPECT_EQ(*users_->GetJSON(Bg(), "a", nullptr), R"({"_id":"a","v":2})");
    EXPECT_EQ(db_->counters().Value("users"), 2);
    // Puts "a" back to v 0, because the next form runs against the same documents and expects that
    // body after its own failed call.
    ASSERT_TRUE(users_->UpdateJSON(Bg(), R"({"_id":"a","v":0})"));
  }

  // One stored id and one new one in a single call: "a" is replaced, "c" is added, and with "b"
  // the count becomes 3.
  auto up = users_->UpsertMany(Bg(), values({R"({"_id":"a","v":3})", R"({"_id":"c","v":3})"}));
  ASSERT_TRUE(up);
  EXPECT_EQ(*up, (IDs{"a", "c"}));
  EXPECT_EQ(*users_->GetJSON(Bg(), "a", nullptr), R"({"_id":"a","v":3})");
  EXPECT_EQ(*users_->GetJSON(Bg(), "c", nullptr), R"({"_id":"c","v":3})");
  EXPECT_EQ(db_->counters().Value("users"), 3);
  EXPECT_EQ(StoredCount("users"), 3);
}

// A bulk write keeps each document's index entries and TTL records as single writes do: new
// documents, a stored one rewritten (its old entry goes), and one given twice in the call
// (its last version counts).
TEST_F(Docs, SetManyKeepsIndexEntriesAndTtlRecordsOfEachDocument) {
  ASSERT_TRUE(users_->EnsureIndices({IndexDescription{"byAge", "age", {}, IndexType::General}}));
  ASSERT_TRUE(users_->InsertJSON(Bg(), R"({"_id":"old","age":1})"));
  // Measured from one stored document instead of written as a number, so the checks below hold
  // however many entries the index keeps for a document.
  const size_t per_doc = Keys("ix\x1F").size();
  ASSERT_GT(per_doc, 0u);
  auto hour = SetOpt();
  hour->WithTTL(1h);
  // Covers three cases in one call: "b" is new, "old" is stored with age 1 and moves to 5, and "a"
  // is staged with age 5 and then replaced by age 6 before anything is committed.
  auto ids = users_->SetManyJSON(Bg(), hour,
                                 {R"({"_id":"a","age":5})", R"({"_id":"old","age":5})", R"({"_id":"b","age":5})",
                                  R"({"_id":"a","age":6})"});
  ASSERT_TRUE(ids) << ids.error().message();
  EXPECT_EQ(db_->counters().Value("users"), 3);
  const auto entries = Keys("ix\x1F");
  // Three documents remain, so a leftover entry for the old age of "old" or the first version of
  // "a" would push the total above this.
  EXPECT_EQ(entries.size(), 3 * per_doc);
  // Matches on the end of the key. The separator in front of the id keeps "a" from also matching a
  // longer id that ends in a.
  auto entries_of = [&](std::string_view id) {
    return std::count_if(entries.begin(), entries.end(), [&](const std::string& k) { return k.ends_with(id); });
  };
  // Entries end with the document id: two for "old" would mean its first version's stayed.
  EXPECT_EQ(entries_of("\x1F" "a"), static_cast<long>(per_doc));
  // The literal is split because a hex escape takes in all hex digits that follow: "\x1Fb" would
  // be read as one escape, not as the separator and then the letter b.
  EXPECT_EQ(entries_of("\x1F" "b"), static_cast<long>(per_doc));
  EXPECT_EQ(entries_of("\x1F" "old"), static_cast<long>(per_doc));
  // Each of the two TTL key families holds one record per document. The document given twice
  // leaves one in each, not two.
  EXPECT_EQ(Keys("t\x1F").size(), 3u);
  EXPECT_EQ(Keys("z\x1F").size(), 3u);
  for (const char* id : {"a", "b", "old"}) {
    auto doc = users_->Get(Bg(), id, nullptr);
    ASSERT_TRUE(doc) << id;
    EXPECT_GT((*doc)->Metadata().Expiration, 0) << id;
  }
  EXPECT_EQ(*users_->GetJSON(Bg(), "a", nullptr), R"({"_id":"a","age":6})");
}

// A bulk insert stores each body as single inserts do (compacted, an id added where it has
// none), in the same record form, with TTL records that point at each other and counts; the
// sweep finds and removes documents it wrote with a short TTL.
TEST_F(Docs, BulkInsertStoresWhatSingleInsertsStore) {
  const std::vector<std::string> bodies = {
      R"({"_id":"c1","v":1})",
      "{\"_id\":\"w1\",\r\n\"a\":{\"b\" :\ttrue}}",
      R"({"name":"no id"})",
      R"({"_id":42,"v":2})",
      "{\"_id\":\"u1\",\"t\":\"\xc3\xa9 \xe2\x82\xac\"}",
  };
  // Each pass uses its own pair of collections, so Insert mode meets no ids left by the pass
  // before.
  for (bool ttl : {false, true}) {
    SCOPED_TRACE(ttl ? "with TTL" : "without TTL");
    auto opts = SetOpt();
    opts->WithMode(SetMode::Insert);
    if (ttl) opts->WithTTL(1h);
    const std::string bulk_name = ttl ? "bulk-ttl" : "bulk";
    auto single = *db_->Collection(ttl ? "single-ttl" : "single");
    auto bulk = *db_->Collection(bulk_name);
    std::vector<std::string> single_ids;
    // The single inserts are the reference: the bulk results below are compared with what these
    // calls stored, not with texts written out by hand.
    for (const auto& b : bodies) single_ids.push_back(single->SetJSON(Bg(), opts, b).value());
    auto bulk_ids = bulk->SetManyJSON(Bg(), opts, bodies);
    ASSERT_TRUE(bulk_ids) << bulk_ids.error().message();
    ASSERT_EQ(bulk_ids->size(), bodies.size());
    EXPECT_EQ(db_->counters().Value(bulk_name), static_cast<int64_t>(bodies.size()));
    for (size_t i = 0; i < bodies.size(); ++i) {
      const std::string& id = (*bulk_ids)[i];
      // Ids made by the store differ between the two collections, so the id in the reference body
      // is swapped for the bulk one before comparing. For c1 the ids are equal and nothing is
      // replaced; for the body without an id they differ and the first occurrence is changed.
      std::string want = single->GetJSON(Bg(), single_ids[i], nullptr).value();
      if (const size_t at = want.find(single_ids[i]); single_ids[i] != id && at != std::string::npos)
        want.replace(at, single_ids[i].size(), id);
      auto json = bulk->GetJSON(Bg(), id, nullptr);
      ASSERT_TRUE(json) << bodies[i];
      EXPECT_EQ(*json, want) << bodies[i];
      const std::string key = DocKey(bulk_name, id);
      auto stored = db_->engine()->Get(Bg(), key);
      ASSERT_TRUE(stored);
      EXPECT_TRUE(stored->starts_with(R"({"meta":{"ts":)")) << *stored;
      // The brace before "doc" closes the metadata, so this pins down both the body and its place
      // right after the metadata.
      EXPECT_TRUE(stored->ends_with(R"(},"doc":)" + want + "}")) << *stored;
      EXPECT_EQ((*bulk->Get(Bg(), id, nullptr))->Metadata().Expiration > 0, ttl);
      // The record under TtlMetaKey holds the key of a second record, whose value is the document
      // key again. Following both links must lead back to the start; without a TTL the first link
      // must be absent.
      auto data_key = db_->engine()->Get(Bg(), TtlMetaKey(key));
      EXPECT_EQ(data_key.has_value(), ttl);
      if (data_key) {
        EXPECT_EQ(db_->engine()->Get(Bg(), *data_key).value_or(""), key);
      }
    }
  }
  // The collections above hold documents with an hour to live, so the sweep must tell those apart
  // from these three and return 3.
  auto brief = SetOpt();
  brief->WithMode(SetMode::Insert);
  brief->WithTTL(50ms);
  ASSERT_TRUE(users_->SetManyJSON(Bg(), brief, {R"({"_id":"e1"})", R"({"_id":"e2"})", R"({"_id":"e3"})"}));
  EXPECT_EQ(db_->counters().Value("users"), 3);
  std::this_thread::sleep_for(120ms);
  EXPECT_EQ(db_->CleanupExpiredDocumentsPaced(100, 250us), 3);
  EXPECT_EQ(StoredCount("users"), 0);
  EXPECT_EQ(db_->counters().Value("users"), 0);
  EXPECT_EQ(Keys("z\x1F").size(), 2 * bodies.size());  // the single and bulk hour-long ones
}

// A bulk insert that fails writes nothing, whichever way it fails: no document, no TTL record,
// the counter and an already cached document as they were.
TEST_F(Docs, FailedBulkInsertLeavesStoreCacheAndCounterAsTheyWere) {
  ASSERT_TRUE(users_->InsertJSON(Bg(), R"({"_id":"kept","v":1})"));
  ASSERT_TRUE(users_->Get(Bg(), "kept", nullptr));  // read once: cached
  // Cancelled before any case runs, so the last case hands the bulk insert a context that has
  // already ended.
  auto [ended, cancel] = base::Context::WithCancel(Bg());
  cancel();
  const struct {
    const char* name;
    base::ContextPtr ctx;
    std::vector<std::string> bodies;
    const base::Error* want;  // null: any error
  } cases[] = {
      {"stored id in the middle", Bg(), {R"({"_id":"n1"})", R"({"_id":"kept","v":2})", R"({"_id":"n2"})"},
       &ErrAlreadyExists},
      {"id given twice", Bg(), {R"({"_id":"n1"})", R"({"_id":"n2"})", R"({"_id":"n1","v":3})"}, &ErrAlreadyExists},
      {"body not JSON in the middle", Bg(), {R"({"_id":"n1"})", R"({"_id":"n2",)", R"({"_id":"n3"})"}, nullptr},
      {"ended context", ended, {R"({"_id":"n1"})", R"({"_id":"n2"})"}, &base::Canceled},
  };
  // The TTL makes a leftover write easier to see. "kept" was stored without one, so any key in the
  // two TTL families must come from a call that failed.
  auto hour = SetOpt();
  hour->WithMode(SetMode::Insert);
  hour->WithTTL(1h);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = users_->SetManyJSON(c.ctx, hour, c.bodies);
    ASSERT_FALSE(r);
    // The body that is not JSON only has to fail; its error is not pinned down.
    if (c.want) {
      EXPECT_TRUE(IsError(r.error(), *c.want)) << r.error().message();
    }
    EXPECT_EQ(StoredCount("users"), 1);
    EXPECT_TRUE(Keys("t\x1F").empty());
    EXPECT_TRUE(Keys("z\x1F").empty());
    EXPECT_EQ(db_->counters().Value("users"), 1);
    // "kept" was cached before the loop and one case offers v 2 for it, so this read would show a
    // cache entry changed by a call that did not commit.
    EXPECT_EQ(users_->GetJSON(Bg(), "kept", nullptr).value_or(""), R"({"_id":"kept","v":1})");
  }
}

// Bulk inserts racing over shared ids: each id is stored once, by a call that succeeded, and a
// call that failed stored none of its documents.
TEST_F(Docs, RacingBulkInsertsOfSharedIdsStoreEachIdOnceAllOrNothing) {
  // The 240 calls pick 40 of 800 ids each, which is 9600 picks, so clashes are certain. As the
  // winners cannot share ids, at most 800 / 40 = 20 calls can succeed.
  constexpr int kThreads = 8, kCalls = 30, kPerCall = 40, kIds = 800;
  std::mutex mu;
  std::map<std::string, std::vector<std::string>> won;  // call tag -> its ids
  std::atomic<int> other_errors{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Seeded with the thread number, so the ids picked are the same on each run; only the order
      // in which the threads meet varies.
      std::mt19937 rng(static_cast<unsigned>(t));
      for (int c = 0; c < kCalls; ++c) {
        const std::string tag = fmt::format("t{}c{}", t, c);
        // A set keeps the ids within one call distinct. ErrAlreadyExists can then only come from
        // another call, not from a repeat in the same list.
        std::set<int> picks;
        while (picks.size() < kPerCall) picks.insert(static_cast<int>(rng() % kIds));
        std::vector<std::string> ids, bodies;
        for (int p : picks) {
          ids.push_back(fmt::format("d{}", p));
          bodies.push_back(fmt::format(R"({{"_id":"d{}","by":"{}"}})", p, tag));
        }
        auto r = users_->InsertManyJSON(Bg(), bodies);
        if (r) {
          // The map is shared by the threads, so entries go in under the mutex. It is read without
          // the lock further down, after the joins.
          std::lock_guard lk(mu);
          won[tag] = ids;
        } else if (!IsError(r.error(), ErrAlreadyExists)) {
          ++other_errors;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(other_errors.load(), 0);
  int64_t total = 0;
  for (const auto& [tag, ids] : won) {
    for (const auto& id : ids) {
      // The body names the call that wrote it. If two calls had both reported success for one id,
      // the body could match only one tag and the other check would fail.
      EXPECT_EQ(users_->GetJSON(Bg(), id, nullptr).value_or(""), fmt::format(R"({{"_id":"{}","by":"{}"}})", id, tag));
    }
    total += static_cast<int64_t>(ids.size());
  }
  // More than one winner is required, so that the comparison covers calls that really did share
  // the store.
  EXPECT_GT(won.size(), 1u);
  // Sums the ids of the winning calls. A document left by a failed call would make the store
  // larger than this total.
  EXPECT_EQ(StoredCount("users"), total);
  EXPECT_EQ(db_->counters().Value("users"), total);
}

// A document that was read (so cached) and then removed, whichever way, reads as its new body
// from the first read after a bulk insert brings it back.
TEST_F(Docs, BulkInsertAfterARemovalReadsTheNewBody) {
  const std::vector<std::string> ids = {"a", "b", "c"};
  // Puts the round number in the body, so that an old body and a new one under the same id can be
  // told apart.
  auto bodies = [&](int round) {
    std::vector<std::string> out;
    for (const auto& id : ids) out.push_back(fmt::format(R"({{"_id":"{}","round":{}}})", id, round));
    return out;
  };
  auto brief = SetOpt();
  brief->WithMode(SetMode::Insert);
  brief->WithTTL(50ms);
  const struct {
    const char* name;
    bool expiring;  // the old documents are written with a short TTL
    std::function<void()> remove;
  } cases[] = {
      {"delete", false, [&] { ASSERT_TRUE(users_->Delete(Bg(), "a")); ASSERT_TRUE(users_->DeleteMany(Bg(), {"b", "c"})); }},
      {"transaction", false,
       [&] {
         auto tx = *db_->Transact(Bg());
         auto view = *tx->Collection("users");
         for (const auto& id : ids) ASSERT_TRUE(view->Delete(Bg(), id));
         ASSERT_TRUE(tx->Commit());
       }},
      {"expired and swept", true,
       [&] {
         std::this_thread::sleep_for(120ms);
         EXPECT_EQ(db_->CleanupExpiredDocumentsPaced(100, 250us), 3);
       }},
      {"collection dropped", false,
       [&] {
         ASSERT_TRUE(db_->DropCollection("users"));
         // The collection is fetched again after the drop, so the rest of the case works on the
         // new one and not through the old handle.
         users_ = *db_->Collection("users");
       }},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The round goes up twice per case: the first case writes 1 and then 2, the second 3 and then
    // 4. No body is repeated, so a stale one cannot pass for a fresh one.
    const auto old = bodies(++round);
    ASSERT_TRUE(c.expiring ? users_->SetManyJSON(Bg(), brief, old) : users_->InsertManyJSON(Bg(), old));
    // Besides checking the bodies, these reads put the old documents in the cache, which is the
    // state the removal has to deal with.
    for (size_t i = 0; i < ids.size(); ++i) ASSERT_EQ(users_->GetJSON(Bg(), ids[i], nullptr).value_or(""), old[i]);
    c.remove();
    // A failed ASSERT inside remove leaves only that lambda and not the test, so the removal is
    // checked here before the new bodies go in.
    for (const auto& id : ids) ASSERT_FALSE(users_->Exists(Bg(), id)) << id;
    const auto fresh = bodies(++round);
    ASSERT_TRUE(users_->InsertManyJSON(Bg(), fresh));
    for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(users_->GetJSON(Bg(), ids[i], nullptr).value_or(""), fresh[i]);
    // Empties the collection, because the next case inserts the same ids and would otherwise fail
    // with ErrAlreadyExists.
    ASSERT_TRUE(users_->DeleteMany(Bg(), ids));
  }
}

// Readers racing a writer that bulk-inserts a set of documents, reads them and deletes them,
// round after round with a new body each round: once a round's insert has returned, no read
// hands out an earlier round's body.
TEST_F(Docs, ReadsRacingBulkInsertsNeverSeeAnEarlierRound) {
  constexpr int kRounds = 100, kIds = 40, kReaders = 4;
  std::vector<std::string> ids;
  for (int i = 0; i < kIds; ++i) ids.push_back(fmt::format("d{}", i));
  std::atomic<int> inserted{0};  // the last round whose insert has returned
  std::atomic<bool> stop{false};
  std::atomic<int> stale{0}, found{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&, r] {
      std::mt19937 rng(static_cast<unsigned>(r));
      while (!stop.load()) {
        // Loaded before the read, and the order matters. Were it loaded after, a reader could
        // fetch round 5, the writer could finish round 6 in between, and a correct read would
        // count as stale.
        const int floor = inserted.load();
        const std::string& id = ids[rng() % kIds];
        auto json = users_->GetJSON(Bg(), id, nullptr);
        // Between a delete and the next insert the ids are absent, so a failed read is expected
        // here and is not counted.
        if (!json) continue;
        ++found;
        const size_t at = json->find(R"("round":)");
        // The searched text is 8 characters long, so the digits start 8 past the match and atoi
        // stops at the closing brace. A body without the field gives -1, which is below the
        // starting floor of 0 and so counts as stale.
        const int round = at == std::string::npos ? -1 : std::atoi(json->c_str() + at + 8);
        if (round < floor) ++stale;
      }
    });
  }
  for (int round = 1; round <= kRounds; ++round) {
    std::vector<std::string> bodies;
    for (const auto& id : ids) bodies.push_back(fmt::format(R"({{"_id":"{}","round":{}}})", id, round));
    auto r = users_->InsertManyJSON(Bg(), bodies);
    ASSERT_TRUE(r) << r.error().message();
    // Published only after the insert has returned. From then on the bodies of earlier rounds are
    // gone, which is what lets readers use this value as a floor.
    inserted = round;
    // The writer reads the documents itself, so they are in use by reads just before the delete,
    // whatever the readers are doing.
    for (const auto& id : ids) ASSERT_TRUE(users_->GetJSON(Bg(), id, nullptr));
    ASSERT_TRUE(users_->DeleteMany(Bg(), ids));
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(stale.load(), 0);
  // Without this the test could pass with readers that found nothing at all.
  EXPECT_GT(found.load(), 0);
}

TEST_F(Docs, TtlRecordsFollowTheDocumentAndTheSweepRemovesExpiredOnes) {
  auto hour = SetOpt();
  hour->WithTTL(1h);
  ASSERT_TRUE(users_->SetJSON(Bg(), hour, R"({"_id":"t1"})"));
  EXPECT_EQ(Keys("t\x1F").size(), 1u);
  EXPECT_EQ(Keys("z\x1F").size(), 1u);
  auto two = SetOpt();
  two->WithTTL(2h);
  // Kept to compare with the key after the rewrite. The new expiry gives a different key, so the
  // old record has to be removed and not merely overwritten.
  std::string first = Keys("t\x1F")[0];
  ASSERT_TRUE(users_->SetJSON(Bg(), two, R"({"_id":"t1"})"));
  ASSERT_EQ(Keys("t\x1F").size(), 1u);
  EXPECT_NE(Keys("t\x1F")[0], first);
  // A write without a TTL takes the expiry off: both records go and the document reads back with
  // expiration 0.
  ASSERT_TRUE(users_->UpsertJSON(Bg(), R"({"_id":"t1"})"));
  EXPECT_TRUE(Keys("t\x1F").empty());
  EXPECT_TRUE(Keys("z\x1F").empty());
  EXPECT_EQ((*users_->Get(Bg(), "t1", nullptr))->Metadata().Expiration, 0);

  auto short_ttl = SetOpt();
  short_ttl->WithTTL(50ms);
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(users_->SetJSON(Bg(), short_ttl, fmt::format(R"({{"_id":"s{}"}})", i)));
  ASSERT_TRUE(users_->SetJSON(Bg(), hour, R"({"_id":"later"})"));
  // t1, the five short-lived documents and "later" make 7. The counter follows what is stored, so
  // expiry alone does not lower it.
  EXPECT_EQ(db_->counters().Value("users"), 7);
  std::this_thread::sleep_for(120ms);
  auto gone = users_->Exists(Bg(), "s0");
  EXPECT_FALSE(gone);  // expired documents read as absent before the sweep
  // The expired document is still in the store until a sweep, so an insert is refused even though
  // a read calls the id absent.
  auto insert_expired = users_->InsertJSON(Bg(), R"({"_id":"s1"})");
  ASSERT_FALSE(insert_expired);
  EXPECT_TRUE(IsError(insert_expired.error(), ErrAlreadyExists));
  // Rewritten without expiry after it expired: the sweep must keep it.
  ASSERT_TRUE(users_->UpdateJSON(Bg(), R"({"_id":"s4","kept":true})"));
  // Four and not five: s0 to s3 go, while s4 now has no expiry. That leaves t1, s4 and "later",
  // the 3 counted next.
  EXPECT_EQ(db_->CleanupExpiredDocumentsPaced(100, 250us), 4);
  EXPECT_EQ(StoredCount("users"), 3);
  EXPECT_EQ(db_->counters().Value("users"), 3);
  EXPECT_TRUE(users_->Exists(Bg(), "s4"));
  EXPECT_EQ(Keys("t\x1F").size(), 1u);  // the record of "later" only
}

TEST(DocsWorker, TheTtlWorkerRemovesExpiredDocuments) {
  TempDir dir;
  // No sweep is called in this test, so the counter can only fall to 0 through the worker, which
  // is given a 100 ms interval.
  auto db = OpenDB(dir.path(), "w", {WithCleanupInterval(100ms)});
  ASSERT_TRUE(db);
  auto c = *db->Collection("c");
  auto opts = SetOpt();
  opts->WithTTL(10ms);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(c->SetJSON(Bg(), opts, fmt::format(R"({{"_id":"{}"}})", i)));
  // Polls up to a deadline instead of sleeping for a fixed time: the test ends soon after the
  // worker is done, yet a slow machine gets up to ten seconds.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (db->counters().Value("c") != 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(db->counters().Value("c"), 0);
  auto fast = c->Count(Bg(), CountMode::Fast);
  ASSERT_TRUE(fast);
  EXPECT_EQ(*fast, 0);
  ASSERT_TRUE(db->Close(base::Background()));  // waits for the worker
}

TEST_F(Docs, SixteenThreadsUpsertingOverlappingDocumentsKeepExactCounts) {
  constexpr int kThreads = 16, kPerThread = 200, kIds = 150;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // 13 shares no factor with 150, so the first 150 steps of a thread visit all 150 ids, in
        // an order shifted by its number. All ids are thus written, by all threads.
        int id = (t * 7 + i * 13) % kIds;
        if (!users_->UpsertJSON(Bg(), fmt::format(R"({{"_id":"d{}","t":{}}})", id, t))) ++failures;
        if (i % 20 == 0) {
          // Ten times per thread, two documents are written in one call. The offsets 1 and 77 are
          // 76 apart, so the two ids differ for any start; other threads write the same ids
          // meanwhile.
          std::vector<std::string> pair{fmt::format(R"({{"_id":"d{}"}})", (id + 1) % kIds),
                                        fmt::format(R"({{"_id":"d{}"}})", (id + 77) % kIds)};
          if (!users_->UpsertManyJSON(Bg(), pair)) ++failures;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // Upserts replace as well as add, so the count must end at the number of distinct ids, not at
  // the number of writes.
  EXPECT_EQ(StoredCount("users"), kIds);
  EXPECT_EQ(db_->counters().Value("users"), kIds);
}

TEST_F(Docs, OppositeOrderTransactionsBothFinishQuickly) {
  // Two ids in different stripes; each transaction takes them in the other's order.
  std::string lo_id, hi_id;
  // Tries a0 with b0, a1 with b1 and so on until the first falls in a lower stripe than the
  // second. The strict comparison also rules out two ids in one stripe.
  for (int i = 0; lo_id.empty() || hi_id.empty(); ++i) {
    std::string a = fmt::format("a{}", i), b = fmt::format("b{}", i);
    if (db_->hub().StripeIdx("users", a) < db_->hub().StripeIdx("users", b)) {
      lo_id = a;
      hi_id = b;
    }
  }
  auto start = std::chrono::steady_clock::now();
  std::atomic<int> ok{0};
  auto run = [&](const std::string& first, const std::string& second) {
    // One of the two may have to give way, so a transaction is tried up to 50 times. It is local
    // to the loop body, so a retry drops the old one, and with it its locks, before starting anew.
    for (int attempt = 0; attempt < 50; ++attempt) {
      auto tx = db_->Transact(Bg());
      ASSERT_TRUE(tx);
      auto view = *(*tx)->Collection("users");
      if (!view->UpsertJSON(Bg(), fmt::format(R"({{"_id":"{}"}})", first))) continue;
      std::this_thread::sleep_for(20ms);  // both now hold their first document
      auto w = view->UpsertJSON(Bg(), fmt::format(R"({{"_id":"{}"}})", second));
      if (!w) continue;  // rolled back: retry
      if ((*tx)->Commit()) {
        // Counted only after a successful commit, so the 2 expected below means that both threads
        // got through.
        ++ok;
        return;
      }
    }
  };
  // The same two ids in opposite order: each thread ends up wanting the document that the other
  // one holds.
  std::thread t1(run, lo_id, hi_id), t2(run, hi_id, lo_id);
  t1.join();
  t2.join();
  EXPECT_EQ(ok.load(), 2);
  // A bound on time as well as outcome: waits that end only after a long timeout would fail here
  // even if both commits succeeded.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(db_->counters().Value("users"), 2);
}

TEST_F(Docs, TransactionsReadTheirOwnWritesAndRollBackWhenDropped) {
  ASSERT_TRUE(users_->UpsertJSON(Bg(), R"({"_id":"a","v":0})"));
  {
    auto tx = *db_->Transact(Bg());
    auto view = *tx->Collection("users");
    ASSERT_TRUE(view->UpsertJSON(Bg(), R"({"_id":"a","v":1})"));
    ASSERT_TRUE(view->InsertJSON(Bg(), R"({"_id":"b"})"));
    EXPECT_EQ(*view->GetJSON(Bg(), "a", nullptr), R"({"_id":"a","v":1})");
    ASSERT_TRUE(view->Delete(Bg(), "b"));
    EXPECT_FALSE(view->Exists(Bg(), "b"));
    // The count includes the transaction's own changes: "a" was rewritten, "b" was added and
    // deleted again, which leaves 1.
    auto count = view->Count(Bg(), CountMode::Estimated);
    ASSERT_TRUE(count);
    EXPECT_EQ(*count, 1);
    // An empty prefix matches all ids, and a limit of 0 means no limit. The scan must leave out
    // "b", which was staged and then deleted.
    auto cur = view->GetManyEx(Bg(), GetByCond::Prefixes, 0, 0, {""});
    ASSERT_TRUE(cur);
    EXPECT_EQ(*(*cur)->Count(), 1);
    // Outside the transaction nothing is visible yet.
    EXPECT_EQ(*users_->GetJSON(Bg(), "a", nullptr), R"({"_id":"a","v":0})");
  }  // dropped without Commit: rolled back, locks released
  EXPECT_EQ(*users_->GetJSON(Bg(), "a", nullptr), R"({"_id":"a","v":0})");
  EXPECT_TRUE(users_->UpsertJSON(Bg(), R"({"_id":"a","v":2})"));  // the lock is free again

  auto tx = *db_->Transact(Bg());
  ASSERT_TRUE(tx->Commit());
  // A second commit is an error, while a rollback after the commit succeeds and has nothing to
  // undo, so cleanup code may call it regardless.
  auto twice = tx->Commit();
  ASSERT_FALSE(twice);
  EXPECT_TRUE(IsError(twice.error(), ErrTxClosed));
  EXPECT_TRUE(tx->Rollback());
}

// A transaction whose snapshot predates another writer's delete must not count that document
// again when it deletes it too.
TEST_F(Docs, DeleteAfterAnotherWritersDeleteCountsOnce) {
  ASSERT_TRUE(users_->InsertJSON(Bg(), R"({"_id":"x"})"));
  ASSERT_TRUE(users_->InsertJSON(Bg(), R"({"_id":"y"})"));
  // Opened before the delete below, so the transaction still sees x as stored when it deletes x
  // itself.
  auto tx = *db_->Transact(Bg());
  auto view = *tx->Collection("users");
  ASSERT_TRUE(users_->Delete(Bg(), "x"));
  ASSERT_TRUE(view->Delete(Bg(), "x"));
  ASSERT_TRUE(tx->Commit());
  // Two documents less one is 1. Subtracting again in the commit would give 0, while the store
  // still holds y.
  EXPECT_EQ(db_->counters().Value("users"), 1);
  EXPECT_EQ(StoredCount("users"), 1);
}

TEST_F(Docs, ReadsByIdsPrefixesAndRanges) {
  for (const char* id : {"a", "ab", "abc", "b", "ba", "c"}) {
    ASSERT_TRUE(users_->UpsertJSON(Bg(), fmt::format(R"({{"_id":"{}"}})", id)));
  }
  auto ids_of = [](const CursorPtr& c) { return *c->AllIDs(); };
  // Skip and limit apply to the ids as given, before absent ones are dropped: the limit of 2 takes
  // zz and b, zz is not stored, and only b is left.
  auto by_ids = users_->GetManyEx(Bg(), GetByCond::IDs, 0, 2, {"zz", "b", "c"});
  ASSERT_TRUE(by_ids);
  EXPECT_EQ(ids_of(*by_ids), (IDs{"b"}));
  EXPECT_EQ(ids_of(*users_->GetManyEx(Bg(), GetByCond::IDs, 3, 0, {"a", "b", "c"})), IDs{});
  // Prefixes are read one after the other and repeats are kept: "ab" and "abc" match both
  // prefixes, so they come back twice.
  EXPECT_EQ(ids_of(*users_->GetMany(Bg(), GetByCond::Prefixes, {"a", "ab"})),
            (IDs{"a", "ab", "abc", "ab", "abc"}));
  EXPECT_EQ(ids_of(*users_->GetManyEx(Bg(), GetByCond::Prefixes, 1, 2, {"a"})), (IDs{"ab", "abc"}));
  EXPECT_EQ(ids_of(*users_->GetMany(Bg(), GetByCond::PrefixesReverse, {"a"})), (IDs{"abc", "ab", "a"}));
  // The end of a range covers ids that begin with it, so "ba" is included along with "b", while
  // "c" is not.
  EXPECT_EQ(ids_of(*users_->GetMany(Bg(), GetByCond::Range, {"a", "b"})), (IDs{"a", "ab", "abc", "b", "ba"}));
  EXPECT_EQ(ids_of(*users_->GetMany(Bg(), GetByCond::RangeReverse, {"a", "b"})),
            (IDs{"ba", "b", "abc", "ab", "a"}));
  auto one = users_->GetMany(Bg(), GetByCond::Range, {"a"});
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().message(), "GetByRange requires exactly 2 strings (start and end)");
  auto seven = users_->GetMany(Bg(), static_cast<GetByCond>(7), {"a"});
  ASSERT_FALSE(seven);
  EXPECT_EQ(seven.error().message(), "invalid GetByCond value: 7");

  std::vector<std::string> many;
  for (int i = 0; i < 250; ++i) many.push_back(fmt::format("n{:03}", i));
  // Stores only the even numbers, so half of the 250 ids asked for are absent and 125 documents
  // come back without an error.
  for (int i = 0; i < 250; i += 2)
    ASSERT_TRUE(users_->UpsertJSON(Bg(), fmt::format(R"({{"_id":"{}"}})", many[i])));
  auto fetched = users_->GetMany(Bg(), GetByCond::IDs, many);
  ASSERT_TRUE(fetched);
  EXPECT_EQ(*(*fetched)->Count(), 125);
  // A read that fails (here: its context ended) is reported, not dropped as a missing id.
  auto [ctx, cancel] = base::Context::WithCancel(Bg());
  cancel();
  auto failed = users_->GetMany(ctx, GetByCond::IDs, {"a"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "failed to retrieve documents: context canceled");
}

// Prefix and range reads keep records as bytes until a document is asked for: every form of
// record must come back whole, expired ones left out, and a document handed out twice must be
// the same object (a change made through one is seen through the other and through windows).
TEST_F(Docs, PrefixAndRangeReadsHandOutEveryRecordFormWhole) {
  auto ext = SetOpt();
  ext->WithExtMetaJSON(R"({"by":"me"})");
  auto hour = SetOpt();
  hour->WithTTL(1h);
  auto short_ttl = SetOpt();
  short_ttl->WithTTL(50ms);
  ASSERT_TRUE(users_->UpsertJSON(Bg(), R"({"_id":"k1","v":1})"));
  ASSERT_TRUE(users_->SetJSON(Bg(), ext, R"({"_id":"k2","v":2})"));
  ASSERT_TRUE(users_->SetJSON(Bg(), hour, R"({"_id":"k3","v":3})"));
  ASSERT_TRUE(users_->SetJSON(Bg(), short_ttl, R"({"_id":"k4","v":4})"));
  // Lets k4 expire while it is still in the store, so the scans have to leave it out themselves.
  std::this_thread::sleep_for(120ms);

  struct Want {
    std::string id, body, ext;
    bool expires;
  } want[] = {
      {"k1", R"({"_id":"k1","v":1})", "", false},
      {"k2", R"({"_id":"k2","v":2})", R"({"by":"me"})", false},
      {"k3", R"({"_id":"k3","v":3})", "", true},
  };
  for (auto by : {GetByCond::Prefixes, GetByCond::Range}) {
    // Both calls select the same ids, one by the prefix k and one by the range from k to l, so a
    // single table of expected values serves both.
    auto c = by == GetByCond::Prefixes ? users_->GetMany(Bg(), by, {"k"}) : users_->GetMany(Bg(), by, {"k", "l"});
    ASSERT_TRUE(c);
    ASSERT_EQ(*(*c)->Count(), 3);
    auto docs = *(*c)->AllDocs();
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ((*(*c)->AllIDs())[i], want[i].id);
      EXPECT_EQ(docs[i]->JSON(), want[i].body);
      EXPECT_EQ(docs[i]->ExtendedMetadata(), want[i].ext);
      EXPECT_GT(docs[i]->Metadata().Timestamp, 0);
      EXPECT_EQ(docs[i]->Metadata().Expiration > 0, want[i].expires) << want[i].id;
      // The document from the scan must export the same as one fetched by id, so the two ways of
      // reading a record have to agree.
      EXPECT_EQ(docs[i]->Export(), (*users_->Get(Bg(), want[i].id, nullptr))->Export());
    }
    // Counting and listing above did not move the cursor: the first Next still lands on k1.
    ASSERT_TRUE((*c)->Next());
    auto first = *(*c)->Doc();
    EXPECT_EQ(first.get(), docs[0].get());
    // Changes only the object in memory. The second pass of the loop reads the store again and
    // expects k1 with v 1.
    first->ReplaceJSON(R"({"_id":"k1","v":9})");
    EXPECT_EQ(*(*c)->JSON(), R"({"_id":"k1","v":9})");
    auto window = *(*c)->Limit(1);
    ASSERT_TRUE(window->Next());
    EXPECT_EQ((*window->Doc()).get(), first.get());
    // A window is cut from the whole result, not from the current position: the cursor already
    // stands on k1, yet skipping one gives k2 and not k3.
    auto skipped = *(*c)->Skip(1);
    ASSERT_TRUE(skipped->Next());
    EXPECT_EQ(*skipped->ID(), "k2");
    EXPECT_EQ((*skipped->Doc())->ExtendedMetadata(), R"({"by":"me"})");
  }
}

TEST_F(Docs, DropRemovesEverythingOfTheCollection) {
  auto ttl = SetOpt();
  ttl->WithTTL(1h);
  ASSERT_TRUE(users_->SetJSON(Bg(), ttl, R"({"_id":"a"})"));
  ASSERT_TRUE(users_->UpsertJSON(Bg(), R"({"_id":"b"})"));
  // The name begins with the dropped one and the id is the same, so a drop that matched on the
  // bare name would take this document too.
  auto other = *db_->Collection("users2");
  ASSERT_TRUE(other->UpsertJSON(Bg(), R"({"_id":"a"})"));
  ASSERT_TRUE(db_->DropCollection("users"));
  EXPECT_TRUE(Keys(CollDocPrefix("users")).empty());
  EXPECT_TRUE(Keys("t\x1F").empty());
  EXPECT_TRUE(Keys("z\x1F").empty());
  EXPECT_FALSE(db_->engine()->Get(Bg(), CollMetaKey("users")));
  EXPECT_FALSE(db_->counters().Exists("users"));
  EXPECT_EQ(StoredCount("users2"), 1);
  // Opening the name again starts an empty collection with the counter at 0, and the insert of "a"
  // shows that the old document no longer blocks its id.
  auto again = *db_->Collection("users");
  EXPECT_EQ(db_->counters().Value("users"), 0);
  EXPECT_TRUE(again->InsertJSON(Bg(), R"({"_id":"a"})"));
}

}  // namespace
}  // namespace ostrel::db::docs

namespace ostrel::db::docs {
namespace {

// Close stops the workers and waits for a sweep under way before it closes the store; the next
// open finds counts that match the stored documents.
TEST(DocsWorker, CloseWaitsForARunningSweep) {
  TempDir dir;
  {
    // With a TTL of 1 ms and a 5 ms interval, all 3000 documents are due almost at once, which
    // gives the sweep enough work to still be running at Close.
    auto db = OpenDB(dir.path(), "w", {WithCleanupInterval(std::chrono::milliseconds(5))});
    ASSERT_TRUE(db);
    auto c = *db->Collection("c");
    auto opts = SetOpt();
    opts->WithTTL(std::chrono::milliseconds(1));
    std::vector<std::string> many;
    for (int i = 0; i < 3000; ++i) many.push_back(fmt::format(R"({{"_id":"{}"}})", i));
    ASSERT_TRUE(c->SetManyJSON(Bg(), opts, many));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));  // a sweep is under way
    ASSERT_TRUE(db->Close(base::Background()));
  }
  // Opens the same directory and name again, this time without the short interval.
  auto db = OpenDB(dir.path(), "w");
  ASSERT_TRUE(db);
  auto c = *db->Collection("c");
  auto fast = c->Count(Bg(), CountMode::Fast);
  ASSERT_TRUE(fast);
  // How many documents the sweep removed before Close depends on timing, so the two counts are
  // compared with each other and not with a fixed number.
  EXPECT_EQ(db->counters().Value("c"), *fast);
  ASSERT_TRUE(db->Close(base::Background()));
}

}  // namespace
}  // namespace ostrel::db::docs
