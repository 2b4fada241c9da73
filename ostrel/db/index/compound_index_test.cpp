/*
 * Checks the compound index against fresh stores: exact key and metadata bytes, refused
 * definitions, null and list handling, lookup results and window bounds. Make builds an index
 * through newCompoundIndex, and AddDoc sends JSON documents through ExtractValue and Add, the path
 * a real write takes. Expected keys are spelled out in hex, so a change to the encoding or key
 * layout shows up as a mismatch; Show prints the separator as "|".
 */
#include "ostrel/db/index/compound_index.h"

#include <gtest/gtest.h>

#include "ostrel/db/index/index_cursor.h"
#include "ostrel/db/index/index_test_util.h"

namespace ostrel::db::index {
namespace {

using testing::Doc;
using testing::IndexStore;
using testing::Show;

const std::vector<IndexField> kOwnerState = {{"owner", SortOrder::Ascending},
                                             {"state", SortOrder::Descending}};
// The literal is split after each \x1F because a hex escape takes in as many hex digits as follow:
// joined to "byOwner", it would swallow the "b".
const std::string CP = std::string(
    "ix\x1F"
    "jobs\x1F"
    "@compound\x1F"
    "byOwner\x1F");

// Casts down to compoundIndex so that tests can call the key and window methods that IndexPtr does
// not offer. The names are fixed, so a second index in the same store needs another name.
std::shared_ptr<compoundIndex> Make(const EnginePtr& e, std::vector<IndexField> fields = kOwnerState,
                                    IndexType type = IndexType::General) {
  auto idx = newCompoundIndex(e, "jobs", "byOwner", fields, type);
  EXPECT_TRUE(idx) << (idx ? "" : idx.error().message());
  return std::dynamic_pointer_cast<compoundIndex>(*idx);
}

base::Status AddDoc(compoundIndex& idx, const std::string& id, const std::string& json) {
  return idx.Add(id, idx.ExtractValue(Doc(json)));
}

TEST(CompoundIndexTest, WorkedKeyIdAndMetadata) {
  IndexStore s;
  auto idx = Make(s.engine());
  EXPECT_EQ(Show(idx->ID()), "jobs|byOwner|@compound|5:owner:0|5:state:1");
  // The record's key is "im" followed by the index id, so the field list is part of the key as
  // well as of the JSON.
  EXPECT_EQ(
      s.Get("im\x1F"
            "jobs\x1F"
            "byOwner\x1F"
            "@compound\x1F"
            "5:owner:0\x1F"
            "5:state:1"),
      R"({"version":3,"name":"byOwner","collection":"jobs","field":"owner","fields":[{"field":"owner","order":0},)"
      R"({"field":"state","order":1}],"index_type":0})");
  ASSERT_TRUE(AddDoc(*idx, "d7", R"({"owner":"bob","state":"ok"})"));
  auto keys = s.Keys(CP);
  ASSERT_EQ(keys.size(), 1u);
  // 73626f62 is "sbob" as it stands; 8c9094 is "sok" with each byte taken from 255, since state is
  // descending.
  EXPECT_EQ(Show(keys[0]), Show("ix\x1F"
                                "jobs\x1F"
                                "@compound\x1F"
                                "byOwner\x1F"
                                "73626f62\x1F"
                                "8c9094\x1F"
                                "d7"));
  EXPECT_EQ(s.Get(keys[0]), "");
  // Other kinds of components.
  auto nk = idx->formatCompoundIndexKeys(Value(List{Value(true), Value(int64_t{5})}), "x");
  ASSERT_TRUE(nk);
  EXPECT_EQ(Show((*nk)[0]), Show(CP + "6231\x1F"
                                      "91c8ceca\x1F"
                                      "x"));  // "b1"; ~("n715")
  // Calls the key builder directly, so nothing is stored. The null owner gives "00", and the map
  // falls through to the JSON form, whose tag 'j' (0x6a) becomes 95 when complemented.
  nk = idx->formatCompoundIndexKeys(Value(List{Value(), Value(ostrel::Map{{"k", Value(int64_t{1})}})}), "y");
  EXPECT_EQ(Show((*nk)[0]), Show(CP + "00\x1F" + "95" +
                                 "84dd94ddc5ce82\x1F"
                                 "y"));  // null; ~("j{\"k\":1}")
}

TEST(CompoundIndexTest, ValidationStoresNothing) {
  IndexStore s;
  struct Case {
    std::vector<IndexField> fields;
    IndexType type;
    std::string msg;
  } cases[] = {
      {{{"a", SortOrder::Ascending}}, IndexType::General, "compound index requires at least two fields"},
      {{{"a", SortOrder::Ascending}, {"", SortOrder::Ascending}},
       IndexType::General,
       "compound index field cannot be empty"},
      {{{"a", SortOrder::Ascending}, {"a", SortOrder::Descending}},
       IndexType::General,
       "compound index field a is duplicated"},
      {{{"a", SortOrder::Ascending}, {"b", SortOrder::Ascending}},
       IndexType::Unique,
       "compound indices currently support only general and text index types"},
  };
  // Each case breaks one rule only; the last has valid fields, so just the type check can refuse
  // it.
  for (const auto& c : cases) {
    auto r = newCompoundIndex(s.engine(), "jobs", "bad", c.fields, c.type);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.msg);
  }
  // No record under "im" shows that the checks ran before the metadata write.
  EXPECT_TRUE(s.Keys("im\x1F").empty());
}

TEST(CompoundIndexTest, DenseNullsExpansionAndCaps) {
  IndexStore s;
  auto idx = Make(s.engine());
  ASSERT_TRUE(AddDoc(*idx, "m1", R"({"state":"x"})"));
  ASSERT_TRUE(AddDoc(*idx, "m2", R"({"owner":null,"state":"x"})"));
  ASSERT_TRUE(AddDoc(*idx, "m3", R"({"owner":"a"})"));
  // m1 lacks owner and m2 holds null, yet both get component "00". Their states are equal too, so
  // the ids decide the order.
  EXPECT_EQ(*idx->NotExists(0), (IDList{"m1", "m2"}));
  EXPECT_EQ(*idx->Exists(0), (IDList{"m3"}));
  // Missing state under a descending field: component ff.
  EXPECT_EQ(Show(s.Keys(CP + "7361\x1F").at(0)), Show(CP + "7361\x1F"
                                                           "ff\x1F"
                                                           "m3"));

  IndexStore s2;
  auto c = Make(s2.engine());
  ASSERT_TRUE(AddDoc(*c, "p", R"({"owner":["a","b"],"state":["x","y","z"]})"));
  // Two owners times three states.
  EXPECT_EQ(s2.Keys(CP).size(), 6u);
  // 5 * 13 = 65 combinations, one above the limit of 64, so the lists are stored whole under a
  // single key.
  std::string big = R"({"owner":[1,2,3,4,5],"state":[1,2,3,4,5,6,7,8,9,10,11,12,13]})";
  ASSERT_TRUE(AddDoc(*c, "q", big));
  auto q = *c->formatCompoundIndexKeys(c->ExtractValue(Doc(big)), "q");
  ASSERT_EQ(q.size(), 1u);
  EXPECT_TRUE(q[0].starts_with(CP + "6a5b312c322c332c342c355d\x1F")) << Show(q[0]);  // "j[1,2,3,4,5]"
  // A null inside an expanded list is an error, unlike the null owner of m2, which is a whole
  // component.
  auto nil = AddDoc(*c, "r", R"({"owner":["a",null],"state":"x"})");
  ASSERT_FALSE(nil);
  EXPECT_EQ(nil.error().message(), "compound index component cannot be nil");
  // Unchanged indexed fields: nothing to write.
  auto before = s2.Keys(CP);
  // Only "o" differs and it is not indexed, so the old and new key sets are equal and both
  // differences are empty.
  ASSERT_TRUE(c->Update("p", c->ExtractValue(Doc(R"({"owner":["a","b"],"state":["x","y","z"],"o":1})")),
                        c->ExtractValue(Doc(R"({"owner":["a","b"],"state":["x","y","z"]})"))));
  EXPECT_EQ(s2.Keys(CP), before);
}

TEST(CompoundIndexTest, OrderTextFoldingAndLookups) {
  IndexStore s;
  auto idx = Make(s.engine(), {{"n", SortOrder::Descending}, {"t", SortOrder::Descending}});
  ASSERT_TRUE(AddDoc(*idx, "five", R"({"n":5,"t":"bob"})"));
  ASSERT_TRUE(AddDoc(*idx, "nine", R"({"n":9,"t":"ok"})"));
  ASSERT_TRUE(AddDoc(*idx, "fivehalf", R"({"n":5.5,"t":"okay"})"));
  // Strict descending order would put 5.5 before 5. Its encoding extends that of 5, and
  // complementing leaves the shorter one first.
  EXPECT_EQ(*idx->FindRange(Value(), Value(), 0), (IDList{"nine", "five", "fivehalf"}));

  IndexStore s2;
  auto text = Make(s2.engine(), kOwnerState, IndexType::Text);
  // Named "gen" so that its entries would not share a prefix with the text index in the same
  // store.
  auto gen = [&] {
    IndexStore* st = &s2;
    auto i = newCompoundIndex(st->engine(), "jobs", "gen", kOwnerState, IndexType::General);
    return std::dynamic_pointer_cast<compoundIndex>(*i);
  }();
  EXPECT_EQ(*text->encodeCompoundComponentAt(0, Value("Bob")),
            *text->encodeCompoundComponentAt(0, Value("bob")));
  EXPECT_NE(*gen->encodeCompoundComponentAt(0, Value("Bob")),
            *gen->encodeCompoundComponentAt(0, Value("bob")));

  IndexStore s3;
  auto asc = Make(s3.engine(), {{"a", SortOrder::Ascending}, {"b", SortOrder::Ascending}});
  for (int i = 1; i <= 10; ++i)
    ASSERT_TRUE(AddDoc(*asc, fmt::format("d{}", i), fmt::format(R"({{"a":{},"b":{}}})", i, i % 3)));
  // 10 comes first in reverse because the number key sorts by value; as plain text "10" would sort
  // below "9".
  auto rev = *asc->FindRangeReverse(Value(int64_t{10}), Value(int64_t{1}), 0);
  EXPECT_EQ(rev.front(), "d10");
  EXPECT_EQ(rev.back(), "d1");
  EXPECT_EQ(*asc->Find(Value(int64_t{4}), 0), (IDList{"d4"}));
  // Document d4 has b = 4 % 3 = 1, so the pair (4, 1) fixes both fields.
  EXPECT_EQ(*asc->Find(Value(List{Value(int64_t{4}), Value(int64_t{1})}), 0), (IDList{"d4"}));
  // Three values for two fields match nothing, and neither does a null, alone or in the list. None
  // of these is an error.
  EXPECT_TRUE(asc->Find(Value(List{Value(int64_t{4}), Value(int64_t{1}), Value(int64_t{0})}), 0)->empty());
  EXPECT_TRUE(asc->Find(Value(List{Value(int64_t{4}), Value()}), 0)->empty());
  EXPECT_TRUE(asc->Find(Value(), 0)->empty());
  // The range 3 to 7 holds five documents; the limit keeps the first two in key order.
  EXPECT_EQ(*asc->FindRange(Value(int64_t{3}), Value(int64_t{7}), 2), (IDList{"d3", "d4"}));
  EXPECT_EQ(asc->FindRange(Value(), Value(int64_t{5}), 0)->size(), 5u);
  // Two components are skipped, one per field, and the rest is the id, separator included.
  EXPECT_EQ(Show(asc->getDocIDFromKey(asc->entryPrefix() + "6e37\x1F"
                                                           "6e35\x1F"
                                                           "id\x1F"
                                                           "x")),
            "id|x");
  // A key outside this index's prefix falls back to the text after its last separator.
  EXPECT_EQ(asc->getDocIDFromKey("ix\x1F"
                                 "other\x1F"
                                 "f\x1F"
                                 "v\x1F"
                                 "zz"),
            "zz");
  auto cur = *asc->FindCursor(Value(int64_t{4}), 0);
  // Compound cursors are opened as not seekable, so Seek must fail; closing twice must succeed
  // both times.
  EXPECT_FALSE(cur->Seek("d"));
  EXPECT_TRUE(cur->Close());
  EXPECT_TRUE(cur->Close());
}

TEST(CompoundIndexTest, KeyWindowOnDescendingField) {
  IndexStore s;
  auto idx = Make(s.engine(), {{"a", SortOrder::Ascending}, {"b", SortOrder::Descending}});
  // Fixes a = 1 and asks for b above 5 with no upper bound. As b is descending, larger values lie
  // towards the start of the window.
  auto w = idx->keyRangeFor(List{Value(int64_t{1})}, Value(int64_t{5}), false, false, Value(), false, true);
  ASSERT_TRUE(w);
  std::string base = CP + *idx->encodeCompoundComponentAt(0, Value(int64_t{1})) + "\x1F";
  // 91 is the number tag 'n' (0x6e) complemented, the start of the band.
  EXPECT_EQ(Show(w->lower), Show(base + "91"));
  // The window ends after every extension of 5's component: 59 and 5.5 sort after 5 in value
  // order but right after it, not before it, in complemented bytes. The scan filters the rest.
  EXPECT_EQ(Show(w->upper), Show(base + *idx->encodeCompoundComponentAt(1, Value(int64_t{5})) + "\xFF"));
  for (const Value& v : {Value(int64_t{59}), Value(5.5), Value(int64_t{6}), Value(int64_t{1000})}) {
    std::string key = base + *idx->encodeCompoundComponentAt(1, v) + "\x1F" + "id";
    EXPECT_TRUE(key >= w->lower && key < w->upper) << Show(key);
  }
  auto ex = idx->existsRangeAfter(List{Value(int64_t{1})});
  EXPECT_EQ(Show(ex->lower), Show(base));
  // Null under the descending b is "ff", so ending there leaves out just the entries where b is
  // null.
  EXPECT_EQ(Show(ex->upper), Show(base + "ff"));
  // nullRange looks at the first field, a, which is ascending, hence "00" and not "ff".
  EXPECT_EQ(Show(idx->nullRange().lower), Show(CP + "00\x1F"));
}

}  // namespace
}  // namespace ostrel::db::index
