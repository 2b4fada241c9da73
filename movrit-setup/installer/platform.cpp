/*
 * Runs the installer's outside programs on the real machine and supplies its clock and root check.
 * CurrentPlatform returns the one back-end in use, which is created as the real one on first use
 * and can be exchanged through SetPlatform. Commands that are waited for go to
 * nakku::ExecuteCommandEx, while detached ones are forked and executed here.
 */
#include "movrit-setup/installer/platform.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "nakku/elevated.h"
#include "nakku/path.h"

namespace movrit_setup::installer {

namespace {

class RealPlatform : public Platform {
 public:
  nakku::CommandOutcome Run(std::chrono::nanoseconds limit, const std::string& program,
                            const std::vector<std::string>& args) override {
    return nakku::ExecuteCommandEx(limit, true, program, args);
  }
  void StartDetached(const std::string& program, const std::vector<std::string>& args, const std::string& folder,
                     std::optional<User> as) override {
    // Built before the fork, so the child need not allocate for it. The pointers borrow from
    // program and args, and the closing null is what execv stops at.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // Started twice removed, so that nothing waits for it and no zombie stays behind.
    pid_t pid = ::fork();
    if (pid == 0) {
      // The middle process leaves at once, also when this second fork fails, so the waitpid below
      // returns quickly.
      if (::fork() != 0) ::_exit(0);
      ::setsid();
      // The order matters: once setuid has given up root, the group calls would be refused. If one
      // fails, the child exits rather than run the program with the wrong rights.
      if (as && (::setgroups(0, nullptr) != 0 || ::setgid(as->gid) != 0 || ::setuid(as->uid) != 0)) ::_exit(1);
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      if (::chdir(folder.c_str()) != 0 && ::chdir("/") != 0) ::_exit(1);
      ::execv(program.c_str(), argv.data());
      ::_exit(127);
    }
    if (pid > 0) ::waitpid(pid, nullptr, 0);
  }
  std::string FindProgram(std::string_view name) override {
    // The first folder holding the name wins, so /usr/sbin goes before /usr/bin.
    for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
      std::string path = std::string(dir) + "/" + std::string(name);
      if (nakku::FileExists(path)) return path;
    }
    return "";
  }
  base::Result<bool> IsRoot() override { return nakku::isElevated(); }
  Clock::time_point Now() override { return Clock::now(); }
  void Sleep(std::chrono::nanoseconds d) override { std::this_thread::sleep_for(d); }
};

std::unique_ptr<Platform>& Current() {
  static std::unique_ptr<Platform> p = NewRealPlatform();
  return p;
}

}  // namespace

Platform& CurrentPlatform() {
  return *Current();
}

// The former back-end is destroyed here, so a reference taken earlier from CurrentPlatform must
// not be used afterwards.
void SetPlatform(std::unique_ptr<Platform> platform) {
  Current() = std::move(platform);
}

std::unique_ptr<Platform> NewRealPlatform() {
  return std::make_unique<RealPlatform>();
}

}  // namespace movrit_setup::installer
