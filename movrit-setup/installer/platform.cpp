#include "movrit-setup/installer/platform.h"

#include <thread>

#include "nakku/elevated.h"
#include "nakku/path.h"

namespace movrit_setup::installer {

namespace {

class RealPlatform : public Platform {
 public:
  nakku::CommandOutcome Run(std::chrono::nanoseconds limit, const std::string& program,
                            const std::vector<std::string>& args) override {
    return nakku::ExecuteCommandEx(limit, true, program, args);
  }
  std::string FindProgram(std::string_view name) override {
    for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
      std::string path = std::string(dir) + "/" + std::string(name);
      if (nakku::FileExists(path)) return path;
    }
    return "";
  }
  base::Result<bool> IsRoot() override { return nakku::isElevated(); }
  Clock::time_point Now() override { return Clock::now(); }
  void Sleep(std::chrono::nanoseconds d) override { std::this_thread::sleep_for(d); }
};

std::unique_ptr<Platform>& Current() {
  static std::unique_ptr<Platform> p = NewRealPlatform();
  return p;
}

}  // namespace

Platform& CurrentPlatform() {
  return *Current();
}

void SetPlatform(std::unique_ptr<Platform> platform) {
  Current() = std::move(platform);
}

std::unique_ptr<Platform> NewRealPlatform() {
  return std::make_unique<RealPlatform>();
}

}  // namespace movrit_setup::installer
