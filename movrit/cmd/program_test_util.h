// Tests of the movrit program run the way users run it: a child "movrit <args>" and a
// temporary ProgramData whose settings name a free loopback port for "movrit serve".
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "movrit/cfg/cfg.h"
#include "movrit/cfg/test_util.h"
#include "base/testing/http_client.h"
#include "base/testing/processes.h"

namespace movrit::cmd {

using Clock = std::chrono::steady_clock;

// A child "movrit <args>" with its standard output and error in a file. How it ended is
// printed when a signal ended it, and when it ended before the test stopped or waited for it.
struct Child {
  Child() = default;
  Child(Child&& o) noexcept : pid(o.pid), output_file(std::move(o.output_file)), name(std::move(o.name)) {
    o.pid = -1;
  }
  pid_t pid = -1;
  std::string output_file;
  std::string name = "movrit";  // "movrit <args>", for the reports

  // In working_folder when one is given, else in the caller's.
  static Child Start(const std::vector<std::string>& args, const std::string& output_file,
                     const std::string& working_folder = "") {
    const int fd = ::open(output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    Child c = StartWritingTo(args, fd, working_folder);
    ::close(fd);
    c.output_file = output_file;
    return c;
  }
  // The same with standard output and error on out_fd, which the caller keeps and closes.
  static Child StartWritingTo(const std::vector<std::string>& args, int out_fd,
                              const std::string& working_folder = "") {
    Child c;
    for (const auto& a : args) c.name += " " + a;
    c.pid = ::fork();
    if (c.pid == 0) {
      if (!working_folder.empty() && ::chdir(working_folder.c_str()) != 0) ::_exit(126);
      ::signal(SIGPIPE, SIG_DFL);  // as a shell starts it, whatever this test process ignores
      ::dup2(out_fd, 1);
      ::dup2(out_fd, 2);
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(MOVRIT_BINARY));
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(MOVRIT_BINARY, argv.data());
      ::_exit(127);
    }
    return c;
  }
  // The exit status (128 + the signal for a signal), or -1 when it has not ended within timeout.
  int Wait(std::chrono::seconds timeout) {
    auto end = Clock::now() + timeout;
    while (Clock::now() < end) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        ended = base::testing::HowItEnded(status);
        if (WIFSIGNALED(status)) std::cerr << name << ": " << ended << "\n";
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }
  // Whether it still runs; once it has ended, ended says how.
  bool Running() {
    int status = 0;
    if (pid <= 0) return false;
    if (::waitpid(pid, &status, WNOHANG) != pid) return true;
    pid = -1;
    ended = base::testing::HowItEnded(status);
    return false;
  }
  // How it ended, once Wait or Running saw it end ("exited with status 1", "killed by SIGPIPE (...)").
  std::string ended;
  std::string Output() const {
    std::ifstream in(output_file);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  ~Child() {
    if (pid > 0) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        std::cerr << name << " ended before the test stopped it: " << base::testing::HowItEnded(status)
                  << "\n";
        return;
      }
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

class ServeProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    port = server::web::testing::FreePort();
    auto store = cfg::testing::OpenStore();
    ASSERT_TRUE(store);
    cfg::SrvConfig c = cfg::GetAtomicConfig(*store);
    c.Port = port;
    ASSERT_TRUE(cfg::SaveConfig(*store, c));
    store.reset();
  }
  std::string Url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port) + std::string(path);
  }
  bool WaitUntilServing() {
    auto end = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < end) {
      if (server::web::testing::Get(Url("/")).status == 200) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  cfg::testing::TempProgramData data;
  uint16_t port = 0;
};

}  // namespace movrit::cmd
