/*
 * Checks the naming helpers on literal paths, with no files or store needed.
 */
#include "skrivo/clients/internal/listing/listing.h"

#include <gtest/gtest.h>

namespace skrivo::clients::internal::listing {
namespace {

TEST(ListingTest, RelName) {
  struct Case {
    const char* root;
    const char* path;
    const char* want;
  } cases[] = {
      {"/data", "/data/x/y", "x/y"}, {"/", "/x", "x"},
      {"/data", "/data", ""},        {"/data", "/other/z", "z"},
      {"/data/", "/data//x", "x"},   {".", "a/b", "a/b"},
      {"/data", "/database/x", "x"}, {"data", "data/../data/q", "q"},
  };
  // The /database/x row guards the match on whole path elements, and the data/../data/q row shows
  // that paths are cleaned before they are compared.
  for (const Case& c : cases) EXPECT_EQ(RelName(c.root, c.path), c.want) << c.root << " " << c.path;
}

TEST(ListingTest, BaseName) {
  EXPECT_EQ(BaseName(""), ".");
  EXPECT_EQ(BaseName("/a/b/"), "b");
  EXPECT_EQ(BaseName("///"), "/");
  EXPECT_EQ(BaseName("name"), "name");
}

}  // namespace
}  // namespace skrivo::clients::internal::listing

namespace skrivo::clients::internal::listing {
namespace {

// For docs/sub// the prefix goes first and then one slash, leaving sub/. In the last row the key
// lacks the prefix and comes back whole.
TEST(ListingTest, RelKey) {
  EXPECT_EQ(RelKey("docs/", "docs/a.txt"), "a.txt");
  EXPECT_EQ(RelKey("docs/", "docs/sub/"), "sub");
  EXPECT_EQ(RelKey("docs/", "docs/sub//"), "sub/");  // only one slash goes
  EXPECT_EQ(RelKey("", "x/y"), "x/y");
  EXPECT_EQ(RelKey("other/", "docs/a"), "docs/a");
}

}  // namespace
}  // namespace skrivo::clients::internal::listing
