/*
 * A backup taken from a live database is restored over the same database after documents, a new id
 * and an index have changed, and must undo each of those changes. Once the database is closed,
 * restoring the same stream fails.
 */
#include <gtest/gtest.h>

#include "ostrel/db/docs/db_test_util.h"
#include "ostrel/errors.h"
#include "ostrel/io.h"

namespace ostrel::db::docs {
namespace {

using testing::Bg;
using testing::OpenDB;
using testing::TempDir;

TEST(Restore, BringsBackDocumentsCountsAndIndexes) {
  TempDir dir;
  auto db = OpenDB(dir.path());
  ASSERT_TRUE(db);
  auto c = *db->Collection("c");
  ASSERT_TRUE(c->EnsureIndices({IndexDescription{.Name = "byK", .Field = "k"}}));
  // Ids d0 to d19 with k = i % 2, so ten documents hold k = 1; the index query after the restore
  // expects that 10.
  for (int i = 0; i < 20; ++i)
    ASSERT_TRUE(c->UpsertJSON(Bg(), fmt::format(R"({{"_id":"d{}","k":{}}})", i, i % 2)));
  db->StoreCollCounters();
  std::string stream;
  StringWriter out(&stream);
  ASSERT_TRUE(db->Backup(Bg(), out));

  // Changes made after the backup: five deletions, one insertion and a dropped index, so a restore
  // that merely added documents would still find "late".
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(c->Delete(Bg(), fmt::format("d{}", i)));
  ASSERT_TRUE(c->UpsertJSON(Bg(), R"({"_id":"late","k":1})"));
  ASSERT_TRUE(c->DropIndex(Bg(), "byK"));

  StringReader in(stream);
  ASSERT_TRUE(db->Restore(Bg(), in));
  EXPECT_EQ(*c->Count(Bg(), CountMode::Estimated), 20);
  EXPECT_EQ(*c->Count(Bg(), CountMode::Exact), 20);
  EXPECT_TRUE(IsError(c->Get(Bg(), "late", nullptr).error(), ErrNotFound));
  EXPECT_TRUE(c->HasIndex("byK"));
  auto q = c->Find();
  q->Where("k", "$eq", {Value(int64_t{1})});
  EXPECT_EQ(*q->Run(Bg())->cursor->Count(), 10);

  ASSERT_TRUE(db->Close(Bg()));
  StringReader again(stream);
  EXPECT_TRUE(IsError(db->Restore(Bg(), again).error(), ErrEngineClosed));
}

}  // namespace
}  // namespace ostrel::db::docs
