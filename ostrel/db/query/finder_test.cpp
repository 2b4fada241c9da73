#include "ostrel/db/query/finder.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/base64.h"
#include "ostrel/db/compare.h"
#include "ostrel/db/query/finder_record.h"
#include "ostrel/db/query/query_test_util.h"
#include "ostrel/db/query/token.h"
#include "ostrel/errors.h"

namespace ostrel::db::query {
namespace {

using testing::DocsByID;
using testing::IDsOf;
using testing::QueryStore;
using V = QueryBuilder::Values;

std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// The scan reads a record and its filter's members in one pass; it must agree with reading the
// record and then decoding the members of its body.
TEST(Finder, OnePassRecordReadAgreesWithTwoSteps) {
  const std::vector<std::string> keys = {"a", "b", "n"};
  const std::vector<std::string> records = {
      R"({"meta":{"ts":1},"doc":{"a":5,"b":"x","c":1}})",
      R"({"meta":{"ts":1,"exp":9},"doc":{ "a" : [1, {"q":2}] , "b":null }  })",
      R"({"doc":{"a":1,"a":"dup","n":{"m":[true,false]}},"meta":{"ts":3}})",
      R"({"meta":{"ts":1},"doc":{}})",
      R"({"meta":{"ts":1},"doc":{"b":"\u00e9\n\"q\"","a":-1.5e3}})",
      R"({"meta":{"ts":1,"ext":{"k":1}},"doc":{"a":2}})",
      "{\"meta\":{\"ts\":1},\"doc\":{\"a\":{\"x\":[]}}\n\t}",
      R"({"meta":{"ts":1},"doc":{"a":1},"doc":{"a":2}})",
      R"({"meta":{"ts":1},"doc":[1,2]})",
      R"({"meta":{"t\u0073":4},"doc":{"\u0061":7,"b\"c":1,"n\\":2}})",
  };
  for (const auto& rec : records) {
    SCOPED_TRACE(rec);
    DocumentMap one;
    auto d1 = readStoredRecord(rec, keys, one);
    auto d2 = readStoredRecord(rec);
    // Read from a string with room after its end: the same answer.
    std::string roomy;
    roomy.reserve(std::string_view(rec).size() + 64);
    roomy.assign(rec);
    DocumentMap three;
    auto d3 = readStoredRecord(roomy, keys, three);
    ASSERT_EQ(d3.has_value(), d1.has_value());
    if (d3) {
      EXPECT_EQ((*d3)->Doc, (*d1)->Doc);
      EXPECT_EQ(FormatValue(Value(three)), FormatValue(Value(one)));
    }
    ASSERT_EQ(d1.has_value(), d2.has_value() && partialBodyMap((*d2)->Doc, keys).has_value());
    if (!d1) continue;
    EXPECT_EQ((*d1)->Doc, (*d2)->Doc);
    EXPECT_EQ((*d1)->Meta.Timestamp, (*d2)->Meta.Timestamp);
    EXPECT_EQ((*d1)->Meta.Expiration, (*d2)->Meta.Expiration);
    auto two = partialBodyMap((*d2)->Doc, keys);
    ASSERT_TRUE(two.has_value());
    EXPECT_EQ(FormatValue(Value(one)), FormatValue(Value(*two)));
  }
  // Escaped member names are read by their meaning.
  DocumentMap esc;
  auto d = readStoredRecord(records.back(), keys, esc);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ((*d)->Meta.Timestamp, 4);
  EXPECT_EQ(FormatValue(Value(esc)), FormatValue(Value(DocumentMap{{"a", Value(7.0)}})));
}

// Mended faults: an index key is never trusted as an exact answer.
TEST(Finder, UntypedKeysAndRoundedFloatsAnswerLikeTheEvaluator) {
  QueryStore s;
  s.AddIndex("ia", "a");
  s.AddIndex("it", "tags");
  s.Put({R"({"_id":"n5","a":5})", R"({"_id":"t715","a":"715"})", R"({"_id":"t7a","a":"7abc"})",
         R"({"_id":"f5","a":5.0000001})", R"({"_id":"n6","a":6})", R"({"_id":"nul","a":[null]})",
         R"({"_id":"s1","tags":5})", R"({"_id":"s2","tags":[5]})"});
  struct Case {
    const char* name;
    std::function<void(finderNextGen&)> build;
    std::vector<std::string> want;
    std::string strategy;
  };
  const Case cases[] = {
      {"eq 5 is not the text 715", [](auto& f) { f.Where("a", "$eq", V{5}); }, {"n5"}, "index_scan"},
      {"gt 5 no texts, rounded float kept",
       [](auto& f) { f.Where("a", "$gt", V{5}); },
       {"f5", "n6"},
       "index_scan"},
      {"lte 5.0000001", [](auto& f) { f.Where("a", "$lte", V{5.0000001}); }, {"f5", "n5"}, "index_scan"},
      {"exists on a list holding null",
       [](auto& f) { f.Where("a", "$exists", V{true}); },
       {"f5", "n5", "n6", "nul", "t715", "t7a"},
       "index_scan"},
      {"or union with contains on a scalar",
       [](auto& f) { f.Where("tags", "$contains", V{5}).Or("a", "$eq", V{6}); },
       {"n6", "s2"},
       "or_multi_scan"},
  };
  for (const auto& c : cases) {
    auto f = s.Find();
    c.build(*f);
    auto r = f->Run(base::Background());
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_EQ(Sorted(IDsOf(*r)), c.want) << c.name;
    EXPECT_EQ(r->stats.Strategy, c.strategy) << c.name;
  }
}

// An equality with null on a compound index's leading field reads the null component that
// missing and null fields get, so it answers what the evaluator answers instead of nothing.
TEST(Finder, CompoundEqualityWithNullFindsNullAndMissingFields) {
  QueryStore s;
  s.AddCompound("cab", {{"a", SortOrder::Ascending}, {"b", SortOrder::Ascending}});
  s.Put({R"({"_id":"null","a":null,"b":1})", R"({"_id":"missing","b":2})", R"({"_id":"one","a":1})",
         R"({"_id":"zero","a":0})"});
  for (bool forced : {false, true}) {
    auto f = s.Find();
    f->Where("a", "$eq", V{Value()});
    if (forced) f->UsingIndex("cab");
    auto r = f->Run(base::Background());
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(Sorted(IDsOf(*r)), (std::vector<std::string>{"missing", "null"})) << forced;
    EXPECT_EQ(r->stats.IndexName, "cab") << forced;
  }
}

// A finder run again is a prepared query: it plans once, answers each run from the store as it
// is then, and plans anew when its conditions, sort or forced index change.
TEST(Finder, RunAgainSeesNewDocumentsAndBuilderChanges) {
  QueryStore s;
  s.AddIndex("ia", "a");
  s.AddIndex("ib", "b");
  s.Put({R"({"_id":"x1","a":1,"b":1})", R"({"_id":"x2","a":1,"b":2})", R"({"_id":"x3","a":2,"b":2})"});
  auto f = s.Find();
  f->Where("a", "$eq", V{1});
  auto run = [&] {
    auto r = f->Run(base::Background());
    EXPECT_TRUE(r) << r.error().message();
    return r ? std::make_pair(IDsOf(*r), r->stats.IndexName) : std::make_pair(std::vector<std::string>{}, "");
  };
  using IDs = std::vector<std::string>;
  EXPECT_EQ(run(), std::make_pair(IDs{"x1", "x2"}, std::string("ia")));
  s.Put({R"({"_id":"x4","a":1,"b":3})"});
  EXPECT_EQ(run(), std::make_pair(IDs{"x1", "x2", "x4"}, std::string("ia")));
  f->And("b", "$eq", V{2});
  EXPECT_EQ(run().first, (IDs{"x2"}));
  f->UsingIndex("ib");
  EXPECT_EQ(run(), std::make_pair(IDs{"x2"}, std::string("ib")));
  f->SortBy("b", SortOrder::Descending);
  EXPECT_EQ(run().first, (IDs{"x2"}));
  auto g = s.Find();
  g->Where("a", "$eq", V{1}).SortBy("b", SortOrder::Descending);
  EXPECT_EQ(IDsOf(*g->Run(base::Background())), (IDs{"x4", "x2", "x1"}));
  g->ThenBy("_id", SortOrder::Ascending);
  g->Limit(2);
  EXPECT_EQ(IDsOf(*g->Run(base::Background())), (IDs{"x4", "x2"}));
  auto h = s.Find();
  h->Where("b", "$eq", V{2});
  ASSERT_TRUE(g->ImportJSON(h->ExportJSON().value()));
  auto r = g->Run(base::Background());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(Sorted(IDsOf(*r)), (IDs{"x2", "x3"}));
}

// A prepared query run many times answers as a new finder does while the records under it are
// rewritten: a record that no longer matches (its old index entry still read) is left out, one
// that matches again comes back with its new body, and a changed builder filters afresh.
TEST(Finder, PreparedRunsFollowRewrittenRecords) {
  QueryStore s;
  s.AddIndex("ia", "a");
  s.Put({R"({"_id":"x1","a":1,"b":1})", R"({"_id":"x2","a":1,"b":2})", R"({"_id":"x3","a":1,"b":3})"});
  auto prepared = s.Find();
  prepared->Where("a", "$eq", V{1});
  auto bodies = [](finderNextGen& f) {
    auto r = f.Run(base::Background());
    EXPECT_TRUE(r) << r.error().message();
    std::vector<std::string> out;
    if (!r) return out;
    auto docs = r->cursor->AllDocs();
    EXPECT_TRUE(docs);
    for (const auto& d : *docs) out.push_back(d->JSON());
    std::sort(out.begin(), out.end());
    return out;
  };
  auto fresh = [&](auto build) {
    auto f = s.Find();
    build(*f);
    return bodies(*f);
  };
  auto eq1 = [](finderNextGen& f) { f.Where("a", "$eq", V{1}); };
  const std::vector<std::vector<std::string>> rewrites = {
      {},
      {},
      {R"({"_id":"x2","a":5,"b":2})"},  // leaves the result; its entry under 1 stays
      {},
      {R"({"_id":"x2","a":1,"b":"back"})"},      // comes back with another body
      {R"({"_id":"x3","a":1,"b":3,"c":true})"},  // same members for the filter, new body
      {},
  };
  for (size_t i = 0; i < rewrites.size(); ++i) {
    SCOPED_TRACE(i);
    if (!rewrites[i].empty()) s.Put(rewrites[i]);
    auto got = bodies(*prepared);
    EXPECT_EQ(got, fresh(eq1));
    // Handed-out documents are the caller's: changing them changes no later answer.
    auto r = prepared->Run(base::Background());
    ASSERT_TRUE(r);
    auto docs = r->cursor->AllDocs();
    ASSERT_TRUE(docs);
    for (const auto& d : *docs) d->ReplaceJSON("{}");
  }
  EXPECT_EQ(bodies(*prepared),
            (std::vector<std::string>{R"({"_id":"x1","a":1,"b":1})", R"({"_id":"x2","a":1,"b":"back"})",
                                      R"({"_id":"x3","a":1,"b":3,"c":true})"}));
  prepared->And("b", "$eq", V{1});
  EXPECT_EQ(bodies(*prepared), (std::vector<std::string>{R"({"_id":"x1","a":1,"b":1})"}));
  EXPECT_EQ(bodies(*prepared), (std::vector<std::string>{R"({"_id":"x1","a":1,"b":1})"}));
}

// A prepared query's documents are read in batches (from the engine's cache and, for records
// too long for it, from the store) and taken from the finder's memo of its last run: in every
// run each id comes with its own record as stored now, over several batches, while records
// are rewritten (long and short), deleted under their index entries, or held and changed by
// the caller between runs.
TEST(Finder, PreparedRunsPairEachIdWithItsCurrentRecord) {
  QueryStore s;
  s.AddIndex("ia", "a");
  const std::string pad(3000, 'p');  // past the engine's cache of short values
  auto body = [&](int i, int version) {
    return fmt::format(R"({{"_id":"x{:03d}","a":1,"b":{},"v":{}{}}})", i, i % 7, version,
                       (i + version) % 3 == 0 ? R"(,"pad":")" + pad + R"(")" : "");
  };
  constexpr int kDocs = 150;
  std::map<std::string, std::string> want;  // id -> body of the records that match
  std::vector<std::string> all;
  for (int i = 0; i < kDocs; ++i) {
    all.push_back(body(i, 0));
    if (i % 7 != 3) want[fmt::format("x{:03d}", i)] = all.back();
  }
  s.Put(all);
  FinderEnv env = s.Env();
  env.batchSize = 16;
  auto prepared = s.Find(env);
  prepared->Where("a", "$eq", V{1}).AndNot("b", "$eq", V{3});
  std::vector<DocumentPtr> held;  // the documents of the last run, kept and changed
  for (int run = 1; run <= 8; ++run) {
    SCOPED_TRACE(run);
    // Between runs: some records rewritten (their length class moving), some deleted while
    // their index entries stay, one moved out of the result and one back in.
    if (run >= 3) {
      std::vector<std::string> rewrites;
      for (int i = run; i < kDocs; i += 11) {
        const std::string id = fmt::format("x{:03d}", i);
        rewrites.push_back(body(i, run));
        if (i % 7 != 3) want[id] = rewrites.back();
      }
      s.Put(rewrites);
      const int gone = (run * 17) % kDocs;
      ASSERT_TRUE(s.engine()->Delete(base::Background(), makeDocIdForEngine(s.coll(), fmt::format("x{:03d}", gone))));
      want.erase(fmt::format("x{:03d}", gone));
    }
    if (run % 2 == 0) {
      for (auto& d : held) d->ReplaceJSON(R"({"changed":true})");
    } else {
      held.clear();
    }
    auto r = prepared->Run(base::Background());
    ASSERT_TRUE(r) << r.error().message();
    auto ids = r->cursor->AllIDs();
    auto docs = r->cursor->AllDocs();
    ASSERT_TRUE(ids && docs);
    ASSERT_EQ(ids->size(), docs->size());
    std::map<std::string, std::string> got;
    for (size_t i = 0; i < ids->size(); ++i) {
      EXPECT_TRUE(got.emplace((*ids)[i], (*docs)[i]->JSON()).second) << (*ids)[i] << " twice";
    }
    EXPECT_EQ(got, want);
    if (run % 2 == 1) held = *docs;
  }
}

// The documents of a prepared query's runs go to another thread that changes them and lets
// them go while the next runs are made: every run still answers the stored records, whichever
// thread let go of the last run's documents.
TEST(Finder, PreparedRunsWhileAnotherThreadChangesTheirDocuments) {
  QueryStore s;
  s.AddIndex("ia", "a");
  std::map<std::string, std::string> want;
  std::vector<std::string> all;
  for (int i = 0; i < 40; ++i) {
    all.push_back(fmt::format(R"({{"_id":"y{:02d}","a":1,"n":{}}})", i, i));
    want[fmt::format("y{:02d}", i)] = all.back();
  }
  s.Put(all);
  auto prepared = s.Find();
  prepared->Where("a", "$eq", V{1});
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::vector<DocumentPtr>> queue;
  bool done = false;
  std::thread user([&] {
    for (int turn = 0;; ++turn) {
      std::vector<DocumentPtr> docs;
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return done || !queue.empty(); });
        if (queue.empty()) return;
        docs = std::move(queue.front());
        queue.pop_front();
      }
      cv.notify_all();
      for (auto& d : docs) {
        if (turn % 3 == 0) d->ReplaceJSON(R"({"changed":true})");
        if (turn % 3 == 1) d->ReTimestamp();
      }
    }
  });
  for (int run = 0; run < 300; ++run) {
    auto r = prepared->Run(base::Background());
    ASSERT_TRUE(r) << r.error().message();
    auto ids = r->cursor->AllIDs();
    auto docs = r->cursor->AllDocs();
    ASSERT_TRUE(ids && docs);
    std::map<std::string, std::string> got;
    for (size_t i = 0; i < ids->size(); ++i) {
      got.emplace((*ids)[i], (*docs)[i]->JSON());
      EXPECT_EQ((*docs)[i]->Metadata().Timestamp, 1) << (*ids)[i] << " run " << run;
    }
    ASSERT_EQ(got, want) << "run " << run;
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return queue.size() < 4; });
    queue.push_back(std::move(*docs));
    lock.unlock();
    cv.notify_all();
  }
  {
    std::lock_guard lock(mu);
    done = true;
  }
  cv.notify_all();
  user.join();
}

// One prepared finder run from two threads at once: each run answers the stored records, and
// neither run disturbs the other's plan, memo or statistics.
TEST(Finder, OnePreparedFinderRunFromTwoThreadsAtOnce) {
  QueryStore s;
  s.AddIndex("ia", "a");
  std::map<std::string, std::string> want;
  std::vector<std::string> all;
  for (int i = 0; i < 60; ++i) {
    all.push_back(fmt::format(R"({{"_id":"z{:02d}","a":{},"n":{}}})", i, i % 2, i));
    if (i % 2 == 1) want[fmt::format("z{:02d}", i)] = all.back();
  }
  s.Put(all);
  FinderEnv env = s.Env();
  env.batchSize = 8;  // several batches per run
  auto prepared = s.Find(env);
  prepared->Where("a", "$eq", V{1}).And("n", "$gte", V{0});
  auto runMany = [&](int runs) {
    for (int run = 0; run < runs; ++run) {
      auto r = prepared->Run(base::Background());
      ASSERT_TRUE(r) << r.error().message();
      ASSERT_EQ(DocsByID(*r), want) << "run " << run;
      ASSERT_EQ(r->stats.DocumentsReturned, static_cast<int64_t>(want.size()));
    }
  };
  std::thread other(runMany, 400);
  runMany(400);
  other.join();
}

TEST(Finder, SortedPlansFollowTheValueOrder) {
  QueryStore s;
  s.AddIndex("ia", "a");
  // Index key order: "3x" < 2 ("712") < 10 ("7210") < true ("t"); value order: true < 2 < 10 < "3x".
  s.Put({R"({"_id":"d1","a":"3x"})", R"({"_id":"d2","a":2})", R"({"_id":"d3","a":10})",
         R"({"_id":"d4","a":true})"});
  // The planner offers the sort index; the order it gives cannot be trusted, so the scan is
  // chosen for filtering alone and the documents are sorted in memory. The explanation names
  // the plan that runs.
  auto f = s.Find();
  f->SortBy("a", SortOrder::Ascending);
  auto explained = f->ExplainPlan();
  ASSERT_TRUE(explained);
  EXPECT_EQ(explained->Strategy, "full_scan");
  EXPECT_FALSE(explained->Resumable);
  auto text = f->Eval();
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("strategy: full_scan\n"), std::string::npos) << *text;
  auto r = f->Run(base::Background());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->stats.Strategy, explained->Strategy);
  EXPECT_EQ(IDsOf(*r), (std::vector<std::string>{"d4", "d2", "d3", "d1"}));
  f->UsingIndex("ia");
  EXPECT_EQ(f->ExplainPlan()->Strategy, "sort_index_scan");
  r = f->Run(base::Background());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->stats.Strategy, "sort_index_scan");
  EXPECT_EQ(IDsOf(*r), (std::vector<std::string>{"d4", "d2", "d3", "d1"}));
  f = s.Find();
  f->SortBy("a", SortOrder::Descending).Limit(2);
  r = f->Run(base::Background());
  ASSERT_TRUE(r);
  EXPECT_EQ(IDsOf(*r), (std::vector<std::string>{"d1", "d3"}));
  EXPECT_TRUE(r->stats.HasMore);
  EXPECT_TRUE(r->stats.Continuation.empty());  // sorted in memory: no token
}

TEST(Finder, LimitsAndTruncation) {
  QueryStore s;
  std::vector<std::string> docs;
  for (int i = 0; i < 1200; ++i) docs.push_back(fmt::format(R"({{"_id":"d{:05d}","g":{}}})", i, i % 7));
  s.Put(docs);
  auto f = s.Find();
  auto r = f->Run(base::Background());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->stats.DocumentsReturned, 1000);
  EXPECT_TRUE(r->stats.HasMore);
  EXPECT_TRUE(r->stats.Truncated);
  EXPECT_EQ(r->stats.TruncationReason, "default_limit");
  EXPECT_EQ(r->stats.EffectiveLimit, 1000);
  EXPECT_FALSE(r->stats.Continuation.empty());
  EXPECT_EQ(IDsOf(*r).front(), "d00000");

  f = s.Find();
  f->Where("g", "$eq", V{3}).Limit(5);
  r = f->Run(base::Background());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->stats.DocumentsReturned, 5);
  EXPECT_TRUE(r->stats.HasMore);
  EXPECT_FALSE(r->stats.Truncated);
  EXPECT_EQ(r->stats.TruncationReason, "");

  auto env = s.Env();
  env.hardLimit = 100;
  f = s.Find(env);
  f->Limit(500);
  r = f->Run(base::Background());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->stats.DocumentsReturned, 100);
  EXPECT_EQ(r->stats.TruncationReason, "hard_limit");

  f = s.Find(env);
  f->SortBy("g", SortOrder::Descending);
  r = f->Run(base::Background());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->stats.TruncationReason, "sort_candidate_cap");
  EXPECT_TRUE(r->stats.HasMore);
  EXPECT_EQ(r->stats.EffectiveLimit, 100);
  EXPECT_TRUE(r->stats.Continuation.empty());

  f = s.Find(env);
  f->Skip(100);
  EXPECT_TRUE(IsError(f->Run(base::Background()).error(), ErrSkipBeyondHardLimit));
  f->Skip(99);
  EXPECT_TRUE(f->Run(base::Background()));

  f = s.Find(env);
  f->FailOnTruncation(true);
  // Through the interface, as every caller of a collection's Find has it.
  QueryBuilder& q = *f;
  auto failed = q.Run(base::Background());
  ASSERT_FALSE(failed);
  EXPECT_TRUE(IsError(failed.error(), ErrResultTruncated));
  // The statistics come with the refusal, so the caller sees why and by how much.
  ASSERT_NE(failed.stats(), nullptr);
  EXPECT_TRUE(failed.stats()->Truncated);
  EXPECT_EQ(failed.stats()->TruncationReason, "hard_limit");
  EXPECT_EQ(failed.stats()->DocumentsReturned, 100);
  EXPECT_EQ(failed.stats()->EffectiveLimit, 100);
  f->Limit(10);
  EXPECT_TRUE(f->Run(base::Background()));

  f = s.Find();
  f->SortBy("_id", SortOrder::Descending).Limit(3);
  r = f->Run(base::Background());
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->stats.IndexSorted);
  EXPECT_EQ(IDsOf(*r), (std::vector<std::string>{"d01199", "d01198", "d01197"}));
  EXPECT_FALSE(r->stats.Continuation.empty());

  f = s.Find();
  f->Where("g", "$eq", V{1}).UsingIndex("nope");
  auto bad = f->Run(base::Background());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "index nope not found");
  f->Where("g", "$between", V{1});
  EXPECT_EQ(f->Run(base::Background()).error().message(),
            "invalid number of values for operator $between");

  env = s.Env();
  env.closed = [] { return true; };
  f = s.Find(env);
  EXPECT_TRUE(IsError(f->Run(base::Background()).error(), ErrEngineClosed));
  EXPECT_TRUE(f->Eval());
}

// A sort in memory over more matches than the hard limit answers the first documents of the
// sorted order of all matches, whichever scan reads them (full, filtered, by an index range),
// and still says when the hard limit cut what was asked for.
TEST(Finder, SortedQueriesPastTheHardLimitAnswerTheSortedOrder) {
  QueryStore s;
  s.AddIndex("it", "t");
  constexpr int kDocs = 130;
  // t is a permutation of 0..129 that the stored (id) order does not follow; g splits the
  // documents in two; u ties in pairs.
  std::vector<std::string> all;
  for (int i = 0; i < kDocs; ++i) {
    all.push_back(fmt::format(R"({{"_id":"d{:03d}","t":{},"g":{},"u":{}}})", i, (i * 37) % kDocs, i % 2,
                              ((i * 37) % kDocs) / 2));
  }
  s.Put(all);
  auto env = s.Env();
  env.hardLimit = 50;
  env.defaultLimit = 20;
  struct Row {
    int id, t, g, u;
  };
  std::vector<Row> rows;
  for (int i = 0; i < kDocs; ++i) rows.push_back({i, (i * 37) % kDocs, i % 2, ((i * 37) % kDocs) / 2});
  struct Case {
    const char* name;
    std::function<void(finderNextGen&)> build;
    std::function<bool(const Row&)> match;
    std::function<bool(const Row&, const Row&)> before;  // the sort, ties by stored order
    int64_t skip, limit;
    bool hasMore;
    std::string truncation;
  };
  auto desc = [](const Row& a, const Row& b) { return a.t > b.t; };
  auto asc = [](const Row& a, const Row& b) { return a.t < b.t; };
  auto all_rows = [](const Row&) { return true; };
  const std::vector<Case> cases = {
      {"newest three", [](finderNextGen& f) { f.SortBy("t", SortOrder::Descending).Limit(3); }, all_rows,
       desc, 0, 3, true, ""},
      {"a page further on", [](finderNextGen& f) { f.SortBy("t", SortOrder::Ascending).Skip(10).Limit(5); },
       all_rows, asc, 10, 5, true, ""},
      {"filtered by a field no index serves",
       [](finderNextGen& f) { f.Where("g", "$eq", V{1}).SortBy("t", SortOrder::Descending).Limit(4); },
       [](const Row& r) { return r.g == 1; }, desc, 0, 4, true, ""},
      {"an index range wider than the hard limit",
       [](finderNextGen& f) { f.Where("t", "$gte", V{5}).SortBy("t", SortOrder::Descending).Limit(3); },
       [](const Row& r) { return r.t >= 5; }, desc, 0, 3, true, ""},
      {"two keys, the first tying",
       [](finderNextGen& f) {
         f.SortBy("u", SortOrder::Descending).ThenBy("t", SortOrder::Ascending).Limit(6);
       },
       all_rows, [](const Row& a, const Row& b) { return a.u != b.u ? a.u > b.u : a.t < b.t; }, 0, 6, true,
       ""},
      {"ties keep the stored order", [](finderNextGen& f) { f.SortBy("g", SortOrder::Ascending).Limit(7); },
       all_rows, [](const Row& a, const Row& b) { return a.g < b.g; }, 0, 7, true, ""},
      {"no limit: the hard limit's worth", [](finderNextGen& f) { f.SortBy("t", SortOrder::Descending); },
       all_rows, desc, 0, 50, true, "sort_candidate_cap"},
      {"a page reaching past the hard limit",
       [](finderNextGen& f) { f.SortBy("t", SortOrder::Descending).Skip(45).Limit(10); }, all_rows, desc, 45,
       5, true, "sort_candidate_cap"},
      {"all matches within the limit",
       [](finderNextGen& f) { f.Where("t", "$lt", V{8}).SortBy("t", SortOrder::Descending).Limit(10); },
       [](const Row& r) { return r.t < 8; }, desc, 0, 10, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Row> want;
    for (const auto& r : rows) {
      if (c.match(r)) want.push_back(r);
    }
    std::stable_sort(want.begin(), want.end(), c.before);
    std::vector<std::string> wantIDs;
    for (size_t i = static_cast<size_t>(c.skip);
         i < want.size() && wantIDs.size() < static_cast<size_t>(c.limit); ++i) {
      wantIDs.push_back(fmt::format("d{:03d}", want[i].id));
    }
    auto f = s.Find(env);
    c.build(*f);
    auto r = f->Run(base::Background());
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(IDsOf(*r), wantIDs);
    EXPECT_EQ(r->stats.HasMore, c.hasMore);
    EXPECT_EQ(r->stats.TruncationReason, c.truncation);
    EXPECT_TRUE(r->stats.Continuation.empty());
    // A prepared finder run again answers alike.
    auto again = f->Run(base::Background());
    ASSERT_TRUE(again);
    EXPECT_EQ(IDsOf(*again), wantIDs);
  }
  // A skip of the hard limit or more is still refused.
  auto f = s.Find(env);
  f->SortBy("t", SortOrder::Descending).Skip(50).Limit(3);
  EXPECT_TRUE(IsError(f->Run(base::Background()).error(), ErrSkipBeyondHardLimit));
}

TEST(Finder, ExpiredDocumentsAreLeftOut) {
  QueryStore s;
  s.AddIndex("ig", "g");
  s.Put({R"({"_id":"a","g":1})", R"({"_id":"c","g":1})"});
  s.Put({R"({"_id":"b","g":1})"}, R"({"ts":1,"exp":2})");
  for (bool cond : {false, true}) {
    auto f = s.Find();
    if (cond) f->Where("g", "$eq", V{1});
    auto r = f->Run(base::Background());
    ASSERT_TRUE(r);
    EXPECT_EQ(IDsOf(*r), (std::vector<std::string>{"a", "c"}));
    auto docs = r->cursor->AllDocs();
    ASSERT_TRUE(docs);
    EXPECT_EQ((*docs)[1]->ID(), "c");
  }
}

TEST(Finder, ContinuationTokens) {
  QueryStore s;
  s.AddIndex("ig", "g");
  std::vector<std::string> docs;
  for (int i = 0; i < 30; ++i) docs.push_back(fmt::format(R"({{"_id":"d{:02d}","g":{}}})", i, i % 3));
  s.Put(docs);
  auto f = s.Find();
  f->Where("g", "$eq", V{1}).Limit(4);
  auto r = f->Run(base::Background());
  ASSERT_TRUE(r);
  std::string tok = r->stats.Continuation;
  ASSERT_FALSE(tok.empty());
  auto dec = decodeContinuation(tok);
  ASSERT_TRUE(dec);
  EXPECT_EQ(dec->Strategy, "index_scan");
  EXPECT_EQ(dec->Index, "ig");
  EXPECT_FALSE(dec->Reverse);
  EXPECT_EQ(dec->QueryHash.size(), 16u);
  EXPECT_EQ(decodeContinuation(encodeContinuation(*dec))->Key, dec->Key);

  // Another limit is fine; the rest of the bucket follows.
  auto g = s.Find();
  g->Where("g", "$eq", V{1}).Limit(50);
  g->ResumeAfter(tok);
  r = g->Run(base::Background());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->stats.DocumentsReturned, 6);

  auto refused = [&](const std::function<void(finderNextGen&)>& build, const base::Error& want) {
    auto h = s.Find();
    build(*h);
    auto res = h->Run(base::Background());
    ASSERT_FALSE(res);
    EXPECT_TRUE(IsError(res.error(), want)) << res.error().message();
  };
  refused(
      [&](auto& h) {
        h.Where("g", "$eq", V{1}).Skip(1);
        h.ResumeAfter(tok);
      },
      ErrBadRequest);
  refused(
      [&](auto& h) {
        h.Where("g", "$eq", V{1}).SortBy("_id", SortOrder::Ascending);
        h.ResumeAfter(tok);
      },
      ErrContinuationMismatch);
  refused(
      [&](auto& h) {
        h.Where("g", "$eq", V{2});
        h.ResumeAfter(tok);
      },
      ErrContinuationMismatch);
  refused(
      [&](auto& h) {
        h.Where("g", "$eq", V{1}).UsingIndex("ig");
        h.ResumeAfter(tok);
      },
      ErrContinuationMismatch);
  refused(
      [&](auto& h) {
        h.Where("g", "$eq", V{1});
        h.ResumeAfter(tok + "=");
      },
      ErrContinuationMismatch);
  refused(
      [&](auto& h) {
        h.Where("g", "$eq", V{1});
        h.ResumeAfter("a+b/");
      },
      ErrContinuationMismatch);
  std::string noKey = base::Base64URLEncode(R"({"s":"index_scan","i":"ig","q":"0123456789abcdef"})");
  refused(
      [&](auto& h) {
        h.Where("g", "$eq", V{1});
        h.ResumeAfter(noKey);
      },
      ErrContinuationMismatch);

  // A token of the same query on another collection names a key outside this one: refused.
  QueryStore other("other");
  other.AddIndex("ig", "g");
  other.Put(docs);
  auto o = other.Find();
  o->Where("g", "$eq", V{1});
  o->ResumeAfter(tok);
  auto res = o->Run(base::Background());
  ASSERT_FALSE(res);
  EXPECT_TRUE(IsError(res.error(), ErrContinuationMismatch));
  auto full = s.Find();
  full->Limit(3);
  auto fr = full->Run(base::Background());
  ASSERT_TRUE(fr);
  auto of = other.Find();
  of->ResumeAfter(fr->stats.Continuation);
  res = of->Run(base::Background());
  ASSERT_FALSE(res);
  EXPECT_TRUE(IsError(res.error(), ErrContinuationMismatch));
}

TEST(Finder, ExplainAndIntersection) {
  QueryStore s;
  s.AddIndex("ia", "a");
  s.AddIndex("ib", "b");
  std::vector<std::string> docs;
  for (int i = 0; i < 100; ++i)
    docs.push_back(fmt::format(R"({{"_id":"d{:03d}","a":{},"b":{}}})", i, i % 10, i % 7));
  s.Put(docs);
  auto f = s.Find();
  f->Where("a", "$eq", V{3}).And("b", "$eq", V{4});
  auto sum = f->ExplainPlan();
  ASSERT_TRUE(sum);
  EXPECT_EQ(sum->Strategy, "index_scan");
  EXPECT_EQ(sum->IndexName, "ia");
  EXPECT_EQ(
      sum->Explanation,
      "using index 'ia' on field 'a' with 1 index conditions, intersected with the index buckets of 'b'");
  auto r = f->Run(base::Background());
  ASSERT_TRUE(r);
  EXPECT_EQ(IDsOf(*r), (std::vector<std::string>{"d053"}));
  EXPECT_EQ(f->intersectionEntries(), 14);
  auto text = f->Eval();
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("strategy: index_scan"), std::string::npos);

  // A bucket above the read cap is left to the residual filter with a warning.
  auto env = s.Env();
  env.hardLimit = 12;
  auto g = s.Find(env);
  g->Where("a", "$eq", V{3}).And("b", "$eq", V{4});
  r = g->Run(base::Background());
  ASSERT_TRUE(r);
  EXPECT_EQ(IDsOf(*r), (std::vector<std::string>{"d053"}));
  ASSERT_EQ(r->stats.PlanWarnings.size(), 1u);
  EXPECT_NE(r->stats.PlanWarnings[0].find("read cap of 12 entries"), std::string::npos);
}

}  // namespace
}  // namespace ostrel::db::query
