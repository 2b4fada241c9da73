/*
 * Pins the stored index key format with literal expected bytes, so a change that would leave
 * written entries unfindable shows up as a failing comparison. The number tests fix sample keys
 * and then check that key order follows numeric order over a sorted mix of values. The index tests
 * build encoded values and full entry keys, then take them apart again into value key and document
 * id. The separator test ties both halves together: splitting at the first 0x1F works only while
 * encoded texts hold none. No state is shared between tests, and the random values come from a
 * fixed seed.
 */
#include "ostrel/db/index_encoding.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "ostrel/db/compare.h"

namespace ostrel::db {
namespace {

// A failed encoding is reported but does not end the test. The empty string returned then is no
// number key, so the caller's comparison fails as well instead of dereferencing an error.
std::string Key(const Value& v) {
  auto r = lexEncodeNumber(v);
  EXPECT_TRUE(r) << FormatValue(v);
  return r ? *r : "";
}

TEST(LexEncodeNumberTest, WorkedTable) {
  struct Case {
    Value value;
    const char* decimal;  // for floats: the decimal text of the first step
    const char* key;
  };
  // After the leading "7" comes the count of integral digits, in base 36 beyond 9 (21 digits give
  // "l"), then the digits without trailing zeros: 1500 is "7", "4", "15". Positive fractions count
  // leading zeros down from "z", so 0.05 is "6", "y", "5". Negative keys mirror the digits (0 is
  // "z", 1 is "y", 5 is "u") and end in "~", which sorts above the mirrored digits: -1.5 as
  // "3yyu~" therefore comes before -1 as "3yy~".
  const Case cases[] = {
      {Value(0), "0", "5"},
      {Value(1), "1", "711"},
      {Value(-1), "-1", "3yy~"},
      {Value(-2), "-2", "3yx~"},
      {Value(1500), "1500", "7415"},
      {Value(0.5), "0.5", "6z5"},
      {Value(-0.5), "-0.5", "40u~"},
      {Value(0.05), "0.05", "6y5"},
      {Value(-0.05), "-0.05", "41u~"},
      {Value(1234.5), "1234.5", "7412345"},
      {Value(-1234.5), "-1234.5", "3vyxwvu~"},
      {Value(-1.5), "-1.5", "3yyu~"},
      {Value(5.0), "5.0", "715"},
      {Value(1e-12), "0.000000000001", "6o1"},
      {Value(9.99e-11), "0.0000000000999", "6p999"},
      {Value(1e-7), "0.0", "5"},
      {Value(1.23456789), "1.234568", "711234568"},
      {Value(1e20), "100000000000000000000.0", "7l1"},
      {Value(int64_t{9223372036854775807}), "9223372036854775807", "7j9223372036854775807"},
  };
  // Each row is checked whole and through the decimal text alone, so a failure tells whether the
  // float formatting or the digit encoding moved. The 1e-7 row loses its digits in the first step:
  // six decimals leave "0.0", and it gets the key of zero.
  for (const Case& c : cases) {
    EXPECT_EQ(Key(c.value), c.key) << c.decimal;
    if (const double* d = c.value.get_if<double>()) {
      EXPECT_EQ(lexFloatDecimalText(*d), c.decimal);
    }
    EXPECT_EQ(lexEncodeDecimalText(c.decimal), c.key);
  }
}

TEST(LexEncodeNumberTest, KindsAndMagnitudes) {
  // Every width and source kind of one number gives one key.
  for (const Value& v : {Value(int8_t{5}), Value(uint16_t{5}), Value(5u), Value(uint64_t{5}), Value(5.0f),
                         Value(JSONNumber{"5"}), Value(JSONNumber{"5.0"})}) {
    EXPECT_EQ(Key(v), "715") << TypeName(v);
  }
  // The trailing zeros of "1500.0" vanish while the length digit still says 4, so the float meets
  // the key of the integer 1500.
  EXPECT_EQ(Key(Value(1500.0)), "7415");
  EXPECT_EQ(Key(Value(uint64_t{18446744073709551615u})), "7k18446744073709551615");
  EXPECT_EQ(Key(Value(-0.0)), "5");
  EXPECT_EQ(lexEncodeDecimalText(""), "");
  // The length digit "y" stands for 34, the last count that fits in one character. From 35 on,
  // each "z" stands for 34 digits and the rest follows: 35 is "z1" and 69 is "zz1", each followed
  // here by the single digit "1". Longer numbers thus still sort after shorter ones.
  EXPECT_EQ(lexEncodeDecimalText(std::string(34, '9')), "7y" + std::string(34, '9'));
  EXPECT_EQ(lexEncodeDecimalText("1" + std::string(34, '0')), "7z11");
  EXPECT_EQ(lexEncodeDecimalText("1" + std::string(68, '0')), "7zz11");

  // A text made of digits is not taken for a number. Only the JSON number kind is read as text,
  // and even that fails when the text is malformed.
  auto bad = lexEncodeNumber(Value("12"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "unsupported numeric type: string");
  EXPECT_EQ(lexEncodeNumber(Value(true)).error().message(), "unsupported numeric type: bool");
  EXPECT_FALSE(lexEncodeNumber(Value(JSONNumber{"1.2.3"})));
}

TEST(LexEncodeNumberTest, KeysSortInNumericOrder) {
  std::vector<double> values = {0,     -0.0,  1,         -1,       2,      -2,    0.5,    -0.5,    0.05,
                                -0.05, 1e-12, -1e-12,    9.99e-11, 1e20,   -1e20, 1234.5, -1234.5, 1500,
                                1e15,  -1e15, 123456.75, 0.001,    -0.001, 99,    100,    101};
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> dist(-1e6, 1e6);
  // Rounding to thousandths keeps distinct values apart within the six decimals a float key holds.
  // Unrounded neighbours could share a key and break the strict comparison below.
  for (int i = 0; i < 500; ++i) values.push_back(std::round(dist(rng) * 1000) / 1000);
  std::sort(values.begin(), values.end());
  for (std::size_t i = 1; i < values.size(); ++i) {
    std::string a = Key(Value(values[i - 1])), b = Key(Value(values[i]));
    // The list holds both 0 and -0.0, which compare equal and so must give the same key; repeated
    // random values fall under the same case.
    if (values[i - 1] == values[i]) {
      EXPECT_EQ(a, b);
    } else {
      EXPECT_LT(a, b) << values[i - 1] << " vs " << values[i];
    }
    // "2" and "8" must stay outside the number keys, because they serve as open lower and upper
    // bounds.
    EXPECT_GT(a, "2");
    EXPECT_LT(b, "8");
  }
}

TEST(IndexEncodingTest, EncodedValues) {
  using namespace std::string_literals;
  // The s suffix matters: without it the literal would end at its leading NUL and compare as an
  // empty string.
  EXPECT_EQ(*encodeIndexValue(Value(), IndexType::General), "\0NULL"s);
  EXPECT_EQ(*encodeIndexValue(Value(List{}), IndexType::General), "\0[]"s);
  EXPECT_EQ(*encodeIndexValue(Value(true), IndexType::General), "t");
  EXPECT_EQ(*encodeIndexValue(Value(false), IndexType::General), "f");
  EXPECT_EQ(*encodeIndexValue(Value(1500.0), IndexType::General), "7415");
  EXPECT_EQ(*encodeIndexValue(Value("ABC"), IndexType::General), "ABC");
  EXPECT_EQ(*encodeIndexValue(Value("ABC"), IndexType::Text), "abc");
  EXPECT_EQ(*encodeIndexValue(Value("ÄÖÜ Σ"), IndexType::Text), "äöü σ");
  EXPECT_EQ(*encodeIndexValue(Value(Bytes{"XY"}), IndexType::Unique), "XY");
  EXPECT_EQ(*encodeIndexValue(Value(Bytes{"XY"}), IndexType::Text), "xy");
  // Four-byte sequences are mapped too; each malformed byte becomes one U+FFFD.
  EXPECT_EQ(*encodeIndexValue(Value("\xF0\x90\x90\x80"), IndexType::Text), "\xF0\x90\x90\xA8");  // U+10400
  // Five replacement characters are expected: one for the lone 0xC3, one for 0xFF, and three for
  // the encoded surrogate ED A0 80, whose bytes count singly. The "(" after 0xC3 survives, so a
  // broken sequence does not swallow the byte that follows it.
  EXPECT_EQ(*encodeIndexValue(Value("A\xC3(\xFF\xED\xA0\x80Z"), IndexType::Text),
            "a\xEF\xBF\xBD(\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDz");
  // The map is given with "b" first but is written with "a" first; equal maps need one text to
  // share one key.
  EXPECT_EQ(*encodeIndexValue(Value(Map{{"b", Value(1)}, {"a", Value("x")}}), IndexType::General),
            R"({"a":"x","b":1})");
  EXPECT_EQ(*encodeIndexValue(Value(List{Value(1), Value(2)}), IndexType::General), "[1,2]");
  // A JSON number text that is no valid float falls back to its text.
  EXPECT_EQ(*encodeIndexValue(Value(JSONNumber{"1.2.3"}), IndexType::General), "1.2.3");
  EXPECT_FALSE(encodeIndexValue(Value(List{Value(std::nan(""))}), IndexType::General));
  EXPECT_EQ(mustEncodeIndexValue(Value(List{Value(std::nan(""))}), IndexType::General), "[NaN]");
}

TEST(IndexEncodingTest, EntryKeysAndIds) {
  using namespace std::string_literals;
  const std::string prefix = makeIndexEntryPrefix("users", "a.b");
  // The literal is split because a hex escape takes as many hex digits as follow: "\x1Fa" would be
  // read as one longer escape.
  EXPECT_EQ(prefix,
            "ix\x1Fusers\x1F"
            "a.b\x1F");

  auto keys = entryKeysFor(prefix, Value(List{Value(1), Value(1), Value("a")}), "k1", IndexType::General);
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_EQ(keys[0], prefix + "711\x1Fk1");
  EXPECT_EQ(keys[1], keys[0]);
  EXPECT_EQ(keys[2], prefix + "a\x1Fk1");
  EXPECT_EQ(entryKeysFor(prefix, Value(List{}), "k", IndexType::General),
            std::vector<std::string>{prefix + "\0[]\x1Fk"s});
  // The inner empty list is an element, so it is encoded as a value and gives the same key as an
  // empty list stored directly in the field.
  EXPECT_EQ(entryKeysFor(prefix, Value(List{Value(List{})}), "k", IndexType::General),
            std::vector<std::string>{prefix + "\0[]\x1Fk"s});
  EXPECT_EQ(entryKeysFor(prefix, Value(List{Value(List{Value(1), Value(2)})}), "k", IndexType::General),
            std::vector<std::string>{prefix + "[1,2]\x1Fk"});
  EXPECT_EQ(entryKeysFor(prefix, Value(), "k", IndexType::General),
            std::vector<std::string>{prefix + "\0NULL\x1Fk"s});

  // The id runs from the first separator after the value, so it may hold separators itself.
  std::string key = prefix + "711\x1Fid\x1Fwith\x1Fseps";
  EXPECT_EQ(getDocIDFromKey(prefix, key), "id\x1Fwith\x1Fseps");
  SplitIndexKey split = splitIndexKey(prefix, key);
  EXPECT_EQ(split.value_key, prefix + "711");
  EXPECT_EQ(split.id, "id\x1Fwith\x1Fseps");
  EXPECT_TRUE(split.found);
  // With no separator after the value there is no id. In this case value_key comes back without
  // the prefix, unlike in the successful split above.
  EXPECT_EQ(getDocIDFromKey(prefix, prefix + "711"), "");
  split = splitIndexKey(prefix, prefix + "711");
  EXPECT_EQ(split.value_key, "711");
  EXPECT_FALSE(split.found);
  // Without the prefix the key splits at its last separator.
  EXPECT_EQ(getDocIDFromKey(prefix, "other\x1Fv\x1Fid"), "id");
  split = splitIndexKey(prefix, "noseparator");
  EXPECT_EQ(split.value_key, "noseparator");
  EXPECT_FALSE(split.found);
}

// Texts holding the separator, the escape byte, 0x1D or NUL: every key holds one value that
// ends at the first separator, no two different texts (nor a text and null or the empty list)
// share one, byte order and prefixes of texts are kept, and plain texts keep their old keys.
TEST(IndexEncodingTest, TextsWithSeparatorBytesGetKeysOfTheirOwn) {
  using namespace std::string_literals;
  // The samples come in pairs that a careless escape would merge. "\x1F" becomes 1E 02, while a
  // text that already is 1E 02 becomes 1E 01 02. "\0" becomes 00 01, and "\0\x01" becomes 00 01
  // 01. "\0NULL" becomes 00 01 followed by NULL, which keeps it apart from null.
  const std::vector<std::string> texts = {
      ""s,       "s"s,           "s\x1F"s,     "s\x1F\x1F"s, "\x1F"s,      "\x1Fs"s,    "s\x1Fq"s,
      "s\x1Dq"s, "\x1D"s,        "s\0"s,       "\0"s,        "\0s"s,       "\0NULL"s,   "\0[]"s,
      "\x1E"s,   "s\x1E"s,       "s\x1E\x01"s, "s\x1E\x02"s, "s\x1E\x1F"s, "\x1E\x02"s, "\0\x01"s,
      "p\x1Fq"s, "p\x1Fq\x1Fr"s, "s\x1Ds"s,    "t"s,         "\x01"s};
  const std::string prefix = makeIndexEntryPrefix("c", "f");
  std::map<std::string, std::string> byKey;  // encoded -> text
  // Null and the empty list are entered first, so a text that encodes to either of them fails the
  // emplace below.
  byKey[*encodeIndexValue(Value(), IndexType::Unique)] = "null";
  byKey[*encodeIndexValue(Value(List{}), IndexType::Unique)] = "[]";
  for (const auto& t : texts) {
    SCOPED_TRACE(FormatValue(Value(t)));
    for (IndexType type : {IndexType::General, IndexType::Unique, IndexType::Text}) {
      const std::string enc = *encodeIndexValue(Value(t), type);
      EXPECT_EQ(enc.find('\x1F'), std::string::npos);
      EXPECT_EQ(*encodeIndexValue(Value(Bytes{t}), type), enc);
      const std::string key = entryKeysFor(prefix, Value(t), "id\x1Fx", type)[0];
      EXPECT_EQ(getDocIDFromKey(prefix, key), "id\x1Fx");
      EXPECT_EQ(splitIndexKey(prefix, key).value_key, prefix + enc);
      // This holds for the text index too only because the plain samples contain no upper-case
      // letters; add one and lower-casing would change it.
      if (t.find_first_of("\x1E\x1F"s) == std::string::npos && (t.empty() || t[0] != '\0')) {
        EXPECT_EQ(enc, t);
      }
    }
    auto [it, fresh] = byKey.emplace(*encodeIndexValue(Value(t), IndexType::Unique), t);
    EXPECT_TRUE(fresh) << "shares its key with " << FormatValue(Value(it->second));
  }
  for (const auto& a : texts) {
    for (const auto& b : texts) {
      const std::string ea = *encodeIndexValue(Value(a), IndexType::General);
      const std::string eb = *encodeIndexValue(Value(b), IndexType::General);
      // Range scans depend on the first check and prefix scans on the second. The pairs include
      // each text with itself, where neither is less and both are prefixes.
      EXPECT_EQ(a < b, ea < eb) << FormatValue(Value(a)) << " " << FormatValue(Value(b));
      EXPECT_EQ(b.starts_with(a), eb.starts_with(ea))
          << FormatValue(Value(a)) << " " << FormatValue(Value(b));
    }
  }
  // An older index's entries that the escaping would write otherwise.
  EXPECT_FALSE(entryKeyPredatesEscaping(prefix, prefix + "s\x1Fid"));
  // These two also start with NUL but were written the same way before, so they must not trigger a
  // rebuild.
  EXPECT_FALSE(entryKeyPredatesEscaping(prefix, prefix + "\0NULL\x1Fid"s));
  EXPECT_FALSE(entryKeyPredatesEscaping(prefix, prefix + "\0[]\x1Fid"s));
  EXPECT_TRUE(entryKeyPredatesEscaping(prefix, prefix + "s\x1F\x1Fid"));  // "s\x1F" of the document id
  EXPECT_TRUE(entryKeyPredatesEscaping(prefix, prefix + "s\x1E\x1Fid"));
  EXPECT_TRUE(entryKeyPredatesEscaping(prefix, prefix + "\0s\x1Fid"s));
}

TEST(IndexEncodingTest, ExtractValue) {
  // The document holds a top-level key "a.b" beside the nested path a, b. The last check shows
  // that the dot is read as a step into the map, so the nested value is the one returned.
  DocumentMap doc{{"a", Value(Map{{"b", Value(Map{{"c", Value(3.0)}})}, {"l", Value(List{Value(1)})}})},
                  {"x", Value("y")},
                  {"a.b", Value("literal")}};
  EXPECT_EQ(ExtractValue(doc, "x"), Value("y"));
  EXPECT_EQ(ExtractValue(doc, "a.b.c"), Value(3.0));
  EXPECT_TRUE(ExtractValue(doc, "a.b.missing").is_null());
  EXPECT_TRUE(ExtractValue(doc, "x.y").is_null());
  EXPECT_TRUE(ExtractValue(doc, "a.l.0").is_null());  // lists are not entered
  EXPECT_TRUE(ExtractValue(doc, "missing").is_null());
  EXPECT_EQ(ExtractValue(doc, "a.b"), Value(Map{{"c", Value(3.0)}}));
}

}  // namespace
}  // namespace ostrel::db
