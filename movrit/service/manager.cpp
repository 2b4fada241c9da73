/*
 * Installs and drives services through systemd, and offers an in-memory double of the same
 * interface. The systemd side keeps no state between calls: a unit file in the configured folder
 * says whether a service exists, and systemctl, run through the injected runner, says whether it
 * is active. Unit file changes are followed by a daemon-reload, since systemd works from what it
 * last loaded. The default runner spawns the command, collects both output streams until they end,
 * then reaps it. A process-wide pointer decides which manager callers get.
 */
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "base/no_sigpipe.h"
#include "movrit/service/service.h"
#include "nakku/durable_file.h"
#include "nakku/utf8.h"

extern char** environ;

namespace movrit::service {

namespace {

// What systemctl's answers end in.
constexpr std::string_view kTrailingBlanks = "\n \r";

// One ExecStart word: quoted when it holds blanks or quotes; "%" and "$" are escaped always.
std::string UnitWord(std::string_view w) {
  std::string out;
  bool quote = w.find_first_of(" \t\"'\\") != std::string_view::npos;
  for (char c : w) {
    // systemd expands "%" and "$" inside quotes too, so both are doubled whether or not the word
    // is quoted: 100% becomes 100%%.
    if (c == '%')
      out += "%%";
    else if (c == '$')
      out += "$$";
    else if (quote && (c == '"' || c == '\\'))
      out += std::string("\\") + c;
    else
      out += c;
  }
  return quote ? "\"" + out + "\"" : out;
}

class Systemd : public ServiceManager {
 public:
  explicit Systemd(SystemdOptions o) : o_(std::move(o)) {}

  bool Exists(std::string_view name) override {
    // A failed stat reads as "no such service". Only a regular file counts, so a masked unit,
    // which is a link to /dev/null, does not exist here.
    struct stat st;
    return ::stat(UnitPath(name).c_str(), &st) == 0 && S_ISREG(st.st_mode);
  }

  // The order matters: systemd can enable the unit only once the file is written and loaded. When
  // enabling fails the file stays in place, which is why that error says the service was created.
  base::Status Create(const ServiceSpec& spec) override {
    RETURN_IF_ERROR(nakku::WriteFileDurably(UnitPath(spec.name), UnitFileText(spec), 0644));
    RETURN_IF_ERROR(Systemctl({"daemon-reload"}));
    if (auto st = Systemctl({"enable", Unit(spec.name)}); !st) {
      return base::Fail(base::Error::Wrap(st.error(), "service created but unable to enable it: "));
    }
    return base::Ok();
  }

  // Disables first, while the unit file can still tell systemctl which links to take away. A
  // failure there is ignored so that the file goes in any case; a file already gone counts as
  // removed, and the reload then makes systemd forget the unit.
  base::Status Delete(std::string_view name) override {
    (void)Systemctl({"disable", Unit(name)});
    std::string path = UnitPath(name);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
      return base::Fail(base::Error::FromErrno(errno, "remove", path));
    return Systemctl({"daemon-reload"});
  }

  // systemctl itself reports success for starting an active unit or stopping an inactive one, so
  // Start and Stop ask IsRunning first to keep the interface's promise to fail.
  base::Status Start(std::string_view name) override {
    ASSIGN_OR_RETURN(bool running, IsRunning(name));
    if (running) return base::Fail(base::Error("an instance of the service is already running"));
    return Systemctl({"start", "--no-block", Unit(name)});
  }

  base::Status Stop(std::string_view name) override {
    ASSIGN_OR_RETURN(bool running, IsRunning(name));
    if (!running) return base::Fail(base::Error("the service has not been started"));
    return Systemctl({"stop", "--no-block", Unit(name)});
  }

  // Judges by the printed word, not the exit status, which is non-zero for an ordinary stopped
  // unit as well. "active\n" is trimmed to "active" and gives true; "inactive" gives false.
  base::Result<bool> IsRunning(std::string_view name) override {
    ASSIGN_OR_RETURN(CommandResult r, o_.run({"systemctl", "is-active", Unit(name)}));
    std::string state(nakku::TrimAsciiRight(r.out, kTrailingBlanks));
    // No word at all means systemctl could not answer, so its error text is returned instead of a
    // false "not running".
    if (state.empty())
      return base::Fail(
          base::Errorf("systemctl is-active: {}", nakku::TrimAsciiRight(r.err, kTrailingBlanks)));
    return state == "active" || state == "reloading";
  }

 private:
  static std::string Unit(std::string_view name) { return std::string(name) + ".service"; }
  std::string UnitPath(std::string_view name) const { return o_.unit_dir + "/" + Unit(name); }

  base::Status Systemctl(std::vector<std::string> args) {
    args.insert(args.begin(), "systemctl");
    ASSIGN_OR_RETURN(CommandResult r, o_.run(args));
    if (r.exit_code != 0) {
      std::string what;
      // Starts at 1 because the message already begins with "systemctl". A failed reload reads
      // "systemctl daemon-reload: exit status 1: " and then the error output, or the standard
      // output when there is none.
      for (size_t i = 1; i < args.size(); ++i) what += (i > 1 ? " " : "") + args[i];
      std::string detail(nakku::TrimAsciiRight(r.err.empty() ? r.out : r.err, kTrailingBlanks));
      return base::Fail(base::Errorf("systemctl {}: exit status {}{}{}", what, r.exit_code,
                                     detail.empty() ? "" : ": ", detail));
    }
    return base::Ok();
  }

  SystemdOptions o_;
};

// Not owned; null selects the systemd manager.
ServiceManager* g_manager = nullptr;

// Reads both pipes together until each one ends. Reading them one after the other could hang: a
// command that fills the second pipe would block and never close the first.
void DrainPipes(int out_fd, int err_fd, CommandResult& r) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  int open = 2;
  char buf[4096];
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // A hang-up without data also sets revents; the read then returns 0 and closes the entry
      // below.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        // poll skips negative descriptors, so a finished pipe no longer wakes the loop. The
        // descriptor itself stays open for RunCommand to close.
        fds[i].fd = -1;
        --open;
      }
    }
  }
}

}  // namespace

std::string UnitFileText(const ServiceSpec& spec) {
  std::string exec = UnitWord(spec.exe_path);
  for (const auto& a : spec.args) exec += " " + UnitWord(a);
  // The names go in unescaped, so each must be a single line. TimeoutStopSec must stay above the
  // default stop_limit of RunOptions, 30 seconds, or systemd would kill the service before it can
  // report its own timeout.
  return fmt::format(
      "# {display}\n"
      "[Unit]\n"
      "Description={description}\n"
      "After=network-online.target\n"
      "Wants=network-online.target\n"
      "# Restarts never give up, as long as the service keeps failing.\n"
      "StartLimitIntervalSec=0\n"
      "\n"
      "[Service]\n"
      "Type=simple\n"
      "ExecStart={exec}\n"
      "Restart=on-failure\n"
      "RestartSec=5\n"
      "# The service bounds its own stop at 30 seconds.\n"
      "TimeoutStopSec=35\n"
      "# Each client connection holds a descriptor; the service caps its connections below this.\n"
      "LimitNOFILE=65536\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n",
      fmt::arg("display", spec.display_name), fmt::arg("description", spec.description),
      fmt::arg("exec", exec));
}

// argv must hold at least the program name. A program that cannot be started is an error; one that
// runs and fails is a result with a non-zero exit_code.
base::Result<CommandResult> RunCommand(const std::vector<std::string>& argv) {
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return base::Fail(base::Error::FromErrno(errno, "pipe"));
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    // Saved because the closes may overwrite errno.
    int e = errno;
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return base::Fail(base::Error::FromErrno(e, "pipe"));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The pipe ends are close-on-exec, but their duplicates on 1 and 2 are not, so the command
  // inherits just these. Its input is /dev/null, so a command that reads gets end of file instead
  // of waiting on the console.
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  base::SpawnWithDefaultSignals(attr);
  // posix_spawnp returns the error number instead of setting errno. The parent's write ends are
  // closed right after, as DrainPipes would otherwise never see the end of the output.
  int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  CommandResult r;
  if (rc == 0) DrainPipes(out_pipe[0], err_pipe[0], r);
  ::close(out_pipe[0]);
  ::close(err_pipe[0]);
  if (rc != 0) return base::Fail(base::Error::FromErrno(rc, "exec", argv[0]));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A command killed by a signal gets the shell's convention: signal 9 gives 137.
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

// Only an absolute MOVRIT_ROOT counts: "/tmp/prefix" gives "/tmp/prefix/etc/systemd/system", while
// an unset, empty or relative one gives the plain folder.
std::string DefaultUnitDir() {
  const char* root = std::getenv("MOVRIT_ROOT");
  return std::string(root != nullptr && root[0] == '/' ? root : "") + "/etc/systemd/system";
}

std::unique_ptr<ServiceManager> NewSystemdManager(SystemdOptions options) {
  return std::make_unique<Systemd>(std::move(options));
}

ServiceManager& DefaultManager() {
  // Made on the first call, so MOVRIT_ROOT is read then and later changes to it do not move this
  // manager.
  static std::unique_ptr<ServiceManager> systemd = NewSystemdManager();
  return g_manager != nullptr ? *g_manager : *systemd;
}

void SetDefaultManager(ServiceManager* manager) {
  g_manager = manager;
}

bool FakeServiceManager::Exists(std::string_view name) {
  return services.contains(name);
}

base::Status FakeServiceManager::Create(const ServiceSpec& spec) {
  // Changing calls are recorded before they can fail, so refused ones appear too; Exists and
  // IsRunning leave no trace.
  calls.push_back("create " + spec.name);
  if (!fail_create.ok()) return base::Fail(fail_create);
  services[spec.name] = Entry{spec, false};
  return base::Ok();
}

base::Status FakeServiceManager::Delete(std::string_view name) {
  calls.push_back("delete " + std::string(name));
  auto it = services.find(name);
  if (it == services.end())
    return base::Fail(base::Error("the specified service does not exist as an installed service"));
  services.erase(it);
  return base::Ok();
}

base::Status FakeServiceManager::Start(std::string_view name) {
  calls.push_back("start " + std::string(name));
  auto it = services.find(name);
  if (it == services.end())
    return base::Fail(base::Error("the specified service does not exist as an installed service"));
  if (it->second.running) return base::Fail(base::Error("an instance of the service is already running"));
  it->second.running = true;
  return base::Ok();
}

base::Status FakeServiceManager::Stop(std::string_view name) {
  calls.push_back("stop " + std::string(name));
  auto it = services.find(name);
  if (it == services.end())
    return base::Fail(base::Error("the specified service does not exist as an installed service"));
  if (!it->second.running) return base::Fail(base::Error("the service has not been started"));
  // The request succeeds even when it has no effect, like a stop that systemd accepts but has not
  // finished.
  if (stop_takes_effect) it->second.running = false;
  return base::Ok();
}

base::Result<bool> FakeServiceManager::IsRunning(std::string_view name) {
  if (!fail_query.ok()) return base::Fail(fail_query);
  auto it = services.find(name);
  if (it == services.end())
    return base::Fail(base::Error("the specified service does not exist as an installed service"));
  return it->second.running;
}

}  // namespace movrit::service
