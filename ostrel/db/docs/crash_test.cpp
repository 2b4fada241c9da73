// Crash safety: a child process writes synced documents and reports each acknowledged id; the
// parent kills it at a random moment, reopens the database and checks every acknowledged
// document and the collection's count.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <set>
#include <thread>

#include "base/testing/processes.h"
#include "ostrel/db/db_support.h"
#include "ostrel/db/docs/db_test_util.h"
#include "ostrel/db/docs/open.h"

namespace ostrel::db::docs {
namespace {

using namespace std::chrono_literals;
using testing::Bg;

// These two variables carry the database directory and the number of the pipe's write end from the
// parent to the child.
constexpr const char* kChildDirEnv = "OSTREL_CRASH_CHILD_DIR";
constexpr const char* kChildFdEnv = "OSTREL_CRASH_CHILD_FD";

// The writer run in the child process; does nothing in a normal test run.
TEST(CrashChild, Writer) {
  const char* dir = std::getenv(kChildDirEnv);
  const char* fd_text = std::getenv(kChildFdEnv);
  if (!dir || !fd_text) GTEST_SKIP() << "runs only as the crash test's child";
  int fd = std::atoi(fd_text);
  auto db = OpenOrCreate(dir, "crash", {WithLogger(scribbet::NewDiscard())});
  // Each failed step exits with its own code, which shows up in the status the parent prints.
  if (!db) ::_exit(3);
  auto coll = (*db)->Collection("docs");
  if (!coll) ::_exit(4);
  // The process id in front keeps the ids of different rounds apart in the one database they
  // share.
  std::string base = std::to_string(::getpid());
  // Called once an insert has returned. The line goes straight into the pipe, with no buffer
  // inside the process that a kill could lose.
  auto ack = [fd](const std::string& id) {
    std::string line = id + "\n";
    if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(5);
  };
  for (int i = 0;; ++i) {
    // Steps 4, 9, 14 and so on insert ten documents in one call, so the first five steps yield 4 +
    // 10 = 14 ids. Those of a batch are acknowledged after the whole call has succeeded.
    if (i % 5 == 4) {
      std::vector<std::string> batch;
      std::vector<std::string> ids;
      for (int j = 0; j < 10; ++j) {
        ids.push_back(fmt::format("{}-{}-{}", base, i, j));
        batch.push_back(fmt::format(R"({{"_id":"{}","n":{}}})", ids.back(), i));
      }
      if (!(*coll)->InsertManyJSON(Bg(), batch)) ::_exit(6);
      for (const auto& id : ids) ack(id);
    } else {
      std::string id = fmt::format("{}-{}", base, i);
      if (!(*coll)->InsertJSON(Bg(), fmt::format(R"({{"_id":"{}","n":{}}})", id, i))) ::_exit(7);
      ack(id);
    }
  }
}

// One round: start the child, kill it after delay, answer the ids it acknowledged.
std::vector<std::string> RunAndKill(const std::string& dir, std::chrono::milliseconds delay) {
  int p[2];
  EXPECT_EQ(::pipe(p), 0);
  // Built before the fork, so the child has little to do but close, redirect and exec.
  const base::testing::ChildEnvironment env(
      {std::string(kChildDirEnv) + "=" + dir, std::string(kChildFdEnv) + "=" + std::to_string(p[1])});
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    if (int null = ::open("/dev/null", O_WRONLY); null >= 0)
      ::dup2(null, 1);  // keep the child's gtest lines quiet
    ::execle("/proc/self/exe", "crash-child", "--gtest_filter=CrashChild.Writer", static_cast<char*>(nullptr),
             env.envp());
    ::_exit(127);
  }
  ::close(p[1]);
  std::string data;
  char buf[4096];
  bool killed = false;
  auto started = std::chrono::steady_clock::time_point{};
  std::thread killer;
  for (;;) {
    // The read gives 0 once the last write end is closed. The parent has closed its own copy
    // above, so the child's death is enough to end the loop.
    ssize_t n = ::read(p[0], buf, sizeof buf);
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
    // The delay counts from the first acknowledgement, so starting the child and opening the
    // database do not use it up.
    if (!killed && started == std::chrono::steady_clock::time_point{}) {
      started = std::chrono::steady_clock::now();
      killer = std::thread([pid, delay] {
        std::this_thread::sleep_for(delay);
        ::kill(pid, SIGKILL);
      });
      killed = true;
    }
  }
  if (killer.joinable()) killer.join();
  ::close(p[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The writer loops without end, so an exit that is not by a signal means one of its steps
  // failed.
  EXPECT_TRUE(WIFSIGNALED(status)) << "child ended by itself with status " << status;
  std::vector<std::string> ids;
  size_t start = 0;
  // A last line without its newline is dropped, since the id may be cut short.
  for (size_t nl; (nl = data.find('\n', start)) != std::string::npos; start = nl + 1)
    ids.push_back(data.substr(start, nl - start));
  return ids;
}

// The ids gather over twenty rounds, so each reopening also checks the documents that outlived
// earlier kills. The fixed seed repeats the same sequence of delays.
TEST(Crash, EveryAcknowledgedDocumentSurvivesAKill) {
  testing::TempDir dir;
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> delay_ms(5, 150);
  std::set<std::string> acked;
  for (int round = 0; round < 20; ++round) {
    auto ids = RunAndKill(dir.path(), std::chrono::milliseconds(delay_ms(rng)));
    acked.insert(ids.begin(), ids.end());
    auto db = testing::OpenDB(dir.path(), "crash", {WithOpenLockTimeout(5s)});
    ASSERT_TRUE(db) << "round " << round;
    auto coll = *db->Collection("docs");
    for (const auto& id : acked) {
      auto doc = coll->Get(Bg(), id, nullptr);
      ASSERT_TRUE(doc) << "round " << round << ": acknowledged " << id << " is missing";
      EXPECT_NE((*doc)->JSON().find(id), std::string::npos);
    }
    auto fast = coll->Count(Bg(), CountMode::Fast);
    ASSERT_TRUE(fast);
    // The store may hold more than was acknowledged, as a kill can fall between an insert and its
    // report.
    EXPECT_GE(*fast, static_cast<int64_t>(acked.size()));
    // The count after an unclean end matches the stored documents.
    EXPECT_EQ(db->counters().Value("docs"), *fast) << "round " << round;
    ASSERT_TRUE(db->Close(base::Background()));
  }
  EXPECT_GT(acked.size(), 20u);
}

}  // namespace
}  // namespace ostrel::db::docs
