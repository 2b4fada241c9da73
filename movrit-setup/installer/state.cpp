// Install types, settings, the installation error, the progress callback, fail and the work to
// undo at a failure.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "movrit-setup/installer/internal.h"
#include "movrit-setup/installer/platform.h"
#include "nakku/path.h"

namespace movrit_setup::installer {

// Defined in console.cpp. Both the signal handler and fail call it before the process ends.
void RestoreTerminal();  // console.cpp

namespace {

std::mutex g_settings_mu;
std::map<std::string, bool, std::less<>> g_settings;

std::shared_mutex g_error_mu;
base::Error g_error;

// Whether this is set decides how fail behaves: with a callback it reports and returns, without
// one it ends the process. It has no mutex of its own, so set it before other threads report
// progress.
ProgressCallback g_progress;

std::mutex g_flow_ctx_mu;
base::ContextPtr g_flow_ctx;

std::mutex g_failure_mu;
std::vector<std::pair<std::string, std::function<void()>>> g_failure_actions;

// The temporary file being written, kept in a fixed buffer so that the signal handler can
// remove it.
char g_temp_file[4096];

void RemoveTempFile() {
  if (g_temp_file[0] != '\0') ::unlink(g_temp_file);
  g_temp_file[0] = '\0';
}

// Keep this to calls allowed in a signal handler, such as unlink, write and _exit. The actions
// from OnFailure do not run here, since they take a mutex and run code of any kind. The exit
// status follows the shell's convention: SIGINT is 2, so it gives 130.
void OnInterrupt(int sig) {
  if (g_temp_file[0] != '\0') ::unlink(g_temp_file);
  RestoreTerminal();
  const char nl = '\n';
  (void)!::write(STDOUT_FILENO, &nl, 1);
  ::_exit(128 + sig);
}

}  // namespace

void SetSetting(std::string_view key, bool value) {
  std::lock_guard lock(g_settings_mu);
  g_settings[std::string(key)] = value;
}

// A key that was never set reads as false.
bool GetSetting(std::string_view key) {
  std::lock_guard lock(g_settings_mu);
  auto it = g_settings.find(key);
  return it != g_settings.end() && it->second;
}

std::string InstallTypeWord(int type) {
  switch (type) {
    case TypeNewInstallation:
      return "new installation";
    case TypeUpdate:
      return "update";
    case TypeRepair:
      return "repair";
    case TypeUpgrade:
      return "upgrade";
    case TypeUninstallation:
      return "uninstallation";
    default:
      return "unknown";
  }
}

// The service program's presence decides first, so "repair" counts only when it stands there; with
// the setting on but no program, the result is still TypeNewInstallation. Upgrade and
// uninstallation are not detected here. GetInstallType repeats this rule in words, so change both
// together.
int getInstallType() {
  auto trace = [](const char* tag) { Log()->Trc().Svc("selector").Fn("getInstallType").Tag(tag).Write(); };
  trace("+entry");
  int type = TypeNewInstallation;
  if (nakku::FileExists(Where().serviceProgram)) {
    trace("update_match");
    type = TypeUpdate;
    if (GetSetting("repair")) {
      trace("repair_match");
      type = TypeRepair;
    }
  }
  trace("+exit");
  return type;
}

std::string GetInstallType() {
  if (!nakku::FileExists(Where().serviceProgram)) return "new installation";
  return GetSetting("repair") ? "repair" : "update";
}

void SetInstallationError(const base::Error& err) {
  std::unique_lock lock(g_error_mu);
  g_error = err;
}

base::Error GetInstallationError() {
  std::shared_lock lock(g_error_mu);
  return g_error;
}

void ClearInstallationError() {
  std::unique_lock lock(g_error_mu);
  g_error = base::Error();
}

bool HasInstallationError() {
  std::shared_lock lock(g_error_mu);
  return !g_error.ok();
}

void SetProgressCallback(ProgressCallback callback) {
  g_progress = std::move(callback);
}

base::ContextPtr FlowContext() {
  std::lock_guard lock(g_flow_ctx_mu);
  return g_flow_ctx ? g_flow_ctx : base::Background();
}

void SetFlowContext(base::ContextPtr ctx) {
  std::lock_guard lock(g_flow_ctx_mu);
  g_flow_ctx = std::move(ctx);
}

bool HasProgressCallback() {
  return static_cast<bool>(g_progress);
}

void Report(const std::string& message, float fraction) {
  if (g_progress) g_progress(message, fraction);
}

void OnFailure(std::string key, std::function<void()> action) {
  std::lock_guard lock(g_failure_mu);
  g_failure_actions.emplace_back(std::move(key), std::move(action));
}

void DropOnFailure(const std::string& key) {
  std::lock_guard lock(g_failure_mu);
  std::erase_if(g_failure_actions, [&](const auto& a) { return a.first == key; });
}

// The list is swapped out under the lock and run without it, so an action may itself call
// OnFailure or DropOnFailure without a deadlock, and no action runs twice. The newest runs first,
// undoing the steps in reverse.
void RunFailureActions() {
  std::vector<std::pair<std::string, std::function<void()>>> actions;
  {
    std::lock_guard lock(g_failure_mu);
    actions.swap(g_failure_actions);
  }
  for (auto it = actions.rbegin(); it != actions.rend(); ++it) it->second();
}

void ClearFailureActions() {
  std::lock_guard lock(g_failure_mu);
  g_failure_actions.clear();
}

// The length check leaves room for the terminator: 4095 characters fit, 4096 do not, and then the
// buffer keeps what it held.
void SetTempFile(const std::string& path) {
  if (path.size() >= sizeof g_temp_file) return;
  std::memcpy(g_temp_file, path.c_str(), path.size() + 1);
}

void InstallInterruptHandlers() {
  struct sigaction sa {};
  sa.sa_handler = OnInterrupt;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
}

// With a progress callback this returns to the caller, so every step must return right after
// calling it. Without one it does not return.
void fail(const base::Error& err) {
  Log()->Flush();
  base::Error e = err.ok() || err.message().empty() ? base::Error("an unexpected error occurred") : err;
  if (HasProgressCallback()) {
    SetInstallationError(e);
    Report(e.message(), 0);
    return;
  }
  // The undo actions print and log, so they come before the terminal is restored and the log
  // closed.
  RemoveTempFile();
  RunFailureActions();
  RestoreTerminal();
  Log()->Close();
  // _Exit skips the flushing of stdio buffers, so text still in stdout would be lost without this.
  std::fflush(stdout);
  std::_Exit(1);
}

base::Status CheckCanInstall() {
  RETURN_IF_ERROR(CurrentLocations());
  ASSIGN_OR_RETURN(bool root, CurrentPlatform().IsRoot());
  if (!root)
    return base::Fail(base::Error("movrit-setup must run as root (for example through sudo) to change this system"));
  return base::Ok();
}

}  // namespace movrit_setup::installer
