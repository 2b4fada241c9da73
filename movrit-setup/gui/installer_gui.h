// InstallerGUI: the state the installer and uninstaller windows share with the worker thread
// that runs the flow with progress. Every writer asks the window for a redraw, so the window
// shows each change without polling.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>

#include "base/context.h"
#include "movrit-setup/installer/installer.h"

namespace movrit_setup::gui {

using installer::InstallationResult;
using ResultPtr = std::shared_ptr<InstallationResult>;

enum InstallState : int {
  StateAwaitingEula = 0,
  StateAwaitingConfirmation = 1,
  StateWorking = 2,
  StateCompleted = 3,
  StateFailed = 4,
};

// A flow with progress, as the worker runs it.
using Flow = std::function<ResultPtr(const base::ContextPtr&, installer::ProgressCallback)>;

class InstallerGUI {
 public:
  // The installer's state for an install-type word, and the uninstaller's. redraw asks the
  // window for a frame; it may be called from any thread. flow defaults to the real one.
  static std::shared_ptr<InstallerGUI> NewInstaller(std::string installType, std::function<void()> redraw,
                                                    Flow flow = {});
  static std::shared_ptr<InstallerGUI> NewUninstaller(std::function<void()> redraw, Flow flow = {});

  InstallState GetState() const;
  std::pair<float, std::string> GetProgress() const;
  ResultPtr GetResult() const;
  std::string GetInstallType() const;
  bool IsEulaAccepted() const;
  bool IsUninstallWarningAccepted() const;
  bool IsUninstaller() const;

  void UpdateProgress(const std::string& message, float fraction);
  void SetCompleted(ResultPtr result);
  void SetError(const base::Error& error);
  void AcceptEula();
  void DeclineEula();
  void AcceptUninstallWarning();
  void DeclineUninstallWarning();
  void SetInstallType(std::string word);

  // The worker bodies: wait for the user's decision (or the end of ctx), then run the flow.
  void DoInstall(const base::ContextPtr& ctx);
  void DoUninstall(const base::ContextPtr& ctx);

  // The texts chosen by the install-type word.
  struct Texts {
    const char* starting;
    const char* success;
    const char* failure;
    const char* failurePrefix;
    const char* declined;
  };
  static const Texts& TextsFor(const std::string& installType);

 private:
  InstallerGUI(std::function<void()> redraw, Flow flow) : redraw_(std::move(redraw)), flow_(std::move(flow)) {}
  void Redraw() const;
  void Work(const base::ContextPtr& ctx, bool uninstall);
  void Changed();

  const std::function<void()> redraw_;
  const Flow flow_;
  mutable std::shared_mutex mutex_;
  float progress_ = 0;
  std::string message_;
  InstallState state_ = StateAwaitingEula;
  ResultPtr result_;
  bool eulaAccepted_ = false;
  bool warningAccepted_ = false;
  bool isUninstaller_ = false;
  std::string installType_;
  // Wakes the waiting worker after a decision or the end of its context.
  std::condition_variable_any decided_;
};

}  // namespace movrit_setup::gui
