/*
 * Checks BaseFS through a back-end that adds only what the compiler demands, so the answers seen
 * are the base's own. One test calls the unsupported operations and compares their errors; the
 * other sends a log call through a stored callback and compares what arrives.
 */
#include "kavel/kavel/base_fs.h"

#include <gtest/gtest.h>

#include <vector>

namespace kavel {
namespace {

// A back-end that overrides only the three operations BaseFS leaves abstract.
class MinimalFS : public BaseFS {
 public:
  // This error differs from the base's default, so the two cannot be confused.
  base::Result<DirReaderPtr> ReadDir(ContextRef, std::string_view) override {
    return base::Fail(ErrNotADirectory);
  }
  base::Status RemoveAll(ContextRef, std::string_view) override { return base::Ok(); }
  base::Result<int64_t> TreeSize(ContextRef, std::string_view) override { return 0; }
};

// The fixed answers come first, then the operations that must refuse.
TEST(BaseFSTest, DefaultsAnswerNotSupported) {
  MinimalFS fs;
  auto ctx = base::Background();
  StringWriter w;
  BytesReader r("x");
  EXPECT_EQ(fs.SvcName(), "vfs-base");
  EXPECT_TRUE(fs.Detach().has_value());
  EXPECT_FALSE(fs.SupportsAppend());
  EXPECT_FALSE(fs.SupportsCombine());

  // A braced list is evaluated in order, so the index in a failure message is the position here,
  // counted from 0: "operation #4" is Stat. Passing fs as its own target is harmless, as the base
  // touches neither side. A new default in BaseFS has to be added to this list by hand.
  std::vector<base::Error> errs = {
      fs.AbsPath("/a").error(),
      fs.AbsPathInTargetFS("/a").error(),
      fs.AbsPathInVFS("/a").error(),
      fs.RelPath("/a").error(),
      fs.Stat(ctx, "/a").error(),
      fs.Lstat(ctx, "/a").error(),
      fs.Mkdir(ctx, "/a").error(),
      fs.MkdirAll(ctx, "/a").error(),
      fs.Rmdir(ctx, "/a").error(),
      fs.Open(ctx, "/a", 0).error(),
      fs.OpenFile(ctx, "/a", OpenWriteOnly).error(),
      fs.Rename(ctx, "/a", "/b").error(),
      fs.Remove(ctx, "/a").error(),
      fs.Symlink(ctx, "/a", "/b").error(),
      fs.Chown(ctx, "/a", 1, 1).error(),
      fs.Chmod(ctx, "/a", 0644).error(),
      fs.Chtimes(ctx, "/a", Time{}, Time{}).error(),
      fs.Truncate(ctx, "/a", 0).error(),
      fs.GetFreeSpace(ctx, "/a").error(),
      fs.StatVFS(ctx, "/a").error(),
      fs.Hash(ctx, "/a", "sha256", 0, 0).error(),
      fs.ImportFile("/tmp/x", "/a").error(),
      fs.ImportFromReader(r, "/a").error(),
      fs.ExportFile("/a", "/tmp/x").error(),
      fs.ExportToWriter("/a", w).error(),
      fs.CopyToVFS("/a", fs, "/b").error(),
      fs.MoveToVFS("/a", fs, "/b").error(),
      fs.ReadDirSorted(ctx, "/", DirSortName, DirSortAsc).error(),
  };
  for (size_t i = 0; i < errs.size(); ++i) {
    // Does not stop at the first mismatch, so one run names every operation that answers wrongly.
    EXPECT_TRUE(errs[i].Is(ErrNotSupportedByVFS)) << "operation #" << i;
  }
  // Pins the exact text, so rewording the message breaks this test.
  EXPECT_EQ(ErrNotSupportedByVFS.message(),
            "this method is not supported by the current virtual file system");
}

TEST(BaseFSTest, LogPassesEverythingToTheStoredCallback) {
  MinimalFS fs;
  // Without a callback, Log does nothing and does not fail.
  fs.Log(scribbet::SeverityError, "svc", "Op", "fail", base::Error("x"), Time{}, 1, 2);

  // Owns its strings and pairs, because the views and the span a callback receives need not
  // outlive the call.
  struct Call {
    scribbet::Severity sev;
    std::string svc, op, step, err;
    Time start;
    int64_t br, bw;
    std::vector<LogKV> kvs;
  };
  std::vector<Call> calls;
  fs.SetLogCB([&](scribbet::Severity sev, std::string_view svc, std::string_view op, std::string_view step,
                  const base::Error& err, Time start, int64_t br, int64_t bw, std::span<const LogKV> kvs) {
    calls.push_back({sev, std::string(svc), std::string(op), std::string(step), err.message(), start, br, bw,
                     std::vector<LogKV>(kvs.begin(), kvs.end())});
  });
  // Taken before the call and compared for equality below, which shows that Log passes the start
  // time on and does not read the clock itself.
  const Time t0 = std::chrono::system_clock::now();
  // The byte counts differ, so swapping read and written would be noticed. The empty error stands
  // for success and arrives with the message "".
  fs.Log(scribbet::SeverityDebug, "vfs-x", "Open", "opened", {}, t0, 3, 4,
         {LKV("name", "/a"), LKV("requiredPerms", std::vector<int>{5, 6}), LKV("count", 7)});
  // One call, not two: what was logged before the callback was set is not kept for later.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].sev, scribbet::SeverityDebug);
  EXPECT_EQ(calls[0].svc, "vfs-x");
  EXPECT_EQ(calls[0].op, "Open");
  EXPECT_EQ(calls[0].step, "opened");
  EXPECT_EQ(calls[0].err, "");
  EXPECT_EQ(calls[0].start, t0);
  EXPECT_EQ(calls[0].br, 3);
  EXPECT_EQ(calls[0].bw, 4);
  // Stops here on a wrong count, as the lines below index the pairs.
  ASSERT_EQ(calls[0].kvs.size(), 3u);
  EXPECT_EQ(LogValueText(calls[0].kvs[0].Value), "/a");
  // A list is written in brackets with spaces between the values, not commas.
  EXPECT_EQ(LogValueText(calls[0].kvs[1].Value), "[5 6]");
  EXPECT_EQ(LogValueText(calls[0].kvs[2].Value), "7");
}

}  // namespace
}  // namespace kavel
