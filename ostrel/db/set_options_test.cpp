#include "ostrel/db/set_options.h"

#include <gtest/gtest.h>

namespace ostrel::db {
namespace {

TEST(SetOptionsTest, FreshAndChained) {
  SetOptionsPtr opts = SetOpt();
  EXPECT_EQ(opts->Mode(), SetMode::Upsert);
  EXPECT_EQ(opts->TTL().count(), 0);
  EXPECT_EQ(opts->ExtMeta(), "");
  EXPECT_FALSE(opts->IsInsert());

  SetOptions& same = opts->WithMode(SetMode::Insert).WithTTL(std::chrono::seconds(3));
  EXPECT_EQ(&same, opts.get());
  EXPECT_TRUE(opts->IsInsert());
  EXPECT_EQ(opts->TTL(), std::chrono::seconds(3));
  opts->WithMode(SetMode::Update);
  EXPECT_FALSE(opts->IsInsert());
}

TEST(SetOptionsTest, ExtendedMetadata) {
  SetOptionsPtr opts = SetOpt();
  opts->WithExtMeta(nakku::Json{{"by", "<a>"}});
  EXPECT_EQ(opts->ExtMeta(), R"({"by":"\u003ca\u003e"})");
  // A value that cannot be encoded leaves the earlier one.
  opts->WithExtMeta(nakku::Json(std::numeric_limits<double>::quiet_NaN()));
  EXPECT_EQ(opts->ExtMeta(), R"({"by":"\u003ca\u003e"})");
  // No value clears it.
  opts->WithExtMeta(nakku::Json());
  EXPECT_EQ(opts->ExtMeta(), "");
  // Raw text is taken as it is, even when it is not JSON.
  opts->WithExtMetaJSON("{not json");
  EXPECT_EQ(opts->ExtMeta(), "{not json");
}

}  // namespace
}  // namespace ostrel::db
