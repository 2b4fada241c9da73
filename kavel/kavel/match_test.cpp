/*
 * Runs MatchPattern over a table of patterns and names, covering wildcards, classes, escapes and
 * malformed patterns.
 */
#include "kavel/kavel/match.h"

#include <gtest/gtest.h>

namespace kavel {
namespace {

// When bad is set, ErrBadPattern is expected and match is not looked at.
struct MatchCase {
  const char* pattern;
  const char* name;
  bool match;
  bool bad;
};

TEST(MatchPatternTest, Table) {
  const MatchCase cases[] = {
      {"abc", "abc", true, false},
      {"*", "abc", true, false},
      {"*c", "abc", true, false},
      {"a*", "a", true, false},
      {"a*", "abc", true, false},
      {"a*", "ab/c", false, false},
      {"a*/b", "abc/b", true, false},
      {"a*/b", "a/c/b", false, false},
      {"a*b*c*d*e*/f", "axbxcxdxe/f", true, false},
      {"a*b*c*d*e*/f", "axbxcxdxexxx/fff", false, false},
      {"ab[c]", "abc", true, false},
      {"ab[b-d]", "abc", true, false},
      {"ab[e-g]", "abc", false, false},
      {"ab[^c]", "abc", false, false},
      {"ab[^b-d]", "abe", true, false},
      {"a\\*b", "a*b", true, false},
      {"a\\*b", "ab", false, false},
      {"a?b", "a☺b", true, false},
      {"a[^a]b", "a☺b", true, false},
      {"a???b", "a☺b", false, false},
      {"a?b", "a/b", false, false},
      {"*.tmp", "x.tmp", true, false},
      {"*.tmp", "x.TMP", false, false},
      {"[\\]a]", "]", true, false},
      {"[x\\-]", "-", true, false},
      {"[", "a", false, true},
      {"[^", "a", false, true},
      {"[^bc", "a", false, true},
      {"a[", "a", false, true},
      {"a[", "ab", false, true},
      {"a[", "x", false, true},
      {"a/b[", "a/b", false, true},
      {"*x", "xxx", true, false},
      {"[-]", "-", false, true},
      {"[x-]", "x", false, true},
      {"\\", "a", false, true},
      {"[a-b-c]", "a", false, true},
      {"[]a]", "]", false, true},
      {"report.txt", "report.txt", true, false},
  };
  for (const auto& c : cases) {
    auto r = MatchPattern(c.pattern, c.name);
    if (c.bad) {
      // ASSERT rather than EXPECT, because the next line reads the error, which exists only when
      // there is no value.
      ASSERT_FALSE(r.has_value()) << c.pattern << " / " << c.name;
      EXPECT_TRUE(r.error().Is(ErrBadPattern));
    } else {
      ASSERT_TRUE(r.has_value()) << c.pattern << " / " << c.name;
      EXPECT_EQ(*r, c.match) << c.pattern << " / " << c.name;
    }
  }
}

}  // namespace
}  // namespace kavel
