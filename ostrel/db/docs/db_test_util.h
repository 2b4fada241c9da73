// Helpers of the database tests: an opened database in a temporary folder.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "base/testing/temp_dir.h"
#include "ostrel/db/docs/database.h"
#include "ostrel/db/docs/open.h"
#include "scribbet/test_util.h"

namespace ostrel::db::docs::testing {

using base::testing::TempDir;

inline std::vector<Option> TestOptions(std::vector<Option> extra) {
  std::vector<Option> opts{WithLogger(scribbet::NewDiscard())};
  for (auto& o : extra) opts.push_back(std::move(o));
  return opts;
}

inline std::shared_ptr<DatabaseImpl> AsImpl(base::Result<DatabasePtr> db) {
  EXPECT_TRUE(db) << (db ? "" : db.error().message());
  if (!db) return nullptr;
  return std::dynamic_pointer_cast<DatabaseImpl>(*db);
}

// Opens as applications do.
inline std::shared_ptr<DatabaseImpl> OpenDB(const std::string& dir, const std::string& name = "testdb",
                                            std::vector<Option> extra = {}) {
  return AsImpl(OpenOrCreate(dir, name, TestOptions(std::move(extra))));
}

// A logger at trace level whose lines the test reads back from out.
struct CapturedLog {
  std::shared_ptr<scribbet::testutil::CaptureWriter> out = std::make_shared<scribbet::testutil::CaptureWriter>();
  scribbet::LoggerPtr logger;
};
inline CapturedLog CaptureLog() {
  CapturedLog c;
  auto logger =
      scribbet::New("test", {scribbet::OptDestination(scribbet::DstCustomWriterRaw),
                             scribbet::OptIOWriter(c.out), scribbet::OptSeverity(scribbet::SeverityTrace)});
  EXPECT_TRUE(logger);
  if (logger) c.logger = *logger;
  return c;
}

inline base::ContextPtr Bg() {
  return base::Background();
}

}  // namespace ostrel::db::docs::testing
