// A local file system over a fresh temporary root, with every permission granted.
#pragma once

#include <gtest/gtest.h>

#include "kavel/localfs/local_fs.h"
#include "kavel/localfs/test_util.h"

namespace kavel::localfs::testing {

class LocalFSFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    checker_ = NewPermChecker({{"/", AllPerms()}});
    auto made = NewLocalFS(std::vector<Option>{WithRoot(dir_.path()), WithLogCallback(log_.Callback()),
                                               WithPermissionChecker(checker_)});
    // Stops before fs_ would be read from a failed result.
    ASSERT_TRUE(made.has_value()) << made.error().message();
    fs_ = *made;
    // Drops what construction logged, so a test sees only the lines of its own calls.
    log_.Clear();
  }
  ContextRef ctx() { return ctx_; }
  std::string P(const std::string& rel) { return dir_ / rel; }

  // Members are destroyed in reverse order, so fs_ lets go of the file system before the log and
  // directory go.
  TempDir dir_;
  LogRecorder log_;
  PermissionCheckerPtr checker_;
  std::shared_ptr<LocalFS> fs_;
  base::ContextPtr ctx_ = base::Background();
};

}  // namespace kavel::localfs::testing
