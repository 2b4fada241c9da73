/*
 * Builds the "svc" command group, which manages the Movrit system service through the service
 * layer's default manager. RegisterSvc hangs the subcommands on the command tree, and each
 * callback's return value is meant as the exit status. Commands that change the service run their
 * steps through WithLogger, which opens a log for that verb, prints either the first error or a
 * closing line, and closes the log. Install and remove first query the service state and end early
 * with status 0 when there is nothing to do. Remove and restart also poll until a stopped service
 * has left the running state before they go on.
 */
#include <chrono>
#include <filesystem>
#include <ostream>
#include <thread>

#include "movrit/cmd/tree.h"
#include "movrit/service/service.h"
#include "scribbet/logger.h"

namespace movrit::cmd {

namespace {

using service::DefaultManager;

// The verb becomes part of the log name, so "install" logs as "tarvoline-movrit-install", apart
// from the other commands.
base::Result<scribbet::LoggerPtr> newSvcLog(const std::string& verb) {
  scribbet::FileOptions files;
  std::error_code ec;
  // The error_code overload reports a failed lookup through ec instead of throwing.
  files.LogDir = std::filesystem::temp_directory_path(ec).string();
  files.MaxFilesToKeep = 10;
  files.MaxSizeInBytes = 1048576;
  return scribbet::New("tarvoline-movrit-" + verb,
                       {scribbet::OptSeverity(scribbet::SeverityTrace),
                        scribbet::OptDestination(scribbet::DstFile), scribbet::OptFileOptions(files)});
}

// Sleeps 500 ms before each query, so even a service that stops at once costs half a second. The
// deadline is tested only before a sleep, so the last query can fall slightly past 30 s. Any code
// other than kStateRunning ends the wait with success.
base::Status waitForServiceStopped() {
  auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start <= std::chrono::seconds(30)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    if (service::ServiceStatus(DefaultManager()).code != service::kStateRunning) return base::Ok();
  }
  return base::Fail(base::Error("timeout waiting for service to stop"));
}

// Runs the steps of a changing svc command with its own logger; the first error is printed
// alone and ends with status 1.
int WithLogger(const Env& env, const std::string& verb,
               const std::function<base::Status(const scribbet::LoggerPtr&)>& steps, std::string_view done) {
  auto log = newSvcLog(verb);
  // Without a logger the steps are not run, and status 1 comes back with nothing printed.
  if (!log) return 1;
  base::Status st = steps(*log);
  if (!st) {
    env.err << st.error().message() << "\n";
    (*log)->Close();
    return 1;
  }
  env.out << done << "\n";
  (*log)->Close();
  return 0;
}

int Install(const Env& env) {
  // Checked before WithLogger, so a repeated install opens no log and still counts as success.
  if (service::ServiceStatus(DefaultManager()).code != service::kStateNonExistent) {
    env.out << "Service is already installed.\n";
    return 0;
  }
  return WithLogger(
      env, "install", [](const auto& log) { return service::InstallService(log, DefaultManager()); },
      "Service installed successfully.");
}

int Remove(const Env& env) {
  // One snapshot serves both checks below. The lambda may capture it by reference because
  // WithLogger runs the steps before it returns.
  service::StatusReport status = service::ServiceStatus(DefaultManager());
  if (status.code == service::kStateNonExistent) {
    env.out << "Service is not installed.\n";
    return 0;
  }
  return WithLogger(
      env, "remove",
      [&](const auto& log) -> base::Status {
        if (status.code == service::kStateRunning) {
          env.out << "Service is running, stopping it first...\n";
          // A failed stop or a timed-out wait returns here, so RemoveService is not reached and
          // the registration stays.
          RETURN_IF_ERROR(service::StopService(log, DefaultManager()));
          RETURN_IF_ERROR(waitForServiceStopped());
        }
        return service::RemoveService(log, DefaultManager());
      },
      "Service removed successfully.");
}

int Status(const Env& env) {
  service::StatusReport s = service::ServiceStatus(DefaultManager());
  if (!s.err.ok()) {
    env.err << s.err.message() << "\n";
    return 1;
  }
  env.out << "[" << s.code << "] " << s.text << "\n";
  // Status 0 means the query worked, whatever state it found; callers must read the printed code
  // to tell running from stopped.
  return 0;
}

}  // namespace

void RegisterSvc(Tree& t) {
  // The callbacks hold a reference to this Env, so it must outlive the command run that invokes
  // them.
  const Env& env = t.env();
  CLI::App* svc = t.AddSelfReporting(t.root(), "svc", "Subcommands to manage the Movrit system service",
                                     "Subcommands to install, remove, start, stop, restart, and query\n"
                                     "the Movrit system service.",
                                     [&env] {
                                       env.out << "svc requires a subcommand, please see --help\n";
                                       return 0;
                                     });
  t.AddSelfReporting(*svc, "install", "Install Movrit as an OS service",
                     "Installs Movrit as a system service so it starts automatically on boot.",
                     [&env] { return Install(env); });
  t.AddSelfReporting(*svc, "remove", "Remove the Movrit OS service",
                     "Removes the Movrit system service registration.", [&env] { return Remove(env); });
  t.AddSelfReporting(*svc, "restart", "Restart the Movrit OS service",
                     "Restarts the Movrit system service. Equivalent to running \"stop\" then \"start\".",
                     [&env] {
                       return WithLogger(
                           env, "restart",
                           [](const auto& log) -> base::Status {
                             RETURN_IF_ERROR(service::StopService(log, DefaultManager()));
                             // Without this wait the start could be issued while the old process
                             // is still running. If it times out, the start is skipped and the
                             // command ends with status 1.
                             RETURN_IF_ERROR(waitForServiceStopped());
                             return service::StartService(log, DefaultManager());
                           },
                           "Service restarted.");
                     });
  t.AddSelfReporting(
      *svc, "start", "Start the Movrit OS service",
      "Starts the Movrit system service. If the service is already running, this command will do "
      "nothing.",
      [&env] {
        return WithLogger(
            env, "start", [](const auto& log) { return service::StartService(log, DefaultManager()); },
            "Service started.");
      });
  t.AddSelfReporting(*svc, "status", "Show the Movrit OS service status",
                     "Queries and displays the current status of the Movrit system service.",
                     [&env] { return Status(env); });
  t.AddSelfReporting(
      *svc, "stop", "Stop the Movrit OS service",
      "Stops the Movrit system service. If the service is not running, this command will do nothing.",
      [&env] {
        // Does not wait as remove and restart do: the closing line reports that StopService
        // succeeded, not that the state was seen to change.
        return WithLogger(
            env, "stop", [](const auto& log) { return service::StopService(log, DefaultManager()); },
            "Service stopped.");
      });
}

}  // namespace movrit::cmd
