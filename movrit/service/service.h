// The service wrapper: runs the server on a console until an interrupt or termination signal
// and bounds its stop, and installs, removes, starts, stops and queries the system service
// "tarvoline-movrit" through a narrow service-manager interface (systemd here, a fake in
// tests).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "scribbet/logger.h"

namespace movrit::service {

inline constexpr std::string_view kServiceName = "tarvoline-movrit";
inline constexpr std::string_view kDisplayName = "Tarvoline Movrit";
inline constexpr std::string_view kDescription = "Tarvoline Movrit Managed File Transfer Client";

// The server as the wrapper drives it.
class Server {
 public:
  virtual ~Server() = default;
  [[nodiscard]] virtual base::Status Serve() = 0;
  [[nodiscard]] virtual base::Status HandleStop() = 0;
  // Once Serve has succeeded: one line for the console that started it, naming where it
  // listens, the address to open and its configuration folder.
  virtual std::string StartNote() const { return {}; }
};
using ServerFactory = std::function<std::unique_ptr<Server>(scribbet::LoggerPtr)>;

// "shutdown timed out"
extern const base::Error ErrShutdownTimedOut;

struct RunOptions {
  // Blocks until the stop request; empty: the first SIGINT or SIGTERM (BlockStopSignals must
  // have run before any thread was started).
  std::function<void()> wait_for_stop;
  std::chrono::nanoseconds stop_limit = std::chrono::seconds(30);
  // Called once Serve has succeeded, before the wait for the stop request.
  std::function<void(const Server&)> started;
};

// Blocks SIGINT and SIGTERM in the calling thread and every thread it starts later, so that
// RunService can take them with sigwait. Call first thing in the serve command.
void BlockStopSignals();

// Console mode: makes the server, Serve (its error returned at once), tells started, waits for
// the stop request, then HandleStop on a thread of its own for at most stop_limit; its error, or
// ErrShutdownTimedOut.
[[nodiscard]] base::Status RunService(scribbet::LoggerPtr logger, const ServerFactory& make,
                                      RunOptions options = {});

// What the service is to the service manager.
struct ServiceSpec {
  std::string name;
  std::string display_name;
  std::string description;
  std::string exe_path;
  std::vector<std::string> args;
};

// The platform's service manager, reduced to what the svc commands need.
class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  [[nodiscard]] virtual bool Exists(std::string_view name) = 0;
  // Registers the service (automatic start, restart on failure).
  [[nodiscard]] virtual base::Status Create(const ServiceSpec& spec) = 0;
  [[nodiscard]] virtual base::Status Delete(std::string_view name) = 0;
  // Asks for a start without waiting for it; fails when the service already runs.
  [[nodiscard]] virtual base::Status Start(std::string_view name) = 0;
  // Sends the stop request without waiting; fails when the service is not running.
  [[nodiscard]] virtual base::Status Stop(std::string_view name) = 0;
  // Whether the service runs now; an error when the manager cannot answer.
  [[nodiscard]] virtual base::Result<bool> IsRunning(std::string_view name) = 0;
};

// Runs a program and reports its exit status and output.
struct CommandResult {
  int exit_code = 0;
  std::string out;
  std::string err;
};
using CommandRunner = std::function<base::Result<CommandResult>(const std::vector<std::string>& argv)>;
// Runs argv[0] found through PATH.
base::Result<CommandResult> RunCommand(const std::vector<std::string>& argv);

// The folder of the unit files: /etc/systemd/system, below the folder named by MOVRIT_ROOT when
// that is set (movrit-setup's test installations move every fixed place below such a folder).
std::string DefaultUnitDir();

struct SystemdOptions {
  std::string unit_dir = DefaultUnitDir();
  CommandRunner run = RunCommand;
};
std::unique_ptr<ServiceManager> NewSystemdManager(SystemdOptions options = {});

// The unit file text for a service.
std::string UnitFileText(const ServiceSpec& spec);

// The manager the svc commands use unless a test swaps it.
ServiceManager& DefaultManager();
void SetDefaultManager(ServiceManager* manager);  // null: systemd again

// Codes and texts of ServiceStatus.
inline constexpr int kStateUnknown = 0;
inline constexpr int kStateStopped = 1;
inline constexpr int kStateRunning = 4;
inline constexpr int kStateNonExistent = 9;

struct StatusReport {
  int code = kStateUnknown;
  std::string text;
  base::Error err;
};

// The absolute path of the running program.
base::Result<std::string> exePath();

base::Status InstallService(const scribbet::LoggerPtr& logger, ServiceManager& m = DefaultManager());
base::Status RemoveService(const scribbet::LoggerPtr& logger, ServiceManager& m = DefaultManager());
base::Status StartService(const scribbet::LoggerPtr& logger, ServiceManager& m = DefaultManager());
base::Status StopService(const scribbet::LoggerPtr& logger, ServiceManager& m = DefaultManager());
StatusReport ServiceStatus(ServiceManager& m = DefaultManager());

// An in-memory service manager for tests.
class FakeServiceManager : public ServiceManager {
 public:
  struct Entry {
    ServiceSpec spec;
    bool running = false;
  };
  bool Exists(std::string_view name) override;
  base::Status Create(const ServiceSpec& spec) override;
  base::Status Delete(std::string_view name) override;
  base::Status Start(std::string_view name) override;
  base::Status Stop(std::string_view name) override;
  base::Result<bool> IsRunning(std::string_view name) override;

  std::map<std::string, Entry, std::less<>> services;
  base::Error fail_create;        // returned by Create when set
  base::Error fail_query;         // returned by IsRunning when set
  bool stop_takes_effect = true;  // false: a stop request leaves the service running
  std::vector<std::string> calls;
};

}  // namespace movrit::service
