// File access, import, export and copies between file systems.
#include <gtest/gtest.h>

#include "kavel/localfs/fixture_test.h"

namespace kavel::localfs {
namespace {

using testing::ReadFile;
using testing::WriteFile;

// Checks file access and transfers against real temporary directories. Tests prepare files
// directly on disk, act through fs_, then compare the bytes on disk, the returned error and the
// entries captured in log_; checker_ is changed midway where a refusal is wanted. Two helpers
// inject failures that a healthy disk would not give: a reader that breaks off after a few bytes,
// and a target file system whose files fail on close.
class AccessTest : public testing::LocalFSFixture {
 protected:
  // A read failure becomes part of the returned text, so a failed comparison shows its cause.
  std::string ReadAllOf(File& f) {
    auto data = kavel::ReadAll(f);
    return data ? *data : "error: " + data.error().message();
  }
};

// Gives some bytes, then fails.
class FailingReader : public Reader {
 public:
  IOResult Read(std::span<uint8_t> buf) override {
    if (sent_) return {0, base::Error("connection reset by peer")};
    sent_ = true;
    // At most three bytes come with the first call and the second call fails, so an import has
    // already written something when it breaks off.
    const size_t n = std::min<size_t>(buf.size(), 3);
    std::fill_n(buf.data(), n, 'z');
    return {n, {}};
  }

 private:
  bool sent_ = false;
};

TEST_F(AccessTest, Open) {
  WriteFile(P("f.txt"), std::string(40, 'a') + "");
  // Offset 100 lies beyond the 40 bytes of the file: the open succeeds, and the first read gives
  // zero bytes and the end of the file.
  auto f = fs_->Open(ctx(), "/f.txt", 100);
  ASSERT_TRUE(f.has_value());
  uint8_t buf[8];
  IOResult r = (*f)->Read(buf);
  EXPECT_EQ(r.n, 0u);
  EXPECT_TRUE(r.eof());
  EXPECT_TRUE((*f)->Close().has_value());

  WriteFile(P("g.txt"), "0123456789");
  // The path has no leading slash and still means the file at the root. Skipping four of the ten
  // bytes leaves "456789".
  auto g = fs_->Open(ctx(), "g.txt", 4);
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(ReadAllOf(**g), "456789");
  (void)(*g)->Close();

  std::filesystem::create_directory(P("d"));
  EXPECT_EQ(fs_->Open(ctx(), "/d", 0).error(), ErrNotAFile);
  // Open does not tolerate a missing file, unlike OpenFile, which leaves that decision to the
  // system's open.
  EXPECT_TRUE(IsNotExist(fs_->Open(ctx(), "/missing", 0).error()));
  EXPECT_TRUE(log_.Has("Open", "info.IsDir", scribbet::SeverityError));
  EXPECT_TRUE(log_.Has("Open", "opened", scribbet::SeverityDebug));
}

TEST_F(AccessTest, OpenFileFlags) {
  // Resolution lets the missing file through, and the system's open refuses it for lack of the
  // create flag.
  EXPECT_TRUE(IsNotExist(fs_->OpenFile(ctx(), "/new.txt", OpenWriteOnly).error()));
  // OpenFile makes no parent directories, so the create flag does not help here; ImportFromReader
  // does make them.
  EXPECT_TRUE(IsNotExist(fs_->OpenFile(ctx(), "/nodir/new.txt", OpenWriteOnly | OpenCreate).error()));
  {
    auto f = fs_->OpenFile(ctx(), "/new.txt", OpenWriteOnly | OpenCreate);
    ASSERT_TRUE(f.has_value());
    ASSERT_TRUE(WriteAll(**f, "0123456789").has_value());
    ASSERT_TRUE((*f)->Close().has_value());
  }
  {
    // Without truncation the rest stays.
    auto f = fs_->OpenFile(ctx(), "/new.txt", OpenWriteOnly);
    // Two bytes replace the first two of ten, so "23456789" remains behind them.
    ASSERT_TRUE(WriteAll(**f, "ab").has_value());
    (void)(*f)->Close();
    EXPECT_EQ(ReadFile(P("new.txt")), "ab23456789");
  }
  {
    auto f = fs_->OpenFile(ctx(), "/new.txt", OpenWriteOnly | OpenAppend);
    ASSERT_TRUE(WriteAll(**f, "Z").has_value());
    // A positioned write cannot honour its offset in append mode.
    EXPECT_FALSE((*f)->WriteAt(AsBytes("Q"), 0).err.ok());
    (void)(*f)->Close();
    EXPECT_EQ(ReadFile(P("new.txt")), "ab23456789Z");
  }
  {
    // This flag set truncates: the eleven bytes from before are gone and only "x" is left.
    auto f = fs_->OpenFile(ctx(), "/new.txt", OpenCopyTarget);
    ASSERT_TRUE(WriteAll(**f, "x").has_value());
    (void)(*f)->Close();
    EXPECT_EQ(ReadFile(P("new.txt")), "x");
  }
  std::filesystem::create_directory(P("d"));
  EXPECT_EQ(fs_->OpenFile(ctx(), "/d", OpenReadOnly).error(), ErrNotAFile);
}

TEST_F(AccessTest, OpenFilePermissionCodes) {
  WriteFile(P("f"), "x");
  struct Case {
    int flags;
    PermList granted;
    base::Error want;
  };
  // Code 5 satisfies a download and code 6 an upload. Read-only with create still needs 6, and
  // read-write needs both, so a single code fails with the error of the missing one. In the last
  // row nothing is granted, and the refusal comes before the file is opened, so the truncation
  // does not take place.
  const Case cases[] = {
      {OpenReadOnly, {5}, {}},
      {OpenReadOnly, {6}, ErrPermDownload},
      {OpenReadOnly | OpenCreate, {5}, ErrPermUpload},
      {OpenWriteOnly, {5}, ErrPermUpload},
      {OpenWriteOnly, {6}, {}},
      {OpenReadWrite, {5}, ErrPermUpload},
      {OpenReadWrite, {6}, ErrPermDownload},
      {OpenReadWrite | OpenCreate, {6}, ErrPermDownload},
      {OpenReadWrite | OpenCreate, {5, 6}, {}},
      {OpenWriteOnly | OpenTruncate | OpenAppend | OpenExclusive, {}, ErrPermUpload},
  };
  for (const auto& c : cases) {
    // The rows rely on this replacing the previous grant: the second row expects a download
    // refusal right after the first one granted 5.
    checker_->AddPath("/f", c.granted);
    auto f = fs_->OpenFile(ctx(), "/f", c.flags);
    if (!c.want.ok()) {
      ASSERT_FALSE(f.has_value()) << c.flags;
      EXPECT_EQ(f.error(), c.want) << c.flags;
    } else {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a successful result.
      EXPECT_TRUE(f.has_value()) << c.flags << ": " << f.error().message();
    }
  }
}

TEST_F(AccessTest, ImportFromReader) {
  BytesReader data("payload");
  // Neither "/a" nor "/a/b" exists yet; the import creates both.
  ASSERT_TRUE(fs_->ImportFromReader(data, "/a/b/c.txt").has_value());
  EXPECT_EQ(ReadFile(P("a/b/c.txt")), "payload");
  auto imported = log_.Of("ImportFromReader").back();
  EXPECT_EQ(imported.step, "imported");
  // The seven bytes of "payload" count as written; an export counts its bytes as read.
  EXPECT_EQ(imported.bw, 7);
  EXPECT_EQ(imported.Field("targetVfsFilePath"), "/a/b/c.txt");

  // Replacing keeps the file's mode; a directory is no target.
  ::chmod(P("a/b/c.txt").c_str(), 0600);
  BytesReader again("second");
  ASSERT_TRUE(fs_->ImportFromReader(again, "/a/b/c.txt").has_value());
  EXPECT_EQ(ReadFile(P("a/b/c.txt")), "second");
  struct stat st {};
  ::stat(P("a/b/c.txt").c_str(), &st);
  // The second import wrote a new temporary file, so the 0600 set above survives only if the
  // replacement takes over the old file's mode.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  BytesReader x("x");
  // Refused before the reader is touched, which is why x can be used again below.
  EXPECT_EQ(fs_->ImportFromReader(x, "/a/b").error(), ErrNotAFile);
  checker_->AddPath("/a", {0, 5});
  // "/a/z" does not exist, yet the permission error is returned, because the codes are tested
  // before the stat. The grant on "/a" covers what lies below it.
  EXPECT_EQ(fs_->ImportFromReader(x, "/a/z").error(), ErrPermUpload);
}

TEST_F(AccessTest, FailedImportKeepsTheExistingFile) {
  WriteFile(P("keep.txt"), "original");
  FailingReader bad;
  auto r = fs_->ImportFromReader(bad, "/keep.txt");
  ASSERT_FALSE(r.has_value());
  // The reader's own error comes back unchanged, with no text added on the way.
  EXPECT_EQ(r.error().message(), "connection reset by peer");
  EXPECT_EQ(ReadFile(P("keep.txt")), "original");
  // No temporary file is left behind.
  int entries = 0;
  // Counts whatever is in the directory, so a leftover is found under any name; only keep.txt may
  // remain.
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir_.path())) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST_F(AccessTest, ImportFile) {
  testing::TempDir host;
  WriteFile(host / "src.bin", "from host");
  ASSERT_TRUE(fs_->ImportFile(host / "src.bin", "/in/dst.bin").has_value());
  EXPECT_EQ(ReadFile(P("in/dst.bin")), "from host");
  EXPECT_TRUE(log_.Has("ImportFile", "vfs.ImportFromReader", scribbet::SeverityDebug));
  // The source directory is refused before ImportFromReader runs, so nothing is created at the
  // target, as the next line confirms.
  EXPECT_EQ(fs_->ImportFile(host.path(), "/in/dir").error(), ErrNotAFile);
  EXPECT_FALSE(std::filesystem::exists(P("in/dir")));
  EXPECT_TRUE(IsNotExist(fs_->ImportFile(host / "missing", "/x").error()));
}

TEST_F(AccessTest, ExportFileAndWriter) {
  WriteFile(P("data.txt"), "exported");
  testing::TempDir host;
  // The directories new/dir do not exist on the host side; the export creates them.
  ASSERT_TRUE(fs_->ExportFile("/data.txt", host / "new/dir/out.txt").has_value());
  EXPECT_EQ(ReadFile(host / "new/dir/out.txt"), "exported");

  StringWriter w;
  ASSERT_TRUE(fs_->ExportToWriter("/data.txt", w).has_value());
  EXPECT_EQ(w.str(), "exported");
  // "exported" has eight bytes, logged as bytes read.
  EXPECT_EQ(log_.Of("ExportToWriter").back().br, 8);
  std::filesystem::create_directory(P("d"));
  EXPECT_EQ(fs_->ExportToWriter("/d", w).error(), ErrNotAFile);

  std::filesystem::create_directory(host / "adir");
  // The error keeps the system's errno as its code, which is what is compared here.
  EXPECT_EQ(fs_->ExportFile("/data.txt", host / "adir").error().code(), EISDIR);

  // A failed export leaves what was there.
  WriteFile(host / "keep.txt", "keep");
  // The missing source is noticed only after the temporary file beside keep.txt has been opened,
  // so this covers the abort path.
  EXPECT_TRUE(IsNotExist(fs_->ExportFile("/missing", host / "keep.txt").error()));
  EXPECT_EQ(ReadFile(host / "keep.txt"), "keep");
  checker_->AddPath("/data.txt", {0});
  // Code 0 alone does not allow a download. The local file must survive this refusal just as it
  // survived the missing source.
  EXPECT_EQ(fs_->ExportFile("/data.txt", host / "keep.txt").error(), ErrPermDownload);
  EXPECT_EQ(ReadFile(host / "keep.txt"), "keep");
}

TEST_F(AccessTest, CopyAndMoveBetweenTwoLocalFileSystems) {
  testing::TempDir other_dir;
  // The default checker would not allow the uploads, so the second file system gets one that
  // grants everything on "/".
  auto other = NewLocalFS(std::vector<Option>{WithRoot(other_dir.path()),
                                              WithPermissionChecker(NewPermChecker({{"/", AllPerms()}}))});
  ASSERT_TRUE(other.has_value());
  // 3145739 bytes: three times 1048576 plus 11, so the copy needs many rounds and ends on an odd
  // remainder.
  std::string big(3 * (1 << 20) + 11, '\0');
  // The pattern repeats every 251 bytes, which does not line up with power-of-two blocks, so a
  // block lost, doubled or swapped changes the content.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i % 251);
  WriteFile(P("src/big.bin"), big);

  ASSERT_TRUE(fs_->CopyToVFS("/src/big.bin", **other, "/x/y/copy.bin").has_value());
  EXPECT_EQ(ReadFile(other_dir / "x/y/copy.bin"), big);
  EXPECT_TRUE(std::filesystem::exists(P("src/big.bin")));
  // The last entry of the operation: a successful copy logs nothing after "copied".
  auto copied = log_.Of("CopyToVFS").back();
  EXPECT_EQ(copied.step, "copied");
  EXPECT_EQ(copied.br, static_cast<int64_t>(big.size()));
  EXPECT_EQ(copied.bw, static_cast<int64_t>(big.size()));

  ASSERT_TRUE(fs_->MoveToVFS("/src/big.bin", **other, "/moved.bin").has_value());
  EXPECT_EQ(ReadFile(other_dir / "moved.bin"), big);
  EXPECT_FALSE(std::filesystem::exists(P("src/big.bin")));

  // Within one file system.
  WriteFile(P("a.txt"), "a");
  // The same file system is allowed as target as long as the cleaned paths differ.
  ASSERT_TRUE(fs_->CopyToVFS("/a.txt", *fs_, "/b/a.txt").has_value());
  EXPECT_EQ(ReadFile(P("b/a.txt")), "a");
  EXPECT_TRUE(IsNotExist(fs_->CopyToVFS("/missing", **other, "/m").error()));
  EXPECT_TRUE(log_.Has("CopyToVFS", "vfs.Open", scribbet::SeverityError));
}

TEST_F(AccessTest, CopyOntoItselfIsRefused) {
  WriteFile(P("same.txt"), "precious");
  // Only the spelling differs: "same.txt" and, below, "/./same.txt" both clean to the same path as
  // "/same.txt".
  EXPECT_FALSE(fs_->CopyToVFS("/same.txt", *fs_, "same.txt").has_value());
  EXPECT_FALSE(fs_->MoveToVFS("/same.txt", *fs_, "/./same.txt").has_value());
  EXPECT_EQ(ReadFile(P("same.txt")), "precious");
}

TEST_F(AccessTest, MoveWhoseRemovalIsRefusedFails) {
  testing::TempDir other_dir;
  auto other = New({WithRoot(other_dir.path()), WithPermissionChecker(NewPermChecker({{"/", AllPerms()}}))});
  ASSERT_TRUE(other.has_value());
  WriteFile(P("in/f.txt"), "data");
  // Allows reading the file but not deleting it, so the move fails at its last step only.
  checker_->AddPath("/in", {0, 5});
  auto moved = fs_->MoveToVFS("/in/f.txt", **other, "/f.txt");
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(moved.error(), ErrPermDeleteFile);
  EXPECT_EQ(ReadFile(P("in/f.txt")), "data");
  // The data was copied before the removal was refused, so after the failed move it exists on both
  // sides.
  EXPECT_EQ(ReadFile(other_dir / "f.txt"), "data");
}

// A target whose files report a failed transfer on close, like the piped and encrypted files.
class FailOnCloseFS : public BaseFS {
 public:
  class NullFile : public File {
   public:
    // The only call in a copy that fails here, so the error seen by the test can come from nowhere
    // else.
    base::Status Close() override { return base::Fail(base::Error("upload failed")); }
    IOResult Read(std::span<uint8_t>) override { return {0, ErrEOF}; }
    IOResult ReadAt(std::span<uint8_t>, int64_t) override { return {0, ErrEOF}; }
    base::Result<int64_t> Seek(int64_t, int) override { return base::Fail(ErrOpNotSupported); }
    base::Result<FileInfo> Stat() override { return base::Fail(ErrOpNotSupported); }
    // Claims to have taken every byte, which lets the copy loop finish normally and leaves the
    // failure to Close.
    IOResult Write(std::span<const uint8_t> b) override { return {b.size(), {}}; }
    IOResult WriteAt(std::span<const uint8_t> b, int64_t) override { return {b.size(), {}}; }
  };
  // Succeeds without doing anything, so that preparing the target's directory does not stop the
  // copy before the file is opened.
  base::Status MkdirAll(ContextRef, std::string_view) override { return base::Ok(); }
  base::Result<FilePtr> OpenFile(ContextRef, std::string_view, int flags) override {
    // Pins the exact flags with which a copy opens its target; a change to them fails this test.
    EXPECT_EQ(flags, 0x241);
    return FilePtr(std::make_unique<NullFile>());
  }
  base::Result<DirReaderPtr> ReadDir(ContextRef, std::string_view) override {
    return base::Fail(ErrNotSupportedByVFS);
  }
  base::Status RemoveAll(ContextRef, std::string_view) override { return base::Fail(ErrNotSupportedByVFS); }
  base::Result<int64_t> TreeSize(ContextRef, std::string_view) override {
    return base::Fail(ErrNotSupportedByVFS);
  }
};

TEST_F(AccessTest, FailedCloseOfTheTargetFailsTheCopyAndKeepsTheSource) {
  WriteFile(P("f.txt"), "data");
  FailOnCloseFS target;
  auto copied = fs_->CopyToVFS("/f.txt", target, "/f.txt");
  ASSERT_FALSE(copied.has_value());
  EXPECT_EQ(copied.error().message(), "upload failed");
  // The failed close returns before Remove is reached, so the source still holds "data" although
  // its bytes were all handed over.
  ASSERT_FALSE(fs_->MoveToVFS("/f.txt", target, "/f.txt").has_value());
  EXPECT_EQ(ReadFile(P("f.txt")), "data");
  EXPECT_TRUE(log_.Has("MoveToVFS", "targetFile.Close", scribbet::SeverityError));
}

}  // namespace
}  // namespace kavel::localfs
