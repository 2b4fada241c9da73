// The local file handle and directory reader.
#include "kavel/localfs/local_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include "kavel/kavel/copy.h"
#include "kavel/localfs/local_dir_reader.h"
#include "kavel/localfs/test_util.h"

namespace kavel::localfs {
namespace {

using testing::LogRecorder;
using testing::TempDir;
using testing::WriteFile;

std::unique_ptr<LocalFile> OpenLocal(const std::string& path, int flags, LogRecorder& log) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
  // EXPECT and not ASSERT, which can't be used in a function that returns a value.
  EXPECT_GE(fd, 0);
  // The append argument is derived from the flags, so WriteAt's refusal agrees with how the
  // descriptor was really opened.
  return std::make_unique<LocalFile>(fd, path, 0, "vfs-localfs", log.Callback(), (flags & O_APPEND) != 0);
}

TEST(LocalFileTest, ReadToTheEndAndClose) {
  TempDir dir;
  WriteFile(dir / "f", "0123456789");
  LogRecorder log;
  auto f = OpenLocal(dir / "f", O_RDONLY, log);
  uint8_t buf[64];
  IOResult r = f->Read(buf);
  EXPECT_EQ(r.n, 10u);
  r = f->Read(buf);
  EXPECT_EQ(r.n, 0u);
  EXPECT_TRUE(r.eof());
  EXPECT_TRUE(log.Lines().empty());  // end of data is no failure

  // Only "89" is left from offset 8, so a request for 4 bytes gives 2 together with the end of
  // data.
  r = f->ReadAt(std::span<uint8_t>(buf, 4), 8);
  EXPECT_EQ(r.n, 2u);
  EXPECT_TRUE(r.eof());
  // 10 from Read plus 2 from ReadAt; the read that found the end added nothing.
  EXPECT_EQ(f->BytesRead(), 12);
  EXPECT_EQ(*f->Seek(3, SeekStart), 3);
  EXPECT_EQ(f->Offset(), 3);
  // One before the end of 10 bytes is position 9.
  EXPECT_EQ(*f->Seek(-1, SeekEnd), 9);
  EXPECT_EQ(f->Stat()->Size(), 10);
  EXPECT_EQ(f->Stat()->Name(), "f");

  // Seek and Stat logged their successes at debug level; without this the count of one line below
  // would fail.
  log.Clear();
  ASSERT_TRUE(f->Close().has_value());
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].sev, scribbet::SeverityDebug);
  EXPECT_EQ(lines[0].op, "file.Close");
  EXPECT_EQ(lines[0].step, "closed");
  EXPECT_EQ(lines[0].Field("bytesRead"), "12");
  EXPECT_EQ(lines[0].Field("bytesWritten"), "0");
  EXPECT_EQ(lines[0].Field("path"), dir / "f");
  EXPECT_NE(lines[0].start, Time{});

  // After Close every call fails, and a second Close is logged too.
  auto again = f->Close();
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().Is(ErrClosed));
  // The error of a second Close goes to the caller, but its line stays at debug level, unlike the
  // failed Seek below.
  EXPECT_EQ(log.Lines().back().sev, scribbet::SeverityDebug);
  EXPECT_TRUE(f->Read(buf).err.Is(ErrClosed));
  EXPECT_FALSE(f->Seek(0, SeekStart).has_value());
  EXPECT_EQ(log.Lines().back().op, "file.Seek");
  EXPECT_EQ(log.Lines().back().sev, scribbet::SeverityError);
}

TEST(LocalFileTest, WritesCountAndFailuresAreLogged) {
  TempDir dir;
  LogRecorder log;
  auto f = OpenLocal(dir / "w", O_WRONLY | O_CREAT, log);
  EXPECT_EQ(f->Write(AsBytes("hello")).n, 5u);
  EXPECT_EQ(f->WriteAt(AsBytes("J"), 0).n, 1u);
  // 5 + 1: the counter tallies bytes moved, not the file's size, which stays 5 because the "J"
  // overwrites the "h".
  EXPECT_EQ(f->BytesWritten(), 6);
  uint8_t buf[4];
  IOResult r = f->Read(buf);  // write-only: a real failure
  EXPECT_FALSE(r.err.ok());
  EXPECT_FALSE(r.eof());
  EXPECT_TRUE(log.Has("file.Read", "fail", scribbet::SeverityError));
  // 7 is none of the three whence values.
  EXPECT_FALSE(f->Seek(0, 7).has_value());
  (void)f->Close();
  EXPECT_EQ(testing::ReadFile(dir / "w"), "Jello");
}

TEST(LocalFileTest, KernelCopyCountsBytes) {
  TempDir dir;
  // 3 bytes past a full 5 MiB, so a copy in blocks of 1 MiB, or a smaller power of two above 2,
  // ends with a short one.
  std::string data(5 * (1 << 20) + 3, 'k');
  WriteFile(dir / "src", data);
  LogRecorder log;
  auto in = OpenLocal(dir / "src", O_RDONLY, log);
  auto out = OpenLocal(dir / "dst", O_WRONLY | O_CREAT | O_TRUNC, log);
  CopyResult r = CopyContents(*out, *in);
  EXPECT_TRUE(r.err.ok());
  EXPECT_EQ(r.n, static_cast<int64_t>(data.size()));
  // Both files must show the full count, whichever way CopyContents moved the bytes.
  EXPECT_EQ(in->BytesRead(), r.n);
  EXPECT_EQ(out->BytesWritten(), r.n);
  (void)out->Close();
  EXPECT_EQ(testing::ReadFile(dir / "dst"), data);

  // Into an append-mode file, or from a pipe, the kernel declines and the buffer copies.
  auto app = OpenLocal(dir / "dst", O_WRONLY | O_APPEND, log);
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  // Four bytes fit in the pipe's buffer, so this doesn't block. Closing the write end next lets
  // the copy meet the end of the data instead of waiting for more.
  ASSERT_EQ(::write(p[1], "tail", 4), 4);
  ::close(p[1]);
  // Takes over p[0] and closes it when the test ends; the null callback means that nothing is
  // logged.
  LocalFile pipe_in(p[0], "pipe", 0, "vfs-localfs", nullptr);
  r = CopyContents(*app, pipe_in);
  EXPECT_TRUE(r.err.ok()) << r.err.message();
  EXPECT_EQ(r.n, 4);
  (void)app->Close();
  EXPECT_EQ(testing::ReadFile(dir / "dst"), data + "tail");
}

TEST(LocalDirReaderTest, LinksAndLogging) {
  TempDir dir;
  WriteFile(dir / "d/sub/x", "x");
  WriteFile(dir / "d/file.txt", "12345");
  ASSERT_EQ(::symlink((dir / "d/missing").c_str(), (dir / "d/dangling").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "d/sub").c_str(), (dir / "d/dirlink").c_str()), 0);
  // The first entry is the access time, the second the modification time that dirlink must show.
  // Set after sub/x was written, since creating a file in sub would change its time again.
  const timespec times[2] = {{1200000000, 0}, {1300000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "d/sub").c_str(), times, 0), 0);

  LogRecorder log;
  auto r = NewLocalFsDirReader(log.Callback(), dir / "d/");
  ASSERT_TRUE(r.has_value());
  // sub, file.txt, dangling and dirlink; x lies one level down and is not listed.
  EXPECT_EQ((*r)->Count(), 4);
  std::map<std::string, FileInfo> byname;
  for (const auto& fi : (*r)->ListAll()) byname[fi.Name()] = fi;
  EXPECT_FALSE(byname["dangling"].IsDir());
  EXPECT_EQ(byname["dangling"].Size(), 0);
  EXPECT_TRUE(byname["dirlink"].IsDir());
  EXPECT_EQ(byname["dirlink"].ModTime(), Time(std::chrono::seconds(1300000000)));
  EXPECT_EQ(byname["file.txt"].Size(), 5);
  EXPECT_TRUE(byname["sub"].IsDir());
  EXPECT_TRUE(log.Has("NewLocalFsDirReader", "read", scribbet::SeverityDebug));
  // The slash at the end of the given path is gone.
  EXPECT_EQ(log.Lines()[0].Field("path"), dir / "d");

  (*r)->RemoveFromList({"*.txt"});
  EXPECT_EQ((*r)->Count(), 3);
  (*r)->RemoveFromList({"["});
  // "[" is a malformed pattern: it matches nothing and removes nothing.
  EXPECT_EQ((*r)->Count(), 3);

  // A reader without a parent logs nothing.
  auto quiet = NewLocalFsDirReader(nullptr, dir / "d");
  ASSERT_TRUE(quiet.has_value());
  (*quiet)->Sort(DirSortDirsFirst, DirSortAsc);
  // The link counts as a directory because of its target. Sorted by name alone, "dangling" would
  // come first.
  EXPECT_EQ((*quiet)->ListAll()[0].Name(), "dirlink");
  (void)(*quiet)->List(0, 1);

  auto failed = NewLocalFsDirReader(log.Callback(), dir / "nope");
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(log.Has("NewLocalFsDirReader", "nakku.BufferedReadDir", scribbet::SeverityError));
}

}  // namespace
}  // namespace kavel::localfs
