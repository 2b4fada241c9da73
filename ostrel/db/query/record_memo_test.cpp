#include "ostrel/db/query/record_memo.h"

#include <gtest/gtest.h>

#include <functional>

#include "ostrel/db/compare.h"
#include "ostrel/db/query/condition_eval.h"
#include "ostrel/db/query/finder_record.h"
#include "ostrel/db/query/query_builder.h"

namespace ostrel::db::query {
namespace {

const std::vector<std::string> kKeys = {"a", "b", "n"};

// Records of every shape the record reader knows, those it refuses included.
const std::vector<std::string> kRecords = {
    R"({"meta":{"ts":1},"doc":{"a":5,"b":"x","c":1}})",
    R"({"meta":{"ts":1,"exp":9},"doc":{ "a" : [1, {"q":2}] , "b":null }  })",
    R"({"doc":{"a":1,"a":"dup","n":{"m":[true,false]}},"meta":{"ts":3}})",
    R"({"meta":{"ts":1},"doc":{}})",
    R"({"meta":{"ts":1},"doc":{"b":"\u00e9\n\"q\"","a":-1.5e3}})",
    R"({"meta":{"ts":1,"ext":{"k":1}},"doc":{"a":2}})",
    R"({"meta":{"ts":1},"doc":{"a":1},"doc":{"a":2}})",
    R"({"meta":{"ts":1},"doc":[1,2]})",
    R"({"meta":{"t\u0073":4},"doc":{"\u0061":7,"b\"c":1,"n\\":2}})",
    R"({"meta":{"ts":1},"doc":{"a":1e999}})",
};

std::string Key(size_t i) {
  return "d\x1f"
         "c\x1f"
         "id" +
         std::to_string(i);
}

// The memo's answer for a record is the record reader's, with and without members, in every run:
// a finder's first runs read every record, later runs over unchanged records read none.
TEST(RecordMemo, GivesWhatTheRecordReaderGivesInEveryRun) {
  for (const std::vector<std::string>* keys :
       {static_cast<const std::vector<std::string>*>(nullptr), &kKeys}) {
    recordMemo memo;
    size_t readable = 0;
    for (int run = 1; run <= 4; ++run) {
      memo.beginRun();
      const size_t before = memo.decoded();
      for (size_t i = 0; i < kRecords.size(); ++i) {
        SCOPED_TRACE(kRecords[i] + (keys ? " with members" : "") + " run " + std::to_string(run));
        DocumentMap want;
        auto w = keys ? readStoredRecord(kRecords[i], *keys, want) : readStoredRecord(kRecords[i]);
        const DocumentMap* members = nullptr;
        auto got = memo.read(Key(i), kRecords[i], keys, &members);
        ASSERT_EQ(got.has_value(), w.has_value());
        if (!got) continue;
        if (run == 1) ++readable;
        EXPECT_EQ((*got)->Doc, (*w)->Doc);
        EXPECT_EQ((*got)->Meta, (*w)->Meta);
        ASSERT_NE(members, nullptr);
        EXPECT_EQ(FormatValue(Value(*members)), FormatValue(Value(keys ? want : DocumentMap{})));
      }
      // Records the reader refuses are never kept, so every run reads them again.
      const size_t refused = kRecords.size() - readable;
      EXPECT_EQ(memo.decoded() - before, run <= 2 ? kRecords.size() : refused) << "run " << run;
    }
  }
}

std::shared_ptr<conditionGroupEx> Eq(std::string field, Value v) {
  auto g = std::make_shared<conditionGroupEx>("$and");
  g->AddCondition(
      std::shared_ptr<ConditionExpression>(std::make_shared<baseConditionEx>(field, "$eq", v, false)));
  return g;
}

// A record whose stored bytes change is read again, and a filter's kept verdict answers only
// for the bytes it was given.
TEST(RecordMemo, ChangedRecordIsReadAndFilteredAgain) {
  const std::vector<std::string> keys = {"a"};
  const auto tree = Eq("a", Value(1));
  const CompiledCondition filter = conditionEvaluator().Compile(tree.get());
  recordMemo memo;
  struct Step {
    const char* stored;
    bool matches;
    bool decoded;
  };
  const Step steps[] = {
      {R"({"meta":{"ts":1},"doc":{"a":1,"b":"old"}})", true, true},   // first run
      {R"({"meta":{"ts":1},"doc":{"a":1,"b":"old"}})", true, true},   // second run: kept now
      {R"({"meta":{"ts":1},"doc":{"a":1,"b":"old"}})", true, false},  // from the memo
      {R"({"meta":{"ts":2},"doc":{"a":2,"b":"old"}})", false, true},  // rewritten: no match
      {R"({"meta":{"ts":2},"doc":{"a":2,"b":"old"}})", false, false},
      {R"({"meta":{"ts":3},"doc":{"a":1,"b":"new"}})", true, true},  // matches again
      {R"({"meta":{"ts":3},"doc":{"a":1,"b":"new"}})", true, false},
  };
  for (const auto& st : steps) {
    SCOPED_TRACE(st.stored);
    memo.beginRun();
    const size_t before = memo.decoded();
    const DocumentMap* members = nullptr;
    auto d = memo.read("k", st.stored, &keys, &members);
    ASSERT_TRUE(d);
    DocumentMap want;
    auto w = readStoredRecord(std::string_view(st.stored), keys, want);
    EXPECT_EQ((*d)->Doc, (*w)->Doc);
    EXPECT_EQ((*d)->Meta, (*w)->Meta);
    EXPECT_EQ(memo.lastMatches(filter), st.matches);
    EXPECT_EQ(memo.lastMatches(filter), filter.Matches(*members));
    EXPECT_EQ(memo.decoded() - before, st.decoded ? 1u : 0u);
  }
  // A verdict kept for one filter is not the answer of another.
  const auto other = Eq("a", Value(2));
  const CompiledCondition second = conditionEvaluator().Compile(other.get());
  memo.beginRun();
  ASSERT_TRUE(memo.read("k", steps[6].stored, &keys, nullptr));
  EXPECT_FALSE(memo.lastMatches(second));
  EXPECT_TRUE(memo.lastMatches(filter));
}

// A kept record's document is handed out itself while no one else holds it, so a prepared
// query's documents are not copied in every run; one a caller still holds, or changed before
// letting it go, is never handed out again: the next run gets the stored record, and the
// caller's document stays as the caller left it.
TEST(RecordMemo, HandsOutItsOwnDocumentOnlyWhileNoOneElseHoldsIt) {
  const std::string rec = R"({"meta":{"ts":5},"doc":{"a":1}})";
  const struct {
    const char* name;
    std::function<void(document&)> change;  // none: the caller only reads
  } cases[] = {
      {"read only", nullptr},
      {"body replaced", [](document& d) { d.ReplaceJSON(R"({"a":"changed"})"); }},
      {"time stamp renewed", [](document& d) { d.ReTimestamp(); }},
      {"metadata replaced", [](document& d) { d.ReplaceMetadata(DocumentMetadata{5, 0, R"({"k":1})"}); }},
      {"extended metadata set", [](document& d) { ASSERT_TRUE(d.SetExtendedJSON(R"({"k":2})")); }},
  };
  for (const auto& c : cases) {
    for (const bool held : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (held ? ", held" : ", let go"));
      recordMemo memo;
      documentPtr kept;  // the caller's document of the last run, when held
      const document* last = nullptr;
      for (int run = 1; run <= 5; ++run) {
        SCOPED_TRACE(run);
        memo.beginRun();
        const size_t before = memo.decoded();
        auto d = memo.read("k", rec, &kKeys, nullptr);
        ASSERT_TRUE(d);
        EXPECT_EQ((*d)->Doc, R"({"a":1})");
        EXPECT_EQ((*d)->Meta, (DocumentMetadata{5, 0, ""}));
        if (kept) {
          EXPECT_NE(d->get(), kept.get());
        }
        // From the second run on the memo keeps the record and shares its document with the
        // caller; from the third on it reads the record again only when the document it kept
        // is held or was changed.
        EXPECT_EQ(d->use_count(), run >= 2 ? 2 : 1);
        const bool same = run >= 3 && !held && !c.change;
        EXPECT_EQ(memo.decoded() - before, same ? 0u : 1u);
        if (same) {
          EXPECT_EQ(d->get(), last);
        }
        last = d->get();
        if (c.change) c.change(**d);
        if (held) kept = *d;
      }
    }
  }
}

// What a run did not read again is dropped, and the stored text kept stays within its bound:
// records past it are read every time, still correctly.
TEST(RecordMemo, KeepsOnlyTheLastRunsRecordsWithinItsBound) {
  recordMemo memo;
  const std::string a = R"({"meta":{"ts":1},"doc":{"a":1}})", b = R"({"meta":{"ts":1},"doc":{"a":2}})";
  auto readAll = [&](const std::vector<std::pair<std::string, std::string>>& recs) {
    memo.beginRun();
    const size_t before = memo.decoded();
    for (const auto& [key, rec] : recs) {
      auto d = memo.read(key, rec, nullptr, nullptr);
      EXPECT_TRUE(d);
    }
    return memo.decoded() - before;
  };
  EXPECT_EQ(readAll({{"a", a}, {"b", b}}), 2u);
  EXPECT_EQ(readAll({{"a", a}, {"b", b}}), 2u);
  EXPECT_EQ(readAll({{"a", a}, {"b", b}}), 0u);
  EXPECT_EQ(readAll({{"a", a}}), 0u);
  EXPECT_EQ(readAll({{"a", a}, {"b", b}}), 1u);  // b was dropped: the run before did not read it

  // Bodies of half the bound each: one fits, not two.
  const std::string pad(recordMemo::kMaxBytes / 2, 'x');
  std::vector<std::pair<std::string, std::string>> big;
  for (int i = 0; i < 3; ++i) {
    big.emplace_back("big" + std::to_string(i),
                     R"({"meta":{"ts":1},"doc":{"i":)" + std::to_string(i) + R"(,"pad":")" + pad + R"("}})");
  }
  recordMemo bounded;
  for (int run = 1; run <= 4; ++run) {
    bounded.beginRun();
    const size_t before = bounded.decoded();
    for (size_t i = 0; i < big.size(); ++i) {
      auto d = bounded.read(big[i].first, big[i].second, nullptr, nullptr);
      ASSERT_TRUE(d);
      EXPECT_EQ((*d)->Doc.size(),
                big[i].second.size() - std::string_view(R"({"meta":{"ts":1},"doc":})").size());
      EXPECT_EQ((*d)->Doc.substr(0, 6), R"({"i":)" + std::to_string(i));
    }
    // One record is kept; the other two are read in every run.
    EXPECT_EQ(bounded.decoded() - before, run <= 2 ? 3u : 2u) << "run " << run;
  }
}

// The bound holds for what the memo really holds, not only for the stored text: many small
// records each cost an entry, a document, a copy of their key and of the member names, and
// their decoded members, and the memo keeps only as many as fit in its bound with all of that.
TEST(RecordMemo, BoundCountsEntriesDocumentsAndKeyCopies) {
  recordMemo memo;
  const std::vector<std::string> keys = {"name", "n"};
  constexpr int kRecords = 60000;
  std::vector<std::pair<std::string, std::string>> recs;
  recs.reserve(kRecords);
  for (int i = 0; i < kRecords; ++i) {
    recs.emplace_back(
        "d\x1f"
        "items\x1f"
        "record-number-" +
            std::to_string(i),
        R"({"meta":{"ts":1},"doc":{"name":"r)" + std::to_string(i) + R"(","n":)" + std::to_string(i) + "}}");
  }
  auto readAll = [&] {
    memo.beginRun();
    const size_t before = memo.decoded();
    for (const auto& [key, rec] : recs) {
      const DocumentMap* members = nullptr;
      auto d = memo.read(key, rec, &keys, &members);
      EXPECT_TRUE(d);
      EXPECT_EQ(members->size(), 2u);
    }
    return memo.decoded() - before;
  };
  EXPECT_EQ(readAll(), static_cast<size_t>(kRecords));
  EXPECT_EQ(readAll(), static_cast<size_t>(kRecords));  // the second run keeps what fits
  const size_t kept = kRecords - readAll();
  ASSERT_GT(kept, 0u);
  // Each kept record holds at least its stored text, its key, one document and one entry.
  const size_t least = recs[0].second.size() + recs[0].first.size() + sizeof(document) + 64;
  EXPECT_LE(kept * least, recordMemo::kMaxBytes) << kept << " records kept";
}

}  // namespace
}  // namespace ostrel::db::query
