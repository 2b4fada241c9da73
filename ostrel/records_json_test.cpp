/*
 * Pins the texts of times and the JSON of records, mostly by comparing a whole dump with a
 * literal, so that member names, their order and left-out members are checked together. Reading is
 * checked by parsing such texts back, either with get, which throws on a bad member, or with
 * nakku::DecodeJSON, which answers an error instead. Stored records use these names and numbers,
 * so an expected literal that has to change means a changed storage format.
 */
#include "ostrel/records_json.h"

#include <gtest/gtest.h>

#include <limits>

namespace ostrel {
namespace {

TEST(TimeTest, RFC3339FormsAndZeroTime) {
  EXPECT_EQ(FormatRFC3339(Time{}), "0001-01-01T00:00:00Z");
  EXPECT_TRUE(Time{}.IsZero());
  Time t = Time::FromUnixNanos(1704067200500000000);  // 2024-01-01T00:00:00.5Z
  EXPECT_EQ(FormatRFC3339(t), "2024-01-01T00:00:00.5Z");
  // Changing the offset leaves the instant alone and moves the written clock: 00:00:00.5Z becomes
  // 02:00:00.5+02:00.
  t.offset_seconds = 2 * 3600;
  EXPECT_EQ(FormatRFC3339(t), "2024-01-01T02:00:00.5+02:00");
  EXPECT_EQ(FormatRFC3339Seconds(t), "2024-01-01T02:00:00+02:00");
  // Five and a half hours west is -19800 seconds, which carries the written date back into the
  // previous year.
  t.offset_seconds = -(5 * 3600 + 30 * 60);
  EXPECT_EQ(FormatRFC3339(t), "2023-12-31T18:30:00.5-05:30");
  // One nanosecond before 1970 must give second -1 with 999999999 nanoseconds, not second 0 with a
  // negative part.
  EXPECT_EQ(FormatRFC3339(Time::FromUnixNanos(-1)), "1969-12-31T23:59:59.999999999Z");

  // These texts are already in the form the formatter writes, so they must come back unchanged. A
  // fraction with trailing zeros would not.
  for (const char* text : {"2024-01-01T10:00:00.5+02:00", "0001-01-01T00:00:00Z",
                           "1999-12-31T23:59:59.123456789Z", "2024-02-29T00:00:00-07:00"}) {
    auto parsed = ParseRFC3339(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(FormatRFC3339(*parsed), text);
  }
  // 10:00 at +02:00 is 08:00 UTC, 28800 seconds after the midnight at 1704067200.
  EXPECT_EQ(ParseRFC3339("2024-01-01T10:00:00.5+02:00")->UnixNanos(), 1704096000500000000);
  // Refused in turn: empty text, a date alone, no offset, month 13, February 29 outside a leap
  // year, a point without digits, trailing text, and a space in place of the T.
  for (const char* bad :
       {"", "2024-01-01", "2024-01-01T10:00:00", "2024-13-01T00:00:00Z", "2023-02-29T00:00:00Z",
        "2024-01-01T10:00:00.Z", "2024-01-01T10:00:00Zx", "2024-01-01 10:00:00Z"}) {
    EXPECT_FALSE(ParseRFC3339(bad)) << bad;
  }
}

TEST(RecordsJsonTest, StoredMemberNames) {
  DatabaseMeta meta;
  meta.LastOpened = Time::FromUnixNanos(1704067200000000000);
  meta.DataLayoutVersion = "6.0.0";
  meta.Created = Time::FromUnixNanos(1704067200123000000);
  // LastClosed was not set and is still written, as the zero time. Unlike the optional members of
  // DocumentMetadata, it is not left out.
  EXPECT_EQ(Json(meta).dump(), R"({"lastOpened":"2024-01-01T00:00:00Z","lastClosed":"0001-01-01T00:00:00Z",)"
                               R"("dataLayoutVersion":"6.0.0","created":"2024-01-01T00:00:00.123Z"})");
  auto back = Json::parse(Json(meta).dump()).get<DatabaseMeta>();
  EXPECT_EQ(back.LastOpened, meta.LastOpened);
  EXPECT_TRUE(back.LastClosed.IsZero());
  EXPECT_EQ(back.Created, meta.Created);

  EXPECT_EQ(Json(CollectionMeta{"users", Time::FromUnixNanos(0)}).dump(),
            R"({"name":"users","created":"1970-01-01T00:00:00Z"})");
  EXPECT_EQ(Json(CollectionInfo{"users", 12}).dump(), R"({"name":"users","document_count":12})");
  EXPECT_EQ(Json(IndexField{"a.b", SortOrder::Descending}).dump(), R"({"field":"a.b","order":1})");
  EXPECT_EQ(Json(IndexMeta{"by_a", "a", IndexType::Unique}).dump(),
            R"({"name":"by_a","field":"a","type":1})");
  EXPECT_EQ(Json(SortField{"a", SortOrder::Ascending}).dump(), R"({"Field":"a","Order":0})");
  EXPECT_EQ(Json(CountBoundedResult{5, true}).dump(), R"({"Count":5,"Partial":true})");
  EXPECT_EQ(Json(SweepStats{3, 1, true}).dump(), R"({"Examined":3,"Deleted":1,"Done":true})");
  // Documents are base64 in JSON: the two bytes of "ab" become "YWI=", while the ids stay plain
  // text.
  EXPECT_EQ(Json(ExportedCursor{{"ab"}, {"k1"}}).dump(), R"({"docs":["YWI="],"docIDs":["k1"]})");
  EXPECT_EQ(Json::parse(R"({"docs":["YWI="],"docIDs":["k1"]})").get<ExportedCursor>().Docs.at(0), "ab");
  EngineStats stats;
  stats.CompactionStatus = "idle";
  EXPECT_EQ(
      Json(stats).dump(),
      R"({"DiskSize":0,"DocumentCount":0,"LastCompaction":"0001-01-01T00:00:00Z","CompactionStatus":"idle"})");
}

TEST(RecordsJsonTest, DocumentMetadataLeavesOutEmptyMembers) {
  EXPECT_EQ(Json(DocumentMetadata{5, 0, ""}).dump(), R"({"ts":5})");
  // The extended text is embedded as JSON, not as a quoted string, so the space in the input is
  // gone from the dump.
  EXPECT_EQ(Json(DocumentMetadata{5, 9, R"({"a": [1]})"}).dump(), R"({"ts":5,"exp":9,"ext":{"a":[1]}})");
  // Extended text that is not JSON fails the encoding as an error, not by throwing.
  EXPECT_NO_THROW(Json(DocumentMetadata{5, 0, "not json"}));
  EXPECT_FALSE(nakku::EncodeJSON(DocumentMetadata{5, 0, "not json"}));
  // The unknown member "other" is skipped, and "ext" comes back as compact JSON text.
  auto m = Json::parse(R"({"ts":1,"exp":2,"ext":{"x":true},"other":3})").get<DocumentMetadata>();
  EXPECT_EQ(m, (DocumentMetadata{1, 2, R"({"x":true})"}));
  m = Json::parse(R"({"ts":1})").get<DocumentMetadata>();
  EXPECT_EQ(m, (DocumentMetadata{1, 0, ""}));
}

// Integer members and enumerations read from floats outside their range are refused, not
// converted (the conversion would be undefined); in-range numbers still read.
TEST(RecordsJsonTest, IntegersOutOfRangeAreRefused) {
  // The first two lie outside int64_t, whose limits are about ±9.22e18, and 1e400 does not even
  // fit a double.
  for (const char* text : {R"({"ts":1.8e22})", R"({"exp":-9.3e18})", R"({"ts":1e400})"}) {
    DocumentMetadata m{7, 0, ""};
    auto st = nakku::DecodeJSON(text, m);
    EXPECT_FALSE(st.has_value()) << text;
    // A refused text must leave the target as it was, which the starting timestamp of 7 shows.
    EXPECT_EQ(m, (DocumentMetadata{7, 0, ""})) << text;
  }
  IndexField f;
  // 3e9 is above 2147483647, the largest number of the enumeration's int.
  EXPECT_FALSE(nakku::DecodeJSON(R"({"field":"a","order":3e9})", f).has_value());
  CollectionInfo c;
  ASSERT_TRUE(nakku::DecodeJSON(R"({"name":"n","document_count":9.2e18})", c).has_value());
  EXPECT_EQ(c.DocumentCount, int64_t{9200000000000000000});
  // The lower limit is -2^63, which a double holds exactly, so the range check has to include it.
  ASSERT_TRUE(nakku::DecodeJSON(R"({"name":"n","document_count":-9.223372036854775808e18})", c).has_value());
  EXPECT_EQ(c.DocumentCount, std::numeric_limits<int64_t>::min());
}

TEST(RecordsJsonTest, DescriptionsRoundTrip) {
  IndexDescription d{
      "by_ab", "", {{"a", SortOrder::Ascending}, {"b", SortOrder::Descending}}, IndexType::Text};
  EXPECT_EQ(
      Json(d).dump(),
      R"({"Name":"by_ab","Field":"","Fields":[{"field":"a","order":0},{"field":"b","order":1}],"Type":2})");
  EXPECT_EQ(Json::parse(Json(d).dump()).get<IndexDescription>(), d);

  FinderStats s;
  s.TotalTimeTaken = std::chrono::milliseconds(2);
  s.Strategy = "full_scan";
  auto back = Json::parse(Json(s).dump()).get<FinderStats>();
  EXPECT_EQ(back.TotalTimeTaken, std::chrono::milliseconds(2));
  EXPECT_EQ(back.Strategy, "full_scan");
  // Durations are counted in nanoseconds, so 2 ms is written as 2000000.
  EXPECT_EQ(Json(s)["TotalTimeTaken"], 2000000);
}

}  // namespace
}  // namespace ostrel
