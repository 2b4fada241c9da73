#include "ostrel/db/cursor.h"

#include <gtest/gtest.h>

#include "ostrel/db/db_support.h"
#include "ostrel/errors.h"

namespace ostrel::db {
namespace {

CursorPtr Make(const std::vector<std::string>& bodies) {
  std::vector<DocumentPtr> docs;
  std::vector<std::string> ids;
  for (size_t i = 0; i < bodies.size(); ++i) {
    auto d = WrapJSONInDoc(bodies[i], {}, false, UID);
    EXPECT_TRUE(d);
    docs.push_back(*d);
    ids.push_back((*d)->ID());
  }
  return NewCursor(std::move(docs), std::move(ids), {"c", "db"}, nullptr);
}

std::vector<std::string> Ids(const CursorPtr& c) {
  return *c->AllIDs();
}

TEST(Cursor, SteppingAndBounds) {
  auto empty = Make({});
  EXPECT_FALSE(empty->Next());
  EXPECT_TRUE(*empty->IsEmpty());
  EXPECT_EQ(*empty->Count(), 0);
  EXPECT_FALSE(empty->HasNext());
  int calls = 0;
  EXPECT_TRUE(empty->ForEach([&](const DocumentPtr&) {
    ++calls;
    return base::Ok();
  }));
  EXPECT_EQ(calls, 0);
  ASSERT_TRUE(empty->RewindToEnd());
  EXPECT_FALSE(empty->Previous());
  EXPECT_EQ(*empty->Export()->JSONPretty(), "[]");

  auto c = Make({R"({"_id":"a"})", R"({"_id":"b"})"});
  EXPECT_TRUE(c->HasNext());
  EXPECT_FALSE(c->HasPrevious());
  auto before = c->ID();
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().message(), "cursor position out of bounds");
  EXPECT_TRUE(c->Next());
  EXPECT_TRUE(c->Next());
  EXPECT_FALSE(c->Next());
  EXPECT_EQ(*c->ID(), "b");
  EXPECT_TRUE(c->Previous());
  EXPECT_EQ(*c->ID(), "a");
  ASSERT_TRUE(c->RewindToEnd());
  EXPECT_TRUE(c->Previous());
  EXPECT_EQ(*c->ID(), "b");
  ASSERT_TRUE(c->Close());
  EXPECT_TRUE(*c->IsEmpty());
  EXPECT_EQ(*c->Count(), 2);
  EXPECT_FALSE(c->ID());
}

TEST(Cursor, SkipLimitAndSortTables) {
  auto c = Make({R"({"_id":"1","n":3,"a":{"b":2}})", R"({"_id":"2","n":1,"a":5})",
                 R"({"_id":"3","n":2,"a":{"b":1}})", R"({"_id":"4","n":[9,0]})", R"({"_id":"5"})"});
  struct Window {
    const char* what;
    bool skip;
    int64_t n;
    std::vector<std::string> want;
  } windows[] = {
      {"limit 3", false, 3, {"1", "2", "3"}},
      {"limit 9", false, 9, {"1", "2", "3", "4", "5"}},
      {"skip 2", true, 2, {"3", "4", "5"}},
      {"skip 5", true, 5, {}},
      {"skip 7", true, 7, {}},
  };
  for (const auto& w : windows) {
    auto d = w.skip ? c->Skip(w.n) : c->Limit(w.n);
    ASSERT_TRUE(d) << w.what;
    EXPECT_EQ(Ids(*d), w.want) << w.what;
  }
  ASSERT_TRUE(c->Next());
  EXPECT_EQ(c->Limit(0)->get(), c.get());  // n <= 0: this very cursor, position kept
  EXPECT_EQ(c->Skip(-1)->get(), c.get());
  EXPECT_EQ(*c->ID(), "1");
  auto limited = *c->Limit(3);
  EXPECT_FALSE(limited->ID());  // a derived cursor starts before its first document

  struct Sort {
    const char* field;
    SortOrder order;
    std::vector<std::string> want;
  } sorts[] = {
      // Missing values sort first ascending, last descending; ties keep their order.
      {"n", SortOrder::Ascending, {"5", "4", "2", "3", "1"}},
      {"n", SortOrder::Descending, {"4", "1", "3", "2", "5"}},
      {"a.b", SortOrder::Ascending, {"2", "4", "5", "3", "1"}},
  };
  for (const auto& s : sorts) {
    auto d = c->SortBy(s.field, s.order);
    ASSERT_TRUE(d) << s.field;
    EXPECT_EQ(Ids(*d), s.want) << s.field << " " << static_cast<int>(s.order);
  }
}

TEST(Cursor, BatchFilterContextAndExport) {
  std::vector<std::string> bodies;
  for (int i = 0; i < 250; ++i) bodies.push_back(fmt::format(R"({{"_id":"{:03}","i":{}}})", i, i));
  auto c = Make(bodies);
  std::vector<size_t> sizes;
  ASSERT_TRUE(c->Batch(0, [&](const std::vector<DocumentPtr>& b) {
    sizes.push_back(b.size());
    return base::Ok();
  }));
  EXPECT_EQ(sizes, (std::vector<size_t>{100, 100, 50}));

  int seen = 0;
  auto f = c->Filter([&](const DocumentPtr&) -> base::Result<bool> {
    if (++seen == 3) return base::Fail(base::Error("boom"));
    return true;
  });
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().message(), "filter function error: boom");
  auto even = c->Filter([](const DocumentPtr& d) -> base::Result<bool> { return d->ID().back() % 2 == 0; });
  ASSERT_TRUE(even);
  EXPECT_EQ(*(*even)->Count(), 125);

  auto [ctx, cancel] = base::Context::WithCancel(base::Background());
  cancel();
  c->WithContext(ctx);
  EXPECT_FALSE(c->Next());
  EXPECT_TRUE(c->Err().Is(base::Canceled));
  int walked = 0;
  auto st = c->ForEach([&](const DocumentPtr&) {
    ++walked;
    return base::Ok();
  });
  EXPECT_EQ(walked, 250);
  ASSERT_FALSE(st);

  auto small = Make({R"({"_id":"x","b":1,"a":2})"});
  nakku::Json arr;
  ASSERT_TRUE(small->Export()->Decode(arr));
  EXPECT_EQ(arr.dump(), R"([{"_id":"x","a":2,"b":1}])");
  auto full = small->Export()->FullCursor();
  ASSERT_TRUE(full);
  EXPECT_EQ(full->DocIDs, (std::vector<std::string>{"x"}));
  EXPECT_TRUE(full->Docs[0].ends_with(R"("doc":{"_id":"x","b":1,"a":2}})"));
}

}  // namespace
}  // namespace ostrel::db
