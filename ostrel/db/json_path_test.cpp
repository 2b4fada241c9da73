/*
 * Checks the path reader, the splicing writer, the value encoder, the deleter and the whole-text
 * helpers against small literal documents. Most expectations compare exact bytes, not parsed
 * meaning, because the promise under test is that text outside the addressed value stays as it
 * was. Larger groups run from tables whose rows name themselves in a failure by path or by
 * expected text. Calls that should succeed are dereferenced directly, while refusals are tested
 * through the result's truth value.
 */
#include "ostrel/db/json_path.h"

#include <gtest/gtest.h>

#include <cmath>

namespace ostrel::db {
namespace {

// The document mixes uneven spaces, an escaped quote, a key containing a dot, a key spelled with a
// unicode escape and a duplicate key. Raw text must come back as a slice of it, so 12.50 keeps its
// trailing zero and the array keeps its inner spaces.
TEST(JsonPathReadTest, Values) {
  const std::string json =
      R"( {"_id" : "k1", "n": 12.50 , "t": true, "z": null, "o": {"a": {"b": [10, {"c": "x\"y"}]}},)"
      R"( "a.b": "dotted", "esc\u0041": 1, "dup": 1, "dup": 2, "arr": [ 1 , 2 ] } )";
  struct Case {
    const char* path;
    bool exists;
    JsonKind kind;
    const char* raw;
    const char* text;
  };
  // A path is walked one component at a time: o.a.b.1.c passes two objects, takes element 1 of the
  // array and then member c. The last five rows are misses: an unknown name, an index one past the
  // end, a name on an array, a step into a number, and the empty path.
  const Case cases[] = {
      {"_id", true, JsonKind::String, R"("k1")", "k1"},
      {"n", true, JsonKind::Number, "12.50", "12.50"},
      {"t", true, JsonKind::Bool, "true", "true"},
      {"z", true, JsonKind::Null, "null", ""},
      {"o.a.b.0", true, JsonKind::Number, "10", "10"},
      {"o.a.b.1.c", true, JsonKind::String, R"("x\"y")", "x\"y"},
      {"o.a.b.1", true, JsonKind::Object, R"({"c": "x\"y"})", R"({"c": "x\"y"})"},
      {"arr", true, JsonKind::Array, "[ 1 , 2 ]", "[ 1 , 2 ]"},
      {R"(a\.b)", true, JsonKind::String, R"("dotted")", "dotted"},
      {"escA", true, JsonKind::Number, "1", "1"},
      {"dup", true, JsonKind::Number, "1", "1"},  // the first of duplicate members
      {"missing", false, JsonKind::Null, "", ""},
      {"o.a.b.2", false, JsonKind::Null, "", ""},
      {"o.a.b.x", false, JsonKind::Null, "", ""},
      {"n.x", false, JsonKind::Null, "", ""},
      {"", false, JsonKind::Null, "", ""},
  };
  for (const Case& c : cases) {
    JsonPathResult r = GetJSONPath(json, c.path);
    EXPECT_EQ(r.exists, c.exists) << c.path;
    // For a miss only the exists flag is compared; the other columns of those rows are
    // placeholders.
    if (!c.exists) continue;
    EXPECT_EQ(r.kind, c.kind) << c.path;
    EXPECT_EQ(r.raw, c.raw) << c.path;
    EXPECT_EQ(r.Text(), c.text) << c.path;
  }
  // The reader has no error to return, so truncated text, a scalar root and empty text all have to
  // look like plain absence.
  EXPECT_FALSE(GetJSONPath("{\"a\":", "a").exists);
  EXPECT_FALSE(GetJSONPath("5", "a").exists);
  EXPECT_FALSE(GetJSONPath("", "a").exists);
}

// Every row starts from the same document, so edits do not build on each other. Its newline, tab
// and doubled spaces would expose a writer that reformats instead of splicing.
TEST(JsonPathWriteTest, SplicesLeaveTheRestByteIdentical) {
  const std::string json = "{ \"_id\" : 7 ,\n  \"keep\": [1,  2],\t\"o\": {\"x\": 1} }";
  struct Case {
    const char* path;
    Value value;
    const char* want;
  };
  // New members and elements go right after the last value, before any space that precedes the
  // closing bracket. With keep holding two elements, keep.4 fills indexes 2 and 3 with null and
  // puts 5 at index 4. For a.b.2 the name b makes a an object and the index 2 makes b an array.
  const Case cases[] = {
      {"_id", Value("k1"), "{ \"_id\" : \"k1\" ,\n  \"keep\": [1,  2],\t\"o\": {\"x\": 1} }"},
      {"o.x", Value(2.5), "{ \"_id\" : 7 ,\n  \"keep\": [1,  2],\t\"o\": {\"x\": 2.5} }"},
      {"o.y", Value(true), "{ \"_id\" : 7 ,\n  \"keep\": [1,  2],\t\"o\": {\"x\": 1,\"y\":true} }"},
      {"new", Value(), "{ \"_id\" : 7 ,\n  \"keep\": [1,  2],\t\"o\": {\"x\": 1},\"new\":null }"},
      {"keep.1", Value(9), "{ \"_id\" : 7 ,\n  \"keep\": [1,  9],\t\"o\": {\"x\": 1} }"},
      {"keep.-1", Value("z"), "{ \"_id\" : 7 ,\n  \"keep\": [1,  2,\"z\"],\t\"o\": {\"x\": 1} }"},
      {"keep.4", Value(5), "{ \"_id\" : 7 ,\n  \"keep\": [1,  2,null,null,5],\t\"o\": {\"x\": 1} }"},
      {"a.b.2", Value(1),
       "{ \"_id\" : 7 ,\n  \"keep\": [1,  2],\t\"o\": {\"x\": 1},\"a\":{\"b\":[null,null,1]} }"},
      {"a\\.b", Value(1), "{ \"_id\" : 7 ,\n  \"keep\": [1,  2],\t\"o\": {\"x\": 1},\"a.b\":1 }"},
      {"o", Value(Map{{"k", Value(List{Value(1)})}}),
       "{ \"_id\" : 7 ,\n  \"keep\": [1,  2],\t\"o\": {\"k\":[1]} }"},
  };
  for (const Case& c : cases) {
    auto got = SetJSONPath(json, c.path, c.value);
    // Must be an ASSERT: the lines below dereference the result, which needs a value.
    ASSERT_TRUE(got) << c.path << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.path;
    EXPECT_TRUE(IsValidJSON(*got)) << c.path;
  }
  // The first entry of an empty container gets no comma. With empty input the components choose
  // the containers: a gives an object, 0 an array inside it, b an object inside that.
  EXPECT_EQ(*SetJSONPath("{}", "_id", Value("x")), R"({"_id":"x"})");
  EXPECT_EQ(*SetJSONPath("", "a.0.b", Value(1)), R"({"a":[{"b":1}]})");
  EXPECT_EQ(*SetJSONPath("[]", "-1", Value(1)), "[1]");
  EXPECT_FALSE(SetJSONPath("{\"a\":5}", "a.b", Value(1)));   // through a number
  EXPECT_FALSE(SetJSONPath("{\"a\":[]}", "a.b", Value(1)));  // a name on an array
  EXPECT_FALSE(SetJSONPath("{\"a\":", "a", Value(1)));       // not JSON
  EXPECT_FALSE(SetJSONPath("{}", "", Value(1)));
  // Raw text that is not JSON itself, here an unclosed object, has to be refused.
  EXPECT_FALSE(SetJSONPathRaw("{}", "a", "{nope"));
}

TEST(JsonPathWriteTest, ValueForms) {
  // The large floats sit at or beyond the edges of the signed 64-bit range (2^63 is one above its
  // maximum), where formatting through an integer cast would fail. 0.1f shows the digits gained by
  // widening to 64 bits. A bare string keeps its "<", but inside a list the general JSON encoding
  // applies and escapes it.
  const std::pair<Value, const char*> cases[] = {
      {Value(0.1f), "0.10000000149011612"},
      {Value(1e21), "1000000000000000000000"},
      {Value(1e20), "100000000000000000000"},
      {Value(-1e19), "-10000000000000000000"},
      {Value(9223372036854775808.0), "9223372036854775808"},
      {Value(-9223372036854775808.0), "-9223372036854775808"},
      {Value(1e-7), "0.0000001"},
      {Value(5.0), "5"},
      {Value(int64_t{-9}), "-9"},
      {Value(uint64_t{18446744073709551615u}), "18446744073709551615"},
      {Value(Bytes{"ab"}), R"("ab")"},
      {Value("<b>"), R"("<b>")"},
      {Value(List{Value("<")}), R"(["\u003c"])"},
  };
  for (const auto& [v, want] : cases) {
    EXPECT_EQ(*EncodeJSONPathValue(v), want);
    // What the writer writes, its own reader takes.
    EXPECT_TRUE(SetJSONPath("{}", "a", v)) << want;
  }
  EXPECT_FALSE(EncodeJSONPathValue(Value(std::nan(""))));
}

// A removed entry must take exactly one comma with it: the first member takes the one after it,
// the last the one before it, and a sole member leaves "{}".
TEST(JsonPathWriteTest, Delete) {
  const std::string json = R"({"a": 1, "b": {"c": 2, "d": 3}, "e": [1, 2, 3]})";
  EXPECT_EQ(*DeleteJSONPath(json, "a"), R"({"b": {"c": 2, "d": 3}, "e": [1, 2, 3]})");
  EXPECT_EQ(*DeleteJSONPath(json, "e"), R"({"a": 1, "b": {"c": 2, "d": 3}})");
  EXPECT_EQ(*DeleteJSONPath(json, "b.d"), R"({"a": 1, "b": {"c": 2}, "e": [1, 2, 3]})");
  EXPECT_EQ(*DeleteJSONPath(json, "e.1"), R"({"a": 1, "b": {"c": 2, "d": 3}, "e": [1, 3]})");
  EXPECT_EQ(*DeleteJSONPath(R"({"only": 1})", "only"), "{}");
  // A miss is a success that returns the input unchanged. That includes a.x, which steps into a
  // number; writing to such a path fails instead.
  EXPECT_EQ(*DeleteJSONPath(json, "missing"), json);
  EXPECT_EQ(*DeleteJSONPath(json, "a.x"), json);
}

TEST(JsonPathTest, CompactAndIndent) {
  // Whitespace goes only outside strings: the space in "x y" stays.
  EXPECT_EQ(*CompactJSON(" { \"a\" : [ 1 , \"x y<&>\" ] ,\n \"b\" : { } } "),
            R"({"a":[1,"x y\u003c\u0026\u003e"],"b":{}})");
  // The three bytes are the UTF-8 form of U+2028.
  EXPECT_EQ(*CompactJSON("\"\xE2\x80\xA8\""), "\"\\u2028\"");
  EXPECT_EQ(*CompactJSON(R"({"s":"a\"b"})"), R"({"s":"a\"b"})");
  EXPECT_FALSE(CompactJSON("{"));
  EXPECT_EQ(*IndentJSON(R"({"a":[1,2],"b":{},"c":[]})"),
            "{\n  \"a\": [\n    1,\n    2\n  ],\n  \"b\": {},\n  \"c\": []\n}");
  EXPECT_FALSE(IndentJSON("nope"));
  EXPECT_TRUE(IsValidJSON("5"));
  // Validity is about grammar, not range: 10^20 does not fit in 64 bits yet is a valid number,
  // while a leading zero is not allowed.
  EXPECT_TRUE(IsValidJSON(R"({"a":[100000000000000000000]})"));
  EXPECT_FALSE(IsValidJSON(""));
  EXPECT_FALSE(IsValidJSON("[01]"));
}

}  // namespace
}  // namespace ostrel::db
