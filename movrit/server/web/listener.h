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

struct ListenOptions {
  std::string host;   // an IP address
  uint16_t port = 0;  // 0 picks a free port
  bool tls = false;
  std::string cert_file;  // PEM chain
  std::string key_file;   // PEM private key
  // Whether a request's handler may wait long (then it runs on a thread of its own instead of
  // its connection's event loop); empty: every handler may.
  std::function<bool(const Request&)> blocking;
  unsigned threads = 0;  // event loops; 0: one per processor
  // The parent of the contexts of requests whose handler may wait long (Request::ctx).
  base::ContextPtr ctx = base::Background();
};

using RequestHandler = std::function<void(Request&, Response&)>;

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

 private:
  struct Impl;
  explicit Listener(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace movrit::server::web
