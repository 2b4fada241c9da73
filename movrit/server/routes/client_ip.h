// Where a request comes from: the client-address function (trusted reverse proxies may name
// the client in X-Real-IP or X-Forwarded-For) and the allow-list checks built on it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "movrit/server/web/router.h"
#include "nakku/ipnet.h"

namespace movrit::server {

// The router's client-address function: the connection's host, or, when that host is one of
// the trusted proxies, the address its X-Real-IP names, else the right-most X-Forwarded-For
// hop that is not itself a trusted proxy (a client cannot choose its address by sending one).
web::Router::IPExtractor DualIPExtractor(const std::vector<std::string>& trusted_proxies);

// Passes a request whose client address is in the list (or any request while the list is
// empty, unless it is closed); answers others 403 {"type":"error","message":"forbidden"}.
web::Middleware AllowListCheck(std::shared_ptr<const nakku::IPNetList> list, bool closed);

// The canonical text of an address ("::ffff:1.2.3.4" becomes "1.2.3.4"); empty when the text
// is no address.
std::string CanonicalIP(std::string_view text);

}  // namespace movrit::server
