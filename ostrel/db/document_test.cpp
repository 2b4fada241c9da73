#include "ostrel/db/document.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "ostrel/db/keys.h"
#include "ostrel/errors.h"

namespace ostrel::db {
namespace {

using std::chrono::nanoseconds;

UIDGenerator Fixed(std::string id) {
  return [id] { return id; };
}

TEST(DocumentTest, StoredRecordShape) {
  document doc(DocumentMetadata{1700000000000000001, 1700000000000000002, ""},
               R"({ "_id": "k1", "name": "x" })");
  EXPECT_EQ(doc.Export(),
            R"({"meta":{"ts":1700000000000000001,"exp":1700000000000000002},"doc":{"_id":"k1","name":"x"}})");
  doc.Meta.Expiration = 0;
  EXPECT_EQ(doc.Export(), R"({"meta":{"ts":1700000000000000001},"doc":{"_id":"k1","name":"x"}})");
  ASSERT_TRUE(doc.SetExtendedJSON(R"({"by": "<me>"})"));
  EXPECT_EQ(
      doc.Export(),
      R"({"meta":{"ts":1700000000000000001,"ext":{"by":"\u003cme\u003e"}},"doc":{"_id":"k1","name":"x"}})");
  EXPECT_EQ(doc.ExportPretty(),
            "{\n  \"meta\": {\n    \"ts\": 1700000000000000001,\n    \"ext\": {\n      \"by\": "
            "\"\\u003cme\\u003e\"\n"
            "    }\n  },\n  \"doc\": {\n    \"_id\": \"k1\",\n    \"name\": \"x\"\n  }\n}");
  auto bad = doc.SetExtendedJSON("{nope");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid JSON");
  EXPECT_EQ(doc.Meta.Extended, R"({"by": "<me>"})");  // unchanged
  doc.ReplaceJSON("{broken");
  EXPECT_EQ(doc.Export(), "");
  EXPECT_EQ(doc.ExportPretty(), "");
  EXPECT_EQ(doc.JSONPretty(), "");
  EXPECT_TRUE(doc.Map().empty());
}

// The reader of the shape this database writes: its times, its body, and the forms it leaves
// to the general reader (times out of range or missing, other members, extended metadata).
TEST(DocumentTest, CanonicalRecordReader) {
  struct Case {
    const char* raw;
    bool ok;
    int64_t ts, exp;
    const char* body;
  };
  const Case cases[] = {
      {R"({"meta":{"ts":1765000000123456789},"doc":{"a":1}})", true, 1765000000123456789, 0, R"({"a":1})"},
      {R"({"meta":{"ts":123456789012345678,"exp":-5},"doc":{}})", true, 123456789012345678, -5, "{}"},
      {R"({"meta":{"ts":-9223372036854775808},"doc":{}})", true, INT64_MIN, 0, "{}"},
      {R"({"meta":{"ts":9223372036854775807,"exp":12},"doc":{"b":"}"}})", true, INT64_MAX, 12, R"({"b":"}"})"},
      {R"({"meta":{"ts":7,"exp":12345678},"doc":{}})", true, 7, 12345678, "{}"},
      {R"({"meta":{"ts":1234567/,"exp":1},"doc":{}})", false, 0, 0, ""},
      {R"({"meta":{"ts":12345678:},"doc":{}})", false, 0, 0, ""},
      {R"({"meta":{"ts":1234:678901},"doc":{}})", false, 0, 0, ""},
      {R"({"meta":{"ts":12345678123456781},"doc":{}})", true, 12345678123456781, 0, "{}"},
      {R"({"meta":{"ts":9223372036854775808},"doc":{}})", false, 0, 0, ""},
      {R"({"meta":{"ts":9223372036854775799},"doc":{}})", true, 9223372036854775799, 0, "{}"},
      {R"({"meta":{"ts":9223372036854775810},"doc":{}})", false, 0, 0, ""},
      {R"({"meta":{"ts":-1223372036854775810},"doc":{}})", true, -1223372036854775810, 0, "{}"},
      {R"({"meta":{"ts":-9223372036854775809},"doc":{}})", false, 0, 0, ""},
      {R"({"meta":{"ts":9999999999999999999},"doc":{}})", false, 0, 0, ""},
      {R"({"meta":{"ts":1,"exp":10000000000000000000},"doc":{}})", false, 0, 0, ""},
      {R"({"meta":{"ts":12345678901234567890123},"doc":{}})", false, 0, 0, ""},
      {R"({"meta":{"ts":-},"doc":{}})", false, 0, 0, ""},
      {R"({"meta":{"ts":+1},"doc":{}})", false, 0, 0, ""},
      {R"({"meta":{"ts":1,"ext":{}},"doc":{}})", false, 0, 0, ""},
      {R"({"meta":{"ts":1},"doc":[]})", false, 0, 0, ""},
      {R"({"meta":{"ts":1},"doc":})", false, 0, 0, ""},
  };
  for (const Case& c : cases) {
    DocumentMetadata meta;
    std::string_view body;
    ASSERT_EQ(ReadCanonicalRecord(c.raw, meta, body), c.ok) << c.raw;
    // The scanner that passes over the time stamp takes exactly the same records.
    int64_t exp = -1;
    std::string_view scanned;
    ASSERT_EQ(ScanCanonicalRecord(c.raw, exp, scanned), c.ok) << c.raw;
    if (!c.ok) continue;
    EXPECT_EQ(meta.Timestamp, c.ts) << c.raw;
    EXPECT_EQ(meta.Expiration, c.exp) << c.raw;
    EXPECT_EQ(body, c.body) << c.raw;
    EXPECT_EQ(exp, c.exp) << c.raw;
    EXPECT_EQ(scanned, c.body) << c.raw;
  }
}

TEST(DocumentTest, RecordRoundTrip) {
  auto doc = NewDocumentFromRawBytes(
      R"({"meta":{"ts":5,"exp":9,"ext":{"a":[1]}},"doc":{"_id":"k1","n":1.50},"x":1})");
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)->Meta, (DocumentMetadata{5, 9, R"({"a":[1]})"}));
  EXPECT_EQ((*doc)->Doc, R"({"_id":"k1","n":1.50})");  // byte for byte
  EXPECT_EQ((*doc)->ID(), "k1");
  EXPECT_EQ((*doc)->Map().at("n"), Value(1.5));
  EXPECT_EQ((*doc)->Export(), R"({"meta":{"ts":5,"exp":9,"ext":{"a":[1]}},"doc":{"_id":"k1","n":1.50}})");

  auto no_meta = NewDocumentFromRawBytes(R"({"doc":{"_id":"a"}})");
  ASSERT_TRUE(no_meta);
  EXPECT_EQ((*no_meta)->Meta, DocumentMetadata{});

  for (const char* broken : {"{", R"({"meta":{"ts":"x"},"doc":{}})", R"({"meta":{"ts":1.5},"doc":{}})", "[1]",
                             R"({"meta":5,"doc":{}})"}) {
    auto r = NewDocumentFromRawBytes(broken);
    ASSERT_FALSE(r) << broken;
    EXPECT_TRUE(r.error().message().starts_with("failed to decode raw JSON into document: "))
        << r.error().message();
    EXPECT_EQ(ErrorMessage(r.error()), "failed to decode raw JSON into document");
    EXPECT_FALSE(r.error().cause().ok());
  }
}

TEST(DocumentTest, RecordAndMapInOneGo) {
  auto r = newDocumentAndMapFromRawBytes(R"({"meta":{"ts":3},"doc":{"_id":"k","a":{"b":2}}})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->second.at("a"), Value(Map{{"b", Value(2.0)}}));
  EXPECT_EQ(r->first->Meta.Timestamp, 3);
  ASSERT_TRUE(r->first->mapCache);
  EXPECT_EQ(r->first->mapForFinder(), r->second);

  auto no_doc = newDocumentAndMapFromRawBytes(R"({"meta":{"ts":3}})");
  ASSERT_FALSE(no_doc);
  EXPECT_EQ(no_doc.error().message(), "missing document body");
  auto no_meta = newDocumentAndMapFromRawBytes(R"({"doc":{"_id":"k"}})");
  ASSERT_TRUE(no_meta);
  EXPECT_EQ(no_meta->first->Meta, DocumentMetadata{});
  auto bad_meta = newDocumentAndMapFromRawBytes(R"({"meta":{"ts":"x"},"doc":{}})");
  ASSERT_FALSE(bad_meta);
  EXPECT_EQ(ErrorMessage(bad_meta.error()), "failed to decode raw JSON metadata");
  auto bad_body = newDocumentAndMapFromRawBytes(R"({"meta":{"ts":1},"doc":[1]})");
  ASSERT_FALSE(bad_body);
  EXPECT_EQ(ErrorMessage(bad_body.error()), "failed to decode raw JSON document body");
}

TEST(DocumentTest, WrapGivesIdsAndTimes) {
  // A body without id gets a generated string id; the key ends with the same id.
  auto doc = wrapJSONInDoc(R"({"a":1})", nanoseconds(0), false, Fixed("gen1"));
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)->ID(), "gen1");
  EXPECT_EQ(extractDocumentID(makeDocIdForEngine("c", (*doc)->ID())), "gen1");
  EXPECT_EQ((*doc)->Meta.Expiration, 0);
  EXPECT_NE((*doc)->Export().find(R"("doc":{"a":1,"_id":"gen1"})"), std::string::npos) << (*doc)->Export();

  // A number or an empty string is no id.
  for (const char* body : {R"({"_id":7,"a":1})", R"({"_id":"","a":1})"}) {
    auto replaced = wrapJSONInDoc(body, nanoseconds(0), false, Fixed("gen2"));
    ASSERT_TRUE(replaced);
    EXPECT_EQ((*replaced)->ID(), "gen2");
    auto refused = wrapJSONInDoc(body, nanoseconds(0), true, Fixed("gen2"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "failed to extract _id field from JSON");
  }
  // A usable id keeps the body byte for byte.
  auto kept = wrapJSONInDoc(R"({ "_id" : "k9" })", nanoseconds(0), true, Fixed("x"));
  ASSERT_TRUE(kept);
  EXPECT_EQ((*kept)->Doc, R"({ "_id" : "k9" })");
  EXPECT_EQ(wrapJSONInDoc("{nope", nanoseconds(0), false, Fixed("x")).error().message(), "invalid JSON");
  // Valid JSON that cannot take an id.
  auto scalar = wrapJSONInDoc("5", nanoseconds(0), false, Fixed("x"));
  ASSERT_FALSE(scalar);
  EXPECT_EQ(ErrorMessage(scalar.error()), "failed to set _id field in JSON");

  // Default generator: a UID.
  auto uid = wrapJSONInDoc("{}", nanoseconds(0), false, nullptr);
  ASSERT_TRUE(uid);
  EXPECT_EQ((*uid)->ID().size(), 27u);

  const int64_t before = NowUnixNanos();
  auto ttl = wrapJSONInDoc(R"({"_id":"t"})", std::chrono::seconds(10), false, nullptr);
  ASSERT_TRUE(ttl);
  EXPECT_GE((*ttl)->Meta.Timestamp, before);
  EXPECT_EQ((*ttl)->Meta.Expiration, (*ttl)->Meta.Timestamp + 10'000'000'000);
  auto negative = wrapJSONInDoc(R"({"_id":"t"})", nanoseconds(-5), false, nullptr);
  EXPECT_EQ((*negative)->Meta.Expiration, 0);
  EXPECT_FALSE((*negative)->Expired());
}

TEST(DocumentTest, Expiry) {
  document doc(DocumentMetadata{1, 1000, ""}, "{}");
  EXPECT_FALSE(doc.ExpiredAt(1000));  // exactly now: not yet
  EXPECT_TRUE(doc.ExpiredAt(1001));
  doc.Meta.Expiration = 0;
  EXPECT_FALSE(doc.ExpiredAt(INT64_MAX));
  doc.Meta.Expiration = -5;
  EXPECT_FALSE(doc.ExpiredAt(INT64_MAX));
}

TEST(DocumentTest, TextForms) {
  document doc(DocumentMetadata{}, R"({"_id":"k1","note":"a, b"})");
  // n = 24: the last cut character within the first 24 bytes is the blank at index 20.
  EXPECT_EQ(doc.JSONStringOrEllipsis(24), R"({"_id":"k1","note":"a,...)");
  EXPECT_EQ(doc.JSONStringOrEllipsis(100), doc.Doc);
  EXPECT_EQ(doc.JSONStringOrEllipsis(static_cast<int>(doc.Doc.size())).substr(0, 10), doc.Doc.substr(0, 10));
  document ten(DocumentMetadata{}, R"({"a":123456,"b":1})");  // comma at index 10
  EXPECT_EQ(ten.JSONStringOrEllipsis(12), R"({"a":123456...)");
  EXPECT_EQ(doc.JSONPretty(), "{\n  \"_id\": \"k1\",\n  \"note\": \"a, b\"\n}");
  document num_id(DocumentMetadata{}, R"({"_id":7})");
  EXPECT_EQ(num_id.ID(), "7");
  document no_id(DocumentMetadata{}, R"({"a":1})");
  EXPECT_EQ(no_id.ID(), "");
  EXPECT_EQ(extractIDFromJSON(R"({"_id":"x"})"), (std::pair<std::string, bool>{"x", true}));
  EXPECT_FALSE(extractIDFromJSON(R"({"_id":7})").second);
  EXPECT_FALSE(extractIDFromJSON(R"({"a":{"_id":"x"}})").second);

  nakku::Json body;
  ASSERT_TRUE(doc.Decode(body));
  EXPECT_EQ(body["note"], "a, b");
  nakku::Json ext;
  EXPECT_FALSE(doc.DecodeExtended(ext));  // no extended metadata
  ASSERT_TRUE(doc.SetExtended(nakku::Json{{"k", 1}}));
  EXPECT_EQ(doc.ExtendedMetadata(), R"({"k":1})");
  ASSERT_TRUE(doc.DecodeExtended(ext));
  EXPECT_EQ(ext["k"], 1);
}

}  // namespace
}  // namespace ostrel::db
