#include "ostrel/db/query/record_scan.h"

#include <gtest/gtest.h>

#include <random>

#include "ostrel/db/compare.h"
#include "ostrel/db/query/finder_record.h"
#include "ostrel/value_json.h"

namespace ostrel::db::query {
namespace {

const std::vector<std::string> kKeys = {"a", "b", "n", "s"};

// The general reader's answer: the record's document, then the body members named in kKeys.
struct Answer {
  bool ok = false;
  std::string body, map;
  int64_t ts = 0, exp = 0;
};

Answer General(std::string_view rec) {
  Answer a;
  auto d = NewDocumentFromRawBytes(rec);
  if (!d) return a;
  auto m = partialBodyMap((*d)->Doc, kKeys);
  if (!m) return a;
  a.ok = true;
  a.body = (*d)->Doc;
  a.map = FormatValue(Value(*m));
  a.ts = (*d)->Meta.Timestamp;
  a.exp = (*d)->Meta.Expiration;
  return a;
}

Answer Quick(std::string_view rec) {
  Answer a;
  document doc;
  DocumentMap m;
  if (!quickReadRecord(rec, &kKeys, doc, &m)) return a;
  a.ok = true;
  a.body = doc.Doc;
  a.map = FormatValue(Value(m));
  a.ts = doc.Meta.Timestamp;
  a.exp = doc.Meta.Expiration;
  return a;
}

void ExpectSame(const Answer& q, const Answer& g, std::string_view rec) {
  EXPECT_EQ(q.body, g.body) << rec;
  EXPECT_EQ(q.map, g.map) << rec;
  EXPECT_EQ(q.ts, g.ts) << rec;
  EXPECT_EQ(q.exp, g.exp) << rec;
}

TEST(RecordScan, ReadsThePlainShapeLikeTheGeneralReader) {
  const char* records[] = {
      R"({"meta":{"ts":1},"doc":{"a":5,"b":"x","c":1}})",
      R"({"meta":{"ts":12,"exp":99},"doc":{}})",
      R"({"doc":{"a":-0,"b":1e2,"n":1.5E-3,"s":12345678901234567890},"meta":{"ts":3}})",
      R"( { "meta" : { "ts" : 7 } , "doc" : { "a" : [ 1 , { "q" : "]}" } ] , "b" : null } } )",
      R"({"meta":{"ts":1},"doc":{"pad":"x\"}{[","a":{"k":"v\\"},"s":"plain","b":true,"n":false}})",
      R"({"meta":{"ts":1},"other":[1,{"x":"}"}],"doc":{"a":1,"a":"dup"}})",
      R"({"meta":{"ts":1,"v":"ignored"},"doc":{"zz":"\"escaped but unwanted","a":2}})",
      R"({"meta":{},"doc":{"a":[],"b":{},"s":""}})",
      R"({"meta":{"ts":1},"doc":{"s":"caf\u00e9 \"q\"\n","a":"\\"}})",
  };
  for (const char* rec : records) {
    auto q = Quick(rec);
    auto g = General(rec);
    ASSERT_TRUE(g.ok) << rec;
    ASSERT_TRUE(q.ok) << rec;
    ExpectSame(q, g, rec);
  }
}

// With no member wanted the quick reader gives the body and times the general reader gives; a
// second body and extended metadata are left to the general reader.
TEST(RecordScan, WithoutWantedMembersReadsBodyAndTimesLikeTheGeneralReader) {
  const char* records[] = {
      R"({"meta":{"ts":1},"doc":{"a":5,"b":"x\"}{","c":1}})",
      R"({"meta":{"ts":12,"exp":99},"doc":{}})",
      R"({"meta":{"ts":-3,"exp":0},"doc":{"_id":"k","n":[1,{"q":"}"}]}})",
      R"({"doc":{"a":1},"meta":{"ts":3,"exp":4}})",
      R"( { "meta" : { "ts" : 7 } , "doc" : { "a" : 1 } } )",
      R"({"meta":{"ts":1},"doc":{"a":1},"x":{"b":2}})",  // a member after the body
      // Time stamps at the ends of the digit loop (18 digits) and past it (19, the int64 limit).
      R"({"meta":{"ts":999999999999999999,"exp":100000000000000000},"doc":{}})",
      R"({"meta":{"ts":9223372036854775807,"exp":1234567890123456789},"doc":{}})",
      R"({"meta":{"ts":0},"doc":{}})",
  };
  for (const char* rec : records) {
    document doc;
    std::string_view body;
    ASSERT_TRUE(quickReadRecord(rec, nullptr, doc, nullptr, &body)) << rec;
    auto g = General(rec);
    ASSERT_TRUE(g.ok) << rec;
    EXPECT_EQ(body, g.body) << rec;
    EXPECT_EQ(doc.Meta.Timestamp, g.ts) << rec;
    EXPECT_EQ(doc.Meta.Expiration, g.exp) << rec;
    document copied;
    ASSERT_TRUE(quickReadRecord(rec, nullptr, copied, nullptr)) << rec;
    EXPECT_EQ(copied.Doc, g.body) << rec;
  }
  for (const char* rec : {R"({"meta":{"ts":1,"ext":{"k":1}},"doc":{"a":2}})",     // extended metadata
                          R"({"meta":{"ts":1},"doc":{"a":1},"doc":{"a":2}})"}) {  // two bodies
    document doc;
    EXPECT_FALSE(quickReadRecord(rec, nullptr, doc, nullptr)) << rec;
  }
}

// Outside the plain shape the quick reader declines; the record reader then answers as the
// general reader does.
TEST(RecordScan, DeclinesWhatItDoesNotKnow) {
  const char* records[] = {
      R"({"meta":{"ts":1,"ext":{"k":1}},"doc":{"a":2}})",        // extended metadata
      R"({"meta":{"ts":1},"doc":{"\u0061":7}})",                 // an escaped name
      R"({"meta":{"ts":1},"doc":{"z\"q":1,"a":2}})",             // an escaped name not wanted
      R"({"meta":{"ts":1.5},"doc":{"a":2}})",                    // a timestamp that is no integer
      R"({"meta":{"ts":01},"doc":{"a":2}})",                     // a timestamp that is no JSON number
      R"({"meta":{"ts":12x},"doc":{"a":2}})",                    // nor is this
      R"({"meta":{"ts":9223372036854775808},"doc":{"a":2}})",    // past int64
      R"({"meta":{"ts":1},"doc":{"a":2}} trailing)",             // text after the record
      R"({"meta":{"ts":1},"doc":[1,2]})",                        // a body that is no object
      R"({"meta":{"ts":1},"doc":{"a":1},"doc":{"a":2}})",        // two bodies
      R"({"meta":{"ts":1},"doc":{"a":1e999}})",                  // a number out of range
      R"({"meta":{"ts":1},"doc":{"a":01}})",                     // no JSON number
      R"({"meta":{"ts":1},"doc":{"a":1)",                        // cut short
      R"({"meta":{"ts":1},"doc":{"s":"x\)",                      // cut inside an escape
      R"({"meta":{"ts":1},"doc":{"s":"x\")",                     // cut after an escaped quote
      R"({"meta":{"ts":1},"doc":{"s":"xxxxxxxxxxxxxxxxxxxx\")",  // the same in a long text
      R"({"meta":[],"doc":{"a":1}})",                            // metadata that is no object
  };
  for (const char* rec : records) {
    EXPECT_FALSE(Quick(rec).ok) << rec;
    DocumentMap m;
    auto d = readStoredRecord(std::string_view(rec), kKeys, m);
    auto g = General(rec);
    ASSERT_EQ(d.has_value(), g.ok) << rec;
    if (d) {
      EXPECT_EQ((*d)->Doc, g.body) << rec;
      EXPECT_EQ(FormatValue(Value(m)), g.map) << rec;
    }
  }
}

// Texts and scalars are searched sixteen bytes at a time while sixteen remain, then eight, then
// byte by byte: quotes, escapes and value ends on each side of those steps, and values that end
// the record, read as the general reader reads them.
TEST(RecordScan, ValuesAcrossSearchStepsAgreeWithTheGeneralReader) {
  std::vector<std::string> values;
  for (int n : {0, 1, 6, 7, 8, 9, 14, 15, 16, 17, 23, 24, 31, 32, 33, 47, 48, 49}) {
    const std::string xs(static_cast<size_t>(n), 'x');
    values.push_back("\"" + xs + "\"");             // the closing quote at offset n
    values.push_back("\"" + xs + "\\\"y\"");        // an escaped quote at offset n
    values.push_back("\"" + xs + "\\\\\"");         // an escaped backslash just before the end
    values.push_back("\"" + xs + "\xc3\xa9\"");     // UTF-8 bytes at offset n
    values.push_back(std::string(static_cast<size_t>(std::min(n + 1, 18)), '7'));  // a whole number
    values.push_back("-" + std::string(static_cast<size_t>(n), '1') + "0.5");
  }
  values.push_back("true");
  values.push_back("null");
  values.push_back("[1,\"" + std::string(20, 'q') + "\"]");
  int answered = 0;
  for (const auto& v : values) {
    for (const char* tail : {"", ",\"b\":1", ",\"z\":\"" "0123456789abcdefghij\""}) {
      // The wanted member first, last (its value ends two bytes before the record's end) and
      // between others; and the same with blanks, which the member-by-member reader takes.
      for (const std::string& body : {"{\"a\":" + v + tail + "}", "{\"z\":0,\"s\":" + v + tail + "}",
                                      "{\"a\" : " + v + " " + tail + "}"}) {
        const std::string rec = R"({"meta":{"ts":5},"doc":)" + body + "}";
        auto g = General(rec);
        ASSERT_TRUE(g.ok) << rec;
        auto q = Quick(rec);
        if (!q.ok) continue;
        ++answered;
        ExpectSame(q, g, rec);
      }
    }
  }
  EXPECT_GT(answered, static_cast<int>(values.size()) * 8);
}

// Random bodies of nested values, texts holding quotes, brackets and backslashes, and blanks
// between tokens: wherever the quick reader answers, it answers as the general reader.
TEST(RecordScan, RandomBodiesAgreeWithTheGeneralReader) {
  std::mt19937 rng(11);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  auto blank = [&] { return std::string(pick(3) == 0 ? " \n" : ""); };
  std::function<std::string(int)> value = [&](int depth) -> std::string {
    switch (pick(depth > 2 ? 6 : 8)) {
      case 0:
        return std::to_string(pick(2000) - 1000);
      case 1: {
        static const char* nums[] = {"0",
                                     "-0",
                                     "2.5",
                                     "1e3",
                                     "-1.25E-2",
                                     "9007199254740993",
                                     "0.1",
                                     "123456789012345",
                                     "-99999999999999",
                                     "1234567890123456"};
        return nums[pick(10)];
      }
      case 2: {
        static const char* texts[] = {R"("")",       R"("x")",      R"("a\"b")",  R"("]}")",
                                      R"("back\\")", R"("\u00e9")", R"("tab\t")", R"("{\"k\":1}")"};
        return texts[pick(8)];
      }
      case 3:
        return pick(2) ? "true" : "false";
      case 4:
        return "null";
      case 5: {
        if (pick(2)) return R"("plain text")";
        // A long text with escaped quotes, backslashes and UTF-8 bytes anywhere: across the
        // quick reader's eight-byte steps and its switch to quote searches.
        std::string t = "\"";
        for (int len = 20 + pick(60); static_cast<int>(t.size()) < len;) {
          static const char* parts[] = {"x", "xxxx", R"(\")", R"(\\)", R"(\\\")", "]}", "\xc3\xa9"};
          t += parts[pick(7)];
        }
        return t + "\"";
      }
      case 6: {
        std::string l = "[" + blank();
        int n = pick(4);
        for (int i = 0; i < n; ++i) l += (i ? "," : "") + blank() + value(depth + 1) + blank();
        return l + "]";
      }
      default: {
        std::string o = "{";
        int n = pick(4);
        for (int i = 0; i < n; ++i)
          o += (i ? "," : "") + blank() + "\"k" + std::to_string(i) + "\":" + value(depth + 1);
        return o + blank() + "}";
      }
    }
  };
  static const char* names[] = {"a", "b", "n", "s", "pad", "z"};
  int answered = 0;
  // One map for every record, as an index scan passes it: nothing of an earlier record stays.
  DocumentMap reused;
  for (int round = 0; round < 3000; ++round) {
    std::string body = "{" + blank();
    int n = pick(6);
    for (int i = 0; i < n; ++i) {
      body += (i ? "," : "") + blank() + "\"" + names[pick(6)] + "\"" + blank() + ":" + blank() + value(0);
    }
    body += blank() + "}";
    std::string rec = pick(2) ? R"({"meta":{"ts":)" + std::to_string(round) + R"(},"doc":)" + body + "}"
                              : R"({"doc":)" + body + R"(,"meta":{"ts":)" + std::to_string(round) + "}}";
    auto g = General(rec);
    ASSERT_TRUE(g.ok) << rec;
    auto q = Quick(rec);
    if (q.ok) {
      ++answered;
      ExpectSame(q, g, rec);
    }
    DocumentMap m;
    auto d = readStoredRecord(std::string_view(rec), kKeys, m);
    ASSERT_TRUE(d.has_value()) << rec;
    EXPECT_EQ((*d)->Doc, g.body) << rec;
    EXPECT_EQ(FormatValue(Value(m)), g.map) << rec;
    ASSERT_TRUE(readStoredRecord(std::string_view(rec), kKeys, reused).has_value()) << rec;
    EXPECT_EQ(FormatValue(Value(reused)), g.map) << rec;
    // The record's own buffer taken as the body's reads the same.
    DocumentMap owned;
    auto o = readStoredRecord(std::string(rec), kKeys, owned);
    ASSERT_TRUE(o.has_value()) << rec;
    EXPECT_EQ((*o)->Doc, g.body) << rec;
    EXPECT_EQ(FormatValue(Value(owned)), g.map) << rec;
  }
  EXPECT_GT(answered, 1500);  // most records take the quick way
}

}  // namespace
}  // namespace ostrel::db::query
