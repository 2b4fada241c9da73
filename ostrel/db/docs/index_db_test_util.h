// Helpers of the tests of index upkeep over an open database.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/testing/temp_dir.h"
#include "ostrel/db/docs/database.h"
#include "ostrel/db/index/index_upkeep.h"
#include "ostrel/db/keys.h"
#include "scribbet/logger.h"

namespace ostrel::db::index::testing {

using docs::DatabaseImpl;
using docs::OpenOrCreateImpl;
using docs::WithCleanupInterval;
using docs::WithLogger;

// Owns a temporary folder and the database in it. Close followed by Open reopens the same data,
// which is how tests trigger the work done at open.
class IndexedDB {
 public:
  IndexedDB() { Open(); }
  ~IndexedDB() { Close(); }
  void Open() {
    // The hour between cleanup runs keeps timed cleanup from removing expired records during a
    // test.
    auto db = OpenOrCreateImpl(dir_.path(), "indexdb",
                               {WithLogger(scribbet::NewDiscard()), WithCleanupInterval(std::chrono::hours(1))});
    ASSERT_TRUE(db) << db.error().message();
    db_ = *db;
  }
  // May be called twice, as the destructor does after an explicit Close. References from db(),
  // ix() and engine() must be fetched again after reopening.
  void Close() {
    if (db_) (void)db_->Close(base::Background());
    db_.reset();
  }
  DatabaseImpl& db() { return *db_; }
  DatabaseIndexes& ix() { return db_->indexes(); }
  Engine& engine() { return *db_->engine(); }
  CollectionExPtr Coll(const std::string& name) {
    auto c = db_->Collection(name);
    EXPECT_TRUE(c) << (c ? "" : c.error().message());
    return c ? *c : nullptr;
  }
  // Lists the keys that start with lo, by scanning from lo up to PrefixEnd(lo), and copies them
  // out.
  std::vector<std::string> Keys(const std::string& lo) {
    std::vector<std::string> out;
    auto st =
        IterateEngineKeys(engine(), lo, PrefixEnd(lo), false, [&](std::string_view k) -> base::Result<bool> {
          out.emplace_back(k);
          return true;
        });
    EXPECT_TRUE(st);
    return out;
  }
  base::Status Upsert(const std::string& coll, const std::string& json) {
    auto c = Coll(coll);
    auto r = c->SetJSON(base::Background(), nullptr, json);
    if (!r) return base::Fail(r.error());
    return base::Ok();
  }

 private:
  base::testing::TempDir dir_;
  std::shared_ptr<DatabaseImpl> db_;
};

}  // namespace ostrel::db::index::testing
