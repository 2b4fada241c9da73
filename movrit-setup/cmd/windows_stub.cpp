#include <cstdio>

#include "movrit-setup/cmd/tree.h"

namespace movrit_setup::cmd {

int runGUIInstaller() {
  std::fprintf(stderr, "movrit-setup: this build has no installer window; run 'movrit-setup install'\n");
  return 1;
}

int runGUIUninstaller() {
  std::fprintf(stderr, "movrit-setup: this build has no uninstaller window; run 'movrit-setup uninstall'\n");
  return 1;
}

}  // namespace movrit_setup::cmd
