#include "movrit/server/client_ip.h"

#include <arpa/inet.h>

#include "movrit/server/envelope.h"

namespace movrit::server {

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string CanonicalIP(std::string_view text) {
  auto ip = nakku::ParseIP(text);
  if (!ip) return {};
  char buf[INET6_ADDRSTRLEN];
  if (nakku::IsIPv4(*ip)) {
    if (inet_ntop(AF_INET, ip->data() + 12, buf, sizeof buf) == nullptr) return {};
  } else if (inet_ntop(AF_INET6, ip->data(), buf, sizeof buf) == nullptr) {
    return {};
  }
  return buf;
}

web::Router::IPExtractor DualIPExtractor(const std::vector<std::string>& trusted_proxies) {
  auto trusted = std::make_shared<nakku::IPNetList>();
  trusted->AtomicReset(trusted_proxies);
  return [trusted](const web::Request& req) -> std::string {
    std::string host = web::Router::HostOf(req.remote_addr);
    if (!nakku::ParseIP(host) || trusted->IsEmpty() || !trusted->Contains(host)) return host;
    std::string_view real = req.headers.Get("X-Real-IP");
    if (!real.empty()) {
      if (real.front() == '[') real.remove_prefix(1);
      if (!real.empty() && real.back() == ']') real.remove_suffix(1);
      if (std::string ip = CanonicalIP(real); !ip.empty()) return ip;
    }
    std::string_view xff = req.headers.Get("X-Forwarded-For");
    if (!xff.empty()) {
      if (std::string ip = CanonicalIP(Trim(xff.substr(0, xff.find(',')))); !ip.empty()) return ip;
    }
    return host;
  };
}

web::Middleware AllowListCheck(std::shared_ptr<const nakku::IPNetList> list) {
  return [list](web::Handler next) -> web::Handler {
    return [list, next = std::move(next)](web::Ctx& c) -> web::Status {
      if (list->IsEmpty() || list->Contains(c.RealIP())) return next(c);
      Reply(c, 403, ErrorMsg("forbidden"));
      return web::Ok();
    };
  };
}

}  // namespace movrit::server
