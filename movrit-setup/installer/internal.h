// What the installer's files share: install types, the installation error and progress
// callback, the installer log, console output, the file functions, the platform operations
// and the steps.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "movrit-setup/installer/installer.h"
#include "movrit-setup/installer/locations.h"
#include "movrit-setup/installer/payload.h"
#include "scribbet/logger.h"

namespace movrit_setup::installer {

// ---- install types ----
enum InstallType : int {
  TypeNewInstallation = 0,
  TypeUpdate = 1,
  TypeRepair = 2,
  TypeUpgrade = 3,
  TypeUninstallation = 4,
};
std::string InstallTypeWord(int type);
// Detects the type and logs it (subsystem "selector").
int getInstallType();

// ---- installation error and progress callback ----
void SetInstallationError(const base::Error& err);
void ClearInstallationError();
bool HasInstallationError();
void SetProgressCallback(ProgressCallback callback);
bool HasProgressCallback();
// Calls the progress callback when one is set.
void Report(const std::string& message, float fraction);
// Reports a failure that ends the flow: in a window run it records the error (an empty one
// becomes "an unexpected error occurred") and reports it at 0; in a console run it undoes
// what the flow registered (OnFailure), restores the terminal and ends the process with 1.
void fail(const base::Error& err = base::Error());

// Work a flow registers to be done should it stop at a failure (restart a stopped service,
// put a removed firewall rule back); run newest first by fail or by the flows with progress.
void OnFailure(std::string key, std::function<void()> action);
void DropOnFailure(const std::string& key);
void RunFailureActions();
void ClearFailureActions();
// The temporary file being written, removed should the process end before its rename.
void SetTempFile(const std::string& path);
// Removes the temporary file, restores the terminal and ends with 130 on SIGINT and SIGTERM.
void InstallInterruptHandlers();

// The context of the running flow with progress (the window's); Background otherwise. The
// service waits end early when it is cancelled.
base::ContextPtr FlowContext();
void SetFlowContext(base::ContextPtr ctx);

// ---- installer log ----
scribbet::LoggerPtr& Log();
[[nodiscard]] base::Status initLogger(std::string_view name);
// "+entry" / "+exit" entries around a step (info, subsystem "installer").
class StepTrace {
 public:
  StepTrace(const char* fn, std::string_view comment);
  ~StepTrace();
  StepTrace(const StepTrace&) = delete;
  StepTrace& operator=(const StepTrace&) = delete;
  const char* fn() const { return fn_; }

 private:
  const char* fn_;
};
// Trace "+entry" / "+exit" entries of a platform or file function, with its argument.
class OpTrace {
 public:
  explicit OpTrace(const char* fn);
  OpTrace(const char* fn, std::string_view key, std::string_view value);
  ~OpTrace();
  OpTrace(const OpTrace&) = delete;
  OpTrace& operator=(const OpTrace&) = delete;

 private:
  const char* fn_;
};

// Flushes the installer log when a flow returns.
struct FlushLogAtEnd {
  FlushLogAtEnd() = default;
  FlushLogAtEnd(const FlushLogAtEnd&) = delete;
  FlushLogAtEnd& operator=(const FlushLogAtEnd&) = delete;
  ~FlushLogAtEnd() { Log()->Flush(); }
};

// ---- console ----
struct Rgb {
  uint8_t r, g, b;
};
inline constexpr Rgb kBannerOrange{0xF4, 0x5B, 0x06};
inline constexpr Rgb kLabelGrey{0x66, 0x66, 0x66};
inline constexpr Rgb kValueBlue{0x00, 0x7A, 0xFF};
inline constexpr Rgb kDoneGreen{0x00, 0xC1, 0x59};
inline constexpr Rgb kReasonRed{0xFF, 0x3B, 0x30};
inline constexpr Rgb kStepGrey{0xA4, 0xA4, 0xA4};
inline constexpr Rgb kLinkBlue{0x00, 0x9E, 0xFF};
inline constexpr Rgb kSuccessGreen{0x47, 0xCB, 0x74};
inline constexpr Rgb kErrorRed{0xFF, 0x5E, 0x3B};

// Whether console text is coloured: standard output is a terminal and NO_COLOR is unset.
bool ColorOn();
// The escape sequence that starts colour c.
std::string Fg(Rgb c);
void Print(Rgb c, std::string_view text);
void Println(Rgb c, std::string_view text);
void Blank();
// "» action... " in step grey, no line break.
void Header(std::string_view action);
// Header followed by "▷" and a line break.
void HeaderWithSubsteps(std::string_view action);
// "  ⋮ action... " in label grey, no line break.
void SubHeader(std::string_view action);
void Done();
void Skipped();
void ErrorMark();
// One reason line in reason red: the parts joined by one blank; SubReason indents it by two.
void Reason(std::initializer_list<std::string_view> parts);
void SubReason(std::initializer_list<std::string_view> parts);
void Separator(int width);
// The yes/no prompt: one key without Enter; only "y" and "Y" are yes.
bool yesNo(std::string_view question);

// ---- file functions ----
// Copies name of tree to destination through "<destination>.new", which gets mode and (as
// root) owner root:root, passes verify (when given) and is then renamed over destination.
using VerifyFile = std::function<base::Status(const std::string& temp_path)>;
[[nodiscard]] base::Status copyFileWithProgress(const FileTree& tree, std::string_view name,
                                                const std::string& destination, uint32_t mode,
                                                const VerifyFile& verify = {});
[[nodiscard]] base::Status copyLocalFile(const std::string& source, const std::string& destination, uint32_t mode);
// Creates path (mode) and its missing parents (0755) when it is not a folder.
[[nodiscard]] base::Status ensureFolderExists(const std::string& path, uint32_t mode);
// Removes path and everything below it without following links; path must be absolute, not
// "/" and inside one of the installation's folders. A missing path is no error.
[[nodiscard]] base::Status removeTree(const std::string& path);

// ---- platform operations ----
bool sysServiceExists(std::string_view name);
bool sysIsServiceActive(std::string_view name);
[[nodiscard]] base::Status sysWaitForService(std::string_view name, std::chrono::nanoseconds limit);
[[nodiscard]] base::Status sysStartService(std::string_view name);
[[nodiscard]] base::Status sysStopService(std::string_view name);
[[nodiscard]] base::Status sysChmodPlusX(const std::string& file);
[[nodiscard]] base::Status sysRegisterUninstaller();
[[nodiscard]] base::Status sysUnregisterUninstaller();
uint32_t sysSizeInBytes(const std::string& folder);
[[nodiscard]] base::Status sysRemoveUninstaller();
[[nodiscard]] base::Status sysCreateFirewallRules();
// True when it removed the rule, false when there was none.
[[nodiscard]] base::Result<bool> sysRemoveFirewallRules();

// The uninstall entry as written by sysRegisterUninstaller: its values in order.
struct Manifest {
  std::vector<std::pair<std::string, std::string>> values;
  std::string Get(std::string_view key) const;
  std::vector<std::string> All(std::string_view key) const;
};
[[nodiscard]] base::Result<Manifest> ReadManifest();
// Adds kind=value (a "Folder", "File" or "Service" the installation is about to make) to the
// uninstall entry, which it starts (with its folder) when there is none yet; written whole and
// synced each time, so that after a failure at any later point the uninstallation finds
// everything made so far.
[[nodiscard]] base::Status RecordInstalled(std::string_view kind, const std::string& value);
// After a failed installation: what the uninstall entry lists that is still there (folders, the
// files outside them, the service's unit file), the entry last. When none of its items is there
// the entry and its folder (when empty) are removed and the list is empty.
std::vector<std::string> ForgetEntryOfNothing();
inline constexpr const char* kProductId = "{6F1C2A94-3B7E-4D85-A0C9-52E8B1D47F36}";
inline constexpr const char* kMakerAddress = "https://www.tarvoline.example";

// Runs the service program (or its ".new" copy) once and names the shared libraries it misses.
[[nodiscard]] base::Status CheckProgramRuns(const std::string& program);
// The shared libraries program lacks (from ldd), each with the Debian package that carries it
// when the build recorded one; empty when it lacks none.
std::string MissingLibraries(const std::string& program);

// ---- steps ----
void printBanner(int type);
void printEULA();
// True when it stopped a running service.
bool stopMovritService();
[[nodiscard]] base::Status installFiles(const FileTree& tree);
void startMovritService();
void ensureAppFolders();
void installMovritService();
void installUninstaller();
void removeUninstallerIfExists();
void stopAndRemoveMovritService();
void removeInstallationFiles();
void checkInstallationManifest();
// What an update relies on and a repair puts back when the installation lost it: the folders
// (before the files) and the service's registration (before its start).
void repairFolders();
void repairService();
void postInstall();
void preUpdate();
void postUpdate();
void preUninstall();

}  // namespace movrit_setup::installer
