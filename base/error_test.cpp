/*
 * Pins down how errors compare, wrap and travel through Result and Status. Half, Quarter and Check
 * form a small chain in which a failure raised at the bottom has to surface with its text
 * unchanged at the top. The other tests build errors directly and check message, identity, errno
 * code and domain. The assertions after the namespaces are checked at compile time.
 */
#include "base/error.h"

#include <cerrno>
#include <type_traits>

#include <gtest/gtest.h>

namespace base {
namespace {

const Error ErrFixed("fixed failure");

// In C++ -3 % 2 is -1, so comparing with 0 refuses negative odd numbers as well.
Result<int> Half(int n) {
  if (n % 2 != 0) return Fail(Errorf("{} is odd", n));
  return n / 2;
}

// Either step can fail: 5 is refused by the first Half and the macro returns at once, while 6
// becomes 3 and is refused by the second.
Result<int> Quarter(int n) {
  ASSIGN_OR_RETURN(int h, Half(n));
  return Half(h);
}

// Quarter's number is dropped and only its failure is passed on, turning a Result<int> into a
// Status.
Status Check(int n) {
  RETURN_IF_ERROR(Quarter(n));
  return Ok();
}

TEST(Error, NoErrorIsEmpty) {
  Error e;
  EXPECT_TRUE(e.ok());
  EXPECT_TRUE(e.ok());
  EXPECT_EQ(e.message(), "");
  EXPECT_EQ(e.code(), 0);
  EXPECT_TRUE(e.Is(Error()));
  EXPECT_FALSE(e.Is(ErrFixed));
}

TEST(Error, WrappingKeepsCauseAndText) {
  Error wrapped = Wrapf(ErrFixed, "failed to open {}: ", "db");
  EXPECT_EQ(wrapped.message(), "failed to open db: fixed failure");
  EXPECT_TRUE(wrapped.Is(ErrFixed));
  EXPECT_EQ(wrapped.cause(), ErrFixed);
  Error twice = Error::Wrap(wrapped, "outer: ");
  EXPECT_EQ(twice.message(), "outer: failed to open db: fixed failure");
  EXPECT_TRUE(twice.Is(ErrFixed));
  // Is follows the chain from wrapper to cause and not back, so the inner error does not match the
  // outer one.
  EXPECT_TRUE(twice.Is(wrapped));
  EXPECT_FALSE(wrapped.Is(twice));
}

TEST(Error, SameTextIsNotSameError) {
  Error other("fixed failure");
  EXPECT_FALSE(other.Is(ErrFixed));
  EXPECT_NE(other, ErrFixed);
  // Identity survives copying, whereas an error built separately from equal text stays a different
  // one.
  Error copy = ErrFixed;
  EXPECT_EQ(copy, ErrFixed);
}

TEST(Error, ErrnoIsFoundThroughWrapping) {
  Error e = Error::FromErrno(ENOENT, "open", "/x/y");
  EXPECT_EQ(e.message(), "open /x/y: No such file or directory");
  EXPECT_EQ(Error::Wrap(e, "copy: ").code(), ENOENT);
  EXPECT_EQ(Error::FromErrno(EACCES, "mkdir").message(), "mkdir: Permission denied");
}

TEST(Error, DomainErrorsKeepTheirOwnMessage) {
  static const ErrorDomain kDomain{"test"};
  Error plain("disk full");
  Error e = Error::InDomain(kDomain, "write failed", plain);
  // InDomain puts the ": " before the cause's text itself; the prefixes given to Wrap bring their
  // own.
  EXPECT_EQ(e.message(), "write failed: disk full");
  EXPECT_EQ(e.own_message(), "write failed");
  EXPECT_EQ(e.domain(), &kDomain);
  EXPECT_TRUE(e.Is(plain));
  EXPECT_EQ(plain.domain(), nullptr);
  EXPECT_EQ(plain.own_message(), "disk full");
  EXPECT_EQ(Error::InDomain(kDomain, "alone").message(), "alone");
}

TEST(Error, ResultMacrosPropagate) {
  EXPECT_EQ(Quarter(8).value(), 2);
  EXPECT_EQ(Quarter(6).error().message(), "3 is odd");
  EXPECT_TRUE(Check(4));
  // 2 halves to 1, and the second Half refuses that 1.
  EXPECT_EQ(ErrorOf(Check(2)).message(), "1 is odd");
}

}  // namespace
}  // namespace base

// `if (x)` means success for every result-like value; an error is tested with ok() alone.
static_assert(!std::is_constructible_v<bool, base::Error>);
static_assert(std::is_constructible_v<bool, base::Status>);
static_assert(std::is_base_of_v<std::expected<int, base::Error>, base::Result<int>>);
