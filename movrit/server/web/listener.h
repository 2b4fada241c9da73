// The HTTP/1.1 listener: keep-alive connections on event loops, plain or TLS 1.2+.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "movrit/server/web/http.h"

namespace movrit::server::web {

// Bounds that keep slow or greedy clients from taking the service's descriptors and memory.
struct ListenLimits {
  // For a request's header: from the connection's start, or from the first byte of a later
  // request on it, to the header's end.
  std::chrono::milliseconds header_timeout{10'000};
  // For a body: from its first read to its end; the same for writing a reply that is not
  // streamed.
  std::chrono::milliseconds body_timeout{120'000};
  // For a body, between two reads; and from this long after its first read on, the body must
  // have come at body_min_rate bytes a second on average (0: no rate), so that a client that
  // trickles it in is let go long before the body limit.
  std::chrono::milliseconds body_read_timeout{10'000};
  uint64_t body_min_rate = 1024;
  // For a keep-alive connection between requests.
  std::chrono::milliseconds idle_timeout{60'000};
  // Beyond it a new connection closes the one that has waited longest for its client (idle
  // between requests, in its header, or waiting for its body's next bytes), or is itself closed
  // when none is.
  size_t max_connections = 4096;
  // The connections one client address may hold at once (an IPv6 client's whole /64 counting
  // as one address: AddressShare); a new one beyond is closed on arrival.
  size_t max_connections_per_address = 256;
  // The bytes of request bodies held at once across all connections; 413 beyond.
  uint64_t body_bytes_in_flight = uint64_t{256} << 20;
};

// The longest name, and the longest value, of one header field (or trailer field of a chunked
// body); a request with a longer one is answered 431 and its connection ends.
inline constexpr size_t kMaxHeaderFieldBytes = 65'533;

// The limits with those the environment sets: MOVRIT_HTTP_HEADER_TIMEOUT,
// MOVRIT_HTTP_BODY_TIMEOUT, MOVRIT_HTTP_BODY_READ_TIMEOUT and MOVRIT_HTTP_IDLE_TIMEOUT as
// durations ("10s", "500ms"), MOVRIT_HTTP_MAX_CONNECTIONS and
// MOVRIT_HTTP_MAX_CONNECTIONS_PER_ADDRESS as counts, MOVRIT_HTTP_BODY_MIN_RATE as bytes a
// second (0 for none). A value that does not parse is an error.
base::Result<ListenLimits> LimitsFromEnvironment(ListenLimits limits);

// Raises the soft limit of open descriptors to the hard one; returns the soft limit now in
// force.
uint64_t RaiseDescriptorLimit();

// The event loops a listener runs by default: one per two processors, at least one. A loop with
// more connections to serve finds the next request ready more often and sleeps less; each sleep
// costs a wake-up, paid by the client's side of the connection as well (64 clients asking for
// the console's files on 16 processors had 15 to 25% more answers from 8 loops than from 16).
// The other processors stay with the rest of the service (jobs, the log writer, the store) and
// the kernel's network work.
unsigned DefaultLoops();

struct ListenOptions {
  std::string host;   // an IP address, or kEveryAddress
  uint16_t port = 0;  // 0 picks a free port
  bool tls = false;
  std::string cert_file;  // PEM chain
  std::string key_file;   // PEM private key
  // Whether a request's handler may wait long (then it runs on a thread of its own instead of
  // its connection's event loop); empty: every handler may.
  std::function<bool(const Request&)> blocking;
  unsigned threads = 0;  // event loops; 0: DefaultLoops()
  // The parent of the contexts of requests whose handler may wait long (Request::ctx).
  base::ContextPtr ctx = base::Background();
  ListenLimits limits;
  // Told of each connection ended for a fault of its client or its handler (an exception of
  // the handler, or of the reader beneath it): the client's "host:port" (empty when not known)
  // and what failed. May be called from any of the listener's threads; empty: not told.
  std::function<void(std::string_view remote, std::string_view what)> report;
};

using RequestHandler = std::function<void(Request&, Response&)>;

// The host that listens on every address of both families (IPv6 and IPv4 on one socket), or of
// IPv4 alone where the machine has no IPv6.
inline constexpr std::string_view kEveryAddress = "*";

// What a client's IP address counts against in the cap of connections per address: an IPv4
// address itself, an IPv4-mapped IPv6 address as its IPv4 address, any other IPv6 address as
// its /64 ("2001:db8:1:2::/64"), since one host owns a whole /64. A text that is not an
// address is its own share.
std::string AddressShare(std::string_view ip);

// "host:port", with an IPv6 host in brackets.
std::string JoinHostPort(std::string_view host, uint16_t port);

// The error of a shutdown that ran out of time.
extern const base::Error ErrShutdownTimeout;  // "context deadline exceeded"

class Listener {
 public:
  // Binds and listens now, so an address in use, an invalid address or an unusable
  // certificate is reported here rather than after the start.
  static base::Result<std::unique_ptr<Listener>> Bind(const ListenOptions& options, RequestHandler handler);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Accepts and serves connections until Shutdown. Returns no error after a shutdown.
  base::Status Run();
  // Stops accepting, closes idle connections and waits for requests in progress; after limit
  // closes the rest and returns ErrShutdownTimeout.
  base::Status Shutdown(std::chrono::steady_clock::duration limit);
  // The bound port.
  uint16_t port() const;
  // The bound address ("::" or "0.0.0.0" for kEveryAddress), and whether its socket takes the
  // clients of both IPv6 and IPv4.
  std::string host() const;
  bool both_families() const;

 private:
  struct Impl;
  explicit Listener(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace movrit::server::web
