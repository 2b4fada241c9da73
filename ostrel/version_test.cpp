/*
 * Checks which layout versions are accepted, how versions are ordered and parsed, and the texts of
 * two enumerations.
 */
#include "ostrel/version.h"

#include <gtest/gtest.h>

#include "ostrel/types.h"

namespace ostrel {
namespace {

TEST(VersionTest, DataLayoutCompatibility) {
  // Missing parts count as 0 and the build is ignored, so all of these equal 6.0.0.
  for (const char* ok : {"6.0.0", "v6.0.0", "6", "6.0", "6.0.0+build.7", "v6+b"}) {
    EXPECT_TRUE(IsDataLayoutVersionCompatible(ok)) << ok;
  }
  // Most of these fail to parse; "6.0.1", "5.9.9" and "6.0.0-rc.1" parse but fall outside the
  // range, the last because a pre-release ranks below 6.0.0.
  for (const char* bad :
       {"", "6.0.1", "5.9.9", "6.0.0-rc.1", "6.0.0.0", "six", "6.", "6..0", "V6.0.0", " 6.0.0", "6.0.0-",
        "6.0.0+", "6.0.0-a..b", "6.0.0-a_b", "99999999999999999999999.0.0"}) {
    EXPECT_FALSE(IsDataLayoutVersionCompatible(bad)) << bad;
  }
}

TEST(VersionTest, Precedence) {
  // Both results are dereferenced unchecked, so pass only texts that parse.
  auto cmp = [](const char* a, const char* b) { return CompareSemVer(*ParseSemVer(a), *ParseSemVer(b)); };
  EXPECT_EQ(cmp("1.2.3", "1.2.3+x"), 0);
  EXPECT_EQ(cmp("1.2.3-alpha", "1.2.3"), -1);
  EXPECT_EQ(cmp("1.10.0", "1.9.9"), 1);
  EXPECT_EQ(cmp("1.0.0-alpha", "1.0.0-alpha.1"), -1);
  EXPECT_EQ(cmp("1.0.0-alpha.1", "1.0.0-alpha.beta"), -1);
  EXPECT_EQ(cmp("1.0.0-beta.2", "1.0.0-beta.11"), -1);
  // The first identifier decides, so 1 against 11 is not reached.
  EXPECT_EQ(cmp("1.0.0-rc.1", "1.0.0-beta.11"), 1);
  auto v = ParseSemVer("v1.2-pre.1+b.2");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->major, 1u);
  EXPECT_EQ(v->minor, 2u);
  EXPECT_EQ(v->patch, 0u);
  EXPECT_EQ(v->prerelease, "pre.1");
  EXPECT_EQ(v->build, "b.2");
}

TEST(VersionTest, EnumerationTexts) {
  EXPECT_EQ(String(CountMode::Estimated), "estimated");
  EXPECT_EQ(String(CountMode::Fast), "fast");
  EXPECT_EQ(String(CountMode::Exact), "exact");
  // Values outside the named ones must still give a text.
  EXPECT_EQ(String(static_cast<CountMode>(3)), "unknown");
  EXPECT_EQ(String(IndexType::General), "general");
  EXPECT_EQ(String(IndexType::Unique), "unique");
  EXPECT_EQ(String(IndexType::Text), "text");
  EXPECT_EQ(String(static_cast<IndexType>(-1)), "unknown");
}

}  // namespace
}  // namespace ostrel
