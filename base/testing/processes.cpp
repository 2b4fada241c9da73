/*
 * Starts, watches and ends child processes for tests, and offers the small file and port helpers
 * this needs. Spawn forks a program with its output going to a log file; the waiting functions
 * then poll for an exit or an open port and quote that log when they fail. ServerProcess ties one
 * such child to an object's lifetime, while KillTree also reaches the descendants of a process.
 * Whoever gets a pid from Spawn has to reap it with waitpid.
 */
#include "base/testing/processes.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace base::testing {
namespace {

namespace fs = std::filesystem;

// Scans /proc, as each process's stat line names its parent. A process that vanishes during the
// scan yields an empty line and is skipped.
std::vector<pid_t> ChildrenOf(pid_t parent) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // The command name stands in parentheses and may itself contain spaces or ")", so the last one
    // counts. In "42 (a) b) S 7" the text after it gives state S and parent 7.
    size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent) out.push_back(static_cast<pid_t>(std::stoi(name)));
  }
  return out;
}

}  // namespace

// Standard error is captured only if cmd redirects it with 2>&1. The number in the error is the
// raw wait status, so exit code 1 shows as 256.
Result<std::string> RunCapture(const std::string& cmd) {
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return Fail(Errorf("cannot run {}", cmd));
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = ::pclose(p);
  if (rc != 0) return Fail(Errorf("{} failed ({}): {}", cmd, rc, out));
  return out;
}

// Binding port 0 lets the kernel choose, and getsockname tells the choice. The socket is closed
// before returning, so the port is not reserved.
Result<int> FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return Fail(Error::FromErrno(errno, "socket"));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    int e = errno;
    ::close(fd);
    return Fail(Error::FromErrno(e, "bind"));
  }
  ::close(fd);
  return static_cast<int>(ntohs(addr.sin_port));
}

// Makes a real connection, which the server sees open and close at once.
bool LoopbackPortOpen(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return up;
}

// Collects the whole tree before the first kill: once a parent dies its children get a new parent
// and could no longer be found. With 10 the parent of 11 and 11 of 12, all becomes 11, 12. Nothing
// is reaped here.
void KillTree(pid_t root, bool include_root) {
  std::vector<pid_t> all, frontier = {root};
  while (!frontier.empty()) {
    pid_t p = frontier.back();
    frontier.pop_back();
    for (pid_t c : ChildrenOf(p)) {
      all.push_back(c);
      frontier.push_back(c);
    }
  }
  for (pid_t p : all) ::kill(p, SIGKILL);
  if (include_root) ::kill(root, SIGKILL);
}

// Takes a status from waitpid: 256 gives "exited with status 1", and 9 gives "killed by SIGKILL
// (Killed)". sigabbrev_np returns null for a signal it does not know, which then appears by
// number.
std::string HowItEnded(int wait_status) {
  if (WIFEXITED(wait_status)) return "exited with status " + std::to_string(WEXITSTATUS(wait_status));
  if (WIFSIGNALED(wait_status)) {
    const int sig = WTERMSIG(wait_status);
    const char* abbrev = ::sigabbrev_np(sig);
    return "killed by " +
           (abbrev != nullptr ? "SIG" + std::string(abbrev) : "signal " + std::to_string(sig)) + " (" +
           ::strsignal(sig) + ")" + (WCOREDUMP(wait_status) ? ", core dumped" : "");
  }
  return "stopped (status " + std::to_string(wait_status) + ")";
}

void DieWithParent(pid_t parent) {
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() != parent) ::_exit(1);  // the parent was gone before the request took hold
}

// An entry replaces the inherited variable of the same name; the "=" check keeps PATH from
// matching PATHS. The list points into environ and entries_ without copying, so it is valid only
// while both stay unchanged.
ChildEnvironment::ChildEnvironment(std::vector<std::string> entries) : entries_(std::move(entries)) {
  auto named = [&](const char* e) {
    const std::string_view name(e, std::strcspn(e, "="));
    for (const auto& own : entries_)
      if (own.size() > name.size() && own.compare(0, name.size(), name) == 0 && own[name.size()] == '=') return true;
    return false;
  };
  for (char** e = environ; *e != nullptr; ++e)
    if (!named(*e)) pointers_.push_back(*e);
  for (auto& own : entries_) pointers_.push_back(own.data());
  pointers_.push_back(nullptr);
}

Result<pid_t> Spawn(const std::vector<std::string>& argv, const std::string& log_path,
                    const std::vector<std::string>& env, const std::string& cwd) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // Built before the fork, like args: in a process with several threads the child should not
  // allocate memory, as another thread may have held the allocator's lock.
  const ChildEnvironment child_env(env);
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) return Fail(Error::FromErrno(errno, "fork"));
  if (pid == 0) {
    DieWithParent(parent);
    ::signal(SIGPIPE, SIG_DFL);  // a test process that hosts a server ignores it
    // Opened before the chdir below, so a relative log path is taken from the caller's directory.
    // Each spawn empties the log.
    int log = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (log >= 0) {
      ::dup2(log, 1);
      ::dup2(log, 2);
    }
    int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0) ::dup2(null, 0);
    // _exit skips the exit handlers and buffered output inherited from the parent. The parent sees
    // 126 for a bad directory and 127 for a failed exec through waitpid.
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::execve(args[0], args.data(), child_env.envp());
    ::_exit(127);
  }
  return pid;
}

Status WaitListening(pid_t pid, int port, int limit_ms, const std::string& name, const std::string& log) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  while (std::chrono::steady_clock::now() < until) {
    int status = 0;
    // Looks for an exit before trying the port, so a dead child is reported at once. The child is
    // reaped by this.
    if (::waitpid(pid, &status, WNOHANG) == pid)
      return Fail(Errorf("{} {} at start: {}", name, HowItEnded(status), ReadWholeFile(log)));
    if (LoopbackPortOpen(port)) return Ok();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return Fail(Errorf("{} did not start listening: {}", name, ReadWholeFile(log)));
}

// A file that cannot be opened reads as empty, with no error.
std::string ReadWholeFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void WriteWholeFile(const std::string& path, std::string_view data) {
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  // A bare file name has no parent path, and there is nothing to create then.
  if (!parent.empty()) std::filesystem::create_directories(parent);
  std::ofstream(path, std::ios::binary) << data;
}

Result<std::unique_ptr<ServerProcess>> ServerProcess::Start(const std::vector<std::string>& argv,
                                                            const std::string& log_path) {
  ASSIGN_OR_RETURN(pid_t pid, Spawn(argv, log_path));
  return std::unique_ptr<ServerProcess>(new ServerProcess(pid, log_path));
}

// Allows about 5 seconds (500 waits of 10 ms) for a clean end after SIGTERM before SIGKILL. A
// nonzero waitpid means the child was reaped now or earlier.
ServerProcess::~ServerProcess() {
  ::kill(pid_, SIGTERM);
  for (int i = 0; i < 500; ++i) {
    if (::waitpid(pid_, nullptr, WNOHANG) != 0) return;
    ::usleep(10'000);
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

// waitpid gives 0 while the child lives. The first call after its end reaps it, and later ones get
// -1, so the answer stays false.
bool ServerProcess::Running() const { return ::waitpid(pid_, nullptr, WNOHANG) == 0; }

Status ServerProcess::WaitListening(int port, int limit_ms, const std::string& name) const {
  // The qualifier picks the free function; the bare name would find this member.
  return testing::WaitListening(pid_, port, limit_ms, name, log_);
}

}  // namespace base::testing
