#include "movrit/scripting/watch_common.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace movrit::scripting {
namespace {

using skrivo::HostList;
using skrivo::HostRecord;
using ::testing::ElementsAreArray;

// A filter list is read from any value the way a script reads an array: a list by its
// elements, another object by its length and indexes, a text by its characters.
TEST(JsArrayToStrings, ReadsEveryValueLikeAnArray) {
  struct Case {
    const char* name;
    HostValue value;
    std::vector<std::string> want;
  } cases[] = {
      {"undefined", HostValue(), {}},
      {"null", HostValue(HostValue::Null{}), {}},
      {"list", HostList{"*.csv", HostValue(), "", 7, "tmp*"}, {"*.csv", "7", "tmp*"}},
      {"object with a length", HostRecord{{"length", 3}, {"0", "a*"}, {"2", "c*"}}, {"a*", "c*"}},
      {"object without a length", HostRecord{{"0", "a*"}}, {}},
      {"text", "*.csv", {"*", ".", "c", "s", "v"}},
      {"text beyond ASCII", "é€", {"é", "€"}},
      {"text beyond the basic plane", "a😀", {"a", "\uFFFD", "\uFFFD"}},  // two halves of a pair
      {"empty text", "", {}},
      {"number", 12, {}},
      {"boolean", true, {}},
  };
  for (const auto& c : cases) EXPECT_THAT(jsArrayToStrings(c.value), ElementsAreArray(c.want)) << c.name;
}

}  // namespace
}  // namespace movrit::scripting
