// The service's HTTP request reader: the bytes one client sends on a connection (start lines,
// header fields, sized and chunked bodies, trailers, pipelined requests), through the listener's
// own connection code and the router, on a loopback connection of a listener this process runs.
// Whatever they are: the listener answers with HTTP replies only, never a 5xx (no route here
// fails), ends the connection once the client has sent all and nothing is left to answer, and
// still serves the next client at once (no connection is left counted against the client's
// address, and no event loop is stuck).
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "fuzz/fuzz_check.h"
#include "movrit/server/web/listener.h"
#include "movrit/server/web/router.h"

using movrit_fuzz::Check;
namespace web = movrit::server::web;

namespace {

// Routes of each kind a request can meet: answered at once, with a body read ahead or read
// later (beyond the read-ahead size), on a thread of its own, or refused by a check before its
// body is read.
std::unique_ptr<web::Router> MakeRouter() {
  auto r = std::make_unique<web::Router>();
  auto echo = [](web::Ctx& c) -> web::Status {
    c.Text(200, "got " + std::to_string(c.req().body.size()));
    return web::Ok();
  };
  r->Add("GET", "/*", echo, {}, web::kPublicBodyBytes);
  r->Add("POST", "/echo", echo, {}, 64 << 10);
  r->Add("POST", "/small", echo, {}, 16);
  r->Add("PUT", "/thread", echo, {}, 64 << 10);
  web::Middleware key = [](web::Handler next) {
    return web::Handler([next](web::Ctx& c) -> web::Status {
      if (c.req().headers.Get("X-Key") != "k") return web::Fail(web::HTTPError(401));
      return next(c);
    });
  };
  r->Add("POST", "/guarded", echo, {key}, 64 << 10);
  return r;
}

struct Service {
  std::unique_ptr<web::Router> router = MakeRouter();
  std::unique_ptr<web::Listener> listener;
  std::thread thread;
  uint16_t port = 0;

  Service() {
    web::ListenOptions options{"127.0.0.1", 0};
    options.threads = 2;
    options.blocking = [](const web::Request& req) { return req.path == "/thread"; };
    // A client that stops sending is let go soon; here every client ends its side at once.
    options.limits.header_timeout = std::chrono::seconds(5);
    options.limits.body_timeout = std::chrono::seconds(5);
    options.limits.body_read_timeout = std::chrono::seconds(5);
    options.limits.idle_timeout = std::chrono::seconds(5);
    // Few, so that a connection left counted after its end soon shows as a refused client.
    options.limits.max_connections_per_address = 8;
    auto l = web::Listener::Bind(options, [r = router.get()](web::Request& req, web::Response& res) {
      r->Serve(req, res);
    });
    Check(l.has_value(), "listener: {}", l ? "" : l.error().message());
    listener = std::move(*l);
    port = listener->port();
    thread = std::thread([this] { (void)listener->Run(); });
  }
};

Service& TheService() {
  static Service* service = new Service();  // lives until the process ends
  return *service;
}

int Connect(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  Check(fd >= 0, "socket: {}", std::strerror(errno));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    // Interrupted by libFuzzer's timer signal, the connection goes on being made: wait for it.
    Check(errno == EINTR, "connect: {}", std::strerror(errno));
    pollfd p{.fd = fd, .events = POLLOUT, .revents = 0};
    while (::poll(&p, 1, -1) < 0) Check(errno == EINTR, "poll: {}", std::strerror(errno));
    int err = 0;
    socklen_t len = sizeof err;
    Check(::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0, "connect: {}", std::strerror(err));
  }
  return fd;
}

// Sends all of request, then ends the sending side, while reading what comes back until the
// listener closes the connection (or resets it, which may cut a reply short). Whether it ended
// within the limit.
bool Exchange(uint16_t port, std::string_view request, std::string& reply, bool& reset) {
  const int fd = Connect(port);
  size_t sent = 0;
  bool shut = false;
  reset = false;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(25);
  char buf[16384];
  for (;;) {
    if (!shut && sent == request.size()) {
      ::shutdown(fd, SHUT_WR);
      shut = true;
    }
    pollfd p{.fd = fd, .events = static_cast<short>(POLLIN | (shut ? 0 : POLLOUT)), .revents = 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) == 0) {
      ::close(fd);
      return false;
    }
    if ((p.revents & POLLOUT) != 0 && !shut) {
      const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        sent += static_cast<size_t>(n);
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        shut = true;  // the listener has closed its side: only its reply is left to read
      }
    }
    if ((p.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        reply.append(buf, static_cast<size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        reset = n < 0;
        break;
      }
    }
  }
  ::close(fd);
  return true;
}

// Checks that reply is a row of HTTP/1.1 (or 1.0) replies, each with a status below 500 and a body of its
// declared length; the last may be cut short when the connection was reset.
void CheckReplies(std::string_view reply, bool reset) {
  while (!reply.empty()) {
    // HTTP/1.1, or HTTP/1.0 to a request of that version.
    const std::string_view kStart = reply.starts_with("HTTP/1.0") ? "HTTP/1.0 " : "HTTP/1.1 ";
    const std::string_view start = reply.substr(0, kStart.size());
    Check(kStart.starts_with(start), "a reply does not begin as HTTP/1.1 or 1.0: {:?}", reply.substr(0, 64));
    const size_t head_end = reply.find("\r\n\r\n");
    if (head_end == std::string_view::npos || reply.size() < kStart.size() + 3) {
      Check(reset, "a reply's header is cut short: {:?}", reply.substr(0, 200));
      return;
    }
    const int status = std::atoi(std::string(reply.substr(kStart.size(), 3)).c_str());
    Check(status >= 100 && status < 500, "status {} answered: {:?}", status, reply.substr(0, 200));
    const std::string_view head = reply.substr(0, head_end);
    size_t length = 0;
    if (const size_t at = head.find("\r\nContent-Length: "); at != std::string_view::npos) {
      length = std::strtoul(std::string(head.substr(at + 18, 20)).c_str(), nullptr, 10);
    } else {
      Check(status == 100 || head.find("\r\nTransfer-Encoding") == std::string_view::npos,
            "a chunked reply where none streams: {:?}", head);
    }
    // The reply to a HEAD request declares a length but has no body: the next reply follows.
    if (reply.substr(head_end + 4).starts_with("HTTP/1.") || reply.size() == head_end + 4) length = 0;
    const size_t end = head_end + 4 + length;
    if (reply.size() < end) {
      Check(reset, "a reply's body is cut short: {:?}", reply.substr(0, 200));
      return;
    }
    reply.remove_prefix(end);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Service& service = TheService();
  std::string reply;
  bool reset = false;
  Check(Exchange(service.port, movrit_fuzz::Text(data, size), reply, reset),
        "the connection did not end within 25 s of the client's end; reply so far: {:?}", reply.substr(0, 200));
  CheckReplies(reply, reset);
  // The next client is served: nothing of this one is left holding its address's share or a loop.
  std::string next;
  Check(Exchange(service.port, "GET /next HTTP/1.1\r\nHost: x\r\n\r\n", next, reset),
        "the next client was not served within 25 s");
  Check(next.starts_with("HTTP/1.1 200 ") && next.ends_with("\r\n\r\ngot 0"), "the next client got {:?}",
        next.substr(0, 200));
  return 0;
}
