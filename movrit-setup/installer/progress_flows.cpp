// The flows with progress that the windows run on their worker thread.
#include "movrit-setup/installer/internal.h"

namespace movrit_setup::installer {

namespace {

using ResultPtr = std::shared_ptr<InstallationResult>;

ResultPtr Canceled(const base::ContextPtr& ctx) {
  auto r = std::make_shared<InstallationResult>();
  r->Error = ctx->Err();
  return r;
}

// After a step: true (and the result filled from the recorded error, or the context's) when
// it failed or the window's context has ended (the window was closed).
bool Failed(InstallationResult& r) {
  // A recorded error goes before an ended context, so the result names the step that failed even
  // when the window was closed as well. The context alone fills Error but leaves Message as it
  // was.
  if (!HasInstallationError()) {
    if (!FlowContext()->Done()) return false;
    r.Success = false;
    r.Error = FlowContext()->Err();
    return true;
  }
  r.Success = false;
  r.Error = GetInstallationError();
  r.Message = r.Error.message();
  return true;
}

// Steps fail in two ways: most record an error, which Failed copies into the result, while
// installFiles returns a status. Each return before the end leaves the success fields unset, and
// the caller does the cleaning up.
ResultPtr doNewInstallationWithProgress(const base::ContextPtr& ctx, const FileTree& tree) {
  if (ctx->Done()) return Canceled(ctx);
  auto r = std::make_shared<InstallationResult>();
  Report("Creating application directories...", 0.1f);
  ensureAppFolders();
  if (Failed(*r)) return r;
  Report("Installing application files...", 0.25f);
  // After a success no Failed follows directly, so a window closed during the copying is noticed
  // only after the service step.
  if (auto st = installFiles(tree); !st) {
    r->Error = st.error();
    return r;
  }
  Report("Installing Movrit service...", 0.5f);
  installMovritService();
  if (Failed(*r)) return r;
  Report("Starting Movrit service...", 0.7f);
  startMovritService();
  if (Failed(*r)) return r;
  Report("Running post-install tasks...", 0.85f);
  // No check of its own follows; the Failed after installUninstaller covers both steps.
  postInstall();
  Report("Configuring uninstaller...", 0.95f);
  installUninstaller();
  if (Failed(*r)) return r;
  Report("Installation completed successfully", 1);
  r->Success = true;
  r->Message = "Movrit installation completed successfully.\nYou can now access the web interface:";
  r->BrowserURL = kWebConsoleAddress;
  return r;
}

// Serves updates and repairs with one order of steps: stop the service, replace the files, start
// it again. A repair adds repairFolders before the copying and repairService after it, so that
// each is done before the step that needs it.
ResultPtr doUpdateOrRepairInstallationWithProgress(const base::ContextPtr& ctx, const FileTree& tree, bool repair) {
  if (ctx->Done()) return Canceled(ctx);
  auto r = std::make_shared<InstallationResult>();
  Report("Running pre-update maintenance tasks...", 0.15f);
  preUpdate();
  Report("Stopping Movrit service...", 0.3f);
  const bool stopped = stopMovritService();
  if (Failed(*r)) return r;
  if (stopped) {
    // Registered only when stopMovritService returned true, so a failure does not start a service
    // this flow did not stop. The action runs later, from doInstallWithContext, if the flow fails
    // while the entry is still registered.
    OnFailure("service", [] {
      if (auto st = sysStartService(kServiceName); !st)
        Log()->Err().Svc("installer").Fn("doUpdateOrRepairInstallationWithProgress").Error(st.error())
            .Comment("Unable to start the previous Movrit service again").Write();
    });
  }
  if (repair) repairFolders();
  if (Failed(*r)) return r;
  Report("Installing updated files...", 0.6f);
  if (auto st = installFiles(tree); !st) {
    r->Error = st.error();
    return r;
  }
  // The new files are in place, so there is no previous program left to start again. Only the
  // entry named "service" goes; other registered actions stay until the flow ends.
  DropOnFailure("service");
  if (repair) repairService();
  if (Failed(*r)) return r;
  Report("Starting Movrit service...", 0.8f);
  startMovritService();
  if (Failed(*r)) return r;
  Report("Running post-update maintenance tasks...", 0.95f);
  postUpdate();
  Report("Configuring uninstaller...", 0.98f);
  installUninstaller();
  if (Failed(*r)) return r;
  Report("Update/Repair completed successfully", 1);
  r->Success = true;
  r->Message = "Update/Repair installation completed successfully.";
  return r;
}

// The start of both flows: a cleared error, the context's test, the first report and the log.
// A result when the flow cannot go on.
ResultPtr Begin(const base::ContextPtr& ctx, const char* first) {
  // Both clearings come before the context test, so an error or action left by an earlier flow in
  // the same process cannot leak into this one, not even into a canceled one.
  ClearInstallationError();
  ClearFailureActions();
  if (ctx->Done()) return Canceled(ctx);
  Report(first, 0);
  // Without a log the flow does not go on: the error becomes its result. A null return is the sign
  // to continue.
  if (auto st = initLogger("movrit-setup"); !st) {
    auto r = std::make_shared<InstallationResult>();
    r->Error = st.error();
    return r;
  }
  return nullptr;
}

// Runs an installation from start to cleanup: it finds the type, opens the payload, lets one of
// the two flows above do the work, then settles the result and the failure actions in one place. A
// flow may therefore return at any step without undoing anything itself.
ResultPtr doInstallWithContext(const base::ContextPtr& ctx) {
  if (ResultPtr stopped = Begin(ctx, "Initializing installation...")) return stopped;
  FlushLogAtEnd flush;
  auto r = std::make_shared<InstallationResult>();
  Report("Determining installation type...", 0.02f);
  const int type = getInstallType();
  Log()->Inf().Svc("selector").Fn("DoInstall").Str("install_type", InstallTypeWord(type)).Write();
  if (type == TypeNewInstallation) Report("Processing license agreement...", 0.15f);
  Report("Preparing installation files...", 0.06f);
  // The tree is owned here until the function returns; the flows only borrow it by reference.
  auto tree = OpenEmbeddedSubTree(kPayloadFolder);
  if (!tree) {
    Log()->Err().Svc("installer").Fn("installFiles").Error(tree.error())
        .Comment("Failed to create sub-VFS, setup cannot continue").Write();
    r->Error = tree.error();
    return r;
  }
  Report("Starting installation process...", 0.08f);
  switch (type) {
    case TypeNewInstallation:
      r = doNewInstallationWithProgress(ctx, **tree);
      break;
    // A repair runs the update, putting back first the folders and the service registration it relies on.
    case TypeUpdate:
    case TypeRepair:
      r = doUpdateOrRepairInstallationWithProgress(ctx, **tree, type == TypeRepair);
      break;
    default:
      r = std::make_shared<InstallationResult>();
      r->Error = base::Error("unknown installation type");
      r->Message = "Unknown installation type";
  }
  // Catches an error that a step recorded but that never reached the result, even if the flow
  // reported success. An error already in the result is kept.
  if (HasInstallationError() && r->Error.ok()) {
    r->Success = false;
    r->Error = GetInstallationError();
    r->Message = r->Error.message();
  }
  // What a failed update registered (the service started again, the firewall rule back); an
  // uninstall entry of a failed new installation that made nothing goes again.
  if (!r->Success) {
    // Must run before ClearFailureActions below, which would drop the actions unrun.
    RunFailureActions();
    // The outcome is ignored on purpose of the result: the user should see the error that stopped
    // the installation, not one from this cleanup.
    if (type == TypeNewInstallation) (void)ForgetEntryOfNothing();
  }
  // After a success this discards the actions unrun, so none is left for a later flow.
  ClearFailureActions();
  return r;
}

ResultPtr doUninstallationWithProgress(const base::ContextPtr& ctx) {
  if (ctx->Done()) return Canceled(ctx);
  auto r = std::make_shared<InstallationResult>();
  // Comes before anything is stopped or removed, so a failure here leaves the installation as it
  // was.
  checkInstallationManifest();
  if (Failed(*r)) return r;
  Report("Performing pre-uninstallation tasks...", 0.1f);
  // Not checked by itself; an error recorded here shows at the Failed after the service step.
  preUninstall();
  Report("Stopping and removing Movrit service...", 0.3f);
  stopAndRemoveMovritService();
  if (Failed(*r)) return r;
  Report("Removing installation files...", 0.9f);
  removeInstallationFiles();
  if (Failed(*r)) return r;
  // Goes last, reached only when the service and the files were removed without a recorded error.
  // After an earlier failure the uninstaller is still there for another try.
  removeUninstallerIfExists();
  Report("Uninstallation completed successfully", 1);
  r->Success = true;
  r->Message = "Uninstallation completed successfully.";
  return r;
}

ResultPtr doUninstallWithContext(const base::ContextPtr& ctx) {
  if (ResultPtr stopped = Begin(ctx, "Initializing uninstallation...")) return stopped;
  FlushLogAtEnd flush;
  Report("Preparing uninstallation...", 0.03f);
  Report("Starting uninstallation process...", 0.05f);
  return doUninstallationWithProgress(ctx);
}

// Sets the callback and the context for the length of the flow.
struct WithCallback {
  // Failed reads FlowContext() without a null test, so the flows must run while such an object
  // lives. The destructor resets both on every way out, so neither the window's callback nor its
  // context is kept after the flow.
  WithCallback(ProgressCallback cb, base::ContextPtr ctx) {
    SetProgressCallback(std::move(cb));
    SetFlowContext(std::move(ctx));
  }
  ~WithCallback() {
    SetProgressCallback(nullptr);
    SetFlowContext(nullptr);
  }
};

}  // namespace

std::shared_ptr<InstallationResult> DoInstallWithProgress(const base::ContextPtr& ctx, ProgressCallback callback) {
  // The context is copied into the guard, not moved, because the flow still needs ctx. The guard
  // has to be a named variable: a temporary would reset everything before the flow starts.
  WithCallback with(std::move(callback), ctx);
  return doInstallWithContext(ctx);
}

std::shared_ptr<InstallationResult> DoUninstallWithProgress(const base::ContextPtr& ctx, ProgressCallback callback) {
  WithCallback with(std::move(callback), ctx);
  return doUninstallWithContext(ctx);
}

}  // namespace movrit_setup::installer
