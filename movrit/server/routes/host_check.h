// Which host names the service answers to. A web page can reach the service under a name of
// its own that its DNS points at the service's address (DNS rebinding); the browser then sends
// that name as Host, so only requests that name this service are answered.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "movrit/server/web/http.h"

namespace movrit::server {

class HostNames {
 public:
  // The administrators' list of the settings: the same pointer until the list changes.
  using ListSource = std::function<std::shared_ptr<const std::vector<std::string>>()>;

  // machine: the machine's own names, read once; configured: the settings' list, asked at
  // each request (none: no names beyond the fixed ones).
  explicit HostNames(std::vector<std::string> machine = {}, ListSource configured = {});

  // Whether a Host value (a name or address, with or without ":port") names this service: an
  // IPv4 address, an IPv6 address in brackets, "localhost", a machine name or a configured
  // name. Names are compared without case and without a final dot.
  bool Allows(std::string_view host) const;

 private:
  struct Configured {
    std::shared_ptr<const std::vector<std::string>> from;
    std::vector<std::string> names;  // lower case, no final dot
  };
  std::shared_ptr<const Configured> ConfiguredNames() const;

  std::vector<std::string> machine_;  // lower case, no final dot
  ListSource source_;
  mutable std::atomic<std::shared_ptr<const Configured>> configured_;
};

// Refuses a request whose Host (or the authority of an absolute request target) does not name
// this service: 421 with the error envelope. An HTTP/1.1 request without a Host, or with more
// than one, is answered 400; an HTTP/1.0 one without a Host comes from a direct client (a
// browser always sends one) and passes.
web::Middleware HostCheck(std::shared_ptr<const HostNames> names);

// The machine's names: its host name and the names that /etc/hosts gives it.
std::vector<std::string> MachineHostNames();
// The names of the lines of a hosts file (text) that name hostname, hostname first.
std::vector<std::string> HostsFileNames(std::string_view text, std::string_view hostname);

}  // namespace movrit::server
