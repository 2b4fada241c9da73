#include "nakku/command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/duration_text.h"
#include "base/no_sigpipe.h"

extern char** environ;

namespace nakku {

namespace {

using Clock = std::chrono::steady_clock;

std::string FolderOf(const std::string& program) {
  size_t slash = program.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : program.substr(0, slash);
}

// Reads the pipe until its end or the deadline; false when the deadline came first.
bool ReadUntil(int fd, Clock::time_point deadline, std::string& out) {
  char buf[16384];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left < 0) return false;
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left + 1, 1 << 30)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return true;
    }
    if (n == 0) continue;
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got > 0) {
      out.append(buf, static_cast<size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      return true;
    }
  }
}

}  // namespace

CommandOutcome ExecuteCommandEx(std::chrono::nanoseconds limit, bool /*hide*/, const std::string& program,
                                const std::vector<std::string>& args) {
  CommandOutcome r;
  const Clock::time_point deadline = Clock::now() + limit;
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) {
    r.err = base::Error::FromErrno(errno, "pipe");
    return r;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const std::string folder = FolderOf(program);
  posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A group of its own, so that the time limit ends the child's children too.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  base::SpawnWithDefaultSignals(attr);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(pipefd[1]);
  if (rc != 0) {
    ::close(pipefd[0]);
    r.err = base::Error::FromErrno(rc, "exec", program);
    return r;
  }
  bool in_time = limit > std::chrono::nanoseconds(0) && ReadUntil(pipefd[0], deadline, r.out);
  if (!in_time) ::kill(-pid, SIGKILL);
  ::close(pipefd[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!in_time) {
    // The group may hold children that outlived the first kill's moment.
    ::kill(-pid, SIGKILL);
    r.err = base::Errorf("{} killed at its time limit of {}", program, base::DurationText(limit));
    return r;
  }
  if (WIFEXITED(status)) {
    r.exit_code = WEXITSTATUS(status);
    if (r.exit_code != 0) r.err = base::Errorf("exit status {}", r.exit_code);
  } else if (WIFSIGNALED(status)) {
    r.err = base::Errorf("signal: {}", ::strsignal(WTERMSIG(status)));
  }
  return r;
}

}  // namespace nakku
