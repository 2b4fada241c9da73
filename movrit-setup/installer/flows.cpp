// The console flows of the install and uninstall commands.
#include <cstdio>
#include <cstdlib>

#include "movrit-setup/installer/internal.h"
#include "nakku/path.h"

namespace movrit_setup::installer {

namespace {

// Should a step after the stop fail while the old program is still in place, the service is
// started again.
void RestartOnFailure() {
  OnFailure("service", [] {
    Header("Starting the previous Movrit service again");
    if (auto st = sysStartService(kServiceName); !st) {
      ErrorMark();
      Reason({"\u2299 Reason:", st.error().message()});
      Reason({"\u2299 Please start it manually: systemctl start tarvoline-movrit"});
      return;
    }
    Done();
  });
}

// Should a new installation stop at a failure, the output names what it made so far.
void ListWhatIsLeftOnFailure() {
  const Locations w = Where();
  std::vector<std::string> made;
  for (const std::string& path : {w.programFolder, w.dataFolder, w.unitFile, w.uninstFolder})
    if (!nakku::FileExists(path) && !nakku::DirExists(path)) made.push_back(path);
  OnFailure("left", [made] {
    std::vector<std::string> left;
    for (const std::string& path : made)
      if (nakku::FileExists(path) || nakku::DirExists(path)) left.push_back(path);
    if (left.empty()) return;
    Reason({"\u2299 Left in place; run the installation again once the cause is mended, or remove them by hand:"});
    for (const std::string& path : left) Reason({"  \u22ee ", path});
  });
}

void doNewInstallation(const FileTree& tree) {
  ListWhatIsLeftOnFailure();
  ensureAppFolders();
  (void)installFiles(tree);  // a failure ended the process in fail
  installMovritService();
  startMovritService();
  postInstall();
  installUninstaller();
  ClearFailureActions();
  Blank();
  Separator(79);
  Blank();
  Println(kSuccessGreen, "\u2713 Movrit installation completed successfully.");
  Println(kStepGrey, "\u2299 You can now access the Movrit web interface on this machine at:");
  Println(kValueBlue, std::string("  ") + kWebConsoleAddress);
  Println(kLabelGrey, "  (or externally, on the same port, using the hostname or IP address of this machine)");
  Blank();
  Separator(79);
}

void doUpdateOrRepairInstallation(const FileTree& tree) {
  preUpdate();
  if (stopMovritService()) RestartOnFailure();
  ensureUpdateFolders();
  (void)installFiles(tree);  // a failure ended the process in fail
  // The new program is in place: a failed start is reported as such, not undone.
  DropOnFailure("service");
  ensureUpdateService();
  startMovritService();
  postUpdate();
  installUninstaller();
  ClearFailureActions();
  Blank();
  Println(kSuccessGreen, "\u2713 Update/Repair installation completed successfully.");
  Blank();
  Separator(79);
}

void doUninstall() {
  checkInstallationManifest();
  preUninstall();
  stopAndRemoveMovritService();
  removeInstallationFiles();
  removeUninstallerIfExists();
  Blank();
  Println(kSuccessGreen, "\u2713 Uninstallation completed successfully.");
  Blank();
  Println(kLinkBlue, "\u2e2d Note: The uninstaller has removed its own copy while running;");
  Println(kLinkBlue, "  it is gone once this program ends. This is normal behavior.");
  Blank();
  Separator(79);
}

}  // namespace

void DoInstall() {
  InstallInterruptHandlers();
  if (auto st = initLogger("movrit-setup"); !st) {
    Reason({"Failed to initialize logger:", st.error().message()});
    std::fflush(stdout);
    std::_Exit(1);
  }
  FlushLogAtEnd flush;
  const int type = getInstallType();
  Log()->Inf().Svc("selector").Fn("DoInstall").Str("install_type", InstallTypeWord(type)).Write();
  printBanner(type);
  if (type == TypeNewInstallation) {
    if (GetSetting("silent")) {
      Println(kDoneGreen, "\u2713 Silent mode enabled, proceeding with installation without confirmation.");
    } else {
      printEULA();
      if (!yesNo("\u25b6 Do you accept the EULA?")) {
        ErrorMark();
        Reason({"\u2299 Installation aborted by user."});
        return;
      }
    }
    Blank();
  }
  Separator(78);
  Blank();
  auto tree = OpenEmbeddedSubTree(kPayloadFolder);
  if (!tree) {
    Log()->Err().Svc("installer").Fn("installFiles").Error(tree.error())
        .Comment("Failed to create sub-VFS, setup cannot continue").Write();
    Println(kErrorRed, "\u2717 ERROR: Failed to create sub-VFS, setup cannot continue: " + tree.error().message());
    fail(base::Error::Wrap(tree.error(), "failed to create sub-VFS, setup cannot continue: "));
    return;
  }
  switch (type) {
    case TypeNewInstallation:
      doNewInstallation(**tree);
      break;
    // A repair installs the program again over the existing one, as an update does.
    case TypeUpdate:
    case TypeRepair:
      doUpdateOrRepairInstallation(**tree);
      break;
    default:
      ErrorMark();
      Reason({"\u2299 Installation type unknown. Aborting."});
  }
}

void DoUninstall() {
  InstallInterruptHandlers();
  if (auto st = initLogger("movrit-setup"); !st) {
    Reason({"Failed to initialize logger:", st.error().message()});
    return;
  }
  FlushLogAtEnd flush;
  printBanner(TypeUninstallation);
  Separator(78);
  Blank();
  if (GetSetting("silent")) {
    Println(kDoneGreen, "\u2713 Silent mode enabled, proceeding with uninstallation without confirmation.");
  } else {
    Println(kErrorRed, "\u26a0 WARNING: This will remove all application files and data.");
    Reason({"\u2299 This action cannot be undone, and all data will be lost."});
    Blank();
    if (!yesNo("\u25b6 Are you sure you want to uninstall the application?")) {
      Println(kDoneGreen, "\u2713 Uninstallation aborted by user.");
      return;
    }
  }
  Blank();
  doUninstall();
}

}  // namespace movrit_setup::installer
