#include "movrit/server/routes/client_ip.h"

#include <arpa/inet.h>

#include "movrit/server/routes/envelope.h"
#include "nakku/utf8.h"

namespace movrit::server {

namespace {

// Every value of a header as one list: a proxy may append its own header line.
std::string JoinedValues(const web::Headers& headers, std::string_view name) {
  std::string out;
  for (std::string_view v : headers.Values(name)) {
    if (!out.empty()) out += ',';
    out += v;
  }
  return out;
}

// The client named by X-Forwarded-For: the right-most hop that is not a trusted proxy. Every
// proxy appends the address it received from, so only the items right of the last untrusted
// hop were written by proxies we trust; whatever a client wrote itself stands further left.
// An item that is no address ends the walk at the nearest hop known so far.
std::string FromForwardedFor(std::string_view xff, const nakku::IPNetList& trusted, std::string nearest) {
  while (!xff.empty()) {
    size_t comma = xff.rfind(',');
    std::string_view item =
        nakku::TrimAscii(comma == std::string_view::npos ? xff : xff.substr(comma + 1), " \t");
    xff = comma == std::string_view::npos ? std::string_view() : xff.substr(0, comma);
    std::string ip = CanonicalIP(item);
    if (ip.empty()) return nearest;
    if (!trusted.Contains(ip)) return ip;
    nearest = std::move(ip);
  }
  return nearest;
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
    std::string xff = JoinedValues(req.headers, "X-Forwarded-For");
    return FromForwardedFor(xff, *trusted, host);
  };
}

web::Middleware AllowListCheck(std::shared_ptr<const nakku::IPNetList> list, bool closed) {
  return [list, closed](web::Handler next) -> web::Handler {
    return [list, closed, next = std::move(next)](web::Ctx& c) -> web::Status {
      if ((!closed && list->IsEmpty()) || list->Contains(c.RealIP())) return next(c);
      Reply(c, 403, ErrorMsg("forbidden"));
      return web::Ok();
    };
  };
}

}  // namespace movrit::server
