// The Ferrox file system over an in-memory Ferrox client: the shared conformance table, then the
// mapping of paths, options and permission codes onto client calls.
#include "kavel/ferroxfs/ferrox_fs.h"

#include <gtest/gtest.h>

#include "kavel/ferroxfs/memory_client_test.h"
#include "kavel/kavel/conformance_test.h"

namespace kavel::ferroxfs {
namespace {

using kavel::testing::FsConformance;
using testing::HashingMemClient;
using testing::MemClient;

// Builds a new client on each call, so file systems from this factory share no remote state. The
// "/base/" path makes the whole conformance table run below a base path and so covers RemotePath
// as well.
kavel::testing::FsFactory InMemory() {
  return {"InMemoryClient", [](PermissionCheckerPtr checker) -> base::Result<VirtualFSPtr> {
            return New({WithPermissionChecker(std::move(checker)),
                        WithFerroxClient(std::make_shared<MemClient>()), WithSession("script-1"),
                        WithUser("alice"), WithURL("ferrox://docs/base/")});
          }};
}

INSTANTIATE_TEST_SUITE_P(Ferrox, FsConformance, ::testing::Values(InMemory()), kavel::testing::FsFactoryName);

PermissionCheckerPtr All() {
  return NewPermChecker({{"/", AllPerms()}});
}

// GoogleTest creates a new fixture for each test, so recorded calls do not leak between tests.
// Within a test, every file system from Make shares client_, and their calls end up in one record.
class FerroxFSTest : public ::testing::Test {
 protected:
  // Returns the concrete type because SetSession is not part of VirtualFS; the static cast holds
  // since New always builds a FerroxFS. On failure it records the error and returns null.
  std::shared_ptr<FerroxFS> Make(std::string target, PermissionCheckerPtr checker = All()) {
    auto fs = New({WithPermissionChecker(std::move(checker)), WithFerroxClient(client_), WithSession("s1"),
                   WithUser("u1"), WithURL(target)});
    EXPECT_TRUE(fs.has_value()) << fs.error().message();
    return fs ? std::static_pointer_cast<FerroxFS>(*fs) : nullptr;
  }
  // Writes through the ordinary import path, so it needs upload rights and adds its own entries to
  // the recorded calls. A failed ASSERT here leaves this helper, not the calling test.
  void Put(VirtualFS& fs, const std::string& path, const std::string& data) {
    BytesReader r(data);
    ASSERT_TRUE(fs.ImportFromReader(r, path).has_value());
  }

  std::shared_ptr<MemClient> client_ = std::make_shared<MemClient>();
  base::ContextPtr ctx_ = base::Background();
};

TEST_F(FerroxFSTest, ConstructionChecksItsOptionsInOrderAndMakesTheBasePath) {
  struct Case {
    std::vector<Option> opts;
    base::Error want;
  };
  // Each row supplies one more setting and so reaches the next check. The "sftp" row shows that a
  // foreign scheme is ignored: the VFS name stays empty.
  const Case cases[] = {
      {{}, ErrNilFerroxClient},
      {{WithFerroxClient(client_)}, ErrEmptyVFSName},
      {{WithFerroxClient(client_), WithURL("sftp://docs/x")}, ErrEmptyVFSName},
      {{WithFerroxClient(client_), WithURL("ferrox://docs")}, ErrNilPermChecker},
  };
  for (const auto& c : cases) {
    auto fs = New(c.opts);
    ASSERT_FALSE(fs.has_value());
    EXPECT_EQ(fs.error(), c.want) << fs.error().message();
  }
  ASSERT_NE(Make("ferrox://docs"), nullptr);
  ASSERT_NE(Make("ferrox://docs/"), nullptr);
  // Neither root form has a base path to create, so New sends no MkdirAll for them.
  EXPECT_TRUE(client_->Calls("MkdirAll").empty());
  ASSERT_NE(Make("ferrox://docs/a/b/"), nullptr);
  auto made = client_->Calls("MkdirAll");
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0].path, "/a/b");
  EXPECT_EQ(made[0].vfs, "docs");
  EXPECT_EQ(made[0].sess, "s1");
  EXPECT_EQ(made[0].user, "u1");
  // The client's own error must come back from New unchanged. No session or user is given here, as
  // neither is required.
  client_->fail_mkdir_all = base::Error("remote refused");
  auto failed = New({WithPermissionChecker(All()), WithFerroxClient(client_), WithURL("ferrox://docs/c")});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), client_->fail_mkdir_all);
}

TEST_F(FerroxFSTest, PathsMapBelowTheBasePathAndWildcardsStandForTheirDirectory) {
  auto fs = Make("ferrox://docs/a");
  EXPECT_EQ(*fs->AbsPathInTargetFS("x/y"), "ferrox://docs/a/x/y");
  // A leading ".." is resolved at the virtual root, and the base path does not appear in the
  // virtual form.
  EXPECT_EQ(*fs->AbsPathInVFS("../x/"), "/x");
  ASSERT_TRUE(fs->Stat(ctx_, "/").has_value());
  EXPECT_EQ(client_->calls.back().path, "/a");
  Put(*fs, "/in/x.csv", "1");
  Put(*fs, "/in/y.txt", "2");
  client_->calls.clear();
  auto st = fs->Stat(ctx_, "/in/*.csv");
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->IsDir());
  // The client is asked for the directory and never sees the pattern.
  EXPECT_EQ(client_->calls.back().path, "/a/in");
  auto listed = fs->ReadDir(ctx_, "/in/*.csv");
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ((*listed)->Count(), 1);
  EXPECT_EQ((*listed)->ListAll()[0].Name(), "x.csv");
  EXPECT_EQ((*fs->ReadDir(ctx_, "/in"))->Count(), 2);
  // The session can change while the instance lives.
  fs->SetSession("s2");
  ASSERT_TRUE(fs->Stat(ctx_, "/in").has_value());
  EXPECT_EQ(client_->calls.back().sess, "s2");
}

TEST_F(FerroxFSTest, PermissionCodesFollowTheOperation) {
  // The narrower "/r" rule replaces the grant on "/" for paths below it, which is why the upload
  // is refused despite AllPerms on the root.
  auto fs = Make("ferrox://docs", NewPermChecker({{"/", AllPerms()}, {"/r", {PermListDir, PermDownload}}}));
  auto denied = fs->OpenFile(ctx_, "/r/new", OpenReadWrite | OpenCreate);
  ASSERT_FALSE(denied.has_value());
  EXPECT_EQ(denied.error(), ErrPermUpload);
  // The refusal must come before any client call.
  EXPECT_TRUE(client_->Calls("OpenFile").empty());
  // Metadata of a path that cannot be stat'ed is checked as a file's.
  auto meta = Make("ferrox://docs", NewPermChecker({{"/", {PermListDir, PermEditDirMeta}}}));
  // The checker grants directory metadata but not file metadata, so this particular error shows
  // that a failed lookup selects the file code.
  auto chmod = meta->Chmod(ctx_, "/missing", 0600);
  ASSERT_FALSE(chmod.has_value());
  EXPECT_EQ(chmod.error(), ErrPermEditFileMeta);
  // Chtimes hands whole seconds.
  Put(*fs, "/t", "x");
  ASSERT_TRUE(
      fs->Chtimes(ctx_, "/t", Time(std::chrono::milliseconds(5'999)), Time(std::chrono::milliseconds(7'500)))
          .has_value());
  // 5,999 ms gives 5 and 7,500 ms gives 7; rounding to nearest would have given 6 and 8.
  EXPECT_EQ(client_->Calls("Chtimes").back().extra, "5 7");
}

TEST_F(FerroxFSTest, ImportsAndRenamesCheckWhatTheyWrite) {
  auto fs = Make("ferrox://docs",
                 NewPermChecker({{"/", AllPerms()}, {"/up", {PermListDir, PermDownload, PermUpload}}}));
  // Succeeds without the overwrite code because the file does not exist yet.
  Put(*fs, "/up/new.txt", "first");
  EXPECT_EQ(client_->Calls("OpenFile").back().extra, std::to_string(OpenCopyTarget));
  // Replacing a file needs the overwrite code as well; the old content stays.
  BytesReader again("second");
  // The file now exists, so the same import needs PermOverwrite. The export below proves that the
  // refusal came before the file was truncated.
  auto replaced = fs->ImportFromReader(again, "/up/new.txt");
  ASSERT_FALSE(replaced.has_value());
  EXPECT_EQ(replaced.error(), ErrPermOverwrite);
  StringWriter w;
  ASSERT_TRUE(fs->ExportToWriter("/up/new.txt", w).has_value());
  EXPECT_EQ(w.str(), "first");
  // Without overwrite rights a rename may not replace a file either.
  Put(*fs, "/other.txt", "o");
  auto renamed = fs->Rename(ctx_, "/other.txt", "/up/new.txt");
  ASSERT_FALSE(renamed.has_value());
  EXPECT_EQ(renamed.error(), ErrPermOverwrite);
  // The target check stops the rename before it reaches the client.
  EXPECT_TRUE(client_->Calls("Rename").empty());
}

TEST_F(FerroxFSTest, HashesOnlyWholeFilesThroughAHashingClient) {
  auto plain = Make("ferrox://docs");
  Put(*plain, "/f", "data");
  // Either offset alone, being nonzero, is enough to make the request a partial range.
  for (auto [start, end] : {std::pair<int64_t, int64_t>{1, 0}, {0, 5}}) {
    auto h = plain->Hash(ctx_, "/f", "sha256", start, end);
    ASSERT_FALSE(h.has_value());
    EXPECT_EQ(h.error(), ErrNotSupportedByVFS);
  }
  EXPECT_EQ(plain->Hash(ctx_, "/f", "sha256", 0, 0).error(), ErrNotSupportedByVFS);  // no hasher

  auto hashing = std::make_shared<HashingMemClient>();
  auto fs = New({WithPermissionChecker(All()), WithFerroxClient(hashing), WithSession("s"), WithUser("u"),
                 WithURL("ferrox://docs/base")});
  ASSERT_TRUE(fs.has_value());
  // The file was never stored in this client. Hash makes no lookup first, so the fake hasher's
  // answer is all it needs.
  auto h = (*fs)->Hash(ctx_, "/f", "md5", 0, 0);
  ASSERT_TRUE(h.has_value()) << h.error().message();
  EXPECT_EQ(*h, "h:md5");
  auto call = hashing->Calls("HashFile").back();
  EXPECT_EQ(call.vfs, "docs");
  EXPECT_EQ(call.sess, "s");
  EXPECT_EQ(call.path, "/base/f");
  // The wrapped error checks that matching goes through Is() and not plain equality; the unrelated
  // error below must pass through untouched.
  hashing->hash_error = base::Wrapf(kavel::ferroxfs::ErrHashNotSupportedByBackend, "peer: ");
  EXPECT_EQ((*fs)->Hash(ctx_, "/f", "md5", 0, 0).error(), ErrNotSupportedByVFS);
  hashing->hash_error = base::Error("other failure");
  EXPECT_EQ((*fs)->Hash(ctx_, "/f", "md5", 0, 0).error(), hashing->hash_error);
}

TEST_F(FerroxFSTest, UnsupportedOperationsSaySo) {
  auto fs = Make("ferrox://docs");
  EXPECT_EQ(fs->Symlink(ctx_, "/a", "/b").error(), ErrNotSupportedByVFS);
  EXPECT_EQ(fs->Chown(ctx_, "/a", 1, 1).error(), ErrNotSupportedByVFS);
  EXPECT_EQ(fs->GetFreeSpace(ctx_, "/").error(), ErrNotSupportedByVFS);
  // Truncate, StatVFS and Detach are not overridden by FerroxFS, so these lines pin down the
  // behaviour it inherits from BaseFS.
  EXPECT_EQ(fs->Truncate(ctx_, "/a", 0).error(), ErrNotSupportedByVFS);
  EXPECT_EQ(fs->StatVFS(ctx_, "/").error(), ErrNotSupportedByVFS);
  EXPECT_TRUE(fs->Detach().has_value());
  EXPECT_EQ(fs->SvcName(), "vfs-ferrox");
  EXPECT_TRUE(fs->SupportsAppend());
  EXPECT_FALSE(fs->SupportsCombine());
}

}  // namespace
}  // namespace kavel::ferroxfs
