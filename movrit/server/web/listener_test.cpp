#include "movrit/server/web/listener.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/testing/http_client.h"
#include "movrit/server/web/router.h"

namespace movrit::server::web {
namespace {

struct Running {
  std::unique_ptr<Listener> listener;
  std::thread thread;
  base::Status result;
  void Start() {
    thread = std::thread([this] { result = listener->Run(); });
  }
  ~Running() {
    if (listener) (void)listener->Shutdown(std::chrono::seconds(1));
    if (thread.joinable()) thread.join();
  }
};

std::string Exchange(int fd, const std::string& request) {
  EXPECT_EQ(::send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  std::string got;
  char buf[4096];
  while (got.find("\r\n\r\n") == std::string::npos || got.size() < got.find("\r\n\r\n") + 6) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, n);
  }
  return got;
}

int Connect(uint16_t port) {
  int fd = testing::ConnectLoopback(port);
  EXPECT_GE(fd, 0);
  return fd;
}

TEST(Listener, KeepAliveServesSeveralRequestsOnOneConnection) {
  std::atomic<int> calls = 0;
  auto l = Listener::Bind({"127.0.0.1", 0}, [&](Request& req, Response& res) {
    ++calls;
    res.body = "hello " + req.path + " from " + req.remote_addr.substr(0, 10);
  });
  ASSERT_TRUE(l) << l.error().message();
  Running run{std::move(*l)};
  run.Start();
  int fd = Connect(run.listener->port());
  std::string first = Exchange(fd, "GET /a HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string second = Exchange(fd, "GET /b HTTP/1.1\r\nHost: x\r\n\r\n");
  ::close(fd);
  EXPECT_NE(first.find("HTTP/1.1 200 OK"), std::string::npos);
  EXPECT_NE(first.find("hello /a from 127.0.0.1:"), std::string::npos);
  EXPECT_NE(second.find("hello /b"), std::string::npos);
  EXPECT_EQ(calls.load(), 2);
}

// A borrowed body that also lies in a file goes out from the file, whole and in order even when
// the client reads slowly (the socket fills and the send waits), from its offset, with the
// header alone for HEAD. A client that leaves in the middle of such a body ends only its own
// connection (the send raises no SIGPIPE that would end the process).
TEST(Listener, BodiesThatLieInAFileAreSentFromIt) {
  std::string bytes(8 << 20, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  const int file = ::memfd_create("listener-test", MFD_CLOEXEC);
  ASSERT_GE(file, 0);
  ASSERT_EQ(::write(file, "skip", 4), 4);
  ASSERT_EQ(::write(file, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  auto l = Listener::Bind({"127.0.0.1", 0}, [&](Request& req, Response& res) {
    Ctx c(req, res);
    c.BorrowedBlob(200, "application/octet-stream", bytes, nullptr, BodyFile{file, 4});
  });
  ASSERT_TRUE(l) << l.error().message();
  Running run{std::move(*l)};
  run.Start();
  const uint16_t port = run.listener->port();

  auto read_reply = [](int fd, size_t body_size, bool slow) {
    std::string got;
    std::vector<char> buf(64 << 10);
    for (;;) {
      size_t head_end = got.find("\r\n\r\n");
      if (head_end != std::string::npos && got.size() >= head_end + 4 + body_size) break;
      if (slow && got.size() < (1 << 20)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      ssize_t n = ::recv(fd, buf.data(), slow ? 4096 : buf.size(), 0);
      if (n <= 0) break;
      got.append(buf.data(), static_cast<size_t>(n));
    }
    return got;
  };
  int fd = Connect(port);
  for (bool slow : {true, false}) {
    SCOPED_TRACE(slow ? "slow reader" : "fast reader");
    const std::string req = "GET /f HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_EQ(::send(fd, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
    std::string got = read_reply(fd, bytes.size(), slow);
    size_t head_end = got.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos);
    EXPECT_NE(got.find("HTTP/1.1 200 OK"), std::string::npos);
    EXPECT_NE(got.substr(0, head_end).find("Content-Length: " + std::to_string(bytes.size())), std::string::npos);
    ASSERT_EQ(got.size(), head_end + 4 + bytes.size());
    EXPECT_TRUE(got.compare(head_end + 4, bytes.size(), bytes) == 0);
  }
  // HEAD on the same connection: the header with the body's length, and no body.
  const std::string head_req = "HEAD /f HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(fd, head_req.data(), head_req.size(), 0), static_cast<ssize_t>(head_req.size()));
  std::string head = read_reply(fd, 0, false);
  EXPECT_NE(head.find("Content-Length: " + std::to_string(bytes.size())), std::string::npos);
  EXPECT_EQ(head.size(), head.find("\r\n\r\n") + 4);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  char extra;
  EXPECT_EQ(::recv(fd, &extra, 1, MSG_DONTWAIT), -1) << "a body after the header of a HEAD reply";
  ::close(fd);

  // Clients that leave with most of the body unread, their connections reset.
  for (int i = 0; i < 3; ++i) {
    int gone = Connect(port);
    const std::string req = "GET /f HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_EQ(::send(gone, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
    char some[4096];
    ASSERT_GT(::recv(gone, some, sizeof some, 0), 0);
    linger reset{1, 0};
    ::setsockopt(gone, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(gone);
  }
  int after = Connect(port);
  const std::string req = "GET /f HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(after, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
  std::string got = read_reply(after, bytes.size(), false);
  EXPECT_EQ(got.size(), got.find("\r\n\r\n") + 4 + bytes.size());
  ::close(after);
  ::close(file);
}

TEST(Listener, StreamedRepliesGoOutPieceByPiece) {
  std::latch first_piece_seen(1);
  auto l = Listener::Bind({"127.0.0.1", 0}, [&](Request& req, Response& res) {
    Ctx c(req, res);
    if (req.path != "/events") {
      c.Text(200, "plain");
      return;
    }
    res.headers.Set("Cache-Control", "no-cache");
    ASSERT_TRUE(c.StartStream(200, "text/event-stream"));
    ASSERT_TRUE(c.WriteStream("data: one\n\n"));
    first_piece_seen.wait();  // the client has the first piece before the handler ends
    ASSERT_TRUE(c.WriteStream("data: two\n\n"));
  });
  ASSERT_TRUE(l);
  Running run{std::move(*l)};
  run.Start();
  int fd = Connect(run.listener->port());
  std::string req = "GET /events HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(fd, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
  std::string got;
  char buf[4096];
  while (got.find("data: one") == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    got.append(buf, n);
  }
  EXPECT_NE(got.find("Transfer-Encoding: chunked"), std::string::npos);
  EXPECT_NE(got.find("Content-Type: text/event-stream"), std::string::npos);
  EXPECT_NE(got.find("Cache-Control: no-cache"), std::string::npos);
  first_piece_seen.count_down();
  while (got.find("\r\n0\r\n\r\n") == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    got.append(buf, n);
  }
  EXPECT_NE(got.find("data: two"), std::string::npos);
  // The connection goes on after the stream.
  EXPECT_NE(Exchange(fd, "GET /plain HTTP/1.1\r\nHost: x\r\n\r\n").find("plain"), std::string::npos);
  ::close(fd);
}

TEST(Listener, BindFailuresAreReportedAtOnce) {
  auto first = Listener::Bind({"127.0.0.1", 0}, [](Request&, Response&) {});
  ASSERT_TRUE(first);
  auto again = Listener::Bind({"127.0.0.1", (*first)->port()}, [](Request&, Response&) {});
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().message().find("listen tcp 127.0.0.1:"), std::string::npos)
      << again.error().message();
  auto bad = Listener::Bind({"not-an-ip", 80}, [](Request&, Response&) {});
  ASSERT_FALSE(bad);
  auto tls = Listener::Bind({"127.0.0.1", 0, true, "/nonexistent.pem", "/nonexistent.key"},
                            [](Request&, Response&) {});
  ASSERT_FALSE(tls);
}

TEST(Listener, JoinHostPortBracketsIPv6) {
  EXPECT_EQ(JoinHostPort("127.0.0.1", 44399), "127.0.0.1:44399");
  EXPECT_EQ(JoinHostPort("::1", 44399), "[::1]:44399");
}

TEST(Listener, ShutdownClosesIdleConnectionsAndWaitsForBusyOnes) {
  std::latch entered(1);
  std::atomic<bool> release = false;
  auto l = Listener::Bind({"127.0.0.1", 0}, [&](Request& req, Response& res) {
    if (req.path == "/slow") {
      entered.count_down();
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    res.body = "done";
  });
  ASSERT_TRUE(l);
  Running run{std::move(*l)};
  run.Start();
  uint16_t port = run.listener->port();
  int idle = Connect(port);
  Exchange(idle, "GET /fast HTTP/1.1\r\nHost: x\r\n\r\n");
  testing::Reply slow;
  std::thread client([&] { slow = testing::Get("http://127.0.0.1:" + std::to_string(port) + "/slow"); });
  entered.wait();
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    release = true;
  });
  auto st = run.listener->Shutdown(std::chrono::seconds(5));
  EXPECT_TRUE(st);
  client.join();
  releaser.join();
  EXPECT_EQ(slow.status, 200);
  EXPECT_EQ(slow.body, "done");
  char c;
  EXPECT_EQ(::recv(idle, &c, 1, 0), 0);  // the idle connection was closed
  ::close(idle);
  run.thread.join();
  EXPECT_TRUE(run.result);
}

TEST(Listener, ShutdownGivesUpAfterItsLimit) {
  std::latch entered(1);
  std::atomic<bool> release = false;
  auto l = Listener::Bind({"127.0.0.1", 0}, [&](Request&, Response& res) {
    entered.count_down();
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    res.body = "late";
  });
  ASSERT_TRUE(l);
  Running run{std::move(*l)};
  run.Start();
  std::thread client([&] { testing::Get("http://127.0.0.1:" + std::to_string(run.listener->port()) + "/"); });
  entered.wait();
  auto st = run.listener->Shutdown(std::chrono::milliseconds(300));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrShutdownTimeout));
  release = true;
  client.join();
}

// A completion handed to another thread, as the job pool does with a start that waits.
struct Completer {
  std::mutex mu;
  std::vector<std::pair<ReplyCompletion, base::ContextPtr>> pending;
  void Add(ReplyCompletion done, base::ContextPtr ctx) {
    std::lock_guard lock(mu);
    pending.emplace_back(std::move(done), std::move(ctx));
  }
  size_t Size() {
    std::lock_guard lock(mu);
    return pending.size();
  }
  // Waits until n are pending; false after 10 s.
  bool WaitFor(size_t n) {
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10); Size() < n;) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }
  std::pair<ReplyCompletion, base::ContextPtr> Take() {
    std::lock_guard lock(mu);
    auto p = std::move(pending.front());
    pending.erase(pending.begin());
    return p;
  }
};

TEST(Listener, DeferredRepliesAreCompletedFromAnotherThread) {
  struct Case {
    const char* name;
    bool on_loop;  // what the blocking test says
    std::string body;
  } cases[] = {
      {"on the loop", true, ""},
      {"on the loop, a body in the buffer", true, "payload"},
      {"on a thread", false, ""},
      {"on a thread, a body", false, "payload"},
  };
  for (const auto& tc : cases) {
    Completer completer;
    ListenOptions options{"127.0.0.1", 0};
    options.threads = 1;  // a loop held by a deferred reply would starve the fast request
    options.blocking = [&](const Request&) { return !tc.on_loop; };
    auto l = Listener::Bind(options, [&](Request& req, Response& res) {
      if (req.path == "/fast") {
        res.body = "fast";
        return;
      }
      std::string body;
      if (auto st = ReadBody(req, 1024); !st) return;
      ReplyCompletion done = res.Defer();
      completer.Add(std::move(done), req.ctx);
    });
    ASSERT_TRUE(l) << tc.name;
    Running run{std::move(*l)};
    run.Start();
    const std::string head = "POST /late HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(tc.body.size()) +
                             "\r\n\r\n" + tc.body;
    int fd = Connect(run.listener->port());
    ASSERT_EQ(::send(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
    ASSERT_TRUE(completer.WaitFor(1)) << tc.name;
    // The loop serves other connections while the reply waits.
    auto fast = testing::Get("http://127.0.0.1:" + std::to_string(run.listener->port()) + "/fast");
    EXPECT_EQ(fast.body, "fast") << tc.name;
    auto [done, ctx] = completer.Take();
    EXPECT_FALSE(ctx->Done()) << tc.name;
    // The fill may defer again; the second completion sends the reply.
    std::thread([&completer, done = std::move(done)]() mutable {
      std::move(done).Complete([&completer](Response& res) {
        res.headers.Set("X-Step", "1");
        completer.Add(res.Defer(), nullptr);
      });
    }).join();
    ASSERT_TRUE(completer.WaitFor(1)) << tc.name;
    std::thread([&completer] {
      std::move(completer.Take().first).Complete([](Response& res) {
        res.status = 201;
        res.body = "late";
      });
    }).join();
    std::string got = Exchange(fd, "");
    EXPECT_TRUE(got.starts_with("HTTP/1.1 201")) << tc.name << ": " << got;
    EXPECT_NE(got.find("X-Step: 1"), std::string::npos) << tc.name << ": " << got;
    EXPECT_TRUE(got.ends_with("\r\n\r\nlate")) << tc.name << ": " << got;
    // The connection goes on with the next request.
    EXPECT_NE(Exchange(fd, "POST /fast HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n").find("fast"),
              std::string::npos)
        << tc.name;
    ::close(fd);
    EXPECT_TRUE(ctx->Done()) << tc.name << ": the request's context outlived it";
  }
}

// A listener whose handlers run on the loop and hand every reply to completer.
base::Result<std::unique_ptr<Listener>> DeferringListener(Completer& completer) {
  ListenOptions options{"127.0.0.1", 0};
  options.blocking = [](const Request&) { return false; };
  return Listener::Bind(options, [&completer](Request& req, Response& res) {
    ReplyCompletion done = res.Defer();  // before the context is read: it is the request's from here on
    completer.Add(std::move(done), req.ctx);
  });
}

TEST(Listener, AClientGoneOrAnAbandonedCompletionEndsTheDeferredReply) {
  Completer completer;
  std::atomic<int> fills = 0;
  auto l = DeferringListener(completer);
  ASSERT_TRUE(l);
  Running run{std::move(*l)};
  run.Start();
  const uint16_t port = run.listener->port();

  // The client leaves: the request's context ends, and the late completion harms nothing.
  int fd = Connect(port);
  const std::string gone = "GET /gone HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(fd, gone.data(), gone.size(), 0), static_cast<ssize_t>(gone.size()));
  ASSERT_TRUE(completer.WaitFor(1));
  ::close(fd);
  auto [done, ctx] = completer.Take();
  EXPECT_TRUE(ctx->WaitFor(std::chrono::seconds(10))) << "the context did not end with the client";
  std::move(done).Complete([&](Response& res) {
    ++fills;
    res.body = "nobody reads this";
  });

  // A completion dropped unused closes its connection without a reply.
  int other = Connect(port);
  const std::string req = "GET /dropped HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(other, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
  ASSERT_TRUE(completer.WaitFor(1));
  completer.Take();
  char c;
  EXPECT_EQ(::recv(other, &c, 1, 0), 0);
  ::close(other);

  // Neither left its connection behind: the shutdown finds none busy.
  EXPECT_TRUE(run.listener->Shutdown(std::chrono::seconds(5)));
  EXPECT_LE(fills.load(), 1);
}

TEST(Listener, ShutdownWaitsForDeferredRepliesThenAbandonsThem) {
  Completer completer;
  std::atomic<int> fills = 0;
  auto l = DeferringListener(completer);
  ASSERT_TRUE(l);
  auto run = std::make_unique<Running>(std::move(*l));
  run->Start();
  const std::string url = "http://127.0.0.1:" + std::to_string(run->listener->port());

  // Completed while the shutdown waits: the reply goes out.
  testing::Reply first;
  std::thread client([&] { first = testing::Get(url + "/first"); });
  ASSERT_TRUE(completer.WaitFor(1));
  std::thread completing([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::move(completer.Take().first).Complete([](Response& res) { res.body = "in time"; });
  });
  EXPECT_TRUE(run->listener->Shutdown(std::chrono::seconds(10)));
  client.join();
  completing.join();
  EXPECT_EQ(first.body, "in time");
  run.reset();

  // Never completed within the limit: the shutdown gives up, and a completion after the
  // listener is gone is dropped without running.
  auto again = DeferringListener(completer);
  ASSERT_TRUE(again);
  run = std::make_unique<Running>(std::move(*again));
  run->Start();
  std::thread late_client([&, port = run->listener->port()] {
    testing::Get("http://127.0.0.1:" + std::to_string(port) + "/late");
  });
  ASSERT_TRUE(completer.WaitFor(1));
  auto st = run->listener->Shutdown(std::chrono::milliseconds(300));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrShutdownTimeout));
  run.reset();
  late_client.join();
  std::move(completer.Take().first).Complete([&](Response&) { ++fills; });
  EXPECT_EQ(fills.load(), 0);
}

}  // namespace
}  // namespace movrit::server::web

namespace movrit::server::web {
namespace {

// Sets environment entries for the test's length and puts back what was there.
class Environment {
 public:
  void Set(const char* name, const char* value) {
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name, value, 1);
  }
  ~Environment() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(ListenLimits, TheEnvironmentSetsEachLimit) {
  using std::chrono::milliseconds;
  struct Case {
    const char* name;
    const char* value;
    std::function<bool(const ListenLimits&)> holds;  // null: refused
  } cases[] = {
      {"MOVRIT_HTTP_BODY_READ_TIMEOUT", "3s", [](auto& l) { return l.body_read_timeout == milliseconds(3000); }},
      {"MOVRIT_HTTP_BODY_READ_TIMEOUT", "0s", nullptr},
      {"MOVRIT_HTTP_BODY_MIN_RATE", "4096", [](auto& l) { return l.body_min_rate == 4096; }},
      {"MOVRIT_HTTP_BODY_MIN_RATE", "0", [](auto& l) { return l.body_min_rate == 0; }},
      {"MOVRIT_HTTP_BODY_MIN_RATE", "-1", nullptr},
      {"MOVRIT_HTTP_BODY_MIN_RATE", "1k", nullptr},
      {"MOVRIT_HTTP_MAX_CONNECTIONS_PER_ADDRESS", "8", [](auto& l) { return l.max_connections_per_address == 8; }},
      {"MOVRIT_HTTP_MAX_CONNECTIONS_PER_ADDRESS", "0", nullptr},
      {"MOVRIT_HTTP_MAX_CONNECTIONS_PER_ADDRESS", "99999999999999999999999", nullptr},
      {"MOVRIT_HTTP_MAX_CONNECTIONS", "100", [](auto& l) { return l.max_connections == 100; }},
      {"MOVRIT_HTTP_MAX_CONNECTIONS", "", nullptr},
  };
  for (const auto& tc : cases) {
    Environment env;
    env.Set(tc.name, tc.value);
    auto limits = LimitsFromEnvironment(ListenLimits{});
    if (!tc.holds) {
      ASSERT_FALSE(limits) << tc.name << "=" << tc.value;
      EXPECT_NE(limits.error().message().find(tc.name), std::string::npos) << limits.error().message();
      continue;
    }
    ASSERT_TRUE(limits) << tc.name << "=" << tc.value << ": " << limits.error().message();
    EXPECT_TRUE(tc.holds(*limits)) << tc.name << "=" << tc.value;
  }
}

// Sends request (when not empty) and reads one reply: a 100 Continue, or a whole reply with its
// Content-Length body; what has come after 30 s otherwise.
std::string Ask(int fd, const std::string& request) {
  if (!request.empty()) {
    EXPECT_EQ(::send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  }
  timeval wait{.tv_sec = 30, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  std::string got;
  char c;
  while (got.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) got.push_back(c);
  if (got.starts_with("HTTP/1.1 100")) return got;
  size_t at = got.find("Content-Length: ");
  size_t length = at == std::string::npos ? 0 : std::strtoul(got.c_str() + at + 16, nullptr, 10);
  for (size_t body = 0; body < length && ::recv(fd, &c, 1, 0) == 1; ++body) got.push_back(c);
  return got;
}

// A body the router asks for once its route's checks have passed comes in on the loop; the rest
// of the handler then runs on the loop, or on a thread of its own for a handler that may wait
// long, while the only loop serves another connection. A refused request's body is not read.
// A handler that does not wait long runs on its loop even when its body is still to come: a
// client that sends the body after the header makes no thread for its request.
TEST(Listener, BodiesStillToComeAreReadOnTheLoopAfterTheChecks) {
  Router router;
  std::latch release(1);
  std::atomic<int> checked{0};
  std::mutex ids_mu;
  std::vector<std::thread::id> echo_checks;  // the threads /echo's checks ran on
  std::thread::id wait_check, loop;
  Middleware check = [&checked, &ids_mu, &echo_checks, &wait_check](Handler next) {
    return Handler([&, next](Ctx& c) -> Status {
      ++checked;
      {
        std::lock_guard lock(ids_mu);
        if (c.req().path == "/echo") echo_checks.push_back(std::this_thread::get_id());
        if (c.req().path == "/wait") wait_check = std::this_thread::get_id();
      }
      if (c.req().headers.Get("X-Key") != "k") return Fail(HTTPError(401));
      return next(c);
    });
  };
  router.Add("POST", "/echo", [](Ctx& c) -> Status {
    c.Text(200, "got " + c.req().body);
    return Ok();
  }, {check}, 64);
  router.Add("POST", "/wait", [&release](Ctx& c) -> Status {
    release.wait();
    c.Text(200, "waited for " + c.req().body);
    return Ok();
  }, {check}, 64);
  router.Add("GET", "/fast", [&ids_mu, &loop](Ctx& c) -> Status {
    {
      std::lock_guard lock(ids_mu);
      loop = std::this_thread::get_id();
    }
    c.Text(200, "fast");
    return Ok();
  });
  ListenOptions options{"127.0.0.1", 0};
  options.threads = 1;  // so every request that runs on a loop runs on the one /fast runs on
  options.blocking = [](const Request& req) { return req.path == "/wait"; };
  auto l = Listener::Bind(options, [&router](Request& req, Response& res) { router.Serve(req, res); });
  ASSERT_TRUE(l);
  Running run{std::move(*l)};
  run.Start();
  const uint16_t port = run.listener->port();
  auto head = [](const char* path, const char* key, const char* length) {
    return std::string("POST ") + path + " HTTP/1.1\r\nHost: x\r\nX-Key: " + key +
           "\r\nExpect: 100-continue\r\nContent-Length: " + length + "\r\n\r\n";
  };
  struct Case {
    const char* name;
    std::string request;
    std::string body;  // sent after the 100 Continue
    std::string reply_ends;
  } cases[] = {
      {"a body of known length", head("/echo", "k", "5"), "hello", "got hello"},
      {"a chunked body", "POST /echo HTTP/1.1\r\nHost: x\r\nX-Key: k\r\nExpect: 100-continue\r\n"
                         "Transfer-Encoding: chunked\r\n\r\n",
       "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", "got abcde"},
      {"a body beyond the route's limit", head("/echo", "k", "65"), "", "request body too large\"}\n"},
  };
  for (const auto& tc : cases) {
    int fd = Connect(port);
    std::string got = Ask(fd, tc.request);
    if (!tc.body.empty()) {
      EXPECT_TRUE(got.starts_with("HTTP/1.1 100 Continue")) << tc.name << ": " << got;
      got = Ask(fd, tc.body);
    }
    EXPECT_TRUE(got.ends_with(tc.reply_ends)) << tc.name << ": " << got;
    ::close(fd);
  }
  // Refused by the check: answered at once, no 100 Continue, the body never asked for.
  int refused = Connect(port);
  EXPECT_TRUE(Ask(refused, head("/echo", "wrong", "5")).starts_with("HTTP/1.1 401")) << checked;
  ::close(refused);

  int waiting = Connect(port);
  EXPECT_TRUE(Ask(waiting, head("/wait", "k", "4")).starts_with("HTTP/1.1 100 Continue"));
  ASSERT_EQ(::send(waiting, "body", 4, 0), 4);
  // The loop is free while the handler waits on its thread.
  auto fast = testing::Get("http://127.0.0.1:" + std::to_string(port) + "/fast");
  EXPECT_EQ(fast.body, "fast") << fast.error;
  release.count_down();
  EXPECT_TRUE(Ask(waiting, "").ends_with("waited for body"));
  ::close(waiting);

  std::lock_guard lock(ids_mu);
  ASSERT_EQ(echo_checks.size(), std::size(cases) + 1);
  for (const std::thread::id& id : echo_checks) EXPECT_EQ(id, loop);
  EXPECT_NE(wait_check, loop);  // a handler that may wait long runs on a thread of its own
}

// A small body still to come is read on the loop before the handler runs: a handler that may
// wait long starts on its thread with the body whole, and the handler of a body that stops
// coming answers the 408 on the loop. No thread waits for a client that sends a body slowly.
TEST(Listener, SmallBodiesStillToComeAreReadOnTheLoopBeforeTheHandler) {
  struct Seen {
    bool body_to_come = false;
    std::thread::id thread;
  };
  std::mutex mu;
  std::vector<Seen> seen;  // by the route's check, one per request
  std::thread::id loop_thread;
  Middleware check = [&](Handler next) {
    return Handler([&, next](Ctx& c) -> Status {
      BodySource* source = c.req().body_source;
      {
        std::lock_guard lock(mu);
        seen.push_back({source != nullptr && source->ReadsLater(), std::this_thread::get_id()});
      }
      return next(c);
    });
  };
  Router router;
  router.Add("POST", "/slow", [](Ctx& c) -> Status {
    c.Text(200, "got " + c.req().body);
    return Ok();
  }, {check}, 64);
  router.Add("GET", "/fast", [&](Ctx& c) -> Status {
    std::lock_guard lock(mu);
    loop_thread = std::this_thread::get_id();
    c.Text(200, "fast");
    return Ok();
  });
  ListenOptions options{"127.0.0.1", 0};
  options.threads = 1;
  options.blocking = [](const Request& req) { return req.path == "/slow"; };
  options.limits.body_read_timeout = std::chrono::milliseconds(300);
  options.limits.body_min_rate = 0;
  auto l = Listener::Bind(options, [&router](Request& req, Response& res) { router.Serve(req, res); });
  ASSERT_TRUE(l);
  Running run{std::move(*l)};
  run.Start();
  const uint16_t port = run.listener->port();
  int fast = Connect(port);
  ASSERT_TRUE(Ask(fast, "GET /fast HTTP/1.1\r\nHost: x\r\n\r\n").ends_with("fast"));
  ::close(fast);

  const std::string head = "POST /slow HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nab";
  struct Case {
    const char* name;
    std::string rest;  // sent a while after the header and the body's start; empty: none
    std::string reply;
    bool on_loop;  // where the route's check ran
  } cases[] = {
      {"a body that trickles in", "cd", "HTTP/1.1 200", false},
      {"a body that stops coming", "", "HTTP/1.1 408", true},
  };
  for (const auto& tc : cases) {
    {
      std::lock_guard lock(mu);
      seen.clear();
    }
    int fd = Connect(port);
    ASSERT_EQ(::send(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
    if (!tc.rest.empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      ASSERT_EQ(::send(fd, tc.rest.data(), tc.rest.size(), 0), static_cast<ssize_t>(tc.rest.size()));
    }
    std::string got = Ask(fd, "");
    EXPECT_TRUE(got.starts_with(tc.reply)) << tc.name << ": " << got;
    if (!tc.rest.empty()) {
      EXPECT_TRUE(got.ends_with("got abcd")) << tc.name << ": " << got;
    }
    ::close(fd);
    std::lock_guard lock(mu);
    ASSERT_EQ(seen.size(), 1u) << tc.name;
    EXPECT_FALSE(seen[0].body_to_come) << tc.name << ": the handler began before its body was in";
    EXPECT_EQ(seen[0].thread == loop_thread, tc.on_loop) << tc.name;
  }
}

// Whether the peer of fd has closed (or reset) the connection within the time.
bool ClosedWithin(int fd, std::chrono::milliseconds time) {
  pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
  if (::poll(&p, 1, static_cast<int>(time.count())) <= 0) return false;
  char c;
  return ::recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
}

// Routes for the tests of a held loop: GET /hold counts entered down, then waits for release on
// its loop (which serves nothing else meanwhile); GET /fast answers at once.
void AddHoldAndFast(Router& router, std::latch& entered, std::latch& release) {
  router.Add("GET", "/hold", [&entered, &release](Ctx& c) -> Status {
    entered.count_down();
    release.wait();
    c.Text(200, "held");
    return Ok();
  });
  router.Add("GET", "/fast", [](Ctx& c) -> Status {
    c.Text(200, "fast");
    return Ok();
  });
}

// A connection closed to make room at the cap stops counting against its address at once, not
// when its session gets round to ending: with the session's loop held up, a client whose
// connections keep being closed for room still gets a new one.
TEST(Listener, AConnectionClosedForRoomLeavesItsAddresssShareAtOnce) {
  std::latch entered(1);
  std::latch release(1);
  Router router;
  AddHoldAndFast(router, entered, release);
  ListenOptions options{"127.0.0.1", 0};
  options.threads = 2;  // connections go to the loops in turn, the first to the first loop
  options.blocking = [](const Request&) { return false; };
  options.limits.max_connections = 2;
  options.limits.max_connections_per_address = 3;
  auto l = Listener::Bind(options, [&router](Request& req, Response& res) { router.Serve(req, res); });
  ASSERT_TRUE(l);
  Running run{std::move(*l)};
  run.Start();
  const uint16_t port = run.listener->port();
  const std::string fast = "GET /fast HTTP/1.1\r\nHost: x\r\n\r\n";

  int first = Connect(port);  // the free loop
  ASSERT_TRUE(Ask(first, fast).ends_with("fast"));
  int holding = Connect(port);  // the other loop, held by its request from now on
  const std::string hold = "GET /hold HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(holding, hold.data(), hold.size(), 0), static_cast<ssize_t>(hold.size()));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  int second = Connect(port);  // the free loop: closes the first for room
  EXPECT_TRUE(ClosedWithin(first, std::chrono::seconds(10)));
  int third = Connect(port);  // the held loop, its session not begun: closes the second
  EXPECT_TRUE(ClosedWithin(second, std::chrono::seconds(10)));
  int fourth = Connect(port);  // the free loop: closes the third, whose session cannot end
  EXPECT_TRUE(ClosedWithin(third, std::chrono::seconds(10)));
  int fifth = Connect(port);  // the held loop: admitted, closing the fourth
  EXPECT_TRUE(ClosedWithin(fourth, std::chrono::seconds(10)));
  ASSERT_EQ(::send(fifth, fast.data(), fast.size(), 0), static_cast<ssize_t>(fast.size()));
  EXPECT_FALSE(ClosedWithin(fifth, std::chrono::milliseconds(300))) << "refused for its address's share";
  release.count_down();
  EXPECT_TRUE(Ask(holding, "").ends_with("held"));
  EXPECT_TRUE(Ask(fifth, "").ends_with("fast"));
  for (int fd : {first, holding, second, third, fourth, fifth}) ::close(fd);
}

// Connections are admitted by a step of their own: a handler that holds its event loop (the
// only one here) holds up neither the next admission nor the room it makes at the cap, and the
// connection admitted is served once the loop is free.
TEST(Listener, AHandlerHoldingItsLoopHoldsUpNoAdmission) {
  std::latch entered(1);
  std::latch release(1);
  Router router;
  AddHoldAndFast(router, entered, release);
  ListenOptions options{"127.0.0.1", 0};
  options.threads = 1;
  options.blocking = [](const Request&) { return false; };
  options.limits.max_connections = 2;
  auto l = Listener::Bind(options, [&router](Request& req, Response& res) { router.Serve(req, res); });
  ASSERT_TRUE(l);
  Running run{std::move(*l)};
  run.Start();
  const uint16_t port = run.listener->port();

  int holding = Connect(port);
  const std::string hold = "GET /hold HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(holding, hold.data(), hold.size(), 0), static_cast<ssize_t>(hold.size()));
  entered.wait();
  int waiting = Connect(port);  // admitted; its session cannot begin while the loop is held
  int served = Connect(port);   // at the cap: closes the waiting one for room
  const bool closed = ClosedWithin(waiting, std::chrono::seconds(10));
  release.count_down();
  EXPECT_TRUE(closed) << "not closed for room while a handler held the loop";
  EXPECT_TRUE(Ask(holding, "").ends_with("held"));
  EXPECT_TRUE(Ask(served, "GET /fast HTTP/1.1\r\nHost: x\r\n\r\n").ends_with("fast"));
  for (int fd : {holding, waiting, served}) ::close(fd);
}


// What a listener told of the connections it ended for a fault.
struct Reports {
  std::mutex mu;
  std::vector<std::string> lines;
  void Add(std::string_view remote, std::string_view what) {
    std::lock_guard lock(mu);
    lines.push_back(std::string(remote) + " " + std::string(what));
  }
  std::vector<std::string> Take() {
    std::lock_guard lock(mu);
    return std::exchange(lines, {});
  }
};

// A header or trailer field longer than a field can be is answered 431 and ends its connection
// (the parser beneath throws on such a field); the listener serves the next connection. A field
// of the longest length is served.
TEST(Listener, FieldsLongerThanAFieldCanBeAreAnswered431) {
  Router router;
  router.Add("POST", "/echo", [](Ctx& c) -> Status {
    if (auto st = ReadBody(c.req(), 64); !st) return st;
    c.Text(200, "got " + c.req().body);
    return Ok();
  }, {}, 64);
  router.Add("GET", "/*", [](Ctx& c) -> Status {
    c.Text(200, "fine");
    return Ok();
  });
  ListenOptions options{"127.0.0.1", 0};
  options.blocking = [](const Request&) { return false; };
  auto l = Listener::Bind(options, [&router](Request& req, Response& res) { router.Serve(req, res); });
  ASSERT_TRUE(l);
  Running run{std::move(*l)};
  run.Start();
  const uint16_t port = run.listener->port();

  const std::string longest(kMaxHeaderFieldBytes, 'a');
  const std::string too_large = "HTTP/1.1 431 Request Header Fields Too Large\r\n";
  struct Case {
    const char* name;
    std::string request;
    std::string status_line;
    std::string body;  // the reply's body
    bool closes;
  } cases[] = {
      {"a value of 65,600 bytes", "GET /init HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(65'600, 'a') + "\r\n\r\n",
       too_large, "request header fields too large\n", true},
      {"a name of 70,000 bytes", "GET /init HTTP/1.1\r\nHost: x\r\n" + std::string(70'000, 'n') + ": v\r\n\r\n",
       too_large, "request header fields too large\n", true},
      {"Basic credentials with a password of 49,200 bytes",
       "GET /login HTTP/1.1\r\nHost: x\r\nAuthorization: Basic " +
           base::Base64StdEncode("admin:" + std::string(49'200, 'p')) + "\r\n\r\n",
       too_large, "request header fields too large\n", true},
      {"a trailer field of 70,000 bytes after a chunked body",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nX-Trail: " +
           std::string(70'000, 't') + "\r\n\r\n",
       too_large, "{\"message\":\"request header fields too large\"}\n", true},
      {"a value of the longest length", "GET /init HTTP/1.1\r\nHost: x\r\nX-Big: " + longest + "\r\n\r\n",
       "HTTP/1.1 200 OK\r\n", "fine", false},
      {"a name of the longest length", "GET /init HTTP/1.1\r\nHost: x\r\n" + std::string(kMaxHeaderFieldBytes, 'n') +
                                           ": v\r\n\r\n",
       "HTTP/1.1 200 OK\r\n", "fine", false},
  };
  for (const auto& tc : cases) {
    int fd = Connect(port);
    std::string got = Ask(fd, tc.request);
    EXPECT_TRUE(got.starts_with(tc.status_line)) << tc.name << ": " << got.substr(0, 200);
    EXPECT_TRUE(got.ends_with("\r\n\r\n" + tc.body)) << tc.name << ": " << got.substr(0, 400);
    if (tc.closes) {
      EXPECT_NE(got.find("Connection: close"), std::string::npos) << tc.name;
      EXPECT_TRUE(ClosedWithin(fd, std::chrono::seconds(30))) << tc.name << ": the connection stayed open";
    } else {
      EXPECT_TRUE(Ask(fd, "GET /again HTTP/1.1\r\nHost: x\r\n\r\n").ends_with("fine")) << tc.name;
    }
    ::close(fd);
    // The listener lives on and serves the next connection.
    int next = Connect(port);
    EXPECT_TRUE(Ask(next, "GET /next HTTP/1.1\r\nHost: x\r\n\r\n").ends_with("\r\n\r\nfine")) << tc.name;
    ::close(next);
  }
}

// A handler that throws, on its loop or on a thread of its own, or whose reply cannot be written
// (a header field longer than a field can be), ends its own connection with a 500 and is
// reported; the listener serves the next request.
TEST(Listener, AHandlerThatThrowsEndsOnlyItsOwnConnection) {
  Reports reports;
  ListenOptions options{"127.0.0.1", 0};
  options.threads = 1;
  options.blocking = [](const Request& req) { return req.path.ends_with("/thread"); };
  options.report = [&reports](std::string_view remote, std::string_view what) { reports.Add(remote, what); };
  auto l = Listener::Bind(options, [](Request& req, Response& res) {
    if (req.path.starts_with("/throw")) throw std::runtime_error("the handler's own failure");
    if (req.path == "/long-reply-field") {
      res.headers.Set("X-Long", std::string(70'000, 'x'));
      res.body = "never sent";
      return;
    }
    res.body = "fine";
  });
  ASSERT_TRUE(l);
  Running run{std::move(*l)};
  run.Start();
  const uint16_t port = run.listener->port();
  struct Case {
    const char* path;
    const char* reported;
  } cases[] = {
      {"/throw/loop", "request handler failed: the handler's own failure"},
      {"/throw/thread", "request handler failed: the handler's own failure"},
      {"/long-reply-field", "reply not sent"},
  };
  for (const auto& tc : cases) {
    int fd = Connect(port);
    std::string got = Ask(fd, std::string("GET ") + tc.path + " HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(got.starts_with("HTTP/1.1 500 Internal Server Error\r\n")) << tc.path << ": " << got;
    EXPECT_TRUE(got.ends_with("\r\n\r\ninternal server error\n")) << tc.path << ": " << got;
    EXPECT_TRUE(ClosedWithin(fd, std::chrono::seconds(30))) << tc.path;
    ::close(fd);
    auto lines = reports.Take();
    ASSERT_EQ(lines.size(), 1u) << tc.path;
    EXPECT_TRUE(lines[0].starts_with("127.0.0.1:")) << lines[0];
    EXPECT_NE(lines[0].find(tc.reported), std::string::npos) << lines[0];
    int next = Connect(port);
    EXPECT_TRUE(Ask(next, "GET /fast HTTP/1.1\r\nHost: x\r\n\r\n").ends_with("\r\n\r\nfine")) << tc.path;
    ::close(next);
  }
  // None of them left its connection counted: the shutdown finds none busy.
  EXPECT_TRUE(run.listener->Shutdown(std::chrono::seconds(10)));
}

// An IPv6 client counts against the cap per address by its /64, which one host owns; an IPv4
// client, and an IPv4-mapped IPv6 one, by its address.
TEST(Listener, AddressShareIsTheIPv4AddressOrTheIPv6Slash64) {
  struct Case {
    const char* address;
    const char* share;
  } cases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"192.0.2.8", "192.0.2.8"},
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
      {"2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2::/64"},
      {"2001:0db8:0001:0002:0a0b:0c0d:0e0f:1011", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"2001:db8:1:2:8000::", "2001:db8:1:2::/64"},
      {"2001:db9:1:2::1", "2001:db9:1:2::/64"},
      {"::1", "::/64"},
      {"fe80::1:2:3:4", "fe80::/64"},
      {"not an address", "not an address"},
  };
  for (const auto& tc : cases) EXPECT_EQ(AddressShare(tc.address), tc.share) << tc.address;
}

}  // namespace
}  // namespace movrit::server::web
