/*
 * Checks the text form against fixed values, the order by time, and that identifiers made on
 * several threads differ.
 */
#include "ostrel/uid.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace ostrel {
namespace {

TEST(UIDTest, GoldenForms) {
  std::array<uint8_t, 20> zero{};
  EXPECT_EQ(FormatUID(zero), "000000000000000000000000000");
  std::array<uint8_t, 20> max;
  max.fill(0xFF);
  // The largest 160-bit number still fits in 27 digits, so no input is cut off.
  EXPECT_EQ(FormatUID(max), "aWgEPTl1tmebfsQzFP4bxwgy80V");
  std::array<uint8_t, 20> one{};
  one[19] = 1;
  EXPECT_EQ(FormatUID(one), "000000000000000000000000001");
  // 62 is the first value that carries into a second digit.
  one[19] = 62;
  EXPECT_EQ(FormatUID(one), "000000000000000000000000010");

  // Time stamp 107608047 with a fixed payload.
  std::array<uint8_t, 16> payload = {0xB5, 0xA1, 0xCD, 0x34, 0xB5, 0xF9, 0x9D, 0x11,
                                     0x54, 0xFB, 0x68, 0x53, 0x34, 0x5C, 0x97, 0x35};
  auto bytes = UIDBytes(kUIDEpoch + 107608047, payload);
  EXPECT_EQ(bytes[0], 0x06);
  EXPECT_EQ(bytes[1], 0x69);
  EXPECT_EQ(bytes[2], 0xF7);
  EXPECT_EQ(bytes[3], 0xEF);
  EXPECT_EQ(FormatUID(bytes), "0ujtsYcgvSTl8PAuAdqWYSMnLOv");
}

TEST(UIDTest, NewIdentifiersHaveTheFormAndSortByTime) {
  const std::string alphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  std::string id = UID();
  ASSERT_EQ(id.size(), 27u);
  for (char c : id) EXPECT_NE(alphabet.find(c), std::string::npos) << id;

  // Identifiers of a later second sort after those of an earlier one whatever their payload.
  std::array<uint8_t, 16> high;
  high.fill(0xFF);
  std::array<uint8_t, 16> low{};
  int64_t now = 1700000000;
  // The hardest case for the order: the highest payload in one second against the lowest in the
  // next. The time stamp comes first, so it decides.
  EXPECT_LT(FormatUID(UIDBytes(now, high)), FormatUID(UIDBytes(now + 1, low)));
  EXPECT_LT(FormatUID(UIDBytes(now, high)), UID());  // made after 2023-11-14
}

TEST(UIDTest, ConcurrentCallsGiveDistinctIdentifiers) {
  std::vector<std::vector<std::string>> made(4);
  {
    // The threads join when this block ends, so the vectors are complete before they are read
    // below. Each thread appends to its own vector, and the outer one no longer grows.
    std::vector<std::jthread> threads;
    for (auto& out : made) {
      threads.emplace_back([&out] {
        for (int i = 0; i < 1000; ++i) out.push_back(UID());
      });
    }
  }
  std::set<std::string> all;
  for (const auto& v : made) all.insert(v.begin(), v.end());
  EXPECT_EQ(all.size(), 4000u);
}

}  // namespace
}  // namespace ostrel
