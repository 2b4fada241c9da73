/*
 * Carries out the service commands for one fixed service name on whichever manager is passed in.
 * Each asks Exists first: with no service, remove succeeds without doing anything, start and stop
 * fail, and status reports its own code.
 */
#include "movrit/service/service.h"

#include <unistd.h>

#include <climits>

namespace movrit::service {

base::Result<std::string> exePath() {
  char buf[PATH_MAX];
  // readlink adds no terminator, so the string is built from the returned length.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return base::Fail(base::Error("could not determine executable path"));
  return std::string(buf, static_cast<size_t>(n));
}

base::Status InstallService(const scribbet::LoggerPtr&, ServiceManager& m) {
  if (m.Exists(kServiceName)) return base::Ok();
  ASSIGN_OR_RETURN(std::string exe, exePath());
  ServiceSpec spec{
      std::string(kServiceName), std::string(kDisplayName), std::string(kDescription), exe, {"serve"}};
  return m.Create(spec);
}

base::Status RemoveService(const scribbet::LoggerPtr&, ServiceManager& m) {
  if (!m.Exists(kServiceName)) return base::Ok();
  // Stopping is best effort: neither a failed query nor a refused stop prevents the deletion.
  if (auto running = m.IsRunning(kServiceName); running && *running) (void)m.Stop(kServiceName);
  return m.Delete(kServiceName);
}

base::Status StartService(const scribbet::LoggerPtr&, ServiceManager& m) {
  if (!m.Exists(kServiceName)) return base::Fail(base::Error("service not installed: unit file not found"));
  return m.Start(kServiceName);
}

base::Status StopService(const scribbet::LoggerPtr&, ServiceManager& m) {
  if (!m.Exists(kServiceName)) return base::Fail(base::Error("service not installed: unit file not found"));
  return m.Stop(kServiceName);
}

StatusReport ServiceStatus(ServiceManager& m) {
  if (!m.Exists(kServiceName)) {
    return {kStateNonExistent, "non-existent", base::Errorf("[{}] non-existent", kStateNonExistent)};
  }
  auto running = m.IsRunning(kServiceName);
  // A failed query keeps its error in the report; running and stopped leave err empty.
  if (!running) return {kStateUnknown, "unknown", running.error()};
  if (*running) return {kStateRunning, "running", {}};
  return {kStateStopped, "stopped", {}};
}

}  // namespace movrit::service
