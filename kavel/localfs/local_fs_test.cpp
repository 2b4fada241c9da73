// Construction, path resolution and path mapping.
#include "kavel/localfs/local_fs.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "kavel/localfs/test_util.h"

namespace kavel::localfs {
namespace {

using testing::LogRecorder;
using testing::TempDir;
using testing::WriteFile;

// Checks how a LocalFS is built from its options, how virtual paths become paths below the root,
// and what is refused on the way. The fixture gives a temporary root with all permissions and a
// log recorder; tests that need another root or checker build their own file system. Several tests
// call ResolvePath directly and look at both the path and the error it returns. The link tests
// place links to the outside in the root and then confirm on disk that nothing out there was made
// or removed.
class LocalFSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = NewLocalFS(std::vector<Option>{WithRoot(dir_.path()), WithLogCallback(log_.Callback()),
                                               WithPermissionChecker(NewPermChecker({{"/", AllPerms()}}))});
    ASSERT_TRUE(made.has_value()) << made.error().message();
    fs_ = *made;
  }
  ContextRef ctx() { return ctx_; }

  // Members are destroyed in reverse order, so fs_ lets go of the file system before the recorder
  // behind its log callback and the folder it serves are gone.
  TempDir dir_;
  LogRecorder log_;
  std::shared_ptr<LocalFS> fs_;
  base::ContextPtr ctx_ = base::Background();
};

TEST_F(LocalFSTest, ConstructionLogsAndAnswers) {
  EXPECT_EQ(fs_->SvcName(), "vfs-localfs");
  EXPECT_TRUE(fs_->SupportsAppend());
  EXPECT_TRUE(fs_->SupportsCombine());
  EXPECT_TRUE(fs_->Detach().has_value());
  EXPECT_TRUE(fs_->RelPath("/x").error().Is(ErrNotSupportedByVFS));
  auto created = log_.Of("NewLocalFS");
  // Construction writes a single line under this name, even though several options are applied.
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].sev, scribbet::SeverityInfo);
  EXPECT_EQ(created[0].step, "created");
  EXPECT_EQ(created[0].Field("root"), dir_.path());
  EXPECT_EQ(created[0].Field("virtualMountpoint"), "");
  EXPECT_TRUE(fs_->Probe(ctx()).has_value());
}

TEST(LocalFSNewTest, Roots) {
  TempDir dir;
  WriteFile(dir / "file", "x");
  {
    // An empty root stands for the current working directory.
    auto fs = NewLocalFS(std::vector<Option>{WithRoot("")});
    ASSERT_TRUE(fs.has_value());
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    EXPECT_EQ((*fs)->Root(), cwd);
  }
  {
    // "sub" does not exist, so the root must be cleaned as text before it is looked up:
    // "//sub/../" falls away and the bare folder remains.
    auto fs = NewLocalFS(std::vector<Option>{WithRoot(dir.path() + "//sub/../")});
    ASSERT_TRUE(fs.has_value());
    EXPECT_EQ((*fs)->Root(), dir.path());
  }
  {
    LogRecorder log;
    auto fs = New({WithRoot(dir / "missing"), WithLogCallback(log.Callback())});
    ASSERT_FALSE(fs.has_value());
    EXPECT_TRUE(IsNotExist(fs.error()));
    EXPECT_NE(fs.error().message().find("missing"), std::string::npos);
    // The log callback is already in use when the root is checked, so a failed construction is
    // logged too.
    EXPECT_TRUE(log.Has("NewLocalFS", "os.Stat", scribbet::SeverityError));
  }
  {
    // A root that exists but is a file gives the same kind of error as a missing one.
    auto fs = New({WithRoot(dir / "file")});
    ASSERT_FALSE(fs.has_value());
    EXPECT_EQ(fs.error().message(), "file does not exist");
    EXPECT_TRUE(IsNotExist(fs.error()));
  }
  {
    // Later options of a kind win; the name can be replaced.
    auto fs = New({WithRoot("/nonexistent-root"), WithRoot(dir.path()), WithName("vfs-cryptfs")});
    // Had the first root been kept, construction would have failed, since that folder is missing.
    ASSERT_TRUE(fs.has_value());
    EXPECT_EQ((*fs)->SvcName(), "vfs-cryptfs");
  }
}

// Without a WithPermissionChecker option, looking and listing work while reading, making and
// deleting are refused, each with the error of its own permission.
TEST(LocalFSNewTest, DefaultCheckerGrantsOnlyListing) {
  TempDir dir;
  WriteFile(dir / "a.txt", "hello");
  auto fs = New({WithRoot(dir.path())});
  ASSERT_TRUE(fs.has_value());
  auto ctx = base::Background();
  EXPECT_TRUE((*fs)->Stat(ctx, "/a.txt").has_value());
  EXPECT_TRUE((*fs)->ReadDir(ctx, "/").has_value());
  EXPECT_TRUE((*fs)->Open(ctx, "/a.txt", 0).error().Is(ErrPermDownload));
  EXPECT_TRUE((*fs)->Mkdir(ctx, "/d").error().Is(ErrPermMakeDir));
  EXPECT_TRUE((*fs)->Remove(ctx, "/a.txt").error().Is(ErrPermDeleteFile));
  // Operations without a permission code still work.
  EXPECT_TRUE((*fs)->GetFreeSpace(ctx, "/").has_value());
  EXPECT_TRUE((*fs)->StatVFS(ctx, "/").has_value());
  EXPECT_TRUE((*fs)->AbsPathInTargetFS("/a.txt").has_value());
}

TEST_F(LocalFSTest, RootSpellings) {
  // Backslashes count as separators, and ".." at the top stays at the top, so "../.." is still the
  // root.
  for (const char* p : {"", ".", "/", "/.", "\\", "//", "/..", "../.."}) {
    auto fi = fs_->Stat(ctx(), p);
    ASSERT_TRUE(fi.has_value()) << p;
    // The root is named "/" and not after its local folder; the time and size below do come from
    // that folder.
    EXPECT_EQ(fi->Name(), "/") << p;
    EXPECT_TRUE(fi->IsDir());
    EXPECT_EQ(fi->Mode(), ModeDir | 0755);
    struct stat st {};
    ::stat(dir_.path().c_str(), &st);
    EXPECT_EQ(fi->ModTime(), MTimeOf(st));
    EXPECT_EQ(fi->Size(), st.st_size);
  }
}

// None of these paths exists, so each lookup ends in a not-found error. The local path must be
// filled in all the same, because callers that create files need to know where the new one goes.
TEST_F(LocalFSTest, ResolutionTable) {
  const std::pair<const char*, std::string> cases[] = {
      {"../../x", "/x"},
      {"/a/../../x", "/x"},
      {"a\\b\\c", "/a/b/c"},
      {"/a/b/c/", "/a/b/c"},
      {"//host/share/x", "/host/share/x"},
      {"C:/Windows", "/C:/Windows"},
      {"a//b/./c", "/a/b/c"},
  };
  for (const auto& [in, want] : cases) {
    // The empty list asks for no permission, which leaves only the path mapping and the lookup to
    // test.
    Resolved r = fs_->ResolvePath(in, false, {});
    EXPECT_EQ(r.os_path, dir_.path() + want) << in;
    EXPECT_TRUE(IsNotExist(r.err)) << in << ": " << r.err.message();
  }
  // A missing path's stat failure is not logged by the resolution.
  log_.Clear();
  // Only this call can have written the lines checked below, as the recorder was just cleared.
  Resolved r = fs_->ResolvePath("/missing", false, {});
  EXPECT_TRUE(IsNotExist(r.err));
  for (const auto& l : log_.Lines()) EXPECT_NE(l.sev, scribbet::SeverityError) << l.step;
  EXPECT_TRUE(log_.Has("resolvePath", "cleaned", scribbet::SeverityTrace));
}

// The checker grants code 0 alone while the call asks for 5 and 6. "/y" does not exist either, yet
// the permission error comes back, so the check comes ahead of the lookup result.
TEST_F(LocalFSTest, PermissionRefusalIsLoggedWithCodes) {
  auto fs = NewLocalFS(std::vector<Option>{WithRoot(dir_.path()), WithLogCallback(log_.Callback()),
                                           WithPermissionChecker(NewPermChecker({{"/", {0}}}))});
  ASSERT_TRUE(fs.has_value());
  // Both file systems log to the same recorder; clearing it drops the lines of their construction.
  log_.Clear();
  Resolved r = (*fs)->ResolvePath("x/../y", false, {5, 6});
  EXPECT_EQ(r.err, ErrPermDownload);
  auto lines = log_.Of("resolvePath");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().step, "CheckPerms");
  // The log shows the cleaned path: "x/../y" has become "/y".
  EXPECT_EQ(lines.back().Field("path"), "/y");
  EXPECT_EQ(lines.back().Field("requiredPerms"), "[5 6]");
}

TEST_F(LocalFSTest, SymbolicLinksDoNotLeaveTheRoot) {
  TempDir outside;
  WriteFile(outside / "secret.txt", "secret");
  ASSERT_EQ(::symlink(outside.path().c_str(), (dir_ / "out").c_str()), 0);
  // The target of this link does not exist yet, so opening it for writing would create a file
  // outside the root.
  ASSERT_EQ(::symlink((outside / "new.txt").c_str(), (dir_ / "dangling").c_str()), 0);
  // The link sits directly in the root, so "../" leads to the folder above it.
  ASSERT_EQ(::symlink("../", (dir_ / "up").c_str()), 0);
  WriteFile(dir_ / "in/ok.txt", "ok");
  // An absolute target is fine as long as it lies within the root, as checked further down.
  ASSERT_EQ(::symlink((dir_ / "in").c_str(), (dir_ / "inlink").c_str()), 0);

  EXPECT_EQ(fs_->Stat(ctx(), "/out/secret.txt").error(), ErrOutsideRoot);
  EXPECT_EQ(fs_->Open(ctx(), "/out/secret.txt", 0).error(), ErrOutsideRoot);
  EXPECT_EQ(fs_->ReadDir(ctx(), "/out").error(), ErrOutsideRoot);
  EXPECT_EQ(fs_->ReadDir(ctx(), "/up").error(), ErrOutsideRoot);
  // A last element with "[" but no "*" or "?" names one entry, which is listed whole: a link
  // there must not list what lies outside either.
  ASSERT_EQ(::symlink(outside.path().c_str(), (dir_ / "[x]").c_str()), 0);
  // From "in", one ".." reaches the root and the second leaves it.
  ASSERT_EQ(::symlink("../..", (dir_ / "in/[up]").c_str()), 0);
  for (const char* bracketed : {"/[x]", "/in/[up]"}) {
    auto listed = fs_->ReadDir(ctx(), bracketed);
    ASSERT_FALSE(listed.has_value()) << bracketed << " listed " << (*listed)->Count() << " entries";
    EXPECT_EQ(listed.error(), ErrOutsideRoot) << bracketed;
  }
  EXPECT_EQ(fs_->OpenFile(ctx(), "/dangling", OpenCopyTarget).error(), ErrOutsideRoot);
  BytesReader data("x");
  EXPECT_EQ(fs_->ImportFromReader(data, "/out/new.txt").error(), ErrOutsideRoot);
  EXPECT_EQ(fs_->Mkdir(ctx(), "/out/d").error(), ErrOutsideRoot);
  // An error alone would not show that the refusal came in time; these two checks prove that
  // nothing was created first.
  EXPECT_FALSE(std::filesystem::exists(outside / "new.txt"));
  EXPECT_FALSE(std::filesystem::exists(outside / "d"));
  // The link itself may be looked at without following it; links within the root work.
  EXPECT_TRUE(fs_->Lstat(ctx(), "/out").has_value());
  EXPECT_TRUE(fs_->Stat(ctx(), "/inlink/ok.txt").has_value());
  EXPECT_TRUE(log_.Has("resolvePath", "IsPathInsideRoot", scribbet::SeverityError));
  // A link that points out can still be renamed and removed; what it points to stays.
  EXPECT_TRUE(fs_->Rename(ctx(), "/out", "/out2").has_value());
  EXPECT_EQ(fs_->Remove(ctx(), "/out2").error(), ErrNotAFile);  // it names a directory
  // Removing the tree takes away the link only and does not descend into the folder behind it, as
  // the file outside shows.
  EXPECT_TRUE(fs_->RemoveAll(ctx(), "/out2").has_value());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "out2"));
  EXPECT_TRUE(std::filesystem::exists(outside / "secret.txt"));
}

// AbsPathInVFS works on the text alone and needs no existing file. Unlike ResolvePath it keeps a
// backslash as part of the name: "a\\b" gives "/a\\b" here and not "/a/b".
TEST_F(LocalFSTest, PathMapping) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "/"},        {".", "/"},        {"..", "/"},        {"/a/b/", "/a/b"},
      {"a/../b", "/b"}, {"a\\b", "/a\\b"}, {"//x//y", "/x/y"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(*fs_->AbsPathInVFS(in), want) << in;

  WriteFile(dir_ / "a/f.txt", "x");
  EXPECT_EQ(*fs_->AbsPathInTargetFS("a/f.txt"), dir_ / "a/f.txt");
  EXPECT_EQ(*fs_->AbsPath("/a/../a/f.txt"), dir_ / "a/f.txt");
  // Mapping to a local path, in contrast, looks the file up and fails when it is missing.
  auto missing = fs_->AbsPathInTargetFS("/nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(IsNotExist(missing.error()));
  EXPECT_TRUE(log_.Has("AbsPathInTargetFS", "resolvePath", scribbet::SeverityError));
}

// Other keys are ignored. A value that is not a string, a missing key, an array in place of an
// object and text that is not JSON all yield an empty pass and no error.
TEST(LocalFsPayloadTest, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"encryption_pass":"s3cret"})", "s3cret"},
      {R"({"encryption_pass":"s3cret","other":1})", "s3cret"},
      {R"({"encryption_pass":42})", ""},
      {R"({"other":"x"})", ""},
      {"not json", ""},
      {"", ""},
      {R"(["encryption_pass"])", ""},
  };
  for (auto [in, want] : cases) EXPECT_EQ(ValidLocalFsPayloadFromString(in).EncryptionPass, want) << in;
}

}  // namespace
}  // namespace kavel::localfs
