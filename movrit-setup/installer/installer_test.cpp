/*
 * Exercises the installer's steps and its flows with progress below a temporary root folder, and
 * compares files, modes, error texts and progress reports with exact expectations. The Prefix
 * fixture points MOVRIT_ROOT at that folder and installs a recording platform, which writes the
 * commands it is asked to run to a file that Calls reads back. A progress callback that is set
 * makes the steps behave as in a window run, so tests set one partway to switch modes. Platform,
 * settings, callback and recorded error are process-wide, which is why the fixture resets them
 * around each test.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "base/testing/temp_dir.h"
#include "movrit-setup/installer/internal.h"
#include "movrit-setup/installer/platform.h"

namespace movrit_setup::installer {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A missing file reads as an empty string, so an empty result from Calls also covers the case that
// no record file exists.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Uses lstat, so a link shows its own mode and not its target's. The mask drops the file type and
// keeps the permission, setuid, setgid and sticky bits; a missing path gives 0.
uint32_t ModeOf(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A root prefix and the recording back-end for one test.
class Prefix : public ::testing::Test {
 protected:
  // Clears what an earlier test may have left in the process: the ProgramData variable, the
  // platform, the repair setting and the recorded error. The root variable comes first, so that
  // the code called afterwards finds the temporary folder.
  void SetUp() override {
    ::setenv("MOVRIT_ROOT", (dir_ / "root").c_str(), 1);
    ::unsetenv("ProgramData");
    fs::create_directories(dir_ / "root");
    UsePlatform({});
    SetSetting("repair", false);
    ClearInstallationError();
  }
  void TearDown() override {
    SetPlatform(NewRealPlatform());
    // Tests pass lambdas that refer to their own local variables, which are gone by now; a
    // callback left in place would write to dead objects in the next test.
    SetProgressCallback(nullptr);
    ::unsetenv("MOVRIT_ROOT");
  }
  // Takes the options by value: the record path is filled in on the copy, and a test can change
  // its own object and pass it again. Tests call it again midway to bring in or lift a failure.
  void UsePlatform(RecordingOptions o) {
    o.record = dir_ / "calls";
    SetPlatform(NewRecordingPlatform(o));
  }
  std::string Calls() { return ReadAll(dir_ / "calls"); }
  // Makes the parent folders as needed and replaces the content of an existing file.
  void Touch(const std::string& path, const std::string& text = "x") {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << text;
  }

  base::testing::TempDir dir_;
};

TEST_F(Prefix, LocationsMoveBelowTheRoot) {
  Locations w = Where();
  const std::string r = dir_ / "root";
  EXPECT_EQ(w.programFolder, r + "/opt/tarvoline/movrit");
  EXPECT_EQ(w.serviceProgram, r + "/opt/tarvoline/movrit/movrit");
  EXPECT_EQ(w.dataFolder, r + "/var/lib/Tarvoline/Movrit");
  EXPECT_EQ(w.eulaFile, r + "/var/lib/Tarvoline/Movrit/movrit-eula.pdf");
  EXPECT_EQ(w.uninstCopy, r + "/var/lib/Tarvoline/MovritUninst/movrit-setup");
  EXPECT_EQ(w.unitFile, r + "/etc/systemd/system/tarvoline-movrit.service");
  ::setenv("ProgramData", "/srv/data", 1);
  // ProgramData takes the place of /var/lib and still lands below the root prefix. The variable
  // stays set when the test ends; the next SetUp clears it.
  EXPECT_EQ(Where().dataFolder, r + "/srv/data/Tarvoline/Movrit");
  // A root prefix must be absolute and must not be the file system's root itself, which "//" names
  // as well as "/".
  for (const char* bad : {"relative/root", "/", "//"}) {
    ::setenv("MOVRIT_ROOT", bad, 1);
    EXPECT_FALSE(CurrentLocations()) << bad;
  }
}

// The program's regular file decides between a new installation and an update; the repair setting
// then turns the update into a repair. Both getInstallType and the word from GetInstallType are
// checked in each state.
TEST_F(Prefix, InstallTypeCountsOnlyTheProgramFile) {
  const Locations w = Where();
  EXPECT_EQ(getInstallType(), TypeNewInstallation);
  fs::create_directories(w.serviceProgram);  // a folder named movrit
  EXPECT_EQ(getInstallType(), TypeNewInstallation);
  EXPECT_EQ(GetInstallType(), "new installation");
  // The folder has to go first, because Touch cannot open a file under a name that a folder holds.
  fs::remove(w.serviceProgram);
  Touch(w.serviceProgram);
  EXPECT_EQ(getInstallType(), TypeUpdate);
  EXPECT_EQ(GetInstallType(), "update");
  SetSetting("repair", true);
  EXPECT_EQ(getInstallType(), TypeRepair);
  EXPECT_EQ(GetInstallType(), "repair");
  EXPECT_EQ(InstallTypeWord(TypeUninstallation), "uninstallation");
  EXPECT_EQ(InstallTypeWord(TypeUpgrade), "upgrade");
  EXPECT_EQ(InstallTypeWord(17), "unknown");
}

// With a callback set, fail returns to its caller, where a console run would end the process.
// Called without an error it records and reports a default text at fraction 0; a second call
// replaces the recorded error.
TEST_F(Prefix, FailInAWindowRunRecordsAndReports) {
  std::vector<std::pair<std::string, float>> reports;
  SetProgressCallback([&](const std::string& m, float f) { reports.emplace_back(m, f); });
  fail();
  EXPECT_EQ(GetInstallationError().message(), "an unexpected error occurred");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0], std::make_pair(std::string("an unexpected error occurred"), 0.0f));
  fail(base::Error("boom"));
  EXPECT_EQ(GetInstallationError().message(), "boom");
}

TEST_F(Prefix, WaitForServiceLimits) {
  // A limit of 0 times out without asking.
  EXPECT_EQ(sysWaitForService(kServiceName, 0s).error().message(), "timeout waiting for service to start");
  EXPECT_EQ(Calls(), "");
  // Never active: a question every 500 ms from 0 s to 30 s, then the timeout.
  RecordingOptions o;
  o.never_active = true;
  UsePlatform(o);
  EXPECT_FALSE(sysWaitForService(kServiceName, 30s));
  std::string calls = Calls();
  // Each recorded call is one line, so the line breaks count the questions: 30 s at one per 500 ms
  // makes 60 intervals, and the question at 0 s makes 61.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), '\n'), 61);
}

// Compares the whole call record, so an additional status question or a changed order fails the
// test as much as a missing one.
TEST_F(Prefix, StartAndStopWaitForTheService) {
  const Locations w = Where();
  Touch(w.serviceProgram);
  Touch(w.unitFile);
  ASSERT_TRUE(sysStartService(kServiceName));
  // Started: asked after the first poll, and again after the grace period.
  EXPECT_EQ(Calls(), "$ROOT/opt/tarvoline/movrit/movrit svc start\n"
                     "/usr/bin/systemctl is-active tarvoline-movrit.service\n"
                     "/usr/bin/systemctl is-active tarvoline-movrit.service\n");
  // The record grows over the test; without removing it the comparison after the stop would also
  // see the three calls of the start.
  fs::remove(dir_ / "calls");
  // A stop whose first status is stopped returns without polling.
  ASSERT_TRUE(sysStopService(kServiceName));
  EXPECT_EQ(Calls(), "$ROOT/opt/tarvoline/movrit/movrit svc stop\n"
                     "/usr/bin/systemctl is-active tarvoline-movrit.service\n");
  // The stop of a stopped service fails as the service program's stop does.
  EXPECT_FALSE(sysStopService(kServiceName));
  RecordingOptions o;
  o.never_active = true;
  UsePlatform(o);
  EXPECT_EQ(sysStartService(kServiceName).error().message(), "timeout waiting for service to start");
}

// The result is in KiB although the function's name says bytes. The file of 1023 bytes gives 0;
// with the second file the sum is 3071 bytes, just below 3 KiB, and gives 2. Following the link to
// /usr/lib would add far more than that.
TEST_F(Prefix, SizeInKiBRoundsDownAndSkipsLinks) {
  const std::string folder = dir_ / "size";
  EXPECT_EQ(sysSizeInBytes(folder), 0u);  // missing
  Touch(folder + "/a", std::string(1023, 'a'));
  EXPECT_EQ(sysSizeInBytes(folder), 0u);
  Touch(folder + "/sub/b", std::string(2048, 'b'));
  fs::create_symlink("/usr/lib", folder + "/link");
  EXPECT_EQ(sysSizeInBytes(folder), 2u);
}

TEST_F(Prefix, CopyReplacesThroughATemporaryFile) {
  auto tree = OpenEmbeddedSubTree(kPayloadFolder);
  ASSERT_TRUE(tree);
  const std::string dest = dir_ / "out/movrit";
  // Overwriting in place without truncating would leave a tail of "o" behind the short script,
  // which the comparison of the whole content would show.
  Touch(dest, std::string(100000, 'o'));  // longer than the new file
  ASSERT_TRUE(copyFileWithProgress(**tree, "movrit", dest, 0755));
  EXPECT_EQ(ReadAll(dest), "#!/bin/sh\necho 'Tarvoline Movrit v4.1.2 (test payload)'\n");
  EXPECT_EQ(ModeOf(dest), 0755u);
  EXPECT_FALSE(fs::exists(dest + ".new"));
  // A failed check leaves the old file alone and no temporary file behind.
  Touch(dest, "old");
  // The check fails inside Commit, after the bytes are written and before the rename. The caller
  // gets the check's own error, the old content stays, and the destructor of TempFile removes the
  // ".new" file.
  auto st = copyFileWithProgress(**tree, "movrit", dest, 0755,
                                 [](const std::string&) -> base::Status { return base::Fail(base::Error("bad")); });
  EXPECT_EQ(st.error().message(), "bad");
  EXPECT_EQ(ReadAll(dest), "old");
  EXPECT_FALSE(fs::exists(dest + ".new"));
  // A name missing from the tree fails before the destination is touched.
  EXPECT_FALSE(copyFileWithProgress(**tree, "nothing", dest, 0644));
  EXPECT_EQ(ReadAll(dest), "old");
  // In a window run the copy reports at 0.4.
  std::vector<std::pair<std::string, float>> reports;
  SetProgressCallback([&](const std::string& m, float f) { reports.emplace_back(m, f); });
  ASSERT_TRUE(copyFileWithProgress(**tree, "movrit-eula.pdf", dir_ / "out/eula.pdf", 0644));
  // Exactly one report: the window variant reports once before the first read and leaves out the
  // console bar.
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0], std::make_pair(std::string("Copying movrit-eula.pdf..."), 0.4f));
  EXPECT_EQ(ModeOf(dir_ / "out/eula.pdf"), 0644u);
}

TEST_F(Prefix, FoldersGetExplicitModes) {
  const std::string f = dir_ / "a/b/c";
  // Under this umask a plain mkdir would turn both 0755 and 0750 into 0700, so the modes expected
  // below show that they are set explicitly. The umask belongs to the whole process and is put
  // back right after the call.
  mode_t old = ::umask(0077);
  ASSERT_TRUE(ensureFolderExists(f, 0750));
  ::umask(old);
  EXPECT_EQ(ModeOf(f), 0750u);
  EXPECT_EQ(ModeOf(dir_ / "a/b"), 0755u);
  EXPECT_TRUE(ensureFolderExists(f, 0700));  // an existing folder stays as it is
  EXPECT_EQ(ModeOf(f), 0750u);
  Touch(dir_ / "file");
  // A file in the folder's place does not pass for the folder, and one in a parent's place stops
  // the creation below it.
  EXPECT_FALSE(ensureFolderExists(dir_ / "file", 0755));
  EXPECT_FALSE(ensureFolderExists(dir_ / "file/below", 0755));
}

TEST_F(Prefix, RemovalStaysInsideTheInstallation) {
  const Locations w = Where();
  const std::string outside = dir_ / "outside";
  Touch(outside + "/keep");
  Touch(w.programFolder + "/movrit");
  fs::create_symlink(outside, w.programFolder + "/link");
  // The last path starts with the program folder but cleans to "opt" below the root, two levels
  // up. It would pass a plain comparison of prefixes and is refused because removeTree cleans the
  // path first.
  for (const std::string& bad : {std::string("/"), outside, std::string("relative"), w.root, w.programFolder + "/../.."})
    EXPECT_FALSE(removeTree(bad)) << bad;
  EXPECT_TRUE(removeTree(w.programFolder));
  EXPECT_FALSE(fs::exists(w.programFolder));
  EXPECT_TRUE(fs::exists(outside + "/keep"));  // the link was removed, not followed
  EXPECT_TRUE(removeTree(w.programFolder));     // missing is removed
}

// Follows the uninstall entry from its first writing through a rewrite in a window run to its
// removal, after which a second removal is an error.
TEST_F(Prefix, UninstallEntryIsWrittenWholeAndRemovedWithItsFolder) {
  const Locations w = Where();
  // 4096 bytes are exactly 4 KiB, the "4" expected as EstimatedSize below.
  Touch(w.programFolder + "/movrit", std::string(4096, 'm'));
  ASSERT_TRUE(ensureFolderExists(w.uninstFolder, 0750));
  ASSERT_TRUE(sysRegisterUninstaller());
  auto m = ReadManifest();
  ASSERT_TRUE(m);
  // Collected as a list because the order counts and keys repeat: Folder and File each appear
  // twice.
  std::vector<std::string> keys;
  for (const auto& [k, v] : m->values) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"Id", "DisplayIcon", "DisplayName", "DisplayVersion", "EstimatedSize",
                                            "HelpLink", "URLInfoAbout", "URLUpdateInfo", "InstallDate",
                                            "InstallLocation", "VersionMajor", "VersionMinor", "NoModify", "NoRepair",
                                            "Publisher", "UninstallString", "QuietUninstallString", "Folder",
                                            "Folder", "File", "File", "Service"}));
  EXPECT_EQ(m->Get("EstimatedSize"), "4");
  EXPECT_EQ(m->Get("DisplayName"), "Tarvoline Movrit v4.1.2");
  EXPECT_EQ(m->Get("InstallLocation"), w.programFolder + "/");
  EXPECT_EQ(m->Get("UninstallString"), "\"" + w.uninstCopy + "\" uninstall");
  EXPECT_EQ(m->Get("QuietUninstallString"), "\"" + w.uninstCopy + "\" uninstall --silent");
  EXPECT_EQ(ModeOf(w.manifest), 0640u);
  // A window run writes the window's command in both.
  SetProgressCallback([](const std::string&, float) {});
  ASSERT_TRUE(sysRegisterUninstaller());
  EXPECT_EQ(ReadManifest()->Get("UninstallString"), "\"" + w.uninstCopy + "\" uninstallgui");
  EXPECT_EQ(ReadManifest()->Get("QuietUninstallString"), "\"" + w.uninstCopy + "\" uninstallgui");
  // Unregistering takes the whole uninstaller folder away, not just the entry, so the second call
  // finds nothing and fails.
  ASSERT_TRUE(sysUnregisterUninstaller());
  EXPECT_FALSE(fs::exists(w.uninstFolder));
  auto again = sysUnregisterUninstaller();
  ASSERT_FALSE(again);
  // Only the beginning is compared; what follows is the cause of the failure.
  EXPECT_TRUE(again.error().message().starts_with(std::string("unable to delete ") + kProductId + " uninstall entry: "))
      << again.error().message();
  EXPECT_FALSE(ReadManifest());
}

TEST_F(Prefix, FirewallTableOfOurOwn) {
  ASSERT_TRUE(sysCreateFirewallRules());
  // The result is a bool or an error: true for a table removed, false for none found. An error
  // equals neither, so both comparisons would fail on it.
  EXPECT_EQ(sysRemoveFirewallRules(), true);
  EXPECT_EQ(sysRemoveFirewallRules(), false);  // nothing left to remove
  // The chain is flushed before the rule is added, so repeating the creation does not pile up
  // rules. The last line is the second removal: it lists the tables, finds none of its own and
  // sends no delete.
  EXPECT_EQ(Calls(),
            "/usr/sbin/nft add table inet tarvoline_movrit\n"
            "/usr/sbin/nft add chain inet tarvoline_movrit input { type filter hook input priority 0 ; policy accept ; }\n"
            "/usr/sbin/nft flush chain inet tarvoline_movrit input\n"
            "/usr/sbin/nft add rule inet tarvoline_movrit input tcp dport 44399 accept comment \"Tarvoline Movrit Service\"\n"
            "/usr/sbin/nft list tables inet\n"
            "/usr/sbin/nft delete table inet tarvoline_movrit\n"
            "/usr/sbin/nft list tables inet\n");
  RecordingOptions o;
  // The text picks the failing calls by a part of their command line, here the one that adds the
  // rule; the calls for the table and the chain before it succeed.
  o.fail = {"add rule"};
  UsePlatform(o);
  auto st = sysCreateFirewallRules();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "failed to create firewall rule Tarvoline Movrit Service: nft add rule inet tarvoline_movrit input tcp "
            "dport 44399 accept comment \"Tarvoline Movrit Service\": exit status 1 - output: injected failure");
  // The failing "add rule" is still set in o, yet the message is another one: the missing tool is
  // reported before that call is reached.
  o.no_nft = true;
  UsePlatform(o);
  EXPECT_EQ(sysCreateFirewallRules().error().message(), "nft is not installed: no firewall rule was created");
}

// Removing the rules tells a table that is not there (nothing to remove) from nft failing: a
// failing nft fails the step with the tool's answer and leaves the table, never "removed".
TEST_F(Prefix, FirewallRemovalTellsAMissingTableFromAFailingNft) {
  const std::string refused = "failed to remove firewall rule Tarvoline Movrit Service: ";
  struct Case {
    std::vector<std::string> fail;  // calls that fail
    std::string message;
  } cases[] = {
      {{"nft"}, refused + "nft list tables inet: exit status 1 - output: injected failure"},
      {{"list"}, refused + "nft list tables inet: exit status 1 - output: injected failure"},
      {{"delete table"},
       refused + "nft delete table inet tarvoline_movrit: exit status 1 - output: injected failure"},
  };
  // Each case makes the table with a working back-end, removes it with a failing one, then removes
  // it with a working one. The first two cases expect the same message because the list call comes
  // before the delete and is the first to fail.
  for (const Case& c : cases) {
    UsePlatform({});
    ASSERT_TRUE(sysCreateFirewallRules());
    RecordingOptions o;
    o.fail = c.fail;
    UsePlatform(o);
    auto removed = sysRemoveFirewallRules();
    ASSERT_FALSE(removed.has_value()) << c.fail[0];
    EXPECT_EQ(removed.error().message(), c.message);
    // The table is still there: the next removal that works removes it.
    UsePlatform({});
    // The table outlives the change of back-end, so true here means that the failed attempt left
    // it in place, and false on the next line that it is gone now.
    EXPECT_EQ(sysRemoveFirewallRules(), true) << c.fail[0];
    EXPECT_EQ(sysRemoveFirewallRules(), false) << c.fail[0];
  }
}

TEST_F(Prefix, InstallerLogIsRootOnlyAndSharedWithinASecond) {
  const Locations w = Where();
  ASSERT_TRUE(initLogger("movrit-setup"));
  Log()->Inf().Svc("installer").Fn("first").Write();
  ASSERT_TRUE(initLogger("movrit-setup"));
  Log()->Inf().Svc("installer").Fn("second").Write();
  // Entries may still be buffered; without the flush the files read below could lack them.
  Log()->Flush();
  EXPECT_EQ(ModeOf(w.logFolder), 0700u);
  std::string all;
  int files = 0;
  for (const auto& e : fs::directory_iterator(w.logFolder)) {
    // A link is passed over, as it would count its target twice and show its own mode, which on
    // Linux is 0777 and not the 0600 expected of a log file.
    if (e.is_symlink()) continue;
    ++files;
    EXPECT_EQ(ModeOf(e.path()), 0600u) << e.path();
    all += ReadAll(e.path());
  }
  // Both runs' entries; one file unless the second began in the next second.
  EXPECT_LE(files, 2);
  EXPECT_NE(all.find("\"fn\":\"first\""), std::string::npos);
  EXPECT_NE(all.find("\"fn\":\"second\""), std::string::npos);
  // Puts a discarding logger in place of the one that writes into the folder about to be deleted.
  Log() = scribbet::NewDiscard();
  // A log folder others may write in, or a link, is refused.
  fs::remove_all(w.logFolder);
  fs::create_directories(w.logFolder);
  fs::permissions(w.logFolder, fs::perms::all);
  EXPECT_FALSE(initLogger("movrit-setup"));
  fs::remove_all(w.logFolder);
  fs::create_directories(dir_ / "elsewhere");
  fs::create_symlink(dir_ / "elsewhere", w.logFolder);
  auto linked = initLogger("movrit-setup");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message(),
            "log folder " + w.logFolder + " is a symbolic link; it must be a folder of its own");
  fs::remove(w.logFolder);
  // A check that follows links would take a dangling one for a missing folder, so this case needs
  // the link itself to be looked at.
  fs::create_symlink(dir_ / "nowhere", w.logFolder);  // dangling
  EXPECT_EQ(initLogger("movrit-setup").error().message(),
            "log folder " + w.logFolder + " is a symbolic link; it must be a folder of its own");
}

// The uninstall entry grows by one item at a time, each written whole before the item is made;
// the complete entry keeps what was recorded and adds the installation's own places.
TEST_F(Prefix, InstallListGrowsAsItemsAreMade) {
  const Locations w = Where();
  EXPECT_FALSE(ReadManifest());
  ASSERT_TRUE(RecordInstalled("Folder", w.programFolder));
  EXPECT_EQ(ModeOf(w.uninstFolder), 0750u);
  EXPECT_EQ(ModeOf(w.manifest), 0640u);
  ASSERT_TRUE(RecordInstalled("Folder", w.programFolder));  // once only
  ASSERT_TRUE(RecordInstalled("Service", kServiceName));
  auto m = ReadManifest();
  ASSERT_TRUE(m);
  // Compares the complete list: the product's Id comes first, the items follow in the order they
  // were recorded, and the repeated Folder is there once.
  EXPECT_EQ(m->values, (std::vector<std::pair<std::string, std::string>>{
                           {"Id", kProductId}, {"Folder", w.programFolder}, {"Service", kServiceName}}));
  // Nothing it lists is there: the entry goes again, and its folder with it.
  EXPECT_TRUE(ForgetEntryOfNothing().empty());
  EXPECT_FALSE(fs::exists(w.uninstFolder));
  // What is there is named, files inside a listed folder through the folder, the entry last.
  ASSERT_TRUE(RecordInstalled("Folder", w.programFolder));
  ASSERT_TRUE(RecordInstalled("File", w.serviceProgram));
  ASSERT_TRUE(RecordInstalled("File", w.eulaFile));
  Touch(w.serviceProgram);
  Touch(w.eulaFile);
  // The program file is left out because its listed folder already stands for it. The licence file
  // is named on its own, since the data folder has not been recorded yet.
  EXPECT_EQ(ForgetEntryOfNothing(), (std::vector<std::string>{w.programFolder, w.eulaFile, w.manifest}));
  ASSERT_TRUE(sysRegisterUninstaller());
  std::vector<std::pair<std::string, std::string>> items;
  // Kept in a variable for the loop below: looping directly over a member of the temporary that
  // ReadManifest returns would read it after its destruction.
  const Manifest complete = *ReadManifest();
  for (const auto& kv : complete.values)
    if (kv.first == "Folder" || kv.first == "File" || kv.first == "Service") items.push_back(kv);
  // The recorded items keep their places in front, and registering adds just the two that were
  // absent, the data folder and the service.
  EXPECT_EQ(items, (std::vector<std::pair<std::string, std::string>>{{"Folder", w.programFolder},
                                                                    {"File", w.serviceProgram},
                                                                    {"File", w.eulaFile},
                                                                    {"Folder", w.dataFolder},
                                                                    {"Service", kServiceName}}));
  // Another file in its place is not overwritten.
  ASSERT_TRUE(sysUnregisterUninstaller());
  // The file has the entry's name but not the product's Id, so recording refuses to touch it and
  // its bytes stay as they are.
  Touch(w.manifest, "Id=something else\n");
  EXPECT_FALSE(RecordInstalled("Folder", w.dataFolder));
  EXPECT_EQ(ReadAll(w.manifest), "Id=something else\n");
}

// The real back-end runs the program it is to install once.
TEST_F(Prefix, CheckProgramRunsTheRealProgram) {
  SetPlatform(NewRealPlatform());
  // Two conditions are told apart: the program must exit with 0 and must report its version. The
  // true command meets the first and not the second, the false command fails the first. An empty
  // string from MissingLibraries means that none is missing.
  EXPECT_TRUE(CheckProgramRuns(MOVRIT_BINARY));
  EXPECT_EQ(CheckProgramRuns("/bin/true").error().message(), "the program does not report its version");
  EXPECT_EQ(CheckProgramRuns("/bin/false").error().message(), "the program does not run on this machine: exit status 1");
  EXPECT_EQ(MissingLibraries(MOVRIT_BINARY), "");
}

using Reports = std::vector<std::pair<std::string, float>>;

// Runs a flow to its end on the calling thread, hands the outcome back through result and returns
// the reports in order. The callback refers to the local vector, so the flow must have dropped it
// by the time it returns, which the check after the call confirms.
Reports RunFlow(std::shared_ptr<InstallationResult>& result, bool uninstall,
            const base::ContextPtr& ctx = base::Background()) {
  Reports reports;
  auto cb = [&](const std::string& m, float f) { reports.emplace_back(m, f); };
  result = uninstall ? DoUninstallWithProgress(ctx, cb) : DoInstallWithProgress(ctx, cb);
  EXPECT_FALSE(HasProgressCallback());
  return reports;
}

// The real back-end's detached start: the program runs in the folder given, as the user given,
// and the call returns without waiting for it.
TEST(RealPlatform, StartDetachedRunsInTheFolderAsTheUser) {
  // Its mode is widened to 0777 next, because the second case writes its output here as user
  // 65534.
  base::testing::TempDir dir;
  ::chmod(dir.path().c_str(), 0777);
  // The third case names a folder that does not exist and expects the program to run in "/"
  // instead of failing to start.
  struct Case {
    std::optional<Platform::User> as;
    std::string folder, want_folder, want_uid;
  } cases[] = {
      {std::nullopt, dir.path(), dir.path(), std::to_string(::geteuid())},
      {Platform::User{65534, 65534}, "/", "/", "65534"},
      {std::nullopt, dir / "missing", "/", std::to_string(::geteuid())},
  };
  std::unique_ptr<Platform> real = NewRealPlatform();
  int n = 0;
  for (const Case& c : cases) {
    if (c.as && ::geteuid() != 0) continue;  // only root starts programs as another user
    const std::string out = dir / ("out" + std::to_string(n++));
    const auto started = std::chrono::steady_clock::now();
    // The script sleeps for a second, so a call that waited would break the limit of 900 ms below.
    // It writes to a ".tmp" name and renames it, so the output is complete as soon as it can be
    // seen. The argument after the script becomes $0, which shows that arguments arrive.
    real->StartDetached("/bin/sh", {"-c", "sleep 1; echo \"$(pwd) $(id -u) $0\" > " + out + ".tmp; mv " + out +
                                              ".tmp " + out, "address"},
                        c.folder, c.as);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 900ms) << "it waited for the program";
    // Polls for at least 5 s (500 times 10 ms) before giving up; the comparison then fails on an
    // empty string.
    for (int i = 0; i < 500 && !fs::exists(out); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(ReadAll(out), c.want_folder + " " + c.want_uid + " address\n") << c.folder;
  }
}

// The reports of the window's update; folders_made: a repair that made the configuration folder again.
Reports UpdateReports(bool folders_made) {
  Reports r{{"Initializing installation...", 0},
            {"Determining installation type...", 0.02f},
            {"Preparing installation files...", 0.06f},
            {"Starting installation process...", 0.08f},
            {"Running pre-update maintenance tasks...", 0.15f},
            {"Stopping Movrit service...", 0.3f},
            {"Installing updated files...", 0.6f},
            {"Copying movrit-eula.pdf...", 0.4f},
            {"Copying movrit...", 0.4f},
            {"Starting Movrit service...", 0.8f},
            {"Running post-update maintenance tasks...", 0.95f},
            {"Configuring uninstaller...", 0.98f},
            {"Update/Repair completed successfully", 1}};
  // Index 6 is the place right after "Stopping Movrit service...", as the folders are put back
  // between the stop and the copying. The fraction is not monotonic: 0.6 is followed by the fixed
  // 0.4 that each copy reports.
  if (folders_made) r.insert(r.begin() + 6, {"Creating application directories...", 0.3f});
  return r;
}

// Three runs that build on each other: the first installs, the second finds the program file and
// so becomes an update, the third uninstalls what the two left.
TEST_F(Prefix, FlowsWithProgressReportEachStep) {
  std::shared_ptr<InstallationResult> r;
  Reports reports = RunFlow(r, false);
  // Fractions are compared exactly, which works because the callback receives the same float
  // literals without arithmetic in between. The order of the reports counts, not a rising
  // fraction: 0.15 comes before 0.06.
  EXPECT_EQ(reports, (Reports{{"Initializing installation...", 0},
                              {"Determining installation type...", 0.02f},
                              {"Processing license agreement...", 0.15f},
                              {"Preparing installation files...", 0.06f},
                              {"Starting installation process...", 0.08f},
                              {"Creating application directories...", 0.1f},
                              {"Creating application directories...", 0.3f},
                              {"Installing application files...", 0.25f},
                              {"Copying movrit-eula.pdf...", 0.4f},
                              {"Copying movrit...", 0.4f},
                              {"Installing Movrit service...", 0.5f},
                              {"Starting Movrit service...", 0.7f},
                              {"Running post-install tasks...", 0.85f},
                              {"Configuring uninstaller...", 0.95f},
                              {"Installation completed successfully", 1}}));
  ASSERT_TRUE(r->Success) << r->Error.message();
  EXPECT_EQ(r->Message, "Movrit installation completed successfully.\nYou can now access the web interface:");
  EXPECT_EQ(r->BrowserURL, "http://127.0.0.1:44399");
  EXPECT_EQ(r->SetupCode, "");
  EXPECT_FALSE(r->IsFromBackup);
  EXPECT_TRUE(r->Error.ok());
  EXPECT_EQ(ReadManifest()->Get("UninstallString"), "\"" + Where().uninstCopy + "\" uninstallgui");

  reports = RunFlow(r, false);
  EXPECT_EQ(reports, UpdateReports(false));
  ASSERT_TRUE(r->Success) << r->Error.message();
  EXPECT_EQ(r->Message, "Update/Repair installation completed successfully.");
  // An update leaves the address empty; the result of a new installation carries it.
  EXPECT_EQ(r->BrowserURL, "");

  reports = RunFlow(r, true);
  EXPECT_EQ(reports, (Reports{{"Initializing uninstallation...", 0},
                              {"Preparing uninstallation...", 0.03f},
                              {"Starting uninstallation process...", 0.05f},
                              {"Performing pre-uninstallation tasks...", 0.1f},
                              {"Stopping and removing Movrit service...", 0.3f},
                              {"Removing installation files...", 0.9f},
                              {"Uninstallation completed successfully", 1}}));
  ASSERT_TRUE(r->Success) << r->Error.message();
  EXPECT_EQ(r->Message, "Uninstallation completed successfully.");
  EXPECT_FALSE(fs::exists(Where().programFolder));
}

// The window's update relies on the configuration folder and the service's registration: over
// an installation that lost them it fails where it needs them and makes neither again; the
// repair puts both back.
TEST_F(Prefix, FlowWithProgressUpdateReliesOnWhatARepairPutsBack) {
  std::shared_ptr<InstallationResult> r;
  (void)RunFlow(r, false);
  ASSERT_TRUE(r->Success) << r->Error.message();
  // Without the unit file the service program's start fails. The program file is still there, so
  // the run counts as an update, which does not register the service again.
  fs::remove(Where().unitFile);
  // Empties the record, since the first run's "svc install" would otherwise be found by the search
  // below.
  fs::remove(dir_ / "calls");
  Reports reports = RunFlow(r, false);
  const std::string start_error =
      "unable to start Movrit service: " + Where().serviceProgram + " svc start: exit status 1";
  EXPECT_FALSE(r->Success);
  EXPECT_EQ(r->Error.message(), start_error);
  EXPECT_EQ(reports.back(), std::make_pair(start_error, 0.0f));
  EXPECT_FALSE(fs::exists(Where().unitFile));
  EXPECT_EQ(Calls().find("svc install"), std::string::npos);

  fs::remove_all(Where().dataFolder);
  (void)RunFlow(r, false);
  EXPECT_FALSE(r->Success);
  // The licence file is copied first, and TempFile cannot open its ".new" name in a folder that is
  // gone; hence the path with that ending in the message.
  EXPECT_EQ(r->Error.message(), "open " + Where().eulaFile + ".new: No such file or directory");
  EXPECT_FALSE(fs::exists(Where().dataFolder));

  SetSetting("repair", true);
  // Neither failed run removed the program file, so the repair setting applies. The expected
  // reports include the additional one for making the folders.
  EXPECT_EQ(RunFlow(r, false), UpdateReports(true));
  ASSERT_TRUE(r->Success) << r->Error.message();
  EXPECT_EQ(ModeOf(Where().dataFolder), 0750u);
  EXPECT_TRUE(fs::exists(Where().eulaFile));
  EXPECT_TRUE(fs::exists(Where().unitFile));
}

TEST_F(Prefix, FlowsWithProgressReportFailures) {
  std::shared_ptr<InstallationResult> r;
  // A step through fail: its error at 0, then a result with the recorded error.
  RecordingOptions o;
  // Fails the start, a late step, so that the folders, the files and the unit file are already in
  // place when the flow stops.
  o.fail = {"svc start"};
  UsePlatform(o);
  Reports reports = RunFlow(r, false);
  const std::string start_error =
      "unable to start Movrit service: " + Where().serviceProgram + " svc start: exit status 1";
  EXPECT_EQ(reports.back(), std::make_pair(start_error, 0.0f));
  EXPECT_FALSE(r->Success);
  EXPECT_EQ(r->Error.message(), start_error);
  EXPECT_EQ(r->Message, start_error);
  EXPECT_TRUE(fs::exists(Where().unitFile));  // what came before stays
  // ... and is listed, so that the uninstallation removes exactly that.
  UsePlatform({});
  // Works from the entry that the failed installation wrote as it went along, since that run
  // stopped before the step that configures the uninstaller.
  RunFlow(r, true);
  ASSERT_TRUE(r->Success) << r->Error.message();
  for (const std::string& gone : {Where().programFolder, Where().dataFolder, Where().unitFile, Where().uninstFolder})
    EXPECT_FALSE(fs::exists(gone)) << gone;

  // A failed copy: the copy's own error and no message; the recorded error is wrapped.
  fs::remove_all(dir_ / "root");
  // Fails the call that runs the freshly copied program, so the error comes from the check inside
  // the copy. The result carries that error as it is, while the recorded one has a prefix naming
  // the step.
  o.fail = {"info --compact"};
  UsePlatform(o);
  RunFlow(r, false);
  EXPECT_FALSE(r->Success);
  EXPECT_EQ(r->Error.message(), "the program does not run on this machine: exit status 1");
  EXPECT_EQ(r->Message, "");
  EXPECT_EQ(GetInstallationError().message(),
            "unable to install Movrit daemon binary: the program does not run on this machine: exit status 1");

  // The next run starts with a cleared error.
  UsePlatform({});
  RunFlow(r, false);
  EXPECT_TRUE(r->Success) << r->Error.message();
  EXPECT_FALSE(HasInstallationError());

  // A context cancelled while the flow runs (the window closed): it stops after that step.
  fs::remove_all(dir_ / "root");
  fs::remove(dir_ / "calls");
  {
    auto [mid, stop] = base::Context::WithCancel(base::Background());
    Reports seen;
    r = DoInstallWithProgress(mid, [&, stop = stop](const std::string& m, float f) {
      seen.emplace_back(m, f);
      // Cancels from within the report, while the step is just beginning. The step still runs to
      // its end, and the flow stops before the next one: this report stays the last, and no "svc
      // start" is recorded.
      if (m == "Installing Movrit service...") stop();
    });
    EXPECT_EQ(r->Error.message(), "context canceled");
    EXPECT_FALSE(r->Success);
    EXPECT_EQ(seen.back().first, "Installing Movrit service...");
    EXPECT_EQ(Calls().find("svc start"), std::string::npos) << Calls();
  }

  // A cancelled context: nothing runs.
  auto [ctx, cancel] = base::Context::WithCancel(base::Background());
  // Cancelled before the flow starts, so not even the first report is made. The program file
  // checked at the end comes from the interrupted installation above, which had copied it before
  // the service step.
  cancel();
  reports = RunFlow(r, true, ctx);
  EXPECT_TRUE(reports.empty());
  EXPECT_EQ(r->Error.message(), "context canceled");
  EXPECT_EQ(r->Message, "");
  EXPECT_TRUE(fs::exists(Where().serviceProgram));
}

}  // namespace
}  // namespace movrit_setup::installer
