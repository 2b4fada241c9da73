// The database as applications open it, driven through the public interfaces only: indexes kept
// in step by every write, queries answered through the builder, and both surviving a reopen.
#include "ostrel/db/docs/open.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "nakku/json.h"
#include "ostrel/collection.h"
#include "ostrel/database.h"
#include "ostrel/db/docs/db_test_util.h"
#include "ostrel/errors.h"

namespace ostrel::db::docs {
namespace {

using testing::Bg;
using testing::TempDir;
using V = QueryBuilder::Values;

DatabasePtr Open(const std::string& dir) {
  auto db = OpenOrCreate(dir, "app", {WithLogger(scribbet::NewDiscard())});
  EXPECT_TRUE(db) << (db ? "" : db.error().message());
  return db ? *db : nullptr;
}

// The ids a query returns, in result order.
std::vector<std::string> Ids(base::Result<QueryResult> r) {
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  if (!r) return {};
  auto ids = r->cursor->AllIDs();
  EXPECT_TRUE(ids);
  return ids ? *ids : std::vector<std::string>{};
}

std::string Id(int i) {
  return fmt::format("u{:03d}", i);
}

// 100 users: age i % 50, city one of three, email unique.
void Populate(Collection& users) {
  static const char* kCities[] = {"oslo", "rome", "lima"};
  for (int i = 0; i < 100; ++i) {
    auto id = users.InsertJSON(Bg(), fmt::format(R"({{"_id":"{}","age":{},"city":"{}","email":"{}@x.org"}})",
                                                 Id(i), i % 50, kCities[i % 3], Id(i)));
    ASSERT_TRUE(id) << id.error().message();
  }
}

TEST(OpenedDatabase, IndexesAndQueriesEndToEnd) {
  TempDir dir;
  auto db = Open(dir.path());
  ASSERT_TRUE(db);
  auto coll = db->Collection("users");
  ASSERT_TRUE(coll);
  auto users = *coll;

  auto made = users->EnsureIndices({
      IndexDescription{"byEmail", "email", {}, IndexType::Unique},
      IndexDescription{"byCityAge",
                       "",
                       {{"city", SortOrder::Ascending}, {"age", SortOrder::Descending}},
                       IndexType::General},
  });
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(made->size(), 2u);
  EXPECT_TRUE(users->HasIndex("byEmail"));
  EXPECT_TRUE(users->HasIndex("byCityAge"));
  ASSERT_TRUE(users->GetIndex("byEmail"));
  EXPECT_EQ(users->ListAllIndices().size(), 2u);
  // Ensuring the same descriptions again changes nothing.
  auto again = users->EnsureIndices({IndexDescription{"byEmail", "email", {}, IndexType::Unique}});
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->at("byEmail"));

  Populate(*users);

  // Equality through the unique index.
  {
    auto q = users->Find();
    ASSERT_TRUE(q);
    q->Where("email", "$eq", V{std::string("u007@x.org")});
    auto r = q->Run(Bg());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->stats.IndexName, "byEmail");
    EXPECT_EQ(Ids(std::move(r)), std::vector<std::string>{Id(7)});
  }
  // Compound prefix plus range, sorted and limited.
  {
    auto q = users->Find();
    q->Where("city", "$eq", V{std::string("rome")})
        .And("age", "$gte", V{40})
        .SortBy("age", SortOrder::Descending);
    q->ThenBy("_id", SortOrder::Ascending).Limit(3);
    std::vector<std::string> want;
    std::vector<std::pair<int, std::string>> all;
    for (int i = 0; i < 100; ++i) {
      if (i % 3 == 1 && i % 50 >= 40) all.emplace_back(-(i % 50), Id(i));
    }
    std::sort(all.begin(), all.end());
    for (size_t k = 0; k < 3; ++k) want.push_back(all[k].second);
    EXPECT_EQ(Ids(q->Run(Bg())), want);
    // Descending components misorder values whose encodings extend one another (40, 49): the
    // whole range comes back whether the index sorts or not.
    for (bool sorted : {false, true}) {
      auto p = users->Find();
      p->Where("city", "$eq", V{std::string("rome")}).And("age", "$gte", V{40});
      if (sorted) p->SortBy("age", SortOrder::Descending);
      auto r = p->Run(Bg());
      ASSERT_TRUE(r);
      EXPECT_EQ(r->stats.IndexName, "byCityAge");
      EXPECT_EQ(Ids(std::move(r)).size(), 7u) << sorted;
    }
  }
  // A numeric range over a field without an index runs as a full scan, same answer.
  {
    auto q = users->Find();
    q->Where("age", "$lt", V{2}).SortBy("_id", SortOrder::Ascending);
    EXPECT_EQ(Ids(q->Run(Bg())), (std::vector<std::string>{Id(0), Id(1), Id(50), Id(51)}));
  }

  // A second document with a taken email is refused and leaves nothing behind.
  auto dup = users->InsertJSON(Bg(), R"({"_id":"intruder","email":"u001@x.org","city":"oslo","age":1})");
  EXPECT_FALSE(dup);
  auto intruder = users->Exists(Bg(), "intruder");
  EXPECT_TRUE(!intruder && IsError(intruder.error(), ErrNotFound));
  // An update moves the entry: the old value is free, the new one is found.
  ASSERT_TRUE(users->UpdateJSON(Bg(), R"({"_id":"u001","email":"new@x.org","city":"oslo","age":1})"));
  ASSERT_TRUE(users->InsertJSON(Bg(), R"({"_id":"heir","email":"u001@x.org","city":"lima","age":99})"));
  {
    auto q = users->Find();
    q->Where("email", "$eq", V{std::string("new@x.org")}).Or("email", "$eq", V{std::string("u001@x.org")});
    q->SortBy("_id", SortOrder::Ascending);
    EXPECT_EQ(Ids(q->Run(Bg())), (std::vector<std::string>{"heir", "u001"}));
  }
  // A delete removes its entries.
  ASSERT_TRUE(users->Delete(Bg(), "heir"));
  {
    auto q = users->Find();
    q->Where("city", "$eq", V{std::string("lima")}).And("age", "$eq", V{99});
    EXPECT_TRUE(Ids(q->Run(Bg())).empty());
  }

  auto stats = db->Stats();
  ASSERT_TRUE(stats) << stats.error().message();
  const auto* per = (*stats)["collectionStats"].get_if<ostrel::Map>();
  ASSERT_TRUE(per);
  const auto* u = per->at("users").get_if<ostrel::Map>();
  ASSERT_TRUE(u);
  EXPECT_EQ(u->at("indexCount"), Value(int64_t{2}));
  ASSERT_TRUE(u->contains("indices"));
  const auto* listed = u->at("indices").get_if<List>();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  const auto* first = (*listed)[0].get_if<ostrel::Map>();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->at("name"), Value(std::string("byCityAge")));
  EXPECT_EQ(first->at("type"), Value(std::string("general")));
  const auto* second = (*listed)[1].get_if<ostrel::Map>();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->at("name"), Value(std::string("byEmail")));
  EXPECT_EQ(second->at("field"), Value(std::string("email")));
  EXPECT_EQ(second->at("type"), Value(std::string("unique")));
  // The collection's own listing keeps the registry's order.
  auto described = users->ListAllIndices();
  ASSERT_EQ(described.size(), 2u);
  EXPECT_EQ(described[0].Name, "byCityAge");
  EXPECT_EQ(described[1].Name, "byEmail");

  // Rebuild keeps the answers; dropping an index leaves the query correct on a full scan.
  ASSERT_TRUE(users->RebuildIndices(Bg(), std::chrono::nanoseconds(0)));
  ASSERT_TRUE(db->RebuildAllIndices(Bg(), std::chrono::nanoseconds(0)));
  auto sweep = db->SweepStaleIndexEntries(Bg(), SweepOptions{});
  ASSERT_TRUE(sweep) << sweep.error().message();
  ASSERT_TRUE(users->DropIndex(Bg(), "byCityAge"));
  EXPECT_FALSE(users->HasIndex("byCityAge"));
  {
    auto q = users->Find();
    q->Where("city", "$eq", V{std::string("oslo")}).And("age", "$eq", V{3});
    auto r = q->Run(Bg());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->stats.Strategy, "full_scan");
    EXPECT_EQ(Ids(std::move(r)), (std::vector<std::string>{Id(3)}));
  }
  ASSERT_TRUE(db->Close(Bg()));

  // After a reopen the remaining index still answers and still refuses duplicates.
  db = Open(dir.path());
  ASSERT_TRUE(db);
  users = *db->Collection("users");
  EXPECT_EQ(users->ListAllIndices().size(), 1u);
  {
    auto q = users->Find();
    q->Where("email", "$eq", V{std::string("u042@x.org")});
    auto r = q->Run(Bg());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->stats.IndexName, "byEmail");
    EXPECT_EQ(Ids(std::move(r)), std::vector<std::string>{Id(42)});
  }
  EXPECT_FALSE(users->InsertJSON(Bg(), R"({"email":"u042@x.org"})"));
  ASSERT_TRUE(users->DropAllIndices(Bg()));
  EXPECT_TRUE(users->ListAllIndices().empty());
  EXPECT_TRUE(users->InsertJSON(Bg(), R"({"_id":"twin","email":"u042@x.org"})"));
  ASSERT_TRUE(db->Close(Bg()));
}

TEST(OpenedDatabase, TokenPagingThroughTheBuilderForm) {
  TempDir dir;
  auto db = Open(dir.path());
  ASSERT_TRUE(db);
  auto users = *db->Collection("users");
  ASSERT_TRUE(users->EnsureIndices({IndexDescription{"byAge", "age", {}, IndexType::General}}));
  Populate(*users);

  // The builder's JSON form carries the token from page to page.
  auto first = users->Find();
  first->Where("age", "$gte", V{10}).Limit(7);
  auto form = first->ExportJSON();
  ASSERT_TRUE(form) << form.error().message();
  std::multiset<std::string> seen;
  std::string token;
  for (int page = 0; page < 100; ++page) {
    auto q = users->Find();
    auto json = nakku::DecodeJSON(*form);
    ASSERT_TRUE(json);
    if (!token.empty()) (*json)["options"]["resumeAfter"] = token;
    ASSERT_TRUE(q->ImportJSON(json->dump())) << json->dump();
    auto r = q->Run(Bg());
    ASSERT_TRUE(r) << r.error().message();
    token = r->stats.Continuation;
    for (auto& id : Ids(std::move(r))) seen.insert(id);
    if (token.empty()) break;
  }
  EXPECT_EQ(seen.size(), 80u);
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), 80u);
  ASSERT_TRUE(db->Close(Bg()));
}

// A database opened by the public function answers conditional reads.
TEST(OpenedDatabase, ConditionalGet) {
  TempDir dir;
  auto db = Open(dir.path());
  ASSERT_TRUE(db);
  auto users = *db->Collection("users");
  Populate(*users);
  auto q = users->Find();
  q->Where("city", "$eq", V{std::string("oslo")});
  auto cond = q->GetConditionTree();
  EXPECT_TRUE(users->Get(Bg(), Id(0), cond));
  auto miss = users->Get(Bg(), Id(1), cond);
  ASSERT_FALSE(miss);
  EXPECT_TRUE(miss.error().Is(ErrNotFound)) << miss.error().message();
  ASSERT_TRUE(db->Close(Bg()));
}

}  // namespace
}  // namespace ostrel::db::docs

namespace ostrel::db::docs {
namespace {

// Two range conditions on one field read one merged window while the field's index has never met
// a list of two or more values; a list that satisfies each condition with another element turns
// the merge off for good (until a rebuild), here and after a reopen.
TEST(OpenedDatabase, TwoRangeConditionsAndLists) {
  TempDir dir;
  auto db = Open(dir.path());
  ASSERT_TRUE(db);
  auto c = *db->Collection("nums");
  ASSERT_TRUE(c->EnsureIndices({IndexDescription{"byN", "n", {}, IndexType::General}}));
  for (int i = 0; i < 200; ++i)
    ASSERT_TRUE(c->InsertJSON(Bg(), fmt::format(R"({{"_id":"d{:03d}","n":{}}})", i, i)));
  auto query = [&](int64_t* scanned) {
    auto q = c->Find();
    q->Where("n", "$gte", V{100}).And("n", "$lte", V{104.5});
    auto r = q->Run(Bg());
    EXPECT_TRUE(r);
    if (!r) return std::vector<std::string>{};
    *scanned = r->stats.DocumentsScanned;
    EXPECT_EQ(r->stats.IndexName, "byN");
    auto ids = Ids(std::move(r));
    std::sort(ids.begin(), ids.end());
    return ids;
  };
  const std::vector<std::string> five = {"d100", "d101", "d102", "d103", "d104"};
  int64_t scanned = 0;
  EXPECT_EQ(query(&scanned), five);
  EXPECT_LE(scanned, 5);

  // 3 meets "<= 104.5" and 150 meets ">= 100": the document matches with neither in the window.
  ASSERT_TRUE(c->InsertJSON(Bg(), R"({"_id":"list","n":[3,150]})"));
  auto with_list = five;
  with_list.push_back("list");
  EXPECT_EQ(query(&scanned), with_list);
  EXPECT_GT(scanned, 5);
  ASSERT_TRUE(db->Close(Bg()));

  db = Open(dir.path());
  ASSERT_TRUE(db);
  c = *db->Collection("nums");
  EXPECT_EQ(query(&scanned), with_list);
  // Gone from the store, the list still counts until a rebuild clears the mark.
  ASSERT_TRUE(c->Delete(Bg(), "list"));
  EXPECT_EQ(query(&scanned), five);
  EXPECT_GT(scanned, 5);
  ASSERT_TRUE(c->RebuildIndices(Bg(), std::chrono::nanoseconds(0)));
  EXPECT_EQ(query(&scanned), five);
  EXPECT_LE(scanned, 5);
  // An update that brings a list back turns the merge off again.
  ASSERT_TRUE(c->UpsertJSON(Bg(), R"({"_id":"d000","n":[1,200]})"));
  auto again = five;
  again.insert(again.begin(), "d000");
  std::sort(again.begin(), again.end());
  EXPECT_EQ(query(&scanned), again);
  ASSERT_TRUE(db->Close(Bg()));
}

// No public call hands out a null object: a closed database still gives a finder, whose Run
// refuses and whose Eval describes the plan, and atomic operations answer the closed engine.
TEST(OpenedDatabase, ClosedDatabaseAndMissingFeaturesAnswerErrorsNotNull) {
  TempDir dir;
  auto db = Open(dir.path());
  ASSERT_TRUE(db);
  auto atomic = db->Atomic();
  ASSERT_TRUE(atomic);
  ASSERT_TRUE(*atomic);
  auto users = *db->Collection("users");
  ASSERT_TRUE(db->Close(Bg()));
  auto done = (*atomic)->Set("users", "a", "x", int64_t{1}).Do(Bg(), false);
  ASSERT_FALSE(done);
  EXPECT_TRUE(IsError(done.error(), ErrEngineClosed));

  auto q = users->Find();
  ASSERT_TRUE(q);
  q->Where("city", "$eq", V{std::string("oslo")});
  auto r = q->Run(Bg());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrEngineClosed)) << r.error().message();
  auto plan = q->Eval();
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_NE(plan->find("strategy: full_scan"), std::string::npos) << *plan;
}

}  // namespace
}  // namespace ostrel::db::docs
