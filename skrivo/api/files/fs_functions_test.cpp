// Script-level tests of the folder and whole-file functions, and the tree walk under them.
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "skrivo/script_test_fixture.h"
#include "skrivo/api/files/tree_walk.h"

namespace skrivo::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// The fixture tests run script calls through Eval and compare three things: the returned JSON, the
// state of the temporary folder afterwards, and the log lines that Comments picks by function and
// level. ClearLines is called before the cases whose messages are counted, so earlier calls don't
// add to them. Steps within a test build on each other's files, so their order matters. The
// TreeWalk test needs no disk: it drives WalkTree with an in-memory reader, which can make a
// folder unreadable even when the tests run as root.
class FsFunctionsTest : public ScriptTest {
 protected:
  // Names (relative to the temporary folder) and types of a listing.
  std::vector<std::string> Names(const json& items) {
    std::vector<std::string> out;
    for (const auto& i : items) {
      std::string name = i["Name"];
      // Cuts the folder and its slash: with dir_ "/tmp/x", "/tmp/x/a.txt" loses 7 characters. Each
      // name must therefore begin with dir_. A trailing slash marks folders.
      out.push_back(name.substr(dir_.size() + 1) + (i["Type"] == "DIR" ? "/" : ""));
    }
    return out;
  }
};

TEST_F(FsFunctionsTest, ListDirIsFlatAndFiltersCaseSensitively) {
  WriteWholeFile(P("a.txt"), "aa");
  WriteWholeFile(P("b.TXT"), "b");
  fs::create_directory(P("sub"));
  WriteWholeFile(P("sub/c.txt"), "c");
  json all = Eval("ListDir(" + Q(dir_) + ")");
  std::vector<std::string> names = Names(all);
  // ListDir promises no order, so the names are sorted before the comparison. The absence of
  // sub/c.txt shows that the listing is flat.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "b.TXT", "sub/"}));
  EXPECT_EQ(Names(Eval("ListDir(" + Q(dir_) + ", '*.TXT')")), (std::vector<std::string>{"b.TXT"}));
  json one = Eval("ListDir(" + Q(dir_ + "/") + ", 'a.*')");
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0]["Name"], P("a.txt"));  // the folder argument joined with the name, cleaned
  EXPECT_EQ(one[0]["Size"], 2);
  ClearLines();
  // A malformed pattern matches nothing but is no failure: the debug line below reports 0 items,
  // its first "[" being the pattern itself.
  EXPECT_EQ(Eval("ListDir(" + Q(dir_) + ", '[')"), json::array());
  EXPECT_EQ(Comments("ListDir", "debug"),
            (std::vector<std::string>{"listed directory: " + dir_ + "/[ [0 items]"}));
  EXPECT_EQ(Eval("ListDir(" + Q(P("missing")) + ")"), json::array());
  EXPECT_EQ(Eval("ListDir(" + Q(P("a.txt")) + ")"), json::array());
  auto errors = Comments("ListDir", "error");
  // One for the missing folder and one for the file given as a folder; the malformed pattern added
  // none.
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_TRUE(errors[0].starts_with("failed to list directory: " + P("missing") + "/ [")) << errors[0];
}

TEST_F(FsFunctionsTest, ListDirRWalksDepthFirstInNameOrder) {
  fs::create_directories(P("t/a/b/c"));
  WriteWholeFile(P("t/a/b/x.log"), "1");
  WriteWholeFile(P("t/a/z.txt"), "22");
  WriteWholeFile(P("t/B.txt"), "333");
  // A link to a folder is listed without the folder mark and not entered, so nothing appears below
  // t/link.
  fs::create_symlink(P("t/a"), P("t/link"));
  // Names sort by byte value, so "B.txt" comes before "a". The contents of t/a/b come before its
  // sibling t/a/z.txt, and the root itself is missing from the list.
  EXPECT_EQ(Names(Eval("ListDirR(" + Q(P("t")) + ")")),
            (std::vector<std::string>{"t/B.txt", "t/a/", "t/a/b/", "t/a/b/c/", "t/a/b/x.log", "t/a/z.txt",
                                      "t/link"}));
  // A pattern that leaves a folder out still lists what matches inside it.
  EXPECT_EQ(Names(Eval("ListDirR(" + Q(P("t//")) + ", '*.log')")), (std::vector<std::string>{"t/a/b/x.log"}));
  ClearLines();
  // Unlike ListDir, a file as the root is a successful, empty listing, hence the one debug line.
  EXPECT_EQ(Eval("ListDirR(" + Q(P("t/B.txt")) + ")"), json::array());
  EXPECT_EQ(Comments("ListDirR", "debug").size(), 1u);
  EXPECT_EQ(Eval("ListDirR(" + Q(P("missing")) + ")"), json::array());
  EXPECT_EQ(Comments("ListDirR", "error").size(), 1u);
}

// A tree whose one folder cannot be read.
class FakeTree final : public api::files::TreeReader {
 public:
  // The children of /r stand in reverse order, so the expected order below holds only if the walk
  // sorts them.
  std::map<std::string, std::vector<std::string>> dirs{{"/r", {"b", "a"}}, {"/r/a", {"x"}}, {"/r/b", {}}};
  std::string unreadable;
  base::Result<struct stat> Lstat(const std::string& path) const override {
    struct stat st {};
    // A path that is a key of dirs is a folder; any other path counts as a regular file.
    st.st_mode = dirs.contains(path) ? S_IFDIR | 0755 : S_IFREG | 0644;
    return st;
  }
  base::Result<std::vector<std::string>> ReadNames(const std::string& dir) const override {
    if (dir == unreadable) return base::Fail(base::Error::FromErrno(EACCES, "open", dir));
    // at() throws for a path without an entry, so a walk that tried to read a file such as /r/a/x
    // as a folder would show up.
    return dirs.at(dir);
  }
};

TEST(TreeWalk, AnUnreadableFolderFailsTheWalk) {
  FakeTree tree;
  std::vector<std::string> seen;
  auto visit = [&](const std::string& p, const struct stat&) { seen.push_back(p); };
  ASSERT_TRUE(api::files::WalkTree(tree, "/r", visit).has_value());
  // The root is visited too, which is why ListDirR has to skip it.
  EXPECT_EQ(seen, (std::vector<std::string>{"/r", "/r/a", "/r/a/x", "/r/b"}));
  tree.unreadable = "/r/a";
  seen.clear();
  base::Status st = api::files::WalkTree(tree, "/r", visit);
  ASSERT_FALSE(st.has_value());
  // The reader's error comes through the walk unchanged.
  EXPECT_EQ(st.error().message(), "open /r/a: Permission denied");
}

TEST_F(FsFunctionsTest, CopyFile) {
  WriteWholeFile(P("src.txt"), "source");
  chmod(P("src.txt").c_str(), 0640);
  // Access time first, then modification time; only the seconds of the second are checked on the
  // copy.
  struct timespec times[2] = {{1000, 0}, {1700000000, 5}};
  ASSERT_EQ(utimensat(AT_FDCWD, P("src.txt").c_str(), times, 0), 0);
  // 16 bytes against the 6 of "source": without truncation the tail of the old text would remain.
  WriteWholeFile(P("old.txt"), "older and longer");
  EXPECT_EQ(Eval("CopyFile(" + Q(P("src.txt")) + ", " + Q(P("old.txt")) + ")"), json(true));
  EXPECT_EQ(ReadWholeFile(P("old.txt")), "source");
  EXPECT_EQ(Eval("CopyFile(" + Q(P("src.txt")) + ", " + Q(P("new/dir/copy.txt")) + ")"), json(true));
  struct stat st;
  ASSERT_EQ(stat(P("new/dir/copy.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1700000000);
  // The source's exact bits, whatever the umask of the test run.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // The relative target must arrive as the same text, not resolved to a full path.
  fs::create_symlink("src.txt", P("ln"));
  EXPECT_EQ(Eval("CopyFile(" + Q(P("ln")) + ", " + Q(P("ln2")) + ")"), json(true));
  EXPECT_EQ(fs::read_symlink(P("ln2")), "src.txt");

  ClearLines();
  fs::create_directory(P("d"));
  EXPECT_EQ(Eval("CopyFile(" + Q(P("d")) + ", " + Q(P("d2")) + ")"), json(false));
  EXPECT_EQ(Eval("CopyFile(" + Q(P("src.txt")) + ", " + Q(P("src.txt")) + ")"), json(false));
  // Shows that the refusal came before the target was opened, which would have emptied the file.
  EXPECT_EQ(ReadWholeFile(P("src.txt")), "source");
  auto errors = Comments("CopyFile", "error");
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0], "failed to copy file: " + P("d") + " [" + P("d") + " is not a regular file]");
}

TEST_F(FsFunctionsTest, MoveFileWithinAndAcrossVolumes) {
  fs::create_directories(P("d/e"));
  WriteWholeFile(P("d/e/f"), "f");
  // A folder with contents moves whole, since rename does it within one volume.
  EXPECT_EQ(Eval("MoveFile(" + Q(P("d")) + ", " + Q(P("moved")) + ")"), json(true));
  EXPECT_EQ(ReadWholeFile(P("moved/e/f")), "f");

  // /dev/shm is another volume on this machine: a file moves as a copy and a removal.
  struct stat a, b;
  ASSERT_EQ(stat(dir_.c_str(), &a), 0);
  ASSERT_EQ(stat("/dev/shm", &b), 0);
  // On a single volume rename would succeed and the copy path would go untested, so the test stops
  // here instead.
  ASSERT_NE(a.st_dev, b.st_dev) << "the cross-volume case needs /dev/shm on another file system";
  kavel::localfs::testing::TempDir other("/dev/shm");
  EXPECT_EQ(Eval("MoveFile(" + Q(P("moved/e/f")) + ", " + Q(other.path() + "/f") + ")"), json(true));
  EXPECT_EQ(ReadWholeFile(other.path() + "/f"), "f");
  EXPECT_FALSE(fs::exists(P("moved/e/f")));
  ClearLines();
  // A folder cannot cross volumes: only regular files are copied.
  EXPECT_EQ(Eval("MoveFile(" + Q(P("moved")) + ", " + Q(other.path() + "/m") + ")"), json(false));
  EXPECT_EQ(Comments("MoveFile", "error"),
            (std::vector<std::string>{"failed to move file: " + P("moved") + " [not a regular file]"}));
  EXPECT_EQ(Eval("MoveFile(" + Q(P("missing")) + ", " + Q(P("x")) + ")"), json(false));
}

TEST_F(FsFunctionsTest, DelFileByPattern) {
  WriteWholeFile(P("a.log"), "");
  WriteWholeFile(P("b.log"), "");
  WriteWholeFile(P("c.txt"), "");
  // Removing a file needs write permission on its folder, not on the file, so b.log goes as well.
  chmod(P("b.log").c_str(), 0444);
  EXPECT_EQ(Eval("DelFile(" + Q(P("*.log")) + ")"), json(true));
  EXPECT_FALSE(fs::exists(P("a.log")));
  EXPECT_FALSE(fs::exists(P("b.log")));
  EXPECT_TRUE(fs::exists(P("c.txt")));
  // A pattern without matches is a success.
  EXPECT_EQ(Eval("DelFile(" + Q(P("*.none")) + ")"), json(true));
  EXPECT_EQ(Eval("DelFile(" + Q(P("c.txt")) + ")"), json(true));
  ClearLines();
  // Here a malformed pattern is an error, whereas in ListDir it only matches nothing.
  EXPECT_EQ(Eval("DelFile(" + Q(P("[")) + ")"), json(false));
  auto errors = Comments("DelFile", "error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "failed to delete file(s): " + P("[") + " [syntax error in pattern]");
}

TEST_F(FsFunctionsTest, MakeDirDelDirAndDelTree) {
  EXPECT_EQ(Eval("MakeDir(" + Q(P("x/y/z")) + ")"), json(true));
  // Making an existing folder again succeeds.
  EXPECT_EQ(Eval("MakeDir(" + Q(P("x/y/z")) + ")"), json(true));
  WriteWholeFile(P("file"), "f");
  EXPECT_EQ(Eval("MakeDir(" + Q(P("file/sub")) + ")"), json(false));
  EXPECT_EQ(Eval("DelDir(" + Q(P("x")) + ")"), json(false));     // not empty
  EXPECT_EQ(Eval("DelDir(" + Q(P("file")) + ")"), json(false));  // only folders
  EXPECT_TRUE(fs::exists(P("file")));
  // Only the last folder of the path goes; x/y stays for DelTree.
  EXPECT_EQ(Eval("DelDir(" + Q(P("x/y/z")) + ")"), json(true));
  EXPECT_FALSE(fs::exists(P("x/y/z")));
  EXPECT_EQ(Eval("DelTree(" + Q(P("x")) + ")"), json(true));
  EXPECT_FALSE(fs::exists(P("x")));
  // DelTree also takes a plain file, which DelDir refused above.
  EXPECT_EQ(Eval("DelTree(" + Q(P("file")) + ")"), json(true));
  ClearLines();
  EXPECT_EQ(Eval("DelDir(" + Q(P("gone")) + ")"), json(false));
  EXPECT_EQ(Eval("DelTree(" + Q(P("gone")) + ")"), json(false));
  std::string fixed =
      "failed to delete directory: " + P("gone") + " [The system cannot find the path specified]";
  EXPECT_EQ(Comments("DelDir", "error"), (std::vector<std::string>{fixed}));
  EXPECT_EQ(Comments("DelTree", "error"), (std::vector<std::string>{fixed}));
  // A NUL in the path never reaches the system as a shorter path.
  fs::create_directory(P("keep"));
  // The doubled backslash leaves the escape to the script, which then builds the NUL. Cut at that
  // point, the path would name the existing folder "keep".
  EXPECT_EQ(Eval("DelTree(" + Q(P("keep")) + " + '\\0/x')"), json(false));
  EXPECT_TRUE(fs::exists(P("keep")));
}

TEST_F(FsFunctionsTest, SecureErase) {
  WriteWholeFile(P("secret"), std::string(5000, 's'));
  WriteWholeFile(P("empty"), "");
  WriteWholeFile(P("ro"), "keep");
  chmod(P("ro").c_str(), 0444);
  fs::create_directory(P("d"));
  // The count 0 is raised to one pass, and 5000 bytes fit in a single piece.
  EXPECT_EQ(Eval("SecureErase(" + Q(P("secret")) + ", 0)"), json(true));
  EXPECT_FALSE(fs::exists(P("secret")));
  // Each of the three passes writes zero bytes, and the file is still removed.
  EXPECT_EQ(Eval("SecureErase(" + Q(P("empty")) + ", 3)"), json(true));
  EXPECT_FALSE(fs::exists(P("empty")));
  ClearLines();
  // Refused by its mode before any write, so the contents checked next are intact.
  EXPECT_EQ(Eval("SecureErase(" + Q(P("ro")) + ")"), json(false));
  EXPECT_EQ(ReadWholeFile(P("ro")), "keep");
  EXPECT_EQ(Eval("SecureErase(" + Q(P("d")) + ")"), json(false));
  EXPECT_TRUE(fs::exists(P("d")));
  EXPECT_EQ(Eval("SecureErase(" + Q(P("gone")) + ")"), json(false));
  auto errors = Comments("SecureErase", "error");
  // In call order: the read-only file, the folder and the missing path.
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_EQ(errors[2],
            "failed to securely erase file: " + P("gone") + " [The system cannot find the path specified]");
}

TEST_F(FsFunctionsTest, ChownGrantsAccess) {
  WriteWholeFile(P("f"), "f");
  EXPECT_EQ(Eval("Chown(" + Q(P("f")) + ", 'nobody')"), json(true));
  acl_t acl = acl_get_file(P("f").c_str(), ACL_TYPE_ACCESS);
  ASSERT_NE(acl, nullptr);
  char* text = acl_to_text(acl, nullptr);
  // Despite the function's name, the result looked for is an access entry for the account with
  // full rights. Only this part is searched for, as the text also holds the file's other entries.
  EXPECT_NE(std::string(text).find("user:nobody:rwx"), std::string::npos) << text;
  // Text from acl_to_text is released with acl_free, like the ACL itself.
  acl_free(text);
  acl_free(acl);
  ClearLines();
  EXPECT_EQ(Eval("Chown(" + Q(P("gone")) + ", 'nobody')"), json(false));
  // The file exists, so this failure comes from the account name; its message is counted but its
  // wording is left open.
  EXPECT_EQ(Eval("Chown(" + Q(P("f")) + ", 'no-such-account-xyz')"), json(false));
  auto errors = Comments("Chown", "error");
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0],
            "failed to change owner on file: " + P("gone") + " [The system cannot find the path specified]");
}

}  // namespace
}  // namespace skrivo::testing
