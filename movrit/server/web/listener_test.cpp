#include "movrit/server/web/listener.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <latch>
#include <thread>

#include "base/testing/http_client.h"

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

}  // namespace
}  // namespace movrit::server::web
