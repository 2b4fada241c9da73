/*
 * Runs movrit commands inside the test's own process, captures both output streams as strings, and
 * compares exit codes and printed text. The service commands act on a fake service manager, and
 * the store commands on a temporary ProgramData folder. Output that depends on the kind of stream
 * is checked by starting the built program on a pseudo-terminal or with its output in a file, and
 * the lock case runs the command in a forked child. The default service manager and the
 * ProgramData variable are shared by the whole process, so each must be set before the command
 * runs and put back afterwards.
 */
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <sstream>

#include "movrit/cfg/cfg.h"
#include "movrit/cfg/test_util.h"
#include "movrit/cmd/program_test_util.h"
#include "movrit/cmd/tree.h"
#include "movrit/service/service.h"
#include "nakku/elevated.h"

namespace movrit::cmd {
namespace {

struct Outcome {
  int code;
  std::string out, err;
};

// Commands run in the test's process have no server: "movrit serve" runs in the program's
// tests, as its own process.
Outcome Movrit(std::vector<const char*> args) {
  // The command tree expects argv as main gets it, so the program name goes first: {"svc",
  // "status"} becomes movrit svc status with an argc of 3.
  args.insert(args.begin(), "movrit");
  std::ostringstream out, err;
  int code = Execute(static_cast<int>(args.size()), args.data(), {out, err}, {});
  return {code, out.str(), err.str()};
}

// GoogleTest builds a new fixture for each test, so each starts with its own fake. The default
// manager is a bare pointer to that member and has to be cleared before the fixture is destroyed.
class SvcTest : public ::testing::Test {
 protected:
  void SetUp() override { service::SetDefaultManager(&fake); }
  void TearDown() override { service::SetDefaultManager(nullptr); }
  service::FakeServiceManager fake;
};

TEST_F(SvcTest, InstallTwiceStatusAndRemove) {
  // With nothing installed, status fails: the state goes to the error stream and the exit code is
  // 1. A stopped service, further down, is a normal answer on standard output with code 0.
  Outcome none = Movrit({"svc", "status"});
  EXPECT_EQ(none.code, 1);
  EXPECT_EQ(none.err, "[9] non-existent\n");
  EXPECT_EQ(none.out, "");

  Outcome first = Movrit({"svc", "install"});
  EXPECT_EQ(first.code, 0);
  EXPECT_EQ(first.out, "Service installed successfully.\n");
  // Installing again is a success with another message, so a setup script can repeat the command.
  Outcome again = Movrit({"svc", "install"});
  EXPECT_EQ(again.code, 0);
  EXPECT_EQ(again.out, "Service is already installed.\n");
  // The registered arguments make the service manager start the program as "movrit serve".
  EXPECT_EQ(fake.services.at("tarvoline-movrit").spec.args, std::vector<std::string>{"serve"});

  Outcome stopped = Movrit({"svc", "status"});
  EXPECT_EQ(stopped.code, 0);
  EXPECT_EQ(stopped.out, "[1] stopped\n");
  EXPECT_EQ(Movrit({"svc", "start"}).out, "Service started.\n");
  EXPECT_EQ(Movrit({"svc", "status"}).out, "[4] running\n");

  // The service is still running from the start above, which is why the output has the stopping
  // line before the removal line.
  Outcome removed = Movrit({"svc", "remove"});
  EXPECT_EQ(removed.code, 0);
  EXPECT_EQ(removed.out, "Service is running, stopping it first...\nService removed successfully.\n");
  Outcome gone = Movrit({"svc", "remove"});
  EXPECT_EQ(gone.code, 0);
  EXPECT_EQ(gone.out, "Service is not installed.\n");
}

TEST_F(SvcTest, FailuresPrintTheErrorAloneWithStatus1) {
  // While this error is set, the install fails with it. The text must come out unchanged, without
  // the "Error: " prefix that a bad flag gets.
  fake.fail_create = base::Error("open /etc/systemd/system/tarvoline-movrit.service: Permission denied");
  Outcome install = Movrit({"svc", "install"});
  EXPECT_EQ(install.code, 1);
  EXPECT_EQ(install.err, "open /etc/systemd/system/tarvoline-movrit.service: Permission denied\n");
  EXPECT_EQ(install.out, "");

  // The failed install registered nothing, so start finds no service.
  Outcome start = Movrit({"svc", "start"});
  EXPECT_EQ(start.code, 1);
  EXPECT_TRUE(start.err.starts_with("service not installed: ")) << start.err;

  fake.fail_create = {};
  ASSERT_EQ(Movrit({"svc", "install"}).code, 0);
  Outcome stop = Movrit({"svc", "stop"});  // not running: the manager refuses
  EXPECT_EQ(stop.code, 1);
  Outcome restart = Movrit({"svc", "restart"});
  EXPECT_EQ(restart.code, 1);
  // The refused stop and restart left the installed service in its stopped state.
  EXPECT_EQ(Movrit({"svc", "status"}).out, "[1] stopped\n");
}

TEST_F(SvcTest, SvcAloneIsANotice) {
  Outcome o = Movrit({"svc"});
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.out, "svc requires a subcommand, please see --help\n");
}

TEST(Root, HelpUnknownCommandAndUnknownFlag) {
  Outcome help = Movrit({});
  EXPECT_EQ(help.code, 0);
  EXPECT_NE(help.out.find("Tarvoline Movrit is a scriptable Managed File Transfer client"),
            std::string::npos);
  for (const char* cmd : {"dbm", "info", "reinit", "serve", "svc"})
    EXPECT_NE(help.out.find(cmd), std::string::npos);

  Outcome unknown = Movrit({"frobnicate"});
  EXPECT_EQ(unknown.code, 1);
  EXPECT_NE(unknown.err.find("Run 'movrit --help' for usage."), std::string::npos);

  Outcome flag = Movrit({"info", "--bogus"});
  EXPECT_EQ(flag.code, 1);
  EXPECT_TRUE(flag.err.starts_with("Error: ")) << flag.err;

  // "help svc install" and "svc install --help" are two routes to the same help text.
  Outcome help_cmd = Movrit({"help", "svc", "install"});
  EXPECT_EQ(help_cmd.code, 0);
  EXPECT_NE(help_cmd.out.find("Installs Movrit as a system service"), std::string::npos);

  Outcome sub_help = Movrit({"svc", "install", "--help"});
  EXPECT_EQ(sub_help.code, 0);
  EXPECT_NE(sub_help.out.find("Installs Movrit as a system service"), std::string::npos);
}

TEST(ImportFromMovrit3, HelpTexts) {
  Outcome root = Movrit({});
  EXPECT_NE(root.out.find("Import configuration from a Movrit v3 installation"), std::string::npos)
      << root.out;
  Outcome help = Movrit({"import-from-movrit3", "--help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_NE(help.out.find("Path to the Movrit v3 configuration directory"), std::string::npos) << help.out;
  // The adjacent literals join into one string, line breaks included, so rewrapping the help text
  // breaks this match even when the words stay the same.
  EXPECT_NE(
      help.out.find("Reads the encrypted configuration files from a Movrit v3 installation and\n"
                    "imports scripts, named secrets, API keys, and cron jobs into the Movrit v4\n"
                    "OstrelDB database.\n\n"
                    "Admin accounts are not imported.  Movrit v4 creates the initial admin account\n"
                    "during first-run setup; any additional admin accounts must be recreated in the\n"
                    "web UI.\n\n"
                    "The files are decrypted with the pass phrase given with --pass-phrase, else DORVIK_EK,\n"
                    "else VELKOR_EK, else MOVRIT_V3_PASS_PHRASE, else the v3 built-in key. The environment\n"
                    "variables keep the pass phrase out of the process list.\n\n"
                    "This command is idempotent: items that already exist in the v4 database are\n"
                    "skipped and reported, not overwritten."),
      std::string::npos)
      << help.out;
}

TEST(Dbm, WithoutAnOperationIsAnErrorWithUsage) {
  Outcome o = Movrit({"dbm"});
  EXPECT_EQ(o.code, 1);
  EXPECT_TRUE(o.err.starts_with("Error: no database maintenance operation was selected\n")) << o.err;
  EXPECT_NE(o.err.find("--clearcronjobs"), std::string::npos);
}

TEST(Info, CompactIsThreeLinesAfterAnEmptyOne) {
  Outcome o = Movrit({"info", "--compact"});
  EXPECT_EQ(o.code, 0);
  // ESC[H moves the cursor to the top left; the compact form must not touch the screen.
  EXPECT_EQ(o.out.find("\033[H"), std::string::npos);
  std::vector<std::string> lines;
  std::stringstream ss(o.out);
  for (std::string l; std::getline(ss, l);) lines.push_back(l);
  // getline yields no extra entry for the final newline, so the empty line and the three text
  // lines make four. The assertion also guards the indexing below.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "");
  EXPECT_TRUE(lines[1].starts_with("Tarvoline Movrit \u2022 v4.1.2 \u2022 "));
  EXPECT_TRUE(lines[2].starts_with("Runtime: "));
}

// The real program with its standard output on a pseudo-terminal: the text it wrote there.
std::string OnTerminal(const std::vector<std::string>& args) {
  // Raw mode turns off output processing; otherwise the terminal would turn each "\n" into "\r\n"
  // and the comparison of the screen's first bytes would fail.
  termios raw{};
  cfmakeraw(&raw);  // line ends as written
  int terminal = -1;
  const pid_t pid = ::forkpty(&terminal, nullptr, &raw, nullptr);
  // The child has the pseudo-terminal as its standard streams. If execv fails it must leave
  // through _exit, or a second copy of the test program would carry on with the remaining tests.
  if (pid == 0) {
    std::vector<char*> argv{const_cast<char*>(MOVRIT_BINARY)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(MOVRIT_BINARY, argv.data());
    ::_exit(127);
  }
  std::string out;
  // Without a child there is no text, and the caller's check of the first bytes fails on the empty
  // string.
  if (pid < 0) return out;
  char buf[4096];
  // Linux reports the closed far end of a pseudo-terminal as a read error, not as end of file, so
  // the loop ends on either. Reading comes before waitpid because a child that filled the
  // terminal's buffer would block and never exit.
  for (ssize_t n; (n = ::read(terminal, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::waitpid(pid, nullptr, 0);
  ::close(terminal);
  return out;
}

TEST(Info, FullScreenClearsOnlyATerminalAndPadsLabels) {
  const std::string screen = OnTerminal({"info"});
  EXPECT_TRUE(screen.starts_with("\033[H\033[2J\n")) << screen;

  cfg::testing::TempProgramData data;
  Child to_file = Child::Start({"info"}, data.path() + "/info.out");
  EXPECT_EQ(to_file.Wait(std::chrono::seconds(60)), 0);
  const std::string text = to_file.Output();
  EXPECT_EQ(text.find('\033'), std::string::npos) << text;  // neither clearing nor colours
  EXPECT_TRUE(text.starts_with("\n  _____")) << text;
  EXPECT_NE(text.find("  CPUs:         "), std::string::npos);
  EXPECT_NE(text.find(" cores\n"), std::string::npos);
  EXPECT_NE(text.find("  Version:      4.1.2\n"), std::string::npos);
  EXPECT_NE(text.find("  Platform:     Linux\n"), std::string::npos);  // the system it runs on

  Outcome captured = Movrit({"info"});  // a stream that is no terminal
  // The string stream must receive exactly the bytes the separate program wrote to its file.
  EXPECT_EQ(captured.out, text);
}

}  // namespace
}  // namespace movrit::cmd

namespace movrit::cmd {
namespace {

TEST(Maintenance, DbmAndReinitOnAStoppedStore) {
  // Must exist before the first command, since it points ProgramData at the temporary folder the
  // commands work in.
  cfg::testing::TempProgramData data;
  Outcome dbm = Movrit({"dbm", "--clearcronjobs"});
  EXPECT_EQ(dbm.code, 0) << dbm.err;
  EXPECT_NE(dbm.out.find("CronJobs collection dropped.\n"), std::string::npos);

  Outcome reinit = Movrit({"reinit"});
  auto elevated = nakku::isElevated();
  // The expected result depends on who runs the test: root gets the reset, anyone else the
  // refusal. A failed privilege lookup is treated as not elevated.
  if (elevated && *elevated) {
    EXPECT_EQ(reinit.code, 0) << reinit.err;
    EXPECT_NE(reinit.out.find("Movrit has been reset to factory defaults.\n"
                              "Start the service and open the web UI to create a new admin account.\n"),
              std::string::npos);
  } else {
    EXPECT_EQ(reinit.code, 1);
    EXPECT_EQ(
        reinit.err,
        "Error: this command must be run as root on Linux and macOS, or as Administrator on Windows.\n");
  }
}

TEST(Maintenance, ALockedStoreIsReportedInTheCommandsWords) {
  cfg::testing::TempProgramData data;
  auto store = cfg::testing::OpenStore();
  ASSERT_TRUE(store);
  // The store of this process holds the lock; the command's own Open in a child must fail.
  pid_t pid = ::fork();
  // An expectation failing in the child would be recorded only in the child's copy of the test, so
  // the verdict travels as the exit status. _exit also skips destructors, leaving the inherited
  // copy of the store unclosed.
  if (pid == 0) {
    std::ostringstream out, err;
    const char* args[] = {"movrit", "dbm", "--clearcronjobs"};
    int code = Execute(3, args, {out, err}, {});
    bool ok = code == 1 && err.str().starts_with(
                               "Error: the Movrit database is locked; stop the Movrit service "
                               "before running this command\n");
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The store stays open until the child has been waited for, so the lock is held during the
  // child's whole run.
  store.reset();
  // The exit status means something only after a normal exit, so a child killed by a signal fails
  // here too.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace movrit::cmd
