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
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "movrit/cfg/cfg.h"
#include "movrit/cfg/test_util.h"
#include "base/testing/http_client.h"

namespace movrit::cmd {

using Clock = std::chrono::steady_clock;

// A child "movrit <args>" with its standard output and error in a file.
struct Child {
  Child() = default;
  Child(Child&& o) noexcept : pid(o.pid), output_file(std::move(o.output_file)) { o.pid = -1; }
  pid_t pid = -1;
  std::string output_file;

  // In working_folder when one is given, else in the caller's.
  static Child Start(const std::vector<std::string>& args, const std::string& output_file,
                     const std::string& working_folder = "") {
    Child c;
    c.output_file = output_file;
    c.pid = ::fork();
    if (c.pid == 0) {
      if (!working_folder.empty() && ::chdir(working_folder.c_str()) != 0) ::_exit(126);
      int fd = ::open(output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(MOVRIT_BINARY));
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(MOVRIT_BINARY, argv.data());
      ::_exit(127);
    }
    return c;
  }
  // The exit status, or -1 when it has not ended within timeout.
  int Wait(std::chrono::seconds timeout) {
    auto end = Clock::now() + timeout;
    while (Clock::now() < end) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }
  std::string Output() const {
    std::ifstream in(output_file);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  ~Child() {
    if (pid > 0) {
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
