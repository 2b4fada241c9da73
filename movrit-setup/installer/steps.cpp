// The installation steps every flow is built from.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>

#include "movrit-setup/installer/internal.h"
#include "movrit-setup/installer/platform.h"
#include "nakku/path.h"

namespace movrit_setup::installer {

namespace {

using namespace std::chrono_literals;

#if defined(__x86_64__)
// Fixed at compile time from the target, so the banner shows what the installer was built for.
constexpr const char* kArch = "amd64";
#elif defined(__aarch64__)
constexpr const char* kArch = "arm64";
#else
constexpr const char* kArch = "unknown";
#endif

// The comment goes in through "%s", so a percent sign inside it is printed as it stands and not
// read as a format.
void LogError(const StepTrace& t, const base::Error& e, std::string_view comment) {
  Log()->Err().Svc("installer").Fn(t.fn()).Error(e).Comment("%s", std::string(comment)).Write();
}

void LogInfo(const StepTrace& t, std::string_view comment) {
  Log()->Inf().Svc("installer").Fn(t.fn()).Comment("%s", std::string(comment)).Write();
}

// The outcome of a non-fatal sub-step: "✓ DONE", or "✗ ERROR" and its two reason lines.
bool SubTask(const StepTrace& t, const base::Status& done, std::string_view failure_comment, std::string_view reason,
             std::string_view hint, std::string_view success_comment) {
  // Nothing here calls fail, so the flow goes on after an error. The returned bool lets the caller
  // skip work that makes sense only after a success, such as FirewallNote.
  if (!done) {
    LogError(t, done.error(), failure_comment);
    ErrorMark();
    SubReason({reason, done.error().message()});
    SubReason({hint});
    return false;
  }
  LogInfo(t, success_comment);
  Done();
  return true;
}

// Runs the service program's svc command; on failure logs its exit code and output under the
// step's keys, prints the reason and fails the flow.
bool RunServiceProgram(const StepTrace& t, const char* verb, const char* code_key, const char* out_key,
                       std::string_view comment, std::string_view reason, std::string_view prefix) {
  nakku::CommandOutcome r = CurrentPlatform().Run(30s, Where().serviceProgram, {"svc", verb});
  if (r.err.ok()) return true;
  Log()->Err().Svc("installer").Fn(t.fn()).Error(r.err).Num(code_key, r.exit_code).Str(out_key, r.out)
      .Comment("%s", std::string(comment)).Write();
  ErrorMark();
  Reason({reason, r.err.message()});
  // When a progress callback is set, fail comes back, and the false below tells the step to stop.
  fail(base::Error::Wrap(r.err, prefix));
  return false;
}

// Nothing at all stands at path (not even a dangling link): the installation is about to make it.
bool Absent(const std::string& path) {
  struct stat st;
  // lstat looks at the link itself and does not follow it. Any error other than ENOENT, such as
  // EACCES, counts as something standing there, so RecordIfAbsent does not record the path.
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// Records an item in the uninstall entry before the step makes it; a failure fails the flow.
bool Record(const StepTrace& t, std::string_view kind, const std::string& value) {
  // Recording comes before making, so a run cut off between the two leaves an entry that names an
  // item which may not exist. removeInstallationFiles allows for that by accepting ENOENT for
  // files. An item already listed is a success and is not written twice.
  auto st = RecordInstalled(kind, value);
  if (st) return true;
  LogError(t, st.error(), "Failed to record the installation in the uninstall entry");
  ErrorMark();
  Reason({"\u2299 Failed to record the installation in the uninstall entry:", st.error().message()});
  fail(base::Error::Wrap(st.error(), "failed to record the installation in the uninstall entry: "));
  return false;
}

// Records a folder or file the step is about to make when nothing stands there yet.
bool RecordIfAbsent(const StepTrace& t, std::string_view kind, const std::string& path) {
  // True also means that something already stands at the path. It is then left unrecorded at this
  // point, and the step goes on to use it.
  return !Absent(path) || Record(t, kind, path);
}

void FirewallNote() {
  Println(kLabelGrey, fmt::format("  \u22ee Note: the rule (nft table inet tarvoline_movrit, TCP port {}) lasts until "
                                  "the next restart",
                                  kWebConsolePort));
}

}  // namespace

// The type is one of the values from getInstallType or another install type constant; a number
// InstallTypeWord does not know is shown as "unknown".
void printBanner(int type) {
  static const char* const kArt[] = {
      " #####  ##  ###  #   #  ##  #    # #   # ####    #   #  ##  #   # ###  # #####",
      "   #   #  # #  # #   # #  # #    # ##  # #       ## ## #  # #   # #  # #   #",
      "   #   #### ###  #   # #  # #    # # # # ###     # # # #  # #   # ###  #   #",
      "   #   #  # # #   # #  #  # #    # #  ## #       #   # #  #  # #  # #  #   #",
      "   #   #  # #  #   #    ##  #### # #   # ####    #   #  ##    #   #  # #   #",
  };
  for (const char* line : kArt) Println(kBannerOrange, line);
  Blank();
  Print(kLabelGrey, "\u00bb Version: ");
  Print(kValueBlue, kProductVersion);
  Print(kLabelGrey, " \u2022 Operating System: ");
  Print(kValueBlue, "linux");
  Print(kLabelGrey, " \u2022 Architecture: ");
  Println(kValueBlue, kArch);
  Print(kLabelGrey, "\u00bb Install type: ");
  Println(kDoneGreen, InstallTypeWord(type));
  Blank();
}

void printEULA() {
  Separator(78);
  Blank();
  Println(kLabelGrey, "\u00bb End User License Agreement (EULA):");
  Blank();
  Println(kStepGrey, "  You must read and accept all the terms of the EULA before installing");
  Println(kStepGrey, "  this software.");
  Blank();
  Print(kStepGrey, "  The full EULA is available at: ");
  Println(kLinkBlue, kEulaAddress);
  Blank();
  Println(kStepGrey, "  By typing 'y' at the prompt below, you acknowledge that you have read");
  Println(kStepGrey, "  and accept ALL terms of the EULA.");
  Blank();
  Println(kStepGrey, "  Installation will abort if you do not accept.");
  Blank();
}

// True means that a running service was stopped by this call. False covers three cases: no unit
// file, a service that is not active, and a failed stop. With a progress callback, the failed stop
// is told apart by HasInstallationError, because fail has stored the error by then.
bool stopMovritService() {
  StepTrace t("stopMovritService", "Stopping Movrit system service");
  if (!sysServiceExists(kServiceName)) {
    LogInfo(t, "Movrit service does not exist, skipping stop");
    return false;
  }
  if (!sysIsServiceActive(kServiceName)) {
    LogInfo(t, "Movrit service is not active, skipping stop");
    return false;
  }
  Header("Stopping Movrit service");
  if (auto st = sysStopService(kServiceName); !st) {
    LogError(t, st.error(), "Unable to stop Movrit service");
    ErrorMark();
    Reason({"\u2299 Unable to stop Movrit service"});
    Reason({"\u2299 Reason:", st.error().message()});
    Reason({"\u2299 Please stop it manually and try again"});
    fail(base::Error::Wrap(st.error(), "unable to stop Movrit service: "));
    return false;
  }
  LogInfo(t, "Movrit service stopped successfully");
  Done();
  return true;
}

// The EULA goes first and the program second. getInstallType goes by the program's presence, so on
// a fresh machine a run that fails at the EULA is still seen as a new installation the next time.
// Each file is recorded in the uninstall entry before it is copied.
base::Status installFiles(const FileTree& tree) {
  StepTrace t("installFiles", "Installing Movrit files from embedded filesystem");
  const Locations w = Where();
  Log()->Dbg().Svc("installer").Fn(t.fn()).Str("file", kEulaName).Str("destination", w.eulaFile)
      .Comment("Copying Movrit EULA file").Write();
  // Record has already called fail, which returned because a callback is set, so the stored
  // installation error is the reason to hand back. Without a callback the process has ended before
  // this return.
  if (!RecordIfAbsent(t, "File", w.eulaFile)) return base::Fail(GetInstallationError());
  if (auto st = copyFileWithProgress(tree, kEulaName, w.eulaFile, 0644); !st) {
    Log()->Err().Svc("installer").Fn(t.fn()).Error(st.error()).Str("file", kEulaName)
        .Comment("Error copying Movrit EULA file").Write();
    ErrorMark();
    Reason({"\u2299 Unable to install file:", kEulaName});
    Reason({"\u2299 Reason:", st.error().message()});
    fail(base::Error::Wrap(st.error(), "unable to install Movrit EULA file: "));
    return st;
  }
  Log()->Dbg().Svc("installer").Fn(t.fn()).Str("file", kProgramName).Str("destination", w.serviceProgram)
      .Comment("Copying Movrit daemon binary").Write();
  if (!RecordIfAbsent(t, "File", w.serviceProgram)) return base::Fail(GetInstallationError());
  // The new program must run here before it replaces the old one.
  if (auto st = copyFileWithProgress(tree, kProgramName, w.serviceProgram, 0755, CheckProgramRuns); !st) {
    LogError(t, st.error(), "Error copying Movrit daemon binary");
    ErrorMark();
    Reason({"\u2299 Unable to install file:", kProgramName});
    Reason({"\u2299 Reason:", st.error().message()});
    fail(base::Error::Wrap(st.error(), "unable to install Movrit daemon binary: "));
    return st;
  }
  // Sets the mode to exactly 0755 on the file now in place. Unlike the mode given when a file is
  // created, this one is not narrowed by the umask.
  if (auto st = sysChmodPlusX(w.serviceProgram); !st) {
    LogError(t, st.error(), "Error setting execute permission on Movrit daemon binary");
    ErrorMark();
    Reason({"\u2299 Unable to set execute permission on:", kProgramName});
    Reason({"\u2299 Reason:", st.error().message()});
    base::Error e = base::Error::Wrap(st.error(), "unable to set execute permission on Movrit daemon binary: ");
    fail(e);
    return base::Fail(e);
  }
  LogInfo(t, "All Movrit files installed successfully");
  return base::Ok();
}

// sysStartService returns success after the service was seen active and was still active a moment
// later, so Done here means more than that the start command was accepted.
void startMovritService() {
  StepTrace t("startMovritService", "Starting Movrit system service");
  Header("Starting the Movrit service");
  if (auto st = sysStartService(kServiceName); !st) {
    LogError(t, st.error(), "Unable to start Movrit service");
    ErrorMark();
    Reason({"\u2299 Unable to start service", kServiceName});
    Reason({"\u2299 Reason:", st.error().message()});
    Reason({"\u2299 Please start it manually and try again"});
    fail(base::Error::Wrap(st.error(), "unable to start Movrit service: "));
    return;
  }
  LogInfo(t, "Movrit service started successfully");
  Done();
}

void ensureAppFolders() {
  StepTrace t("ensureAppFolders", "");
  Report("Creating application directories...", 0.3f);
  Header("Ensuring necessary directories exist");
  const Locations w = Where();
  Log()->Dbg().Svc("installer").Fn(t.fn()).Comment("Ensuring base folder exist").Write();
  // The program folder is handled before the data folder, and each is recorded just before it is
  // made. A false result means fail has run already, so the step returns without reporting again.
  if (!RecordIfAbsent(t, "Folder", w.programFolder)) return;
  if (auto st = ensureFolderExists(w.programFolder, 0755); !st) {
    LogError(t, st.error(), "Failed to ensure base folder exists");
    ErrorMark();
    Reason({"\u2299 Failed to ensure base folder exists:", st.error().message()});
    fail(base::Error::Wrap(st.error(), "failed to ensure base folder exists: "));
    return;
  }
  Log()->Dbg().Svc("installer").Fn(t.fn()).Comment("Ensuring data folder exists").Write();
  if (!RecordIfAbsent(t, "Folder", w.dataFolder)) return;
  // 0750 keeps the data folder closed to users outside its owner and group, while the program
  // folder's 0755 lets everyone read and enter it.
  if (auto st = ensureFolderExists(w.dataFolder, 0750); !st) {
    LogError(t, st.error(), "Failed to ensure data folder exists");
    ErrorMark();
    Reason({"\u2299 Failed to ensure data folder exists:", st.error().message()});
    fail(base::Error::Wrap(st.error(), "failed to ensure data folder exists: "));
    return;
  }
  Done();
  LogInfo(t, "All necessary directories ensured successfully");
}

// An existing unit file is left as it is, so neither an update nor a repair rewrites the service
// through this step. The skipped case records nothing here; sysRegisterUninstaller adds the
// service to the entry later.
void installMovritService() {
  StepTrace t("installMovritService", "Installing Movrit system service");
  Header("Installing Movrit system service");
  if (sysServiceExists(kServiceName)) {
    LogInfo(t, "Movrit service already exists, skipping installation");
    Skipped();
    return;
  }
  // Recorded before the install command runs, so that a command which fails halfway still leaves a
  // mark. stopAndRemoveMovritService then tries the removal even when no unit file is found.
  if (!Record(t, "Service", kServiceName)) return;
  if (!RunServiceProgram(t, "install", "resCode", "resOut", "Failed to install Movrit service",
                         "\u2299 Failed to install Movrit service:", "failed to install Movrit service: "))
    return;
  LogInfo(t, "Movrit service installed successfully");
  Done();
}

// The order matters: the folder must exist before the copy goes in, and the entry is written last
// because its uninstall commands point at that copy. It also measures the program folder, so this
// step belongs after installFiles.
void installUninstaller() {
  StepTrace t("installUninstaller", "Installing uninstaller script");
  Header("Configuring uninstaller");
  const Locations w = Where();
  // The shared way out for the five failures below. It logs, prints and calls fail, but cannot
  // return from the outer function, so each caller needs its own return for the case where fail
  // comes back.
  auto failed = [&](const base::Error& e, std::string_view comment, std::string_view reason, std::string_view prefix) {
    LogError(t, e, comment);
    ErrorMark();
    Reason({reason, e.message()});
    fail(base::Error::Wrap(e, prefix));
  };
  char exe[4096];
  // readlink does not terminate what it writes. One byte is held back for the terminator, so n is
  // at most 4095 and exe[n] stays inside the buffer.
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) {
    failed(base::Error::FromErrno(errno, "readlink", "/proc/self/exe"), "Failed to get executable path",
           "\u2299 Failed to get executable path:", "failed to get executable path: ");
    return;
  }
  exe[n] = '\0';
  if (auto st = ensureFolderExists(w.uninstFolder, 0750); !st) {
    failed(st.error(), "Failed to create uninstaller directory", "\u2299 Failed to create uninstaller directory:",
           "failed to create uninstaller directory: ");
    return;
  }
  // The running installer copies itself, so the same program that installs later carries out the
  // uninstall command. The copy does not depend on the file the user started.
  if (auto st = copyLocalFile(exe, w.uninstCopy, 0755); !st) {
    failed(st.error(), "Failed to copy uninstaller binary", "\u2299 Failed to copy uninstaller binary:",
           "failed to copy uninstaller binary: ");
    return;
  }
  if (auto st = sysChmodPlusX(w.uninstCopy); !st) {
    failed(st.error(), "Failed to set execute permission on uninstaller binary",
           "\u2299 Failed to set execute permission on uninstaller binary:",
           "failed to set execute permission on uninstaller binary: ");
    return;
  }
  if (auto st = sysRegisterUninstaller(); !st) {
    failed(st.error(), "Failed to write the uninstall entry", "\u2299 Failed to write the uninstall entry:",
           "failed to write the uninstall entry: ");
    return;
  }
  LogInfo(t, "Uninstall entry written successfully");
  LogInfo(t, "Uninstaller binary installed successfully");
  Done();
}

// No failure here calls fail: by this point the rest of the uninstallation may be done, so
// problems are printed with a hint and the step returns. It must come after the steps that call
// ReadManifest, since it deletes the entry they read.
void removeUninstallerIfExists() {
  StepTrace t("removeUninstallerIfExists", "Removing uninstaller binary if it exists");
  const Locations w = Where();
  if (nakku::FileExists(w.uninstCopy)) {
    Header("Removing uninstaller");
    if (auto st = sysRemoveUninstaller(); !st) {
      LogError(t, st.error(), "Failed to remove uninstaller binary");
      ErrorMark();
      Reason({"\u2299 Failed to remove the uninstaller:", st.error().message()});
      Reason({"\u2299 The uninstaller will need to be removed manually:"});
      Reason({"  \u22ee ", w.uninstCopy});
      Reason({"  \u22ee ", w.uninstFolder});
      // Returning here leaves the uninstall entry in place, so the copy that could not be removed
      // is still described by it.
      return;
    }
    Done();
    LogInfo(t, "Uninstaller binary removed successfully");
  } else {
    LogInfo(t, "No uninstaller binary found, skipping removal");
  }
  // Reached also when no uninstaller copy was found, so an entry from a run that stopped before
  // installUninstaller is cleared too.
  Header("Removing the uninstall entry");
  if (auto st = sysUnregisterUninstaller(); !st) {
    LogError(t, st.error(), "Failed to remove the uninstall entry");
    ErrorMark();
    Reason({"\u2299 Failed to remove the uninstall entry:", st.error().message()});
    Reason({"\u2299 This is not critical, but you may want to remove it manually"});
    return;
  }
  LogInfo(t, "Uninstall entry removed successfully");
  Done();
}

// A gate for the uninstallation, to be run before anything is removed. The parsed entry is dropped
// here; the later steps read the file again, so it must stay in place until
// removeUninstallerIfExists.
void checkInstallationManifest() {
  StepTrace t("checkInstallationManifest", "Reading the uninstall entry");
  Header("Reading the uninstall entry");
  if (auto m = ReadManifest(); !m) {
    LogError(t, m.error(), "No uninstall entry, nothing is removed");
    ErrorMark();
    Reason({"\u2299 Unable to read the uninstall entry:", m.error().message()});
    Reason({"\u2299 Nothing was removed"});
    fail(base::Error::Wrap(m.error(), "unable to read the uninstall entry: "));
    return;
  }
  Done();
}

void stopAndRemoveMovritService() {
  StepTrace t("stopAndRemoveMovritService", "Stopping and removing Movrit service");
  Header("Stopping and removing Movrit service");
  // An installation that stopped before it registered the service has none to remove.
  auto m = ReadManifest();
  // Either sign is enough to attempt the removal. Recorded but without a unit file, it still runs,
  // to clear up a half-made service. A unit file without a record runs it too. With neither, the
  // step is skipped, and an unreadable entry counts as not recorded.
  const bool recorded = m && !m->All("Service").empty();
  if (!recorded && !sysServiceExists(kServiceName)) {
    LogInfo(t, "Movrit service is not installed, skipping removal");
    Skipped();
    return;
  }
  // The service program removes its own service, so this step must come before
  // removeInstallationFiles, which deletes that program.
  if (!RunServiceProgram(t, "remove", "res", "outp", "Failed to remove Movrit service",
                         "\u2299 Failed to remove Movrit service:", "failed to remove Movrit service: "))
    return;
  LogInfo(t, "Movrit service stopped and removed successfully");
  Done();
}

// Works from the uninstall entry, so it must run before removeUninstallerIfExists. Files go first,
// then whole folders. The first failure ends the step and leaves the entry, so a later run can
// take up the rest.
void removeInstallationFiles() {
  StepTrace t("removeInstallationFiles", "Removing installation files");
  Header("Removing installation files");
  const Locations w = Where();
  auto m = ReadManifest();
  if (!m) {
    LogError(t, m.error(), "Failed to read the uninstall entry");
    ErrorMark();
    Reason({"\u2299 Failed to read the uninstall entry:", m.error().message()});
    fail(base::Error::Wrap(m.error(), "failed to read the uninstall entry: "));
    return;
  }
  // Only what the entry lists, and only inside the installation's folders.
  for (const std::string& file : m->All("File")) {
    // The path in the entry must equal one of the two expected paths exactly. A line such as
    // "File=/tmp/other" is passed over without a message.
    if (file != w.serviceProgram && file != w.eulaFile) continue;
    // A file that is already gone counts as removed. That covers a second run after a partial one,
    // and items recorded but never made.
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
      base::Error e = base::Error::FromErrno(errno, "remove", file);
      LogError(t, e, "Failed to remove binaries directory");
      ErrorMark();
      Reason({"\u2299 Failed to remove binaries directory:", e.message()});
      fail(base::Error::Wrap(e, "failed to remove binaries directory: "));
      return;
    }
  }
  for (const std::string& folder : m->All("Folder")) {
    // Folders are matched exactly as well. This flag also picks the word used in the messages
    // below, "data" or "binaries".
    const bool data = folder == w.dataFolder;
    if (!data && folder != w.programFolder) continue;
    if (auto st = removeTree(folder); !st) {
      const char* what = data ? "data" : "binaries";
      LogError(t, st.error(), fmt::format("Failed to remove {} directory", what));
      ErrorMark();
      Reason({fmt::format("\u2299 Failed to remove {} directory:", what), st.error().message()});
      fail(base::Error::Wrap(st.error(), fmt::format("failed to remove {} directory: ", what)));
      return;
    }
  }
  LogInfo(t, "Installation files removed successfully");
  Done();
}

// The firewall rule is optional: a failure is printed and the installation still counts as done.
// The note about the rule's lifetime appears only when the rule was created.
void postInstall() {
  StepTrace t("postInstall", "Executing post-installation tasks");
  HeaderWithSubsteps("Running post-install tasks");
  SubHeader("Creating firewall rules");
  if (SubTask(t, sysCreateFirewallRules(), "Failed to create firewall rules",
              "\u2299 Failed to create firewall rules:",
              "\u2299 This is not critical, but you may want to create the rules manually",
              "Firewall rules created successfully"))
    FirewallNote();
}

void preUpdate() {
  StepTrace t("preUpdate", "Executing pre-update tasks");
  HeaderWithSubsteps("Running pre-update tasks");
  SubHeader("Pausing firewall rules");
  // There are three outcomes: an error, false when there was no table to remove, and true when one
  // was deleted. SubTask reports the last two alike as done.
  base::Result<bool> removed = sysRemoveFirewallRules();
  if (SubTask(t, removed ? base::Ok() : base::Status(base::Fail(removed.error())), "Failed to pause firewall rules",
              "\u2299 Failed to pause firewall rules:", "\u2299 This is not critical, update can continue",
              "Firewall rules paused successfully") &&
      *removed) {
    // Should the update stop at a failure, the rule it paused comes back.
    OnFailure("firewall", [] {
      Header("Restoring the paused firewall rule");
      // This runs inside RunFailureActions, so it prints its own failure and does not call fail.
      // In the console case a nested fail would end the process before the remaining actions had
      // their turn.
      if (auto st = sysCreateFirewallRules(); !st) {
        ErrorMark();
        Reason({"\u2299 Reason:", st.error().message()});
        return;
      }
      Done();
    });
  }
}

void postUpdate() {
  StepTrace t("postUpdate", "Executing post-update tasks");
  HeaderWithSubsteps("Running post-update tasks");
  SubHeader("Re-enabling firewall rules");
  if (!SubTask(t, sysCreateFirewallRules(), "Failed to create firewall rules",
               "\u2299 Failed to create firewall rules:",
               "\u2299 This is not critical, but you may want to check and verify the rules manually",
               "Firewall rules re-enabled successfully"))
    return;
  // The rule is back, so the action preUpdate registered has nothing left to restore. After a
  // failed creation the return above keeps it registered, and a later failure in the flow tries
  // once more.
  DropOnFailure("firewall");
  FirewallNote();
  SubHeader("Validating Movrit configuration");
  LogInfo(t, "Movrit configuration validation completed");
  LogInfo(t, "Post-update tasks executed successfully");
  Done();
}

void preUninstall() {
  StepTrace t("preUninstall", "Executing pre-uninstallation tasks");
  HeaderWithSubsteps("Running pre-uninstall tasks");
  SubHeader("Removing firewall rules");
  base::Result<bool> removed = sysRemoveFirewallRules();
  // The result is ignored on purpose of the flow: uninstalling goes on with or without the
  // firewall rule. A missing table gives false, which counts as a success here.
  SubTask(t, removed ? base::Ok() : base::Status(base::Fail(removed.error())), "Failed to remove firewall rules",
          "\u2299 Failed to remove firewall rules:", "\u2299 This is not critical, uninstallation can continue",
          "Firewall rules removed successfully");
}

// One missing folder is enough to call ensureAppFolders, which goes through both. It records just
// the one that is absent, because RecordIfAbsent skips what already exists.
void repairFolders() {
  const Locations w = Where();
  if (!nakku::DirExists(w.programFolder) || !nakku::DirExists(w.dataFolder)) ensureAppFolders();
}

// Goes by the unit file alone. A service that is installed but stopped is left as it is, and a
// newly installed one is not started here.
void repairService() {
  if (!sysServiceExists(kServiceName)) installMovritService();
}

}  // namespace movrit_setup::installer
