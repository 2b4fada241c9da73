/*
 * Checks sorting, glob filtering, path splitting and type names, and also the mode conversions and
 * constructors of FileInfo. Most tests run tables of inputs against expected name lists, using
 * entries built by NewFileInfo and, for filtering, a CachedDirReader filled with fixed entries.
 */
#include "kavel/kavel/listing.h"

#include <gtest/gtest.h>

#include "kavel/kavel/cached_dir_reader.h"

namespace kavel {
namespace {

Time At(int s) {
  return Time(std::chrono::seconds(s));
}

std::vector<std::string> Names(const std::vector<FileInfo>& v) {
  std::vector<std::string> out;
  for (const auto& fi : v) out.push_back(fi.Name());
  return out;
}

// Values are chosen so that the keys give different orders: names a, b, c, z; sizes z, a, b, c;
// times z, c, b, a. The directories are z and c, and the input order b, z, a, c matches none of
// these.
std::vector<FileInfo> Sample() {
  return {NewFileInfo("b", false, 30, At(3)), NewFileInfo("z", true, 10, At(1)),
          NewFileInfo("a", false, 20, At(4)), NewFileInfo("c", true, 40, At(2))};
}

TEST(SortFileInfosTest, Table) {
  struct Case {
    // Held as int so the table can also pass 9 and -1, which must leave the input order b, z, a, c
    // untouched.
    int key;
    bool desc;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {0, false, {"c", "z", "a", "b"}}, {0, true, {"z", "c", "b", "a"}},  {1, false, {"a", "b", "c", "z"}},
      {1, true, {"z", "c", "b", "a"}},  {2, false, {"z", "a", "b", "c"}}, {2, true, {"c", "b", "a", "z"}},
      {3, false, {"z", "c", "b", "a"}}, {3, true, {"a", "b", "c", "z"}},  {9, false, {"b", "z", "a", "c"}},
      {-1, true, {"b", "z", "a", "c"}},
  };
  for (const auto& c : cases) {
    auto v = Sample();
    SortFileInfos(v, static_cast<DirSortBy>(c.key), c.desc);
    EXPECT_EQ(Names(v), c.want) << "key " << c.key << " desc " << c.desc;
  }
}

TEST(SortFileInfosTest, NamesCompareByteWise) {
  std::vector<FileInfo> v = {NewFileInfo("b", false, 0, {}), NewFileInfo("B", false, 0, {}),
                             NewFileInfo("a", false, 0, {})};
  SortFileInfos(v, DirSortName, false);
  // "B" is 0x42 and "a" is 0x61, so upper case comes first.
  EXPECT_EQ(Names(v), (std::vector<std::string>{"B", "a", "b"}));
}

// The names "[x].txt" and "*" are patterns themselves. With "*.txt" the entry "*" has to go, and
// if its name were passed to the removal unescaped it would take every other entry along.
// "report.txt" matches nothing but has no glob character, so the list stays whole, whereas the
// malformed "[" empties it.
TEST(FilterDirReaderByGlobTest, Table) {
  struct Case {
    const char* pattern;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"", {"a.txt", "b.log", "c.txt", "[x].txt", "*"}},
      {"report.txt", {"a.txt", "b.log", "c.txt", "[x].txt", "*"}},
      {"*.txt", {"a.txt", "c.txt", "[x].txt"}},
      {"?.log", {"b.log"}},
      {"[ab].*", {"a.txt", "b.log"}},
      {"[", {}},
      {"\\*", {"*"}},
  };
  for (const auto& c : cases) {
    CachedDirReader r("test", nullptr,
                      {NewFileInfo("a.txt", false, 1, {}), NewFileInfo("b.log", false, 1, {}),
                       NewFileInfo("c.txt", false, 1, {}), NewFileInfo("[x].txt", false, 1, {}),
                       NewFileInfo("*", false, 1, {})});
    FilterDirReaderByGlob(r, c.pattern);
    EXPECT_EQ(Names(r.ListAll()), c.want) << c.pattern;
  }
}

TEST(NestedPathsTest, Table) {
  EXPECT_EQ(NestedPaths("/a/b/c"), (std::vector<std::string>{"/a", "/a/b", "/a/b/c"}));
  EXPECT_EQ(NestedPaths("a//b/"), (std::vector<std::string>{"/a", "/a/b"}));
  EXPECT_EQ(NestedPaths("/"), (std::vector<std::string>{"/"}));
  // The path is cleaned before it is split, so "/x" does not appear as a level.
  EXPECT_EQ(NestedPaths("/x/../y"), (std::vector<std::string>{"/y"}));
}

TEST(InfoTypeToStrTest, Table) {
  EXPECT_EQ(InfoTypeToStr(nullptr), "unknown");
  EXPECT_EQ(InfoTypeToStr(std::optional<FileInfo>()), "unknown");
  const FileInfo dir = NewFileInfo("d", true, 0, {});
  const FileInfo file = NewFileInfo("f", false, 0, {});
  const FileInfo link("l", 0, ModeSymlink | 0777, {});
  // Pipes and sockets carry a type bit, so they are not "file", but they have no name of their own
  // either.
  const FileInfo pipe("p", 0, ModeNamedPipe | 0644, {});
  const FileInfo sock("s", 0, ModeSocket, {});
  EXPECT_EQ(InfoTypeToStr(&dir), "dir");
  EXPECT_EQ(InfoTypeToStr(&file), "file");
  EXPECT_EQ(InfoTypeToStr(&link), "symlink");
  EXPECT_EQ(InfoTypeToStr(&pipe), "unknown");
  EXPECT_EQ(InfoTypeToStr(&sock), "unknown");
}

TEST(FileInfoTest, NewFileInfoModes) {
  const FileInfo d = NewFileInfo("d", true, 5, Time{});
  // ModeDir is 0x80000000 and 0755 is 0x1ED; the file mode below, 0644, is 0x1A4.
  EXPECT_EQ(d.Mode(), 0x800001EDu);
  EXPECT_TRUE(d.IsDir());
  EXPECT_EQ(d.ModTime().time_since_epoch().count(), 0);  // the Unix epoch
  const FileInfo f = NewFileInfo("f", false, 5, At(7));
  EXPECT_EQ(f.Mode(), 0x1A4u);
  EXPECT_FALSE(f.IsDir());
  EXPECT_EQ(f.Size(), 5);
  EXPECT_EQ(f.ModTime(), At(7));
  // Compares addresses: both entries must return the one shared record.
  EXPECT_EQ(&d.Sys(), &f.Sys());
}

TEST(FileInfoTest, ModeFromPosix) {
  EXPECT_EQ(ModeFromPosix(S_IFDIR | 0755), ModeDir | 0755);
  EXPECT_EQ(ModeFromPosix(S_IFREG | 0640), 0640u);
  EXPECT_EQ(ModeFromPosix(S_IFLNK | 0777), ModeSymlink | 0777);
  EXPECT_EQ(ModeFromPosix(S_IFIFO | 0600), ModeNamedPipe | 0600);
  EXPECT_EQ(ModeFromPosix(S_IFSOCK | 0600), ModeSocket | 0600);
  EXPECT_EQ(ModeFromPosix(S_IFCHR | 0600), ModeDevice | ModeCharDevice | 0600);
  EXPECT_EQ(ModeFromPosix(S_IFREG | S_ISUID | 0755), ModeSetuid | 0755);
  // ModeDir has no counterpart in the result; only the sticky bit and the permissions come
  // through.
  EXPECT_EQ(PosixPermBits(ModeDir | ModeSticky | 0777), mode_t(S_ISVTX | 0777));
}

}  // namespace
}  // namespace kavel
