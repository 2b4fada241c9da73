#include "movrit/server/routes/host_check.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <fstream>
#include <sstream>

#include "movrit/server/routes/envelope.h"
#include "nakku/ipnet.h"
#include "nakku/utf8.h"

namespace movrit::server {

namespace {

// A name as it is compared: lower case, without a final dot.
std::string Canonical(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return nakku::AsciiLower(name);
}

std::vector<std::string> CanonicalAll(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const std::string& n : names) {
    std::string c = Canonical(n);
    if (!c.empty() && std::find(out.begin(), out.end(), c) == out.end()) out.push_back(std::move(c));
  }
  return out;
}

// A port after the host: empty or up to 65535.
bool ValidPort(std::string_view port) {
  if (port.size() > 5) return false;
  unsigned n = 0;
  for (char ch : port) {
    if (ch < '0' || ch > '9') return false;
    n = n * 10 + static_cast<unsigned>(ch - '0');
  }
  return n <= 65535;
}

// The authority of an absolute request target ("http://host:port/path"); nullopt for the
// usual "/path" form.
std::optional<std::string_view> AbsoluteAuthority(std::string_view target) {
  if (target.empty() || target.front() == '/' || target == "*") return std::nullopt;
  size_t scheme = target.find("://");
  if (scheme == std::string_view::npos) return std::nullopt;
  std::string_view rest = target.substr(scheme + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  return authority;
}

// The host named, quoted for a message; left out when it is no plain text.
std::string Quoted(std::string_view host) {
  if (host.size() > 100) return {};
  for (char ch : host) {
    if (ch < 0x21 || ch > 0x7e) return {};
  }
  return fmt::format(" \"{}\"", host);
}

}  // namespace

HostNames::HostNames(std::vector<std::string> machine, ListSource configured)
    : machine_(CanonicalAll(machine)),
      source_(std::move(configured)),
      configured_(std::make_shared<const Configured>()) {}

std::shared_ptr<const HostNames::Configured> HostNames::ConfiguredNames() const {
  std::shared_ptr<const Configured> current = configured_.load();
  if (!source_) return current;
  std::shared_ptr<const std::vector<std::string>> list = source_();
  if (list == current->from) return current;
  // The settings changed: the names of the new list, kept until they change again. Two
  // requests that see the change at once make the same list.
  auto fresh = std::make_shared<const Configured>(
      Configured{list, list ? CanonicalAll(*list) : std::vector<std::string>{}});
  configured_.store(fresh);
  return fresh;
}

bool HostNames::Allows(std::string_view host) const {
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view after = host.substr(close + 1);
    if (!after.empty() && (after.front() != ':' || !ValidPort(after.substr(1)))) return false;
    std::string_view v6 = host.substr(1, close - 1);
    return v6.find(':') != std::string_view::npos && nakku::ParseIP(v6).has_value();
  }
  size_t colon = host.find(':');
  std::string_view name = host.substr(0, colon);
  if (colon != std::string_view::npos && !ValidPort(host.substr(colon + 1))) return false;
  if (name.empty()) return false;
  if (nakku::ParseIP(name)) return true;  // an IPv4 address: no colon is left in name
  std::string canonical = Canonical(name);
  if (canonical == "localhost") return true;
  if (std::find(machine_.begin(), machine_.end(), canonical) != machine_.end()) return true;
  // Held while it is read: the settings may replace the cached names meanwhile.
  std::shared_ptr<const Configured> configured = ConfiguredNames();
  return std::find(configured->names.begin(), configured->names.end(), canonical) != configured->names.end();
}

web::Middleware HostCheck(std::shared_ptr<const HostNames> names) {
  return [names](web::Handler next) -> web::Handler {
    return [names, next = std::move(next)](web::Ctx& c) -> web::Status {
      const web::Request& req = c.req();
      std::optional<std::string_view> host = AbsoluteAuthority(req.target);
      if (!host) {
        std::vector<std::string_view> values = req.headers.Values("Host");
        if (values.size() > 1) return ReplyError(c, 400, "the request has more than one Host header");
        if (values.empty() || values.front().empty()) {
          if (req.version == 10) return next(c);
          return ReplyError(c, 400, "the request has no Host header");
        }
        host = nakku::TrimAscii(values.front(), " \t");
      }
      if (names->Allows(*host)) return next(c);
      return ReplyError(
          c, 421,
          fmt::format("this service does not answer to the host name{}: open it by its IP address, "
                      "localhost or its machine name, or add the name to allowedHostNames in the "
                      "settings",
                      Quoted(*host)));
    };
  };
}

std::vector<std::string> HostsFileNames(std::string_view text, std::string_view hostname) {
  std::vector<std::string> out;
  std::string own = Canonical(hostname);
  if (own.empty()) return out;
  out.push_back(own);
  std::istringstream lines{std::string(text)};
  std::string line;
  while (std::getline(lines, line)) {
    line = line.substr(0, line.find('#'));
    std::istringstream words(line);
    std::string address;
    std::vector<std::string> names;
    if (!(words >> address)) continue;
    for (std::string w; words >> w;) names.push_back(Canonical(w));
    if (std::find(names.begin(), names.end(), own) == names.end()) continue;
    for (std::string& n : names) {
      if (!n.empty() && std::find(out.begin(), out.end(), n) == out.end()) out.push_back(std::move(n));
    }
  }
  return out;
}

std::vector<std::string> MachineHostNames() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  // The hosts file names the machine without asking a name server, which could keep the
  // start waiting; a machine without the file still answers its own host name.
  std::ifstream in("/etc/hosts");
  std::stringstream text;
  text << in.rdbuf();
  return HostsFileNames(text.str(), name);
}

}  // namespace movrit::server
