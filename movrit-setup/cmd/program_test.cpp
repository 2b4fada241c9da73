// movrit-setup run as users run it: the program with the recording back-end (every program it
// would start is recorded and answered by a model) in a temporary root prefix, with its exact
// output, exit code and what it leaves in the prefix.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <poll.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "base/testing/processes.h"
#include "base/testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// What one run of the program gave: standard output with the copy bars already reduced by Bars,
// standard error as it was written, and the exit code. The code stays -1 unless the run ended in a
// normal exit.
struct Outcome {
  std::string out, err;
  int code = -1;
};

std::string ReadAll(const std::string& path) {
  return base::testing::ReadWholeFile(path);
}

// Makes one shell word of s, whatever it holds. Inside single quotes only the quote itself is
// special, so each one closes the quoting, adds an escaped quote and opens it again: it's becomes
// 'it'\''s'. An empty text becomes '', which the shell still passes as a word.
std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// The console bar's redraws hold speeds and timings: each bar becomes one line with its name.
std::string Bars(const std::string& out) {
  // The first redraw of a file's bar matches, and [^\n]* then swallows the later redraws too,
  // since they are parted by carriage returns and not by line breaks. The line break stays outside
  // the match, which is why the expected texts write "[bar movrit]\n".
  static const std::regex bar("\r?\u00bb Copying file '([^']*)'\\.\\.\\.[^\n]*");
  return std::regex_replace(out, bar, "[bar $1]");
}

// The part of the output that each flow starts with; only the install type differs, for example
// "update" or "repair". Version, system and architecture are fixed text, so a change of any of
// them in the program has to be made here too.
std::string Banner(const std::string& type) {
  return " #####  ##  ###  #   #  ##  #    # #   # ####    #   #  ##  #   # ###  # #####\n"
         "   #   #  # #  # #   # #  # #    # ##  # #       ## ## #  # #   # #  # #   #\n"
         "   #   #### ###  #   # #  # #    # # # # ###     # # # #  # #   # ###  #   #\n"
         "   #   #  # # #   # #  #  # #    # #  ## #       #   # #  #  # #  # #  #   #\n"
         "   #   #  # #  #   #    ##  #### # #   # ####    #   #  ##    #   #  # #   #\n"
         "\n"
         "\u00bb Version: 4.1.2 \u2022 Operating System: linux \u2022 Architecture: amd64\n"
         "\u00bb Install type: " +
         type + "\n\n";
}

// A horizontal rule of n characters and its line break. The character takes three bytes in UTF-8,
// so it is appended n times as a string and cannot be given as a single char: Line(78) is 234
// bytes and the line break.
std::string Line(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "\u2500";
  return s + "\n";
}

// Shown only when a new installation asks for consent. The silent flow and the update flow print
// no part of it, and their tests compare the whole output, so they would fail if it turned up
// there.
const std::string kEula =
    Line(78) +
    "\n"
    "\u00bb End User License Agreement (EULA):\n"
    "\n"
    "  You must read and accept all the terms of the EULA before installing\n"
    "  this software.\n"
    "\n"
    "  The full EULA is available at: https://www.tarvoline.example/movrit/eula\n"
    "\n"
    "  By typing 'y' at the prompt below, you acknowledge that you have read\n"
    "  and accept ALL terms of the EULA.\n"
    "\n"
    "  Installation will abort if you do not accept.\n"
    "\n";

// Shared by the steps of a new installation and of an update. Both are built from it while the
// program starts, and variables of one source file are initialised from top to bottom, so it has
// to stay defined above them.
const std::string kFirewallNote =
    "  \u22ee Note: the rule (nft table inet tarvoline_movrit, TCP port 44399) lasts until the next restart\n";

// The lines between the rule and the closing of a new installation, in the order the steps run.
// The bar lines are in the form Bars leaves, so this text only matches output that went through
// Run.
const std::string kNewSteps =
    "\u00bb Ensuring necessary directories exist... \u2713 DONE\n"
    "[bar movrit-eula.pdf]\n"
    "[bar movrit]\n"
    "\u00bb Installing Movrit system service... \u2713 DONE\n"
    "\u00bb Starting the Movrit service... \u2713 DONE\n"
    "\u00bb Running post-install tasks... \u25b7\n"
    "  \u22ee Creating firewall rules... \u2713 DONE\n" +
    kFirewallNote + "\u00bb Configuring uninstaller... \u2713 DONE\n";

// The closing of a new installation. Its rules are 79 characters wide, while the one printed
// before the steps has 78; the exact comparisons tell the two apart.
const std::string kNewClosing = "\n" + Line(79) +
                                "\n"
                                "\u2713 Movrit installation completed successfully.\n"
                                "\u2299 You can now access the Movrit web interface on this machine at:\n"
                                "  http://127.0.0.1:44399\n"
                                "  (or externally, on the same port, using the hostname or IP address of this machine)\n"
                                "\n" +
                                Line(79);

// An update and a repair of a complete installation print the same steps. Compared with a new
// installation there is no line for making directories or installing the service. The firewall
// rule is paused before the service stops and comes back after the service has started.
const std::string kUpdateSteps =
    "\u00bb Running pre-update tasks... \u25b7\n"
    "  \u22ee Pausing firewall rules... \u2713 DONE\n"
    "\u00bb Stopping Movrit service... \u2713 DONE\n"
    "[bar movrit-eula.pdf]\n"
    "[bar movrit]\n"
    "\u00bb Starting the Movrit service... \u2713 DONE\n"
    "\u00bb Running post-update tasks... \u25b7\n"
    "  \u22ee Re-enabling firewall rules... \u2713 DONE\n" +
    kFirewallNote +
    "  \u22ee Validating Movrit configuration... \u2713 DONE\n"
    "\u00bb Configuring uninstaller... \u2713 DONE\n"
    "\n"
    "\u2713 Update/Repair installation completed successfully.\n"
    "\n" +
    Line(79);

// The steps from the reading of the uninstall entry on. The entry is read first and removed last,
// after the service, the files and the uninstaller's copy, so it still exists while the other
// steps run.
const std::string kUninstallSteps =
    "\u00bb Reading the uninstall entry... \u2713 DONE\n"
    "\u00bb Running pre-uninstall tasks... \u25b7\n"
    "  \u22ee Removing firewall rules... \u2713 DONE\n"
    "\u00bb Stopping and removing Movrit service... \u2713 DONE\n"
    "\u00bb Removing installation files... \u2713 DONE\n"
    "\u00bb Removing uninstaller... \u2713 DONE\n"
    "\u00bb Removing the uninstall entry... \u2713 DONE\n"
    "\n"
    "\u2713 Uninstallation completed successfully.\n"
    "\n"
    "\u2e2d Note: The uninstaller has removed its own copy while running;\n"
    "  it is gone once this program ends. This is normal behavior.\n"
    "\n" +
    Line(79);

// The programs a new installation starts, one to a line. The record holds the literal text $ROOT
// where the prefix was, so these lines need no expansion, unlike the program's own output, which
// shows the real path. The program is run once under its .new name, before the service is
// installed from the final one.
const std::string kNewCalls =
    "$ROOT/opt/tarvoline/movrit/movrit.new info --compact\n"
    "$ROOT/opt/tarvoline/movrit/movrit svc install\n"
    "$ROOT/opt/tarvoline/movrit/movrit svc start\n"
    "/usr/bin/systemctl is-active tarvoline-movrit.service\n"
    "/usr/bin/systemctl is-active tarvoline-movrit.service\n"
    "/usr/sbin/nft add table inet tarvoline_movrit\n"
    "/usr/sbin/nft add chain inet tarvoline_movrit input { type filter hook input priority 0 ; policy accept ; }\n"
    "/usr/sbin/nft flush chain inet tarvoline_movrit input\n"
    "/usr/sbin/nft add rule inet tarvoline_movrit input tcp dport 44399 accept comment \"Tarvoline Movrit Service\"\n";

// Runs the program against a prefix of its own and reads back what it did. GoogleTest builds a new
// fixture for each test, so tests share nothing; within a test the prefix, the record of calls and
// the model's state carry over from one Run to the next, which is how an update finds the
// installation before it.
class SetupProgram : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(root_); }

  // Runs the recording program with args, the keys typed on standard input and extra
  // environment entries.
  Outcome Run(const std::string& args, const std::string& keys = "", const std::string& env = "",
              const std::string& program = MOVRIT_SETUP_RECORDING) {
    // The temporary stream is destroyed at the end of this statement, which writes and closes the
    // file before the shell opens it. Standard input is thus a file, not a terminal, and with no
    // keys the program reads end of file at once.
    std::ofstream(dir_ / "stdin") << keys;
    // The three variables are taken out so that the caller's session cannot change a result; the
    // window commands, for one, are expected to find no display. env and args are put in unquoted
    // and split by the shell, so a value with a space brings its own quotes, as in
    // MOVRIT_SETUP_FAIL='svc start'. env has to stand before the program, or it would be taken as
    // arguments.
    std::string cmd = "env -u ProgramData -u DISPLAY -u WAYLAND_DISPLAY MOVRIT_ROOT=" + Quote(root_) + " MOVRIT_SETUP_RECORD=" +
                      Quote(dir_ / "calls") + " " + env + " " + Quote(program) + " " + args + " <" +
                      Quote(dir_ / "stdin") + " >" + Quote(dir_ / "out") + " 2>" + Quote(dir_ / "err");
    // std::system gives a wait status and not an exit code, so it goes through the W macros below.
    // If the status shows no normal exit, the code becomes -1, which no test expects.
    int status = std::system(cmd.c_str());
    Outcome o;
    o.out = Bars(ReadAll(dir_ / "out"));
    o.err = ReadAll(dir_ / "err");
    o.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return o;
  }
  // Gives the calls recorded so far and removes the record, so that the next comparison covers
  // only later runs. The model's state is in another file, calls.state, and is not touched.
  // Removing a record that does not exist is no error.
  std::string TakeCalls() {
    std::string calls = ReadAll(dir_ / "calls");
    fs::remove(dir_ / "calls");
    return calls;
  }
  // Every entry below the prefix but the installer's log and "var" above it: mode, kind and size.
  std::map<std::string, std::string> Tree() {
    // The map is sorted by path and can be compared as a whole. A file is entered as "0755 56" and
    // a folder as "0750 dir"; a folder's size depends on the file system and is left out. Contents
    // are not looked at, so tests that care about them read the file as well.
    std::map<std::string, std::string> t;
    for (auto it = fs::recursive_directory_iterator(root_); it != fs::recursive_directory_iterator(); ++it) {
      std::string rel = fs::relative(it->path(), root_).string();
      // The program may write its log even when it changes nothing else, and that makes "var" too.
      // Leaving both out lets an empty map mean that nothing was changed. Only the entries are
      // skipped, the walk still goes down into "var", so var/lib is listed.
      if (rel == "var" || rel.starts_with("var/log")) continue;
      struct stat st;
      ::lstat(it->path().c_str(), &st);
      // Four octal digits and the closing null fit well within eight bytes. The mask keeps the
      // permission bits with set-user-ID, set-group-ID and sticky, and drops the file type, which
      // decides the second half of the entry.
      char mode[8];
      std::snprintf(mode, sizeof mode, "%04o", st.st_mode & 07777);
      t[rel] = std::string(mode) + (S_ISDIR(st.st_mode) ? " dir" : " " + std::to_string(st.st_size));
    }
    return t;
  }
  std::string Path(const std::string& rel) { return root_ + "/" + rel; }
  // An empty prefix, the model's state forgotten.
  void FreshPrefix() {
    // Prefix and state have to go together: with the state kept, the model would still hold a
    // running service and a firewall table for an installation that no longer exists.
    fs::remove_all(root_);
    fs::create_directories(root_);
    fs::remove(dir_ / "calls.state");
  }
  // Brings the prefix to a finished installation and drops its calls, so that a test sees only
  // what it starts itself. ASSERT_EQ returns from this helper alone, and needs it to return void;
  // the test that called it goes on with the failure recorded.
  void Install() {
    Outcome o = Run("install --silent");
    ASSERT_EQ(o.code, 0) << o.out << o.err;
    TakeCalls();
  }

  // Also holds stdin, out, err, calls and calls.state. They lie beside the root prefix and not in
  // it, so Tree does not list them. It must be declared before root_, whose initialiser uses it.
  base::testing::TempDir dir_;
  const std::string root_ = dir_ / "root";
};

// Takes one prefix through the flows in turn, each starting from what the one before left. The
// order matters: the update must find the new installation, and the uninstallation must find the
// repaired one.
TEST_F(SetupProgram, NewInstallationUpdateRepairAndUninstallation) {
  Outcome o = Run("install", "y");
  EXPECT_EQ(o.code, 0) << o.err;
  // The "y" after the prompt is written by the program itself, since no terminal is there to echo
  // it.
  EXPECT_EQ(o.out, Banner("new installation") + kEula + "\u25b6 Do you accept the EULA? [y/N] y\n\n" + Line(78) + "\n" +
                       kNewSteps + kNewClosing);
  EXPECT_EQ(TakeCalls(), kNewCalls);
  // Kept as the state that the update further down has to reproduce. It is not const because
  // operator[] is used on it; for a path that is missing that gives an empty text, so the check
  // fails with a readable difference and does not throw.
  std::map<std::string, std::string> installed = Tree();
  EXPECT_EQ(installed["opt/tarvoline/movrit"], "0755 dir");
  // 56 is the size of the test payload, the two-line script compared in full below: 10 bytes for
  // its first line and 46 for the second. The 40 of the licence file comes from its text in the
  // same way.
  EXPECT_EQ(installed["opt/tarvoline/movrit/movrit"], "0755 56");
  EXPECT_EQ(installed["var/lib/Tarvoline/Movrit"], "0750 dir");
  EXPECT_EQ(installed["var/lib/Tarvoline/Movrit/movrit-eula.pdf"], "0644 40");
  EXPECT_EQ(installed["var/lib/Tarvoline/MovritUninst"], "0750 dir");
  // Only the mode and the space after it are compared. The size of the copied program depends on
  // the build, and that of the uninstall entry on the length of the temporary path written into
  // it.
  EXPECT_EQ(installed["var/lib/Tarvoline/MovritUninst/movrit-setup"].substr(0, 5), "0755 ");
  EXPECT_EQ(installed["var/lib/Tarvoline/MovritUninst/uninstall.manifest"].substr(0, 5), "0640 ");
  EXPECT_EQ(installed["etc/systemd/system/tarvoline-movrit.service"].substr(0, 5), "0644 ");
  EXPECT_EQ(ReadAll(Path("opt/tarvoline/movrit/movrit")), "#!/bin/sh\necho 'Tarvoline Movrit v4.1.2 (test payload)'\n");
  EXPECT_NE(ReadAll(Path("var/lib/Tarvoline/MovritUninst/uninstall.manifest"))
                .find("UninstallString=\"" + Path("var/lib/Tarvoline/MovritUninst/movrit-setup") + "\" uninstall\n"),
            std::string::npos);

  // An update asks nothing, with or without --silent.
  o = Run("install");
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, Banner("update") + Line(78) + "\n" + kUpdateSteps);
  // The table is looked for before it is deleted, and the service's state is asked both before and
  // after the stop. The new program is checked under its .new name only once the service is down,
  // and the four rule commands of a new installation follow the start.
  EXPECT_EQ(TakeCalls(),
            "/usr/sbin/nft list tables inet\n"
            "/usr/sbin/nft delete table inet tarvoline_movrit\n"
            "/usr/bin/systemctl is-active tarvoline-movrit.service\n"
            "$ROOT/opt/tarvoline/movrit/movrit svc stop\n"
            "/usr/bin/systemctl is-active tarvoline-movrit.service\n"
            "$ROOT/opt/tarvoline/movrit/movrit.new info --compact\n"
            "$ROOT/opt/tarvoline/movrit/movrit svc start\n"
            "/usr/bin/systemctl is-active tarvoline-movrit.service\n"
            "/usr/bin/systemctl is-active tarvoline-movrit.service\n"
            "/usr/sbin/nft add table inet tarvoline_movrit\n"
            "/usr/sbin/nft add chain inet tarvoline_movrit input { type filter hook input priority 0 ; policy accept ; }\n"
            "/usr/sbin/nft flush chain inet tarvoline_movrit input\n"
            "/usr/sbin/nft add rule inet tarvoline_movrit input tcp dport 44399 accept comment \"Tarvoline Movrit Service\"\n");
  // Same paths, modes and sizes as after the new installation. This also shows that no .new file
  // stays behind, and that the uninstall entry kept its size.
  EXPECT_EQ(Tree(), installed);

  // A repair runs the update's steps, without a prompt.
  o = Run("install -R -S");
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, Banner("repair") + Line(78) + "\n" + kUpdateSteps);
  // The repair's calls are dropped here, so that the comparison after the uninstallation starts
  // with an empty record.
  TakeCalls();

  o = Run("uninstall", "y");
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, Banner("uninstallation") + Line(78) +
                       "\n"
                       "\u26a0 WARNING: This will remove all application files and data.\n"
                       "\u2299 This action cannot be undone, and all data will be lost.\n"
                       "\n"
                       "\u25b6 Are you sure you want to uninstall the application? [y/N] y\n"
                       "\n" +
                       kUninstallSteps);
  // There is no separate stop: the program's own "svc remove" is the only service call. It must
  // come while the program file is still there, before the installation files are removed.
  EXPECT_EQ(TakeCalls(),
            "/usr/sbin/nft list tables inet\n"
            "/usr/sbin/nft delete table inet tarvoline_movrit\n"
            "$ROOT/opt/tarvoline/movrit/movrit svc remove\n");
  // Only the parents of the installation's folders stay.
  std::vector<std::string> left;
  // The paths come out of the map already sorted, so they can be compared with a list in that
  // order. "var" is missing from the list because Tree never enters it.
  for (const auto& [path, what] : Tree()) left.push_back(path);
  EXPECT_EQ(left, (std::vector<std::string>{"etc", "etc/systemd", "etc/systemd/system", "opt", "opt/tarvoline", "var/lib", "var/lib/Tarvoline"}));
}

// An update of a stopped service prints nothing for the stop and starts the new program.
TEST_F(SetupProgram, UpdateOfAStoppedService) {
  Install();
  // Rewrites the model's memory: the service is installed but not running, while the firewall
  // table is still there. The installation itself is not touched, so the run is an ordinary update
  // in every other respect.
  std::ofstream(dir_ / "calls.state", std::ios::trunc) << "active=0\nnft=1\n";
  Outcome o = Run("install");
  EXPECT_EQ(o.code, 0) << o.out;
  EXPECT_EQ(o.out.find("Stopping Movrit service"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("\u00bb Starting the Movrit service... \u2713 DONE\n"), std::string::npos) << o.out;
  const std::string calls = TakeCalls();
  // Searching for "svc stop" alone covers the program under any path. The start is still expected,
  // since an update leaves the service running even when it found it stopped.
  EXPECT_EQ(calls.find("svc stop"), std::string::npos) << calls;
  EXPECT_NE(calls.find("svc start"), std::string::npos) << calls;
}

// Installing over another version of the program (older or newer: versions are not compared)
// is an update: nothing is asked, the running service is stopped before its program is
// replaced and started again after, the configuration and data stay as they were, and the
// uninstall entry names the version now installed.
TEST_F(SetupProgram, UpdateOverAnotherVersionKeepsTheConfiguration) {
  // Each case dresses a fresh 4.1.2 installation up as another version. The last one also takes
  // away the uninstaller's folder, so the update has no earlier entry to go by and has to make the
  // copy and the entry itself.
  struct Case {
    const char* name;
    const char* version;
    bool uninstaller_kept;  // the earlier installation left its uninstaller copy and entry
  } cases[] = {{"older", "4.0.3", true}, {"newer", "5.0.0", true}, {"older, without its uninstaller", "3.9.0", false}};
  const std::string program = "opt/tarvoline/movrit/movrit";
  const std::string data = "var/lib/Tarvoline/Movrit/";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FreshPrefix();
    Install();
    std::ofstream(Path(program), std::ios::trunc) << "#!/bin/sh\necho 'Tarvoline Movrit v" << c.version << "'\n";
    std::ofstream(Path(data + "movrit-eula.pdf"), std::ios::trunc) << "%PDF-1.4\n% earlier licence\n%%EOF\n";
    if (c.uninstaller_kept) {
      std::string entry = ReadAll(Path("var/lib/Tarvoline/MovritUninst/uninstall.manifest"));
      // 20 is the length of "DisplayVersion=4.1.2", so exactly that text is exchanged. If the
      // entry did not hold it, find would give npos and replace would throw, which ends the test
      // with an error.
      entry.replace(entry.find("DisplayVersion=4.1.2"), 20, std::string("DisplayVersion=") + c.version);
      std::ofstream(Path("var/lib/Tarvoline/MovritUninst/uninstall.manifest"), std::ios::trunc) << entry;
    } else {
      fs::remove_all(Path("var/lib/Tarvoline/MovritUninst"));
    }
    // The service's configuration, database and logs.
    fs::create_directories(Path(data + "log"));
    // Files an installer does not bring but the service would have made. The database is narrowed
    // to mode 0600 below, so that the later comparison would also notice an update that widened
    // its permissions.
    std::ofstream(Path(data + "movrit.db")) << "configuration and jobs";
    std::ofstream(Path(data + "log/movrit.log")) << "earlier log lines\n";
    fs::permissions(Path(data + "movrit.db"), fs::perms::owner_read | fs::perms::owner_write);
    // Taken after the changes above and before the update, so it describes the older installation
    // with its data and is the baseline for what must stay.
    std::map<std::string, std::string> kept = Tree();

    Outcome o = Run("install");
    EXPECT_EQ(o.code, 0) << o.out << o.err;
    EXPECT_EQ(o.out, Banner("update") + Line(78) + "\n" + kUpdateSteps);
    const std::string calls = TakeCalls();
    // The stop comes before the new program is checked and put in place, the start after.
    const size_t stop = calls.find("movrit svc stop\n"), check = calls.find("movrit.new info --compact\n"),
                 start = calls.find("movrit svc start\n");
    EXPECT_TRUE(stop != std::string::npos && stop < check && check < start) << calls;
    EXPECT_EQ(calls.find("svc install"), std::string::npos) << calls;

    // The exact text is compared, since Tree would not see a change that kept the size.
    EXPECT_EQ(ReadAll(Path(program)), "#!/bin/sh\necho 'Tarvoline Movrit v4.1.2 (test payload)'\n");
    EXPECT_EQ(ReadAll(Path(data + "movrit-eula.pdf")), "%PDF-1.4\n% test licence agreement\n%%EOF\n");
    EXPECT_EQ(ReadAll(Path(data + "movrit.db")), "configuration and jobs");
    EXPECT_EQ(ReadAll(Path(data + "log/movrit.log")), "earlier log lines\n");
    std::map<std::string, std::string> now = Tree();
    for (const char* rel : {"movrit.db", "log", "log/movrit.log"})
      EXPECT_EQ(now[data + rel], kept[data + rel]) << rel;
    // Tree names folders without a slash at the end, so the last character of data is cut off to
    // get the key "var/lib/Tarvoline/Movrit".
    EXPECT_EQ(now[data.substr(0, data.size() - 1)], "0750 dir");
    EXPECT_EQ(now[program], "0755 56");
    EXPECT_EQ(now["etc/systemd/system/tarvoline-movrit.service"], kept["etc/systemd/system/tarvoline-movrit.service"]);
    const std::string entry = ReadAll(Path("var/lib/Tarvoline/MovritUninst/uninstall.manifest"));
    // The leading line break ties the name to the start of a line, and the two lines must follow
    // each other directly. Both have to give the version just installed, whatever DisplayVersion
    // said before.
    EXPECT_NE(entry.find("\nDisplayName=Tarvoline Movrit v4.1.2\nDisplayVersion=4.1.2\n"), std::string::npos) << entry;
    EXPECT_EQ(now["var/lib/Tarvoline/MovritUninst/movrit-setup"].substr(0, 5), "0755 ");
    // The service runs again, and the updated installation uninstalls.
    EXPECT_NE(ReadAll(dir_ / "calls.state").find("active=1\n"), std::string::npos);
    // For the case without its uninstaller this also proves that the update wrote a new entry: an
    // uninstallation that finds none exits with 1 and removes nothing.
    Outcome u = Run("uninstall --silent");
    EXPECT_EQ(u.code, 0) << u.out;
    EXPECT_FALSE(fs::exists(Path(program)));
    TakeCalls();
  }
}

// An update relies on the configuration folder and the service's registration: over an
// installation that lost one it stops where it needs it, with that step's message, and makes
// nothing again. A repair puts them back and completes.
TEST_F(SetupProgram, UpdateReliesOnWhatARepairPutsBack) {
  const std::string kRestore = "\u00bb Restoring the paused firewall rule... \u2713 DONE\n";
  // One part of the installation to remove, how the update then fails, and what the repair does
  // about it. An empty repair_call means that the repair is known by its output alone.
  struct Case {
    const char* name;
    const char* removed;
    std::string update_tail;     // the failed update's last lines; $ROOT stands for the prefix
    std::string repair_adds;     // the line the repair adds, and the line it comes before
    std::string repair_before;
    const char* repair_call;
  } cases[] = {
      {"service", "etc/systemd/system/tarvoline-movrit.service",
       "\u00bb Starting the Movrit service... \u2717 ERROR\n"
       "\u2299 Unable to start service tarvoline-movrit\n"
       "\u2299 Reason: $ROOT/opt/tarvoline/movrit/movrit svc start: exit status 1\n"
       "\u2299 Please start it manually and try again\n" +
           kRestore,
       "\u00bb Installing Movrit system service... \u2713 DONE\n", "\u00bb Starting the Movrit service... ",
       "$ROOT/opt/tarvoline/movrit/movrit svc install\n"},
      {"configuration folder", "var/lib/Tarvoline/Movrit",
       "\u2717 ERROR\n"
       "\u2299 Unable to install file: movrit-eula.pdf\n"
       "\u2299 Reason: open $ROOT/var/lib/Tarvoline/Movrit/movrit-eula.pdf.new: No such file or directory\n"
       "\u00bb Starting the previous Movrit service again... \u2713 DONE\n" +
           kRestore,
       "\u00bb Ensuring necessary directories exist... \u2713 DONE\n", "[bar movrit-eula.pdf]\n", ""},
  };
  auto expand = [&](std::string t) {
    for (size_t at; (at = t.find("$ROOT")) != std::string::npos;) t.replace(at, 5, root_);
    return t;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FreshPrefix();
    Install();
    const std::map<std::string, std::string> installed = Tree();
    // remove_all takes a single file as well as a whole folder, so both cases go through the same
    // line. The tree is read before and after it: the first is what the repair must restore, the
    // second what the failed update must leave.
    fs::remove_all(Path(c.removed));
    const std::map<std::string, std::string> lost = Tree();
    Outcome o = Run("install");
    EXPECT_EQ(o.code, 1) << o.out << o.err;
    EXPECT_TRUE(o.out.ends_with(expand(c.update_tail))) << o.out;
    const std::string calls = TakeCalls();
    EXPECT_EQ(calls.find("svc install"), std::string::npos) << calls;
    std::map<std::string, std::string> now = Tree();
    // This has to come before the loop and its use of operator[], which enters an empty text for a
    // path that is missing and would make contains true for it.
    EXPECT_FALSE(now.contains(c.removed));
    for (const auto& [path, what] : lost) {
      // The program's own entry is not compared, because in the service case the new file is
      // already in place when the start fails. Everything else that survived the removal must be
      // as it was, the uninstall entry included.
      if (path != "opt/tarvoline/movrit/movrit") {
        EXPECT_EQ(now[path], what) << path;
      }
    }

    o = Run("install --repair");
    EXPECT_EQ(o.code, 0) << o.out << o.err;
    const size_t added = o.out.find(c.repair_adds);
    EXPECT_NE(added, std::string::npos) << o.out;
    // The added line has to stand directly before the given one: the place where it begins plus
    // its length is where the next must begin. This checks that the repair does the step at the
    // right moment and not merely at some point.
    EXPECT_EQ(o.out.find(c.repair_before), added + c.repair_adds.size()) << o.out;
    EXPECT_TRUE(o.out.ends_with("\u2713 Update/Repair installation completed successfully.\n\n" + Line(79))) << o.out;
    if (std::string(c.name) == "service") {
      EXPECT_EQ(o.out.find("Stopping"), std::string::npos) << o.out;  // a missing service is not stopped
    }
    if (*c.repair_call != '\0') {
      const std::string repaired = TakeCalls();
      EXPECT_NE(repaired.find(c.repair_call), std::string::npos) << repaired;
    }
    now = Tree();
    for (const auto& [path, what] : installed) {
      // The uninstall entry is passed over, so a repair is free to write it with another length.
      // The other paths must be back with the modes and sizes of the first installation.
      if (!path.starts_with("var/lib/Tarvoline/MovritUninst/uninstall.manifest")) {
        EXPECT_EQ(now[path], what) << path;
      }
    }
  }
}

// The kept copy is a working uninstaller, and it removes itself and its folder.
TEST_F(SetupProgram, TheKeptCopyUninstalls) {
  Install();
  const std::string copy = Path("var/lib/Tarvoline/MovritUninst/movrit-setup");
  // Run is given the copy in place of the built program. The copy was made from the recording
  // program, so it answers to the same environment and starts nothing real. Linux lets a running
  // program's file be removed, which the note at the end of the steps tells the user about.
  Outcome o = Run("uninstall --silent", "", "", copy);
  EXPECT_EQ(o.code, 0) << o.out << o.err;
  EXPECT_TRUE(o.out.ends_with(kUninstallSteps)) << o.out;
  EXPECT_FALSE(fs::exists(Path("var/lib/Tarvoline/MovritUninst")));
  EXPECT_FALSE(fs::exists(Path("opt/tarvoline/movrit")));
}

// No keys are given, so a prompt would read end of file and take it as a refusal, as the next test
// shows. An unwanted question would therefore turn up as an aborted installation and not as a test
// that hangs.
TEST_F(SetupProgram, SilentNewInstallationAsksNothing) {
  Outcome o = Run("install --silent");
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, Banner("new installation") +
                       "\u2713 Silent mode enabled, proceeding with installation without confirmation.\n\n" + Line(78) +
                       "\n" + kNewSteps + kNewClosing);
}

TEST_F(SetupProgram, RefusalAtThePromptsChangesNothing) {
  // A typed no, Enter, Escape, an unrelated key and end of input: whatever is not a yes counts as
  // a refusal. A refusal is the user's choice and not a failure, hence exit code 0.
  for (std::string key : {"n", "\n", "\x1b", "q", ""}) {
    Outcome o = Run("install", key);
    EXPECT_EQ(o.code, 0);
    // The program shows a key only if it is printable: "n" and "q" appear after the prompt, while
    // Enter (0x0a) and Escape (0x1b) lie below 0x20 and, like the empty input, show nothing.
    std::string shown = key.size() == 1 && key[0] > 0x20 && key[0] < 0x7f ? key : "";
    EXPECT_EQ(o.out, Banner("new installation") + kEula + "\u25b6 Do you accept the EULA? [y/N] " + shown +
                         "\n\u2717 ERROR\n\u2299 Installation aborted by user.\n");
    EXPECT_TRUE(Tree().empty());
    EXPECT_EQ(TakeCalls(), "");
  }
  Install();
  auto installed = Tree();
  // The capital letter is refused like the small one and is shown as typed. Tree and record are
  // compared with those after the installation, so neither the service nor the firewall was
  // touched before the question.
  Outcome o = Run("uninstall", "N");
  EXPECT_EQ(o.code, 0);
  EXPECT_TRUE(o.out.ends_with("\u25b6 Are you sure you want to uninstall the application? [y/N] N\n"
                              "\u2713 Uninstallation aborted by user.\n"))
      << o.out;
  EXPECT_EQ(Tree(), installed);
  EXPECT_EQ(TakeCalls(), "");
}

TEST_F(SetupProgram, UninstallationWithNothingInstalledRemovesNothing) {
  // Reading the entry is the first step, so its failure ends the run before any program is
  // started. The message names the real path of the entry, which is why Path is used in the
  // expected text.
  Outcome o = Run("uninstall --silent");
  EXPECT_EQ(o.code, 1);
  EXPECT_TRUE(o.out.ends_with("\u00bb Reading the uninstall entry... \u2717 ERROR\n"
                              "\u2299 Unable to read the uninstall entry: no installation found: the uninstall entry " +
                              Path("var/lib/Tarvoline/MovritUninst/uninstall.manifest") +
                              " does not exist\n"
                              "\u2299 Nothing was removed\n"))
      << o.out;
  EXPECT_EQ(TakeCalls(), "");
  EXPECT_TRUE(Tree().empty());
}

// An installer without this system's files stops before it changes anything, new installation
// or update, and says why in its output and its log.
TEST_F(SetupProgram, EmbeddedFilesOfAnotherSystemChangeNothing) {
  // The empty prefix has to come first, because the installation made for the second pass stays.
  // In both passes the run must end before its first call; for the update that means the firewall
  // is not paused and the service not stopped.
  for (bool installed : {false, true}) {
    if (installed) Install();
    const std::map<std::string, std::string> before = Tree();
    Outcome o = Run("install --silent", "", "MOVRIT_SETUP_FOREIGN_PAYLOAD=1");
    EXPECT_EQ(o.code, 1) << o.out << o.err;
    EXPECT_TRUE(o.out.ends_with(Line(78) +
                                "\n"
                                "\u2717 ERROR: Failed to create sub-VFS, setup cannot continue: sub data/linux: the "
                                "embedded file set holds no such folder\n"))
        << o.out;
    EXPECT_EQ(TakeCalls(), "") << "installed: " << installed;
    EXPECT_EQ(Tree(), before);
    // The log file's name is not fixed here, so the texts of the files in the log folder are
    // joined and searched together.
    std::string log;
    for (const auto& f : fs::directory_iterator(Path("var/log/Tarvoline/movrit-setup"))) log += ReadAll(f.path());
    EXPECT_NE(log.find("\"fn\":\"installFiles\""), std::string::npos) << log;
    EXPECT_NE(log.find("Failed to create sub-VFS, setup cannot continue"), std::string::npos) << log;
    // Without this the message logged by the first pass would still be there and would satisfy the
    // check of the second.
    fs::remove_all(Path("var/log"));
  }
}

TEST_F(SetupProgram, CommandLine) {
  struct Case {
    // An empty out_has or err_has asks for nothing, because find gives 0 for an empty text.
    // Options that cannot be checked in one piece, like the two of "install --help", get a case
    // each.
    std::string args;
    int code;
    std::string out_has, err_has;
  } cases[] = {
      {"bogus", 1, "", "Error: unknown command \"bogus\" for \"movrit-setup\""},
      {"uninstall --repair", 1, "", "--repair"},
      {"install --bogus", 1, "", "--bogus"},
      {"install --help", 0, "-R,--repair", ""},
      {"install --help", 0, "-S,--silent", ""},
      {"help uninstall", 0, "cleaning up \nall Tarvoline Movrit executable files", ""},
      {"help nothing", 1, "", "Unknown help topic"},
      {"--help", 0, "completion", ""},
      {"completion bash", 0, "complete -F _movrit_setup movrit-setup", ""},
      // Words after a command are ignored: the window's command runs (and finds no display here).
      {"gui extra words", 1, "", "cannot open a window"},
      {"--silent", 1, "", "cannot open a window"},
      {"", 1, "", "cannot open a window"},
  };
  for (const Case& c : cases) {
    Outcome o = Run(c.args);
    EXPECT_EQ(o.code, c.code) << c.args << "\n" << o.out << o.err;
    EXPECT_NE(o.out.find(c.out_has), std::string::npos) << c.args << "\n" << o.out;
    EXPECT_NE(o.err.find(c.err_has), std::string::npos) << c.args << "\n" << o.err;
  }
  // Checked once for the whole table: none of these command lines, wrong or right, may have
  // started a program, the window commands without a display included.
  EXPECT_EQ(TakeCalls(), "");
}

// Each command's help, asked either way, names the command as it is typed and gives its texts;
// a parser error shows the usage of the command it was in.
TEST_F(SetupProgram, HelpAndUsageOfEachCommand) {
  // The command with no name is the program itself. short_help opens the help text and long_help
  // ends it; the options stand between them and are only searched for, so their order is not fixed
  // here.
  struct Case {
    std::string command, usage, short_help, long_help;
  } cases[] = {
      {"", "movrit-setup [OPTIONS] [SUBCOMMAND]", "Tarvoline Movrit GUI Installer",
       "movrit-setup is a graphical installer for Tarvoline Movrit\n\n"
       "Simply run this application to start the installation process, or use:\n"
       "  movrit-setup uninstallgui  - to uninstall Tarvoline Movrit\n\n"
       "For command-line usage, use the CLI version of this installer."},
      {"gui", "movrit-setup gui [OPTIONS] [...]", "Launch the GUI installer",
       "Launch the graphical user interface version of the Tarvoline Movrit installer."},
      {"install", "movrit-setup install [OPTIONS] [...]", "Installs Tarvoline Movrit",
       "This command will install Tarvoline Movrit on the target system,\n"
       "automatically detecting and executing the appropriate installation\n"
       "steps based on the current state of the system.\n"
       "It can perform a new installation, an update/repair, or an upgrade\n"
       "from a previous version."},
      {"uninstall", "movrit-setup uninstall [OPTIONS] [...]", "Uninstalls and removes Tarvoline Movrit",
       "This command will completely uninstall Tarvoline Movrit,\n"
       "removing the service, stopping any running processes, and cleaning up \n"
       "all Tarvoline Movrit executable files and configuration files."},
      {"uninstallgui", "movrit-setup uninstallgui [OPTIONS] [...]", "Launch the GUI uninstaller",
       "Launch the graphical user interface version of the Tarvoline Movrit uninstaller."},
  };
  // The option is worded the same for each command of the table, the bare program included, so one
  // text serves them all.
  const std::string silent =
      "  -S,--silent                 No user interaction, assume 'yes' to all prompts (implies EULA acceptance in "
      "full).\n";
  for (const Case& c : cases) {
    Outcome asked = Run(c.command + " --help");
    EXPECT_EQ(asked.code, 0) << c.command;
    EXPECT_TRUE(asked.out.starts_with(c.short_help + "\nUsage: " + c.usage + "\n")) << asked.out;
    EXPECT_TRUE(asked.out.ends_with("\n" + c.long_help + "\n")) << asked.out;
    EXPECT_NE(asked.out.find(silent), std::string::npos) << asked.out;
    // For the first case this is "help" with nothing after it, which must give the same text as
    // --help on the bare program. Comparing the two outputs with each other keeps both ways in
    // step.
    Outcome through_help = Run("help " + c.command);
    EXPECT_EQ(through_help.code, 0) << c.command;
    EXPECT_EQ(through_help.out, asked.out) << c.command;
    Outcome bad = Run(c.command + " --bogus");
    EXPECT_EQ(bad.code, 1) << c.command;
    EXPECT_EQ(bad.out, "") << c.command;
    // Without a command there must be no space left after the program's name, as the error text
    // quotes this inside "Run '...'". The error goes to standard error only; standard output has
    // to stay empty.
    const std::string typed = c.command.empty() ? "movrit-setup" : "movrit-setup " + c.command;
    EXPECT_EQ(bad.err, "Error: The following argument was not expected: --bogus\nUsage: " + c.usage + "\nRun '" + typed +
                           " --help' for more information.\n");
  }
  // Looked for with install alone, since this is the command that takes --repair; the command line
  // test shows that uninstall refuses it. The spelling is the program's own and is compared as it
  // stands.
  EXPECT_NE(Run("install --help").out.find(
                "  -R,--repair                 Performs a repair installation, and resets the DB configuiration while "
                "keeping the data intact\n"),
            std::string::npos);
  EXPECT_EQ(TakeCalls(), "");
}

// The real program: help needs no root; a change needs it, and is refused before anything
// happens.
TEST_F(SetupProgram, RealProgramNeedsRootToChangeTheSystem) {
  // MOVRIT_SETUP is the program with the real back-end, which does start programs and change the
  // system. It is therefore only asked for help, and below for an installation that it must
  // refuse.
  Outcome o = Run("--help", "", "", MOVRIT_SETUP);
  EXPECT_EQ(o.code, 0);
  EXPECT_NE(o.out.find("Tarvoline Movrit GUI Installer"), std::string::npos);
  ::chmod(dir_.path().c_str(), 0755);
  // setpriv gives up the test's user for number 65534, which works only if the test has the right
  // to change users, as root does. The folder was opened to others above so that this user can
  // reach the prefix. The shell opens the output file before the change, so that file needs no
  // wider rights.
  std::string cmd = "env MOVRIT_ROOT=" + Quote(root_) + " setpriv --reuid=65534 --regid=65534 --clear-groups " +
                    Quote(MOVRIT_SETUP) + " install --silent >" + Quote(dir_ / "out") + " 2>&1";
  int status = std::system(cmd.c_str());
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(ReadAll(dir_ / "out"),
            "Error: movrit-setup must run as root (for example through sudo) to change this system\n");
  EXPECT_TRUE(Tree().empty());
}

}  // namespace

namespace {

// One failure at a time, at every step of each flow: the exit code, the last lines of the
// output (from the failing step on), and what the prefix holds afterwards.
struct Injected {
  // Names the case in the test's name, and the test body compares it to make an exception for
  // "update_start". The table fills the fields by position, so a new field has to go in at the
  // same place in each entry.
  const char* name;
  // Decides two things: every flow but "new" starts from a finished installation, and only
  // "uninstall" runs the uninstall command; the other two run install.
  const char* flow;  // "new", "update" or "uninstall"
  // Made in the prefix before the run (a file or a folder in the way), or empty.
  const char* in_the_way;
  // Picks the kind of obstacle. A file where a folder belongs makes mkdir fail with "Not a
  // directory"; a folder where a file belongs makes the final rename fail with "Is a directory".
  bool in_the_way_is_folder;
  // Put into the shell command as it is, so a text with spaces carries its own single quotes, as
  // in MOVRIT_SETUP_FAIL='svc install'.
  const char* env;  // recording back-end settings
  // 0 marks a failure that is not critical, as with the firewall. The tail is then searched for
  // anywhere in the output, because the flow goes on after it.
  int code;
  std::string tail;  // the output's end; $ROOT stands for the prefix
  // After the run, relative to the prefix: must exist / must not.
  std::vector<std::string> present, absent;
};

// GoogleTest finds this function by the type of its argument, so it must stay in the same
// namespace as Injected. Without it a failing case would be printed as raw bytes.
void PrintTo(const Injected& c, std::ostream* os) {
  *os << c.name;
}

// What a failed new installation says it left: the places given (relative to the prefix), then
// its uninstall entry, and how to go on.
std::string Left(std::vector<std::string> places, bool program_in_place) {
  // The entry itself is listed last, after the places given. Left({kProgramFolder}, false) names
  // $ROOT/opt/tarvoline/movrit and then the uninstall entry, and advises a new installation; with
  // true the program is already there and the advice is a repair.
  std::string s = "\u2299 Left in place, and listed in the uninstall entry:\n";
  places.push_back("var/lib/Tarvoline/MovritUninst/uninstall.manifest");
  for (const std::string& p : places) s += "  \u22ee  $ROOT/" + p + "\n";
  s += "\u2299 Remove them with: movrit-setup uninstall\n";
  s += program_in_place
           ? "\u2299 Or, once the cause is mended, finish the installation with: movrit-setup install --repair\n"
           : "\u2299 Or, once the cause is mended, run the installation again: movrit-setup install\n";
  return s;
}
// Where an installation puts its program, its data and its systemd unit, relative to the prefix.
// The table passes them to Left in the order in which the installation makes them.
const std::string kProgramFolder = "opt/tarvoline/movrit", kDataFolder = "var/lib/Tarvoline/Movrit",
                  kUnit = "etc/systemd/system/tarvoline-movrit.service";

std::string Expand(std::string s, const std::string& root) {
  // Each round searches again from the start and exchanges the five characters of $ROOT, until
  // none is left. The prefix must therefore not contain that text itself, or the loop would not
  // end.
  for (size_t at; (at = s.find("$ROOT")) != std::string::npos;) s.replace(at, 5, root);
  return s;
}

// Joins the helpers of SetupProgram with the parameter, so that each entry of the table runs as a
// test of its own, with its own prefix and state.
class FailureAtEveryStep : public SetupProgram, public ::testing::WithParamInterface<Injected> {};

// Prepares the flow's starting point, puts the obstacle or the injected failure in, runs the flow
// once, and compares exit code, output and files. For installations it then uninstalls without the
// failure and checks that nothing is left over.
TEST_P(FailureAtEveryStep, StopsWithExitCodeAndSaysWhatIsLeft) {
  const Injected& c = GetParam();
  if (std::string(c.flow) != "new") Install();
  // Read before the obstacle is made. It is used only for a failed uninstallation, and the table
  // gives those no obstacle, so the comparison is with the plain installation. old_program
  // likewise matters only to the updates.
  std::map<std::string, std::string> before = Tree();
  const std::string old_program = ReadAll(Path("opt/tarvoline/movrit/movrit"));
  if (*c.in_the_way != '\0') {
    // The obstacle may stand in folders that a new prefix does not have yet. The folders made for
    // it here are allowed for in the last check, which accepts the parents of the obstacle.
    fs::create_directories(fs::path(Path(c.in_the_way)).parent_path());
    if (c.in_the_way_is_folder) {
      fs::create_directories(Path(c.in_the_way));
    } else {
      std::ofstream(Path(c.in_the_way)) << "in the way";
    }
  }
  std::string args = std::string(c.flow) == "uninstall" ? "uninstall --silent" : "install --silent";
  Outcome o = Run(args, "", c.env);
  EXPECT_EQ(o.code, c.code) << o.out << o.err;
  const std::string tail = Expand(c.tail, root_);
  // A failure ends the output with its lines; a failure that is not critical shows them and
  // the flow goes on.
  const bool shown = c.code != 0 ? o.out.ends_with(tail) : o.out.find(tail) != std::string::npos;
  EXPECT_TRUE(shown) << "output:\n" << o.out << "\nwanted:\n" << tail;
  for (const std::string& p : c.present) EXPECT_TRUE(fs::exists(Path(p))) << p;
  for (const std::string& p : c.absent) EXPECT_FALSE(fs::exists(Path(p))) << p;
  // Holds for every case, failed or not: the new program is written under this name and must be
  // either moved to its place or removed.
  EXPECT_FALSE(fs::exists(Path("opt/tarvoline/movrit/movrit.new")));
  // A failed update keeps the program it found unless the new one was already in place.
  if (std::string(c.flow) == "update" && c.code != 0 && std::string(c.name) != "update_start") {
    EXPECT_EQ(ReadAll(Path("opt/tarvoline/movrit/movrit")), old_program);
  }
  // The failing step is the removal of the service, which comes before any file is deleted, so the
  // installation must be complete and the uninstallation can be tried again.
  if (std::string(c.flow) == "uninstall" && c.code != 0) {
    EXPECT_EQ(Tree(), before);
  }
  if (std::string(c.flow) == "uninstall") return;
  // Either nothing is left, or the uninstallation removes exactly what is: afterwards only what
  // stood in the way (and its folders) and the folders above the installation's places remain,
  // and neither the service nor the firewall table.
  if (fs::is_regular_file(Path("var/lib/Tarvoline/MovritUninst/uninstall.manifest"))) {
    Outcome u = Run("uninstall --silent");
    EXPECT_EQ(u.code, 0) << u.out << u.err;
    EXPECT_TRUE(u.out.ends_with(Line(79))) << u.out;
  }
  const std::set<std::string> parents = {"etc", "etc/systemd", "etc/systemd/system", "opt", "opt/tarvoline",
                                         "var/lib", "var/lib/Tarvoline"};
  const std::string way = c.in_the_way;
  for (const auto& [path, what] : Tree()) {
    // The slash keeps names apart that begin alike: with the obstacle
    // var/lib/Tarvoline/Movrit/movrit-eula.pdf the folder var/lib/Tarvoline/Movrit is accepted,
    // but var/lib/Tarvoline/MovritUninst is not. An empty way has to be ruled out first, so that
    // only the parents count.
    const bool kept = parents.contains(path) || (!way.empty() && (path == way || way.starts_with(path + "/")));
    EXPECT_TRUE(kept) << path << " is left";
  }
  // The model's state is the only trace of the firewall table, as it leaves no file in the prefix.
  EXPECT_EQ(ReadAll(dir_ / "calls.state").find("nft=1"), std::string::npos);
}

// Ends the output of each critical update failure in the table, because the rule is paused before
// any step that can stop the update.
const std::string kRestoreFirewall = "\u00bb Restoring the paused firewall rule... \u2713 DONE\n";
// Expected only when the update fails between the stop and the replacing of the program. If the
// stop itself fails the old service was not taken down, and if the start fails the new program is
// already in place. It comes before the firewall line.
const std::string kRestartOld = "\u00bb Starting the previous Movrit service again... \u2713 DONE\n";

// The cases go flow by flow, in the order of the steps. Left appears once a new installation has
// made something and recorded it: "program_folder" fails too early for that, "data_folder" lists
// the program folder, later cases more. The function at the end makes test names of the case
// names, so these must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, FailureAtEveryStep,
    ::testing::Values(
        Injected{"program_folder", "new", "opt/tarvoline/movrit", false, "", 1,
                 "\u00bb Ensuring necessary directories exist... \u2717 ERROR\n"
                 "\u2299 Failed to ensure base folder exists: mkdir $ROOT/opt/tarvoline/movrit: Not a directory\n",
                 {}, {"var/lib/Tarvoline/Movrit"}},
        Injected{"data_folder", "new", "var/lib/Tarvoline/Movrit", false, "", 1,
                 "\u00bb Ensuring necessary directories exist... \u2717 ERROR\n"
                 "\u2299 Failed to ensure data folder exists: mkdir $ROOT/var/lib/Tarvoline/Movrit: Not a directory\n" +
                     Left({kProgramFolder}, false),
                 {}, {}},
        Injected{"eula_copy", "new", "var/lib/Tarvoline/Movrit/movrit-eula.pdf", true, "", 1,
                 "\u2717 ERROR\n"
                 "\u2299 Unable to install file: movrit-eula.pdf\n"
                 "\u2299 Reason: rename $ROOT/var/lib/Tarvoline/Movrit/movrit-eula.pdf: Is a directory\n" +
                     Left({kProgramFolder}, false),
                 {}, {"opt/tarvoline/movrit/movrit"}},
        Injected{"program_check", "new", "", false, "MOVRIT_SETUP_FAIL='info --compact'", 1,
                 "\u2717 ERROR\n"
                 "\u2299 Unable to install file: movrit\n"
                 "\u2299 Reason: the program does not run on this machine: exit status 1\n" +
                     Left({kProgramFolder, kDataFolder}, false),
                 {}, {"opt/tarvoline/movrit/movrit", "etc/systemd/system/tarvoline-movrit.service"}},
        Injected{"missing_library", "new", "", false, "MOVRIT_SETUP_MISSING_LIBRARY=libmozjs-102.so.0", 1,
                 "\u2717 ERROR\n"
                 "\u2299 Unable to install file: movrit\n"
                 "\u2299 Reason: the program does not run on this machine: missing shared libraries: "
                 "libmozjs-102.so.0 (Debian package libmozjs-102-0)\n" +
                     Left({kProgramFolder, kDataFolder}, false),
                 {}, {"opt/tarvoline/movrit/movrit"}},
        Injected{"service_install", "new", "", false, "MOVRIT_SETUP_FAIL='svc install'", 1,
                 "\u00bb Installing Movrit system service... \u2717 ERROR\n"
                 "\u2299 Failed to install Movrit service: exit status 1\n" +
                     Left({kProgramFolder, kDataFolder}, true),
                 {"opt/tarvoline/movrit/movrit"}, {"etc/systemd/system/tarvoline-movrit.service"}},
        Injected{"service_start", "new", "", false, "MOVRIT_SETUP_FAIL='svc start'", 1,
                 "\u00bb Starting the Movrit service... \u2717 ERROR\n"
                 "\u2299 Unable to start service tarvoline-movrit\n"
                 "\u2299 Reason: $ROOT/opt/tarvoline/movrit/movrit svc start: exit status 1\n"
                 "\u2299 Please start it manually and try again\n" +
                     Left({kProgramFolder, kDataFolder, kUnit}, true),
                 {"etc/systemd/system/tarvoline-movrit.service", "var/lib/Tarvoline/MovritUninst/uninstall.manifest"},
                 {"var/lib/Tarvoline/MovritUninst/movrit-setup"}},
        Injected{"service_never_active", "new", "", false, "MOVRIT_SETUP_NEVER_ACTIVE=1", 1,
                 "\u2299 Reason: timeout waiting for service to start\n"
                 "\u2299 Please start it manually and try again\n" +
                     Left({kProgramFolder, kDataFolder, kUnit}, true),
                 {}, {}},
        Injected{"firewall_not_critical", "new", "", false, "MOVRIT_SETUP_FAIL='add table'", 0,
                 "  \u22ee Creating firewall rules... \u2717 ERROR\n"
                 "  \u2299 Failed to create firewall rules: failed to create firewall rule Tarvoline Movrit Service: "
                 "nft add table inet tarvoline_movrit: exit status 1 - output: injected failure\n"
                 "  \u2299 This is not critical, but you may want to create the rules manually\n"
                 "\u00bb Configuring uninstaller... \u2713 DONE\n",
                 {}, {}},
        Injected{"no_nft", "new", "", false, "MOVRIT_SETUP_NO_NFT=1", 0,
                 "  \u22ee Creating firewall rules... \u2717 ERROR\n"
                 "  \u2299 Failed to create firewall rules: nft is not installed: no firewall rule was created\n"
                 "  \u2299 This is not critical, but you may want to create the rules manually\n"
                 "\u00bb Configuring uninstaller... \u2713 DONE\n",
                 {}, {}},
        Injected{"uninstaller_copy", "new", "var/lib/Tarvoline/MovritUninst/movrit-setup", true, "", 1,
                 "\u00bb Configuring uninstaller... \u2717 ERROR\n"
                 "\u2299 Failed to copy uninstaller binary: rename $ROOT/var/lib/Tarvoline/MovritUninst/movrit-setup: "
                 "Is a directory\n" +
                     Left({kProgramFolder, kDataFolder, kUnit}, true),
                 {"var/lib/Tarvoline/MovritUninst/uninstall.manifest"}, {}},
        Injected{"uninstaller_folder", "new", "var/lib/Tarvoline/MovritUninst", false, "", 1,
                 "\u00bb Ensuring necessary directories exist... \u2717 ERROR\n"
                 "\u2299 Failed to record the installation in the uninstall entry: mkdir "
                 "$ROOT/var/lib/Tarvoline/MovritUninst: Not a directory\n",
                 {}, {"opt/tarvoline/movrit"}},
        Injected{"uninstall_entry", "new", "var/lib/Tarvoline/MovritUninst/uninstall.manifest", true, "", 1,
                 "\u00bb Ensuring necessary directories exist... \u2717 ERROR\n"
                 "\u2299 Failed to record the installation in the uninstall entry: "
                 "$ROOT/var/lib/Tarvoline/MovritUninst/uninstall.manifest is not a file\n",
                 {}, {"opt/tarvoline/movrit"}},
        Injected{"update_stop", "update", "", false, "MOVRIT_SETUP_FAIL='svc stop'", 1,
                 "\u00bb Stopping Movrit service... \u2717 ERROR\n"
                 "\u2299 Unable to stop Movrit service\n"
                 "\u2299 Reason: $ROOT/opt/tarvoline/movrit/movrit svc stop: exit status 1\n"
                 "\u2299 Please stop it manually and try again\n" +
                     kRestoreFirewall,
                 {}, {}},
        Injected{"update_program_check", "update", "", false, "MOVRIT_SETUP_FAIL='movrit.new info'", 1,
                 "\u2717 ERROR\n"
                 "\u2299 Unable to install file: movrit\n"
                 "\u2299 Reason: the program does not run on this machine: exit status 1\n" +
                     kRestartOld + kRestoreFirewall,
                 {}, {}},
        Injected{"update_eula", "update", "var/lib/Tarvoline/Movrit/movrit-eula.pdf.new", true, "", 1,
                 "\u2717 ERROR\n"
                 "\u2299 Unable to install file: movrit-eula.pdf\n"
                 "\u2299 Reason: open $ROOT/var/lib/Tarvoline/Movrit/movrit-eula.pdf.new: File exists\n" +
                     kRestartOld + kRestoreFirewall,
                 {}, {}},
        Injected{"update_start", "update", "", false, "MOVRIT_SETUP_FAIL='svc start'", 1,
                 "\u00bb Starting the Movrit service... \u2717 ERROR\n"
                 "\u2299 Unable to start service tarvoline-movrit\n"
                 "\u2299 Reason: $ROOT/opt/tarvoline/movrit/movrit svc start: exit status 1\n"
                 "\u2299 Please start it manually and try again\n" +
                     kRestoreFirewall,
                 {}, {}},
        Injected{"update_firewall_not_critical", "update", "", false, "MOVRIT_SETUP_FAIL='delete table'", 0,
                 "\u2713 Update/Repair installation completed successfully.\n\n", {}, {}},
        Injected{"uninstall_service", "uninstall", "", false, "MOVRIT_SETUP_FAIL='svc remove'", 1,
                 "\u00bb Stopping and removing Movrit service... \u2717 ERROR\n"
                 "\u2299 Failed to remove Movrit service: exit status 1\n",
                 {"opt/tarvoline/movrit/movrit", "var/lib/Tarvoline/MovritUninst/uninstall.manifest"}, {}},
        Injected{"uninstall_firewall_not_critical", "uninstall", "", false, "MOVRIT_SETUP_FAIL='delete table'", 0,
                 "\u2713 Uninstallation completed successfully.\n", {}, {"opt/tarvoline/movrit"}},
        // nft failing is no missing table: the step says it failed, with the tool's answer.
        Injected{"uninstall_nft_fails", "uninstall", "", false, "MOVRIT_SETUP_FAIL=nft", 0,
                 "  \u22ee Removing firewall rules... \u2717 ERROR\n"
                 "  \u2299 Failed to remove firewall rules: failed to remove firewall rule Tarvoline Movrit Service: "
                 "nft list tables inet: exit status 1 - output: injected failure\n"
                 "  \u2299 This is not critical, uninstallation can continue\n"
                 "\u00bb Stopping and removing Movrit service... \u2713 DONE\n",
                 {}, {"opt/tarvoline/movrit"}}),
    [](const ::testing::TestParamInfo<Injected>& i) { return std::string(i.param.name); });

}  // namespace

#include <pty.h>
#include <termios.h>

namespace {

// movrit-setup uninstall on a terminal (a pseudo-terminal): what it printed, and the terminal.
class OnATerminal : public SetupProgram {
 protected:
  // Starts movrit-setup with args (uninstall by default) on a terminal of columns; coloured
  // when color.
  void Start(std::vector<const char*> args = {"uninstall"}, bool color = false, unsigned short columns = 80) {
    // The size is given to the terminal before the program starts, so the program finds the wanted
    // width from its first line on.
    struct winsize ws {};
    ws.ws_row = 24;
    ws.ws_col = columns;
    // The child gets the new terminal as its standard input, output and error and as its
    // controlling terminal, which is what lets Ctrl-C reach it. The parent keeps the other end in
    // master_, to type on it and to read the screen.
    pid_ = forkpty(&master_, nullptr, nullptr, &ws);
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      ::setenv("MOVRIT_ROOT", root_.c_str(), 1);
      ::setenv("MOVRIT_SETUP_RECORD", (dir_ / "calls").c_str(), 1);
      if (color) {
        ::unsetenv("NO_COLOR");
      } else {
        ::setenv("NO_COLOR", "1", 1);
      }
      // execv wants the program's name as the first argument and a null pointer after the last.
      // args is a copy, so the caller's list is not changed. If execv fails, _exit ends the child
      // at once, without running the test program's own clean-up a second time.
      args.insert(args.begin(), MOVRIT_SETUP_RECORDING);
      args.push_back(nullptr);
      ::execv(MOVRIT_SETUP_RECORDING, const_cast<char* const*>(args.data()));
      ::_exit(127);
    }
  }
  void TearDown() override {
    // A test that closes the terminal itself sets master_ to -1, so that the number, which may by
    // then belong to another file, is not closed here again.
    if (master_ >= 0) ::close(master_);
  }
  bool ReadUntil(const std::string& want) {
    char buf[4096];
    // At most 500 rounds of up to 20 ms each, so it gives up after about ten seconds of silence.
    // The whole of out_ is searched, which finds a text that arrived in two pieces, and returns at
    // once for one that had come earlier.
    for (int i = 0; i < 500 && out_.find(want) == std::string::npos; ++i) {
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) {
        ssize_t n = ::read(master_, buf, sizeof buf);
        // On Linux, reading the parent's end fails once the program has ended and its side is
        // closed. That ends the wait early, and the last search decides the result.
        if (n <= 0) break;
        out_.append(buf, static_cast<size_t>(n));
      }
    }
    return out_.find(want) != std::string::npos;
  }
  // Whether the terminal comes to read by lines (line_mode) or by keys within a second.
  bool Reaches(bool line_mode) {
    struct termios t;
    for (int i = 0; i < 100; ++i) {
      // The settings belong to the terminal and can be read from the parent's end as well. They
      // are asked for again and again because the program changes them in its own time, a little
      // before or after its text appears.
      if (::tcgetattr(master_, &t) != 0) return false;
      if (static_cast<bool>(t.c_lflag & ICANON) == line_mode) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  int Wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // A program ended by a signal is reported the way a shell does it, as 128 plus the signal's
    // number. The wait has no time limit, so a test first makes sure that the program is about to
    // end.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // The parent's end of the terminal; -1 means that none is open.
  int master_ = -1;
  pid_t pid_ = -1;
  // Everything read since the test began, or since the test last emptied it. Line breaks arrive as
  // "\r\n", since the terminal adds the carriage return.
  std::string out_;
};

// The prompt takes one key without Enter, and gives the terminal back as it was.
TEST_F(OnATerminal, PromptReadsOneKey) {
  Start();
  ASSERT_TRUE(ReadUntil("[y/N] ")) << out_;
  // The order counts: only when the terminal has left line mode can a single key without Enter
  // reach the program, so the key is written after this check.
  EXPECT_TRUE(Reaches(false)) << "the prompt reads a key without Enter";
  ASSERT_EQ(::write(master_, "n", 1), 1);
  EXPECT_TRUE(ReadUntil("Uninstallation aborted by user.")) << out_;
  EXPECT_TRUE(Reaches(true)) << "the terminal was not given back";
  EXPECT_EQ(Wait(), 0);
  // The key is shown once, followed by the line break.
  EXPECT_NE(out_.find("[y/N] n\r\n"), std::string::npos) << out_;
}

// Ctrl-C at the prompt ends the program and gives the terminal back too.
TEST_F(OnATerminal, InterruptAtThePromptRestoresTheTerminal) {
  Start();
  ASSERT_TRUE(ReadUntil("[y/N] ")) << out_;
  EXPECT_TRUE(Reaches(false));
  ASSERT_EQ(::write(master_, "\x03", 1), 1);
  // 130 is 128 + 2, the number of SIGINT. Wait gives it both for a program that the signal ended
  // and for one that exits with that code, so either way of handling Ctrl-C passes.
  EXPECT_EQ(Wait(), 130);
  EXPECT_TRUE(Reaches(true)) << "the terminal was not given back";
  EXPECT_EQ(TakeCalls(), "");
}

}  // namespace

namespace {

// Drops the colour sequences and counts what is left in columns (one per code point).
std::pair<std::string, size_t> Visible(const std::string& s) {
  // Matches colour and style sequences only, those that end in "m". Any other control sequence
  // would stay in the text and be counted, and so would show up as a wrong width.
  static const std::regex escape("\x1b\\[[0-9;]*m");
  std::string plain = std::regex_replace(s, escape, "");
  size_t columns = 0;
  // In UTF-8 the bytes after the first of a character have the form 10xxxxxx, which the mask 0xC0
  // turns into 0x80; they are not counted. The mark before "Copying" has two bytes, 0xC2 and 0xBB,
  // and counts as one column.
  for (unsigned char c : plain) columns += (c & 0xC0) != 0x80;
  return {plain, columns};
}

// The copy's bar on a terminal: drawn blank first and full at the end, each drawing as wide as
// the terminal but its last column, its fill in done green, the name in link blue, a line
// break after it.
TEST_F(OnATerminal, CopyBarFillsTheTerminalsWidth) {
  for (unsigned short columns : {100, 132}) {
    SCOPED_TRACE(columns);
    fs::remove_all(root_);
    fs::create_directories(root_);
    // Without this the second pass would find "completed successfully" in the text of the first,
    // and would not wait for its own run.
    out_.clear();
    Start({"install", "--silent"}, true, columns);
    ASSERT_TRUE(ReadUntil("completed successfully")) << out_;
    EXPECT_EQ(Wait(), 0);
    ::close(master_);
    master_ = -1;
    // The closing quote after the name singles out the program's bar, because the bar before it
    // belongs to 'movrit-eula.pdf'. The carriage return at the front belongs to the drawing, as
    // each one starts by going back to the first column.
    const size_t begin = out_.find("\r\x1b[38;2;164;164;164m\u00bb Copying file \x1b[38;2;0;158;255m'movrit'");
    ASSERT_NE(begin, std::string::npos) << out_;
    const size_t end = out_.find("\r\n", begin + 1);
    ASSERT_NE(end, std::string::npos);
    std::vector<std::string> drawings;
    // Cuts the bar's line into its drawings: each begins after a carriage return and reaches to
    // the next one. The last is cut off at end, the carriage return of the line break, where the
    // loop also stops.
    for (size_t at = begin; at < end;) {
      size_t next = out_.find('\r', at + 1);
      if (next == std::string::npos || next > end) next = end;
      drawings.push_back(out_.substr(at + 1, next - at - 1));
      at = next;
    }
    ASSERT_GE(drawings.size(), 2u);
    // At 100 columns each drawing takes 99, at 132 it takes 131, whatever the lengths of the
    // numbers in it.
    for (const std::string& d : drawings) EXPECT_EQ(Visible(d).second, columns - 1u) << Visible(d).first;
    const std::string first = Visible(drawings.front()).first, last = Visible(drawings.back()).first;
    // 56 B is the size of the test payload. The first drawing has had no time to measure anything,
    // so its speed is fixed at 0 B/s; the speed of the last one varies and is left out of the
    // comparison.
    EXPECT_TRUE(first.starts_with("\u00bb Copying file 'movrit'...   0% [----------")) << first;
    EXPECT_TRUE(first.ends_with("-] (0 B/56 B, 0 B/s)")) << first;
    EXPECT_TRUE(last.starts_with("\u00bb Copying file 'movrit'... 100% [==========")) << last;
    EXPECT_NE(last.find("=] (56 B/56 B, "), std::string::npos) << last;
    // Uses the drawing with its colours, which Visible has taken out of last. The colour sequence
    // must stand directly before the filled part.
    EXPECT_NE(drawings.back().find("\x1b[38;2;0;193;89m===="), std::string::npos) << "the fill is done green";
  }
}

}  // namespace
