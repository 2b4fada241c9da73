/*
 * Runs a private broker out of a temporary folder. Start makes the folder and certificate, then
 * calls Launch, which picks ports, brings up epmd, writes the configuration and starts the server
 * against that epmd. Launch stores a pid as soon as it has one, so Stop, called between attempts
 * and by the destructor, can end a launch that failed half way.
 */
#include "base/testing/rabbitmq_server.h"

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/testing/certs.h"
#include "base/testing/processes.h"

namespace base::testing {
namespace {

namespace fs = std::filesystem;
constexpr const char* kServer = "/usr/lib/rabbitmq/bin/rabbitmq-server";
constexpr const char* kEpmd = "/usr/bin/epmd";

// Kills the tree, then reaps the child so that no zombie stays. Resetting the caller's pid to -1
// makes a second call do nothing; otherwise it could signal a process that has since been given
// the same number.
void StopProcess(pid_t& pid) {
  if (pid <= 0) return;
  KillTree(pid, true);
  ::waitpid(pid, nullptr, 0);
  pid = -1;
}

}  // namespace

Result<std::unique_ptr<RabbitmqServer>> RabbitmqServer::Start() {
  if (::access(kServer, X_OK) != 0)
    return Fail(Error("rabbitmq-server is not installed (Debian package rabbitmq-server)"));
  std::unique_ptr<RabbitmqServer> s(new RabbitmqServer());
  std::string tmpl = (fs::temp_directory_path() / "rabbitmq-test-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return Fail(Error::FromErrno(errno, "mkdtemp"));
  // Set once the folder exists: from here an early return destroys s, and the destructor removes
  // the folder.
  s->dir_ = tmpl;
  s->cert_ = s->dir_ + "/cert.pem";
  RETURN_IF_ERROR(MakeSelfSignedCert(s->cert_, s->dir_ + "/key.pem"));
  // A parallel test may take a port between the check and the bind: try again on new ports.
  Status started = Ok();
  for (int attempt = 0; attempt < 3; ++attempt) {
    started = s->Launch();
    if (started) return s;
    // The next Launch overwrites both pids, so the processes of this attempt must be ended first.
    s->Stop();
  }
  return Fail(started.error());
}

Status RabbitmqServer::Launch() {
  ASSIGN_OR_RETURN(port_, FreeLoopbackPort());
  ASSIGN_OR_RETURN(tls_port_, FreeLoopbackPort());
  ASSIGN_OR_RETURN(int dist, FreeLoopbackPort());
  ASSIGN_OR_RETURN(int epmd, FreeLoopbackPort());
  const std::string epmd_port = std::to_string(epmd);
  const std::string log = dir_ + "/rabbitmq.out";
  // The server learns this port through ERL_EPMD_PORT below, so its node registers here and not
  // with an epmd the machine may already run.
  ASSIGN_OR_RETURN(epmd_, Spawn({kEpmd, "-port", epmd_port, "-address", "127.0.0.1"}, dir_ + "/epmd.out"));
  RETURN_IF_ERROR(WaitListening(epmd_, epmd, 10000, "epmd", dir_ + "/epmd.out"));
  std::ofstream(dir_ + "/rabbitmq.conf") << "listeners.tcp.default = 127.0.0.1:" << port_ << "\n"
                                         << "loopback_users.guest = true\n"
                                         << "listeners.ssl.default = 127.0.0.1:" << tls_port_ << "\n"
                                         << "ssl_options.certfile = " << cert_ << "\n"
                                         << "ssl_options.keyfile = " << dir_ << "/key.pem\n"
                                         << "ssl_options.verify = verify_none\n"
                                         << "ssl_options.fail_if_no_peer_cert = false\n";
  // Pid 4321 and port 40001 give movrit-test-4321-40001@localhost, so test binaries running side
  // by side get different nodes.
  const std::string node =
      "movrit-test-" + std::to_string(::getpid()) + "-" + std::to_string(port_) + "@localhost";
  const std::vector<std::string> env = {
      "HOME=" + dir_,
      "RABBITMQ_NODENAME=" + node,
      "RABBITMQ_NODE_IP_ADDRESS=127.0.0.1",
      "RABBITMQ_NODE_PORT=" + std::to_string(port_),
      "RABBITMQ_DIST_PORT=" + std::to_string(dist),
      "ERL_EPMD_PORT=" + epmd_port,
      "ERL_EPMD_ADDRESS=127.0.0.1",
      "RABBITMQ_MNESIA_BASE=" + dir_ + "/mnesia",
      "RABBITMQ_LOG_BASE=" + dir_ + "/log",
      "RABBITMQ_ENABLED_PLUGINS_FILE=" + dir_ + "/enabled_plugins",
      "RABBITMQ_ENABLED_PLUGINS=rabbitmq_amqp1_0",
      "RABBITMQ_CONFIG_FILE=" + dir_ + "/rabbitmq",
      "RABBITMQ_PID_FILE=" + dir_ + "/rabbitmq.pid",
      "RABBITMQ_SERVER_ADDITIONAL_ERL_ARGS=-kernel inet_dist_use_interface {127,0,0,1}",
  };
  ASSIGN_OR_RETURN(pid_, Spawn({kServer}, log, env));
  // One attempt waits at most 10 + 90 + 10 seconds for its three listeners, so three attempts can
  // take about 330.
  RETURN_IF_ERROR(WaitListening(pid_, port_, 90000, "rabbitmq-server", log));
  return WaitListening(pid_, tls_port_, 10000, "rabbitmq-server (TLS)", log);
}

void RabbitmqServer::Stop() {
  StopProcess(pid_);
  StopProcess(epmd_);
}

RabbitmqServer::~RabbitmqServer() {
  Stop();
  if (!dir_.empty()) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
}

}  // namespace base::testing
