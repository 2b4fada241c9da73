/*
 * Pins down how dynamic values are ordered, equated, reduced to sort keys and rendered as text.
 * One test walks an ascending list of samples through every pair; the others check single cases at
 * the edges, such as integers beyond the signed range, NaN, bytes above 0x7F and ties. Expected
 * results are the exact -1, 0 or 1, not just a sign. The tests share no fixture and can run in any
 * order.
 */
#include "ostrel/db/compare.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace ostrel::db {
namespace {

// Each sample must be strictly less than all that follow it, so a new one has to go in at its
// sorted place.
TEST(CompareTest, ClassesInOrder) {
  const std::vector<Value> ascending = {
      Value(),
      Value(List{}),
      Value(false),
      Value(true),
      Value(-5),
      Value(2.5),
      Value(uint64_t{18446744073709551615u}),
      Value("B"),
      Value("a"),
      Value("ab"),
      Value("abc"),
      Value(TimePoint(std::chrono::seconds(1))),
      Value(TimePoint(std::chrono::seconds(2))),
      Value(List{Value(1)}),
      Value(Map{}),
  };
  // Runs parallel to the samples above and needs one entry for each, since the loop indexes both
  // with i. The last two share class 6 and are ordered by text: "[1]" comes before "map[]" because
  // "[" is a smaller byte than "m".
  const int classes[] = {0, 1, 2, 2, 3, 3, 3, 4, 4, 4, 4, 5, 5, 6, 6};
  for (std::size_t i = 0; i < ascending.size(); ++i) {
    EXPECT_EQ(valueClass(ascending[i]), classes[i]) << FormatValue(ascending[i]);
    EXPECT_EQ(compareValues(ascending[i], ascending[i]), 0);
    // Every later sample is compared in both directions, which also catches an order that holds
    // only between neighbours.
    for (std::size_t j = i + 1; j < ascending.size(); ++j) {
      EXPECT_EQ(compareValues(ascending[i], ascending[j]), -1)
          << FormatValue(ascending[i]) << " < " << FormatValue(ascending[j]);
      EXPECT_EQ(compareValues(ascending[j], ascending[i]), 1);
    }
  }
  EXPECT_EQ(valueClass(Value(JSONNumber{"12"})), 3);
  EXPECT_EQ(valueClass(Value(JSONNumber{"nope"})), 6);
  // Digits in a plain string do not make it a number; only a JSONNumber is parsed.
  EXPECT_EQ(valueClass(Value("12")), 4);
  EXPECT_EQ(valueClass(Value(Bytes{"x"})), 4);
}

TEST(CompareTest, Numbers) {
  EXPECT_EQ(compareValues(Value(3), Value(3.0)), 0);
  EXPECT_TRUE(compareEqual(Value(3), Value(3.0)));
  // If the unsigned maximum were cast to int64 it would turn into -1 and sort below.
  EXPECT_EQ(compareValues(Value(uint64_t{18446744073709551615u}), Value(int64_t{9223372036854775807})), 1);
  EXPECT_EQ(compareValues(Value(uint8_t{5}), Value(int64_t{5})), 0);
  EXPECT_EQ(compareValues(Value(uint64_t{5}), Value(-1)), 1);
  EXPECT_EQ(compareValues(Value(JSONNumber{"12"}), Value(12)), 0);
  EXPECT_EQ(compareValues(Value(JSONNumber{"1.5e3"}), Value(1500.0)), 0);
  EXPECT_EQ(compareValues(Value(JSONNumber{"18446744073709551615"}), Value(uint64_t{18446744073709551615u})),
            0);
  double nan = std::numeric_limits<double>::quiet_NaN();
  // Neither < nor > holds for NaN, so it compares as 0 with both 0 and 1, although those two
  // differ.
  EXPECT_EQ(compareValues(Value(nan), Value(0)), 0);
  EXPECT_EQ(compareValues(Value(nan), Value(1)), 0);
  EXPECT_EQ(compareValues(Value(nan), Value(nan)), 0);
  Numeric n;
  // 9223372036854775808 is the first value past INT64_MAX and so the smallest that is kept as
  // kUnsigned.
  ASSERT_TRUE(asNumber(Value(uint64_t{9223372036854775808u}), &n));
  EXPECT_EQ(n.kind, Numeric::kUnsigned);
  ASSERT_TRUE(asNumber(Value(uint64_t{7}), &n));
  EXPECT_EQ(n.kind, Numeric::kSigned);
  EXPECT_FALSE(asNumber(Value(true), &n));
  EXPECT_FALSE(asNumber(Value("1"), &n));
}

TEST(CompareTest, TextsListsAndMaps) {
  EXPECT_EQ(compareValues(Value("ab"), Value(Bytes{"ab"})), 0);
  EXPECT_TRUE(compareEqual(Value("ab"), Value(Bytes{"ab"})));
  // The first byte, 0xC3, is 195 and beats "z" at 122; read as a signed char it would be -61 and
  // sort first.
  EXPECT_EQ(compareValues(Value("\xC3\xA9"), Value("z")), 1);  // bytes compare unsigned

  Value l1(List{Value(1), Value(2)}), l2(List{Value(1), Value(2)});
  EXPECT_EQ(compareValues(l1, l2), 0);
  EXPECT_TRUE(compareEqual(l1, l2));
  // The order of list elements counts, whereas the maps below are equal although their keys were
  // given in a different order.
  EXPECT_FALSE(compareEqual(l1, Value(List{Value(2), Value(1)})));
  Map m1{{"b", Value(1)}, {"a", Value(2)}};
  Map m2{{"a", Value(2)}, {"b", Value(1)}};
  EXPECT_TRUE(compareEqual(Value(m1), Value(m2)));
  EXPECT_FALSE(compareEqual(Value(List{Value(1)}), Value(List{Value(1.5)})));
  EXPECT_FALSE(
      compareEqual(Value(List{Value(std::nan(""))}), Value(List{Value(std::nan(""))})));  // no JSON form
  // Values of different classes are unequal without any conversion between number and text.
  EXPECT_FALSE(compareEqual(Value(1), Value("1")));
  EXPECT_TRUE(compareEqual(Value(), Value()));
  EXPECT_TRUE(compareEqual(Value(List{}), Value(List{})));
}

TEST(CompareTest, SortKeys) {
  Value l(List{Value(3), Value(1), Value(2)});
  EXPECT_EQ(sortKey(l, SortOrder::Ascending), Value(1));
  EXPECT_EQ(sortKey(l, SortOrder::Descending), Value(3));
  // An empty list has no element to choose and is its own key.
  EXPECT_EQ(sortKey(Value(List{}), SortOrder::Ascending), Value(List{}));
  EXPECT_EQ(sortKey(Value("t"), SortOrder::Descending), Value("t"));
  // Ties keep the earlier element.
  EXPECT_EQ(sortKey(Value(List{Value(1.0), Value(1)}), SortOrder::Ascending), Value(1.0));
}

TEST(CompareTest, GeneralTextRendering) {
  // The floats sit around the switch of notation: 1e6 is the first power of ten in exponent form,
  // 123456 is still decimal, and 0.0001 is the smallest power of ten that stays decimal. 0.1f
  // checks that a 32-bit float is rendered at its own precision, not widened to double first.
  const std::pair<Value, const char*> cases[] = {
      {Value(), "<nil>"},
      {Value(true), "true"},
      {Value(-12), "-12"},
      {Value(1e6), "1e+06"},
      {Value(123456.0), "123456"},
      {Value(2.5e-7), "2.5e-07"},
      {Value(0.0001), "0.0001"},
      {Value(0.1f), "0.1"},
      {Value(std::nan("")), "NaN"},
      {Value(JSONNumber{"1.50"}), "1.50"},
      {Value(Bytes{"ab"}), "[97 98]"},
      {Value(TimePoint(std::chrono::milliseconds(1500))), "1970-01-01 00:00:01.5 +0000 UTC"},
      {Value(List{Value("a"), Value(1), Value(List{Value()})}), "[a 1 [<nil>]]"},
      {Value(Map{{"b", Value(2)}, {"a", Value("x")}}), "map[a:x b:2]"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(FormatValue(v), want);
}

}  // namespace
}  // namespace ostrel::db
