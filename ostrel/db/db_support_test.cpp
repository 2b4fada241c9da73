#include "ostrel/db/db_support.h"

#include <gtest/gtest.h>

namespace ostrel::db {
namespace {

TEST(DbSupport, ExtractIDFromJSONTable) {
  struct Case {
    const char* json;
    const char* id;
    bool ok;
  } cases[] = {
      {R"({"_id":"a"})", "a", true},       {R"({"_id":"a","n":1})", "a", true},
      {R"({"_id":"a\"b"})", "a\"b", true}, {R"({"_id":"a\u0041"})", "aA", true},
      {R"({"n":1,"_id":"b"})", "b", true}, {R"({ "_id" : "c" })", "c", true},
      {R"({"_id":""})", "", false},        {R"({"_id":7})", "", false},
      {R"({"n":1})", "", false},
  };
  for (const auto& c : cases) {
    auto [id, ok] = ExtractIDFromJSON(c.json);
    EXPECT_EQ(ok, c.ok) << c.json;
    if (c.ok) {
      EXPECT_EQ(id, c.id) << c.json;
    }
  }
}

TEST(DbSupport, CanonicalRecordsAndOthersDecodeAlike) {
  for (const char* raw : {R"({"meta":{"ts":5,"exp":9},"doc":{"_id":"a","v":[1,2]}})",
                          R"({"doc":{"_id":"a","v":[1,2]},"meta":{"exp":9,"ts":5}})",
                          R"({ "meta" : {"ts":5,"exp":9}, "doc" : {"_id":"a","v":[1,2]} })"}) {
    auto doc = DecodeStoredDocument(raw);
    ASSERT_TRUE(doc) << raw;
    EXPECT_EQ((*doc)->Metadata().Timestamp, 5) << raw;
    EXPECT_EQ((*doc)->Metadata().Expiration, 9) << raw;
    EXPECT_EQ((*doc)->JSON(), R"({"_id":"a","v":[1,2]})") << raw;
  }
  EXPECT_FALSE(DecodeStoredDocument("not json"));
}

}  // namespace
}  // namespace ostrel::db
