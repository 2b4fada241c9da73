// The conformance table every VirtualFS back-end passes: one value-parameterised suite of the
// behaviours callers rely on whatever the store (paths, files, listings, renames, removals,
// copies, permission checks). A back-end's test binary includes this header once and
// instantiates the suite with a factory that builds a fresh, empty instance for each case:
//
//   INSTANTIATE_TEST_SUITE_P(Local, FsConformance, ::testing::Values(kavel::testing::FsFactory{...}));
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/testing/temp_dir.h"
#include "kavel/kavel/copy.h"
#include "kavel/kavel/errors.h"
#include "kavel/kavel/permissions.h"
#include "kavel/kavel/vfs.h"

namespace kavel::testing {

// Builds an empty instance whose root is its own (a fresh folder, bucket prefix or map) and
// checks permissions with the given checker.
struct FsFactory {
  // Returned by FsFactoryName as the test-name suffix, so it has to be non-empty, unique among the
  // instantiated factories and made of ASCII letters, digits or underscores, as GoogleTest demands
  // of parameter names.
  std::string name;
  // Called at least once per case, and twice where a case needs a second store or other
  // permissions, so two live instances must not share a root.
  std::function<base::Result<VirtualFSPtr>(PermissionCheckerPtr checker)> make;
  // Back-ends whose files take writes at any offset of an open file (WriteAt, read-write opens).
  bool random_access = true;
  // Object stores differ where their own rules say so: they keep no times to set (Chtimes is
  // not supported), Stat names an entry by the path it was asked for, and a lookup of a file
  // as a directory, or of a directory as a file, finds nothing ("does not exist").
  bool object_store = false;
};

// GoogleTest finds this by argument-dependent lookup when it reports a parameter; without it a
// failure would show the struct as raw bytes.
inline void PrintTo(const FsFactory& f, std::ostream* os) {
  *os << f.name;
}

// Meant as the optional name-generator argument of INSTANTIATE_TEST_SUITE_P, which otherwise
// numbers the parameters 0, 1, 2.
inline std::string FsFactoryName(const ::testing::TestParamInfo<FsFactory>& info) {
  return info.param.name;
}

// GoogleTest builds a new fixture for each case and parameter, so no case sees files left by
// another. Each case first asserts that fs_ is set, because SetUp can leave it null without
// stopping the test.
class FsConformance : public ::testing::TestWithParam<FsFactory> {
 protected:
  void SetUp() override { fs_ = Make(NewPermChecker({{"/", AllPerms()}})); }

  // Returns null when the factory fails. The failure is recorded with EXPECT because the fatal
  // ASSERT macros cannot be used in a function that returns a value; callers must therefore test
  // the pointer before using it.
  VirtualFSPtr Make(PermissionCheckerPtr checker) {
    auto made = GetParam().make(std::move(checker));
    EXPECT_TRUE(made.has_value()) << made.error().message();
    return made ? *made : nullptr;
  }

  // The ASSERT leaves only this helper, not the calling test, so a failed import is reported here
  // and the test's later checks still run.
  void Put(VirtualFS& fs, const std::string& path, const std::string& data) {
    BytesReader r(data);
    auto st = fs.ImportFromReader(r, path);
    ASSERT_TRUE(st.has_value()) << path << ": " << st.error().message();
  }
  void Put(const std::string& path, const std::string& data) { Put(*fs_, path, data); }

  // A failed export is recorded but not fatal, so the caller's comparison runs as well and may
  // report a second failure for the same cause.
  std::string Get(VirtualFS& fs, const std::string& path) {
    StringWriter w;
    auto st = fs.ExportToWriter(path, w);
    EXPECT_TRUE(st.has_value()) << path << ": " << st.error().message();
    return w.Take();
  }
  std::string Get(const std::string& path) { return Get(*fs_, path); }

  // The last element of dir may be a pattern such as "*.txt". Sorting by name first makes the
  // result comparable with a fixed list, whatever order the store lists in.
  std::vector<std::string> Names(const std::string& dir) {
    auto r = fs_->ReadDir(ctx_, dir);
    EXPECT_TRUE(r.has_value()) << dir << ": " << r.error().message();
    if (!r) return {};
    (*r)->Sort(DirSortName, DirSortAsc);
    std::vector<std::string> out;
    for (const auto& e : (*r)->ListAll()) out.push_back(e.Name());
    return out;
  }

  // True only for a does-not-exist error. Any other Stat failure, such as a denied permission,
  // gives false, so it cannot pass for a successful removal.
  bool Missing(const std::string& path) {
    auto st = fs_->Stat(ctx_, path);
    return !st.has_value() && IsNotExist(st.error());
  }

  base::ContextPtr ctx_ = base::Background();
  VirtualFSPtr fs_;
};

TEST_P(FsConformance, PathsAreCleanedAndRootedAtSlash) {
  ASSERT_NE(fs_, nullptr);
  // A ".." at the root stays at the root, so "../x" becomes "/x". In "/a/./c/../b" the "." drops
  // out and ".." cancels "c", leaving "/a/b".
  const std::pair<std::string, std::string> cases[] = {{"", "/"},
                                                       {".", "/"},
                                                       {"..", "/"},
                                                       {"/", "/"},
                                                       {"../x", "/x"},
                                                       {"a//b/", "/a/b"},
                                                       {"/a/./c/../b", "/a/b"}};
  for (const auto& [in, want] : cases) {
    auto got = fs_->AbsPathInVFS(in);
    ASSERT_TRUE(got.has_value()) << in;
    EXPECT_EQ(*got, want) << in;
  }
}

TEST_P(FsConformance, ImportedFilesReadBackWholeAndFromAnOffset) {
  ASSERT_NE(fs_, nullptr);
  // No directory is made beforehand: an import has to create the missing parents itself, and the
  // Stat of "/in/deep" below relies on that.
  Put("/in/deep/er/ten.txt", "0123456789");
  EXPECT_EQ(Get("/in/deep/er/ten.txt"), "0123456789");
  // The path has no leading slash on purpose; it must resolve to the same file as the rooted one.
  auto info = fs_->Stat(ctx_, "in/deep/er/ten.txt");
  ASSERT_TRUE(info.has_value()) << info.error().message();
  EXPECT_EQ(info->Size(), 10);
  EXPECT_FALSE(info->IsDir());
  if (GetParam().object_store) {
    EXPECT_TRUE(info->Name().ends_with("ten.txt")) << info->Name();
  } else {
    EXPECT_EQ(info->Name(), "ten.txt");
  }
  auto dir = fs_->Stat(ctx_, "/in/deep");
  ASSERT_TRUE(dir.has_value());
  EXPECT_TRUE(dir->IsDir());

  // Skipping 4 of the 10 bytes leaves the six bytes "456789".
  auto f = fs_->Open(ctx_, "/in/deep/er/ten.txt", 4);
  ASSERT_TRUE(f.has_value()) << f.error().message();
  auto rest = ReadAll(**f);
  ASSERT_TRUE(rest.has_value()) << rest.error().message();
  EXPECT_EQ(*rest, "456789");
  EXPECT_TRUE((*f)->Close().has_value());

  // A second import replaces the content.
  Put("/in/deep/er/ten.txt", "abc");
  // The new content is shorter than the old, so a store that overwrote without truncating would
  // give "abc3456789" here.
  EXPECT_EQ(Get("/in/deep/er/ten.txt"), "abc");
  // A directory is not a file to read.
  StringWriter w;
  auto st = fs_->ExportToWriter("/in/deep", w);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(ErrNotAFile)) << st.error().message();
}

TEST_P(FsConformance, OpenFileWritesAndReadsAtOffsets) {
  ASSERT_NE(fs_, nullptr);
  ASSERT_TRUE(fs_->MkdirAll(ctx_, "/w").has_value());
  {
    auto f = fs_->OpenFile(ctx_, "/w/f.bin", OpenCopyTarget);
    ASSERT_TRUE(f.has_value()) << f.error().message();
    ASSERT_TRUE(WriteAll(**f, "hello world").has_value());
    // Close is checked before reading back, because some files finish their transfer on close and
    // report its failure only there.
    ASSERT_TRUE((*f)->Close().has_value());
  }
  EXPECT_EQ(Get("/w/f.bin"), "hello world");
  if (!GetParam().random_access) return;
  {
    auto f = fs_->OpenFile(ctx_, "/w/f.bin", OpenReadWrite);
    ASSERT_TRUE(f.has_value()) << f.error().message();
    // Offset 6 is the "w" of "hello world", and five bytes from there end exactly at the length of
    // 11, so the file must not grow.
    auto wrote = (*f)->WriteAt(AsBytes("WORLD"), 6);
    EXPECT_TRUE(wrote.ok()) << wrote.err.message();
    std::string buf(5, '\0');
    auto read = (*f)->ReadAt(std::span<uint8_t>(reinterpret_cast<uint8_t*>(buf.data()), buf.size()), 0);
    EXPECT_EQ(read.n, 5u);
    EXPECT_EQ(buf, "hello");
    // Five back from the end of an 11-byte file is offset 6, counted from the start.
    auto pos = (*f)->Seek(-5, SeekEnd);
    ASSERT_TRUE(pos.has_value()) << pos.error().message();
    EXPECT_EQ(*pos, 6);
    ASSERT_TRUE((*f)->Close().has_value());
  }
  EXPECT_EQ(Get("/w/f.bin"), "hello WORLD");
  // Opening a missing file without create fails and creates nothing.
  auto none = fs_->OpenFile(ctx_, "/w/none", OpenReadOnly);
  EXPECT_FALSE(none.has_value());
  EXPECT_TRUE(Missing("/w/none"));
}

TEST_P(FsConformance, ListingsAreFilteredSortedAndPaged) {
  ASSERT_NE(fs_, nullptr);
  Put("/d/b.txt", "bb");
  Put("/d/a.txt", "a");
  Put("/d/c.csv", "ccc");
  ASSERT_TRUE(fs_->Mkdir(ctx_, "/d/sub").has_value());
  EXPECT_EQ(Names("/d"), (std::vector<std::string>{"a.txt", "b.txt", "c.csv", "sub"}));
  // The pattern filters on the whole name, so both "c.csv" and the directory "sub" drop out.
  EXPECT_EQ(Names("/d/*.txt"), (std::vector<std::string>{"a.txt", "b.txt"}));

  auto r = fs_->ReadDir(ctx_, "/d");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)->Count(), 4);
  (*r)->Sort(DirSortDirsFirst, DirSortAsc);
  EXPECT_EQ((*r)->ListAll().front().Name(), "sub");
  (*r)->Sort(DirSortName, DirSortDesc);
  // Descending by name also puts "sub" first, this time because "s" sorts after "a", "b" and "c",
  // not because it is a directory.
  EXPECT_EQ((*r)->ListAll().front().Name(), "sub");
  // The negative offset counts as 0, so the page holds the first two of the four entries.
  auto page = (*r)->List(-3, 2);
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->size(), 2u);
  // Offset 4 equals the count, which is an empty page and not an error.
  EXPECT_TRUE((*r)->List(4, 5)->empty());
  // A count of 0 asks for the rest: four entries less the one skipped gives three.
  EXPECT_EQ((*r)->List(1, 0)->size(), 3u);
  (*r)->RemoveFromList({"*.txt", "sub"});
  // The patterns take out "a.txt", "b.txt" and "sub", which leaves "c.csv".
  EXPECT_EQ((*r)->Count(), 1);

  auto file = fs_->ReadDir(ctx_, "/d/a.txt");
  ASSERT_FALSE(file.has_value());
  EXPECT_TRUE(GetParam().object_store ? IsNotExist(file.error()) : file.error().Is(ErrNotADirectory))
      << file.error().message();
}

TEST_P(FsConformance, RenamesAndRemovals) {
  ASSERT_NE(fs_, nullptr);
  Put("/r/one.txt", "1");
  Put("/r/tree/x/y.txt", "yy");
  ASSERT_TRUE(fs_->Rename(ctx_, "/r/one.txt", "/r/two.txt").has_value());
  EXPECT_TRUE(Missing("/r/one.txt"));
  EXPECT_EQ(Get("/r/two.txt"), "1");
  // Renaming a directory must carry everything below it; the file read next lies two levels down.
  ASSERT_TRUE(fs_->Rename(ctx_, "/r/tree", "/r/moved").has_value());
  EXPECT_EQ(Get("/r/moved/x/y.txt"), "yy");

  EXPECT_TRUE(Missing("/r/tree"));
  auto missing = fs_->Remove(ctx_, "/r/none");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(IsNotExist(missing.error())) << missing.error().message();
  // Remove is for files only. The refused call must leave the tree whole, since TreeSize measures
  // it afterwards.
  auto dir = fs_->Remove(ctx_, "/r/moved");
  ASSERT_FALSE(dir.has_value());
  EXPECT_TRUE(GetParam().object_store ? IsNotExist(dir.error()) : dir.error().Is(ErrNotAFile))
      << dir.error().message();
  ASSERT_TRUE(fs_->Remove(ctx_, "/r/two.txt").has_value());
  EXPECT_TRUE(Missing("/r/two.txt"));

  auto tree = fs_->TreeSize(ctx_, "/r/moved");
  ASSERT_TRUE(tree.has_value()) << tree.error().message();
  // The tree's one file holds the two bytes "yy", hence the lower bound of 2.
  EXPECT_GE(*tree, 2);  // stored sizes (an encrypting store adds its framing)
  ASSERT_TRUE(fs_->RemoveAll(ctx_, "/r/moved").has_value());
  EXPECT_TRUE(Missing("/r/moved"));
  ASSERT_TRUE(fs_->Mkdir(ctx_, "/r/empty").has_value());
  ASSERT_TRUE(fs_->Rmdir(ctx_, "/r/empty").has_value());
  EXPECT_TRUE(Missing("/r/empty"));
}

TEST_P(FsConformance, TimesAreSetToTheSecond) {
  ASSERT_NE(fs_, nullptr);
  Put("/t.txt", "t");
  const Time when = Time(std::chrono::seconds(1'600'000'000));
  if (GetParam().object_store) {
    EXPECT_TRUE(fs_->Chtimes(ctx_, "/t.txt", when, when).error().Is(ErrNotSupportedByVFS));
    return;
  }
  ASSERT_TRUE(fs_->Chtimes(ctx_, "/t.txt", when, when).has_value());
  auto info = fs_->Stat(ctx_, "/t.txt");
  ASSERT_TRUE(info.has_value());
  // Casting to whole seconds ignores any finer part that the store keeps or drops.
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(info->ModTime().time_since_epoch()).count(),
            1'600'000'000);
}

TEST_P(FsConformance, CopiesAndMovesToAnotherFileSystem) {
  ASSERT_NE(fs_, nullptr);
  // Made by the same factory but with a root of its own, so the transfers below cross from one
  // instance to another.
  VirtualFSPtr other = Make(NewPermChecker({{"/", AllPerms()}}));
  ASSERT_NE(other, nullptr);
  // With a 1 MiB buffer this is 1,572,871 bytes: one full buffer and a second, partial one of
  // 524,295. That exercises both a repeated and a short read in a buffered copy.
  std::string big(3 * kCopyBufferSize / 2 + 7, '\0');
  // The 26-letter cycle does not divide the buffer size evenly, so a repeated or swapped buffer
  // would shift the letters and show up in the comparison.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  Put("/src/big.bin", big);
  // The copy must leave its source in place, because the move below starts from the same file.
  ASSERT_TRUE(fs_->CopyToVFS("/src/big.bin", *other, "/dst/a/big.bin").has_value());
  EXPECT_EQ(Get(*other, "/dst/a/big.bin"), big);
  ASSERT_TRUE(fs_->MoveToVFS("/src/big.bin", *other, "/dst/moved.bin").has_value());
  EXPECT_TRUE(Missing("/src/big.bin"));
  EXPECT_EQ(Get(*other, "/dst/moved.bin"), big);

  // Through a local file and back.
  base::testing::TempDir local;
  // The "out" folder does not exist yet in the temporary directory, so the export has to create
  // it; it then serves as the directory that ImportFile must refuse.
  ASSERT_TRUE(other->ExportFile("/dst/moved.bin", local / "out/big.bin").has_value());
  ASSERT_TRUE(fs_->ImportFile(local / "out/big.bin", "/back/big.bin").has_value());
  EXPECT_EQ(Get("/back/big.bin"), big);
  auto dir = fs_->ImportFile(local / "out", "/back/dir");
  ASSERT_FALSE(dir.has_value());
  EXPECT_TRUE(dir.error().Is(ErrNotAFile)) << dir.error().message();
}

TEST_P(FsConformance, EveryOperationChecksItsPermission) {
  // Everything at "/", only listing and reading under "/ro".
  VirtualFSPtr fs = Make(NewPermChecker({{"/", AllPerms()}, {"/ro", {PermListDir, PermDownload}}}));
  ASSERT_NE(fs, nullptr);
  Put(*fs, "/stage/file.txt", "keep");
  // Files cannot be imported into "/ro", so the content is staged elsewhere and the whole
  // directory renamed into place.
  auto staged = fs->Rename(ctx_, "/stage", "/ro");  // a new directory under "/"
  ASSERT_TRUE(staged.has_value()) << staged.error().message();
  Put(*fs, "/rw/f.txt", "x");
  EXPECT_EQ(Get(*fs, "/ro/file.txt"), "keep");

  // The ASSERT returns from the lambda alone, so one operation wrongly allowed does not hide the
  // results of those after it; what names the operation in the report.
  auto expect_denied = [](const base::Status& st, const base::Error& want, std::string_view what) {
    ASSERT_FALSE(st.has_value()) << what;
    EXPECT_TRUE(st.error().Is(want)) << what << ": " << st.error().message();
  };
  BytesReader r("new");
  expect_denied(fs->ImportFromReader(r, "/ro/new.txt"), ErrPermUpload, "import");
  expect_denied(fs->Mkdir(ctx_, "/ro/sub"), ErrPermMakeDir, "mkdir");
  expect_denied(fs->Remove(ctx_, "/ro/file.txt"), ErrPermDeleteFile, "remove");
  expect_denied(fs->Rename(ctx_, "/ro/file.txt", "/rw/g.txt"), ErrPermRenameFile, "rename out");
  // The target of a rename is written like any new file.
  expect_denied(fs->Rename(ctx_, "/rw/f.txt", "/ro/f.txt"), ErrPermUpload, "rename in");
  // The file already exists, yet the expected refusal is the upload one. It must come before the
  // truncation that OpenCopyTarget asks for, which the content check below confirms.
  auto w = fs->OpenFile(ctx_, "/ro/file.txt", OpenCopyTarget);
  ASSERT_FALSE(w.has_value());
  EXPECT_TRUE(w.error().Is(ErrPermUpload)) << w.error().message();
  EXPECT_EQ(Get(*fs, "/ro/file.txt"), "keep");
  EXPECT_EQ(Get(*fs, "/rw/f.txt"), "x");
}

}  // namespace kavel::testing
