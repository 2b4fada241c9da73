// The local and the encrypted local file system against the shared conformance table.
#include <deque>

#include "base/testing/temp_dir.h"
#include "kavel/kavel/conformance_test.h"
#include "kavel/localfs/encrypted_fs.h"
#include "kavel/localfs/local_fs.h"

namespace kavel::localfs {
namespace {

using kavel::testing::FsConformance;
using kavel::testing::FsFactory;

// Each instance gets a root of its own, removed when the binary ends.
std::string FreshRoot() {
  static std::deque<base::testing::TempDir> roots;
  return roots.emplace_back().path();
}

FsFactory Local() {
  return {"Local", [](PermissionCheckerPtr checker) -> base::Result<VirtualFSPtr> {
            return New({WithRoot(FreshRoot()), WithPermissionChecker(std::move(checker))});
          }};
}

FsFactory Encrypted() {
  return {"Encrypted",
          [](PermissionCheckerPtr checker) -> base::Result<VirtualFSPtr> {
            return NewCryptFS("conformance pass",
                              {WithRoot(FreshRoot()), WithPermissionChecker(std::move(checker))});
          },
          /*random_access=*/false};
}

INSTANTIATE_TEST_SUITE_P(LocalFileSystems, FsConformance, ::testing::Values(Local(), Encrypted()),
                         kavel::testing::FsFactoryName);

}  // namespace
}  // namespace kavel::localfs
