// A real RabbitMQ broker for tests: its own node name, data folder and loopback ports (AMQP,
// Erlang distribution and its own epmd), with the AMQP 1.0 plugin enabled on the AMQP port and
// on a TLS port (certificate for 127.0.0.1 and localhost made at start, trusted by ca_file()). The
// "guest" account (password "guest") may log in from loopback. Stopped, with its epmd, on
// destruction. It takes several seconds to start: start one per test binary.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "base/error.h"

namespace base::testing {

class RabbitmqServer {
 public:
  // Fails (never skips) when rabbitmq-server is missing or does not come up.
  [[nodiscard]] static Result<std::unique_ptr<RabbitmqServer>> Start();
  ~RabbitmqServer();
  RabbitmqServer(const RabbitmqServer&) = delete;
  RabbitmqServer& operator=(const RabbitmqServer&) = delete;

  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  int tls_port() const { return tls_port_; }
  const std::string& ca_file() const { return cert_; }
  const std::string& dir() const { return dir_; }
  void Stop();

 private:
  RabbitmqServer() = default;
  [[nodiscard]] Status Launch();
  std::string dir_;
  int port_ = 0;
  int tls_port_ = 0;
  std::string cert_;
  pid_t pid_ = -1;
  pid_t epmd_ = -1;
};

}  // namespace base::testing
