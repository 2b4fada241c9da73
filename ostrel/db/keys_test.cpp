/*
 * Pins the stored key layouts byte by byte and checks the properties that range scans need from
 * them. Keys are built with the same functions that form the scan bounds and then compared as
 * strings, which orders them by unsigned byte. The remaining tests cover taking keys apart, the
 * counter codec and the directory name encoding. A changed expectation here means that data
 * already stored would no longer be found or read alike.
 */
#include "ostrel/db/keys.h"

#include <gtest/gtest.h>

namespace ostrel::db {
namespace {

using namespace std::string_literals;

TEST(KeysTest, Layouts) {
  EXPECT_EQ(kMetadataKey, "m\x1Fmetadata");
  EXPECT_EQ(kMetadataKey.size(), 10u);
  // Literals are split after the separator where the next letter is a hex digit; otherwise "\x1Fc"
  // would be read as one longer escape.
  EXPECT_EQ(kSweepCheckpointKey,
            "sw\x1F"
            "checkpoint");
  EXPECT_EQ(makeDocIdForEngine("users", "k1"), "d\x1Fusers\x1Fk1");
  EXPECT_EQ(makeCollDocumentPrefixForEngine("users"), "d\x1Fusers\x1F");
  EXPECT_EQ(makeCollMetaKeyForEngine("users"), "c\x1Fusers");
  EXPECT_EQ(makeCollCounterKeyForEngine("users"), "cc\x1Fusers");
  EXPECT_EQ(makeTtlMetaKeyForEngine("d\x1Fusers\x1Fk1"),
            "z\x1F"
            "d\x1Fusers\x1Fk1");
  EXPECT_EQ(makeIndexMetaKeyForEngine("users\x1F"
                                      "by_a\x1F"
                                      "a"),
            "im\x1Fusers\x1F"
            "by_a\x1F"
            "a");
  // t␟ + number key of the expiry + ␝ + document key
  EXPECT_EQ(makeTtlDataKeyForEngine(1500, "d\x1Fu\x1Fk"),
            "t\x1F"
            "7415\x1D"
            "d\x1Fu\x1Fk");
  EXPECT_EQ(makeTtlDataKeyForEngine(1704067200000000000, "d\x1Fu\x1Fk"),
            "t\x1F"
            "7j17040672\x1D"
            "d\x1Fu\x1Fk");  // trailing zeros live in the magnitude
  EXPECT_EQ(PrefixEnd("d\x1Fusers\x1F"), "d\x1Fusers\x1F\xFF"s);
}

// The neighbours differ from "users" by one character. "users2" has "2" where the upper bound has
// 0x1F, so it sorts above the range; "user" has 0x1F where the lower bound has "s", so it sorts
// below.
TEST(KeysTest, PrefixRangesHoldExactlyTheirFamily) {
  const std::string lo = makeCollDocumentPrefixForEngine("users");
  const std::string hi = PrefixEnd(lo);
  auto inside = [&](const std::string& k) { return lo <= k && k < hi; };
  EXPECT_TRUE(inside(makeDocIdForEngine("users", "")));
  EXPECT_TRUE(inside(makeDocIdForEngine("users", "zzz")));
  // The first id byte, 0xFE, already decides against the bound's 0xFF, so the bytes after it do
  // not matter.
  EXPECT_TRUE(inside(makeDocIdForEngine("users", "\xFE\xFF\xFF")));
  EXPECT_FALSE(inside(makeDocIdForEngine("users2", "a")));
  EXPECT_FALSE(inside(makeDocIdForEngine("user", "a")));
  EXPECT_FALSE(inside(makeCollMetaKeyForEngine("users")));
  // The collection registry and the counters do not overlap.
  EXPECT_FALSE(makeCollCounterKeyForEngine("x") >= std::string(kCollMetaPrefix) &&
               makeCollCounterKeyForEngine("x") < PrefixEnd(kCollMetaPrefix));
}

TEST(KeysTest, ExtractParts) {
  EXPECT_EQ(extractDocumentID("d\x1Fusers\x1Fk1"), "k1");
  EXPECT_EQ(extractDocumentID("d\x1Fusers\x1Fid\x1Fwith\x1Fsep"), "id\x1Fwith\x1Fsep");
  // A key with two parts and a key with an empty id both give the empty text, so the result alone
  // cannot tell them apart.
  EXPECT_EQ(extractDocumentID("d\x1Fusers"), "");
  EXPECT_EQ(extractDocumentID("d\x1Fusers\x1F"), "");
  EXPECT_EQ(extractCollNameFromMetaKey("c\x1Fusers"), "users");
  EXPECT_EQ(extractCollNameFromMetaKey("cc\x1Fusers"), "");
  EXPECT_EQ(extractCollNameFromMetaKey("d\x1Fusers\x1Fk"), "");
}

// The window is half open with now at 2000: 0 and 1999 lie inside, 2000 and 2001 outside. The key
// for 2000 begins with the whole upper bound and is longer, so it sorts after it.
TEST(KeysTest, TtlScanWindow) {
  auto [lower, upper] = makeTtlDataKeyIteratorPrefixes(2000);
  EXPECT_EQ(lower,
            "t\x1F"
            "5\x1D");
  EXPECT_EQ(upper,
            "t\x1F"
            "742\x1D");
  auto inside = [&](const std::string& k) { return lower <= k && k < upper; };
  EXPECT_TRUE(inside(makeTtlDataKeyForEngine(0, "d\x1Fu\x1Fk")));
  EXPECT_TRUE(inside(makeTtlDataKeyForEngine(1999, "d\x1Fu\x1Fk")));
  EXPECT_FALSE(inside(makeTtlDataKeyForEngine(2000, "d\x1Fu\x1Fk")));  // expiring exactly now: outside
  EXPECT_FALSE(inside(makeTtlDataKeyForEngine(2001, "d\x1Fu\x1Fk")));
}

TEST(KeysTest, CounterValues) {
  // The s suffix makes a std::string that keeps the zero bytes; a plain literal converted from a
  // char pointer would end at the first one.
  EXPECT_EQ(EncodeCounterValue(42), "\x2A\0\0\0\0\0\0\0"s);
  EXPECT_EQ(EncodeCounterValue(-1), std::string(8, '\xFF'));
  EXPECT_EQ(DecodeCounterValue("\x2A\0\0\0\0\0\0\0"s), 42);
  EXPECT_EQ(DecodeCounterValue(EncodeCounterValue(-7)), -7);
  EXPECT_EQ(DecodeCounterValue("42"), 42);
  EXPECT_EQ(DecodeCounterValue("-3"), -3);
  EXPECT_EQ(DecodeCounterValue("4x"), 0);
  EXPECT_EQ(DecodeCounterValue(""), 0);
  // Nine digits are used because a stored length of exactly eight selects the binary form.
  EXPECT_EQ(DecodeCounterValue("123456789"), 123456789);  // 9 bytes: text
}

TEST(KeysTest, DatabaseDirName) {
  EXPECT_EQ(DatabaseDirName("config"), "636f6e666967");
  // The byte 0x01 must keep its leading zero, as each byte takes exactly two digits.
  EXPECT_EQ(DatabaseDirName("\xFF\x01"), "ff01");
  EXPECT_EQ(DatabaseDirName(""), "");
}

}  // namespace
}  // namespace ostrel::db
