// The only translation unit that includes Beast and Asio: their headers are slow to compile.
//
// Connections are spread over one event loop per processor (each loop one thread, so a
// connection's steps never hop threads). A request runs its handler on the loop unless the
// blocking test says it may wait a long time (a local run, a live log stream); those run on a
// thread of their own while the loop serves the other connections. A small body still to come
// is read into the connection's buffer on the loop before the handler runs, so its handler
// starts with the body whole. A larger one is read on the loop once the route's checks have
// passed and the handler has returned with its reply deferred; the rest of the handler then
// runs as it began. Either way a client that sends its body slowly holds no thread, and a
// request that does not wait long takes no thread whether or not its body came with its
// header. A handler
// that defers its reply holds no thread while it waits: its connection's step sleeps until the
// completion is posted to the loop.
#include "movrit/server/web/listener.h"

#include "movrit/server/web/router.h"

#include "base/duration_text.h"
#include "base/no_sigpipe.h"

#include <fmt/format.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <list>
#include <mutex>
#include <unordered_map>
#include <sstream>
#include <thread>

namespace movrit::server::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using asio::awaitable;

const base::Error ErrShutdownTimeout("context deadline exceeded");

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kMaxHeaderBytes = 1u << 20;
// The most read at once for the start of a request on a kept-alive connection.
constexpr size_t kFirstReadBytes = 16384;
// What is read and dropped of a body left unread before its connection closes, so that the
// client sees the reply rather than a reset.
constexpr size_t kLingerBytes = size_t{1} << 20;
constexpr auto kLingerTime = std::chrono::seconds(1);
constexpr const char* kTLS12Suites =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
constexpr const char* kTLS13Suites = "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
// The connections closed for room that the accepting step hands to the closer at once, and the
// new connections it hands to a loop at once, at most.
constexpr size_t kGoneBatch = 16;
constexpr size_t kArrivalBatch = 8;

base::Error FromBoost(const boost::system::error_code& ec, std::string_view what) {
  return base::Errorf("{}: {}", what, ec.message());
}

// The reader's own failure of a request: a header or trailer field longer than a field can be.
class ReadErrors final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "movrit.http"; }
  std::string message(int) const override { return "header field too large"; }
};
const boost::system::error_code& FieldTooLarge() {
  static const ReadErrors category;
  static const boost::system::error_code ec(1, category);
  return ec;
}

// Beast's request parser, except that a field (of the header, or a trailer of a chunked body)
// whose name or value is longer than its fields can hold fails the parse with FieldTooLarge
// instead of throwing from within it.
class RequestParser final : public bhttp::request_parser<bhttp::string_body> {
 private:
  void on_field_impl(bhttp::field name, beast::string_view name_string, beast::string_view value,
                     boost::system::error_code& ec) override {
    if (name_string.size() > kMaxHeaderFieldBytes || value.size() > kMaxHeaderFieldBytes) {
      ec = FieldTooLarge();
      return;
    }
    get().insert(name, name_string, value);
  }
};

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

base::Result<ListenLimits> LimitsFromEnvironment(ListenLimits limits) {
  for (auto [name, field] : {std::pair{"MOVRIT_HTTP_HEADER_TIMEOUT", &limits.header_timeout},
                             std::pair{"MOVRIT_HTTP_BODY_TIMEOUT", &limits.body_timeout},
                             std::pair{"MOVRIT_HTTP_BODY_READ_TIMEOUT", &limits.body_read_timeout},
                             std::pair{"MOVRIT_HTTP_IDLE_TIMEOUT", &limits.idle_timeout}}) {
    const char* text = std::getenv(name);
    if (text == nullptr) continue;
    std::chrono::nanoseconds d{};
    if (!base::ParseDuration(text, d) || d <= std::chrono::nanoseconds::zero())
      return base::Fail(base::Errorf("{}: not a positive duration: \"{}\"", name, text));
    *field = std::max(std::chrono::milliseconds(1), std::chrono::duration_cast<std::chrono::milliseconds>(d));
  }
  struct Count {
    const char* name;
    uint64_t* field;
    bool zero_allowed;
  };
  uint64_t max_connections = limits.max_connections;
  uint64_t per_address = limits.max_connections_per_address;
  for (auto [name, field, zero_allowed] : {Count{"MOVRIT_HTTP_MAX_CONNECTIONS", &max_connections, false},
                                           Count{"MOVRIT_HTTP_MAX_CONNECTIONS_PER_ADDRESS", &per_address, false},
                                           Count{"MOVRIT_HTTP_BODY_MIN_RATE", &limits.body_min_rate, true}}) {
    const char* text = std::getenv(name);
    if (text == nullptr) continue;
    char* end = nullptr;
    errno = 0;
    unsigned long long n = std::strtoull(text, &end, 10);
    if (end == text || *end != '\0' || text[0] == '-' || errno == ERANGE || (n == 0 && !zero_allowed)) {
      return base::Fail(
          base::Errorf("{}: not a {} count: \"{}\"", name, zero_allowed ? "non-negative" : "positive", text));
    }
    *field = n;
  }
  limits.max_connections = static_cast<size_t>(max_connections);
  limits.max_connections_per_address = static_cast<size_t>(per_address);
  return limits;
}

uint64_t RaiseDescriptorLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  return lim.rlim_cur;
}

unsigned DefaultLoops() { return std::max(1u, std::thread::hardware_concurrency() / 2); }

namespace {

std::string Share(const asio::ip::address& ip) {
  if (ip.is_v4()) return ip.to_string();
  const asio::ip::address_v6 v6 = ip.to_v6();
  if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string();
  asio::ip::address_v6::bytes_type bytes = v6.to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return asio::ip::address_v6(bytes).to_string() + "/64";
}

}  // namespace

std::string AddressShare(std::string_view ip) {
  boost::system::error_code ec;
  const asio::ip::address parsed = asio::ip::make_address(ip, ec);
  return ec ? std::string(ip) : Share(parsed);
}

std::string JoinHostPort(std::string_view host, uint16_t port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// A streamed reply: the header at Begin, then one chunk per Write, each sent at once. Used
// only while the connection's loop waits for the handler, so the writes are the stream's only
// operations.
template <class Stream>
class ChunkedBody : public BodyStream {
 public:
  ChunkedBody(Stream& stream, unsigned version) : stream_(stream), version_(version) {}

  bool Begin(int status, const Headers& headers) override {
    bhttp::response<bhttp::empty_body> head{static_cast<bhttp::status>(status), version_};
    try {
      for (const auto& [k, v] : headers.fields()) head.insert(k, v);
    } catch (const std::length_error&) {
      return false;  // a field longer than a field can be: nothing is sent, and the handler fails
    }
    if (!headers.Has("Date")) head.set(bhttp::field::date, DateHeader());
    head.chunked(true);
    bhttp::response_serializer<bhttp::empty_body> sr{head};
    boost::system::error_code ec;
    bhttp::write_header(stream_, sr, ec);
    ok_ = !ec;
    begun_ = true;
    return ok_;
  }
  // Whether anything of the reply may have gone.
  bool Begun() const { return begun_; }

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

// One accepted connection as the listener sees it when it shuts down or needs room.
struct Conn {
  std::mutex mu;
  int fd = -1;  // guarded by mu
  std::string address;  // the client's IP address
  std::string share;    // what it counts against in the cap per address (AddressShare)
  // Guarded by the connections' mutex (Connections::mu):
  bool idle = true;  // waiting for (or reading) a request's header
  bool closing = false;
  // Whether the connection still counts against the cap and its address's share: no longer
  // once it was closed to make room, although its session may take a while yet to end.
  bool counted = true;
  // In the queue of connections waiting for their clients, oldest first.
  Conn* wait_prev = nullptr;
  Conn* wait_next = nullptr;
  bool queued = false;
  std::list<std::shared_ptr<Conn>>::iterator at;  // in Connections::all, while counted
  // When a body read on a handler's thread must have ended; zero while none is read.
  std::atomic<Clock::rep> body_deadline{0};

  // Ends the connection's pending read or write from another thread.
  void Abort() {
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }
  void AbortLocked() {
    std::lock_guard lock(mu);
    Abort();
  }
};

// The listener's connections, each client address's count of them, and the queue of those
// waiting for their clients (idle between requests, in their header, or waiting for their
// body's next bytes) in the order they began to wait. A connection joins the queue's end each
// time it begins to wait and leaves it when its client has given it something to do, so the
// queue's front is the one that has waited longest, and making room at the cap costs the same
// however many connections there are.
class Connections {
 public:
  explicit Connections(const ListenLimits& limits) : limits_(limits) {}

  // Adds a connection, waiting for its client from now; at the cap makes room first by giving
  // up the one that has waited longest (no longer counted from now; gone is to be aborted), or
  // refuses the new one when none waits. Refuses it as well when its address holds its share
  // already, or after Close.
  [[nodiscard]] bool Admit(const std::shared_ptr<Conn>& conn, std::shared_ptr<Conn>& gone) {
    std::lock_guard lock(mu);
    if (closed_) return false;
    size_t& of_address = per_address_[conn->share];
    const bool full = of_address >= limits_.max_connections_per_address;
    if (full || (all.size() >= limits_.max_connections && !MakeRoom(gone))) {
      if (of_address == 0) per_address_.erase(conn->share);
      return false;
    }
    conn->at = all.insert(all.end(), conn);
    ++per_address_[conn->share];  // MakeRoom may have erased the entry of_address was
    Enqueue(*conn);
    return true;
  }

  // The connection now waits for its client (its header or its body's next bytes), or no
  // longer.
  void Waiting(Conn& conn, bool yes) {
    std::lock_guard lock(mu);
    if (conn.queued) Dequeue(conn);
    if (yes && conn.counted) Enqueue(conn);
  }
  // A request's header is awaited from now; false when the connection is closing instead.
  [[nodiscard]] bool Idle(Conn& conn) {
    std::lock_guard lock(mu);
    if (conn.closing) return false;
    conn.idle = true;
    if (conn.queued) Dequeue(conn);
    if (conn.counted) Enqueue(conn);
    return true;
  }
  // The request's header has come (or its read ended).
  void Busy(Conn& conn) {
    std::lock_guard lock(mu);
    conn.idle = false;
    if (conn.queued) Dequeue(conn);
  }
  [[nodiscard]] bool Closing(Conn& conn) {
    std::lock_guard lock(mu);
    return conn.closing;
  }
  // Whether the connection was closed to make room.
  [[nodiscard]] bool ClosedForRoom(Conn& conn) {
    std::lock_guard lock(mu);
    return !conn.counted;
  }

  // The connection's session has ended.
  void Forget(Conn& conn) {
    std::lock_guard lock(mu);
    if (conn.counted) Uncount(conn);
    cv.notify_all();
  }

  // Refuses new connections from now on.
  void Close() {
    std::lock_guard lock(mu);
    closed_ = true;
  }

  // Marks every connection closing and aborts the idle ones (everyone: every one); whether any
  // is left. With mu held.
  bool CloseIdleLocked(bool everyone) {
    for (auto& c : all) {
      c->closing = true;
      if (c->idle || everyone) c->AbortLocked();
    }
    return !all.empty();
  }

  std::mutex mu;
  std::condition_variable cv;  // notified when a connection's session ends

 private:
  // Gives up the connection that has waited longest, to be aborted by the caller; false when
  // none waits.
  bool MakeRoom(std::shared_ptr<Conn>& gone) {
    if (head_ == nullptr) return false;
    // The connection closed for room stops counting at once: on a busy machine its session
    // may end long after, and a burst of arrivals would otherwise find its address full of
    // connections that are already gone.
    gone = *head_->at;
    Uncount(*gone);
    return true;
  }
  void Uncount(Conn& conn) {
    if (conn.queued) Dequeue(conn);
    conn.counted = false;
    if (auto it = per_address_.find(conn.share); it != per_address_.end() && --it->second == 0) {
      per_address_.erase(it);
    }
    all.erase(conn.at);  // may drop the last reference but the caller's
  }
  void Enqueue(Conn& conn) {
    conn.wait_prev = tail_;
    conn.wait_next = nullptr;
    (tail_ != nullptr ? tail_->wait_next : head_) = &conn;
    tail_ = &conn;
    conn.queued = true;
  }
  void Dequeue(Conn& conn) {
    (conn.wait_prev != nullptr ? conn.wait_prev->wait_next : head_) = conn.wait_next;
    (conn.wait_next != nullptr ? conn.wait_next->wait_prev : tail_) = conn.wait_prev;
    conn.wait_prev = conn.wait_next = nullptr;
    conn.queued = false;
  }

  const ListenLimits& limits_;
  bool closed_ = false;
  Conn* head_ = nullptr;  // the queue's front: waiting longest
  Conn* tail_ = nullptr;
  // The connections of each client address (its share: AddressShare) while they count.
  std::unordered_map<std::string, size_t> per_address_;

 public:
  std::list<std::shared_ptr<Conn>> all;  // counted ones; guarded by mu
};

// Closes its connection when a step on the connection's loop has not ended in time. Every step
// moves the deadline, but the loop's timer is set again only when the deadline comes before the
// time it is set for; a timer that fires before the deadline sets itself for the deadline. So a
// request on a busy connection costs no timer system call, and the timer fires at most about
// once per limit. Used on the connection's loop only.
class StepTimer {
 public:
  StepTimer(const asio::any_io_executor& ex, std::shared_ptr<Conn> conn)
      : state_(std::make_shared<State>(ex, std::move(conn))) {}
  ~StepTimer() {
    state_->deadline = kNever;
    state_->late = nullptr;
    state_->timer.cancel();
  }
  StepTimer(const StepTimer&) = delete;
  StepTimer& operator=(const StepTimer&) = delete;

  void Arm(Clock::duration limit) { ArmUntil(Clock::now() + limit); }
  // Past deadline, late runs (on the loop) instead of the connection being closed; null for
  // the close.
  void ArmUntil(Clock::time_point deadline, std::function<void()> late = nullptr) {
    state_->deadline = deadline;
    state_->late = std::move(late);
    if (!state_->waiting || state_->timer.expiry() > state_->deadline) Wait(state_);
  }
  void Disarm() {
    state_->deadline = kNever;
    state_->late = nullptr;
  }

 private:
  static constexpr Clock::time_point kNever = Clock::time_point::max();
  struct State {
    State(const asio::any_io_executor& ex, std::shared_ptr<Conn> c) : timer(ex), conn(std::move(c)) {}
    asio::steady_timer timer;
    std::shared_ptr<Conn> conn;
    Clock::time_point deadline = kNever;
    std::function<void()> late;
    bool waiting = false;  // a wait is pending on timer
  };

  static void Wait(const std::shared_ptr<State>& s) {
    s->timer.expires_at(s->deadline);  // a pending wait ends as cancelled
    s->waiting = true;
    s->timer.async_wait([s](const boost::system::error_code& ec) {
      if (ec) return;  // cancelled: a later wait took its place, or the step timer ended
      s->waiting = false;
      if (s->deadline == kNever) return;
      if (Clock::now() >= s->deadline) {
        if (auto late = std::exchange(s->late, nullptr)) {
          s->deadline = kNever;
          late();
        } else {
          s->conn->AbortLocked();
        }
        return;
      }
      Wait(s);
    });
  }

  std::shared_ptr<State> state_;
};

// The bytes of bodies held at once across the listener's connections.
class BodyBudget {
 public:
  explicit BodyBudget(uint64_t cap) : cap_(cap) {}
  [[nodiscard]] bool Take(uint64_t n) {
    uint64_t used = used_.load();
    do {
      if (n > cap_ - used) return false;
    } while (!used_.compare_exchange_weak(used, used + n));
    return true;
  }
  void Give(uint64_t n) { used_.fetch_sub(n); }

 private:
  const uint64_t cap_;
  std::atomic<uint64_t> used_{0};
};

// When a body read must have ended: within the body limit of its first read, within the read
// limit of the last bytes, and, from the read limit after its first read on, at the minimum
// rate on average.
class BodyPace {
 public:
  explicit BodyPace(const ListenLimits& limits) : limits_(limits), start_(Clock::now()), last_(start_) {}
  void Got(uint64_t n) {
    bytes_ += n;
    if (n > 0) last_ = Clock::now();
  }
  Clock::time_point Deadline() const {
    Clock::time_point d = std::min(start_ + limits_.body_timeout, last_ + limits_.body_read_timeout);
    if (limits_.body_min_rate > 0) {
      auto earned = std::chrono::duration_cast<Clock::duration>(
          std::chrono::duration<double>(static_cast<double>(bytes_) / static_cast<double>(limits_.body_min_rate)));
      d = std::min(d, start_ + limits_.body_read_timeout + earned);
    }
    return d;
  }

 private:
  const ListenLimits& limits_;
  const Clock::time_point start_;
  Clock::time_point last_;
  uint64_t bytes_ = 0;
};

// A request's body read when the router asks for it. A body still to come from the network is
// read on the connection's loop once the handler has returned (ReadLater), so that a client
// that sends it slowly holds no thread; Read reads in place, on the handler's thread.
template <class Stream>
class LazyBody : public BodySource {
 public:
  // later: whether the body may be read on the loop after the handler has returned.
  LazyBody(Stream& stream, beast::flat_buffer& buffer, RequestParser& parser,
           BodyBudget& budget, Connections& conns, Conn& conn, const ListenLimits& limits, bool later)
      : stream_(stream),
        buffer_(buffer),
        parser_(parser),
        budget_(budget),
        conns_(conns),
        conn_(conn),
        limits_(limits),
        later_(later) {}
  ~LazyBody() override { budget_.Give(reserved_); }

  Status Read(std::string& out, int64_t limit) override {
    if (failed_) return Failure(failure_, late_);
    if (!parser_.is_done()) {
      if (auto st = Begin(limit); !st) return st;
      boost::system::error_code ec;
      BodyPace pace(limits_);
      auto move_deadline = [&] { conn_.body_deadline.store(pace.Deadline().time_since_epoch().count()); };
      move_deadline();
      if (ExpectsContinue()) {
        bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, parser_.get().version()};
        bhttp::write(stream_, cont, ec);
      }
      while (!ec && !parser_.is_done()) {
        pace.Got(bhttp::read_some(stream_, buffer_, parser_, ec));
        move_deadline();
      }
      bool late = Clock::now().time_since_epoch().count() > conn_.body_deadline.exchange(0);
      if (ec) return Failure(ec, late);
    }
    out = std::move(parser_.get().body());
    return Ok();
  }

  bool ReadsLater() const override { return later_ && !failed_ && !parser_.is_done() && !done_; }
  void ReadLater(std::string& out, int64_t limit, std::function<void(Status)> done) override {
    out_ = &out;
    limit_ = limit;
    done_ = std::move(done);
  }
  // Whether ReadLater has asked for the body.
  bool Pending() const { return done_ != nullptr; }

  // The body is in the buffer now: it is read in place.
  void Buffered() { later_ = false; }
  // Takes the room of a body of n bytes read into the buffer before the handler runs; false
  // when the listener holds too much already.
  [[nodiscard]] bool Reserve(uint64_t n) {
    if (!budget_.Take(n)) return false;
    reserved_ = n;
    return true;
  }
  // The body read before the handler ran did not come: reading it fails so at once.
  void Failed(const boost::system::error_code& ec, bool late) {
    failed_ = true;
    failure_ = ec;
    late_ = late;
  }

  // Reads the body ReadLater asked for on the connection's loop, then calls its done there.
  // Whether the body came.
  awaitable<bool> ReadPending(StepTimer& timer, tcp::socket& sock) {
    auto done = std::exchange(done_, nullptr);
    Status st = co_await ReadOnLoop(timer, sock);
    const bool came = st.has_value();
    if (came) *out_ = std::move(parser_.get().body());
    done(std::move(st));
    co_return came;
  }

 private:
  // Takes the body's room; 413 when it exceeds limit or the listener holds too much already.
  Status Begin(int64_t limit) {
    auto declared = parser_.content_length();
    uint64_t cap = static_cast<uint64_t>(std::max<int64_t>(limit, 0));
    if (declared && *declared > cap) return Fail(HTTPError(413, "request body too large"));
    uint64_t want = declared ? *declared : cap;
    parser_.body_limit(cap);
    if (reserved_ >= want) return Ok();  // read ahead into the buffer, its room taken then
    if (!budget_.Take(want)) return Fail(HTTPError(413, "too many request bodies in progress"));
    reserved_ = want;
    return Ok();
  }
  bool ExpectsContinue() const {
    return bhttp::token_list(parser_.get()[bhttp::field::expect]).exists("100-continue");
  }
  static Status Failure(const boost::system::error_code& ec, bool late) {
    if (ec == bhttp::error::body_limit) return Fail(HTTPError(413, "request body too large"));
    if (ec == FieldTooLarge()) return Fail(HTTPError(431, "request header fields too large"));
    if (late) return Fail(HTTPError(408, "request body not received in time"));
    return Fail(HTTPError(400, "could not read the request body", FromBoost(ec, "read")));
  }

  // Each read waits at most until the pace's deadline; past it the read is cancelled (the
  // connection stays open for the 408).
  awaitable<Status> ReadOnLoop(StepTimer& timer, tcp::socket& sock) {
    if (auto st = Begin(limit_); !st) co_return st;
    BodyPace pace(limits_);
    auto waiting = [this](bool yes) { conns_.Waiting(conn_, yes); };
    waiting(true);
    bool late = false;
    auto cancel = [&sock, &late] {
      late = true;
      boost::system::error_code ignored;
      sock.cancel(ignored);
    };
    boost::system::error_code ec;
    if (ExpectsContinue()) {
      timer.ArmUntil(pace.Deadline(), cancel);
      bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, parser_.get().version()};
      std::tie(ec, std::ignore) = co_await bhttp::async_write(stream_, cont, kUseTuple);
    }
    while (!ec && !parser_.is_done()) {
      timer.ArmUntil(pace.Deadline(), cancel);
      size_t n = 0;
      std::tie(ec, n) = co_await bhttp::async_read_some(stream_, buffer_, parser_, kUseTuple);
      pace.Got(n);
      if (n > 0) waiting(true);
    }
    waiting(false);
    timer.Disarm();
    if (ec) co_return Failure(ec, late);
    co_return Ok();
  }

  Stream& stream_;
  beast::flat_buffer& buffer_;
  RequestParser& parser_;
  BodyBudget& budget_;
  Connections& conns_;
  Conn& conn_;
  const ListenLimits& limits_;
  bool later_;
  uint64_t reserved_ = 0;
  // A body read ahead that did not come.
  bool failed_ = false;
  boost::system::error_code failure_;
  bool late_ = false;
  // What ReadLater asked for.
  std::string* out_ = nullptr;
  int64_t limit_ = 0;
  std::function<void(Status)> done_;
};

// Threads of handlers that may wait long. A thread whose handler has ended waits a while for
// the next one before it ends (a few at once), so that a burst of such requests (a flood of
// slow bodies, whose handlers run on a thread until they ask for the body) does not make and
// end a thread each, which costs every thread of the service a page-table flush and page
// faults. A thread is made and joined outside the lock. Each is joined once it has ended.
class BlockingThreads {
 public:
  BlockingThreads() : shared_(std::make_shared<Shared>()) {}

  void Run(std::function<void()> fn) {
    std::list<Entry> ended;
    {
      std::lock_guard lock(shared_->mu);
      TakeEnded(ended);
      if (shared_->idle > 0 && !shared_->stopping) {
        --shared_->idle;  // the job is that thread's now
        ++shared_->busy;
        shared_->jobs.push_back(std::move(fn));
        shared_->cv.notify_one();
        fn = nullptr;
      } else {
        ++shared_->busy;
      }
    }
    for (auto& e : ended) e.thread.join();
    if (fn == nullptr) return;
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::list<Entry> one;
    one.push_back({std::thread(Work, shared_, std::move(fn), done), done});
    std::lock_guard lock(shared_->mu);
    threads_.splice(threads_.end(), one);
  }
  // True when no handler runs on these threads; the threads that have ended are joined.
  bool AllEnded() {
    Reap();
    std::lock_guard lock(shared_->mu);
    return shared_->busy == 0;
  }
  // Lets the waiting threads end and joins every thread that has ended; the others are left to
  // end with the process.
  void JoinEnded(bool leave_rest) {
    Stop();
    Reap();
    if (!leave_rest) return;
    std::lock_guard lock(shared_->mu);
    for (auto& t : threads_) t.thread.detach();
    threads_.clear();
  }
  ~BlockingThreads() {
    Stop();
    for (auto& t : threads_) {
      if (!t.thread.joinable()) continue;
      // The listener may end on one of these threads when it held the last reference.
      if (t.thread.get_id() == std::this_thread::get_id()) {
        t.thread.detach();
      } else {
        t.thread.join();
      }
    }
  }

 private:
  static constexpr auto kKeepIdle = std::chrono::seconds(2);
  static constexpr size_t kMostIdle = 8;  // threads waiting at once; more end at once
  // What the threads share; a thread left to end with the process holds it.
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;  // a job for a waiting thread, or the stop
    std::list<std::function<void()>> jobs;
    size_t idle = 0;  // threads waiting for a job and not yet given one
    size_t busy = 0;  // handlers given to a thread and not ended
    bool stopping = false;
  };
  struct Entry {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  static void Work(std::shared_ptr<Shared> s, std::function<void()> fn,
                   std::shared_ptr<std::atomic<bool>> done) {
    for (;;) {
      fn();
      fn = nullptr;
      std::unique_lock lock(s->mu);
      --s->busy;
      if (s->idle >= kMostIdle || s->stopping) break;
      ++s->idle;
      s->cv.wait_for(lock, kKeepIdle, [&s] { return !s->jobs.empty() || s->stopping; });
      if (s->jobs.empty()) {
        --s->idle;  // Run counts on it no more
        break;
      }
      fn = std::move(s->jobs.front());  // Run took it off idle
      s->jobs.pop_front();
    }
    done->store(true);
  }
  void Stop() {
    std::lock_guard lock(shared_->mu);
    shared_->stopping = true;
    shared_->cv.notify_all();
  }
  void Reap() {
    std::list<Entry> ended;
    {
      std::lock_guard lock(shared_->mu);
      TakeEnded(ended);
    }
    for (auto& e : ended) e.thread.join();
  }
  // Moves the threads that have ended to ended. With the lock held.
  void TakeEnded(std::list<Entry>& ended) {
    for (auto it = threads_.begin(); it != threads_.end();) {
      auto next = std::next(it);
      if (it->done->load()) ended.splice(ended.end(), threads_, it);
      it = next;
    }
  }

  std::shared_ptr<Shared> shared_;
  std::list<Entry> threads_;  // guarded by shared_->mu
};

// Ends a request's context when its client goes away while the handler waits on a thread of
// its own. The socket is looked at with poll and POLLRDHUP, not read: bytes may be waiting
// that are not a close (a pipelined request, a TLS record), and a read would take them from
// the next request. Runs on the connection's loop; the handler's end stops it before the
// session goes on with the socket.
//
// It also closes a connection whose body read has run past its deadline.
class ClientWatch : public std::enable_shared_from_this<ClientWatch> {
 public:
  ClientWatch(const asio::any_io_executor& ex, int fd, std::shared_ptr<Conn> conn, base::CancelFunc cancel)
      : timer_(ex), fd_(fd), conn_(std::move(conn)), cancel_(std::move(cancel)) {}

  void Start() {
    timer_.expires_after(kEvery);
    timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (ec || self->stopped_) return;
      Clock::rep deadline = self->conn_->body_deadline.load();
      if (deadline != 0 && Clock::now().time_since_epoch().count() > deadline) self->conn_->AbortLocked();
      if (self->ClientGone()) {
        self->cancel_();
        return;
      }
      self->Start();
    });
  }
  void Stop() {
    stopped_ = true;
    timer_.cancel();
  }

 private:
  static constexpr auto kEvery = std::chrono::milliseconds(50);

  bool ClientGone() const {
    pollfd p{.fd = fd_, .events = POLLRDHUP, .revents = 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    return (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
  }

  asio::steady_timer timer_;
  const int fd_;
  std::shared_ptr<Conn> conn_;
  base::CancelFunc cancel_;
  bool stopped_ = false;
};

// A descriptor closed with its holder, unless given away (fd set to -1).
struct Descriptor {
  explicit Descriptor(int d) : fd(d) {}
  Descriptor(Descriptor&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Descriptor& operator=(Descriptor&& o) noexcept {
    if (this != &o) {
      if (fd >= 0) ::close(fd);
      fd = std::exchange(o.fd, -1);
    }
    return *this;
  }
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
  int fd;
};

// Whether the listener's loops may still be posted to; closed before they are destroyed.
struct LoopGate {
  std::mutex mu;
  bool open = true;
};

// The listener's side of one deferred reply. Finish may come from any thread; the rest runs
// on the connection's loop.
class PendingReply : public ReplyCompletion::Port, public std::enable_shared_from_this<PendingReply> {
 public:
  PendingReply(std::shared_ptr<LoopGate> gate, asio::any_io_executor ex) : gate_(std::move(gate)), ex_(std::move(ex)) {}

  void Finish(std::function<void(Response&)> fill) override {
    std::lock_guard lock(gate_->mu);
    if (!gate_->open) return;  // fill is dropped with the loops
    asio::post(ex_, [self = shared_from_this(), fill = std::move(fill)]() mutable {
      self->fill_ = std::move(fill);
      self->finished_ = true;
      if (self->wake_ != nullptr) self->wake_->cancel();
    });
  }

  // Waits on the loop for Finish; then the fill, null when the reply was abandoned.
  awaitable<std::function<void(Response&)>> Wait() {
    while (!finished_) {
      asio::steady_timer wake(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
      wake_ = &wake;
      co_await wake.async_wait(kUseTuple);
      wake_ = nullptr;
    }
    co_return std::move(fill_);
  }

 private:
  std::shared_ptr<LoopGate> gate_;
  asio::any_io_executor ex_;
  bool finished_ = false;
  std::function<void(Response&)> fill_;
  asio::steady_timer* wake_ = nullptr;  // while Wait sleeps
};

// A request's deferred replies and its context that ends when the client goes away.
class RequestDeferrer : public ReplyDeferrer {
 public:
  RequestDeferrer(Request& req, base::ContextPtr parent, std::shared_ptr<LoopGate> gate, asio::any_io_executor ex)
      : req_(req), parent_(std::move(parent)), gate_(std::move(gate)), ex_(std::move(ex)) {}
  ~RequestDeferrer() override {
    if (cancel_) cancel_();  // lets go of the parent
  }

  ReplyCompletion Defer() override {
    (void)Cancel();
    pending_ = std::make_shared<PendingReply>(gate_, ex_);
    return ReplyCompletion(pending_);
  }
  // Gives the request a context of its own (once) and returns its cancel.
  base::CancelFunc Cancel() {
    if (!cancel_) std::tie(req_.ctx, cancel_) = base::Context::WithCancel(parent_);
    return cancel_;
  }
  // The reply deferred last.
  std::shared_ptr<PendingReply> TakePending() { return std::exchange(pending_, nullptr); }

 private:
  Request& req_;
  base::ContextPtr parent_;
  std::shared_ptr<LoopGate> gate_;
  asio::any_io_executor ex_;
  base::CancelFunc cancel_;
  std::shared_ptr<PendingReply> pending_;
};

// Aborts the connections closed for room on a thread of its own, so that the accepting step
// pays no more for the room than a hand-over: an abort sends the client its end of the
// connection, which on loopback runs the client's side of it in the same call and wakes the
// connection's loop. The accepting step hands them over in small batches and wakes the thread
// only when it waits.
class Closer {
 public:
  Closer() : thread_([this] { Work(); }) {}
  ~Closer() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
      cv_.notify_one();
    }
    thread_.join();
  }
  Closer(const Closer&) = delete;
  Closer& operator=(const Closer&) = delete;

  void Add(std::vector<std::shared_ptr<Conn>>& conns) {
    if (conns.empty()) return;
    std::lock_guard lock(mu_);
    for (auto& c : conns) queue_.push_back(std::move(c));
    conns.clear();
    if (waiting_) cv_.notify_one();
  }

 private:
  void Work() {
    std::vector<std::shared_ptr<Conn>> batch;
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        if (stop_) return;
        waiting_ = true;
        cv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
        waiting_ = false;
        continue;
      }
      batch.swap(queue_);
      lock.unlock();
      for (auto& c : batch) c->AbortLocked();
      batch.clear();  // the last references of sessions that have ended go here
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<Conn>> queue_;  // guarded by mu_
  bool waiting_ = false;
  bool stop_ = false;
  std::thread thread_;
};

struct Listener::Impl : std::enable_shared_from_this<Impl> {
  std::vector<std::unique_ptr<asio::io_context>> loops;
  // The accepting step's own loop, so that no connection's work delays the next admission.
  std::unique_ptr<asio::io_context> accept_loop;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::unique_ptr<asio::ssl::context> tls;
  RequestHandler handler;
  std::function<bool(const Request&)> blocking;
  base::ContextPtr ctx;
  ListenLimits limits;
  std::unique_ptr<BodyBudget> budget;
  std::shared_ptr<LoopGate> gate = std::make_shared<LoopGate>();
  uint16_t port = 0;
  std::string host;            // the bound address ("::" with both_families for kEveryAddress)
  bool both_families = false;  // an IPv6 socket that takes IPv4 clients too

  std::unique_ptr<Connections> conns;

  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  bool running = false;
  BlockingThreads blocking_threads;
  size_t next_loop = 0;  // used by the accepting step only
  base::Error accept_error;
  // The connections closed for room by the accepting step, not yet handed to the closer; used
  // by the accepting step only.
  std::vector<std::shared_ptr<Conn>> gone;
  std::unique_ptr<Closer> closer;  // while Run runs

  // Takes the connections the kernel holds, until Shutdown. Runs on accept_loop.
  awaitable<void> Accept();
  // Admits a connection accepted and gives it to the next loop in turn, which starts its
  // session. The socket's registration with the loop and its options are the loop's work, and
  // a loop is handed its new connections a few at once (the rest at the end of each round of
  // accepts), so that the accepting step takes the next connection sooner and wakes a loop that
  // sleeps once for several.
  void Start(int fd, const sockaddr_storage& peer, socklen_t peer_size, const tcp& protocol);
  // Hands loop i the connections admitted for it.
  void PostArrivals(size_t i, const tcp& protocol);
  struct Arrival {
    Descriptor fd;
    std::shared_ptr<Conn> conn;
    std::string remote;
  };
  std::vector<std::vector<Arrival>> arrivals;  // for each loop; used by the accepting step only
  template <class Stream>
  awaitable<void> Session(Stream stream, std::shared_ptr<Conn> conn, std::string remote);
  // Runs the handler on the loop or on a thread of its own; false when it threw (reported).
  awaitable<bool> RunHandler(Request& req, Response& res, RequestDeferrer& deferrer,
                             const std::shared_ptr<Conn>& conn, int fd, bool on_loop);
  // Where the connections ended for a fault of a client or a handler are reported.
  std::function<void(std::string_view remote, std::string_view what)> report;
  void Report(std::string_view remote, std::string_view what) const;
  static std::string Describe(std::exception_ptr e);
  // Runs a loop until it stops, going on past a step that throws.
  void RunLoop(asio::io_context& loop);
  // The completion of a session: reports an exception that ended it.
  auto Ended() {
    return [this](std::exception_ptr e) {
      if (e) Report("", "connection ended: " + Describe(std::move(e)));
    };
  }
  // Runs fn on a thread of its own while the loop serves other connections.
  awaitable<void> OnThread(std::function<void()> fn, const std::shared_ptr<Conn>& conn, int fd,
                           base::CancelFunc cancel);
  // Whether the first completion of a deferred reply is the rest of a handler after its body
  // was read on the loop, and where it runs.
  enum class AfterBody { kNo, kOnLoop, kOnThread };
  // Waits for the completions of a deferred reply and runs them; false when the reply was
  // abandoned.
  awaitable<bool> AwaitDeferred(Response& res, RequestDeferrer& deferrer, const std::shared_ptr<Conn>& conn,
                                int fd, AfterBody after_body);
  void DropLoops();
};

namespace {

Request Convert(RequestParser& parser, const std::string& remote, bool tls) {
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
  req.tls = tls;
  return req;
}

// The reply's status line and header fields in out, a Date among them.
template <class Body>
void RenderHeader(const Response& res, unsigned version, bhttp::response<Body>& out) {
  out = {};
  out.result(static_cast<unsigned>(res.status));
  out.version(version);
  for (const auto& [k, v] : res.headers.fields()) out.insert(k, v);
  if (!res.headers.Has("Date")) out.set(bhttp::field::date, DateHeader());
}

// The reply in out: a held body moved there, a borrowed one pointed at.
template <class Body>
void Render(Response& res, unsigned version, bool head, bool keep, bhttp::response<Body>& out) {
  RenderHeader(res, version, out);
  if (head) {
    if (!res.headers.Has("Content-Length") && res.status != 204 && res.status != 304)
      out.content_length(res.Body().size());
  } else {
    if constexpr (std::is_same_v<Body, bhttp::string_body>) {
      out.body() = std::move(res.body);
    } else {
      out.body() = {res.borrowed_body.data(), res.borrowed_body.size()};
    }
    out.prepare_payload();
  }
  out.keep_alive(keep);
}

// Render, or false (out unusable) when the reply cannot be written: a field of the handler's
// longer than a field can be.
template <class Body>
bool TryRender(Response& res, unsigned version, bool head, bool keep, bhttp::response<Body>& out) {
  try {
    Render(res, version, head, keep, out);
    return true;
  } catch (const std::length_error&) {
    return false;
  }
}

constexpr const char* kInternalErrorText = "internal server error\n";

// The listener's own answer to a request it ends the connection for: a short text.
void Refusal(bhttp::response<bhttp::string_body>& out, bhttp::status status, std::string_view text) {
  out = {status, 11};
  out.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  out.set(bhttp::field::date, DateHeader());
  out.body() = std::string(text);
  out.prepare_payload();
  out.keep_alive(false);
}

// The reply to a request whose handler failed.
Response InternalError() {
  Response res;
  res.status = 500;
  res.headers.Set("Content-Type", "text/plain; charset=utf-8");
  res.body = kInternalErrorText;
  return res;
}

// A reply whose borrowed body also lies in a file, on a plain connection: the header, then the
// body straight from the file (sendfile), without copying it through this process, waiting for
// room in the socket as needed. The header goes with MSG_MORE, to leave with the body's start.
// Runs on a loop's thread, where SIGPIPE is blocked (sendfile takes no MSG_NOSIGNAL).
awaitable<boost::system::error_code> SendFromFile(tcp::socket& sock, const Response& res, unsigned version,
                                                  bool keep, bool& made_non_blocking) {
  bhttp::response<bhttp::empty_body> out;
  RenderHeader(res, version, out);
  out.content_length(res.borrowed_body.size());
  out.keep_alive(keep);
  std::ostringstream header_text;
  header_text << out.base();
  const std::string header = std::move(header_text).str();

  const int fd = sock.native_handle();
  // The socket is non-blocking once the loop has read from it; made so here in any case, once.
  if (!made_non_blocking) {
    if (const int flags = ::fcntl(fd, F_GETFL); flags >= 0 && (flags & O_NONBLOCK) == 0) {
      ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    }
    made_non_blocking = true;
  }
  size_t header_sent = 0;
  off_t offset = static_cast<off_t>(res.borrowed_file.offset);
  size_t left = res.borrowed_body.size();
  while (header_sent < header.size() || left > 0) {
    ssize_t n;
    int err = 0;
    if (header_sent < header.size()) {
      n = ::send(fd, header.data() + header_sent, header.size() - header_sent,
                 MSG_NOSIGNAL | (left > 0 ? MSG_MORE : 0));
      if (n < 0) err = errno;
      if (n > 0) header_sent += static_cast<size_t>(n);
    } else {
      n = ::sendfile(fd, res.borrowed_file.fd, &offset, left);
      if (n < 0) err = errno;
      if (n > 0) left -= static_cast<size_t>(n);
    }
    if (n > 0 || err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      auto [wait_ec] = co_await sock.async_wait(tcp::socket::wait_write, kUseTuple);
      if (wait_ec) co_return wait_ec;
      continue;
    }
    // Nothing sent and no error: the file ends before the body does.
    co_return boost::system::error_code(err != 0 ? err : EIO, boost::system::system_category());
  }
  co_return boost::system::error_code();
}

}  // namespace

void Listener::Impl::RunLoop(asio::io_context& loop) {
  for (;;) {
    try {
      loop.run();
      return;
    } catch (...) {
      // A step that threw past every session's own catch ends that step only; the loop goes on.
      Report("", "event loop step failed: " + Describe(std::current_exception()));
    }
  }
}

void Listener::Impl::Report(std::string_view remote, std::string_view what) const {
  if (report) report(remote, what);
}

std::string Listener::Impl::Describe(std::exception_ptr e) {
  try {
    std::rethrow_exception(std::move(e));
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "an exception of unknown type";
  }
}

awaitable<bool> Listener::Impl::RunHandler(Request& req, Response& res, RequestDeferrer& deferrer,
                                           const std::shared_ptr<Conn>& conn, int fd, bool on_loop) {
  bool ok = true;
  auto run = [this, &req, &res, &ok] {
    try {
      handler(req, res);
    } catch (...) {
      ok = false;
      Report(req.remote_addr, "request handler failed: " + Describe(std::current_exception()));
    }
  };
  if (on_loop) {
    run();
  } else {
    co_await OnThread(run, conn, fd, deferrer.Cancel());
  }
  co_return ok;
}

awaitable<void> Listener::Impl::OnThread(std::function<void()> fn, const std::shared_ptr<Conn>& conn, int fd,
                                         base::CancelFunc cancel) {
  // The loop serves other connections while the handler waits; the handler's own streamed
  // writes go straight to this connection, whose loop step is suspended meanwhile.
  auto self = shared_from_this();
  // A timer that never fires on its own wakes this step when the thread has finished.
  auto ex = co_await asio::this_coro::executor;
  auto finished = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
  auto watch = std::make_shared<ClientWatch>(ex, fd, conn, std::move(cancel));
  watch->Start();
  self->blocking_threads.Run([self, fn = std::move(fn), ex, finished, watch] {
    try {
      fn();
    } catch (...) {  // fn reports its own failures; this one ends no more than its request
      self->Report("", "request step failed: " + Describe(std::current_exception()));
    }
    asio::post(ex, [finished, watch] {
      watch->Stop();
      finished->cancel();
    });
  });
  co_await finished->async_wait(kUseTuple);
}

awaitable<bool> Listener::Impl::AwaitDeferred(Response& res, RequestDeferrer& deferrer,
                                              const std::shared_ptr<Conn>& conn, int fd, AfterBody after_body) {
  while (res.deferred) {
    auto pending = deferrer.TakePending();
    if (!pending) co_return false;
    auto watch = std::make_shared<ClientWatch>(co_await asio::this_coro::executor, fd, conn, deferrer.Cancel());
    watch->Start();
    auto fill = co_await pending->Wait();
    watch->Stop();
    res.deferred = false;
    if (!fill) co_return false;
    // The rest of a handler after its body was read goes on as the handler began: it may
    // stream, and one that may wait long runs on a thread of its own.
    AfterBody step = std::exchange(after_body, AfterBody::kNo);
    if (step == AfterBody::kNo) res.stream = nullptr;  // a deferred reply is not streamed
    bool ok = true;
    auto run = [this, &fill, &res, &ok] {
      try {
        fill(res);
      } catch (...) {
        ok = false;
        Report("", "deferred reply failed: " + Describe(std::current_exception()));
      }
    };
    if (step == AfterBody::kOnThread) {
      co_await OnThread(run, conn, fd, deferrer.Cancel());
    } else {
      run();
    }
    if (!ok) co_return false;
  }
  co_return true;
}

namespace {

// Whether a request's header failed to parse (rather than ended early or was cut off).
bool IsMalformed(const boost::system::error_code& ec) {
  if (ec.category() != bhttp::make_error_code(bhttp::error::bad_value).category()) return false;
  switch (static_cast<bhttp::error>(ec.value())) {
    case bhttp::error::bad_line_ending:
    case bhttp::error::bad_method:
    case bhttp::error::bad_target:
    case bhttp::error::bad_version:
    case bhttp::error::bad_field:
    case bhttp::error::bad_value:
    case bhttp::error::bad_content_length:
    case bhttp::error::bad_transfer_encoding:
    case bhttp::error::bad_obs_fold:
    case bhttp::error::multiple_content_length:
      return true;
    default:
      return false;
  }
}

// The bytes of a body read into its connection's buffer on the loop before the handler runs, at
// most: no more than the routes anyone may call take anyway, so that holding them before the
// route's checks gives a client nothing new.
constexpr uint64_t kReadAheadBytes = kPublicBodyBytes;

// Whether the body still to come is read ahead: one of a declared length of at most
// kReadAheadBytes whose client does not wait to be told to send it.
bool ReadsAhead(const RequestParser& parser) {
  return !parser.chunked() && parser.content_length() && *parser.content_length() <= kReadAheadBytes &&
         !parser.get().count(bhttp::field::expect);
}

// Reads into the buffer until it holds length bytes, each read waiting at most until the pace's
// deadline (late then), the connection waiting for its client meanwhile.
template <class Stream>
awaitable<boost::system::error_code> ReadAhead(Stream& stream, tcp::socket& sock, beast::flat_buffer& buffer,
                                               size_t length, StepTimer& timer, Connections& conns,
                                               Conn& conn, const ListenLimits& limits, bool& late) {
  BodyPace pace(limits);
  auto cancel = [&sock, &late] {
    late = true;
    boost::system::error_code ignored;
    sock.cancel(ignored);
  };
  conns.Waiting(conn, true);
  boost::system::error_code ec;
  while (!ec && buffer.size() < length) {
    timer.ArmUntil(pace.Deadline(), cancel);
    size_t n = 0;
    std::tie(ec, n) = co_await stream.async_read_some(buffer.prepare(length - buffer.size()), kUseTuple);
    buffer.commit(n);
    pace.Got(n);
    if (n > 0) conns.Waiting(conn, true);
  }
  conns.Waiting(conn, false);
  timer.Disarm();
  co_return ec;
}

// After a reply to a request whose body was left unread: stops sending, then reads and drops
// what the client still sends for a short while, so that closing does not reset the
// connection before the client has read the reply.
awaitable<void> Linger(tcp::socket& sock, const std::shared_ptr<Conn>& conn) {
  boost::system::error_code ec;
  sock.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  StepTimer timer(co_await asio::this_coro::executor, conn);
  timer.Arm(kLingerTime);
  std::array<char, 16384> sink;
  for (size_t dropped = 0; dropped < kLingerBytes;) {
    auto [read_ec, n] = co_await sock.async_read_some(asio::buffer(sink), kUseTuple);
    if (read_ec) break;
    dropped += n;
  }
}

}  // namespace

template <class Stream>
awaitable<void> Listener::Impl::Session(Stream stream, std::shared_ptr<Conn> conn, std::string remote) {
  auto forget = [this, conn] { conns->Forget(*conn); };
  auto& sock = beast::get_lowest_layer(stream);
  StepTimer timer(co_await asio::this_coro::executor, conn);
  // The first request's header must be in within the header limit of the connection's start,
  // the TLS handshake included.
  timer.Arm(limits.header_timeout);
  if constexpr (!std::is_same_v<Stream, tcp::socket>) {
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kUseTuple);
    if (ec) {
      forget();
      co_return;
    }
  }
  beast::flat_buffer buffer;
  bhttp::response<bhttp::string_body> out;
  bhttp::response<bhttp::span_body<const char>> borrowed_out;
  bool made_non_blocking = false;  // for replies sent from a file
  bool body_left = false;
  // Whatever fails on the way (the reader beneath, a reply that cannot be made) ends this
  // connection only.
  try {
    for (bool first = true;; first = false) {
      if (!conns->Idle(*conn)) break;
      if (!first) {
        if (buffer.size() == 0) {
          // The next request's first bytes, read rather than waited for: a wait for readiness
          // would change the socket's registration with the loop on every request.
          timer.Arm(limits.idle_timeout);
          auto [ec, n] = co_await stream.async_read_some(buffer.prepare(kFirstReadBytes), kUseTuple);
          if (ec) break;
          buffer.commit(n);
        }
        timer.Arm(limits.header_timeout);
      }
      RequestParser parser;
      parser.body_limit(boost::none);  // the route's limit applies when the body is read
      parser.header_limit(kMaxHeaderBytes);
      auto [ec, n] = co_await bhttp::async_read_header(stream, buffer, parser, kUseTuple);
      timer.Disarm();
      conns->Busy(*conn);
      if (ec == bhttp::error::header_limit || ec == FieldTooLarge() || IsMalformed(ec)) {
        // The connection ends after this answer: where the next request would start is unknown.
        bhttp::response<bhttp::string_body> refusal;
        if (ec == bhttp::error::header_limit) {
          Refusal(refusal, bhttp::status::payload_too_large, "request too large\n");
        } else if (ec == FieldTooLarge()) {
          Refusal(refusal, bhttp::status::request_header_fields_too_large, "request header fields too large\n");
        } else {
          Refusal(refusal, bhttp::status::bad_request, "malformed request\n");
        }
        timer.Arm(limits.body_timeout);
        std::tie(ec, n) = co_await bhttp::async_write(stream, refusal, kUseTuple);
        timer.Disarm();
        body_left = !ec;  // whatever the client sends on is read and dropped for a while
        break;
      }
      if (ec) break;

      unsigned version = parser.get().version();
      bool head = parser.get().method() == bhttp::verb::head;
      bool keep = parser.get().keep_alive();
      bool has_body = !parser.is_done();
      // A body already in the buffer is read without waiting. A small one still to come is read
      // into the buffer on the loop first, so that its handler starts with it whole and no thread
      // waits for a client that sends it slowly; a larger one is read on the loop once the route's
      // checks have passed (ReadLater). A handler that does not wait long runs on the loop either
      // way and takes no thread.
      bool body_buffered = !has_body || (!parser.chunked() && parser.content_length() &&
                                         *parser.content_length() <= buffer.size() &&
                                         !parser.get().count(bhttp::field::expect));
      Request req = Convert(parser, remote, tls != nullptr);
      bool may_block = !blocking || blocking(req);
      LazyBody<Stream> lazy(stream, buffer, parser, *budget, *conns, *conn, limits, !body_buffered);
      bool ahead_failed = false;  // then the handler only answers the failure, on the loop
      if (!body_buffered && ReadsAhead(parser) && lazy.Reserve(*parser.content_length())) {
        bool late = false;
        const auto length = static_cast<size_t>(*parser.content_length());
        ec = co_await ReadAhead(stream, sock, buffer, length, timer, *conns, *conn, limits, late);
        if (ec && conns->ClosedForRoom(*conn)) break;
        if (ec) {
          lazy.Failed(ec, late);
          ahead_failed = true;
        } else {
          lazy.Buffered();
          body_buffered = true;
        }
      }
      bool on_loop = !may_block || ahead_failed;
      if (has_body) req.body_source = &lazy;
      Response res;
      ChunkedBody<Stream> body(stream, version);
      res.stream = &body;
      RequestDeferrer deferrer(req, ctx, gate, co_await asio::this_coro::executor);
      res.deferrer = &deferrer;
      const bool handled = co_await RunHandler(req, res, deferrer, conn, sock.native_handle(), on_loop);
      if (!handled) {
        // A handler that threw: its connection ends, with a 500 when nothing of a reply has gone.
        if (res.streamed || body.Begun()) break;
        res = InternalError();
        keep = false;
      }
      AfterBody after_body = AfterBody::kNo;
      if (handled && lazy.Pending()) {
        // The handler has passed the route's checks and deferred its reply for the body, which
        // comes in on the loop.
        // The rest of a handler whose body did not come (too slow, too large, or its connection
        // closed for room) is only the error's reply, which takes no thread.
        const bool came = co_await lazy.ReadPending(timer, sock);
        after_body = may_block && came ? AfterBody::kOnThread : AfterBody::kOnLoop;
      }
      if (res.deferred && !co_await AwaitDeferred(res, deferrer, conn, sock.native_handle(), after_body)) break;
      if (conns->Closing(*conn)) keep = false;
      // A body the handler did not read (a refused request) is not read now: the connection
      // ends after the reply.
      body_left = !parser.is_done();
      if (body_left) keep = false;
      if (res.streamed) {
        if (!body.Finish() || !keep) break;
        continue;
      }
      timer.Arm(limits.body_timeout);  // a client that does not read its reply lets it go
      bool sent = false;  // from the file that holds the body, on a plain connection
      if constexpr (std::is_same_v<Stream, tcp::socket>) {
        if (!head && res.borrowed_body.data() != nullptr && res.borrowed_file.fd >= 0) {
          ec = co_await SendFromFile(stream, res, version, keep, made_non_blocking);
          sent = true;
        }
      }
      bool rendered = sent;
      if (!sent && res.borrowed_body.data() != nullptr) {
        rendered = TryRender(res, version, head, keep, borrowed_out);
        if (rendered) std::tie(ec, n) = co_await bhttp::async_write(stream, borrowed_out, kUseTuple);
      } else if (!sent) {
        rendered = TryRender(res, version, head, keep, out);
        if (rendered) std::tie(ec, n) = co_await bhttp::async_write(stream, out, kUseTuple);
      }
      if (!rendered) {
        // A reply that cannot be written (a header field longer than a field can be): a 500 in
        // its place, and the connection ends.
        Report(remote, "reply not sent: one of its header fields is longer than a field can be");
        keep = false;
        Refusal(out, bhttp::status::internal_server_error, kInternalErrorText);
        std::tie(ec, n) = co_await bhttp::async_write(stream, out, kUseTuple);
      }
      timer.Disarm();
      if (ec) body_left = false;
      if (ec || !keep) break;
    }
  } catch (...) {
    Report(remote, "connection ended: " + Describe(std::current_exception()));
    body_left = false;
  }
  if (body_left) co_await Linger(sock, conn);
  {
    std::lock_guard lock(conn->mu);
    conn->fd = -1;
  }
  boost::system::error_code ignored;
  sock.shutdown(tcp::socket::shutdown_both, ignored);
  sock.close(ignored);
  forget();
}

awaitable<void> Listener::Impl::Accept() {
  auto self = shared_from_this();
  const int listening = acceptor->native_handle();
  const auto protocol = acceptor->local_endpoint().protocol();
  for (;;) {
    // Every connection the kernel holds for us is taken before the next wait, each at the cost
    // of an accept and its admission: a connection that arrives behind a flood waits for the
    // flood's connections ahead of it in the kernel's queue, and for nothing else.
    int err = 0;
    for (;;) {
      sockaddr_storage peer{};
      socklen_t peer_size = sizeof peer;
      const int fd = ::accept4(listening, reinterpret_cast<sockaddr*>(&peer), &peer_size, SOCK_CLOEXEC);
      if (fd < 0) {
        err = errno;
        break;
      }
      Start(fd, peer, peer_size, protocol);
      if (gone.size() >= kGoneBatch) closer->Add(gone);
    }
    for (size_t i = 0; i < loops.size(); ++i) PostArrivals(i, protocol);
    closer->Add(gone);
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) {
      {
        std::lock_guard lock(mu);
        if (stopping) co_return;
      }
      // Running out of descriptors or a connection reset before accept passes; try again. The
      // process's own descriptors come back as the loops close the connections closed for
      // room, soon: the pause is short.
      if (err == EMFILE || err == ENFILE || err == ECONNABORTED || err == ENOBUFS || err == ENOMEM) {
        asio::steady_timer pause(co_await asio::this_coro::executor,
                                 std::chrono::milliseconds(err == EMFILE ? 1 : 10));
        co_await pause.async_wait(kUseTuple);
        continue;
      }
      std::lock_guard lock(mu);
      accept_error = FromBoost(boost::system::error_code(err, boost::system::system_category()), "accept");
      stopping = true;
      cv.notify_all();
      co_return;
    }
    auto [ec] = co_await acceptor->async_wait(tcp::acceptor::wait_read, kUseTuple);
    {
      std::lock_guard lock(mu);
      if (stopping) co_return;
    }
    if (ec) {
      std::lock_guard lock(mu);
      accept_error = FromBoost(ec, "accept");
      stopping = true;
      cv.notify_all();
      co_return;
    }
  }
}

void Listener::Impl::Start(int fd, const sockaddr_storage& peer, socklen_t peer_size, const tcp& protocol) {
  auto conn = std::make_shared<Conn>();
  std::string remote;
  tcp::endpoint ep;
  if (peer_size <= ep.capacity()) {
    std::memcpy(ep.data(), &peer, peer_size);
    ep.resize(peer_size);
    // A client of IPv4 on the socket of both families comes as an IPv4-mapped IPv6 address:
    // it is named as IPv4, as the allow-lists and login tokens know it.
    const auto address = ep.address();
    conn->address = address.is_v6() && address.to_v6().is_v4_mapped()
                        ? asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string()
                        : address.to_string();
    conn->share = Share(ep.address());
    remote = JoinHostPort(conn->address, ep.port());
  }
  conn->fd = fd;
  std::shared_ptr<Conn> room;
  if (!conns->Admit(conn, room)) {
    ::close(fd);  // every connection is busy with a request, or its address has its share
    return;
  }
  if (room) gone.push_back(std::move(room));
  const size_t i = next_loop++ % loops.size();
  arrivals[i].push_back({Descriptor(fd), std::move(conn), std::move(remote)});
  if (arrivals[i].size() >= kArrivalBatch) PostArrivals(i, protocol);
}

void Listener::Impl::PostArrivals(size_t i, const tcp& protocol) {
  if (arrivals[i].empty()) return;
  auto& loop = *loops[i];
  asio::post(loop, [this, &loop, batch = std::move(arrivals[i]), protocol]() mutable {
    for (Arrival& a : batch) {
      const int fd = std::exchange(a.fd.fd, -1);
      const int on = 1;
      (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);  // a reply's last bytes go at once
      tcp::socket sock(loop);
      boost::system::error_code ec;
      sock.assign(protocol, fd, ec);
      if (ec) {
        {
          std::lock_guard lock(a.conn->mu);
          a.conn->fd = -1;
        }
        ::close(fd);
        conns->Forget(*a.conn);
        continue;
      }
      if (tls) {
        beast::ssl_stream<tcp::socket> stream(std::move(sock), *tls);
        asio::co_spawn(loop, Session(std::move(stream), std::move(a.conn), std::move(a.remote)), Ended());
      } else {
        asio::co_spawn(loop, Session(std::move(sock), std::move(a.conn), std::move(a.remote)), Ended());
      }
    }
  });
  arrivals[i].clear();
}

base::Result<std::unique_ptr<Listener>> Listener::Bind(const ListenOptions& options, RequestHandler handler) {
  auto impl = std::make_shared<Impl>();
  impl->handler = std::move(handler);
  impl->blocking = options.blocking;
  impl->report = options.report;
  impl->ctx = options.ctx ? options.ctx : base::Background();
  impl->limits = options.limits;
  impl->budget = std::make_unique<BodyBudget>(options.limits.body_bytes_in_flight);
  unsigned n = options.threads > 0 ? options.threads : DefaultLoops();
  for (unsigned i = 0; i < n; ++i) impl->loops.push_back(std::make_unique<asio::io_context>());
  impl->arrivals.resize(n);
  boost::system::error_code ec;
  // kEveryAddress: one socket for every address of IPv6 and IPv4 (IPv6 only set off), or every
  // IPv4 address where the machine has no IPv6. "::" alone stays IPv6 only.
  const bool every = options.host == kEveryAddress;
  auto addr = every ? asio::ip::address(asio::ip::address_v6::any()) : asio::ip::make_address(options.host, ec);
  if (ec) {
    return base::Fail(
        base::Errorf("listen tcp {}: invalid IP address", JoinHostPort(options.host, options.port)));
  }
  tcp::endpoint ep(addr, options.port);
  std::string where = JoinHostPort(options.host, options.port);

  if (options.tls) {
    auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                     asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                     asio::ssl::context::no_tlsv1_1 | asio::ssl::context::single_dh_use);
    SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
    // Forward-secret AEAD suites only: TLS 1.2's CBC and static-RSA suites are not offered.
    if (SSL_CTX_set_cipher_list(ctx->native_handle(), kTLS12Suites) != 1 ||
        SSL_CTX_set_ciphersuites(ctx->native_handle(), kTLS13Suites) != 1) {
      return base::Fail(base::Error("failed to set the TLS cipher suites"));
    }
    SSL_CTX_set_options(ctx->native_handle(), SSL_OP_CIPHER_SERVER_PREFERENCE);
    ctx->use_certificate_chain_file(options.cert_file, ec);
    if (ec) return base::Fail(FromBoost(ec, "failed to load certificate " + options.cert_file));
    ctx->use_private_key_file(options.key_file, asio::ssl::context::pem, ec);
    if (ec) return base::Fail(FromBoost(ec, "failed to load private key " + options.key_file));
    impl->tls = std::move(ctx);
  }

  impl->conns = std::make_unique<Connections>(impl->limits);
  impl->accept_loop = std::make_unique<asio::io_context>(1);
  impl->acceptor = std::make_unique<tcp::acceptor>(*impl->accept_loop);
  auto& acceptor = *impl->acceptor;
  acceptor.open(ep.protocol(), ec);
  if (every && ec == boost::system::errc::address_family_not_supported) {
    ec.clear();
    ep = tcp::endpoint(asio::ip::address_v4::any(), options.port);
    acceptor.open(ep.protocol(), ec);
  }
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec && ep.address().is_v6()) acceptor.set_option(asio::ip::v6_only(!every), ec);
  if (!ec) acceptor.bind(ep, ec);
  // The kernel's longest queue of connections not yet accepted. A shorter one does not shorten
  // the wait of a connection that arrives behind a flood once admission keeps up with the
  // flood, and where it does not, a connection beyond it has its SYN dropped and tries again
  // only a second later: at 1,024 descriptors, through a flood of slow bodies, a queue of 128
  // dropped 60 SYNs in two minutes and one of 512 two, for no better p99 than this one.
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) acceptor.native_non_blocking(true, ec);
  if (ec) return base::Fail(FromBoost(ec, "listen tcp " + where));
  impl->port = acceptor.local_endpoint(ec).port();
  impl->host = ep.address().to_string();
  impl->both_families = every && ep.address().is_v6();
  return std::unique_ptr<Listener>(new Listener(std::move(impl)));
}

// Suspended sessions and the accept step hold the listener's state while its loops hold them,
// so once nothing runs the loops any more they are destroyed here, which frees those steps.
// Loops that may still be run or posted to (a handler thread still working) are left alone.
void Listener::Impl::DropLoops() {
  {
    std::lock_guard lock(mu);
    if (running) return;
  }
  if (!blocking_threads.AllEnded()) return;
  {
    std::lock_guard lock(gate->mu);
    gate->open = false;
  }
  acceptor.reset();
  accept_loop.reset();
  for (auto& loop : loops) loop.reset();
  loops.clear();
}

Listener::~Listener() {
  (void)Shutdown(std::chrono::seconds(0));
  // The loops go once Run has returned and no handler thread is busy; on a busy machine that
  // can take a moment after the stop, so it is waited for a while before the loops are left to
  // the process instead.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    bool running = false;
    {
      std::lock_guard lock(impl_->mu);
      running = impl_->running;
    }
    if (!running && impl_->blocking_threads.AllEnded()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  impl_->DropLoops();
}

uint16_t Listener::port() const {
  return impl_->port;
}

std::string Listener::host() const {
  return impl_->host;
}

bool Listener::both_families() const {
  return impl_->both_families;
}

base::Status Listener::Run() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopping) return base::Ok();
    impl_->running = true;
  }
  impl_->closer = std::make_unique<Closer>();
  asio::co_spawn(*impl_->accept_loop, impl_->Accept(), asio::detached);
  std::vector<std::thread> threads;
  for (auto& l : impl_->loops) {
    threads.emplace_back([impl = impl_.get(), loop = l.get()] {
      base::NoSigPipe no_sigpipe;  // for the replies sent from a file
      auto guard = asio::make_work_guard(*loop);
      impl->RunLoop(*loop);
    });
  }
  {
    auto guard = asio::make_work_guard(*impl_->accept_loop);
    impl_->RunLoop(*impl_->accept_loop);
  }
  impl_->closer.reset();  // after the connections handed to it are aborted
  for (auto& t : threads) t.join();
  std::lock_guard lock(impl_->mu);
  impl_->running = false;
  impl_->cv.notify_all();
  if (!impl_->accept_error.ok()) return base::Fail(impl_->accept_error);
  return base::Ok();
}

base::Status Listener::Shutdown(std::chrono::steady_clock::duration limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  {
    std::lock_guard lock(impl_->mu);
    if (!impl_->stopping) {
      impl_->stopping = true;
      // Wakes the pending accept; the acceptor itself is closed with the loops.
      ::shutdown(impl_->acceptor->native_handle(), SHUT_RDWR);
    }
  }
  Connections& conns = *impl_->conns;
  conns.Close();
  bool timed_out = false;
  {
    std::unique_lock lock(conns.mu);
    while (conns.CloseIdleLocked(false)) {
      if (std::chrono::steady_clock::now() >= deadline) {
        (void)conns.CloseIdleLocked(true);
        timed_out = true;
        break;
      }
      conns.cv.wait_until(lock,
                          std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(200)));
    }
  }
  std::unique_lock lock(impl_->mu);
  // Handlers still running end on their own once they touch their closed connection; the
  // loops stop without waiting for them.
  impl_->accept_loop->stop();
  for (auto& loop : impl_->loops) loop->stop();
  if (impl_->running) {
    impl_->cv.wait_until(
        lock, std::max(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(500)),
        [&] { return !impl_->running; });
  }
  lock.unlock();
  impl_->blocking_threads.JoinEnded(timed_out);
  if (timed_out) return base::Fail(ErrShutdownTimeout);
  return base::Ok();
}

}  // namespace movrit::server::web
