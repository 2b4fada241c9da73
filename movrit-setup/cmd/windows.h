// The installer and uninstaller windows, and what a test needs to drive them: its own flow,
// a hook on every frame and the install-type word.
#pragma once

#include <string>

#include "movrit-setup/cmd/window.h"
#include "movrit-setup/gui/installer_gui.h"

namespace movrit_setup::cmd {

struct WindowRun {
  gui::Flow flow;           // empty: the real flow with progress
  FrameHook hook;           // empty: none
  std::string installType;  // installer only; empty: the detected one
};

// Each opens its window, starts the worker and runs the event loop; returns the exit code.
int RunInstallerWindow(const WindowRun& run);
int RunUninstallerWindow(const WindowRun& run);

}  // namespace movrit_setup::cmd
