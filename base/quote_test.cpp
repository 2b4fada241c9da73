/*
 * Compares QuoteText's output byte for byte, from empty text to control bytes.
 */
#include "base/quote.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(QuoteText, EscapesQuotesBackslashesAndControls) {
  EXPECT_EQ(QuoteText(""), "\"\"");
  EXPECT_EQ(QuoteText("../x"), "\"../x\"");
  EXPECT_EQ(QuoteText("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(QuoteText("l1\nl2\r\t"), "\"l1\\nl2\\r\\t\"");
  EXPECT_EQ(QuoteText("\a\b\f\v"), "\"\\a\\b\\f\\v\"");
  // DEL is escaped, while the two bytes of a UTF-8 letter stay.
  EXPECT_EQ(QuoteText(std::string("\x01\x7f\xc3\xa9", 4)), "\"\\x01\\x7f\xc3\xa9\"");
}

}  // namespace
}  // namespace base
