// The fixed places of an installation. A root prefix from the environment variable
// MOVRIT_ROOT (an absolute folder) moves every one of them below it, so that a whole
// installation can be made and removed inside a test folder.
#pragma once

#include <string>

#include "base/error.h"

namespace movrit_setup::installer {

inline constexpr const char* kRootVariable = "MOVRIT_ROOT";
inline constexpr const char* kServiceName = "tarvoline-movrit";
inline constexpr const char* kProductVersion = "4.1.2";
inline constexpr const char* kProgramName = "movrit";
inline constexpr const char* kEulaName = "movrit-eula.pdf";
inline constexpr const char* kWebConsoleAddress = "http://127.0.0.1:44399";
inline constexpr int kWebConsolePort = 44399;

struct Locations {
  std::string root;            // the prefix; empty for the real system
  std::string programFolder;   // <root>/opt/tarvoline/movrit
  std::string serviceProgram;  // the program folder joined with "movrit"
  std::string dataFolder;      // movrit's configuration folder: <root>$ProgramData/Tarvoline/Movrit
  std::string eulaFile;        // the data folder joined with "movrit-eula.pdf"
  std::string uninstFolder;    // <root>/var/lib/Tarvoline/MovritUninst
  std::string uninstCopy;      // the uninstaller folder joined with "movrit-setup"
  std::string manifest;        // the uninstall entry: the uninstaller folder joined with "uninstall.manifest"
  std::string unitFolder;      // <root>/etc/systemd/system
  std::string unitFile;        // the unit folder joined with "tarvoline-movrit.service"
  std::string logFolder;       // <root>/var/log/Tarvoline/movrit-setup
};

// The locations for the current environment; an error when MOVRIT_ROOT is set but is not an
// absolute folder other than "/".
[[nodiscard]] base::Result<Locations> CurrentLocations();

// The current locations. The entry checks the prefix before anything runs; should it be
// unusable after all, the process ends (exit code 1) rather than fall back to the real system.
Locations Where();

}  // namespace movrit_setup::installer
