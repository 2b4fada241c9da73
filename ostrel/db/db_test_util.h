// Helpers of the database tests: a temporary folder and an opened database.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "ostrel/db/database.h"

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

inline std::shared_ptr<DatabaseImpl> OpenDB(const std::string& dir, const std::string& name = "testdb",
                                            std::vector<Option> extra = {}) {
  std::vector<Option> opts{WithLogger(scribbet::NewDiscard())};
  for (auto& o : extra) opts.push_back(std::move(o));
  auto db = OpenOrCreate(dir, name, opts);
  EXPECT_TRUE(db) << (db ? "" : db.error().message());
  if (!db) return nullptr;
  return std::dynamic_pointer_cast<DatabaseImpl>(*db);
}

inline base::ContextPtr Bg() { return base::Context::Background(); }

}  // namespace ostrel::db::testing
