// The one seam between the installer and the machine's programs: every program the installer
// starts (the service program, systemctl, nft, the desktop's browser opener), the question whether it runs as root, and the
// clock of its waits. Files are always real, below the root prefix (locations.h).
//
// The real back-end runs the programs; the recording back-end writes each call to a record
// file and answers it from a small model of the service, the firewall table and the installed
// program, so that whole flows run in a test folder without systemd or nft.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "nakku/command.h"

namespace movrit_setup::installer {

class Platform {
 public:
  using Clock = std::chrono::steady_clock;
  virtual ~Platform() = default;
  // Runs program (an absolute path) with a time limit, as nakku::ExecuteCommandEx does.
  virtual nakku::CommandOutcome Run(std::chrono::nanoseconds limit, const std::string& program,
                                    const std::vector<std::string>& args) = 0;
  // Starts program (an absolute path) with args in folder, as user:group when given, and does
  // not wait for it; failures are ignored.
  struct User {
    uid_t uid;
    gid_t gid;
  };
  virtual void StartDetached(const std::string& program, const std::vector<std::string>& args,
                             const std::string& folder, std::optional<User> as) = 0;
  // The absolute path of a system program (searched in the system's program folders, not in
  // PATH), or an empty text when it is not installed.
  virtual std::string FindProgram(std::string_view name) = 0;
  // Whether the process may change the system (effective uid 0).
  [[nodiscard]] virtual base::Result<bool> IsRoot() = 0;
  virtual Clock::time_point Now() = 0;
  virtual void Sleep(std::chrono::nanoseconds d) = 0;
};

// The platform every operation uses: the real one unless a test program installed another.
Platform& CurrentPlatform();
void SetPlatform(std::unique_ptr<Platform> platform);

std::unique_ptr<Platform> NewRealPlatform();

// What the recording back-end is told about the machine it stands for.
struct RecordingOptions {
  std::string record;  // the file every call is appended to; the model's state lives beside it
  // A call whose line (program and arguments joined by blanks) contains one of these texts
  // fails with exit code 1 instead of running.
  std::vector<std::string> fail;
  bool no_nft = false;        // nft is not installed
  bool never_active = false;  // a started service never reports active
  // The installed program lacks this shared library: it cannot start, and ldd says so.
  std::string missing_library;
};
std::unique_ptr<Platform> NewRecordingPlatform(RecordingOptions options);

}  // namespace movrit_setup::installer
