/*
 * Starts programs in process groups of their own, collects their output and kills the whole group
 * when a context ends. ChildProcess::Start finds the program, filters the environment and spawns;
 * Wait polls the context's wake-up, the child's pidfd and the output pipe together, then reaps.
 * Until the child is reaped its process id cannot be reused, so signals are sent only before that,
 * which reaped_ records. ChildProcessGroup runs Wait on one thread per adopted child, and EndAll
 * cancels and joins those threads.
 */
#include "skrivo/engine/child_process.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>

extern char** environ;

namespace skrivo::engine {
namespace {

// Variables that key the service's stored secrets; no child may read them.
constexpr std::array<std::string_view, 2> kSecretVariables = {"DORVIK_EK", "VELKOR_EK"};

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f';
}

// The end of the quoted piece starting at i (the position after its closing quote), or npos.
size_t QuotedEnd(std::string_view line, size_t i) {
  // Only the same kind of quote closes the piece, so "it's" in double quotes stays whole. A
  // backslash has no special meaning.
  size_t close = line.find(line[i], i + 1);
  return close == std::string_view::npos ? close : close + 1;
}

std::string TrimDoubleQuotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return std::string(s);
}

// An fd closed with its owner.
struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  ~Fd() {
    if (fd >= 0) close(fd);
  }
  // A copy would close the same descriptor a second time, perhaps after its number had been given
  // to another file.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  // Leaves -1 behind, so the destructor no longer closes what the caller now owns.
  int release() { return std::exchange(fd, -1); }
};

bool IsExecutableFile(const std::string& path) {
  struct stat st;
  // Folders can pass the X_OK test too, hence the check for a regular file.
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// The program path for name: unchanged when it names a folder, else the first executable
// file of the absolute folders of PATH.
base::Result<std::string> LookPath(const std::string& name) {
  // Such a path is not tested here; if it cannot be run, posix_spawn reports the error.
  if (name.find('/') != std::string::npos) return name;
  const char* path_env = getenv("PATH");
  std::string_view dirs = path_env ? path_env : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    size_t colon = dirs.find(':');
    // Without a colon this takes the whole rest, so the last entry is tried before the loop ends.
    std::string_view dir = dirs.substr(0, colon);
    // Empty or relative entries would find programs in the current directory: refused.
    if (!dir.empty() && dir.front() == '/') {
      std::string candidate = std::string(dir) + "/" + name;
      if (IsExecutableFile(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return base::Fail(base::Errorf("exec: \"{}\": executable file not found in $PATH", name));
}

std::string SignalName(int sig) {
  std::string name = strsignal(sig);
  // strsignal gives "Killed"; in the error text it reads "signal: killed".
  if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
  return name;
}

// Wakes a poll loop when a context ends; shared with the context's callback.
struct Wake {
  // Nothing reads this counter, so once signalled the descriptor stays ready and each later poll
  // reports it again.
  Fd fd{eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  void Signal() const {
    uint64_t one = 1;
    (void)!write(fd.fd, &one, sizeof one);
  }
};

// Ties the spawn structures' init and destroy calls to one object, which must live until
// posix_spawn has returned.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  // stdin on the null device; stdout and stderr on out_fd, or the null device when it is -1;
  // nothing else open; a process group of its own; default signal handling.
  void Configure(int out_fd) {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // The child carries out these actions in the order they are added. Descriptor 1 must be set
    // before 2 is copied from it, and closing from 3 upwards comes last because out_fd is among
    // those closed.
    if (out_fd >= 0) {
      posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
    } else {
      posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // Blocked and ignored signals pass through exec, so without this the child would inherit the
    // service's settings.
    sigset_t empty, defaults;
    sigemptyset(&empty);
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD, SIGUSR1, SIGUSR2})
      sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&attr, &empty);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // Zero makes the child's own process id the group id, which is what lets KillGroup signal
    // -pid_.
    posix_spawnattr_setpgroup(&attr, 0);
    // An attribute takes effect only when its flag is set here.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
};

}  // namespace

// Splits in one pass and without a shell, so variables and wildcards are not expanded. A quote
// also ends an unquoted piece: --name="a b" gives the two tokens --name= and a b. Single quotes
// stay part of the token, double quotes at its ends are removed, and "" gives an empty token.
std::vector<std::string> SplitCommandLine(std::string_view line) {
  std::vector<std::string> tokens;
  size_t i = 0;
  while (i < line.size()) {
    char c = line[i];
    if (c == '"' || c == '\'') {
      size_t end = QuotedEnd(line, i);
      if (end == std::string_view::npos) {
        ++i;  // a quote without its partner starts no piece
        continue;
      }
      tokens.push_back(TrimDoubleQuotes(line.substr(i, end - i)));
      i = end;
    } else if (IsBlank(c)) {
      ++i;
    } else {
      size_t end = i;
      while (end < line.size() && !IsBlank(line[end]) && line[end] != '"' && line[end] != '\'') ++end;
      tokens.push_back(TrimDoubleQuotes(line.substr(i, end - i)));
      i = end;
    }
  }
  return tokens;
}

std::vector<std::string> ChildEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    // The whole name is compared, so a variable whose name only begins with a listed one is kept.
    std::string_view name = entry.substr(0, entry.find('='));
    bool secret = false;
    for (std::string_view s : kSecretVariables) secret = secret || name == s;
    if (!secret) env.emplace_back(entry);
  }
  return env;
}

base::Result<std::unique_ptr<ChildProcess>> ChildProcess::Start(const std::vector<std::string>& argv,
                                                                bool capture) {
  if (argv.empty()) return base::Fail(base::Error("no command line specified"));
  auto program = LookPath(argv[0]);
  if (!program) return base::Fail(program.error());

  int pipe_fds[2] = {-1, -1};
  // O_CLOEXEC keeps both ends out of programs that other threads start meanwhile. Without capture
  // both stay -1, which Fd ignores.
  if (capture && pipe2(pipe_fds, O_CLOEXEC) != 0) return base::Fail(base::Error::FromErrno(errno, "pipe"));
  // write_end closes when Start returns. If this process kept it open, reading the pipe would
  // never reach its end.
  Fd read_end(pipe_fds[0]), write_end(pipe_fds[1]);

  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // envp points into these strings, so env must not change until the spawn is done.
  std::vector<std::string> env = ChildEnvironment();
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  SpawnSetup setup;
  setup.Configure(write_end.fd);
  pid_t pid = -1;
  // posix_spawn returns the error code itself, so rc is used and not errno.
  int rc = posix_spawn(&pid, program->c_str(), &setup.actions, &setup.attr, args.data(), envp.data());
  if (rc != 0) return base::Fail(base::Error::FromErrno(rc, "fork/exec", *program));
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  return std::unique_ptr<ChildProcess>(new ChildProcess(pid, pidfd, read_end.release()));
}

// Kills before reaping, so that the wait does not last as long as the program would; without the
// reaping a zombie would remain.
ChildProcess::~ChildProcess() {
  if (!reaped_) {
    KillGroup();
    (void)Reap();
  }
  if (out_fd_ >= 0) close(out_fd_);
  if (pidfd_ >= 0) close(pidfd_);
}

void ChildProcess::KillGroup() {
  // The child leads its group and is not reaped yet, so the group id cannot name anyone else.
  if (!reaped_) kill(-pid_, SIGKILL);
}

base::Status ChildProcess::Reap() {
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) {
      // After such a failure the id is no longer known to be this child's, so it must not be
      // signalled or waited for again.
      reaped_ = true;
      return base::Fail(base::Error::FromErrno(errno, "wait"));
    }
  }
  reaped_ = true;
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return base::Ok();
    return base::Fail(base::Errorf("exit status {}", WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) return base::Fail(base::Errorf("signal: {}", SignalName(WTERMSIG(status))));
  return base::Fail(base::Errorf("wait status {}", status));
}

base::Status ChildProcess::Wait(const base::ContextPtr& ctx, std::string* out) {
  // Shared with the callback, so the eventfd stays open for as long as either side may use it.
  auto wake = std::make_shared<Wake>();
  uint64_t cb = ctx->OnDone([wake] { wake->Signal(); });
  bool exited = pidfd_ < 0;  // without a pidfd, reaping blocks (the context cannot cut it)
  bool killed = false;
  char buf[65536];
  // Goes on after the exit until the pipe closes, so output still in it is not lost. Without
  // capture the exit alone ends the loop.
  while (!exited || out_fd_ >= 0) {
    // poll skips negative descriptors. The pidfd is taken out once the child has exited, because
    // it would stay ready and make the loop spin.
    pollfd fds[3] = {{wake->fd.fd, POLLIN, 0}, {exited ? -1 : pidfd_, POLLIN, 0}, {out_fd_, POLLIN, 0}};
    if (poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // The wake-up stays ready after the context ends, so killed limits this to one kill.
    if (fds[0].revents != 0 && !killed) {
      KillGroup();
      killed = true;
    }
    if (fds[1].revents != 0) exited = true;
    // Tests for any event, since a pipe whose writers are gone may report only a hang-up; read
    // then returns 0.
    if (fds[2].revents != 0) {
      ssize_t n = read(out_fd_, buf, sizeof buf);
      // Output is read even when out is null, as a full pipe would block the child.
      if (n > 0 && out) out->append(buf, static_cast<size_t>(n));
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) {
        close(out_fd_);
        out_fd_ = -1;
      }
    }
    // Once killed, a grandchild holding the pipe does not keep the wait going.
    if (killed && exited && out_fd_ >= 0) {
      close(out_fd_);
      out_fd_ = -1;
    }
  }
  ctx->Unregister(cb);
  // Reaping comes last because the unreaped child reserves its id, which KillGroup needs during
  // the loop.
  return Reap();
}

ChildProcessGroup::~ChildProcessGroup() {
  EndAll();
}

// Call with mu_ held. A finished thread must still be joined, since destroying a joinable
// std::thread ends the process.
void ChildProcessGroup::JoinFinishedLocked() {
  std::erase_if(waiters_, [](Waiter& w) {
    if (!w.done->load()) return false;
    w.thread.join();
    return true;
  });
}

void ChildProcessGroup::Adopt(std::unique_ptr<ChildProcess> child, const base::ContextPtr& parent,
                              std::function<void(const base::Error&)> on_error) {
  std::lock_guard lock(mu_);
  JoinFinishedLocked();
  auto [ctx, end] = base::Context::WithCancel(parent);
  // A child adopted after EndAll gets a context that has already ended, so Wait kills it as soon
  // as it polls.
  if (ended_) end();
  auto done = std::make_shared<std::atomic<bool>>(false);
  // on_error runs on this thread, so it must not call EndAll, which would make the thread join
  // itself.
  std::thread t([child = std::move(child), on_error = std::move(on_error), ctx = ctx, done]() mutable {
    base::Status st = child->Wait(ctx);
    if (!st && on_error) on_error(st.error());
    // The child is destroyed before done is set, so joining a thread marked done takes hardly any
    // time.
    child.reset();
    done->store(true);
  });
  waiters_.push_back(Waiter{std::move(t), done, end});
}

void ChildProcessGroup::EndAll() {
  std::vector<Waiter> waiters;
  {
    std::lock_guard lock(mu_);
    ended_ = true;
    // The list is taken under the lock but joined outside it, since an on_error that calls Adopt
    // would otherwise wait for mu_ forever. A second call finds the list empty.
    waiters.swap(waiters_);
  }
  for (Waiter& w : waiters) {
    // Ending the context wakes that thread's poll, which kills the group, so with a pidfd the join
    // does not wait for the program to finish by itself.
    w.end();
    w.thread.join();
  }
}

}  // namespace skrivo::engine
