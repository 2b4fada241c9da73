/*
 * Tests the in-memory reader on a fixed list of three entries: first the page limits, then a chain
 * of changes whose log records are compared one by one. The order of calls in the second test
 * matters, since its checks index the records by position.
 */
#include "kavel/kavel/cached_dir_reader.h"

#include <gtest/gtest.h>

namespace kavel {
namespace {

struct Logged {
  std::string op, step;
  Time start;
  std::vector<std::pair<std::string, std::string>> kvs;
};

// Holds a reference to out, so the vector must outlive the reader that logs into it.
LogCB Recorder(std::vector<Logged>& out) {
  return [&out](scribbet::Severity sev, std::string_view svc, std::string_view op, std::string_view step,
                const base::Error&, Time start, int64_t, int64_t, std::span<const LogKV> kvs) {
    EXPECT_EQ(sev, scribbet::SeverityDebug);
    EXPECT_EQ(svc, "vfs-test-dir");
    Logged l{std::string(op), std::string(step), start, {}};
    for (const auto& kv : kvs) l.kvs.emplace_back(kv.Key, LogValueText(kv.Value));
    out.push_back(std::move(l));
  };
}

std::vector<FileInfo> Three() {
  return {NewFileInfo("a.tmp", false, 1, {}), NewFileInfo("b", true, 2, {}),
          NewFileInfo("c.tmp", false, 3, {})};
}

TEST(CachedDirReaderTest, Paging) {
  CachedDirReader r("vfs-test-dir", nullptr, Three());
  EXPECT_EQ(r.Count(), 3);
  // Offsets at or past the end give an empty page, not an error.
  EXPECT_TRUE(r.List(5, 1)->empty());
  EXPECT_TRUE(r.List(3, 0)->empty());
  // A negative offset counts as 0, and a count of 0 takes all that is left.
  EXPECT_EQ(r.List(-2, 0)->size(), 3u);
  EXPECT_EQ(r.List(1, 0)->size(), 2u);
  auto page = r.List(1, 1);
  ASSERT_EQ(page->size(), 1u);
  EXPECT_EQ((*page)[0].Name(), "b");
  EXPECT_EQ(r.List(2, 100)->size(), 1u);
  EXPECT_EQ(r.SvcName(), "vfs-test-dir");
}

TEST(CachedDirReaderTest, RemoveFromListAndLogs) {
  std::vector<Logged> log;
  CachedDirReader r("vfs-test-dir", Recorder(log), Three());
  // "[" is malformed: it removes nothing and is still logged, with count 0.
  r.RemoveFromList({"["});
  EXPECT_EQ(r.Count(), 3);
  r.RemoveFromList({"*.tmp"});
  EXPECT_EQ(r.Count(), 1);
  // "b" alone is left, so the list is now b, d, e and descending order puts "e" first.
  r.AddToList({NewFileInfo("d", false, 0, {}), NewFileInfo("e", false, 0, {})});
  r.Sort(DirSortName, DirSortDesc);
  EXPECT_EQ(r.ListAll()[0].Name(), "e");
  (void)r.List(-1, 2);
  // Two removals, one addition, one sort, ListAll and List make six; the Count calls leave no
  // record.
  ASSERT_EQ(log.size(), 6u);
  EXPECT_EQ(log[0].op, "RemoveFromList");
  EXPECT_EQ(log[0].kvs[0], (std::pair<std::string, std::string>{"count", "0"}));
  EXPECT_EQ(log[1].kvs[0].second, "2");
  // Operations that change the list carry a start time; ListAll, checked below, passes an empty
  // one.
  EXPECT_NE(log[1].start, Time{});
  EXPECT_EQ(log[2].op, "AddToList");
  EXPECT_EQ(log[2].step, "added");
  EXPECT_EQ(log[2].kvs[0].second, "2");
  EXPECT_EQ(log[3].op, "Sort");
  EXPECT_EQ(log[3].step, "sorted");
  EXPECT_EQ(log[3].kvs[0].second, "3");
  EXPECT_EQ(log[4].op, "ListAll");
  EXPECT_EQ(log[4].step, "cache");
  EXPECT_EQ(log[4].start, Time{});
  EXPECT_EQ(log[5].op, "List");
  EXPECT_EQ(log[5].step, "skip");
  // The offset is logged as given, -1, although the page starts at 0.
  EXPECT_EQ(log[5].kvs, (std::vector<std::pair<std::string, std::string>>{{"skip", "-1"}, {"limit", "2"}}));
}

}  // namespace
}  // namespace kavel
