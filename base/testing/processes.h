// Process and port helpers shared by the test servers of base/testing.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base::testing {

// Runs a shell command and returns what it printed; fails when it exits non-zero.
[[nodiscard]] Result<std::string> RunCapture(const std::string& cmd);
// How a child ended, from its waitpid status, for a test's message: "exited with status 1",
// "killed by SIGPIPE (Broken pipe)".
[[nodiscard]] std::string HowItEnded(int wait_status);
// A loopback port free at the time of the call.
[[nodiscard]] Result<int> FreeLoopbackPort();
// Whether something accepts connections on 127.0.0.1:port.
[[nodiscard]] bool LoopbackPortOpen(int port);
// Kills every descendant of root with SIGKILL, and root itself when include_root.
void KillTree(pid_t root, bool include_root);
// In a child just forked by parent: the child gets SIGTERM when the thread that forked it ends,
// so a test binary that crashes or exits early leaves no server running behind it. Servers are
// started from the test's main thread.
void DieWithParent(pid_t parent);
// This process's environment with entries ("NAME=value") added or put in place of the same
// names, as the null-ended array execve takes. Build it before a fork: a child of a threaded
// process may make only async-signal-safe calls, and setenv, putenv or malloc can hang there on
// a lock another thread held at the fork (seen under AddressSanitizer's allocator).
class ChildEnvironment {
 public:
  explicit ChildEnvironment(std::vector<std::string> entries);
  ChildEnvironment(const ChildEnvironment&) = delete;
  ChildEnvironment& operator=(const ChildEnvironment&) = delete;
  char* const* envp() const { return pointers_.data(); }

 private:
  std::vector<std::string> entries_;
  std::vector<char*> pointers_;
};

// Starts argv[0] (a path) with argv, its stdout and stderr going to log_path, extra environment
// entries ("NAME=value") added to ours, and the working folder cwd (unchanged when empty); the
// child dies with us (DieWithParent).
[[nodiscard]] Result<pid_t> Spawn(const std::vector<std::string>& argv, const std::string& log_path,
                                  const std::vector<std::string>& env = {}, const std::string& cwd = {});
// Waits until 127.0.0.1:port accepts connections; fails when pid exits first or at the limit,
// with the text of log (name names the server in the message).
[[nodiscard]] Status WaitListening(pid_t pid, int port, int limit_ms, const std::string& name,
                                   const std::string& log);
// The text of a file, empty when it cannot be read.
[[nodiscard]] std::string ReadWholeFile(const std::string& path);
// Writes data as the whole file, making its folder first.
void WriteWholeFile(const std::string& path, std::string_view data);

// A server process started with Spawn (so it dies with us), ended when this goes: SIGTERM, then
// SIGKILL when it has not exited within five seconds (a server that waits for the clients a test
// may still hold at exit must not hang the test binary at its end).
class ServerProcess {
 public:
  [[nodiscard]] static Result<std::unique_ptr<ServerProcess>> Start(const std::vector<std::string>& argv,
                                                                    const std::string& log_path);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // False once the process has exited.
  [[nodiscard]] bool Running() const;
  // WaitListening for this process, with its log in the error.
  [[nodiscard]] Status WaitListening(int port, int limit_ms, const std::string& name) const;

 private:
  ServerProcess(pid_t pid, std::string log) : pid_(pid), log_(std::move(log)) {}
  pid_t pid_;
  std::string log_;
};

}  // namespace base::testing
