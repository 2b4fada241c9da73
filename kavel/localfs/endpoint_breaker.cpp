/*
 * Keeps callers from piling onto a network file server that does not answer. Mount information
 * maps a path to its mount point and server; Allows and Report then run a circuit breaker per key,
 * and ProbeEndpoint checks the server's TCP port. A caller takes its key from KeyFor, asks Allows
 * before the work and passes the outcome to Report with the same key. Breaker states and cached
 * probe successes have separate locks.
 */
#include "kavel/localfs/endpoint_breaker.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "kavel/kavel/errors.h"
#include "nakku/path.h"

namespace kavel::localfs {

namespace {

bool IsSmb(std::string_view fstype) { return fstype == "cifs" || fstype == "smb3" || fstype == "smbfs"; }
bool IsNfs(std::string_view fstype) { return fstype == "nfs" || fstype == "nfs4"; }

// mountinfo escapes space, tab, newline and backslash as \ooo.
std::string Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // The bound demands three digits after the backslash; an incomplete escape is copied
    // unchanged. For example \040 gives 0 * 64 + 4 * 8 + 0 = 32, a space.
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '7' &&
        s[i + 2] >= '0' && s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
      out.push_back(static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// The fields are views into line and must not outlive it. Runs of spaces yield no empty fields.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    const size_t start = i;
    while (i < line.size() && line[i] != ' ') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// The first port= option decides. 0 means no usable port, whether absent, malformed or above
// 65535, and makes ParseMountInfo take the protocol's default.
int PortOption(std::string_view super_options) {
  size_t i = 0;
  while (i <= super_options.size()) {
    size_t comma = super_options.find(',', i);
    if (comma == std::string_view::npos) comma = super_options.size();
    std::string_view opt = super_options.substr(i, comma - i);
    if (opt.starts_with("port=")) {
      int port = 0;
      for (char c : opt.substr(5)) {
        if (c < '0' || c > '9') return 0;
        port = port * 10 + (c - '0');
        // Checked after each digit, so a long run of digits cannot overflow the int.
        if (port > 65535) return 0;
      }
      return port;
    }
    i = comma + 1;
  }
  return 0;
}

class RealClock : public BreakerClock {
 public:
  SteadyTime Now() override { return std::chrono::steady_clock::now(); }
};

class RealProber : public EndpointProber {
 public:
  // Tries the resolved addresses in order until one accepts a connection, which is closed again at
  // once. If none does, the error of the last attempt is returned.
  base::Status Dial(const std::string& host, int port, std::chrono::milliseconds timeout) override {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_family = AF_UNSPEC;
    addrinfo* res = nullptr;
    const std::string service = std::to_string(port);
    const int gai = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
    if (gai != 0) return base::Fail(base::Errorf("lookup {}: {}", host, ::gai_strerror(gai)));
    base::Error last;
    // One deadline is shared by all addresses, so a host with several does not multiply the
    // timeout. It starts after the name lookup.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
      const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
      if (fd < 0) {
        last = base::Error::FromErrno(errno, "socket");
        continue;
      }
      int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
      // A non-blocking connect usually reports EINPROGRESS. Poll then signals when the attempt has
      // ended, but not how: SO_ERROR holds the result.
      if (rc != 0 && errno == EINPROGRESS) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLOUT, 0};
        // Clamped to zero because a negative timeout would make poll wait without limit.
        rc = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
        if (rc == 0) {
          // Poll sets no errno on a timeout; this one lets IsEndpointUnavailableError recognize
          // the failure.
          errno = ETIMEDOUT;
          rc = -1;
        } else if (rc > 0) {
          int soerr = 0;
          socklen_t len = sizeof soerr;
          ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
          if (soerr != 0) {
            errno = soerr;
            rc = -1;
          } else {
            rc = 0;
          }
        }
      }
      // close may overwrite errno, which the error below still needs.
      const int saved = errno;
      ::close(fd);
      if (rc == 0) {
        ::freeaddrinfo(res);
        return base::Ok();
      }
      last = base::Error::FromErrno(saved, "dial tcp", DialAddress(host, port));
    }
    ::freeaddrinfo(res);
    return base::Fail(!last.ok() ? last : base::Errorf("dial tcp {}: no address", DialAddress(host, port)));
  }
};

class ProcMounts : public MountTable {
 public:
  std::optional<NetworkMount> NetworkMountOf(std::string_view abs_path) override {
    std::ifstream in("/proc/self/mountinfo");
    if (!in) return std::nullopt;
    std::stringstream ss;
    ss << in.rdbuf();
    std::optional<NetworkMount> best;
    for (auto& m : ParseMountInfo(ss.str())) {
      if (!nakku::IsLocalPathInsideRoot(m.mount_point, abs_path)) continue;
      // Mounts can nest: with /mnt and /mnt/share both containing the path, the longer mount point
      // is the closer one.
      if (!best || m.mount_point.size() > best->mount_point.size()) best = std::move(m);
    }
    return best;
  }
};

}  // namespace

std::vector<NetworkMount> ParseMountInfo(std::string_view text) {
  std::vector<NetworkMount> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    const auto f = Fields(text.substr(pos, nl - pos));
    pos = nl + 1;
    // id parent major:minor root mount-point options [optional...] - fstype source super-options
    size_t dash = 6;
    while (dash < f.size() && f[dash] != "-") ++dash;
    // The number of optional fields varies, so later fields are found relative to the dash. In "36
    // 35 0:40 / /mnt/a rw shared:1 - cifs //nas/share rw,port=1445" the dash is field 7, the type
    // 8, the source 9 and the super options 10. A line without type and source is skipped; super
    // options may be absent.
    if (f.size() < 5 || dash + 2 >= f.size()) continue;
    const std::string_view fstype = f[dash + 1];
    if (!IsSmb(fstype) && !IsNfs(fstype)) continue;
    NetworkMount m;
    m.mount_point = Unescape(f[4]);
    m.fstype = std::string(fstype);
    m.source = Unescape(f[dash + 2]);
    m.server = ServerOfMountSource(fstype, m.source);
    m.port = dash + 3 < f.size() ? PortOption(f[dash + 3]) : 0;
    if (m.port == 0) m.port = IsSmb(fstype) ? 445 : 2049;
    out.push_back(std::move(m));
  }
  return out;
}

// Gives "nas" for //nas/share on SMB and for nas:/export on NFS, and "fe80::1" for
// [fe80::1]:/export. An empty result means no server could be read from the source, and
// ProbeEndpoint then skips the dial.
std::string ServerOfMountSource(std::string_view fstype, std::string_view source) {
  if (IsSmb(fstype)) {
    if (source.size() < 3) return "";
    const bool unc = (source[0] == '/' && source[1] == '/') || (source[0] == '\\' && source[1] == '\\');
    if (!unc) return "";
    std::string_view rest = source.substr(2);
    return std::string(rest.substr(0, rest.find_first_of("/\\")));
  }
  if (IsNfs(fstype)) {
    // The brackets must be handled first, as the search for a colon would stop inside an IPv6
    // address.
    if (!source.empty() && source[0] == '[') {
      const size_t close = source.find(']');
      return close == std::string_view::npos ? "" : std::string(source.substr(1, close - 1));
    }
    const size_t colon = source.find(':');
    return colon == std::string_view::npos ? "" : std::string(source.substr(0, colon));
  }
  return "";
}

std::string DialAddress(const std::string& host, int port) {
  // A colon in the host means an IPv6 address, which needs brackets to set off the port, as in
  // [fe80::1]:2049.
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

// Separates a server that cannot be reached from ordinary file errors. ENOENT or EACCES, for
// instance, gives false, so Report does not open the breaker for it.
bool IsEndpointUnavailableError(const base::Error& err) {
  if (err.ok()) return false;
  if (err.Is(ErrEndpointUnavailable)) return true;
  switch (err.code()) {
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENETDOWN:
    case ENETUNREACH:
    case ENETRESET:
    case ETIMEDOUT:
    case ECONNREFUSED:
    case ECONNRESET:
    case ECONNABORTED:
    case ENOTCONN:
    case ESHUTDOWN:
      return true;
    default:
      return false;
  }
}

std::shared_ptr<BreakerClock> SystemClock() { return std::make_shared<RealClock>(); }
std::shared_ptr<EndpointProber> TcpProber() { return std::make_shared<RealProber>(); }
std::shared_ptr<MountTable> ProcMountTable() { return std::make_shared<ProcMounts>(); }

EndpointBreaker::EndpointBreaker(std::shared_ptr<BreakerClock> clock, std::shared_ptr<EndpointProber> prober,
                                 std::shared_ptr<MountTable> mounts)
    : clock_(std::move(clock)), prober_(std::move(prober)), mounts_(std::move(mounts)) {}

// Paths on the same network mount share one key, so a failure seen under one root also holds back
// the others. Other paths stand for themselves.
std::string EndpointBreaker::KeyFor(std::string_view abs_root) {
  if (auto m = mounts_->NetworkMountOf(abs_root)) return m->mount_point;
  return std::string(abs_root);
}

EndpointBreaker::Verdict EndpointBreaker::Allows(const std::string& key) {
  const SteadyTime now = clock_->Now();
  std::lock_guard lock(mu_);
  auto it = states_.find(key);
  // Only keys with a reported failure have an entry; all others pass.
  if (it == states_.end()) return {};
  State& s = it->second;
  // While a probe is out, other callers get the last error. If its holder does not report within
  // the window, the next caller takes over, so a lost probe cannot block the key for good.
  if (s.probing && now - s.probe_started < kProbeHolderWindow) return {false, s.last_err};
  if (!s.probing && now < s.open_until) return {false, s.last_err};
  // The open window is over: this caller is let through as the probe, and its Report decides what
  // happens next.
  s.probing = true;
  s.probe_started = now;
  return {};
}

void EndpointBreaker::Report(const std::string& key, const base::Error& outcome) {
  const bool unreachable = IsEndpointUnavailableError(outcome);
  const SteadyTime now = clock_->Now();
  std::lock_guard lock(mu_);
  // Success and errors not tied to reachability both close the breaker and forget the key's
  // history.
  if (!unreachable) {
    states_.erase(key);
    return;
  }
  // A single unreachable outcome opens the breaker, creating the entry if needed. A failed probe
  // restarts the full window from now.
  State& s = states_[key];
  s.probing = false;
  s.open_until = now + kOpenWindow;
  s.last_err = outcome;
}

// Returns Ok without dialing for paths on no known network mount. Only successes are cached, per
// mount point, so an unreachable server is dialed again on each call.
base::Status EndpointBreaker::ProbeEndpoint(std::string_view abs_path) {
  auto mount = mounts_->NetworkMountOf(abs_path);
  if (!mount || mount->server.empty()) return base::Ok();
  const std::string& volume = mount->mount_point;
  {
    std::lock_guard lock(cache_mu_);
    auto it = probe_ok_.find(volume);
    if (it != probe_ok_.end() && clock_->Now() - it->second < kProbeCacheTTL) return base::Ok();
  }
  // Dialed without holding cache_mu_, so a slow server does not hold up probes of other volumes.
  // Two callers may therefore dial the same server at once.
  auto dialed = prober_->Dial(mount->server, mount->port, kProbeTimeout);
  if (!dialed) {
    {
      std::lock_guard lock(cache_mu_);
      probe_ok_.erase(volume);
    }
    // The sentinel is attached as the cause, so callers can match on it rather than on the text.
    return base::Fail(base::Error::WithCause(
        fmt::format("{}: host {} is not reachable on TCP port {}: {}", ErrEndpointUnavailable.message(),
                    mount->server, mount->port, dialed.error().message()),
        ErrEndpointUnavailable));
  }
  std::lock_guard lock(cache_mu_);
  probe_ok_[volume] = clock_->Now();
  return base::Ok();
}

EndpointBreaker& DefaultBreaker() {
  // Created on first use, with initialization that is thread-safe by the language; callers share
  // its states and probe cache.
  static EndpointBreaker breaker(SystemClock(), TcpProber(), ProcMountTable());
  return breaker;
}

}  // namespace kavel::localfs
