/*
 * Pins the text Sprintf produces, one table per test: each row formats while its table is built,
 * and a loop then compares the result with a literal. The first test covers plain verbs, flags,
 * widths and argument mismatches, the second C length modifiers.
 */
#include "scribbet/printf.h"

#include <gtest/gtest.h>

#include <chrono>

#include "scribbet/logger.h"

namespace scribbet {
namespace {

using namespace std::chrono_literals;

TEST(Sprintf, Verbs) {
  struct Case {
    std::string got, want;
  };
  const base::Error err("boom");
  // Mismatches show up in the text instead of stopping the call: a missing argument gives
  // %!d(MISSING), a surplus one is listed with its type, and a string under %d becomes
  // %!d(string=x).
  const Case cases[] = {
      {Sprintf("%d files", 3), "3 files"},
      {Sprintf("%s/%s", "a", std::string("b")), "a/b"},
      {Sprintf("%q", "say \"hi\"\n"), "\"say \\\"hi\\\"\\n\""},
      {Sprintf("%v %v %v", 1.5, 1e6, 123456.0), "1.5 1e+06 123456"},
      {Sprintf("%v", 0.00001), "1e-05"},
      {Sprintf("%v", true), "true"},
      {Sprintf("failed: %w", err), "failed: boom"},
      {Sprintf("%x %X %05d %-3d|", 255, 255, 42, 7), "ff FF 00042 7  |"},
      {Sprintf("%.2f", 3.14159), "3.14"},
      {Sprintf("%5s|%-5s|", "ab", "cd"), "   ab|cd   |"},
      {Sprintf("100%%"), "100%"},
      {Sprintf("%d %d", 1), "1 %!d(MISSING)"},
      {Sprintf("%d", 1, 2), "1%!(EXTRA int=2)"},
      {Sprintf("%d", "x"), "%!d(string=x)"},
      {Sprintf("%v", 1500us), "1.5ms"},
  };
  // EXPECT_EQ carries on after a failed row, so one run reports every wrong one.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// Every verb form the tree's log comments use, C length modifiers included: the database
// finder writes "skip(%lld) >= hardLimit(%lld)".
TEST(Sprintf, VerbsUsedInTheTreeAndCLengthModifiers) {
  struct Case {
    std::string got, want;
  };
  const char* name = "jobs";
  // A modifier need not fit its argument: %hhd takes a plain int and %zd a 6. It matters for u,
  // though: %lu prints 2, while a bare %u is rejected.
  const Case cases[] = {
      {Sprintf("rejecting query: skip(%lld) >= hardLimit(%lld)", 20000LL, 10000LL),
       "rejecting query: skip(20000) >= hardLimit(10000)"},
      {Sprintf("Created new collection %s", name), "Created new collection jobs"},
      {Sprintf("metadata version %d, %v, %q, %x, %X, %f", 2, "v", "q", 10, 10, 0.5),
       "metadata version 2, v, \"q\", a, A, 0.500000"},
      {Sprintf("%ld %lu %hd %hhd %zu %zd %jd %td", 1L, 2UL, short{3}, 4, size_t{5}, 6, 7, 8), "1 2 3 4 5 6 7 8"},
      {Sprintf("%lli %8lld|%-4zu|", 9LL, 10LL, size_t{11}), "9       10|11  |"},
      {Sprintf("%.3Lf %lx %ls", 1.5, 255L, "s"), "1.500 ff s"},
      {Sprintf("%u", 1), "%!u(int=1)"},  // not a verb without a length modifier
      {Sprintf("%l"), "%!(NOVERB)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace scribbet
