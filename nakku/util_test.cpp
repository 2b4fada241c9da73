#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "nakku/comma.h"
#include "nakku/elevated.h"
#include "nakku/recover.h"
#include "nakku/tribool.h"
#include "nakku/utf8.h"

namespace nakku {
namespace {

TEST(GetSliceFromCommaDelimited, Table) {
  using V = std::vector<std::string>;
  const std::pair<const char*, V> cases[] = {
      {"", {}},
      {" , ,, ", {}},
      {"a,b", {"a", "b"}},
      {"a,,b", {"a", "b"}},
      {"  https://x.example , 'y' ,\"z\"", {"https://x.example", "y", "z"}},
      {"'\"q\"'", {"\"q\""}},  // single quotes are trimmed last
      {"\"'q'\"", {"q"}},
      {"\xC2\xA0"
       "a\xE3\x80\x80",
       {"a"}},  // Unicode blanks
      {"\"\"", {}},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(GetSliceFromCommaDelimited(in), want) << in;
}

TEST(ConvertRecoverToError, Payloads) {
  auto of = [](auto payload) { return ConvertRecoverToError(std::make_exception_ptr(payload)); };
  EXPECT_EQ(of(std::string("abc")).message(), "abc");
  EXPECT_EQ(of("lit").message(), "lit");
  EXPECT_EQ(of(42).message(), "42");
  EXPECT_EQ(of(std::runtime_error("rt")).message(), "rt");
  const base::Error fixed("fixed");
  EXPECT_EQ(of(fixed), fixed);  // the same error, not a copy of its text
  struct Odd {};
  EXPECT_EQ(of(Odd{}).message(), "unknown panic");
  EXPECT_EQ(ConvertRecoverToError(nullptr).message(), "unknown panic");
}

TEST(AtomicTriBool, States) {
  AtomicTriBool b;
  EXPECT_TRUE(b.IsUnknown());
  b.SetBool(false);
  EXPECT_TRUE(b.IsFalse());
  EXPECT_EQ(b.Get(), TriBoolFalse);
  b.Set(TriBoolTrue);
  EXPECT_TRUE(b.IsTrue());
  EXPECT_THROW(b.Set(3), std::invalid_argument);
  EXPECT_THROW(b.Set(-1), std::invalid_argument);
  EXPECT_TRUE(b.IsTrue());

  EXPECT_EQ(b.Swap(1), 2);
  EXPECT_TRUE(b.CompareAndSwap(1, 0));
  EXPECT_FALSE(b.CompareAndSwap(1, 2));
  EXPECT_EQ(b.Add(2), 2);
  EXPECT_EQ(b.And(1), 2);
  EXPECT_EQ(b.Load(), 0);
  EXPECT_EQ(b.Or(1), 0);
  EXPECT_EQ(b.Load(), 1);
  b.Store(0);
  EXPECT_TRUE(b.IsUnknown());
}

TEST(AtomicTriBool, ReadersSeeOnlyValidValues) {
  AtomicTriBool b;
  std::atomic<bool> stop{false}, bad{false};
  std::thread reader([&] {
    while (!stop) {
      const int v = b.Get();
      if (v < 0 || v > 2) bad = true;
    }
  });
  for (int i = 0; i < 100000; i++) b.SetBool(i % 2 == 0);
  stop = true;
  reader.join();
  EXPECT_FALSE(bad);
}

TEST(IsElevated, FollowsEffectiveUid) {
  auto got = isElevated();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, ::geteuid() == 0);
}

TEST(TrimSpace, Table) {
  const struct {
    std::string_view in, want;
  } cases[] = {
      {"", ""},           {" \t\r\n", ""},
      {"  a b  ", "a b"}, {"\u00a0\u3000x\u2003", "x"},  // Unicode spaces on both sides
      {"\xff ", "\xff"},                                 // a byte that is not UTF-8 stays
      {"é ", "é"},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
}

TEST(EqualFold, Table) {
  const struct {
    std::string_view a, b;
    bool want;
  } cases[] = {
      {"Alice", "aLICE", true}, {"ÉTÉ", "été", true},    {"\u212a", "k", true},  // Kelvin sign
      {"ſ", "S", true},         {"abc", "abd", false},   {"abc", "ab", false},
      {"\xff", "\xff", true},   {"\xff", "\xfe", false},
  };
  for (const auto& c : cases) EXPECT_EQ(EqualFold(c.a, c.b), c.want) << c.a << " / " << c.b;
}

// The ASCII forms fold A-Z only: UTF-8 letters, Kelvin sign included, stay as they are.
TEST(AsciiCase, Table) {
  const struct {
    std::string_view in, lower, upper;
  } cases[] = {
      {"", "", ""},
      {"Content-Type", "content-type", "CONTENT-TYPE"},
      {"ÉtÉ", "ÉtÉ", "ÉTÉ"},
      {"\u212a@[`{", "\u212a@[`{", "\u212a@[`{"},  // the bytes beside A-Z and a-z
      {"\xff z", "\xff z", "\xff Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AsciiLower(c.in), c.lower) << c.in;
    EXPECT_EQ(AsciiUpper(c.in), c.upper) << c.in;
  }
}

TEST(AsciiEqualFold, Table) {
  const struct {
    std::string_view a, b;
    bool want;
  } cases[] = {
      {"Host", "hOST", true}, {"", "", true},    {"abc", "ab", false}, {"ÉTÉ", "été", false},
      {"\u212a", "k", false}, {"@", "`", false}, {"[", "{", false},    {"\xff", "\xff", true},
  };
  for (const auto& c : cases) EXPECT_EQ(AsciiEqualFold(c.a, c.b), c.want) << c.a << " / " << c.b;
}

TEST(AsciiContainsFold, Table) {
  const struct {
    std::string_view text, word;
    bool want;
  } cases[] = {
      {"Mozilla/5.0 (Windows NT)", "windows", true},
      {"abc", "", true},
      {"", "a", false},
      {"ab", "abc", false},
      {"xxAB", "ab", true},
      {"ÉTÉ", "été", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(AsciiContainsFold(c.text, c.word), c.want) << c.text << " / " << c.word;
}

TEST(TrimAscii, Table) {
  const struct {
    std::string_view in, chars, both, right;
  } cases[] = {
      {"", kAsciiSpace, "", ""},
      {" \t\v\f\r\n", kAsciiSpace, "", ""},
      {" \ta b\r\n", kAsciiSpace, "a b", " \ta b"},
      {"\u00a0x\u00a0", kAsciiSpace, "\u00a0x\u00a0", "\u00a0x\u00a0"},  // not ASCII space
      {"//a/b//", "/", "a/b", "//a/b"},
      {"\"'x'\"", "\"", "'x'", "\"'x'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TrimAscii(c.in, c.chars), c.both) << c.in;
    EXPECT_EQ(TrimAsciiRight(c.in, c.chars), c.right) << c.in;
  }
}

}  // namespace
}  // namespace nakku
