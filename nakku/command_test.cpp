#include "nakku/command.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "base/testing/temp_dir.h"

namespace nakku {
namespace {

using namespace std::chrono_literals;

// A shell script in a temporary folder, so that the working folder can be checked too.
std::string Script(const base::testing::TempDir& dir, const std::string& body) {
  std::string path = dir / "prog.sh";
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  ::chmod(path.c_str(), 0755);
  return path;
}

TEST(ExecuteCommandEx, OutputExitCodeAndFolder) {
  base::testing::TempDir dir;
  struct Case {
    const char* body;
    const char* out;
    int code;
    const char* err;
  } cases[] = {
      {"echo \"$1-$2\"; pwd", "", 0, ""},  // checked below: arguments and working folder
      {"echo visible; echo hidden >&2; exit 3", "visible\n", 3, "exit status 3"},
      {"kill -TERM $$", "", -1, "signal: Terminated"},
  };
  for (const auto& c : cases) {
    std::string prog = Script(dir, c.body);
    CommandOutcome r = ExecuteCommandEx(10s, true, prog, {"a b", "c"});
    if (std::string(c.body).starts_with("echo \"$1")) {
      EXPECT_EQ(r.out, "a b-c\n" + dir.path() + "\n");
    } else {
      EXPECT_EQ(r.out, c.out) << c.body;
    }
    EXPECT_EQ(r.exit_code, c.code) << c.body;
    EXPECT_EQ(r.err.message(), c.err) << c.body;
  }
}

TEST(ExecuteCommandEx, MissingProgramNeverStarts) {
  CommandOutcome r = ExecuteCommandEx(10s, true, "/nonexistent/prog", {});
  EXPECT_EQ(r.exit_code, -1);
  EXPECT_FALSE(r.err.ok());
  EXPECT_NE(r.err.message().find("/nonexistent/prog"), std::string::npos);
}

TEST(ExecuteCommandEx, TimeLimitKillsTheWholeGroup) {
  base::testing::TempDir dir;
  std::string marker = dir / "grandchild-ran";
  // The grandchild would write the marker after the limit if it survived the kill.
  std::string prog = Script(dir, "(sleep 2; touch " + marker + ") & echo started; sleep 30");
  auto start = std::chrono::steady_clock::now();
  CommandOutcome r = ExecuteCommandEx(300ms, true, prog, {});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(r.out, "started\n");
  EXPECT_EQ(r.exit_code, -1);
  EXPECT_NE(r.err.message().find("time limit"), std::string::npos) << r.err.message();
  ::sleep(3);
  EXPECT_EQ(::access(marker.c_str(), F_OK), -1) << "a child of the killed program went on running";
}

TEST(ExecuteCommandEx, ZeroLimitKillsAtOnce) {
  CommandOutcome r = ExecuteCommandEx(0s, true, "/bin/sleep", {"5"});
  EXPECT_EQ(r.exit_code, -1);
  EXPECT_NE(r.err.message().find("time limit"), std::string::npos);
}

}  // namespace
}  // namespace nakku
