/*
 * Checks the pipe from both ends: blocking, closing, error passing, ring reuse and giving file
 * space back. Reads and writes wait for each other, so tests in which one side must block run it
 * on a second thread, and a future still not ready after some milliseconds shows that a call is
 * waiting. The writer's close returns only once the reader is closed, which fixes the order of the
 * closes and joins at the end of a test. Whether the temporary file is gone is judged by counting
 * this process's descriptors in the pipe folder against the count at the start.
 */
#include "kavel/pipedfile/pipe.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "kavel/pipedfile/transfer.h"

namespace kavel::pipedfile {
namespace {

using namespace std::chrono_literals;

// The span points at the caller's characters and owns nothing, so they must live until the write
// returns.
std::span<const uint8_t> B(std::string_view s) {
  return AsBytes(s);
}

// Open descriptors of this process that point into the private pipe folder.
std::vector<std::string> PipeFds() {
  std::vector<std::string> out;
  auto dir = PipeDir();
  if (!dir) return out;
  DIR* d = opendir("/proc/self/fd");
  while (dirent* e = readdir(d)) {
    char link[512];
    const std::string p = std::string("/proc/self/fd/") + e->d_name;
    const ssize_t n = readlink(p.c_str(), link, sizeof link - 1);
    // readlink adds no terminator, so the length n bounds the view. Only the start is compared,
    // because the link of a file without a name goes on after the folder with a file part and a
    // "(deleted)" mark.
    if (n > 0 && std::string_view(link, size_t(n)).starts_with(*dir)) out.push_back(p);
  }
  closedir(d);
  return out;
}

std::span<uint8_t> Span(std::string& s) {
  return {reinterpret_cast<uint8_t*>(s.data()), s.size()};
}

// Makes a single Read and drops its error. One call is enough because the pipe waits for all n
// bytes; a shorter string means the writer closed early or the read failed.
std::string ReadN(PipeReader& r, size_t n) {
  std::string s(n, '\0');
  IOResult res = r.Read({reinterpret_cast<uint8_t*>(s.data()), n});
  s.resize(res.n);
  return s;
}

TEST(PipeTest, PrivateAnonymousFileGoneAfterClose) {
  const size_t before = PipeFds().size();
  auto ends = NewPipe();
  ASSERT_TRUE(ends) << ends.error().message();
  auto fds = PipeFds();
  // One descriptor more, not two: both ends share the one in PipeState.
  ASSERT_EQ(fds.size(), before + 1);
  struct stat st;
  ASSERT_EQ(stat(fds.back().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_nlink, 0u);  // no name anywhere
  struct stat dst;
  ASSERT_EQ(lstat(PipeDir()->c_str(), &dst), 0);
  EXPECT_EQ(dst.st_mode & 0777, 0700u);

  // The reader goes first. On a single thread, the writer's Close would otherwise wait forever for
  // a reader that nobody closes.
  ASSERT_TRUE(ends->reader->Close());
  ASSERT_TRUE(ends->writer->Close());
  EXPECT_EQ(PipeFds().size(), before);
}

TEST(PipeTest, DroppedEndsReleaseTheFile) {
  const size_t before = PipeFds().size();
  {
    auto ends = NewPipe();
    // Both ends are destroyed here without a Close. Unlike Close, the writer's destructor does not
    // wait for the reader, so this cannot hang.
    ASSERT_TRUE(ends);
  }
  EXPECT_EQ(PipeFds().size(), before);
}

TEST(PipeTest, StreamsAcrossThreads) {
  auto ends = NewPipe();
  ASSERT_TRUE(ends);
  std::string data(3 * 1024 * 1024 + 17, '\0');
  // i * 7 alone repeats every 256 bytes. Adding i / 1000 shifts the pattern as it goes on, so a
  // block that lands at a wrong offset is more likely to show.
  for (size_t i = 0; i < data.size(); ++i) data[i] = char(i * 7 + i / 1000);
  std::thread writer([&] {
    for (size_t off = 0; off < data.size(); off += 10007) {
      IOResult w = ends->writer->Write(B(std::string_view(data).substr(off, 10007)));
      ASSERT_TRUE(w.err.ok()) << w.err.message();
    }
    ASSERT_TRUE(ends->writer->Close());
  });
  std::string got;
  char buf[65536];
  for (;;) {
    IOResult r = ends->reader->Read({reinterpret_cast<uint8_t*>(buf), sizeof buf});
    // Append before looking at the error, since the last bytes can come together with the end:
    // 3145745 bytes are 48 full buffers of 65536 and 17 more, and that short read also carries
    // ErrEOF.
    got.append(buf, r.n);
    if (r.eof()) break;
    ASSERT_TRUE(r.err.ok()) << r.err.message();
  }
  EXPECT_TRUE(got == data);
  // Must come before the join, as the writer thread sits in Close until the reader is closed.
  ASSERT_TRUE(ends->reader->Close());
  writer.join();
}

TEST(PipeTest, PositionedWritesAndReads) {
  auto ends = NewPipe();
  ASSERT_TRUE(ends);
  auto reader = std::async(std::launch::async, [&] { return ReadN(*ends->reader, 10); });
  // The second half first: the reader waits for the gap to close.
  ASSERT_TRUE(ends->writer->WriteAt(B("56789"), 5).err.ok());
  ASSERT_EQ(reader.wait_for(50ms), std::future_status::timeout);
  // This joins 0-5 with the waiting 5-10 into one range, so the gap-free end jumps from 0 to 10
  // and the read of 10 bytes wakes.
  ASSERT_TRUE(ends->writer->WriteAt(B("01234"), 0).err.ok());
  EXPECT_EQ(reader.get(), "0123456789");
  // Bytes already written are read again at any position.
  std::string back(3, '\0');
  IOResult r = ends->reader->ReadAt({reinterpret_cast<uint8_t*>(back.data()), 3}, 2);
  EXPECT_TRUE(r.err.ok());
  EXPECT_EQ(back, "234");
  EXPECT_TRUE(ends->reader->Close());
  EXPECT_TRUE(ends->writer->Close());
}

TEST(PipeTest, WriterRunsOneWriteAheadOfTheReader) {
  auto ends = NewPipe();
  ASSERT_TRUE(ends);
  // Nobody has asked for anything yet: the first write waits.
  auto w1 = std::async(std::launch::async, [&] { return ends->writer->Write(B("abcdefgh")); });
  ASSERT_EQ(w1.wait_for(50ms), std::future_status::timeout);
  EXPECT_EQ(ReadN(*ends->reader, 4), "abcd");
  EXPECT_EQ(w1.get().n, 8u);
  // The reader's 4 bytes are covered, so the next write waits for the reader again.
  auto w2 = std::async(std::launch::async, [&] { return ends->writer->Write(B("ijkl")); });
  ASSERT_EQ(w2.wait_for(50ms), std::future_status::timeout);
  EXPECT_EQ(ReadN(*ends->reader, 4), "efgh");
  // That read asked up to 8, which is just where the written bytes end. A write goes on only when
  // the reader wants more than that, so it takes the next read, asking up to 10, to free it.
  ASSERT_EQ(w2.wait_for(50ms), std::future_status::timeout);
  EXPECT_EQ(ReadN(*ends->reader, 2), "ij");
  EXPECT_EQ(w2.get().n, 4u);
  EXPECT_TRUE(ends->reader->Close());
  EXPECT_TRUE(ends->writer->Close());
}

TEST(PipeTest, CloseErrorsReachTheOtherSide) {
  const base::Error boom("download failed");
  {
    // The writer's error comes after the bytes written before it.
    auto ends = NewPipe();
    ASSERT_TRUE(ends);
    auto reader = std::async(std::launch::async, [&] {
      std::string s(10, '\0');
      // make_pair takes s by reference and copies it in its own body, after both arguments are
      // evaluated, so the copy holds what Read stored.
      return std::make_pair(ends->reader->Read({reinterpret_cast<uint8_t*>(s.data()), 10}), s);
    });
    ASSERT_TRUE(ends->writer->Write(B("abc")).err.ok());
    auto closer = std::async(std::launch::async, [&] { return ends->writer->CloseWithError(boom); });
    auto [r, s] = reader.get();
    EXPECT_EQ(r.n, 3u);
    EXPECT_TRUE(r.err.Is(boom));
    EXPECT_EQ(s.substr(0, 3), "abc");
    // The writer's close waits for the reader's.
    ASSERT_EQ(closer.wait_for(50ms), std::future_status::timeout);
    EXPECT_TRUE(ends->reader->Close());
    EXPECT_TRUE(closer.get());
  }
  {
    // A reader closed without an error: the writer sees end of data.
    auto ends = NewPipe();
    ASSERT_TRUE(ends);
    EXPECT_TRUE(ends->reader->Close());
    // Nothing was ever read, yet this does not block: a closed reader ends the writer's wait too.
    EXPECT_TRUE(ends->writer->Write(B("x")).eof());
    EXPECT_TRUE(ends->writer->Close());
    EXPECT_TRUE(ends->writer->ReaderError().ok());
  }
  {
    // A reader closed with an error: the writer's writes fail with it, and its close hands it out.
    auto ends = NewPipe();
    ASSERT_TRUE(ends);
    EXPECT_TRUE(ends->reader->CloseWithError(boom));
    EXPECT_TRUE(ends->writer->Write(B("x")).err.Is(boom));
    EXPECT_TRUE(ends->writer->Close());
    EXPECT_TRUE(ends->writer->ReaderError().Is(boom));
  }
}

TEST(PipeTest, RingReusesItsFile) {
  constexpr int64_t kRing = 64 * 1024;
  auto ends = NewPipe(kRing);
  ASSERT_TRUE(ends);
  std::string data(1024 * 1024 + 333, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = char(i * 13 + i / 999);
  std::thread writer([&] {
    // Each full write is larger than the ring and is split. The first places 65536 bytes, and its
    // other 34464 wait until the reader, 63000 bytes in, asks up to 70000.
    for (size_t off = 0; off < data.size(); off += 100000) {
      IOResult w = ends->writer->Write(B(std::string_view(data).substr(off, 100000)));
      ASSERT_TRUE(w.err.ok()) << w.err.message();
    }
    EXPECT_TRUE(ends->writer->Close());
  });
  std::string got;
  char buf[7000];
  for (;;) {
    IOResult r = ends->reader->Read({reinterpret_cast<uint8_t*>(buf), sizeof buf});
    got.append(buf, r.n);
    if (r.eof()) break;
    ASSERT_TRUE(r.err.ok()) << r.err.message();
  }
  EXPECT_TRUE(got == data);
  // The file never grew past the ring.
  struct stat st;
  // Done while the reader is still open, because the file is released once both sides are closed.
  for (const std::string& fd : PipeFds()) {
    ASSERT_EQ(stat(fd.c_str(), &st), 0);
    EXPECT_LE(st.st_size, kRing);
  }
  // A positioned read would need bytes the ring no longer holds.
  uint8_t b[1];
  EXPECT_TRUE(ends->reader->ReadAt(b, 0).err.Is(ErrPipeSequential));
  EXPECT_TRUE(ends->reader->Close());
  writer.join();
}

// Writes far ahead of the reader, out of order and rewritten, still arrive as written.
TEST(PipeTest, RingTakesPositionedWrites) {
  constexpr int64_t kRing = 64 * 1024;
  auto ends = NewPipe(kRing);
  ASSERT_TRUE(ends);
  std::string data(400000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = char(i * 7 + i / 777);
  auto reader = std::async(std::launch::async, [&] {
    std::string got;
    char buf[7000];
    for (;;) {
      IOResult r = ends->reader->Read({reinterpret_cast<uint8_t*>(buf), sizeof buf});
      got.append(buf, r.n);
      if (!r.err.ok()) {
        // The main thread's Close on the writer waits for this one, and it calls get() only
        // afterwards, so closing later than here would deadlock.
        EXPECT_TRUE(ends->reader->Close());
        return got;
      }
    }
  });
  auto at = [&](size_t from, size_t to) { return B(std::string_view(data).substr(from, to - from)); };
  // Offset 200000 is past the gap-free end (0) and beyond the ring's 65536 bytes, so these bytes
  // go to the spill area instead of waiting for room.
  ASSERT_TRUE(ends->writer->WriteAt(at(200000, 300000), 200000).err.ok());
  ASSERT_TRUE(ends->writer->WriteAt(at(100000, 200000), 100000).err.ok());
  // A rewrite of spilled bytes before the reader gets there: the newer bytes count.
  std::string expect = data;
  for (size_t i = 250000; i < 260000; ++i) expect[i] = 'R';
  ASSERT_TRUE(ends->writer->WriteAt(B(std::string(10000, 'R')), 250000).err.ok());
  ASSERT_EQ(reader.wait_for(20ms), std::future_status::timeout);  // the gap at 0 holds it
  // Continues the gap-free bytes, so it goes through the ring in pieces. Once 100000 is reached,
  // the spilled ranges join on and the gap-free end becomes 300000.
  ASSERT_TRUE(ends->writer->WriteAt(at(0, 100000), 0).err.ok());
  ASSERT_TRUE(ends->writer->WriteAt(at(300000, 400000), 300000).err.ok());
  ASSERT_TRUE(ends->writer->Close());
  const std::string got = reader.get();
  EXPECT_EQ(got.size(), expect.size());
  EXPECT_TRUE(got == expect);
}

TEST(PipeTest, SequentialReaderGivesSpaceBack) {
  auto ends = NewPipe();
  ASSERT_TRUE(ends);
  ends->reader->DiscardConsumed();
  ends->reader->SetReadAhead(1 << 20);
  const std::string chunk(1 << 20, 'z');
  std::thread writer([&] {
    for (int i = 0; i < 24; ++i) ASSERT_TRUE(ends->writer->Write(B(chunk)).err.ok());
    EXPECT_TRUE(ends->writer->Close());
  });
  std::string buf(1 << 20, '\0');
  int64_t total = 0;
  for (;;) {
    IOResult r = ends->reader->Read(Span(buf));
    // The 24 full reads carry no error, even the last; the end comes as a separate read of 0
    // bytes.
    total += int64_t(r.n);
    if (!r.err.ok()) {
      EXPECT_TRUE(r.eof()) << r.err.message();
      break;
    }
  }
  EXPECT_EQ(total, 24 << 20);
  struct stat st;
  for (const std::string& fd : PipeFds()) {
    ASSERT_EQ(stat(fd.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 24 << 20);
    // st_blocks counts units of 512 bytes. Holes keep the file's size but free its blocks, and
    // whole units were punched at 8, 16 and 24 MiB, so the temporary folder must be on a file
    // system that supports holes.
    EXPECT_LE(st.st_blocks * 512, 10 << 20) << "space behind the reader was not given back";
  }
  uint8_t b[1];
  EXPECT_TRUE(ends->reader->ReadAt(b, 0).err.Is(ErrPipeSequential));
  EXPECT_TRUE(ends->reader->Close());
  writer.join();
}

TEST(PipeTest, ReadAheadLetsTheWriterRunAhead) {
  auto ends = NewPipe();
  ASSERT_TRUE(ends);
  ends->reader->SetReadAhead(100);
  // The limit of 104 stays after this read returns, since the wanted end never moves back; the
  // tenth write starts at 90 and still passes.
  auto reader = std::async(std::launch::async, [&] { return ReadN(*ends->reader, 4); });
  // One request of 4 bytes lets the writer go on to 104 bytes without waiting.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(ends->writer->Write(B("0123456789")).err.ok());
  EXPECT_EQ(reader.get(), "0123");
  auto w = std::async(std::launch::async, [&] { return ends->writer->Write(B("0123456789")); });
  EXPECT_EQ(w.get().n, 10u);  // 100 < 104
  auto blocked = std::async(std::launch::async, [&] { return ends->writer->Write(B("x")); });
  ASSERT_EQ(blocked.wait_for(50ms), std::future_status::timeout);  // 110 >= 104
  EXPECT_EQ(ReadN(*ends->reader, 4), "4567");                      // asks up to 108: still covered
  ASSERT_EQ(blocked.wait_for(50ms), std::future_status::timeout);
  EXPECT_EQ(ReadN(*ends->reader, 10), "8901234567");  // asks up to 118
  EXPECT_EQ(blocked.get().n, 1u);
  EXPECT_TRUE(ends->reader->Close());
  EXPECT_TRUE(ends->writer->Close());
}

TEST(PipeTest, AbandonedTransferStopsItsTask) {
  const size_t before = PipeFds().size();
  TransferGroup group;
  std::atomic<bool> ended{false};
  base::Error outcome;
  {
    auto ends = NewPipe();
    ASSERT_TRUE(ends);
    // Takes the shared state before the writer is moved out of ends below.
    auto t = std::make_shared<Transfer>(ends->writer->state());
    group.Add(t);
    std::shared_ptr<PipeWriter> w(std::move(ends->writer));
    // A task stuck writing into a pipe nobody reads.
    t->Start([w, &ended, &outcome] {
      outcome = w->Write(AsBytes("never read")).err;
      // Waits for a reader that nobody closes, so the task can finish only if the shutdown ends
      // the reader's side as well.
      EXPECT_TRUE(w->CloseWithError(outcome));
      // Set last: the test reads this flag before outcome, so seeing true also makes the stored
      // outcome visible to it.
      ended = true;
    });
    // The reader is held elsewhere and never closed (as by a caller that forgot the file).
    auto leaked = std::shared_ptr<PipeReader>(std::move(ends->reader));
    EXPECT_EQ(group.Size(), 1u);
    group.Shutdown();
    EXPECT_TRUE(ended);
    EXPECT_TRUE(outcome.Is(ErrFileSystemClosed)) << outcome.message();
  }
  EXPECT_EQ(PipeFds().size(), before);
}

}  // namespace
}  // namespace kavel::pipedfile
