/*
 * Checks whole values written as text: member order, number forms, binary data and non-finite
 * numbers. Text serves the cases that must succeed; the failing ones call AppendJSONValue directly
 * to look at the status.
 */
#include "base/json_value.h"

#include <cmath>

#include <gtest/gtest.h>

namespace base {
namespace {

using Json = nlohmann::ordered_json;

std::string Text(const Json& v, const JSONOptions& o = {}) {
  std::string out;
  auto st = AppendJSONValue(out, v, o);
  // gtest evaluates the streamed message only when the expectation fails, so error() is not called
  // on a success.
  EXPECT_TRUE(st) << st.error().message();
  return out;
}

TEST(JSONValue, MembersInOrderWithTheSystemsNumberForm) {
  Json v = {{"z", 1}, {"a", 2.5}, {"n", nullptr}, {"l", {true, 5.0, 1e21, -3}}, {"s", "<a&b>"}};
  EXPECT_EQ(Text(v), R"({"z":1,"a":2.5,"n":null,"l":[true,5,1e+21,-3],"s":"\u003ca\u0026b\u003e"})");
  JSONOptions plain;
  plain.escape_html = false;
  EXPECT_EQ(Text(Json("<a&b>"), plain), R"("<a&b>")");
}

TEST(JSONValue, BinaryAsBase64OrAsText) {
  // Three bytes fill one base64 group exactly, hence no padding in "aGkK".
  Json b = Json::binary({'h', 'i', '\n'});
  EXPECT_EQ(Text(b), R"("aGkK")");
  JSONOptions raw;
  raw.binary_as_base64 = false;
  EXPECT_EQ(Text(b, raw), R"("hi\n")");
}

TEST(JSONValue, NonFiniteNumbersFailUnlessLenient) {
  const std::pair<double, const char*> cases[] = {
      {std::nan(""), "NaN"}, {INFINITY, "+Inf"}, {-INFINITY, "-Inf"}};
  for (const auto& [d, name] : cases) {
    std::string out;
    // The number sits inside an array, so its error has to come back up through the recursion.
    auto st = AppendJSONValue(out, Json::array({d}));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), std::string("json: unsupported value: ") + name);
    JSONOptions lenient;
    lenient.lenient = true;
    EXPECT_EQ(Text(Json::array({d}), lenient), std::string("[\"") + name + "\"]");
  }
}

}  // namespace
}  // namespace base
