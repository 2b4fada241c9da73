// "movrit serve" against greedy and slow clients: bodies are refused before they are read,
// slow connections are closed in time, and a normal client is served meanwhile.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/testing/certs.h"
#include "base/testing/http_client.h"
#include "base/testing/processes.h"
#include "movrit/cfg/cfg.h"
#include "movrit/cmd/program_test_util.h"

namespace movrit::cmd {
namespace {

using std::chrono::milliseconds;
namespace wt = server::web::testing;

constexpr int64_t kMiB = int64_t{1} << 20;

// A raw client connection, for requests and pacing that curl does not offer.
class RawConn {
 public:
  explicit RawConn(uint16_t port) : fd_(wt::ConnectLoopback(port)) {}
  // From another address of 127.0.0.0/8: another client.
  RawConn(uint16_t port, const std::string& from) : fd_(wt::ConnectLoopbackFrom(from, port)) {}
  ~RawConn() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  bool Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Sends up to n body bytes piece by piece and stops once the server answers or goes away, as
  // curl does; returns the bytes sent.
  int64_t SendBodyUntilAnswered(int64_t n) {
    const std::string piece(256 << 10, 'x');
    int64_t sent = 0;
    while (sent < n) {
      pollfd p{.fd = fd_, .events = POLLIN | POLLOUT, .revents = 0};
      if (::poll(&p, 1, 5000) <= 0 || (p.revents & (POLLIN | POLLERR | POLLHUP)) != 0) break;
      size_t len = static_cast<size_t>(std::min<int64_t>(n - sent, static_cast<int64_t>(piece.size())));
      ssize_t w = ::send(fd_, piece.data(), len, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w < 0 && errno != EAGAIN) break;
      if (w > 0) sent += w;
    }
    return sent;
  }
  // The status of the reply that arrives within limit; 0 when none does.
  int ReadStatus(milliseconds limit) {
    std::string text;
    auto end = Clock::now() + limit;
    while (text.find("\r\n") == std::string::npos) {
      if (!Readable(end)) return 0;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return 0;
      text.append(buf, static_cast<size_t>(n));
    }
    received_ = text;
    if (text.size() < 12 || !text.starts_with("HTTP/1.")) return 0;
    return std::atoi(text.substr(9, 3).c_str());
  }
  // What ReadStatus read.
  const std::string& received() const { return received_; }
  // Whether the server closes the connection within limit (anything it sends is dropped).
  bool ClosedWithin(milliseconds limit) {
    auto end = Clock::now() + limit;
    for (;;) {
      if (!Readable(end)) return false;
      char buf[4096];
      if (::recv(fd_, buf, sizeof buf, 0) <= 0) return true;
    }
  }
  // Whether the connection has been closed by the server, without waiting.
  bool Closed() {
    pollfd p{.fd = fd_, .events = POLLIN | POLLRDHUP, .revents = 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  }

 private:
  bool Readable(Clock::time_point end) {
    auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
    return ::poll(&p, 1, static_cast<int>(left)) > 0;
  }
  int fd_;
  std::string received_;
};

// A line of /proc/<pid>/status or /proc/<pid>/limits that starts with key.
std::string ProcLine(pid_t pid, const std::string& file, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key)) return line;
  }
  return {};
}

// The resident size of the process and its peak so far, in MiB.
std::pair<long, long> ResidentMiB(pid_t pid) {
  auto kib = [&](const char* key) { return std::atol(ProcLine(pid, "status", key).substr(7).c_str()); };
  return {kib("VmRSS:") / 1024, kib("VmHWM:") / 1024};
}

class Transport : public ServeProgram {
 protected:
  // "movrit serve" with extra environment entries, behind a launcher when one is given.
  void SetUp() override {
    ServeProgram::SetUp();
    auto store = cfg::testing::OpenStore();
    ASSERT_TRUE(store);
    cfg::Admin a{.Username = "admin"};
    ASSERT_TRUE(a.SetPassword(kPassword));
    ASSERT_TRUE(cfg::SaveAdmin(*store, a));
    cfg::APIKey k{.Description = "robot", .Enabled = true};
    ASSERT_TRUE(cfg::SaveAPIKey(*store, k));
    api_key_ = k.ID;
    cfg::Script hello{.Name = "hello", .Code = "Log('hello')"};
    ASSERT_TRUE(cfg::SaveScript(*store, hello));
    store.reset();
    ASSERT_TRUE(base::testing::MakeSelfSignedCert(data.path() + "/cert.pem", data.path() + "/key.pem"));
  }
  void StartServe(std::vector<std::string> env, std::vector<std::string> launcher = {}, bool tls = false) {
    auto store = cfg::testing::OpenStore();
    ASSERT_TRUE(store);
    cfg::SrvConfig c = cfg::GetAtomicConfig(*store);
    c.CertFile = tls ? data.path() + "/cert.pem" : "";
    c.KeyFile = tls ? data.path() + "/key.pem" : "";
    ASSERT_TRUE(cfg::SaveConfig(*store, c));
    store.reset();
    scheme_ = tls ? "https" : "http";
    launcher.push_back(MOVRIT_BINARY);
    launcher.push_back("serve");
    serve_.output_file = data.path() + "/serve.out";
    auto pid = base::testing::Spawn(launcher, serve_.output_file, env);
    ASSERT_TRUE(pid) << pid.error().message();
    serve_.pid = *pid;
    auto end = Clock::now() + std::chrono::seconds(30);
    while (Get("/").status != 200) {
      ASSERT_LT(Clock::now(), end) << serve_.Output();
      std::this_thread::sleep_for(milliseconds(50));
    }
  }
  std::string Base() const { return scheme_ + "://127.0.0.1:" + std::to_string(port); }
  wt::Reply Get(const std::string& path, std::vector<std::string> headers = {}) const {
    return wt::Do({"GET", Base() + path, std::move(headers), {}, true});
  }
  std::string Token() {
    auto r = Get("/login", {"Authorization: Basic " + base::Base64StdEncode("admin:" + kPassword)});
    EXPECT_EQ(r.status, 200) << r.body;
    auto at = r.body.find("\"token\":\"");
    if (at == std::string::npos) return {};
    at += 9;
    return r.body.substr(at, r.body.find('"', at) - at);
  }
  // Sends a request head declaring a body of length bytes, then the body until the server
  // answers; the reply's status.
  int PostBody(const std::string& method, const std::string& path, const std::string& headers, int64_t length,
               int64_t* sent = nullptr) {
    RawConn c(port);
    if (!c.ok()) return -1;
    std::string head = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers +
                       "Content-Type: application/json\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
    if (!c.Send(head)) return -1;
    int64_t n = c.SendBodyUntilAnswered(length);
    if (sent != nullptr) *sent = n;
    return c.ReadStatus(milliseconds(10000));
  }

  static inline const std::string kPassword = "correct horse battery";
  Child serve_;
  std::string api_key_;
  std::string scheme_ = "http";
};

// What the service holds of bodies that no one is let to send: nothing much. The figures
// printed are the service's resident size during the flood.
TEST_F(Transport, BodiesAreRefusedBeforeTheyAreRead) {
  StartServe({});
  const std::string token = Token();
  struct Case {
    const char* name;
    const char* method;
    const char* path;
    std::string headers;
    int64_t length;
    int status;
  };
  const std::vector<Case> cases = {
      {"first-run setup", "POST", "/init", "", 59 * kMiB, 413},
      {"sign-in", "GET", "/login", "", 16 * kMiB, 413},
      {"job by an unknown API key", "POST", "/v1/jobs", "X-API-Key: nope\r\n", 16 * kMiB, 401},
      {"job without an API key", "POST", "/v1/jobs", "", 16 * kMiB, 401},
      {"job by API key beyond the route's limit", "POST", "/v1/jobs", "X-API-Key: " + api_key_ + "\r\n",
       16 * kMiB, 413},
      {"local run with a wrong token", "POST", "/v1/localrun", "X-Local-Token: nope\r\n", 59 * kMiB, 401},
      {"local run without a token", "POST", "/v1/localrun", "", 59 * kMiB, 401},
      {"console file", "GET", "/index.html", "", 16 * kMiB, 413},
      {"administration without a token", "POST", "/v1/adm/scripts", "", 59 * kMiB, 401},
      {"administration with a bad token", "POST", "/v1/adm/scripts", "Authorization: Bearer x\r\n", 59 * kMiB,
       401},
      {"administration beyond any route's limit", "PUT", "/v1/adm/config",
       "Authorization: Bearer " + token + "\r\n", 65 * kMiB, 413},
  };
  for (const Case& c : cases) {
    int64_t sent = 0;
    EXPECT_EQ(PostBody(c.method, c.path, c.headers, c.length, &sent), c.status) << c.name;
    EXPECT_LT(sent, c.length / 2) << c.name << ": the body was read before it was refused";
  }

  // Thirty clients at once each offering 59 MiB to first-run setup.
  std::atomic<int> refused{0};
  std::atomic<long> peak{0};
  std::atomic<bool> flooding{true};
  std::thread sampler([&] {
    while (flooding) {
      peak = std::max(peak.load(), ResidentMiB(serve_.pid).first);
      std::this_thread::sleep_for(milliseconds(5));
    }
  });
  std::vector<std::thread> clients;
  for (int i = 0; i < 30; ++i) {
    clients.emplace_back([&] {
      if (PostBody("POST", "/init", "", 59 * kMiB) == 413) ++refused;
    });
  }
  for (auto& t : clients) t.join();
  flooding = false;
  sampler.join();
  EXPECT_EQ(refused, 30);
  EXPECT_EQ(wt::Get(Url("/init")).status, 200);
  std::printf("resident during the body flood: %ld MiB at most\n", peak.load());
}

// Bodies that are let in still count against one bound across all connections.
TEST_F(Transport, BodiesInFlightAreBounded) {
  StartServe({});
  const std::string token = Token();
  const std::string head = "POST /v1/adm/scripts HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
                           "\r\nContent-Type: application/json\r\nExpect: 100-continue\r\nContent-Length: " +
                           std::to_string(60 * kMiB) + "\r\n\r\n";
  // Four bodies of 60 MiB under way: the service has taken room for them once it asks for them.
  std::vector<std::unique_ptr<RawConn>> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(std::make_unique<RawConn>(port));
    ASSERT_TRUE(held.back()->Send(head));
    ASSERT_EQ(held.back()->ReadStatus(milliseconds(10000)), 100) << held.back()->received();
    ASSERT_TRUE(held.back()->Send(std::string(kMiB, ' ')));
  }
  RawConn fifth(port);
  ASSERT_TRUE(fifth.Send(head));
  EXPECT_EQ(fifth.ReadStatus(milliseconds(10000)), 413);
  EXPECT_NE(fifth.received().find("too many request bodies in progress"), std::string::npos) << fifth.received();
  held.clear();  // their room is given back when they end
  auto end = Clock::now() + std::chrono::seconds(10);
  int status = 0;
  while (Clock::now() < end) {
    status = PostBody("POST", "/v1/adm/scripts", "Authorization: Bearer " + token + "\r\n", 40 * kMiB);
    if (status != 413) break;
    std::this_thread::sleep_for(milliseconds(100));
  }
  EXPECT_EQ(status, 400);  // 40 MiB of spaces is no script
}

// Each slow step of a connection ends it after its limit, set low through the environment.
TEST_F(Transport, SlowConnectionsAreClosedInTime) {
  StartServe({"MOVRIT_HTTP_HEADER_TIMEOUT=1s", "MOVRIT_HTTP_BODY_TIMEOUT=1s", "MOVRIT_HTTP_IDLE_TIMEOUT=1s"});
  struct Case {
    const char* name;
    std::string first;  // sent at once
    std::string trickle;  // then one byte of it every 200 ms
  };
  const std::vector<Case> cases = {
      {"header sent byte by byte", "G", "ET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
      {"nothing sent", "", ""},
      {"idle after a reply", "GET /init HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", ""},
      {"body sent byte by byte", "POST /init HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 200\r\n\r\n{",
       "\"a\":\"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb\"}"},
  };
  for (const Case& c : cases) {
    RawConn conn(port);
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(conn.Send(c.first));
    auto start = Clock::now();
    bool closed = false;
    for (size_t i = 0; !closed && Clock::now() - start < std::chrono::seconds(5); ++i) {
      if (i < c.trickle.size()) (void)conn.Send(c.trickle.substr(i, 1));
      closed = conn.ClosedWithin(milliseconds(200));
    }
    EXPECT_TRUE(closed) << c.name << ": still open after 5 s";
  }
}

// The header limit holds for a request begun late on a kept-alive connection whose idle limit is
// longer: the connection ends about a second after the header's first byte, not at the end of
// the idle limit.
TEST_F(Transport, AHeaderBegunLateOnAKeptConnectionHasTheHeaderLimit) {
  StartServe({"MOVRIT_HTTP_HEADER_TIMEOUT=1s", "MOVRIT_HTTP_IDLE_TIMEOUT=8s"});
  RawConn conn(port);
  ASSERT_TRUE(conn.Send("GET /init HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  ASSERT_EQ(conn.ReadStatus(milliseconds(5000)), 200);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const std::string header = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
  const auto start = Clock::now();
  bool closed = false;
  for (size_t i = 0; !closed && i < header.size(); ++i) {
    (void)conn.Send(header.substr(i, 1));
    closed = conn.ClosedWithin(milliseconds(200));
  }
  EXPECT_TRUE(closed);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(4)) << "closed by the idle limit, not the header limit";
}

// A client that asks for a large reply and does not read it: the reply's write gives up after
// its limit and the connection ends short of the reply.
TEST_F(Transport, AClientThatDoesNotReadItsReplyIsLetGo) {
  auto store = cfg::testing::OpenStore();
  ASSERT_TRUE(store);
  cfg::Script big{.Name = "big", .Code = "// " + std::string(16 * kMiB, 'x')};
  ASSERT_TRUE(cfg::SaveScript(*store, big));
  store.reset();
  StartServe({"MOVRIT_HTTP_BODY_TIMEOUT=1s"});
  const std::string token = Token();
  RawConn c(port);
  ASSERT_TRUE(c.Send("GET /v1/adm/scripts/" + big.ID + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                     token + "\r\n\r\n"));
  // Not read from the moment the reply begins to come (making 16 MiB of reply can take seconds
  // on a busy machine under the sanitizers), for well past the write's limit.
  pollfd first{.fd = c.fd(), .events = POLLIN, .revents = 0};
  ASSERT_EQ(::poll(&first, 1, 60000), 1) << "no reply within 60 s";
  std::this_thread::sleep_for(std::chrono::seconds(3));
  int64_t received = 0;
  for (;;) {
    pollfd p{.fd = c.fd(), .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, 5000) <= 0) break;  // still open, nothing more coming
    char buf[65536];
    ssize_t n = ::recv(c.fd(), buf, sizeof buf, 0);
    if (n <= 0) break;
    received += n;
  }
  EXPECT_TRUE(c.Closed()) << received << " bytes received, and the connection is still open";
  EXPECT_LT(received, 16 * kMiB);
}

// Several hundred connections that send a header byte now and then, against a service started
// with few descriptors: the soft limit is raised to the hard one, the slow connections are
// closed, and a normal client is answered all along.
TEST_F(Transport, ANormalClientIsServedDuringASlowClientFlood) {
  StartServe({"MOVRIT_HTTP_HEADER_TIMEOUT=2s"}, {"/usr/bin/prlimit", "--nofile=200:400"});
  EXPECT_NE(ProcLine(serve_.pid, "limits", "Max open files").find(" 400 "), std::string::npos)
      << ProcLine(serve_.pid, "limits", "Max open files");

  constexpr int kSlow = 450;
  std::vector<std::unique_ptr<RawConn>> slow;
  for (int i = 0; i < kSlow; ++i) {
    slow.push_back(std::make_unique<RawConn>(port));
    ASSERT_TRUE(slow.back()->ok()) << i;
    ASSERT_TRUE(slow.back()->Send("G"));
  }
  std::atomic<bool> flooding{true};
  std::thread trickle([&] {
    const std::string rest = "ET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
    for (size_t i = 0; flooding && i < rest.size(); ++i) {
      for (auto& c : slow) (void)c->Send(rest.substr(i, 1));
      std::this_thread::sleep_for(milliseconds(250));
    }
  });
  milliseconds slowest{0};
  int served = 0;
  long peak = 0;
  for (auto end = Clock::now() + std::chrono::seconds(4); Clock::now() < end;) {
    auto start = Clock::now();
    auto r = wt::Get(Url("/init"));
    slowest = std::max(slowest, std::chrono::duration_cast<milliseconds>(Clock::now() - start));
    EXPECT_EQ(r.status, 200) << r.error;
    if (r.status == 200) ++served;
    peak = std::max(peak, ResidentMiB(serve_.pid).first);
    std::this_thread::sleep_for(milliseconds(100));
  }
  flooding = false;
  trickle.join();
  int closed = 0;
  for (auto& c : slow) closed += c->Closed() ? 1 : 0;
  EXPECT_EQ(closed, kSlow);
  std::printf("slow-client flood of %d: %d normal requests served, the slowest in %lld ms; resident %ld MiB\n",
              kSlow, served, static_cast<long long>(slowest.count()), peak);
}

// The threads of the service now.
long Threads(pid_t pid) {
  return std::atol(ProcLine(pid, "status", "Threads:").substr(8).c_str());
}

// Bodies that the service has asked for (100 Continue) and that do not come hold no thread
// each: the service's thread count falls back while they are still awaited, and each body is
// answered once it has come.
TEST_F(Transport, BodiesAwaitedHoldNoThread) {
  StartServe({"MOVRIT_HTTP_BODY_READ_TIMEOUT=120s"});
  const std::string token = Token();
  constexpr int kLength = 1000;
  const std::string head = "POST /v1/adm/scripts HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
                           "\r\nContent-Type: application/json\r\nExpect: 100-continue\r\nContent-Length: " +
                           std::to_string(kLength) + "\r\n\r\n";
  ASSERT_EQ(PostBody("POST", "/v1/adm/scripts", "Authorization: Bearer " + token + "\r\n", kLength), 400);
  const long before = Threads(serve_.pid);
  constexpr int kAwaited = 40;
  std::vector<std::unique_ptr<RawConn>> awaited;
  for (int i = 0; i < kAwaited; ++i) {
    awaited.push_back(std::make_unique<RawConn>(port));
    ASSERT_TRUE(awaited.back()->Send(head));
    ASSERT_EQ(awaited.back()->ReadStatus(milliseconds(30000)), 100) << awaited.back()->received();
    ASSERT_TRUE(awaited.back()->Send("{"));
  }
  // A handler's thread ends once it has asked for the body; one not yet gone is let be.
  long threads = Threads(serve_.pid);
  for (auto end = Clock::now() + std::chrono::seconds(30); threads >= before + kAwaited / 2 && Clock::now() < end;) {
    std::this_thread::sleep_for(milliseconds(100));
    threads = Threads(serve_.pid);
  }
  EXPECT_LT(threads, before + kAwaited / 2) << before << " threads before the bodies were asked for";
  for (auto& c : awaited) {
    ASSERT_TRUE(c->Send(std::string(kLength - 1, ' ')));
    EXPECT_EQ(c->ReadStatus(milliseconds(30000)), 400) << c->received();  // "{" and spaces are no script
  }
}

// At the connection cap (set low here) with every connection waiting for its body, a new
// connection takes the place of the one whose body has waited longest and is served.
TEST_F(Transport, AtTheCapABodyWaitedForGivesWayToANewConnection) {
  StartServe({"MOVRIT_HTTP_MAX_CONNECTIONS=4", "MOVRIT_HTTP_BODY_READ_TIMEOUT=120s"});
  const std::string token = Token();
  const std::string head = "POST /v1/adm/scripts HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
                           "\r\nContent-Type: application/json\r\nExpect: 100-continue\r\nContent-Length: 1000\r\n\r\n";
  std::vector<std::unique_ptr<RawConn>> waiting;
  for (int i = 0; i < 4; ++i) {
    waiting.push_back(std::make_unique<RawConn>(port));
    ASSERT_TRUE(waiting.back()->Send(head));
    ASSERT_EQ(waiting.back()->ReadStatus(milliseconds(30000)), 100) << i << ": " << waiting.back()->received();
  }
  auto r = Get("/init");
  EXPECT_EQ(r.status, 200) << r.error;
  EXPECT_TRUE(waiting[0]->ClosedWithin(milliseconds(30000)));
  for (size_t i = 1; i < waiting.size(); ++i) EXPECT_FALSE(waiting[i]->Closed()) << i;
}

// A body that comes too slowly is answered 408 long before the body limit: one whose bytes stop
// coming after the read limit, one that trickles in below the minimum rate from the read limit
// on. The body limit is set far beyond the test's length.
TEST_F(Transport, ABodyThatComesTooSlowlyIsCutOff) {
  StartServe({"MOVRIT_HTTP_BODY_TIMEOUT=600s", "MOVRIT_HTTP_BODY_READ_TIMEOUT=1s", "MOVRIT_HTTP_BODY_MIN_RATE=1024"});
  const std::string token = Token();
  struct Case {
    const char* name;
    milliseconds every;  // between two body bytes; 0: none after the first
  };
  for (const Case& c : {Case{"bytes that stop coming", milliseconds(0)},
                        Case{"a byte every 200 ms", milliseconds(200)}}) {
    RawConn conn(port);
    ASSERT_TRUE(conn.Send("POST /v1/adm/scripts HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
                          "\r\nContent-Type: application/json\r\nContent-Length: 1000\r\n\r\n{"))
        << c.name;
    int status = 0;
    // At most 30 s of the test's time, whatever the service's pace.
    for (int sent = 1; status == 0 && sent < 150; ++sent) {
      status = conn.ReadStatus(c.every.count() > 0 ? c.every : milliseconds(200));
      if (status == 0 && c.every.count() > 0 && !conn.Send(" ")) break;
    }
    if (status == 0) status = conn.ReadStatus(milliseconds(100));
    EXPECT_EQ(status, 408) << c.name << ": " << conn.received();
    EXPECT_NE(conn.received().find("request body not received in time"), std::string::npos) << c.name;
  }
}

// Each client address may hold a few connections (set low here); one more from it is closed on
// arrival while other addresses are served, and one ended makes room again.
TEST_F(Transport, EachClientAddressHoldsAtMostItsShareOfConnections) {
  StartServe({"MOVRIT_HTTP_MAX_CONNECTIONS_PER_ADDRESS=4"});
  const std::string request = "GET /init HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::vector<std::unique_ptr<RawConn>> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(std::make_unique<RawConn>(port, "127.0.0.2"));
    ASSERT_TRUE(held.back()->ok());
    ASSERT_TRUE(held.back()->Send(request));
    ASSERT_EQ(held.back()->ReadStatus(milliseconds(30000)), 200) << i;
  }
  RawConn fifth(port, "127.0.0.2");
  ASSERT_TRUE(fifth.ok());
  (void)fifth.Send(request);
  EXPECT_EQ(fifth.ReadStatus(milliseconds(30000)), 0) << fifth.received();
  EXPECT_TRUE(fifth.ClosedWithin(milliseconds(30000)));
  RawConn other(port, "127.0.0.3");
  ASSERT_TRUE(other.Send(request));
  EXPECT_EQ(other.ReadStatus(milliseconds(30000)), 200);
  EXPECT_EQ(Get("/init").status, 200);
  held.pop_back();
  int status = 0;
  for (auto end = Clock::now() + std::chrono::seconds(30); status != 200 && Clock::now() < end;) {
    RawConn again(port, "127.0.0.2");
    if (again.Send(request)) status = again.ReadStatus(milliseconds(30000));
    if (status != 200) std::this_thread::sleep_for(milliseconds(50));
  }
  EXPECT_EQ(status, 200) << "no room made by the connection that ended";
}

// A header that does not parse is answered 400, and the connection ends: control characters
// in a field's value (a tab is allowed), a field without a colon, a bad request line.
TEST_F(Transport, AMalformedHeaderIsAnswered400) {
  StartServe({});
  struct Case {
    const char* name;
    std::string header;
    int status;
  };
  const std::vector<Case> cases = {
      {"backspace in a value", "GET /init HTTP/1.1\r\nHost: 127.0.0.1\r\nX-A: \x08\r\n\r\n", 400},
      {"control character inside a value", "GET /init HTTP/1.1\r\nHost: 127.0.0.1\r\nX-A: a\x01b\r\n\r\n", 400},
      {"escape in a value", "GET /init HTTP/1.1\r\nHost: 127.0.0.1\r\nX-A: \x1b[0m\r\n\r\n", 400},
      {"delete in a value", "GET /init HTTP/1.1\r\nHost: 127.0.0.1\r\nX-A: a\x7f\r\n\r\n", 400},
      {"NUL in a value", std::string("GET /init HTTP/1.1\r\nHost: 127.0.0.1\r\nX-A: a\0b\r\n\r\n", 49), 400},
      {"a field without a colon", "GET /init HTTP/1.1\r\nHost: 127.0.0.1\r\nX-A\r\n\r\n", 400},
      {"a bad request line", "GET /init HTTP/9\r\nHost: 127.0.0.1\r\n\r\n", 400},
      {"a bad length", "POST /init HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1x\r\n\r\n", 400},
      {"a tab in a value", "GET /init HTTP/1.1\r\nHost: 127.0.0.1\r\nX-A: a\tb\r\n\r\n", 200},
  };
  for (const Case& c : cases) {
    RawConn conn(port);
    ASSERT_TRUE(conn.Send(c.header)) << c.name;
    EXPECT_EQ(conn.ReadStatus(milliseconds(30000)), c.status) << c.name << ": " << conn.received();
    if (c.status == 400) {
      EXPECT_TRUE(conn.ClosedWithin(milliseconds(30000))) << c.name;
    }
  }
}

// What browsers are told about each reply, over plain HTTP and over TLS.
TEST_F(Transport, RepliesCarryTheSecurityHeaders) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain HTTP");
    StartServe({}, {}, tls);
    const std::string token = Token();
    struct Case {
      const char* path;
      std::vector<std::string> headers;
      bool console;
    };
    const std::vector<Case> cases = {
        {"/v1/adm/apikeys", {"Authorization: Bearer " + token}, false},
        {"/v1/adm/apikeys", {}, false},  // refused: 401
        {"/login", {"Authorization: Basic eDp5"}, false},
        {"/init", {}, false},
        {"/metrics", {}, false},
        {"/", {}, true},
        {"/login", {}, true},  // a browser's visit: the console's page
        {"/some/console/route", {}, true},
    };
    for (const Case& c : cases) {
      wt::Reply r = Get(c.path, c.headers);
      ASSERT_TRUE(r.error.empty()) << c.path << ": " << r.error;
      EXPECT_EQ(r.headers["x-content-type-options"], "nosniff") << c.path;
      EXPECT_EQ(r.headers.contains("strict-transport-security"), tls) << c.path;
      if (c.console) {
        const std::string& policy = r.headers["content-security-policy"];
        for (const char* part : {"default-src 'self'", "script-src 'self';", "frame-ancestors 'none'"})
          EXPECT_NE(policy.find(part), std::string::npos) << c.path << ": " << policy;
        EXPECT_NE(r.headers["cache-control"], "no-store") << c.path;
      } else {
        EXPECT_TRUE(r.headers["cache-control"].starts_with("no-store")) << c.path << ": " << r.headers["cache-control"];
        EXPECT_FALSE(r.headers.contains("content-security-policy")) << c.path;
      }
    }
    ::kill(serve_.pid, SIGTERM);
    EXPECT_EQ(serve_.Wait(std::chrono::seconds(35)), 0);
  }
}

// The TLS suites a client can get: forward-secret AEAD ones only.
TEST_F(Transport, TLSOffersOnlyForwardSecretAEADSuites) {
  StartServe({}, {}, true);
  struct Case {
    const char* offer;  // the client's options
    bool agreed;
  };
  const std::vector<Case> cases = {
      {"-tls1_2 -cipher ECDHE+AESGCM", true},
      {"-tls1_2 -cipher ECDHE+CHACHA20", true},
      {"-tls1_3", true},
      {"-tls1_2 -cipher ECDHE+SHA1:@SECLEVEL=0", false},    // CBC with SHA-1
      {"-tls1_2 -cipher ECDHE+SHA256:ECDHE+SHA384:-AESGCM:-CHACHA20:@SECLEVEL=0", false},  // CBC with SHA-2
      {"-tls1_2 -cipher kRSA+AESGCM:@SECLEVEL=0", false},  // no forward secrecy
      {"-tls1_2 -cipher DHE+AESGCM:-ECDHE:@SECLEVEL=0", false},
      {"-tls1_1 -cipher ALL:@SECLEVEL=0", false},
  };
  for (const Case& c : cases) {
    auto out = base::testing::RunCapture(
        fmt::format("openssl s_client -connect 127.0.0.1:{} {} </dev/null 2>&1", port, c.offer));
    EXPECT_EQ(out.has_value(), c.agreed) << c.offer << "\n" << (out ? *out : out.error().message());
  }
}

// "movrit start" speaks the scheme of the service it calls on this machine.
TEST_F(Transport, StartFollowsTheServicesScheme) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain HTTP");
    StartServe({}, {}, tls);
    std::ofstream(data.path() + "/key") << api_key_ << "\n";
    std::vector<std::string> args = {"start", "--apikey-file", data.path() + "/key", "--scriptname", "hello",
                                     "--host", "127.0.0.1:" + std::to_string(port)};
    if (tls) args.push_back("--insecure");
    Child start = Child::Start(args, data.path() + "/start.out");
    EXPECT_EQ(start.Wait(std::chrono::seconds(60)), 0) << start.Output();
    ::kill(serve_.pid, SIGTERM);
    EXPECT_EQ(serve_.Wait(std::chrono::seconds(35)), 0);
  }
}

}  // namespace
}  // namespace movrit::cmd
