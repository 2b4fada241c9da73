// A full disk: the store runs on a small file system of its own (a tmpfs mounted in a private
// mount namespace, which vanishes with the child process that holds it). While the disk is
// full, writes fail with an error and nothing acknowledged is lost; once space is back, the
// same open store takes writes again, without a restart, and keeps them across a reopen, also
// with the store's report file on the full disk.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/processes.h"
#include "ostrel/engine/test_util.h"

namespace ostrel::engine {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kInsideEnv = "OSTREL_FULL_DISK_DIR";

base::ContextPtr Bg() {
  return base::Background();
}

// Writes zeros to path until the file system is full, then gives back leave bytes.
void Fill(const std::string& path, uint64_t leave) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  const std::string block(64 * 1024, '\0');
  size_t n = block.size();
  while (n > 0) {
    if (::write(fd, block.data(), n) <= 0) n /= 2;
  }
  struct stat st {};
  ASSERT_EQ(::fstat(fd, &st), 0);
  ASSERT_EQ(::ftruncate(fd, std::max<off_t>(0, st.st_size - static_cast<off_t>(leave))), 0);
  ::close(fd);
}

// Runs inside the child, on the small file system.
TEST(FullDisk, TheStoreTakesWritesAgainOnceSpaceIsBack) {
  const char* dir = std::getenv(kInsideEnv);
  if (dir == nullptr) GTEST_SKIP() << "runs inside the namespace FullDisk.OnASmallFileSystem makes";
  struct Case {
    const char* what;
    uint64_t reserve;   // free space below which writes are refused (0: the default)
    uint64_t memtable;  // bytes written before a flush
    uint64_t leave;     // free space left when the disk is filled
    const char* refusal;
    bool report = false;  // the store keeps its own report file in a folder on the same disk
    // The store's folder is renamed while the disk is full (and named back before space comes
    // back): the store's disk is looked at all the same, not the path it was opened at.
    bool moved = false;
  };
  const Case cases[] = {
      {"writes refused before they reach the store", 0, 256 << 10, 0, "no space left on the store's disk"},
      {"a flush finds no space, and the store resumes", 192 << 10, 1 << 20, 512 << 10, "o space left"},
      {"the same with the store's report on the full disk", 192 << 10, 1 << 20, 512 << 10, "o space left",
       true},
      {"the store's folder renamed", 0, 256 << 10, 0, "no space left on the store's disk", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string db = std::string(dir) + "/db-" + std::to_string(c.reserve) +
                           (c.report ? "-report" : "") + (c.moved ? "-moved" : "");
    const std::string renamed = db + "-renamed";
    const std::string filler = std::string(dir) + "/filler";
    auto e = CelerantEngine::New(db, {[&](Options& o) {
                                   o.MemTableSize = c.memtable;
                                   o.FreeSpaceReserve = c.reserve;
                                   if (c.report) o.InfoLogDir = db + "-log";
                                 }});
    ASSERT_TRUE(e) << e.error().message();
    const std::string value(2000, 'v');
    int acked = 0;
    for (; acked < 100; ++acked) ASSERT_TRUE((*e)->Put(Bg(), "k" + std::to_string(acked), value));

    if (c.moved) {
      ASSERT_EQ(::rename(db.c_str(), renamed.c_str()), 0);
    }
    Fill(filler, c.leave);
    // Writes are taken while the reserve lasts, then refused.
    std::string refused;
    for (int i = 0; i < 5000 && refused.empty(); ++i) {
      if (auto put = (*e)->Put(Bg(), "k" + std::to_string(acked), value)) {
        ++acked;
      } else {
        refused = put.error().message();
      }
    }
    ASSERT_FALSE(refused.empty()) << "the full disk took every write";
    EXPECT_NE(refused.find(c.refusal), std::string::npos) << refused;
    // Several writers at once while the disk stays full (jobs recording their runs, sign-ins):
    // none ends the process. Below the reserve each write fails with an error. After a flush
    // that found no space, the store resumes on its own once that flush's file is gone, and may
    // take a write in the room it gave back: such a write is then kept like any other.
    const bool refused_below_reserve = c.reserve == 0;
    bool taken_while_full[4] = {};
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
      writers.emplace_back([&, t] {
        for (int i = 0; i < 20; ++i) {
          const bool taken = static_cast<bool>((*e)->Put(Bg(), "while-full-" + std::to_string(t), value));
          if (refused_below_reserve) {
            EXPECT_FALSE(taken);
          }
          taken_while_full[t] = taken_while_full[t] || taken;
        }
      });
    for (auto& w : writers) w.join();
    const bool deleted = static_cast<bool>((*e)->Delete(Bg(), "k0"));  // a deletion needs room in the log too
    if (refused_below_reserve) {
      EXPECT_FALSE(deleted);
    }
    if (c.moved) {
      ASSERT_EQ(::rename(renamed.c_str(), db.c_str()), 0);
    }

    ASSERT_EQ(::unlink(filler.c_str()), 0);
    const auto until = Clock::now() + std::chrono::seconds(30);
    std::string last;
    bool taken = false;
    while (!taken && Clock::now() < until) {
      auto put = (*e)->Put(Bg(), "k" + std::to_string(acked), value);
      taken = static_cast<bool>(put);
      if (!taken) {
        last = put.error().message();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
    ASSERT_TRUE(taken) << "no write was taken within 30 s of space coming back (refused with: " << refused
                       << "; last: " << last << ")";
    ++acked;
    for (int i = 0; i < 500; ++i, ++acked) {
      auto put = (*e)->Put(Bg(), "k" + std::to_string(acked), value);
      ASSERT_TRUE(put) << "write " << i << " after space came back: " << put.error().message();
    }
    ASSERT_TRUE((*e)->Compact());
    ASSERT_TRUE((*e)->Close());

    auto again = CelerantEngine::New(db);
    ASSERT_TRUE(again) << again.error().message();
    for (int i = deleted ? 1 : 0; i < acked; ++i) {
      auto v = (*again)->Get(Bg(), "k" + std::to_string(i));
      ASSERT_TRUE(v) << "k" << i << ": " << v.error().message();
      EXPECT_EQ(*v, value);
    }
    if (deleted) {
      EXPECT_FALSE((*again)->Get(Bg(), "k0")) << "an acknowledged deletion came undone";
    }
    for (int t = 0; t < 4; ++t) {
      if (!taken_while_full[t]) continue;
      auto v = (*again)->Get(Bg(), "while-full-" + std::to_string(t));
      EXPECT_TRUE(v) << "a write taken while the disk was full was lost: while-full-" << t;
    }
    ASSERT_TRUE((*again)->Close());
  }
}

// Starts this test binary again in a mount namespace of its own, on a 24 MiB tmpfs over a
// temporary folder; the child runs the test above there.
TEST(FullDisk, OnASmallFileSystem) {
  if (std::getenv(kInsideEnv) != nullptr) GTEST_SKIP();
  TempDir dir;
  char self[4096] = {};
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  const std::string log = dir / "child.log";
  ASSERT_EQ(::mkdir((dir / "fs").c_str(), 0700), 0);
  auto child = base::testing::Spawn(
      {"/usr/bin/unshare", "-m", "--propagation", "private", "sh", "-c",
       "mount -t tmpfs -o size=24m tmpfs \"$1\" && exec \"$2\" --gtest_filter=FullDisk.TheStoreTakesWritesAgain*",
       "sh", dir / "fs", self},
      log, {std::string(kInsideEnv) + "=" + (dir / "fs")});
  ASSERT_TRUE(child) << child.error().message();
  int status = 0;
  ASSERT_EQ(::waitpid(*child, &status, 0), *child);
  const std::string out = base::testing::ReadWholeFile(log);
  ASSERT_TRUE(WIFEXITED(status)) << "the store's process " << base::testing::HowItEnded(status) << ":\n"
                                 << out;
  ASSERT_EQ(WEXITSTATUS(status), 0) << out;
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

}  // namespace
}  // namespace ostrel::engine
