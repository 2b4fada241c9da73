/*
 * Runs the pipe-backed File against real pipes and real task threads, with lambdas playing the
 * back-end's download and upload. FakeFS records what the file logs, so a test can check the step
 * and severity as well as the returned error. OpenReading and OpenWriting start the task at once,
 * while OpenHeld leaves that to the file. Strings filled by a task are read only after Close or
 * the file's destructor has joined it, which is what makes reading them without a lock correct.
 */
#include "kavel/pipedfile/piped_file.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "kavel/kavel/base_fs.h"

namespace kavel::pipedfile {
namespace {

using namespace std::chrono_literals;

struct LogLine {
  // The number behind the scribbet severity: the tests expect 2 for a normal close and 5 for a
  // failure.
  int sev;
  std::string op, step;
  base::Error err;
  // In the order logged. For file.Close that is path, bytesRead, bytesWritten, so kv[2] is the
  // written count.
  std::vector<std::string> kv;  // "key=value"
};

// A file system that records its log lines and answers Stat with what the test sets.
class FakeFS : public BaseFS {
 public:
  FakeFS() {
    // The arguments are views and references, so the callback copies them into strings that can
    // still be read after the log call has returned.
    SetLogCB([this](scribbet::Severity sev, std::string_view, std::string_view op, std::string_view step,
                    const base::Error& err, Time, int64_t, int64_t, std::span<const LogKV> kvs) {
      LogLine l{int(sev), std::string(op), std::string(step), err, {}};
      for (const auto& kv : kvs) l.kv.push_back(kv.Key + "=" + LogValueText(kv.Value));
      std::lock_guard lk(mu);
      lines.push_back(std::move(l));
    });
  }
  std::string SvcName() override { return "vfs-fake"; }
  base::Result<DirReaderPtr> ReadDir(ContextRef, std::string_view) override {
    return base::Fail(ErrNotSupportedByVFS);
  }
  base::Status RemoveAll(ContextRef, std::string_view) override { return base::Fail(ErrNotSupportedByVFS); }
  base::Result<int64_t> TreeSize(ContextRef, std::string_view) override {
    return base::Fail(ErrNotSupportedByVFS);
  }
  // Fails with a message of its own, so a test can tell that the answer came from here. A context
  // without a deadline is recorded as 0s, which the deadline test's lower bound rejects.
  base::Result<FileInfo> Stat(ContextRef ctx, std::string_view path) override {
    stat_path = std::string(path);
    stat_remaining = ctx->Remaining().value_or(0s);
    return base::Fail(base::Error("stat answered"));
  }

  std::vector<LogLine> Lines() {
    std::lock_guard lk(mu);
    return lines;
  }
  // A blank line with sev 0 when nothing has been logged yet.
  LogLine Last() {
    std::lock_guard lk(mu);
    return lines.empty() ? LogLine{} : lines.back();
  }

  // Guards lines only. stat_path and stat_remaining are written by Stat on the thread that calls
  // it, which is the test's own.
  std::mutex mu;
  std::vector<LogLine> lines;
  std::string stat_path;
  base::Clock::duration stat_remaining{};
};

// The task's pipe end is shared with the task's lambda, and transfer with the file. Once Close has
// joined the task, destroying the copy kept here finds no thread left to join.
struct Opened {
  std::unique_ptr<File> file;
  std::shared_ptr<PipeWriter> task_writer;  // the back-end's end, for reading files
  std::shared_ptr<PipeReader> task_reader;  // the back-end's end, for writing files
  TransferPtr transfer;
};

// A reading file whose download task delivers content and then closes with outcome.
Opened OpenReading(const std::shared_ptr<FakeFS>& fs, std::string content, base::Error outcome,
                   int64_t offset = 0) {
  auto ends = NewPipe();
  EXPECT_TRUE(ends);
  Opened o;
  o.task_writer = std::move(ends->writer);
  o.transfer = std::make_shared<Transfer>(o.task_writer->state());
  // The lambda captures the pipe end and not the Transfer: the last reference could otherwise be
  // dropped on the task's own thread, whose destructor would then try to join itself.
  o.transfer->Start([w = o.task_writer, content = std::move(content), outcome] {
    IOResult r = w->Write(AsBytes(content));
    // A write that was cut short passes on its own error; outcome is used only when all of content
    // went in.
    EXPECT_TRUE(w->CloseWithError(!r.err.ok() ? r.err : outcome));
  });
  // held is left unset, so this File uses its pipe from the first call.
  o.file = std::make_unique<File>(FileFields{std::chrono::system_clock::now(), "/bucket/a.txt",
                                             std::move(ends->reader), nullptr, offset, fs, o.transfer});
  return o;
}

// A writing file whose upload task collects the content into *sink and closes with outcome.
Opened OpenWriting(const std::shared_ptr<FakeFS>& fs, std::string* sink, base::Error outcome) {
  auto ends = NewPipe();
  EXPECT_TRUE(ends);
  Opened o;
  o.task_reader = std::move(ends->reader);
  o.transfer = std::make_shared<Transfer>(o.task_reader->state());
  o.transfer->Start([r = o.task_reader, sink, outcome] {
    auto all = ReadAll(*r);
    // A read that ended in an error leaves *sink as it was.
    if (all) *sink = *all;
    // File::Close picks this error up through ReaderError once it has joined the task.
    EXPECT_TRUE(r->CloseWithError(all ? outcome : all.error()));
  });
  o.file = std::make_unique<File>(FileFields{std::chrono::system_clock::now(), "/bucket/b.txt", nullptr,
                                             std::move(ends->writer), 0, fs, o.transfer});
  return o;
}

TEST(PipedFileTest, ReadsToEndThenCloses) {
  auto fs = std::make_shared<FakeFS>();
  Opened o = OpenReading(fs, "hello world", {});
  auto all = ReadAll(*o.file);
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, "hello world");
  EXPECT_EQ(o.file->BytesRead(), 11);
  ASSERT_TRUE(o.file->Close());
  LogLine l = fs->Last();
  EXPECT_EQ(l.op, "file.Close");
  EXPECT_EQ(l.step, "reader.Close");
  EXPECT_EQ(l.sev, 2);
  EXPECT_EQ(l.kv, (std::vector<std::string>{"path=/bucket/a.txt", "bytesRead=11", "bytesWritten=0"}));
  // closed_ is set at the start of the first Close, so a second one is refused whatever the first
  // returned.
  EXPECT_TRUE(o.file->Close().error().Is(ErrClosed));
}

// The refusal comes from the missing pipe end, before a pipe is touched, so both files still close
// normally. The reading file closes with its one byte unread, which does not count as a failure.
TEST(PipedFileTest, WrongDirectionRefused) {
  auto fs = std::make_shared<FakeFS>();
  std::string sink;
  Opened w = OpenWriting(fs, &sink, {});
  uint8_t buf[4];
  EXPECT_EQ(w.file->Read(buf).err.message(), "unable to read from this cloud file");
  EXPECT_EQ(w.file->ReadAt(buf, 0).err.message(), "unable to read from this cloud file");
  Opened r = OpenReading(fs, "x", {});
  EXPECT_EQ(r.file->Write(AsBytes("x")).err.message(), "unable to write to this cloud file");
  EXPECT_EQ(r.file->WriteAt(AsBytes("x"), 0).err.message(), "unable to write to this cloud file");
  EXPECT_TRUE(w.file->Close());
  EXPECT_TRUE(r.file->Close());
}

// Seek moves nothing. It accepts only the position the file was opened at, here 1000, counted from
// the start.
TEST(PipedFileTest, SeekOnlyToTheStartOffset) {
  auto fs = std::make_shared<FakeFS>();
  Opened r = OpenReading(fs, "abc", {}, 1000);
  auto ok = r.file->Seek(1000, SeekStart);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 1000);
  EXPECT_EQ(fs->Last().step, "ok");
  EXPECT_TRUE(r.file->Seek(0, SeekStart).error().Is(ErrOpNotSupported));
  // The right number with the wrong whence is refused too.
  EXPECT_TRUE(r.file->Seek(1000, SeekCurrent).error().Is(ErrOpNotSupported));
  LogLine l = fs->Last();
  EXPECT_EQ(l.sev, 5);
  EXPECT_EQ(l.step, "fail");
  std::string sink;
  Opened w = OpenWriting(fs, &sink, {});
  // A writing file's offset is 0, so this position would match; it is refused because the file has
  // no reader.
  EXPECT_TRUE(w.file->Seek(0, SeekStart).error().Is(ErrOpNotSupported));
  EXPECT_TRUE(r.file->Close());
  EXPECT_TRUE(w.file->Close());
}

TEST(PipedFileTest, UploadOutcomeReturnedByClose) {
  auto fs = std::make_shared<FakeFS>();
  std::string sink;
  {
    Opened w = OpenWriting(fs, &sink, {});
    ASSERT_TRUE(w.file->Write(AsBytes("part one, ")).err.ok());
    ASSERT_TRUE(w.file->Write(AsBytes("part two")).err.ok());
    ASSERT_TRUE(w.file->Close());
    EXPECT_EQ(sink, "part one, part two");
    EXPECT_EQ(fs->Last().step, "writer.Close");
    // 10 bytes and 8 bytes make 18.
    EXPECT_EQ(fs->Last().kv[2], "bytesWritten=18");
  }
  {
    const base::Error failed("upload refused");
    Opened w = OpenWriting(fs, &sink, failed);
    // The write succeeds because the task closes its side only after reading to the end; the
    // refusal can reach the caller only through Close.
    ASSERT_TRUE(w.file->Write(AsBytes("data")).err.ok());
    auto st = w.file->Close();
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(failed));
    LogLine l = fs->Last();
    EXPECT_EQ(l.step, "upload");
    EXPECT_EQ(l.sev, 5);
    EXPECT_TRUE(l.err.Is(failed));
  }
}

TEST(PipedFileTest, FailedDownloadAfterItsBytes) {
  auto fs = std::make_shared<FakeFS>();
  const base::Error lost("connection lost");
  Opened r = OpenReading(fs, "partial", lost);
  std::string buf(100, '\0');
  // The buffer has room for 100 bytes but 7 arrive, so one result carries both the bytes and the
  // error that ended them. BytesRead counts those 7 despite the error.
  IOResult res = r.file->Read({reinterpret_cast<uint8_t*>(buf.data()), buf.size()});
  EXPECT_EQ(res.n, 7u);
  EXPECT_TRUE(res.err.Is(lost));
  EXPECT_EQ(buf.substr(0, 7), "partial");
  EXPECT_EQ(r.file->BytesRead(), 7);
  // The lost connection was already reported by Read; Close answers only for closing the reader.
  EXPECT_TRUE(r.file->Close());
}

TEST(PipedFileTest, EarlyCloseStopsTheDownload) {
  auto fs = std::make_shared<FakeFS>();
  // 10 << 20 is 10485760 bytes, of which the test takes 10. The Transfer has no cancel function,
  // so closing the reader is what must end the task's write; otherwise the join inside Close would
  // hang.
  Opened r = OpenReading(fs, std::string(10 << 20, 'x'), {});
  uint8_t buf[10];
  ASSERT_TRUE(r.file->Read(buf).err.ok());
  // Close returns none and the task has ended (Close joined it).
  EXPECT_TRUE(r.file->Close());
}

TEST(PipedFileTest, StatUsesA30SecondDeadline) {
  auto fs = std::make_shared<FakeFS>();
  Opened r = OpenReading(fs, "x", {});
  auto st = r.file->Stat();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "stat answered");
  EXPECT_EQ(fs->stat_path, "/bucket/a.txt");
  // The lower bound leaves 5 seconds for a slow machine.
  EXPECT_GT(fs->stat_remaining, 25s);
  EXPECT_LE(fs->stat_remaining, 30s);
  EXPECT_TRUE(r.file->Close());
}

// A file its caller drops without closing must not let the upload store a partial object.
TEST(PipedFileTest, AbandonedWriteFailsTheUpload) {
  auto fs = std::make_shared<FakeFS>();
  std::string sink = "untouched";
  base::Error seen;
  {
    auto ends = NewPipe();
    ASSERT_TRUE(ends);
    std::shared_ptr<PipeReader> task_reader(std::move(ends->reader));
    auto transfer = std::make_shared<Transfer>(task_reader->state());
    transfer->Start([task_reader, &seen, &sink] {
      auto all = ReadAll(*task_reader);
      if (all) sink = *all;  // only a complete content would be stored
      seen = all ? base::Error() : all.error();
      EXPECT_TRUE(task_reader->CloseWithError(seen));
    });
    // Leaving this scope destroys f unclosed. Its destructor closes the pipe with an error and
    // joins the task, so seen and sink have their final values below.
    File f(FileFields{{}, "/b", nullptr, std::move(ends->writer), 0, fs, transfer});
    ASSERT_TRUE(f.Write(AsBytes("half")).err.ok());
  }
  EXPECT_EQ(sink, "untouched");
  EXPECT_FALSE(seen.ok());
}

// What a writing file that holds its bytes did: stored them at once, or started a task.
struct Held {
  // Exactly one of the two ends up as 1 in each case of the table test, even when nothing was
  // written.
  int puts = 0, starts = 0;
  std::string body;           // what the one request stored, or the task read
  base::Error put_outcome;    // what the one request answers
  std::shared_ptr<PipeReader> task_reader;
  TransferPtr transfer;
};

// The callbacks keep the raw pointer h, so the Held must outlive the file: tests declare it first.
std::unique_ptr<File> OpenHeld(const std::shared_ptr<FakeFS>& fs, size_t limit, Held* h) {
  HeldUpload held;
  held.limit = limit;
  held.put_whole = [h](std::string_view body) -> base::Status {
    // Counted before the outcome is looked at, so a refused request still shows up in puts.
    ++h->puts;
    h->body = std::string(body);
    if (!h->put_outcome.ok()) return base::Fail(h->put_outcome);
    return base::Ok();
  };
  // The two references are the file's own fields, which this fills in.
  held.start = [h](std::unique_ptr<PipeWriter>& writer, TransferPtr& transfer) -> base::Status {
    ++h->starts;
    auto ends = NewPipe();
    if (!ends) return base::Fail(ends.error());
    h->task_reader = std::move(ends->reader);
    transfer = h->transfer = std::make_shared<Transfer>(h->task_reader->state());
    transfer->Start([r = h->task_reader, h] {
      auto all = ReadAll(*r);
      if (all) h->body = *all;
      EXPECT_TRUE(r->CloseWithError(all ? base::Error() : all.error()));
    });
    // Must be set before Ok is returned, since the file writes its held bytes into this pipe right
    // afterwards.
    writer = std::move(ends->writer);
    return base::Ok();
  };
  FileFields f{std::chrono::system_clock::now(), "/bucket/c.txt", nullptr, nullptr, 0, fs, nullptr};
  // Set before the File is built, because its constructor decides from this field whether to hold.
  f.held = std::move(held);
  return std::make_unique<File>(std::move(f));
}

// A few bytes written in order are stored by one request when the file closes, with no task;
// more than the file may hold, or a write out of order, start the task, and the pipe gets
// every byte in its place.
TEST(PipedFileTest, HeldUploadStoresSmallFilesAtOnceAndStreamsTheRest) {
  struct Write {
    int64_t at;  // -1: a sequential write
    std::string bytes;
  };
  struct Case {
    const char* name;
    std::vector<Write> writes;
    std::string stored;
    int puts, starts;
  } cases[] = {
      {"nothing written", {}, "", 1, 0},
      {"a few writes", {{-1, "abc"}, {-1, "def"}}, "abcdef", 1, 0},
      {"exactly the limit", {{-1, "0123456789"}, {10, "abcdef"}}, "0123456789abcdef", 1, 0},
      {"one byte past it", {{-1, "0123456789abcdef"}, {-1, "!"}}, "0123456789abcdef!", 0, 1},
      {"one big write", {{-1, std::string(100, 'x')}}, std::string(100, 'x'), 0, 1},
      {"out of order", {{2, "cd"}, {0, "ab"}}, "abcd", 0, 1},
      {"in order at places, then past the limit", {{0, "ab"}, {2, "cd"}, {4, std::string(13, 'e')}},
       "abcd" + std::string(13, 'e'), 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto fs = std::make_shared<FakeFS>();
    Held h;
    // The limit is 16 bytes. 10 + 6 = 16 is still held, while 4 + 13 = 17 starts the task. A first
    // write at offset 2 starts it at once, as 0 bytes are held and only offset 0 would be in
    // order.
    auto file = OpenHeld(fs, 16, &h);
    size_t written = 0;
    for (const Write& w : c.writes) {
      IOResult r = w.at < 0 ? file->Write(AsBytes(w.bytes)) : file->WriteAt(AsBytes(w.bytes), w.at);
      ASSERT_TRUE(r.err.ok()) << r.err.message();
      EXPECT_EQ(r.n, w.bytes.size());
      written += w.bytes.size();
    }
    ASSERT_TRUE(file->Close());
    EXPECT_EQ(h.body, c.stored);
    EXPECT_EQ(h.puts, c.puts);
    EXPECT_EQ(h.starts, c.starts);
    EXPECT_EQ(fs->Last().step, "writer.Close");
    // Held bytes are counted when they are taken in and not again when they move into the pipe: 16
    // held and 1 streamed give 17.
    EXPECT_EQ(fs->Last().kv[2], "bytesWritten=" + std::to_string(written));
  }
}

// A held file stores nothing unless it is closed, tells Close when its one request failed,
// and stores nothing once its file system is gone.
TEST(PipedFileTest, HeldUploadFailuresStoreNothing) {
  auto fs = std::make_shared<FakeFS>();
  {
    Held h;
    {
      // Destroyed while still holding, this file has neither pipe nor task, and its bytes go with
      // it.
      auto dropped = OpenHeld(fs, 16, &h);
      ASSERT_TRUE(dropped->Write(AsBytes("half")).err.ok());
    }
    EXPECT_EQ(h.puts, 0);
  }
  {
    Held h;
    h.put_outcome = base::Error("upload refused");
    auto file = OpenHeld(fs, 16, &h);
    ASSERT_TRUE(file->Write(AsBytes("data")).err.ok());
    auto st = file->Close();
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(h.put_outcome));
    EXPECT_EQ(fs->Last().step, "upload");
    EXPECT_EQ(fs->Last().sev, 5);
  }
  {
    Held h;
    auto gone = std::make_shared<FakeFS>();
    auto file = OpenHeld(gone, 16, &h);
    ASSERT_TRUE(file->Write(AsBytes("data")).err.ok());
    // Drops the last strong reference. The file has only a weak one, so Close sees it expired and
    // fails before calling put_whole.
    gone.reset();
    auto st = file->Close();
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(ErrFileSystemClosed));
    EXPECT_EQ(h.puts, 0);
  }
}

// A file never closed nor destroyed is ended with the group of its file system.
TEST(PipedFileTest, GroupShutdownEndsLeakedFiles) {
  auto fs = std::make_shared<FakeFS>();
  TransferGroup group;
  Opened r = OpenReading(fs, std::string(4 << 20, 'x'), {});
  group.Add(r.transfer);
  // The 4194304 bytes have no reader, so joining alone would never return; closing the pipe first
  // frees the task.
  group.Shutdown();  // joins the download, stuck on a reader that never reads
  uint8_t buf[4];
  // The file itself is still open here, and its pipe now answers with the group's error. Its
  // destructor abandons the transfer again and finds nothing to join.
  EXPECT_TRUE(r.file->Read(buf).err.Is(ErrFileSystemClosed));
}

}  // namespace
}  // namespace kavel::pipedfile
