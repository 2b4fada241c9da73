// Continuation tokens page through a large result: every document exactly once.
#include <gtest/gtest.h>

#include <unordered_map>

#include "ostrel/db/query/finder.h"
#include "ostrel/db/query/query_test_util.h"

namespace ostrel::db::query {
namespace {

using testing::IDsOf;
using testing::QueryStore;
using V = QueryBuilder::Values;

// Pages until no token comes back; answers how often each id was returned.
std::unordered_map<std::string, int> PageThrough(const QueryStore& s,
                                                 const std::function<void(finderNextGen&)>& build,
                                                 int64_t page, std::string* strategy) {
  std::unordered_map<std::string, int> seen;
  std::string token;
  for (int n = 0; n < 1000; ++n) {
    auto f = s.Find();
    build(*f);
    f->Limit(page);
    if (!token.empty()) f->ResumeAfter(token);
    auto r = f->Run(base::Background());
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    if (!r) break;
    *strategy = r->stats.Strategy;
    for (const auto& id : IDsOf(*r)) ++seen[id];
    token = r->stats.Continuation;
    // A page cut by the scan's read cap carries a token too.
    EXPECT_EQ(r->stats.HasMore || r->stats.TruncationReason == "scan_cap", !token.empty());
    if (token.empty()) break;
  }
  return seen;
}

TEST(FinderPaging, HundredThousandDocumentsExactlyOnce) {
  constexpr int kDocs = 100000;
  QueryStore s;
  s.AddIndex("ik", "k");
  s.AddIndex("ig", "g");
  std::vector<std::string> docs;
  docs.reserve(kDocs);
  for (int i = 0; i < kDocs; ++i) {
    // g holds two entries per document, so a range scan meets most documents twice.
    docs.push_back(fmt::format(R"({{"_id":"doc{:06d}","k":{},"g":[{},{}]}})", (i * 7919) % kDocs, i % 2,
                               i % 1000, (i * 31) % 1000));
  }
  s.Put(docs);

  struct Case {
    const char* name;
    std::function<void(finderNextGen&)> build;
    int want;
    std::string strategy;
  };
  const Case cases[] = {
      {"full scan", [](auto&) {}, kDocs, "full_scan"},
      {"reverse id order", [](auto& f) { f.SortBy("_id", SortOrder::Descending); }, kDocs, "full_scan"},
      {"equality bucket", [](auto& f) { f.Where("k", "$eq", V{1}); }, kDocs / 2, "index_scan"},
      {"range over a list field", [](auto& f) { f.Where("g", "$gte", V{100}); }, -1, "index_scan"},
  };
  for (const auto& c : cases) {
    std::string strategy;
    auto seen = PageThrough(s, c.build, 3000, &strategy);
    int want = c.want;
    if (want < 0) {
      want = 0;
      for (int i = 0; i < kDocs; ++i) want += (i % 1000 >= 100 || (i * 31) % 1000 >= 100) ? 1 : 0;
    }
    EXPECT_EQ(static_cast<int>(seen.size()), want) << c.name;
    int twice = 0;
    for (const auto& [id, n] : seen) twice += n != 1 ? 1 : 0;
    EXPECT_EQ(twice, 0) << c.name;
    EXPECT_EQ(strategy, c.strategy) << c.name;
  }
}

}  // namespace
}  // namespace ostrel::db::query
