/*
 * Builds the installation's paths from two environment variables, read anew on every call;
 * CurrentLocations returns a bad root as an error, while Where prints it and ends the process.
 */
#include "movrit-setup/installer/locations.h"

#include <cstdio>
#include <cstdlib>

#include "nakku/path.h"

namespace movrit_setup::installer {

base::Result<Locations> CurrentLocations() {
  Locations l;
  if (const char* r = std::getenv(kRootVariable); r != nullptr && *r != '\0') {
    std::string root = nakku::CleanLocalPath(r);
    if (root.front() != '/' || root == "/")
      return base::Fail(base::Errorf("{} must name an absolute folder other than /: {}", kRootVariable, r));
    l.root = root;
  }
  const char* pd = std::getenv("ProgramData");
  std::string common = (pd != nullptr && *pd != '\0') ? nakku::CleanLocalPath(pd) : "/var/lib";
  // Unlike a bad root, a relative ProgramData is no error and falls back silently.
  if (common.front() != '/') common = "/var/lib";
  l.programFolder = l.root + "/opt/tarvoline/movrit";
  l.serviceProgram = l.programFolder + "/" + kProgramName;
  // With root /tmp/t and ProgramData unset this gives /tmp/t/var/lib/Tarvoline/Movrit; the
  // uninstall paths below ignore ProgramData.
  l.dataFolder = l.root + nakku::CleanLocalPath(common + "/Tarvoline/Movrit");
  l.eulaFile = l.dataFolder + "/" + kEulaName;
  l.uninstFolder = l.root + "/var/lib/Tarvoline/MovritUninst";
  l.uninstCopy = l.uninstFolder + "/movrit-setup";
  l.manifest = l.uninstFolder + "/uninstall.manifest";
  l.unitFolder = l.root + "/etc/systemd/system";
  l.unitFile = l.unitFolder + "/" + kServiceName + ".service";
  l.logFolder = l.root + "/var/log/Tarvoline/movrit-setup";
  return l;
}

Locations Where() {
  auto cur = CurrentLocations();
  if (!cur) {
    std::fprintf(stderr, "%s\n", cur.error().message().c_str());
    // Ends with 1 without running destructors or exit handlers, so callers never see a failed
    // result.
    std::_Exit(1);
  }
  return *std::move(cur);
}

}  // namespace movrit_setup::installer
