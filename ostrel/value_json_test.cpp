/*
 * Checks the JSON form of dynamic values: exact text when encoding, values when decoding, and both
 * directions of the conversion with nakku::Json. Decoding text yields floats while the conversion
 * keeps integers, so the expected numbers differ between those tests. Round trips cover integral
 * floats too large for 64-bit integers.
 */
#include "ostrel/value_json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace ostrel {
namespace {

TEST(ValueJsonTest, EncodesTheSystemForm) {
  // The float 0.1f must print as 0.1, not as its widened value 0.10000000149011612. The time point
  // is 1704067200 s plus 500000000 ns, and its fraction shrinks to .5 because trailing zeros are
  // dropped.
  const std::pair<Value, const char*> cases[] = {
      {Value(), "null"},
      {Value(true), "true"},
      {Value(int8_t{-8}), "-8"},
      {Value(uint64_t{18446744073709551615u}), "18446744073709551615"},
      {Value(5.0), "5"},
      {Value(0.1), "0.1"},
      {Value(1.5e-7), "1.5e-07"},
      {Value(1e21), "1e+21"},
      {Value(0.1f), "0.1"},
      {Value(JSONNumber{"1.50"}), "1.50"},
      {Value("a<b>&\"c\""), R"("a\u003cb\u003e\u0026\"c\"")"},
      {Value(Bytes{"ab"}), R"("YWI=")"},
      {Value(TimePoint(std::chrono::nanoseconds(1704067200500000000))), R"("2024-01-01T00:00:00.5Z")"},
      {Value(List{Value(1), Value("x"), Value(List{})}), R"([1,"x",[]])"},
      {Value(Map{{"b", Value(1)}, {"a", Value(Map{})}}), R"({"a":{},"b":1})"},
  };
  for (const auto& [v, want] : cases) {
    auto got = EncodeValueJSON(v);
    ASSERT_TRUE(got) << want;
    EXPECT_EQ(*got, want);
  }
  EXPECT_EQ(EncodeValueJSON(Value(std::nan(""))).error().message(), "json: unsupported value: NaN");
  // One element that can't be encoded fails the whole list.
  EXPECT_EQ(EncodeValueJSON(Value(List{Value(-std::numeric_limits<double>::infinity())})).error().message(),
            "json: unsupported value: -Inf");
  // A number text is checked before it is passed through: JSON allows no leading zero.
  EXPECT_FALSE(EncodeValueJSON(Value(JSONNumber{"01"})));
}

TEST(ValueJsonTest, DecodesLikeUntypedDestinations) {
  auto v = DecodeValueJSON(
      R"({"n":1,"big":18446744073709551615,"f":2.5,"s":"x","l":[true,null],"o":{"a":1},"n":2})");
  ASSERT_TRUE(v);
  const Map& m = *v->get_if<Map>();
  EXPECT_EQ(m.at("n"), Value(2.0));  // numbers are floats; the last duplicate wins
  // 2^64 - 1 has no exact double, so the decoded number and this literal both round to 2^64.
  EXPECT_EQ(m.at("big"), Value(18446744073709551615.0));
  EXPECT_EQ(m.at("f"), Value(2.5));
  EXPECT_EQ(m.at("s"), Value("x"));
  EXPECT_EQ(m.at("l"), Value(List{Value(true), Value()}));
  EXPECT_EQ(m.at("o"), Value(Map{{"a", Value(1.0)}}));
  EXPECT_FALSE(DecodeValueJSON("{"));
  EXPECT_FALSE(DecodeValueJSON(""));
}

// The writers write integral floats below 1e21 in full; simdjson holds no such number.
TEST(ValueJsonTest, ReadsBackIntegralFloatsBeyondTheIntegers) {
  // 2^64 is the first integer past uint64, and the last value lies just under 1e21, where
  // exponents begin.
  for (double d : {1e20, -1e20, 777777778478470004736.0, 18446744073709551616.0, 9.999999999999999e20}) {
    // The number stands both as a list element and as an object member, so both positions are read
    // back.
    auto text = EncodeValueJSON(Value(List{Value(d), Value(Map{{"x", Value(d)}})}));
    ASSERT_TRUE(text);
    auto back = DecodeValueJSON(*text);
    ASSERT_TRUE(back) << *text << ": " << back.error().message();
    EXPECT_EQ(*back, Value(List{Value(d), Value(Map{{"x", Value(d)}})})) << *text;
  }
  for (const char* bad : {"1e400", "[01]", "[100000000000000000000,]", "-"}) EXPECT_FALSE(DecodeValueJSON(bad)) << bad;
  // The brackets balance and the number alone is readable, so it is the 2000 levels of nesting
  // that must fail.
  EXPECT_FALSE(DecodeValueJSON(std::string(2000, '[') + "100000000000000000000" + std::string(2000, ']')));
  EXPECT_FALSE(DecodeMapJSON("[1]"));
  EXPECT_TRUE(DecodeMapJSON("{}"));
}

TEST(ValueJsonTest, ConvertsWithTheSystemJsonValue) {
  nakku::Json j = nakku::Json::parse(R"({"b":[1,-2,18446744073709551615,2.5,"x",null,true],"a":{}})");
  Value v = ValueFromJson(j);
  const Map& m = *v.get_if<Map>();
  EXPECT_EQ(m.begin()->first, "a");
  EXPECT_EQ(m.at("b"),
            Value(List{Value(int64_t{1}), Value(int64_t{-2}), Value(uint64_t{18446744073709551615u}),
                       Value(2.5), Value("x"), Value(), Value(true)}));
  EXPECT_EQ(ValueToJson(v).dump(), R"({"a":{},"b":[1,-2,18446744073709551615,2.5,"x",null,true]})");
  EXPECT_EQ(ValueToJson(Value(Bytes{"ab"})), "YWI=");
  EXPECT_EQ(ValueToJson(Value(JSONNumber{"12"})), 12);
  // Plain widening of 0.1f would miss the double 0.1 expected here.
  EXPECT_EQ(ValueToJson(Value(0.1f)).get<double>(), 0.1);
}

}  // namespace
}  // namespace ostrel
