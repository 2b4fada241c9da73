// The movrit-setup command tree and its entry.
#pragma once

namespace movrit_setup::cmd {

// The whole program: with no arguments the installer window; otherwise the command tree.
// Returns the exit code.
int Execute(int argc, const char* const* argv);

// The windows; each returns the exit code of the process.
int runGUIInstaller();
int runGUIUninstaller();

}  // namespace movrit_setup::cmd
