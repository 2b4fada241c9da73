/*
 * Exercises the syslog destination against real sockets on the loopback interface, partly through
 * a whole logger and partly through the writer or the formatter alone. Listener plays the server
 * and TlsServer adds the server side of TLS to a connection it accepted; received text is matched
 * against regular expressions because time stamps vary. The stall tests let a server stop reading
 * or answering, then check that Interrupt or Close gets the caller free in bounded time. The TLS
 * cases share certificates generated once for the suite.
 */
#include "scribbet/syslog_writer.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/time.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/testing/certs.h"
#include "base/testing/processes.h"
#include "base/testing/temp_dir.h"
#include "scribbet/logger.h"
#include "scribbet/test_util.h"

namespace scribbet {
namespace {

using namespace std::chrono_literals;

// A listening socket on 127.0.0.1 with a free port, closed on destruction.
class Listener {
 public:
  explicit Listener(int type) {
    fd_ = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    // The port stays zero, which lets the kernel pick a free one; getsockname below reads back
    // which.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), len), 0);
    if (type == SOCK_STREAM) {
      // Once listen has succeeded, the kernel completes connections by itself, so a client can
      // connect and send before Accept is called.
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
    // Polling first turns a client that never comes into a -1 after 5 s instead of a hanging test.
    // The connection is kept in conn_ for StreamLines and closed by the destructor.
    if (Readable(fd_)) conn_ = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    return conn_;
  }
  // One datagram, or the bytes a stream has until n lines have come.
  std::string Datagram() {
    // Larger than the biggest UDP payload, so a message cannot be cut off by the buffer.
    char buf[65536];
    if (!Readable(fd_)) return "";
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }
  std::string StreamLines(size_t lines) {
    std::string out;
    char buf[4096];
    // The 5 s limit applies to each wait, not to the whole call. On silence or a closed connection
    // the text so far is returned, and the last recv may bring more than the lines asked for.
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

// The writer runs inside the test process, so its pid field must equal this one.
std::string Pid() {
  return std::to_string(::getpid());
}

// <sev>RFC 3339 stamp with zone, host, tag[pid]: marker and the JSON line.
std::regex MessagePattern(int sev, const std::string& tag, const std::string& marker,
                          const std::string& json) {
  // tag, marker and json go into the expression unescaped, so callers must escape special
  // characters themselves, as the JSON patterns do with their braces.
  return std::regex("<" + std::to_string(sev) +
                    R"(>\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d) 127\.0\.0\.1 )" + tag + R"(\[)" +
                    Pid() + R"(\]: )" + marker + json + "\n");
}

// A write to server, which accepts and takes bytes but never answers or drains them, stays
// blocked until the writer is interrupted; afterwards writes fail at once.
void ExpectInterruptReleasesAWrite(Listener& server, const detail::SyslogTarget& target, const std::string& line) {
  auto w = std::make_shared<detail::SyslogWriter>(target);
  // The write needs a thread of its own, because it is expected to block while this one acts as
  // the server and then interrupts it.
  auto blocked = std::async(std::launch::async, [&] { return w->WriteEntry(SeverityInfo, line); });
  int conn = server.Accept();
  ASSERT_GE(conn, 0);
  ASSERT_TRUE(Listener::Readable(conn));  // bytes are flowing (the line, or a TLS hello)
  // Still pending after 50 ms: the write is really stuck, so its later return can be credited to
  // Interrupt.
  EXPECT_EQ(blocked.wait_for(50ms), std::future_status::timeout);
  w->Interrupt();
  ASSERT_EQ(blocked.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(blocked.get());
  auto start = std::chrono::steady_clock::now();
  // The cancelled flag is checked before dialling, so this fails without contacting the server,
  // which is still listening.
  EXPECT_FALSE(w->WriteEntry(SeverityInfo, "{}\n"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST(Syslog, UdpMessagesCarryTheSeverityDigitAndTheJsonLine) {
  Listener server(SOCK_DGRAM);
  // The trace threshold lets the two lowest severities through; trace and debug share digit 7 and
  // differ only in the JSON level word.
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
    // Read after each flush, so one datagram is matched with one record and a missing one shows up
    // as an empty string.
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
  // regex_match covers the entire text, so a changed order or an extra line fails. Accept is
  // called once, so the three lines must have come over that single connection.
  EXPECT_TRUE(std::regex_match(got, std::regex(one + "0\\}\n" + one + "1\\}\n" + one + "2\\}\n"))) << got;
}

TEST(Syslog, LocalSocketTakesTheShortStampAndNoHost) {
  using namespace std::chrono;
  auto now = sys_days{year{2025} / March / 4} + hours{17} + minutes{5} + seconds{9};
  // The host "h" is passed in on purpose: a path address must leave it out of the result.
  std::string msg =
      detail::SyslogMessage(SeverityWarn, "{\"a\":1}\n", {"unixgram", "/dev/log", "t", "m:"}, "h", now);
  // The input is 17:05:09 UTC but the stamp is local time. Zones from UTC+7 eastwards are already
  // on the 5th, and offsets may shift hours and minutes, so just the seconds are fixed.
  EXPECT_TRUE(std::regex_match(msg, std::regex(R"(<4>Mar  [45] \d\d:\d\d:09 t\[\d+\]: m:\{"a":1\}\n)")))
      << msg;
}

TEST(Syslog, RefusedConnectionFailsTheWrite) {
  int port;
  {
    // The inner scope closes the listener again, leaving a port number on which nothing listens,
    // so that connect is refused.
    Listener gone(SOCK_STREAM);
    port = std::stoi(gone.Address().substr(10));
  }
  detail::SyslogWriter w({"tcp", "127.0.0.1:" + std::to_string(port), "t", ""});
  EXPECT_FALSE(w.WriteEntry(SeverityInfo, "{}\n"));
}

TEST(Syslog, InterruptReleasesABlockedWriteAndLaterWritesFailAtOnce) {
  Listener server(SOCK_STREAM);  // accepts but never reads
  // 64 << 20 is 67,108,864 bytes, meant to be far more than the socket buffers take, so the write
  // fills them and then waits in poll.
  ExpectInterruptReleasesAWrite(server, {"tcp", server.Address(), "t", ""}, std::string(64 << 20, 'x'));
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
  // The server never reads, so Close cannot wait for the record to be delivered; the limit checks
  // that it gives up on it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 9s);
}

// The server end of TLS on one accepted connection, presenting cert with key.
class TlsServer {
 public:
  TlsServer(const std::string& cert, const std::string& key) {
    ctx_ = ::SSL_CTX_new(::TLS_server_method());
    EXPECT_EQ(::SSL_CTX_use_certificate_chain_file(ctx_, cert.c_str()), 1);
    EXPECT_EQ(::SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM), 1);
  }
  ~TlsServer() {
    if (ssl_ != nullptr) ::SSL_free(ssl_);
    ::SSL_CTX_free(ctx_);
  }
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;
  // The handshake on an accepted connection, giving up after 5 s of silence.
  bool Handshake(int fd) {
    // The timeout belongs to the socket, so it also limits the later reads in Frames.
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ssl_ = ::SSL_new(ctx_);
    ::SSL_set_fd(ssl_, fd);
    // Also false when the client rejects the certificate, which the refusal test relies on.
    return ::SSL_accept(ssl_) == 1;
  }
  // The next n octet-counted frames (RFC 5425): "LEN SP MSG".
  std::vector<std::string> Frames(size_t n) {
    std::vector<std::string> out;
    // A TLS read may end inside a frame or span several, so leftovers stay in buf_ between rounds
    // and calls. With "5 hello3 abc", the blank at 1 and length 5 give "hello", 7 bytes are
    // erased, and "3 abc" then gives "abc".
    while (out.size() < n) {
      size_t sp = buf_.find(' ');
      if (sp != std::string::npos) {
        size_t len = std::stoul(buf_.substr(0, sp));
        if (buf_.size() >= sp + 1 + len) {
          out.push_back(buf_.substr(sp + 1, len));
          buf_.erase(0, sp + 1 + len);
          continue;
        }
      }
      char tmp[4096];
      int r = ::SSL_read(ssl_, tmp, sizeof tmp);
      // A closed connection or a timeout ends the loop early with fewer frames than asked for, so
      // callers check the count.
      if (r <= 0) break;
      buf_.append(tmp, static_cast<size_t>(r));
    }
    return out;
  }

 private:
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::string buf_;
};

// Certificates made once for the TLS tests: "good" for 127.0.0.1 and localhost, "other" for the
// same names under another key, "elsewhere" for another host name only.
class SyslogTls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new base::testing::TempDir();
    for (const auto& [name, cn, san] : {std::tuple<std::string, std::string, std::string>{
                                            "good", "127.0.0.1", "IP:127.0.0.1,DNS:localhost"},
                                        {"other", "127.0.0.1", "IP:127.0.0.1,DNS:localhost"},
                                        {"elsewhere", "elsewhere.invalid", "DNS:elsewhere.invalid"}}) {
      // Self-signed, so the certificate file doubles as the CA file that trusts it.
      auto st = base::testing::MakeSelfSignedCert(Cert(name), Key(name), cn, san);
      ASSERT_TRUE(st) << st.error().message();
    }
    // Trusts both certificates, so that the one for the other host passes the chain check and can
    // fail on its name alone.
    std::ofstream(dir_->path() + "/good+elsewhere.pem")
        << base::testing::ReadWholeFile(Cert("good")) << base::testing::ReadWholeFile(Cert("elsewhere"));
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string Cert(const std::string& name) { return dir_->path() + "/" + name + ".pem"; }
  static std::string Key(const std::string& name) { return dir_->path() + "/" + name + ".key"; }

  static base::testing::TempDir* dir_;
};
base::testing::TempDir* SyslogTls::dir_ = nullptr;

TEST_F(SyslogTls, FramesCarryRfc5424MessagesOverAVerifiedConnection) {
  struct Case {
    std::string network, host;
  };
  // The first case checks the certificate's IP entry, the second its DNS entry. "tls4" keeps
  // localhost from resolving to ::1, where the listener is not bound.
  for (const auto& c : {Case{"tls", "127.0.0.1"}, Case{"tls4", "localhost"}}) {
    SCOPED_TRACE(c.network + " " + c.host);
    Listener server(SOCK_STREAM);
    TlsServer tls(Cert("good"), Key("good"));
    std::string address = c.host + ":" + server.Address().substr(10);
    auto log = New("svc", {OptSyslog(c.network, address, "movrit", "@cee:"), OptSyslogTLS({.CAFile = Cert("good")}),
                           OptSeverity(SeverityTrace)});
    ASSERT_TRUE(log) << log.error().message();
    (*log)->Dbg().Num("n", 0).Write();
    (*log)->Inf().Num("n", 1).Write();
    (*log)->Err().Num("n", 2).Write();
    int conn = server.Accept();
    ASSERT_GE(conn, 0);
    ASSERT_TRUE(tls.Handshake(conn));
    auto frames = tls.Frames(3);
    // Must stop the test on a short result, since the loop below indexes three frames.
    ASSERT_EQ(frames.size(), 3u);
    const int sev[] = {7, 6, 3};
    const char* word[] = {"debug", "info", "error"};
    for (int i = 0; i < 3; ++i) {
      // No line feed at the end of the pattern: a framed message must arrive without one.
      std::string want = "<" + std::to_string(sev[i]) +
                         R"(>1 \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,3})?(Z|[+-]\d\d:\d\d) 127\.0\.0\.1 movrit )" + Pid() +
                         R"( - - @cee:\{"time":"[^"]+","level":")" + word[i] + R"(","service":"svc","n":)" +
                         std::to_string(i) + R"(\})";
      EXPECT_TRUE(std::regex_match(frames[i], std::regex(want))) << frames[i];
    }
    (*log)->Close();
  }
}

TEST_F(SyslogTls, AnUntrustedCertificateIsRefusedWithAClearError) {
  struct Case {
    std::string name, server_cert, ca_file, reason;
  };
  const Case cases[] = {
      {"certificate under another key", "other", Cert("good"), "self-signed certificate"},
      {"certificate for another host", "elsewhere", dir_->path() + "/good+elsewhere.pem", "IP address mismatch"},
      {"test certificate against the system's CAs", "good", "", "self-signed certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Listener server(SOCK_STREAM);
    TlsServer tls(Cert(c.server_cert), Key(c.server_cert));
    // Both ends of the handshake have to run at once, and WriteEntry below blocks until its own
    // end is finished.
    auto accepted = std::async(std::launch::async, [&] {
      int conn = server.Accept();
      return conn >= 0 && tls.Handshake(conn);
    });
    // serverName is left out, so the certificate is checked against the address's host, 127.0.0.1.
    detail::SyslogWriter w({"tls", server.Address(), "t", "", c.ca_file});
    auto st = w.WriteEntry(SeverityInfo, "{\"a\":1}\n");
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().message(),
                ::testing::HasSubstr("scribbet: syslog server " + server.Address() +
                                     " refused: its TLS certificate is not trusted: "));
    EXPECT_THAT(st.error().message(), ::testing::HasSubstr(c.reason));
    // The refusal must reach the server as well: its handshake may not complete.
    EXPECT_FALSE(accepted.get());
  }
}

TEST_F(SyslogTls, AnUnreadableCaFileFailsNew) {
  // Nothing has to listen on this port, as the CA file is loaded before a connection is made.
  auto log = New("svc", {OptSyslog("tls", "127.0.0.1:6514", "t"), OptSyslogTLS({.CAFile = dir_->path() + "/none.pem"})});
  ASSERT_FALSE(log);
  EXPECT_THAT(log.error().message(),
              ::testing::HasSubstr("scribbet: syslog over TLS: cannot load trusted certificates from " +
                                   dir_->path() + "/none.pem"));
  // A socket path has no host a certificate could be checked against, so this combination is
  // rejected when the logger is created.
  auto local = New("svc", {OptSyslog("tls", "/dev/log", "t")});
  ASSERT_FALSE(local);
  EXPECT_EQ(local.error().message(), "syslog over TLS needs a host:port address");
}

TEST_F(SyslogTls, InterruptReleasesAStalledHandshake) {
  Listener server(SOCK_STREAM);  // accepts, never answers the handshake
  // A tiny line is enough here: the client sends its hello and then waits for an answer, so the
  // write blocks before the line is sent.
  ExpectInterruptReleasesAWrite(server, {"tls", server.Address(), "t", "", Cert("good")}, "{}\n");
}

TEST_F(SyslogTls, LoggerCloseAbandonsAStalledTlsServer) {
  // Taken before either logger exists, so it serves as the baseline for both rounds.
  const size_t threads_before = testutil::ThreadCount();
  // The two rounds stall the writer in different loops: without a server handshake it waits for
  // the reply to its hello, and with one it waits in Send for room to write the 64 MiB record.
  for (bool handshake : {false, true}) {
    SCOPED_TRACE(handshake ? "handshake done, never reads" : "never answers the handshake");
    {
      Listener server(SOCK_STREAM);
      TlsServer tls(Cert("good"), Key("good"));
      auto log = New("svc", {OptSyslog("tls", server.Address(), "t"), OptSyslogTLS({.CAFile = Cert("good")})});
      ASSERT_TRUE(log) << log.error().message();
      (*log)->Inf().Str("blob", std::string(64 << 20, 'y')).Write();
      int conn = server.Accept();
      ASSERT_GE(conn, 0);
      if (handshake) {
        ASSERT_TRUE(tls.Handshake(conn));
      }
      auto start = std::chrono::steady_clock::now();
      (*log)->Close();
      EXPECT_LT(std::chrono::steady_clock::now() - start, 9s);
      ::close(conn);
    }
    // Once the server has gone away, the abandoned writer ends too and frees its connection:
    // nothing is left running (or held) for the next case or the end of the program.
    EXPECT_EQ(testutil::ThreadCountOnceAtMost(threads_before, 30s), threads_before);
  }
}

}  // namespace
}  // namespace scribbet
