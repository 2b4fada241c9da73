// Entries, directories and metadata.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "kavel/localfs/fixture_test.h"

namespace kavel::localfs {
namespace {

using testing::ReadFile;
using testing::WriteFile;

// Exercises entry operations through virtual paths and compares the outcome with the real disk
// below the fixture's root, to which P() maps a relative path. Evidence comes from returned
// errors, from the state read back with POSIX calls or std::filesystem, and from the entries
// gathered in log_. Statement order matters within a test: files are laid out on disk first, then
// checker_ narrows the codes for a path, and later steps build on what earlier ones moved or
// removed. Tests about unprivileged users are skipped unless the binary runs as root.
class EntriesTest : public testing::LocalFSFixture {
 protected:
  // Names come back sorted because a directory's own order is unspecified. A failure becomes a
  // single "error: " element, so a comparison with expected names fails with a readable message.
  std::vector<std::string> Listed(const std::string& path) {
    auto r = fs_->ReadDir(ctx(), path);
    if (!r) return {"error: " + r.error().message()};
    std::vector<std::string> names;
    for (const auto& fi : (*r)->ListAll()) names.push_back(fi.Name());
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(EntriesTest, StatAndLstat) {
  WriteFile(P("dir/a.txt"), "hello");
  ASSERT_EQ(::symlink(P("dir/a.txt").c_str(), P("link").c_str()), 0);
  auto fi = fs_->Stat(ctx(), "/dir/a.txt");
  ASSERT_TRUE(fi.has_value());
  EXPECT_EQ(fi->Name(), "a.txt");
  EXPECT_EQ(fi->Size(), 5);
  EXPECT_FALSE(fi->IsDir());
  // A pattern element is replaced by its directory.
  auto d = fs_->Stat(ctx(), "/dir/*.txt");
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->Name(), "dir");
  EXPECT_TRUE(d->IsDir());
  // Size 5 is the length of "hello", which shows that Stat went through the link. Lstat on the
  // same path must report the link.
  EXPECT_EQ(fs_->Stat(ctx(), "/link")->Size(), 5);
  EXPECT_TRUE(fs_->Lstat(ctx(), "/link")->IsSymlink());

  // Drops earlier entries, so the levels checked next belong to the missing path.
  log_.Clear();
  EXPECT_TRUE(IsNotExist(fs_->Stat(ctx(), "/missing").error()));
  EXPECT_TRUE(log_.Has("Stat", "resolvePath", scribbet::SeverityDebug));
  EXPECT_TRUE(IsNotExist(fs_->Lstat(ctx(), "/missing").error()));
  EXPECT_TRUE(log_.Has("Lstat", "resolvePath", scribbet::SeverityError));
}

TEST_F(EntriesTest, ReadDirWithAndWithoutPatterns) {
  // The last name creates a directory literally called "[ab]", which tells a bracket taken as a
  // name from one taken as a pattern.
  for (const char* f : {"dir/a.txt", "dir/b.txt", "dir/c.log", "x.log", "y.txt", "dir/[ab]/inner"})
    WriteFile(P(f), "1");
  // "[ab]" comes first because "[" sorts before the lowercase letters in ASCII.
  EXPECT_EQ(Listed("/dir"), (std::vector<std::string>{"[ab]", "a.txt", "b.txt", "c.log"}));
  EXPECT_EQ(Listed("/dir/*.txt"), (std::vector<std::string>{"a.txt", "b.txt"}));
  // A relative pattern lists the root, so "x.log" is found and "c.log" in "dir" is not.
  EXPECT_EQ(Listed("*.log"), (std::vector<std::string>{"x.log"}));
  EXPECT_EQ(Listed("/dir/?.log"), (std::vector<std::string>{"c.log"}));
  // "[" without "*" or "?" names an entry: the directory [ab] itself is listed.
  EXPECT_EQ(Listed("/dir/[ab]"), (std::vector<std::string>{"inner"}));
  // No entry is called "[xy]", so listing it must be an error and not an empty list.
  EXPECT_NE(Listed("/dir/[xy]")[0].find("error"), std::string::npos);
  EXPECT_EQ(fs_->ReadDir(ctx(), "/y.txt").error(), ErrNotADirectory);
  EXPECT_TRUE(IsNotExist(fs_->ReadDir(ctx(), "/nope").error()));

  log_.Clear();
  auto r = fs_->ReadDir(ctx(), "/dir");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)->SvcName(), "vfs-localfs-dir");
  auto done = log_.Of("ReadDir");
  // A successful listing leaves one entry. Its count of 4 stands for "[ab]", "a.txt", "b.txt" and
  // "c.log".
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].step, "done");
  EXPECT_EQ(done[0].Field("count"), "4");
  EXPECT_NE(done[0].start, Time{});
}

TEST_F(EntriesTest, MkdirAndMkdirAll) {
  WriteFile(P("file"), "x");
  EXPECT_TRUE(fs_->Mkdir(ctx(), "/d").has_value());
  EXPECT_TRUE(std::filesystem::is_directory(P("d")));
  struct stat st {};
  ::stat(P("d").c_str(), &st);
  // The umask can be read only by setting it, so the lambda sets it to 0 and puts the old value
  // straight back. With a umask of 022 the expected mode is 0755, with 077 it is 0700.
  EXPECT_EQ(
      st.st_mode & 0777, 0755u & ~[] {
        mode_t m = ::umask(0);
        ::umask(m);
        return m;
      }());
  log_.Clear();
  // Creating an existing directory succeeds and leaves no log entry.
  EXPECT_TRUE(fs_->Mkdir(ctx(), "/d").has_value());
  EXPECT_TRUE(log_.Of("Mkdir").empty());
  EXPECT_EQ(fs_->Mkdir(ctx(), "/file").error(), ErrMkdirTargetNotDir);
  EXPECT_EQ(fs_->MkdirAll(ctx(), "/file").error(), ErrMkdirTargetNotDir);
  // "/a" does not exist yet, so Mkdir fails where MkdirAll then creates both levels.
  EXPECT_TRUE(IsNotExist(fs_->Mkdir(ctx(), "/a/b").error()));
  EXPECT_TRUE(fs_->MkdirAll(ctx(), "/a/b").has_value());
  EXPECT_TRUE(std::filesystem::is_directory(P("a/b")));
  // "/ro" is not on disk. The permission error still comes out because the container is checked
  // before the path is resolved.
  checker_->AddPath("/ro", {0});
  EXPECT_EQ(fs_->Mkdir(ctx(), "/ro/x").error(), ErrPermMakeDir);
  EXPECT_TRUE(log_.Has("Mkdir", "checkContainerPerms", scribbet::SeverityError));
}

TEST_F(EntriesTest, RemovingEntries) {
  WriteFile(P("full/f"), "x");
  WriteFile(P("file"), "x");
  std::filesystem::create_directory(P("empty"));
  // Rmdir must refuse a directory with entries; RemoveAll takes the same one further down.
  EXPECT_FALSE(fs_->Rmdir(ctx(), "/full").has_value());
  EXPECT_EQ(fs_->Rmdir(ctx(), "/file").error(), ErrNotADirectory);
  EXPECT_EQ(fs_->RemoveAll(ctx(), "/file").error(), ErrNotADirectory);
  EXPECT_EQ(fs_->Remove(ctx(), "/full").error(), ErrNotAFile);
  EXPECT_TRUE(IsNotExist(fs_->RemoveAll(ctx(), "/missing").error()));
  EXPECT_TRUE(fs_->Rmdir(ctx(), "/empty").has_value());
  EXPECT_TRUE(fs_->RemoveAll(ctx(), "/full").has_value());
  EXPECT_TRUE(fs_->Remove(ctx(), "/file").has_value());
  // An empty root shows that the three successful removals took everything, and that the refused
  // calls left nothing extra behind.
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));

  WriteFile(P("keep/f"), "x");
  checker_->AddPath("/keep", {0});
  EXPECT_EQ(fs_->Remove(ctx(), "/keep/f").error(), ErrPermDeleteFile);
  // The path is a file, yet the permission error wins over ErrNotADirectory because permissions
  // are checked before the type.
  EXPECT_EQ(fs_->RemoveAll(ctx(), "/keep/f").error(), ErrPermDeleteDir);
}

TEST_F(EntriesTest, RemoveAllDoesNotFollowLinks) {
  testing::TempDir other;
  WriteFile(other / "precious", "x");
  WriteFile(P("tree/f"), "x");
  // The link leads to a directory outside the tree. Following it during removal would delete
  // "precious".
  ASSERT_EQ(::symlink(other.path().c_str(), P("tree/link").c_str()), 0);
  EXPECT_TRUE(fs_->RemoveAll(ctx(), "/tree").has_value());
  EXPECT_TRUE(std::filesystem::exists(other / "precious"));
}

TEST_F(EntriesTest, RenameAndItsPermissions) {
  WriteFile(P("a.txt"), "new");
  WriteFile(P("b.txt"), "old");
  // The target exists, and its old content must be replaced.
  EXPECT_TRUE(fs_->Rename(ctx(), "/a.txt", "/b.txt").has_value());
  EXPECT_EQ(ReadFile(P("b.txt")), "new");
  EXPECT_FALSE(std::filesystem::exists(P("a.txt")));

  // Code 9 (file) or 3 (directory) on the source's directory.
  WriteFile(P("src/f.txt"), "x");
  WriteFile(P("src/d/g"), "x");
  // The list leaves out 3 and 9, so both the file and the directory rename are refused.
  checker_->AddPath("/src", {0, 1, 2, 4, 5, 6, 7, 8, 10, 11});
  EXPECT_EQ(fs_->Rename(ctx(), "/src/f.txt", "/f.txt").error(), ErrPermRenameFile);
  EXPECT_EQ(fs_->Rename(ctx(), "/src/d", "/d").error(), ErrPermRenameDir);
  // Gives "/src" its full set again, so the failures that follow can come only from the target
  // side.
  checker_->AddPath("/src", AllPerms());

  // The target is checked like any other write: code 7 when a file is replaced.
  WriteFile(P("dst/existing.txt"), "keep");
  checker_->AddPath("/dst", {0, 1, 6});
  EXPECT_EQ(fs_->Rename(ctx(), "/src/f.txt", "/dst/existing.txt").error(), ErrPermOverwrite);
  // The refused rename must not have touched the target.
  EXPECT_EQ(ReadFile(P("dst/existing.txt")), "keep");
  EXPECT_TRUE(fs_->Rename(ctx(), "/src/f.txt", "/dst/new.txt").has_value());
  // With code 9 on "/dst" the source check passes for "new.txt", which the step before moved
  // there. What is missing now is the right to create something in "/dst".
  checker_->AddPath("/dst", {0, 9});
  EXPECT_EQ(fs_->Rename(ctx(), "/dst/new.txt", "/dst/other.txt").error(), ErrPermUpload);
  EXPECT_EQ(fs_->Rename(ctx(), "/src/d", "/dst/d").error(), ErrPermMakeDir);
  EXPECT_TRUE(IsNotExist(fs_->Rename(ctx(), "/nope", "/x").error()));
}

// A root holding both /dev/shm and the system temporary directory, which are different file
// systems here, so the rename crosses devices.
TEST(RenameAcrossDevicesTest, CopiesThenRemoves) {
  testing::TempDir shm("/dev/shm");
  testing::TempDir tmp("/tmp");
  struct stat a {
  }, b{};
  ASSERT_EQ(::stat(shm.path().c_str(), &a), 0);
  ASSERT_EQ(::stat(tmp.path().c_str(), &b), 0);
  // With equal device numbers rename() would simply succeed, and the copy branch would not run.
  if (a.st_dev == b.st_dev) GTEST_SKIP() << "/dev/shm and /tmp are one file system here";

  // With "/" as the root, virtual and OS paths are the same, so the temporary paths can be passed
  // as they are.
  auto fs = New({WithRoot("/"), WithPermissionChecker(NewPermChecker({{"/", AllPerms()}}))});
  ASSERT_TRUE(fs.has_value());
  auto ctx = base::Background();
  WriteFile(shm / "f.txt", "file body");
  WriteFile(shm / "tree/sub/g.txt", "g");
  // The link's text is relative to "tree", so it still resolves after the move. A copy that
  // followed links would leave a plain file instead.
  ASSERT_EQ(::symlink("sub/g.txt", (shm / "tree/link").c_str()), 0);
  // Access time first, then modification time. The 5 nanoseconds expose a copy that rounds to
  // coarser units.
  const timespec old_times[2] = {{1000000000, 0}, {1100000000, 5}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (shm / "f.txt").c_str(), old_times, 0), 0);
  // Set after "g.txt" was written, since adding an entry updates the directory's modification
  // time. A copy has to restore a directory's times after filling it for the same reason.
  ASSERT_EQ(::utimensat(AT_FDCWD, (shm / "tree/sub").c_str(), old_times, 0), 0);

  ASSERT_TRUE((*fs)->Rename(ctx, shm / "f.txt", tmp / "f.txt").has_value());
  EXPECT_FALSE(std::filesystem::exists(shm / "f.txt"));
  struct stat st {};
  ::stat((tmp / "f.txt").c_str(), &st);
  EXPECT_EQ(st.st_mtim.tv_sec, 1100000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 5);
  // The status was taken before the file is read below, because reading may update the access
  // time.
  EXPECT_EQ(st.st_atim.tv_sec, 1000000000);
  EXPECT_EQ(ReadFile(tmp / "f.txt"), "file body");

  ASSERT_TRUE((*fs)->Rename(ctx, shm / "tree", tmp / "tree").has_value());
  EXPECT_FALSE(std::filesystem::exists(shm / "tree"));
  EXPECT_EQ(ReadFile(tmp / "tree/sub/g.txt"), "g");
  EXPECT_TRUE(std::filesystem::is_symlink(tmp / "tree/link"));
  // The source tree is gone by now, so the text can come only from the copied file.
  EXPECT_EQ(ReadFile(tmp / "tree/link"), "g");
  ::stat((tmp / "tree/sub").c_str(), &st);
  EXPECT_EQ(st.st_mtim.tv_sec, 1100000000);
}

TEST_F(EntriesTest, Symlinks) {
  WriteFile(P("target.txt"), "t");
  EXPECT_EQ(fs_->Symlink(ctx(), "/missing", "/l").error(), ErrSymlinkTargetMissing);
  EXPECT_EQ(fs_->Symlink(ctx(), "/target.txt", "/target.txt").error(), ErrSymlinkNameExists);
  ASSERT_TRUE(fs_->Symlink(ctx(), "/target.txt", "/l").has_value());
  // The link holds the full OS path of the target, not "/target.txt".
  EXPECT_EQ(std::filesystem::read_symlink(P("l")).string(), P("target.txt"));
  EXPECT_EQ(ReadFile(P("l")), "t");
  // A dangling link is an existing name too.
  ASSERT_EQ(::symlink("/nowhere", P("dangling").c_str()), 0);
  EXPECT_EQ(fs_->Symlink(ctx(), "/target.txt", "/dangling").error(), ErrSymlinkNameExists);
  // The rule sits on the target itself, because Symlink asks for its code on the target's path.
  checker_->AddPath("/target.txt", {0});
  EXPECT_EQ(fs_->Symlink(ctx(), "/target.txt", "/l2").error(), ErrPermSymlink);
  EXPECT_TRUE(log_.Has("Symlink", "name.resolvePath", scribbet::SeverityError));
}

TEST_F(EntriesTest, Metadata) {
  WriteFile(P("f.txt"), "0123456789");
  std::filesystem::create_directory(P("d"));
  ASSERT_TRUE(fs_->Chmod(ctx(), "/f.txt", 0444).has_value());
  struct stat st {};
  ::stat(P("f.txt").c_str(), &st);
  // The mask 07777 includes the set-id and sticky bits, so a stray one would fail the test too.
  EXPECT_EQ(st.st_mode & 07777, 0444u);
  ASSERT_TRUE(fs_->Chmod(ctx(), "/f.txt", 0644).has_value());
  ::stat(P("f.txt").c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  const Time at = Time(std::chrono::seconds(1500000000));
  // The 5 microseconds check that the fraction of a second survives the conversion to timespec and
  // back.
  const Time mt = Time(std::chrono::seconds(1600000000) + std::chrono::microseconds(5));
  ASSERT_TRUE(fs_->Chtimes(ctx(), "/d", at, mt).has_value());
  ::stat(P("d").c_str(), &st);
  EXPECT_EQ(st.st_atim.tv_sec, 1500000000);
  EXPECT_EQ(MTimeOf(st), mt);

  // Giving a file to another owner needs privileges, so this part runs only as root.
  if (::geteuid() == 0) {
    ASSERT_TRUE(fs_->Chown(ctx(), "/f.txt", 65534, 65534).has_value());
    ::stat(P("f.txt").c_str(), &st);
    EXPECT_EQ(st.st_uid, 65534u);
  }
  auto missing = fs_->Chown(ctx(), "/missing", 1, 1);
  EXPECT_TRUE(IsNotExist(missing.error()));

  // Code 2 for a directory, 8 for a file, on the container.
  checker_->AddPath("/", {0, 1, 5, 6});
  EXPECT_EQ(fs_->Chmod(ctx(), "/f.txt", 0600).error(), ErrPermEditFileMeta);
  EXPECT_EQ(fs_->Chtimes(ctx(), "/d", at, mt).error(), ErrPermEditDirMeta);
  EXPECT_EQ(fs_->Chown(ctx(), "/d", 0, 0).error(), ErrPermEditDirMeta);
  EXPECT_TRUE(log_.Has("Chmod", "CheckPerms", scribbet::SeverityError));
}

TEST_F(EntriesTest, ChownAsUnprivilegedUserFails) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the files to nobody";
  WriteFile(P("f.txt"), "x");
  ASSERT_EQ(::chown(P("f.txt").c_str(), 65534, 65534), 0);
  auto fs = fs_;
  const std::string path = P("f.txt");
  // The body reports through its string: empty means that the checks passed, and any other text
  // shows up in the final EXPECT_EQ.
  std::string problem = testing::RunAsNobody([&]() -> std::string {
    auto r = fs->Chown(base::Background(), "/f.txt", 0, 0);
    if (r) return "chown to root succeeded";
    // An owner without privileges may not give a file to root, so EPERM is expected, and the
    // message must name the OS path.
    if (r.error().code() != EPERM) return "unexpected error: " + r.error().message();
    if (r.error().message().find(path) == std::string::npos)
      return "path missing from: " + r.error().message();
    return "";
  });
  EXPECT_EQ(problem, "");
}

TEST_F(EntriesTest, ReadOnlyModeHoldsForUnprivilegedUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the files to nobody";
  WriteFile(P("ro.txt"), "keep");
  ASSERT_EQ(::chown(P("ro.txt").c_str(), 65534, 65534), 0);
  // The directory is handed over as well, so that missing directory rights cannot be what stops
  // the import. The file's own mode has to do it.
  ASSERT_EQ(::chown(dir_.path().c_str(), 65534, 65534), 0);
  ASSERT_TRUE(fs_->Chmod(ctx(), "/ro.txt", 0444).has_value());
  auto fs = fs_;
  std::string problem = testing::RunAsNobody([&]() -> std::string {
    auto ctx = base::Background();
    if (fs->OpenFile(ctx, "/ro.txt", OpenWriteOnly)) return "opened a read-only file for writing";
    BytesReader data("replaced");
    if (fs->ImportFromReader(data, "/ro.txt")) return "import replaced a read-only file";
    if (!fs->Chmod(ctx, "/ro.txt", 0644)) return "chmod 644 failed";
    if (!fs->OpenFile(ctx, "/ro.txt", OpenWriteOnly)) return "writable file did not open";
    return "";
  });
  EXPECT_EQ(problem, "");
  // Also shows that opening for writing alone does not truncate: the last open succeeded and the
  // content is still there.
  EXPECT_EQ(ReadFile(P("ro.txt")), "keep");
}

TEST_F(EntriesTest, Truncate) {
  WriteFile(P("f"), "0123456789");
  std::filesystem::create_directory(P("d"));
  EXPECT_EQ(fs_->Truncate(ctx(), "/d", 0).error(), ErrNotAFile);
  ASSERT_TRUE(fs_->Truncate(ctx(), "/f", 4).has_value());
  EXPECT_EQ(ReadFile(P("f")), "0123");
  ASSERT_TRUE(fs_->Truncate(ctx(), "/f", 6).has_value());
  // The length is given explicitly because a plain literal would end at the first zero byte.
  // Growing from 4 to 6 adds two of them.
  EXPECT_EQ(ReadFile(P("f")), std::string("0123\0\0", 6));
  checker_->AddPath("/f", {0, 5, 6});
  EXPECT_EQ(fs_->Truncate(ctx(), "/f", 0).error(), ErrPermOverwrite);
}

TEST_F(EntriesTest, SpaceNeedsNoPermission) {
  checker_->RemovePath("/");
  // The root now grants no code at all, yet both space queries must succeed.
  checker_->AddPath("/", {});
  auto free = fs_->GetFreeSpace(ctx(), "/");
  ASSERT_TRUE(free.has_value());
  EXPECT_GT(*free, 0);
  auto stats = fs_->StatVFS(ctx(), "/");
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ(stats->bsize, 4096u);
  EXPECT_TRUE(log_.Has("GetFreeSpace", "free", scribbet::SeverityDebug));
  // Needing no permission does not excuse a missing path.
  EXPECT_TRUE(IsNotExist(fs_->StatVFS(ctx(), "/missing").error()));
}

}  // namespace
}  // namespace kavel::localfs
