/*
 * Holds the state that a window and a worker thread share, guarded by mutex_. The window side
 * records the user's decision; DoInstall and DoUninstall block in Work until that decision or the
 * context's end, then run the flow, whose progress lands in UpdateProgress and whose outcome goes
 * to SetCompleted or SetError. Writers release the lock before calling the redraw callback, so the
 * callback may use the getters without deadlock. A decision may come before the worker waits,
 * since it is stored as well as signalled.
 */
#include "movrit-setup/gui/installer_gui.h"

namespace movrit_setup::gui {

namespace {

// The order of the rows must match the indexes in TextsFor; the last row serves words it does not
// know.
const InstallerGUI::Texts kTexts[] = {
    {"Initializing installation...", "Installation completed successfully", "Installation failed",
     "Installation failed: ", "Installation cancelled - EULA not accepted"},
    {"Initializing update...", "Update completed successfully", "Update failed", "Update failed: ",
     "Update cancelled - EULA not accepted"},
    {"Initializing repair...", "Repair completed successfully", "Repair failed", "Repair failed: ",
     "Repair cancelled - EULA not accepted"},
    {"Initializing upgrade...", "Upgrade completed successfully", "Upgrade failed", "Upgrade failed: ",
     "Upgrade cancelled - EULA not accepted"},
    {"Initializing operation...", "Operation completed successfully", "Operation failed", "Operation failed: ",
     "Operation cancelled - EULA not accepted"},
};

}  // namespace

// The match is exact, so "uninstall" gets the general "Operation" texts. It takes no lock, which
// lets the setters call it while they hold mutex_.
const InstallerGUI::Texts& InstallerGUI::TextsFor(const std::string& t) {
  if (t == "new installation") return kTexts[0];
  if (t == "update") return kTexts[1];
  if (t == "repair") return kTexts[2];
  if (t == "upgrade") return kTexts[3];
  return kTexts[4];
}

std::shared_ptr<InstallerGUI> InstallerGUI::NewInstaller(std::string installType, std::function<void()> redraw,
                                                         Flow flow) {
  if (!flow) flow = installer::DoInstallWithProgress;
  std::shared_ptr<InstallerGUI> g(new InstallerGUI(std::move(redraw), std::move(flow)));
  g->state_ = StateAwaitingEula;
  g->message_ = "Please accept the EULA to continue...";
  g->installType_ = std::move(installType);
  return g;
}

std::shared_ptr<InstallerGUI> InstallerGUI::NewUninstaller(std::function<void()> redraw, Flow flow) {
  if (!flow) flow = installer::DoUninstallWithProgress;
  std::shared_ptr<InstallerGUI> g(new InstallerGUI(std::move(redraw), std::move(flow)));
  g->state_ = StateAwaitingConfirmation;
  g->message_ = "Please confirm uninstallation to continue...";
  g->isUninstaller_ = true;
  g->installType_ = "uninstall";
  return g;
}

void InstallerGUI::Redraw() const {
  if (redraw_) redraw_();
}

// Called with mutex_ released. It wakes the worker as well as the window, for changes that can
// settle the wait; progress and install-type changes call Redraw alone.
void InstallerGUI::Changed() {
  decided_.notify_all();
  Redraw();
}

InstallState InstallerGUI::GetState() const {
  std::shared_lock lock(mutex_);
  return state_;
}

// Both values are read under one lock, so the fraction and the message belong to the same update.
std::pair<float, std::string> InstallerGUI::GetProgress() const {
  std::shared_lock lock(mutex_);
  return {progress_, message_};
}

ResultPtr InstallerGUI::GetResult() const {
  std::shared_lock lock(mutex_);
  return result_;
}

std::string InstallerGUI::GetInstallType() const {
  std::shared_lock lock(mutex_);
  return installType_;
}

bool InstallerGUI::IsEulaAccepted() const {
  std::shared_lock lock(mutex_);
  return eulaAccepted_;
}

bool InstallerGUI::IsUninstallWarningAccepted() const {
  std::shared_lock lock(mutex_);
  return warningAccepted_;
}

bool InstallerGUI::IsUninstaller() const {
  std::shared_lock lock(mutex_);
  return isUninstaller_;
}

void InstallerGUI::UpdateProgress(const std::string& message, float fraction) {
  {
    std::unique_lock lock(mutex_);
    progress_ = fraction;
    message_ = message;
  }
  Redraw();
}

// Ends in StateCompleted even for a failed or null result; the text tells which it was. Success
// ignores the result's own Message. Otherwise Message comes first, then Error, then the plain
// failure text: "upgrade" with no Message and the error "boom" gives "Upgrade failed: boom".
void InstallerGUI::SetCompleted(ResultPtr result) {
  {
    std::unique_lock lock(mutex_);
    const Texts& t = TextsFor(installType_);
    state_ = StateCompleted;
    progress_ = 1;
    if (result && result->Success) {
      message_ = t.success;
    } else if (result && !result->Message.empty()) {
      message_ = result->Message;
    } else if (result && !result->Error.ok()) {
      message_ = t.failurePrefix + result->Error.message();
    } else {
      message_ = t.failure;
    }
    result_ = std::move(result);
  }
  Changed();
}

// Leaves progress_ where the flow stopped and replaces an earlier result with a new one that
// carries just the text and the error. An ok error gives the plain failure text.
void InstallerGUI::SetError(const base::Error& error) {
  {
    std::unique_lock lock(mutex_);
    const Texts& t = TextsFor(installType_);
    state_ = StateFailed;
    std::string text = error.ok() ? std::string(t.failure) : t.failurePrefix + error.message();
    auto r = std::make_shared<InstallationResult>();
    r->Message = text;
    r->Error = error;
    result_ = std::move(r);
    message_ = text;
  }
  Changed();
}

void InstallerGUI::AcceptEula() {
  {
    std::unique_lock lock(mutex_);
    eulaAccepted_ = true;
    state_ = StateWorking;
    message_ = TextsFor(installType_).starting;
  }
  Changed();
}

// StateFailed is what releases the waiting worker here, since eulaAccepted_ is false; Work then
// returns without running the flow.
void InstallerGUI::DeclineEula() {
  {
    std::unique_lock lock(mutex_);
    eulaAccepted_ = false;
    state_ = StateFailed;
    message_ = TextsFor(installType_).declined;
    auto r = std::make_shared<InstallationResult>();
    r->Message = message_;
    result_ = std::move(r);
  }
  Changed();
}

void InstallerGUI::AcceptUninstallWarning() {
  {
    std::unique_lock lock(mutex_);
    warningAccepted_ = true;
    state_ = StateWorking;
    message_ = "Initializing uninstallation...";
  }
  Changed();
}

void InstallerGUI::DeclineUninstallWarning() {
  {
    std::unique_lock lock(mutex_);
    warningAccepted_ = false;
    state_ = StateFailed;
    message_ = "Uninstallation cancelled by user";
    auto r = std::make_shared<InstallationResult>();
    r->Message = message_;
    result_ = std::move(r);
  }
  Changed();
}

void InstallerGUI::SetInstallType(std::string word) {
  {
    std::unique_lock lock(mutex_);
    installType_ = std::move(word);
  }
  Redraw();
}

void InstallerGUI::Work(const base::ContextPtr& ctx, bool uninstall) {
  // The end handler: however the worker ends, a flow that neither completed nor failed
  // leaves a completed state with what is known.
  struct EndHandler {
    InstallerGUI* g;
    bool uninstall;
    ~EndHandler() {
      {
        std::unique_lock lock(g->mutex_);
        // Still working here means that neither SetCompleted nor SetError was reached, as when the
        // flow throws. A cancelled wait keeps its awaiting state.
        if (g->state_ == StateWorking) {
          if (!g->result_) {
            auto r = std::make_shared<InstallationResult>();
            if (base::Error e = installer::GetInstallationError(); !e.ok()) {
              r->Error = e;
              r->Message = e.message();
            } else {
              r->Message = uninstall ? "Uninstallation completed with unknown status"
                                     : "Installation completed with unknown status";
            }
            g->result_ = std::move(r);
          }
          g->state_ = StateCompleted;
        }
      }
      g->Redraw();
    }
  } end{this, uninstall};

  // Wait, without spinning, for the decision or the end of the context.
  const uint64_t wake = ctx->OnDone([this] {
    std::unique_lock lock(mutex_);
    decided_.notify_all();
  });
  {
    std::unique_lock lock(mutex_);
    decided_.wait(lock, [&] { return state_ == StateFailed || (uninstall ? warningAccepted_ : eulaAccepted_) || ctx->Done(); });
    // An accepted decision goes on to the flow even if ctx has ended as well; the flow is handed
    // ctx.
    if (state_ == StateFailed || !(uninstall ? warningAccepted_ : eulaAccepted_)) {
      // The OnDone callback locks mutex_ too, so Unregister is called with it released.
      lock.unlock();
      ctx->Unregister(wake);
      return;
    }
    state_ = StateWorking;
    progress_ = 0;
    message_ = uninstall ? "Initializing uninstallation..." : "Initializing installation...";
  }
  ctx->Unregister(wake);
  ResultPtr result = flow_(ctx, [this](const std::string& m, float f) { UpdateProgress(m, f); });
  if (result && result->Success) {
    SetCompleted(result);
  } else {
    // The flow's Message is not passed on: the failure text is built from its Error, and a null
    // result counts as a failure without one.
    SetError(result ? result->Error : base::Error());
  }
}

void InstallerGUI::DoInstall(const base::ContextPtr& ctx) {
  Work(ctx, false);
}

void InstallerGUI::DoUninstall(const base::ContextPtr& ctx) {
  Work(ctx, true);
}

}  // namespace movrit_setup::gui
