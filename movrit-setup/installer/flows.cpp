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

// Should a new installation stop at a failure, the output names what it made so far, all of it
// listed in the uninstall entry; an entry none of whose items was made goes again.
void ListWhatIsLeftOnFailure() {
  OnFailure("left", [] {
    const std::vector<std::string> left = ForgetEntryOfNothing();
    if (left.empty()) return;
    const Locations w = Where();
    Reason({"\u2299 Left in place, and listed in the uninstall entry:"});
    for (const std::string& path : left) Reason({"  \u22ee ", path});
    Reason({"\u2299 Remove them with: movrit-setup uninstall"});
    // With the program in place the next run is a repair, which registers a missing service.
    Reason({nakku::FileExists(w.serviceProgram)
                ? "\u2299 Or, once the cause is mended, finish the installation with: movrit-setup install --repair"
                : "\u2299 Or, once the cause is mended, run the installation again: movrit-setup install"});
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

// An update relies on the folders and the service's registration; a repair puts them back first
// when they have gone.
void doUpdateOrRepairInstallation(const FileTree& tree, bool repair) {
  preUpdate();
  if (stopMovritService()) RestartOnFailure();
  if (repair) repairFolders();
  (void)installFiles(tree);  // a failure ended the process in fail
  // The new program is in place: a failed start is reported as such, not undone.
  DropOnFailure("service");
  if (repair) repairService();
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
    // A repair runs the update, putting back first the folders and the service registration it relies on.
    case TypeUpdate:
    case TypeRepair:
      doUpdateOrRepairInstallation(**tree, type == TypeRepair);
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
