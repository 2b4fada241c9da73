/*
 * Exercises scrollers opened through a collection handle on a temporary database: steps and pages
 * in both directions, ranges, anchoring on an id, expired documents, a closed database and a long
 * scroll while writers run. The fixture opens the database and one collection for each test. Small
 * helpers turn results into strings, so an expectation compares ids or the error text in one step.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "ostrel/db/docs/db_test_util.h"
#include "ostrel/db/set_options.h"
#include "ostrel/errors.h"

namespace ostrel::db::docs {
namespace {

using namespace std::chrono_literals;
using testing::Bg;
using testing::OpenDB;
using testing::TempDir;

class ScrollerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = OpenDB(dir_.path());
    ASSERT_TRUE(db_);
    coll_ = *db_->Collection("c");
  }
  void Put(std::initializer_list<const char*> ids) {
    for (auto id : ids) ASSERT_TRUE(coll_->UpsertJSON(Bg(), fmt::format(R"({{"_id":"{}"}})", id)));
  }
  static std::string Id(const base::Result<DocumentPtr>& d) { return d ? (*d)->ID() : d.error().message(); }
  // Joins the ids without a separator, so "aa1" stands for a followed by a1. A failed page gives
  // its error text instead.
  static std::string Ids(const base::Result<std::vector<DocumentPtr>>& page) {
    if (!page) return page.error().message();
    std::string out;
    for (const auto& d : *page) out += d->ID();
    return out;
  }

  TempDir dir_;
  std::shared_ptr<DatabaseImpl> db_;
  CollectionExPtr coll_;
};

TEST_F(ScrollerTest, MovesBothWays) {
  auto empty = *coll_->Scroll(Bg());
  // On an empty collection a single step fails with not found, while a page succeeds with no
  // documents.
  EXPECT_FALSE(empty->HasNext());
  EXPECT_EQ(Id(empty->Next()), "document not found");
  EXPECT_EQ(Ids(empty->NextN(10)), "");

  Put({"a", "b", "c"});
  auto s = *coll_->Scroll(Bg());
  EXPECT_EQ(Id(s->Next()), "a");
  EXPECT_TRUE(s->HasNext());
  EXPECT_EQ(Id(s->Next()), "b");
  EXPECT_EQ(Id(s->Next()), "c");
  EXPECT_FALSE(s->HasNext());
  EXPECT_EQ(Id(s->Next()), "document not found");
  EXPECT_EQ(Id(s->Prev()), "b");  // still anchored on c
  EXPECT_TRUE(s->HasNext());
  EXPECT_EQ(Id(s->Next()), "c");

  s->Last();
  EXPECT_FALSE(s->HasNext());
  EXPECT_EQ(Id(s->Prev()), "c");
  s->Last();
  // Last leaves no anchor, so a forward step begins at the low end again.
  EXPECT_EQ(Id(s->Next()), "a");

  EXPECT_TRUE(s->Goto("b"));
  EXPECT_EQ(Id(s->Next()), "c");
  EXPECT_TRUE(s->Goto("b"));
  EXPECT_EQ(Id(s->Prev()), "a");
  // A missing id still anchors the scroller: bb sorts between b and c, so the next step finds c.
  EXPECT_FALSE(s->Goto("bb"));
  EXPECT_EQ(Id(s->Next()), "c");
}

TEST_F(ScrollerTest, PagesRangesAndExpiredDocuments) {
  Put({"a", "a1", "b", "c", "d", "e"});
  auto opts = SetOpt();
  // The lifetime of 1 ns has run out by the end of the sleep below, before the first page is read.
  opts->WithTTL(1ns);
  ASSERT_TRUE(coll_->SetJSON(Bg(), opts, R"({"_id":"bb"})"));
  std::this_thread::sleep_for(2ms);

  auto s = *coll_->Scroll(Bg());
  EXPECT_EQ(Ids(s->NextN(2)), "aa1");
  EXPECT_EQ(Ids(s->NextN(2)), "bc");  // the expired bb is passed over
  EXPECT_EQ(Ids(s->NextN(2)), "de");
  EXPECT_EQ(Ids(s->NextN(2)), "");
  s->Last();
  EXPECT_EQ(Ids(s->PrevN(4)), "edcb");
  // Four are asked for and two are left; the short page is no error, and the one after it is
  // empty.
  EXPECT_EQ(Ids(s->PrevN(4)), "a1a");
  EXPECT_EQ(Ids(s->PrevN(4)), "");
  EXPECT_FALSE(s->HasPrev());

  auto r = *coll_->ScrollRange(Bg(), "b", "d");
  // Both ends belong to the range, so d is the last document and e stays outside.
  EXPECT_EQ(Ids(r->NextN(10)), "bcd");
  EXPECT_TRUE(r->Goto("a"));
  EXPECT_EQ(Id(r->Next()), "a1");  // the anchor replaces the range's low side
}

TEST_F(ScrollerTest, ClosedDatabase) {
  Put({"a"});
  auto s = *coll_->Scroll(Bg());
  ASSERT_TRUE(db_->Close(Bg()));
  EXPECT_TRUE(IsError(s->Next().error(), ErrEngineClosed));
  // HasNext and Goto return a plain bool and cannot carry the error, so a closed database reads as
  // false.
  EXPECT_FALSE(s->HasNext());
  EXPECT_FALSE(s->Goto("a"));
}

TEST_F(ScrollerTest, HundredThousandDocumentsEachOnceWhileWritersRun) {
  constexpr int kDocs = 100000;
  for (int chunk = 0; chunk < kDocs; chunk += 5000) {
    JsonTexts docs;
    // Zero padding makes the byte order of the ids follow their numeric order.
    for (int i = chunk; i < chunk + 5000; ++i) docs.push_back(fmt::format(R"({{"_id":"k{:06}","n":0}})", i));
    ASSERT_TRUE(coll_->UpsertManyJSON(Bg(), docs));
  }
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; !stop.load(); ++i) {
        // Rewrites of scrolled documents, and documents that come and go between them.
        (void)coll_->UpsertJSON(Bg(), fmt::format(R"({{"_id":"k{:06}","n":{}}})", (i * 7919 + w) % kDocs, i));
        // An id such as k000005x0 sorts between k000005 and k000006, so it comes and goes inside
        // the stretch being scrolled.
        std::string extra = fmt::format("k{:06}x{}", (i * 104729) % kDocs, w);
        (void)coll_->UpsertJSON(Bg(), fmt::format(R"({{"_id":"{}"}})", extra));
        (void)coll_->Delete(Bg(), extra);
      }
    });
  }
  auto s = *coll_->Scroll(Bg());
  std::set<std::string> seen;
  int64_t originals = 0;
  std::string last;
  for (;;) {
    auto page = s->NextN(1000);
    ASSERT_TRUE(page) << page.error().message();
    if (page->empty()) break;
    for (const auto& d : *page) {
      std::string id = d->ID();
      ASSERT_LT(last, id) << "ids come in ascending order, never twice";
      last = id;
      // The x marks a writer's passing document. The seeded ids have none; they are rewritten but
      // not deleted, so their number must come out exact.
      if (id.find('x') == std::string::npos) ++originals;
      seen.insert(id);
    }
  }
  stop = true;
  for (auto& t : writers) t.join();
  EXPECT_EQ(originals, kDocs);
}

}  // namespace
}  // namespace ostrel::db::docs
