#include "scribbet/syslog_writer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <regex>
#include <string>

#include "scribbet/logger.h"

namespace scribbet {
namespace {

using namespace std::chrono_literals;

// A listening socket on 127.0.0.1 with a free port, closed on destruction.
class Listener {
 public:
  explicit Listener(int type) {
    fd_ = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), len), 0);
    if (type == SOCK_STREAM) {
      EXPECT_EQ(::listen(fd_, 4), 0);
    }
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() {
    if (conn_ >= 0) ::close(conn_);
    ::close(fd_);
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  // Waits up to 5 s for fd to become readable.
  static bool Readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 5000) == 1;
  }
  int Accept() {
    if (Readable(fd_)) conn_ = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    return conn_;
  }
  // One datagram, or the bytes a stream has until n lines have come.
  std::string Datagram() {
    char buf[65536];
    if (!Readable(fd_)) return "";
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }
  std::string StreamLines(size_t lines) {
    std::string out;
    char buf[4096];
    while (static_cast<size_t>(std::count(out.begin(), out.end(), '\n')) < lines && Readable(conn_)) {
      ssize_t n = ::recv(conn_, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

 private:
  int fd_ = -1;
  int conn_ = -1;
  int port_ = 0;
};

std::string Pid() {
  return std::to_string(::getpid());
}

// <sev>RFC 3339 stamp with zone, host, tag[pid]: marker and the JSON line.
std::regex MessagePattern(int sev, const std::string& tag, const std::string& marker,
                          const std::string& json) {
  return std::regex("<" + std::to_string(sev) +
                    R"(>\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d) 127\.0\.0\.1 )" + tag + R"(\[)" +
                    Pid() + R"(\]: )" + marker + json + "\n");
}

TEST(Syslog, UdpMessagesCarryTheSeverityDigitAndTheJsonLine) {
  Listener server(SOCK_DGRAM);
  auto log = New("svc", {OptSyslog("udp", server.Address(), "movrit", "@cee:"), OptSeverity(SeverityTrace)});
  ASSERT_TRUE(log) << log.error().message();
  struct Case {
    Severity level;
    int digit;
    std::string word;
  };
  for (const auto& c :
       {Case{SeverityTrace, 7, "trace"}, Case{SeverityDebug, 7, "debug"}, Case{SeverityInfo, 6, "info"},
        Case{SeverityWarn, 4, "warn"}, Case{SeverityError, 3, "error"}}) {
    (*log)->Sev(c.level).Str("k", "v").Write();
    (*log)->Flush();
    std::string got = server.Datagram();
    std::string json = R"(\{"time":"[^"]+","level":")" + c.word + R"(","service":"svc","k":"v"\})";
    EXPECT_TRUE(std::regex_match(got, MessagePattern(c.digit, "movrit", "@cee:", json))) << got;
  }
}

TEST(Syslog, TcpMessagesArriveInOrderOnOneConnection) {
  Listener server(SOCK_STREAM);
  auto log = New("svc", {OptSyslog("tcp", server.Address(), "tg")});
  ASSERT_TRUE(log) << log.error().message();
  for (int i = 0; i < 3; ++i) (*log)->Inf().Num("n", i).Write();
  ASSERT_GE(server.Accept(), 0);
  std::string got = server.StreamLines(3);
  std::string line = R"(\{"time":"[^"]+","level":"info","service":"svc","n":)";
  std::string one = "<6>[^ ]+ 127\\.0\\.0\\.1 tg\\[" + Pid() + "\\]: " + line;
  EXPECT_TRUE(std::regex_match(got, std::regex(one + "0\\}\n" + one + "1\\}\n" + one + "2\\}\n"))) << got;
}

TEST(Syslog, LocalSocketTakesTheShortStampAndNoHost) {
  using namespace std::chrono;
  auto now = sys_days{year{2025} / March / 4} + hours{17} + minutes{5} + seconds{9};
  std::string msg =
      detail::SyslogMessage(SeverityWarn, "{\"a\":1}\n", {"unixgram", "/dev/log", "t", "m:"}, "h", now);
  EXPECT_TRUE(std::regex_match(msg, std::regex(R"(<4>Mar  [45] \d\d:\d\d:09 t\[\d+\]: m:\{"a":1\}\n)")))
      << msg;
}

TEST(Syslog, RefusedConnectionFailsTheWrite) {
  int port;
  {
    Listener gone(SOCK_STREAM);
    port = std::stoi(gone.Address().substr(10));
  }
  detail::SyslogWriter w({"tcp", "127.0.0.1:" + std::to_string(port), "t", ""});
  EXPECT_FALSE(w.WriteEntry(SeverityInfo, "{}\n"));
}

TEST(Syslog, InterruptReleasesABlockedWriteAndLaterWritesFailAtOnce) {
  Listener server(SOCK_STREAM);  // accepts but never reads
  auto w = std::make_shared<detail::SyslogWriter>(detail::SyslogTarget{"tcp", server.Address(), "t", ""});
  std::string huge(64 << 20, 'x');
  auto blocked = std::async(std::launch::async, [&] { return w->WriteEntry(SeverityInfo, huge); });
  int conn = server.Accept();
  ASSERT_GE(conn, 0);
  ASSERT_TRUE(Listener::Readable(conn));  // bytes are flowing; the write cannot finish
  EXPECT_EQ(blocked.wait_for(50ms), std::future_status::timeout);
  w->Interrupt();
  ASSERT_EQ(blocked.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(blocked.get());
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(w->WriteEntry(SeverityInfo, "{}\n"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST(Syslog, LoggerCloseAbandonsAStalledServer) {
  Listener server(SOCK_STREAM);  // accepts but never reads
  auto log = New("svc", {OptSyslog("tcp", server.Address(), "t")});
  ASSERT_TRUE(log) << log.error().message();
  std::string big(64 << 20, 'y');
  (*log)->Inf().Str("blob", big).Write();
  ASSERT_GE(server.Accept(), 0);
  auto start = std::chrono::steady_clock::now();
  (*log)->Close();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 9s);
}

}  // namespace
}  // namespace scribbet
