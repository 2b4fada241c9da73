/*
 * Tests the service wrapper on three levels: RunService with a scripted server, the service
 * commands with the in-memory manager, and the systemd manager with a scripted systemctl and a
 * temporary unit folder. No test here touches the real systemd, but those of RunCommand spawn real
 * programs. Some tests change process-wide state, namely MOVRIT_ROOT, the SIGPIPE action and the
 * signal mask, and put it back or clear it before they end.
 */
#include "movrit/service/service.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/testing/temp_dir.h"

namespace movrit::service {
namespace {

// Server whose results are set before the run. RunService takes ownership, so a test must not
// touch the object once the run has returned.
class FakeServer : public Server {
 public:
  base::Status serve_result;
  base::Status stop_result;
  // When set, the stop lasts until the test opens the gate.
  std::shared_future<void> stop_gate;
  // Shared so that a test can wait on it after the run timed out, when the stop thread may already
  // have destroyed the server.
  std::shared_ptr<std::latch> stop_ended = std::make_shared<std::latch>(1);
  base::Status Serve() override { return serve_result; }
  base::Status HandleStop() override {
    if (stop_gate.valid()) stop_gate.wait();
    // Copied before the latch opens, since the waiting test may go on from that moment.
    base::Status st = stop_result;
    stop_ended->count_down();
    return st;
  }
};

// Hands s over to RunService, so each server fits one call. The empty lambda is still a set
// wait_for_stop: it returns at once and the stop begins without any signal, whereas an unset one
// would wait for SIGINT or SIGTERM.
base::Status RunWith(FakeServer* s, std::chrono::milliseconds limit) {
  return RunService(
      scribbet::NewDiscard(), [s](scribbet::LoggerPtr) { return std::unique_ptr<Server>(s); },
      RunOptions{[] {}, limit});
}

// The error from Serve must come back with its message unchanged. The limit plays no part, as the
// run ends before any stop.
TEST(RunService, ServeErrorIsReturnedWithoutStop) {
  auto* s = new FakeServer;
  s->serve_result = base::Fail(base::Error("Error opening configuration"));
  auto st = RunWith(s, std::chrono::seconds(1));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "Error opening configuration");
}

TEST(RunService, StopResultOrTimeout) {
  auto* ok = new FakeServer;
  EXPECT_TRUE(RunWith(ok, std::chrono::seconds(5)));

  auto* failing = new FakeServer;
  failing->stop_result = base::Fail(base::Error("context deadline exceeded"));
  auto st = RunWith(failing, std::chrono::seconds(5));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "context deadline exceeded");

  // A stop that is still under way when the limit passes: the run returns without it.
  auto* slow = new FakeServer;
  std::promise<void> gate;
  // Both the rescue thread and the test open the gate, and a second set_value on a promise would
  // throw.
  std::once_flag opened;
  auto open = [&] { std::call_once(opened, [&] { gate.set_value(); }); };
  slow->stop_gate = gate.get_future().share();
  // Taken before the run, because slow may be gone afterwards.
  std::shared_ptr<std::latch> ended = slow->stop_ended;
  std::atomic<bool> returned{false};
  // A run that waited for the stop would wait forever: open the gate after a while instead, so
  // the test fails rather than hangs.
  std::thread rescue([&] {
    // 3000 naps of 10 ms give the run about 30 seconds; once returned is set, the loop ends within
    // one nap.
    for (int i = 0; i < 3000 && !returned; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    open();
  });
  // The gate is still shut when the 100 ms pass, so HandleStop cannot have finished and the
  // timeout is the only correct result.
  auto late = RunWith(slow, std::chrono::milliseconds(100));
  returned = true;
  // Releases the detached stop thread, which is still waiting at the gate; without this the wait
  // on ended below would last until the rescue opens it.
  open();
  rescue.join();
  ended->wait();  // the stop task ends before the test does
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Is(ErrShutdownTimedOut));
  EXPECT_EQ(late.error().message(), "shutdown timed out");
}

// The codes are written as numbers, so changing one of the constants fails here.
TEST(ServiceStatus, CodesAndTexts) {
  FakeServiceManager m;
  StatusReport none = ServiceStatus(m);
  EXPECT_EQ(none.code, 9);
  EXPECT_EQ(none.text, "non-existent");
  EXPECT_EQ(none.err.message(), "[9] non-existent");

  // The service commands do not use their logger, so a null one will do.
  ASSERT_TRUE(InstallService(nullptr, m));
  StatusReport stopped = ServiceStatus(m);
  EXPECT_EQ(stopped.code, 1);
  EXPECT_EQ(stopped.text, "stopped");
  EXPECT_TRUE(stopped.err.ok());

  ASSERT_TRUE(StartService(nullptr, m));
  EXPECT_EQ(ServiceStatus(m).code, 4);
  EXPECT_EQ(ServiceStatus(m).text, "running");

  // Exists looks only at the map and still finds the service, so the failing query is what leads
  // to "unknown".
  m.fail_query = base::Error("bus unavailable");
  StatusReport unknown = ServiceStatus(m);
  EXPECT_EQ(unknown.code, 0);
  EXPECT_EQ(unknown.text, "unknown");
}

TEST(InstallService, RegistersServeAndLeavesAnExistingServiceAlone) {
  FakeServiceManager m;
  ASSERT_TRUE(InstallService(nullptr, m));
  const ServiceSpec& spec = m.services.at("tarvoline-movrit").spec;
  EXPECT_EQ(spec.args, std::vector<std::string>{"serve"});
  EXPECT_EQ(spec.description, "Tarvoline Movrit Managed File Transfer Client");
  EXPECT_TRUE(std::filesystem::path(spec.exe_path).is_absolute());
  // The second install returns before it reaches Create, which is why only one call is recorded.
  ASSERT_TRUE(InstallService(nullptr, m));
  EXPECT_EQ(m.calls, std::vector<std::string>{"create tarvoline-movrit"});
}

TEST(RemoveService, StopsARunningServiceFirstAndIgnoresAMissingOne) {
  FakeServiceManager m;
  // Removing a missing service succeeds without a recorded call, so the list below begins with the
  // create.
  EXPECT_TRUE(RemoveService(nullptr, m));
  ASSERT_TRUE(InstallService(nullptr, m));
  ASSERT_TRUE(StartService(nullptr, m));
  ASSERT_TRUE(RemoveService(nullptr, m));
  EXPECT_FALSE(m.Exists("tarvoline-movrit"));
  EXPECT_EQ(m.calls, (std::vector<std::string>{"create tarvoline-movrit", "start tarvoline-movrit",
                                               "stop tarvoline-movrit", "delete tarvoline-movrit"}));
}

TEST(StartStopService, NotInstalled) {
  FakeServiceManager m;
  auto start = StartService(nullptr, m);
  ASSERT_FALSE(start);
  // Only the prefix is compared. It tells these errors from the manager's own, "the specified
  // service does not exist as an installed service".
  EXPECT_TRUE(start.error().message().starts_with("service not installed: "));
  auto stop = StopService(nullptr, m);
  ASSERT_FALSE(stop);
  EXPECT_TRUE(stop.error().message().starts_with("service not installed: "));
}

// Compares the whole text, so any change to the template must be repeated here.
TEST(UnitFile, Text) {
  ServiceSpec spec{"tarvoline-movrit",
                   "Tarvoline Movrit",
                   "Tarvoline Movrit Managed File Transfer Client",
                   "/opt/movrit/bin/movrit",
                   {"serve"}};
  EXPECT_EQ(UnitFileText(spec),
            "# Tarvoline Movrit\n"
            "[Unit]\n"
            "Description=Tarvoline Movrit Managed File Transfer Client\n"
            "After=network-online.target\n"
            "Wants=network-online.target\n"
            "# Restarts never give up, as long as the service keeps failing.\n"
            "StartLimitIntervalSec=0\n"
            "\n"
            "[Service]\n"
            "Type=simple\n"
            "ExecStart=/opt/movrit/bin/movrit serve\n"
            "Restart=on-failure\n"
            "RestartSec=5\n"
            "# The service bounds its own stop at 30 seconds.\n"
            "TimeoutStopSec=35\n"
            "# Each client connection holds a descriptor; the service caps its connections below this.\n"
            "LimitNOFILE=65536\n"
            "\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n");
  // The blank forces quotes around the path and the percent sign is doubled, while "serve" stays
  // bare.
  spec.exe_path = "/opt/my apps/100%/movrit";
  EXPECT_NE(UnitFileText(spec).find("ExecStart=\"/opt/my apps/100%%/movrit\" serve\n"), std::string::npos);
}

TEST(DefaultUnitDir, MovesBelowTheRootPrefix) {
  ::unsetenv("MOVRIT_ROOT");
  EXPECT_EQ(DefaultUnitDir(), "/etc/systemd/system");
  ::setenv("MOVRIT_ROOT", "/tmp/prefix", 1);
  EXPECT_EQ(DefaultUnitDir(), "/tmp/prefix/etc/systemd/system");
  // The folder is a default member value, evaluated for each new SystemdOptions, so it follows the
  // variable as it is now.
  EXPECT_EQ(SystemdOptions().unit_dir, "/tmp/prefix/etc/systemd/system");
  ::setenv("MOVRIT_ROOT", "relative", 1);
  EXPECT_EQ(DefaultUnitDir(), "/etc/systemd/system");
  ::unsetenv("MOVRIT_ROOT");
}

// Runs the systemd manager against a scripted systemctl. Each command is recorded as one line
// joined by blanks; is-active answers with the word in active, and every other command succeeds
// without output.
class SystemdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    active = "inactive";
    m = NewSystemdManager({dir, [this](const std::vector<std::string>& argv) -> base::Result<CommandResult> {
                             std::string line;
                             for (const auto& a : argv) line += (line.empty() ? "" : " ") + a;
                             calls.push_back(line);
                             // The manager passes a subcommand in every call, so argv[1] exists.
                             // The exit status 3 for a stopped unit mirrors systemctl and shows
                             // that IsRunning does not take it for a failure.
                             if (argv[1] == "is-active")
                               return CommandResult{active == "active" ? 0 : 3, active + "\n", ""};
                             return CommandResult{0, "", ""};
                           }});
  }
  base::testing::TempDir tmp;
  // Initialized from tmp, which must therefore stay declared before it.
  const std::string dir = tmp.path();
  std::string active;
  std::vector<std::string> calls;
  std::unique_ptr<ServiceManager> m;
};

TEST_F(SystemdTest, InstallWritesTheUnitAndEnablesIt) {
  ASSERT_TRUE(InstallService(nullptr, *m));
  std::ifstream in(dir + "/tarvoline-movrit.service");
  std::stringstream text;
  text << in.rdbuf();
  // The slash right after the equals sign means an unquoted absolute path, here that of the test
  // program itself.
  EXPECT_NE(text.str().find("\nExecStart=/"), std::string::npos);
  EXPECT_NE(text.str().find(" serve\nRestart=on-failure\n"), std::string::npos);
  // Checked before ServiceStatus, which would add is-active lines to the list.
  EXPECT_EQ(calls, (std::vector<std::string>{"systemctl daemon-reload",
                                             "systemctl enable tarvoline-movrit.service"}));
  EXPECT_EQ(ServiceStatus(*m).code, 1);
  active = "active";
  EXPECT_EQ(ServiceStatus(*m).code, 4);
}

TEST_F(SystemdTest, StopOfAStoppedServiceIsRefusedAndRemoveDisables) {
  ASSERT_TRUE(InstallService(nullptr, *m));
  EXPECT_FALSE(StopService(nullptr, *m));
  active = "active";
  // Drops the lines of the install and of the refused stop, so that the list shows the removal
  // alone.
  calls.clear();
  ASSERT_TRUE(RemoveService(nullptr, *m));
  // is-active appears twice because RemoveService asks whether the service runs and Stop then asks
  // again for itself.
  EXPECT_EQ(calls, (std::vector<std::string>{"systemctl is-active tarvoline-movrit.service",
                                             "systemctl is-active tarvoline-movrit.service",
                                             "systemctl stop --no-block tarvoline-movrit.service",
                                             "systemctl disable tarvoline-movrit.service",
                                             "systemctl daemon-reload"}));
  EXPECT_FALSE(std::filesystem::exists(dir + "/tarvoline-movrit.service"));
}

TEST(RunCommand, ReportsExitStatusAndOutput) {
  auto r = RunCommand({"sh", "-c", "echo out; echo err >&2; exit 3"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_EQ(r->out, "out\n");
  EXPECT_EQ(r->err, "err\n");
  // A program that cannot be started gives an error, not a result with an exit status.
  EXPECT_FALSE(RunCommand({"/nonexistent/program"}));
}

// The movrit program ignores SIGPIPE and serve blocks its stop signals; a command it runs starts
// with every signal at its default and none blocked, as from a shell.
TEST(RunCommand, TheCommandGetsDefaultSignalsBack) {
  struct sigaction ignore {};
  struct sigaction old {};
  // Ignored signals and the signal mask both survive an exec, so without the reset in RunCommand
  // the command would inherit this setup.
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old), 0);
  sigset_t stop, old_mask;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &stop, &old_mask), 0);
  // grep reads its own status through /proc/self, so the masks are those of the spawned command.
  // The old mask and action are restored before the assertions, so a failure does not leak them
  // into later tests.
  auto r = RunCommand({"grep", "-E", "^Sig(Ign|Blk):", "/proc/self/status"});
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &old, nullptr);
  ASSERT_TRUE(r);
  // The masks in hex, bit n-1 for signal n; the C library's own signals above 31 left out.
  std::istringstream lines(r->out);
  std::string name, hex;
  int seen = 0;
  while (lines >> name >> hex) {
    SCOPED_TRACE(name);
    // The mask keeps signals 1 to 31. An inherited SIGPIPE, 13, would show as 0x1000 in SigIgn,
    // and a blocked SIGTERM, 15, as 0x4000 in SigBlk.
    EXPECT_EQ(std::stoull(hex, nullptr, 16) & 0x7fffffffULL, 0u) << r->out;
    ++seen;
  }
  // Without this count, empty output would pass, as the loop would check nothing.
  EXPECT_EQ(seen, 2) << r->out;
}

}  // namespace
}  // namespace movrit::service
