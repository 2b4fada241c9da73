// Tests of command-line splitting, child processes and the script functions that start them.
#include "skrivo/engine/child_process.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "skrivo/script_test_fixture.h"

namespace skrivo::testing {
namespace {

using nlohmann::json;
using namespace std::chrono;
using engine::SplitCommandLine;

// Read from left to right, the last row works like this: x is an unquoted run, the first two
// quotes pair up into an empty token, the third has no partner and is dropped, and y is a new run.
// Empty quoted pieces must survive as tokens, while blanks between tokens leave nothing behind.
TEST(SplitCommandLine, Tokens) {
  using V = std::vector<std::string>;
  struct Case {
    std::string line;
    V want;
  };
  const Case cases[] = {
      {"", V{}},
      {" \t\r\n ", V{}},
      {"prog a  b", V{"prog", "a", "b"}},
      {"\"/opt/my tools/run\" x", V{"/opt/my tools/run", "x"}},
      {"echo 'a b' c", V{"echo", "'a b'", "c"}},
      {"a \" b", V{"a", "b"}},                  // a lone double quote starts nothing
      {"--name=\"x y\"", V{"--name=", "x y"}},  // touching pieces stay apart
      {"say \"\"", V{"say", ""}},
      {"x\"\"\"y", V{"x", "", "y"}},
  };
  for (const Case& c : cases) EXPECT_EQ(SplitCommandLine(c.line), c.want) << c.line;
}

bool ProcessGone(pid_t pid) {
  // Signal 0 delivers nothing and just asks whether the pid can be signalled, so a failing call is
  // taken as the process having ended.
  if (kill(pid, 0) != 0) return true;
  // A zombie waiting for a reaper that is not ours has ended too.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string content((std::istreambuf_iterator<char>(stat)), {});
  // The program name in parentheses may itself hold blanks or a ")", so the search runs from the
  // end. In "42 (sh) Z 1" the parenthesis is at 6 and the state letter at 8. A stat file that
  // could not be read gives npos and so false, and a polling caller then asks again.
  size_t paren = content.rfind(')');
  return paren != std::string::npos && content.size() > paren + 2 && content[paren + 2] == 'Z';
}

// A missing file or one without a number gives 0. Callers must reject that before using it with
// kill, where pid 0 means the caller's own process group.
pid_t ReadPid(const std::string& path) {
  std::ifstream in(path);
  pid_t pid = 0;
  in >> pid;
  return pid;
}

class ProcessFunctionsTest : public ScriptTest {
 protected:
  // Waits until a child wrote its pid (a run's children can be slower than the script).
  pid_t WaitPid(const std::string& path) {
    // Gives up after 6000 rounds of 10 ms, about a minute. The loop checks for existence, not
    // content, so a file that is still being written could be read too early.
    for (int i = 0; i < 6000 && !std::filesystem::exists(path); ++i)
      std::this_thread::sleep_for(milliseconds(10));
    return ReadPid(path);
  }
};

TEST_F(ProcessFunctionsTest, Run) {
  EXPECT_EQ(Eval("Run('/bin/true')"), json(true));
  EXPECT_EQ(Eval("Run('true')"), json(true));  // found in PATH
  ClearLines();
  EXPECT_EQ(Eval("Run('sh -c \"exit 3\"')"), json(false));
  EXPECT_EQ(Eval("Run('no-such-program-22')"), json(false));
  EXPECT_EQ(Eval("Run('/no/such/program')"), json(false));
  EXPECT_EQ(Eval("Run('   ')"), json(false));
  // The four failures come from different stages, in the order of the calls above: a nonzero exit
  // code, a PATH lookup without a match, a path that cannot be started, and a command line that
  // splits into no tokens.
  EXPECT_EQ(Comments("Run", "error"),
            (std::vector<std::string>{
                "failed to run process: exit status 3",
                "failed to run process: exec: \"no-such-program-22\": executable file not found in $PATH",
                "failed to run process: fork/exec /no/such/program: No such file or directory",
                "failed to run process: no command line specified"}));
  ClearLines();
  Eval("Run('/bin/true')");
  EXPECT_EQ(Comments("Run"),
            (std::vector<std::string>{"running: /bin/true", "process successfully run: /bin/true",
                                      "process run function exit [done]"}));
}

TEST_F(ProcessFunctionsTest, RunCaptureReturnsCombinedOutput) {
  EXPECT_EQ(Eval("RunCapture('echo hi')"), json("hi\n"));
  ClearLines();
  // Both streams share one pipe, so the text arrives in the order it was written, and a nonzero
  // exit code does not discard it.
  EXPECT_EQ(Eval("RunCapture('sh -c \"echo out; echo err >&2; exit 1\"')"), json("out\nerr\n"));
  EXPECT_EQ(Comments("RunCapture", "debug"),
            (std::vector<std::string>{"process exited with error: exit status 1"}));
  EXPECT_EQ(Eval("RunCapture('')"), json(""));
  // The four backslashes reach the script as two and printf as one, which then writes the byte
  // 0xFF. That is not valid UTF-8, so the script sees U+FFFD, the bytes EF BF BD. The expected
  // literal is split because "\xbdb" would be read as one longer hex escape.
  EXPECT_EQ(Eval("RunCapture('printf \"a\\\\377b\"')"), json("a\xef\xbf\xbd"
                                                             "b"));
  // Standard input is the null device.
  EXPECT_EQ(Eval("RunCapture('cat')"), json(""));
  // A quoted program path with blanks.
  std::filesystem::create_directory(P("my tools"));
  // The temporary stream closes at the end of this statement, so the script is complete and no
  // longer open for writing when it is started.
  std::ofstream(P("my tools/hello.sh")) << "#!/bin/sh\necho \"hello $1\"\n";
  chmod(P("my tools/hello.sh").c_str(), 0755);
  EXPECT_EQ(Eval("RunCapture('\"" + P("my tools/hello.sh") + "\" world')"), json("hello world\n"));
}

TEST_F(ProcessFunctionsTest, ChildrenDoNotSeeTheServiceKeys) {
  setenv("DORVIK_EK", "dorvik-secret", 1);
  setenv("VELKOR_EK", "velkor-secret", 1);
  // This variable shows that the environment is passed on at all; without it, an empty environment
  // would satisfy the checks for the missing keys too.
  setenv("SKRIVO22_VISIBLE", "yes", 1);
  std::string env = Eval("RunCapture('env')");
  unsetenv("DORVIK_EK");
  unsetenv("VELKOR_EK");
  unsetenv("SKRIVO22_VISIBLE");
  EXPECT_NE(env.find("SKRIVO22_VISIBLE=yes"), std::string::npos);
  EXPECT_EQ(env.find("DORVIK_EK"), std::string::npos);
  EXPECT_EQ(env.find("VELKOR_EK"), std::string::npos);
  EXPECT_EQ(env.find("-secret"), std::string::npos);
}

TEST_F(ProcessFunctionsTest, RunAsyncReturnsAtOnceAndLogsAFailedEnd) {
  auto start = steady_clock::now();
  // The 1500 ms sleep keeps the run going well past the child's 0.3 s, so the child ends by itself
  // with status 2 and is not killed by the end of the run.
  base::Status st = Run("Out(String(RunAsync('sh -c \"sleep 0.3; exit 2\"'))); Sleep(1500)");
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(Outs(), (std::vector<std::string>{"true"}));
  EXPECT_LT(steady_clock::now() - start, seconds(5));
  EXPECT_EQ(Comments("RunAsync", "debug"),
            (std::vector<std::string>{"process run async: sh -c \"sleep 0.3; exit 2\"",
                                      "async process exited with error: exit status 2"}));
  ClearLines();
  EXPECT_EQ(Eval("RunAsync('')"), json(false));
  EXPECT_EQ(Eval("RunAsync('no-such-program-22')"), json(false));
  EXPECT_EQ(Comments("RunAsync", "error").size(), 2u);
  EXPECT_EQ(Comments("RunAsync", "error")[0], "failed to run async process: no command line specified");
}

TEST_F(ProcessFunctionsTest, RunAsyncChildrenEndWithTheRun) {
  // A child and a grandchild of its own that would outlive the run by a minute.
  std::string child = P("child.pid"), grandchild = P("grandchild.pid");
  // The child's pid file appears whole (renamed into place) after the grandchild's; the run
  // waits for it, so it ends with both processes started however slowly they start.
  std::string cmd = "sh -c \"sleep 60 & echo $! > " + grandchild + "; echo $$ > " + child + ".tmp; mv " +
                    child + ".tmp " + child + "; wait\"";
  auto start = steady_clock::now();
  base::Status st = Run("RunAsync(" + Q(cmd) + "); WaitForFile(" + Q(child) + ", 60000, 10)");
  ASSERT_TRUE(st.has_value()) << st.error().message();
  // The limit is far below the 60 s sleep, so passing it means the processes were ended and not
  // waited for.
  EXPECT_LT(steady_clock::now() - start, seconds(10));
  pid_t c = WaitPid(child), g = WaitPid(grandchild);
  ASSERT_GT(c, 0);
  ASSERT_GT(g, 0);
  // The child is checked once, because it must be gone by the time the run returns. The grandchild
  // is reaped by another process after the kill, so it is polled for up to 30 s.
  EXPECT_TRUE(ProcessGone(c));
  for (int i = 0; i < 3000 && !ProcessGone(g); ++i) std::this_thread::sleep_for(milliseconds(10));
  EXPECT_TRUE(ProcessGone(g));
}

TEST_F(ProcessFunctionsTest, RunStopsItsChildWhenTheRunIsStopped) {
  auto start = steady_clock::now();
  // The 300 ms limit ends the wait for the child by killing it. The script must then stop inside
  // Run, so 'after' is not printed although Run logs its failure first.
  base::Status st = Run("Run('sleep 60'); Out('after')", milliseconds(300));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "script execution timed out: run loop halted");
  EXPECT_LT(steady_clock::now() - start, seconds(5));
  EXPECT_TRUE(Outs().empty());
  EXPECT_EQ(Comments("Run", "error"), (std::vector<std::string>{"failed to run process: signal: killed"}));
  start = steady_clock::now();
  (void)Run("RunCapture('sh -c \"echo partial; sleep 60\"')", milliseconds(300));
  // With capture, the reader must come back too, although a sleeping process would keep the pipe
  // open for a minute if it survived.
  EXPECT_LT(steady_clock::now() - start, seconds(5));
}

}  // namespace
}  // namespace skrivo::testing
