/*
 * Writes a string in two pieces through a StringWriter and reads it back through a StringReader
 * whose buffer is smaller than the text.
 */
#include "ostrel/engine_interface.h"

#include <gtest/gtest.h>

namespace ostrel {
namespace {

TEST(IoTest, StringWriterAndReaderRoundTrip) {
  std::string sink;
  StringWriter w(&sink);
  ASSERT_TRUE(w.Write("abc"));
  ASSERT_TRUE(w.Write("def"));
  EXPECT_EQ(sink, "abcdef");

  StringReader r(sink);
  char buf[4];
  auto n = r.Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string_view(buf, *n), "abcd");
  n = r.Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string_view(buf, *n), "ef");
  // At the end, a read succeeds with zero bytes.
  n = r.Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
}

}  // namespace
}  // namespace ostrel
