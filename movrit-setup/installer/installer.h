// movrit-setup's flows: the console installation and uninstallation, the flows with progress
// that the windows run, and the settings and install-type detection they read.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace movrit_setup::installer {

// The address of the licence agreement's web page.
inline constexpr const char* kEulaAddress = "https://www.tarvoline.example/movrit/eula";

// The process-wide settings store: "silent" and "repair", false unless set.
void SetSetting(std::string_view key, bool value);
bool GetSetting(std::string_view key);

// The install-type word of this machine, without logging: "repair", "update" or
// "new installation".
std::string GetInstallType();

// The console flows of the install and uninstall commands. A failed step ends the process with
// exit code 1; the return means exit code 0.
void DoInstall();
void DoUninstall();

// The outcome of a flow with progress.
struct InstallationResult {
  bool Success = false;
  std::string Message;
  std::string BrowserURL;
  std::string SetupCode;
  bool IsFromBackup = false;
  base::Error Error;
};
using ProgressCallback = std::function<void(const std::string& message, float fraction)>;

// The flows the windows run on their worker thread: progress goes to callback, nothing is
// asked, and a failure comes back in the result.
std::shared_ptr<InstallationResult> DoInstallWithProgress(const base::ContextPtr& ctx, ProgressCallback callback);
std::shared_ptr<InstallationResult> DoUninstallWithProgress(const base::ContextPtr& ctx, ProgressCallback callback);

// The installation error a failed step recorded; no error when none.
base::Error GetInstallationError();

// Checks that the installer may change this machine: it runs as root and its root prefix (if
// any) is usable. The text to show when it may not.
[[nodiscard]] base::Status CheckCanInstall();

}  // namespace movrit_setup::installer
