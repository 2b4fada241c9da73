// Child processes of script runs: a command line split into a program and its arguments,
// started with posix_spawn (no shell) in a process group of its own, with standard input on
// the null device and standard output and error on the null device or one capture pipe.
// Children never inherit the service's key variables, and a child still running when its
// waiting context ends is killed with its whole process group.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace skrivo::engine {

// The tokens of a command line: unquoted runs, "double-quoted" and 'single-quoted' pieces,
// each its own token; leading and trailing double quotes are removed, single quotes stay.
std::vector<std::string> SplitCommandLine(std::string_view line);

// The environment a child receives: the service's, without the variables that key the
// service's stored secrets.
std::vector<std::string> ChildEnvironment();

class ChildProcess {
 public:
  // Starts argv[0] (looked up in PATH when it holds no "/"; a find in the current directory is
  // refused) with argv. With capture, standard output and error go to one pipe read by Wait.
  static base::Result<std::unique_ptr<ChildProcess>> Start(const std::vector<std::string>& argv,
                                                           bool capture);
  // Kills and reaps a child that is still running.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Waits until the child ends; when ctx ends first the child's process group is killed.
  // Captured output is appended to *out (when capturing). No error for exit code 0; otherwise
  // "exit status N" or "signal: <name>".
  base::Status Wait(const base::ContextPtr& ctx, std::string* out = nullptr);

  pid_t pid() const { return pid_; }

 private:
  ChildProcess(pid_t pid, int pidfd, int out_fd) : pid_(pid), pidfd_(pidfd), out_fd_(out_fd) {}
  base::Status Reap();
  void KillGroup();

  pid_t pid_;
  int pidfd_;
  int out_fd_;  // capture pipe's reading side, or -1
  bool reaped_ = false;
};

// The children a run started without waiting: one waiter thread each; EndAll kills the ones
// still running and joins every waiter.
class ChildProcessGroup {
 public:
  ChildProcessGroup() = default;
  ~ChildProcessGroup();
  ChildProcessGroup(const ChildProcessGroup&) = delete;
  ChildProcessGroup& operator=(const ChildProcessGroup&) = delete;

  // Hands the child to a waiter thread, which kills it when ctx ends; on_error is called there
  // when it ends with an error.
  void Adopt(std::unique_ptr<ChildProcess> child, const base::ContextPtr& ctx,
             std::function<void(const base::Error&)> on_error);
  // Kills every child still running and joins the waiters. Children adopted later are ended at once.
  void EndAll();

 private:
  struct Waiter {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
    base::CancelFunc end;
  };
  void JoinFinishedLocked();

  std::mutex mu_;
  bool ended_ = false;
  std::vector<Waiter> waiters_;
};

}  // namespace skrivo::engine
