// The only translation unit that includes Beast and Asio: their headers are slow to compile.
#include "movrit/server/web/listener.h"

#include <fmt/format.h>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <condition_variable>
#include <ctime>
#include <list>
#include <mutex>
#include <thread>

namespace movrit::server::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

const base::Error ErrShutdownTimeout("context deadline exceeded");

namespace {

constexpr uint64_t kMaxBodyBytes = 64ull << 20;
constexpr uint32_t kMaxHeaderBytes = 1u << 20;

base::Error FromBoost(const boost::system::error_code& ec, std::string_view what) {
  return base::Errorf("{}: {}", what, ec.message());
}

// "Thu, 17 Dec 2026 20:00:00 GMT", recomputed once a second per thread.
std::string_view DateHeader() {
  thread_local time_t cached_at = 0;
  thread_local char text[64];
  time_t now = time(nullptr);
  if (now != cached_at) {
    struct tm tm;
    gmtime_r(&now, &tm);
    strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cached_at = now;
  }
  return text;
}

}  // namespace

std::string JoinHostPort(std::string_view host, uint16_t port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// A streamed reply: the header at Begin, then one chunk per Write, flushed at once.
template <class Stream>
class ChunkedBody : public BodyStream {
 public:
  ChunkedBody(Stream& stream, unsigned version) : stream_(stream), version_(version) {}

  bool Begin(int status, const Headers& headers) override {
    bhttp::response<bhttp::empty_body> head{static_cast<bhttp::status>(status), version_};
    for (const auto& [k, v] : headers.fields()) head.insert(k, v);
    if (!headers.Has("Date")) head.set(bhttp::field::date, DateHeader());
    head.chunked(true);
    bhttp::response_serializer<bhttp::empty_body> sr{head};
    boost::system::error_code ec;
    bhttp::write_header(stream_, sr, ec);
    ok_ = !ec;
    begun_ = true;
    return ok_;
  }

  bool Write(std::string_view data) override {
    if (!ok_ || data.empty()) return ok_;
    boost::system::error_code ec;
    asio::write(stream_, bhttp::make_chunk(asio::buffer(data.data(), data.size())), ec);
    ok_ = !ec;
    return ok_;
  }

  // Ends the body; false when the connection cannot go on.
  bool Finish() {
    if (!begun_ || !ok_) return false;
    boost::system::error_code ec;
    asio::write(stream_, bhttp::make_chunk_last(), ec);
    return !ec;
  }

 private:
  Stream& stream_;
  unsigned version_;
  bool begun_ = false;
  bool ok_ = false;
};

// One accepted connection; shared between its thread and the listener that may close it.
struct Conn {
  int fd = -1;
  std::mutex mu;
  bool idle = true;
  bool closing = false;
  bool done = false;
  std::thread thread;

  // Ends the connection's blocking read or write from another thread.
  void Abort() {
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }
};

struct Listener::Impl {
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::unique_ptr<asio::ssl::context> tls;
  RequestHandler handler;
  uint16_t port = 0;

  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  std::list<std::shared_ptr<Conn>> conns;

  void Reap();
  void Start(tcp::socket sock, const std::shared_ptr<Impl>& self);
  template <class Stream>
  void Session(Stream& stream, Conn& conn, const std::string& remote);
  bool Handle(bhttp::request_parser<bhttp::string_body>& parser, const std::string& remote, Conn& conn,
              BodyStream* stream, bool& streamed, bhttp::response<bhttp::string_body>& out);
};

void Listener::Impl::Reap() {
  std::lock_guard lock(mu);
  for (auto it = conns.begin(); it != conns.end();) {
    bool done;
    {
      std::lock_guard cl((*it)->mu);
      done = (*it)->done;
    }
    if (done) {
      if ((*it)->thread.joinable()) (*it)->thread.join();
      it = conns.erase(it);
    } else {
      ++it;
    }
  }
}

bool Listener::Impl::Handle(bhttp::request_parser<bhttp::string_body>& parser, const std::string& remote,
                            Conn& conn, BodyStream* stream, bool& streamed,
                            bhttp::response<bhttp::string_body>& out) {
  auto& in = parser.get();
  Request req;
  req.method = std::string(in.method_string());
  req.target = std::string(in.target());
  std::string_view target = req.target;
  size_t q = target.find('?');
  if (q != std::string_view::npos) req.raw_query = std::string(target.substr(q + 1));
  if (!PercentDecode(target.substr(0, q), req.path, false)) req.path = std::string(target.substr(0, q));
  req.version = in.version() == 10 ? 10 : 11;
  for (const auto& f : in) req.headers.Add(std::string(f.name_string()), std::string(f.value()));
  if (auto len = parser.content_length()) {
    req.content_length = static_cast<int64_t>(*len);
  } else if (parser.chunked()) {
    req.content_length = -1;
  }
  req.body = std::move(in.body());
  req.remote_addr = remote;
  req.tls = tls != nullptr;

  Response res;
  res.stream = stream;
  handler(req, res);

  bool keep = in.keep_alive();
  {
    std::lock_guard lock(conn.mu);
    if (conn.closing) keep = false;
  }
  streamed = res.streamed;
  if (streamed) return keep;
  out = {};
  out.result(static_cast<unsigned>(res.status));
  out.version(in.version());
  for (const auto& [k, v] : res.headers.fields()) out.insert(k, v);
  if (!res.headers.Has("Date")) out.set(bhttp::field::date, DateHeader());
  bool head = in.method() == bhttp::verb::head;
  if (head) {
    if (!res.headers.Has("Content-Length") && res.status != 204 && res.status != 304)
      out.content_length(res.body.size());
  } else {
    out.body() = std::move(res.body);
    out.prepare_payload();
  }
  out.keep_alive(keep);
  return keep;
}

template <class Stream>
void Listener::Impl::Session(Stream& stream, Conn& conn, const std::string& remote) {
  beast::flat_buffer buffer;
  bhttp::response<bhttp::string_body> out;
  for (;;) {
    {
      std::lock_guard lock(conn.mu);
      if (conn.closing) return;
      conn.idle = true;
    }
    bhttp::request_parser<bhttp::string_body> parser;
    parser.body_limit(kMaxBodyBytes);
    parser.header_limit(kMaxHeaderBytes);
    boost::system::error_code ec;
    bhttp::read_header(stream, buffer, parser, ec);
    if (!ec && bhttp::token_list(parser.get()[bhttp::field::expect]).exists("100-continue")) {
      bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, parser.get().version()};
      bhttp::write(stream, cont, ec);
    }
    if (!ec && !parser.is_done()) bhttp::read(stream, buffer, parser, ec);
    {
      std::lock_guard lock(conn.mu);
      conn.idle = false;
    }
    if (ec == bhttp::error::body_limit || ec == bhttp::error::header_limit) {
      bhttp::response<bhttp::string_body> too_large{bhttp::status::payload_too_large, 11};
      too_large.set(bhttp::field::content_type, "text/plain; charset=utf-8");
      too_large.body() = "request too large\n";
      too_large.prepare_payload();
      too_large.keep_alive(false);
      bhttp::write(stream, too_large, ec);
      return;
    }
    if (ec) return;
    ChunkedBody<Stream> body(stream, parser.get().version());
    bool streamed = false;
    bool keep = Handle(parser, remote, conn, &body, streamed, out);
    if (streamed) {
      if (!body.Finish() || !keep) return;
      continue;
    }
    bhttp::write(stream, out, ec);
    if (ec || !keep) return;
  }
}

void Listener::Impl::Start(tcp::socket sock, const std::shared_ptr<Impl>& self) {
  auto conn = std::make_shared<Conn>();
  conn->fd = sock.native_handle();
  boost::system::error_code ec;
  sock.set_option(tcp::no_delay(true), ec);
  std::string remote;
  auto ep = sock.remote_endpoint(ec);
  if (!ec) remote = JoinHostPort(ep.address().to_string(), ep.port());

  std::lock_guard lock(mu);
  conn->thread = std::thread([self, conn, remote, s = std::move(sock)]() mutable {
    if (self->tls) {
      beast::ssl_stream<tcp::socket> stream(std::move(s), *self->tls);
      boost::system::error_code hec;
      stream.handshake(asio::ssl::stream_base::server, hec);
      if (!hec) self->Session(stream, *conn, remote);
      boost::system::error_code ignored;
      beast::get_lowest_layer(stream).shutdown(tcp::socket::shutdown_both, ignored);
      std::lock_guard cl(conn->mu);
      conn->fd = -1;
      beast::get_lowest_layer(stream).close(ignored);
    } else {
      self->Session(s, *conn, remote);
      boost::system::error_code ignored;
      s.shutdown(tcp::socket::shutdown_both, ignored);
      std::lock_guard cl(conn->mu);
      conn->fd = -1;
      s.close(ignored);
    }
    // Marked done under the listener's lock, so whoever joins under that lock only waits for
    // the thread's return, never for a lock it holds.
    std::lock_guard l(self->mu);
    {
      std::lock_guard cl(conn->mu);
      conn->done = true;
    }
    self->cv.notify_all();
  });
  conns.push_back(std::move(conn));
}

base::Result<std::unique_ptr<Listener>> Listener::Bind(const ListenOptions& options, RequestHandler handler) {
  auto impl = std::make_shared<Impl>();
  impl->handler = std::move(handler);
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(options.host, ec);
  if (ec)
    return base::Fail(
        base::Errorf("listen tcp {}: invalid IP address", JoinHostPort(options.host, options.port)));
  tcp::endpoint ep(addr, options.port);
  std::string where = JoinHostPort(options.host, options.port);

  if (options.tls) {
    auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                     asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                     asio::ssl::context::no_tlsv1_1 | asio::ssl::context::single_dh_use);
    SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
    ctx->use_certificate_chain_file(options.cert_file, ec);
    if (ec) return base::Fail(FromBoost(ec, "failed to load certificate " + options.cert_file));
    ctx->use_private_key_file(options.key_file, asio::ssl::context::pem, ec);
    if (ec) return base::Fail(FromBoost(ec, "failed to load private key " + options.key_file));
    impl->tls = std::move(ctx);
  }

  impl->acceptor.open(ep.protocol(), ec);
  if (!ec) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec && addr.is_v6()) impl->acceptor.set_option(asio::ip::v6_only(true), ec);
  if (!ec) impl->acceptor.bind(ep, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return base::Fail(FromBoost(ec, "listen tcp " + where));
  impl->port = impl->acceptor.local_endpoint(ec).port();
  return std::unique_ptr<Listener>(new Listener(std::move(impl)));
}

Listener::~Listener() {
  (void)Shutdown(std::chrono::seconds(0));
}

uint16_t Listener::port() const {
  return impl_->port;
}

base::Status Listener::Run() {
  for (;;) {
    tcp::socket sock(impl_->ioc);
    boost::system::error_code ec;
    impl_->acceptor.accept(sock, ec);
    {
      std::lock_guard lock(impl_->mu);
      if (impl_->stopping) return base::Ok();
    }
    if (ec) {
      // Running out of descriptors or a connection reset before accept passes; try again.
      if (ec == asio::error::no_descriptors || ec == asio::error::connection_aborted ||
          ec == asio::error::no_buffer_space || ec == asio::error::no_memory) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      return base::Fail(FromBoost(ec, "accept"));
    }
    impl_->Reap();
    impl_->Start(std::move(sock), impl_);
  }
}

base::Status Listener::Shutdown(std::chrono::steady_clock::duration limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::unique_lock lock(impl_->mu);
  if (!impl_->stopping) {
    impl_->stopping = true;
    // Wakes a blocked accept; the acceptor itself is closed by its owner thread's return.
    ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
  }
  auto close_idle = [&](bool all) {
    bool open = false;
    for (auto& c : impl_->conns) {
      std::lock_guard cl(c->mu);
      if (c->done) continue;
      c->closing = true;
      if (c->idle || all) c->Abort();
      open = true;
    }
    return open;
  };
  while (close_idle(false)) {
    if (impl_->cv.wait_until(
            lock, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(200))) ==
            std::cv_status::timeout &&
        std::chrono::steady_clock::now() >= deadline) {
      close_idle(true);
      // Threads still inside a handler end on their own once they touch the closed socket.
      for (auto& c : impl_->conns) {
        std::lock_guard cl(c->mu);
        if (c->done && c->thread.joinable())
          c->thread.join();
        else if (c->thread.joinable())
          c->thread.detach();
      }
      return base::Fail(ErrShutdownTimeout);
    }
  }
  for (auto& c : impl_->conns) {
    if (c->thread.joinable()) c->thread.join();
  }
  impl_->conns.clear();
  return base::Ok();
}

}  // namespace movrit::server::web
