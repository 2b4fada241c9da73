// The query layer over an open database: documents written through collection handles (index
// upkeep included), found by the finder, and reads with conditions.
#include "ostrel/db/query/collection_finder.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "ostrel/cursor.h"
#include "ostrel/db/docs/db_test_util.h"
#include "ostrel/db/query/query_builder.h"
#include "ostrel/errors.h"

namespace ostrel::db::query {

using index::DatabaseIndexes;
namespace {

using docs::testing::Bg;
using docs::testing::OpenDB;
using docs::testing::TempDir;
using V = QueryBuilder::Values;

TEST(CollectionFinder, FindAndConditionalReadsOverADatabase) {
  TempDir dir;
  auto db = OpenDB(dir.path());
  ASSERT_TRUE(db);
  DatabaseIndexes& indexes = db->indexes();
  auto made = indexes.EnsureIndices("people", {IndexDescription{"byAge", "age", {}, IndexType::General},
                                                   IndexDescription{"byName", "name", {}, IndexType::Text}});
  ASSERT_TRUE(made) << made.error().message();
  auto coll = db->Collection("people");
  ASSERT_TRUE(coll);
  for (int i = 0; i < 50; ++i) {
    auto id = (*coll)->InsertJSON(Bg(), fmt::format(R"({{"_id":"p{:02d}","age":{},"name":"{}"}})", i,
                                                    20 + i % 10, i % 2 ? "Alice" : "bob"));
    ASSERT_TRUE(id) << id.error().message();
  }
  ASSERT_TRUE((*coll)->Delete(Bg(), "p03"));

  auto f = NewCollectionFinder(*db, indexes, "people");
  f->Where("age", "$eq", V{23}).And("name", "$eq", V{"ALICE"});
  auto r = f->Run(Bg());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->stats.Strategy, "index_scan");
  EXPECT_EQ(*r->cursor->AllIDs(), (std::vector<std::string>{"p13", "p23", "p33", "p43"}));

  // After an update the old entry no longer answers.
  ASSERT_TRUE((*coll)->UpsertJSON(Bg(), R"({"_id":"p13","age":99,"name":"Alice"})"));
  f = NewCollectionFinder(*db, indexes, "people");
  f->Where("age", "$gte", V{29}).SortBy("age", SortOrder::Descending).Limit(2);
  r = f->Run(Bg());
  ASSERT_TRUE(r);
  auto ids = *r->cursor->AllIDs();
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[0], "p13");
  EXPECT_EQ(ids[1].back(), '9');  // one of the age-29 documents

  // Finders over one collection share one planner view of its indexes, also for a collection
  // without indexes (its one "_id" index is one object).
  EXPECT_EQ(&NewCollectionFinder(*db, indexes, "people")->indexes(), &f->indexes());
  EXPECT_EQ(&NewCollectionFinder(*db, indexes, "plain")->indexes(),
            &NewCollectionFinder(*db, indexes, "plain")->indexes());
  EXPECT_NE(&NewCollectionFinder(*db, indexes, "plain")->indexes(), &f->indexes());

  // A read with a condition: the text index makes "name" case-insensitive.
  auto cond = std::make_shared<conditionGroupEx>("$and");
  cond->AddCondition(std::shared_ptr<ConditionExpression>(
      std::make_shared<baseConditionEx>("name", "$eq", Value("BOB"), false)));
  EXPECT_TRUE((*coll)->Get(Bg(), "p00", cond));
  auto miss = (*coll)->Get(Bg(), "p01", cond);
  ASSERT_FALSE(miss);
  EXPECT_TRUE(IsError(miss.error(), ErrNotFound));

  // Closed database: Run refuses.
  ASSERT_TRUE(db->Close(Bg()));
  f = NewCollectionFinder(*db, indexes, "people");
  EXPECT_TRUE(IsError(f->Run(Bg()).error(), ErrEngineClosed));
}

}  // namespace
}  // namespace ostrel::db::query
