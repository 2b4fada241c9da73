// The public headers compile together and name what callers expect.
#include <gtest/gtest.h>

#include <type_traits>

#include "ostrel/database.h"

namespace ostrel {
namespace {

// The static_asserts fail the build itself, so a broken hierarchy never reaches a test run.
TEST(InterfacesTest, CollectionKindsNest) {
  static_assert(std::is_base_of_v<TransactionalCollection, Collection>);
  static_assert(std::is_base_of_v<Collection, CollectionEx>);
  static_assert(std::is_abstract_v<Database>);
  static_assert(std::is_abstract_v<Engine>);
  // These numbers are also the JSON form of the enums, so renumbering one changes how already
  // written records are read.
  EXPECT_EQ(static_cast<int>(SetMode::Insert), 1);
  EXPECT_EQ(static_cast<int>(GetByCond::RangeReverse), 4);
  EXPECT_EQ(static_cast<int>(SortOrder::Descending), 1);
  EXPECT_EQ(OpHasSubstring, "$has_substring");
  EXPECT_EQ(LogicalNot, "$not");
}

}  // namespace
}  // namespace ostrel
