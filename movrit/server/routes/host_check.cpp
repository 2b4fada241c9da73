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

// The name of a Host value as allowedHostNames takes it: without the port, in lower case and
// without a final dot; empty when it is no plain text.
std::string NameToAllow(std::string_view host) {
  if (host.size() > 100) return {};
  for (char ch : host) {
    if (ch < 0x21 || ch > 0x7e) return {};
  }
  if (!host.empty() && host.front() == '[') {
    host = host.substr(0, host.find(']') + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  return Canonical(host);
}

// Whether the client asks for a page: its Accept header lists text/html (with no q=0), as a
// browser's does.
bool AcceptsHTML(std::string_view accept) {
  while (!accept.empty()) {
    size_t comma = accept.find(',');
    std::string_view item = nakku::TrimAscii(accept.substr(0, comma), " \t");
    accept = comma == std::string_view::npos ? std::string_view() : accept.substr(comma + 1);
    size_t semi = item.find(';');
    if (!nakku::AsciiEqualFold(nakku::TrimAscii(item.substr(0, semi), " \t"), "text/html")) continue;
    std::string params = nakku::AsciiLower(semi == std::string_view::npos ? "" : item.substr(semi));
    std::erase(params, ' ');
    const size_t q = params.find(";q=");
    if (q == std::string::npos) return true;
    std::string_view value = std::string_view(params).substr(q + 3);
    value = value.substr(0, value.find(';'));
    return value.find_first_not_of("0.") != std::string_view::npos;
  }
  return false;
}

std::string EscapeHTML(std::string_view text) {
  std::string out;
  for (char ch : text) {
    switch (ch) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += ch;
    }
  }
  return out;
}

// The refusal as a page in the console's look, for a browser: no script and nothing loaded from
// elsewhere.
std::string RefusalPage(const std::string& name) {
  std::string named = name.empty() ? std::string("the name in the address bar")
                                   : "<code>" + EscapeHTML(name) + "</code>";
  return fmt::format(R"(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Movrit: unknown host name</title>
<style>
:root {{ color-scheme: light dark; --bg: #f5f6f8; --surface: #fff; --border: #e2e5ea; --text: #1d2330; --muted: #59606e; --bad: #b3261e; }}
@media (prefers-color-scheme: dark) {{ :root {{ --bg: #0f1218; --surface: #171b23; --border: #2a303b; --text: #e6e9ef; --muted: #a3aab8; --bad: #ff8a80; }} }}
body {{ margin: 0; min-height: 100vh; display: grid; place-items: center; background: var(--bg); color: var(--text); font: 14px/1.5 system-ui, sans-serif; }}
main {{ max-width: 34rem; margin: 1rem; padding: 1.5rem 1.75rem; background: var(--surface); border: 1px solid var(--border); border-radius: 10px; }}
h1 {{ margin: 0 0 .75rem; font-size: 1.15rem; color: var(--bad); }}
p {{ margin: .5rem 0; }}
code {{ font-family: ui-monospace, monospace; padding: 0 .25rem; border: 1px solid var(--border); border-radius: 4px; overflow-wrap: anywhere; }}
.muted {{ color: var(--muted); }}
</style>
</head>
<body>
<main>
<h1>This service does not answer to {0}</h1>
<p>Open it by its IP address, <code>localhost</code> or its machine name.</p>
<p>Or sign in that way and add {0} to <code>allowedHostNames</code> in the settings; the name is answered from the moment the settings are saved.</p>
<p class="muted">Status 421: the request was not meant for this service.</p>
</main>
</body>
</html>
)",
                     named);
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
      const std::string name = NameToAllow(*host);
      if (AcceptsHTML(req.headers.Get("Accept"))) {
        c.Blob(421, "text/html; charset=UTF-8", RefusalPage(name));
        return web::Ok();
      }
      return ReplyError(
          c, 421,
          fmt::format("this service does not answer to the host name{}: open it by its IP address, "
                      "localhost or its machine name, or add the name to allowedHostNames in the "
                      "settings",
                      name.empty() ? std::string() : fmt::format(" \"{}\"", name)));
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
