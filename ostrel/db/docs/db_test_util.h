// Helpers of the database tests: a temporary folder and an opened database.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "ostrel/db/docs/database.h"
#include "ostrel/db/open.h"

namespace ostrel::db::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ostreldb-test-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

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

// Opens as applications do: indexes and queries attached.
inline std::shared_ptr<DatabaseImpl> OpenDB(const std::string& dir, const std::string& name = "testdb",
                                            std::vector<Option> extra = {}) {
  return AsImpl(OpenOrCreate(dir, name, TestOptions(std::move(extra))));
}

// The database object alone, for tests that attach the layers themselves.
inline std::shared_ptr<DatabaseImpl> OpenBareDB(const std::string& dir, const std::string& name = "testdb") {
  return AsImpl(OpenOrCreateBare(dir, name, TestOptions({})));
}

inline base::ContextPtr Bg() {
  return base::Context::Background();
}

}  // namespace ostrel::db::testing
