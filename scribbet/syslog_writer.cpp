/*
 * Formats log lines as syslog messages and delivers them over UDP, TCP, a local socket or TLS. A
 * write dials on demand, formats the line with the local address learned by that dial, and pushes
 * the bytes through a non-blocking socket; a failure on a connection left from an earlier write
 * leads to one reconnect. The waits in poll also watch an eventfd, which Interrupt makes readable
 * from another thread. The cancelled flag stays set once set, and the mutex guards the descriptor
 * where Interrupt and the writer task meet.
 */
#include "scribbet/syslog_writer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "base/no_sigpipe.h"
#include "base/time_text.h"

namespace scribbet::detail {
namespace {

int SeverityDigit(Severity level) {
  switch (level) {
    case SeverityTrace:
    case SeverityDebug:
      return 7;
    case SeverityWarn:
      return 4;
    case SeverityError:
      return 3;
    default:
      return 6;
  }
}

bool IsDatagram(std::string_view network) {
  return network.starts_with("udp") || network == "unixgram";
}

int FamilyOf(std::string_view network) {
  // The family comes from the last character: "tcp4" gives AF_INET, "udp6" gives AF_INET6, and
  // plain "tls" leaves the choice to getaddrinfo.
  if (network.ends_with('4')) return AF_INET;
  if (network.ends_with('6')) return AF_INET6;
  return AF_UNSPEC;
}

base::Status SplitHostPort(std::string_view address, std::string& host, std::string& port) {
  // The last colon is the separator, so IPv6 colons stay in the host: "[::1]:514" splits into
  // "[::1]" and "514", and the brackets are then removed because getaddrinfo and the certificate
  // check take the bare address.
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == address.size())
    return base::Fail(base::Errorf("scribbet: syslog address {} has no port", address));
  host = std::string(address.substr(0, colon));
  port = std::string(address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return base::Ok();
}

// Needs a connected socket: connecting makes the kernel choose a source address, for UDP as well,
// and getsockname reads it back. An address family other than IPv4 or IPv6 leaves buf empty and
// yields "localhost".
std::string LocalHost(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "localhost";
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET)
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&ss)->sin_addr, buf, sizeof buf);
  else if (ss.ss_family == AF_INET6)
    ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr, buf, sizeof buf);
  return buf[0] != 0 ? buf : "localhost";
}

// Local time with its offset, whole seconds: 2025-03-04T18:05:09+01:00.
void AppendZonedStamp(std::string& out, TimePoint now) {
  std::time_t tt = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&tt, &tm);
  base::AppendRFC3339(out, now, 0, std::chrono::seconds(tm.tm_gmtoff));
}

// Mar  4 17:05:09, local time.
void AppendShortStamp(std::string& out, TimePoint now) {
  std::time_t tt = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[32];
  // %e pads a one-digit day with a blank, which keeps the stamp's columns fixed: "Mar  4", but
  // "Mar 14".
  size_t n = std::strftime(buf, sizeof buf, "%b %e %H:%M:%S", &tm);
  out.append(buf, n);
}

// The text of the newest OpenSSL error of this thread, or of errno when there is none.
std::string TlsErrorText(int err_no) {
  // ERR_get_error takes the earliest queued entry and removes it. The connect and write loops
  // clear the queue before their OpenSSL call, so what is found here belongs to the call that
  // failed.
  unsigned long e = ::ERR_get_error();
  if (e == 0) return err_no != 0 ? std::strerror(err_no) : "connection closed";
  char buf[256];
  ::ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// OpenSSL writes to the socket with write(2): its calls run under base::NoSigPipe, so that a
// write to a server that has gone (or to a connection Interrupt shut down) fails instead of
// ending the process.
using base::NoSigPipe;

// APP-NAME of RFC 5424: printable ASCII without blanks, at most 48 characters; "-" when empty.
void AppendAppName(std::string& out, std::string_view tag) {
  if (tag.empty()) {
    out += '-';
    return;
  }
  // Works byte by byte: "my app" becomes "my_app", and a two-byte UTF-8 letter becomes two
  // underscores. Without this, a blank in the tag would shift the header fields after it.
  for (char c : tag.substr(0, 48)) out += c > 32 && c < 127 ? c : '_';
}

}  // namespace

bool IsTlsNetwork(std::string_view network) {
  return network.starts_with("tls");
}

std::string SyslogFrame5424(Severity level, std::string_view line, const SyslogTarget& target,
                            std::string_view host, TimePoint now) {
  // The byte count already marks the end of the frame, so one trailing line feed is dropped; a
  // second one would stay and be counted.
  if (line.ends_with('\n')) line.remove_suffix(1);
  std::string msg;
  msg.reserve(line.size() + target.tag.size() + target.marker.size() + 80);
  msg += '<';
  msg += static_cast<char>('0' + SeverityDigit(level));
  msg += ">1 ";
  std::time_t tt = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&tt, &tm);
  base::AppendRFC3339(msg, now, 3, std::chrono::seconds(tm.tm_gmtoff));
  msg += ' ';
  msg += host.empty() ? std::string_view("-") : host;
  msg += ' ';
  AppendAppName(msg, target.tag);
  msg += ' ';
  msg += std::to_string(::getpid());
  // The two dashes stand for an absent message ID and absent structured data; both fields must be
  // present for the text to start in the right place.
  msg += " - - ";
  msg += target.marker;
  msg += line;
  // The count covers msg alone, not the digits or the blank before it, so it can be computed only
  // once msg is complete.
  return std::to_string(msg.size()) + " " + msg;
}

std::string SyslogMessage(Severity level, std::string_view line, const SyslogTarget& target,
                          std::string_view host, TimePoint now) {
  std::string out;
  out.reserve(line.size() + target.tag.size() + target.marker.size() + 64);
  out += '<';
  out += static_cast<char>('0' + SeverityDigit(level));
  out += '>';
  if (target.address.starts_with('/')) {
    AppendShortStamp(out, now);
  } else {
    AppendZonedStamp(out, now);
    out += ' ';
    out += host;
  }
  out += ' ';
  out += target.tag;
  out += '[';
  out += std::to_string(::getpid());
  out += "]: ";
  out += target.marker;
  out += line;
  // A stream receiver has no length to go by, so the line feed separates the messages. out starts
  // with '<', so back() is valid even for an empty line.
  if (out.back() != '\n') out += '\n';
  return out;
}

SyslogWriter::SyslogWriter(SyslogTarget target)
    : target_(std::move(target)), local_(target_.address.starts_with('/')) {
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // From here on a null tls_ctx_ means plain transport to the other methods, provided that
  // tls_error_ is empty.
  if (!IsTlsNetwork(target_.network)) return;
  ::ERR_clear_error();
  tls_ctx_ = ::SSL_CTX_new(::TLS_client_method());
  if (tls_ctx_ == nullptr) {
    // A constructor has no status to return, so the failure is kept as text and handed out by
    // Ready.
    tls_error_ = "scribbet: syslog over TLS: " + TlsErrorText(0);
    return;
  }
  ::SSL_CTX_set_min_proto_version(tls_ctx_, TLS1_2_VERSION);
  ::SSL_CTX_set_verify(tls_ctx_, SSL_VERIFY_PEER, nullptr);
  // A write that stops half-way goes on from where it stopped.
  ::SSL_CTX_set_mode(tls_ctx_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  int ok = target_.caFile.empty() ? ::SSL_CTX_set_default_verify_paths(tls_ctx_)
                                  : ::SSL_CTX_load_verify_locations(tls_ctx_, target_.caFile.c_str(), nullptr);
  if (ok != 1) {
    // The error text is taken before SSL_CTX_free, so cleanup cannot disturb the queue it is read
    // from.
    tls_error_ = target_.caFile.empty()
                     ? "scribbet: syslog over TLS: cannot load the system's trusted certificates: " + TlsErrorText(0)
                     : "scribbet: syslog over TLS: cannot load trusted certificates from " + target_.caFile + ": " +
                           TlsErrorText(0);
    ::SSL_CTX_free(tls_ctx_);
    tls_ctx_ = nullptr;
  }
}

// Interrupt uses mu_ and wake_fd_, so a call from another thread must have returned before
// destruction starts.
SyslogWriter::~SyslogWriter() {
  DropConnection();
  if (wake_fd_ >= 0) ::close(wake_fd_);
  if (tls_ctx_ != nullptr) ::SSL_CTX_free(tls_ctx_);
}

base::Status SyslogWriter::Ready() const {
  if (!tls_error_.empty()) return base::Fail(base::Error(tls_error_));
  return base::Ok();
}

base::Status SyslogWriter::Canceled() const {
  return base::Fail(base::Errorf("scribbet: syslog writer to {} is closed", target_.address));
}

base::Status SyslogWriter::WriteEntry(Severity level, std::string_view line) {
  if (cancelled_.load()) return Canceled();
  // A TLS target whose context failed has a null tls_ctx_, just like a plain target. Without this
  // check the line would be sent unencrypted.
  RETURN_IF_ERROR(Ready());
  bool fresh = false;
  if (conn_ < 0) {
    RETURN_IF_ERROR(Dial());
    fresh = true;
  }
  // The message is built after dialling because Dial fills in host_.
  auto now = std::chrono::system_clock::now();
  std::string message = tls_ctx_ != nullptr ? SyslogFrame5424(level, line, target_, host_, now)
                                             : SyslogMessage(level, line, target_, host_, now);
  auto st = Send(message);
  // A new connection that fails is not retried, as a second dial would probably meet the same
  // trouble. After Interrupt, the failure comes from the shutdown and must not lead to a
  // reconnect.
  if (st || fresh || cancelled_.load()) return st;
  // The server may have dropped an idle connection: one new connection, one more try.
  DropConnection();
  RETURN_IF_ERROR(Dial());
  return Send(message);
}

base::Status SyslogWriter::Dial() {
  int type = IsDatagram(target_.network) ? SOCK_DGRAM : SOCK_STREAM;
  sockaddr_storage ss{};
  socklen_t len = 0;
  std::string host, port;
  if (local_) {
    auto* un = reinterpret_cast<sockaddr_un*>(&ss);
    // The >= keeps room for the terminating zero byte, which the zeroed ss supplies.
    if (target_.address.size() >= sizeof un->sun_path)
      return base::Fail(base::Errorf("scribbet: syslog socket path {} is too long", target_.address));
    un->sun_family = AF_UNIX;
    std::memcpy(un->sun_path, target_.address.data(), target_.address.size());
    len = sizeof(sockaddr_un);
  } else {
    RETURN_IF_ERROR(SplitHostPort(target_.address, host, port));
    addrinfo hints{};
    hints.ai_family = FamilyOf(target_.network);
    hints.ai_socktype = type;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
    if (rc != 0 || res == nullptr)
      return base::Fail(
          base::Errorf("scribbet: resolve syslog address {}: {}", target_.address, gai_strerror(rc)));
    // Only the first address found is copied and tried; the list can be freed afterwards.
    std::memcpy(&ss, res->ai_addr, res->ai_addrlen);
    len = res->ai_addrlen;
    ::freeaddrinfo(res);
  }
  // Non-blocking, so that connect, send and the TLS calls return instead of stalling, and the
  // waiting happens in poll together with wake_fd_.
  int fd = ::socket(ss.ss_family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(base::Error::FromErrno(errno, "socket"));
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&ss), len);
  if (rc != 0 && errno == EINPROGRESS) {
    pollfd p[2] = {{fd, POLLOUT, 0}, {wake_fd_, POLLIN, 0}};
    while ((rc = ::poll(p, 2, -1)) < 0 && errno == EINTR) {
    }
    // The descriptor is not yet in conn_, so Interrupt cannot touch it and it can be closed
    // without the lock.
    if (p[1].revents != 0 || cancelled_.load()) {
      ::close(fd);
      return Canceled();
    }
    // Writability only says that the attempt has ended; SO_ERROR tells how. Copying it to errno
    // lets the check below treat immediate and delayed failures alike.
    int err = 0;
    socklen_t elen = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen);
    rc = err == 0 ? 0 : -1;
    errno = err;
  }
  if (rc != 0) {
    // Saved first, since close may overwrite errno.
    int err = errno;
    ::close(fd);
    return base::Fail(base::Error::FromErrno(err, "connect", target_.address));
  }
  host_ = local_ ? std::string() : LocalHost(fd);
  {
    std::lock_guard lk(mu_);
    // Interrupt sets the flag before it takes mu_. Either the flag is seen here, or Interrupt gets
    // the lock later, finds conn_ set and shuts it down; no ordering misses the cancellation.
    if (cancelled_.load()) {
      ::close(fd);
      return Canceled();
    }
    // Published before the handshake, so Interrupt can cut a stalled handshake short too.
    conn_ = fd;
  }
  if (tls_ctx_ == nullptr) return base::Ok();
  auto st = Handshake(fd, target_.serverName.empty() ? host : target_.serverName);
  // A descriptor left in conn_ would make the next write skip Dial and use a session without a
  // finished handshake.
  if (!st) DropConnection();
  return st;
}

// The eventfd is not read anywhere, so it stays readable after Interrupt and later waits end at
// once too. An error or hang-up on fd still returns true; the next OpenSSL call then reports it.
bool SyslogWriter::WaitReady(int fd, short events) {
  pollfd p[2] = {{fd, events, 0}, {wake_fd_, POLLIN, 0}};
  while (::poll(p, 2, -1) < 0 && errno == EINTR) {
  }
  return p[1].revents == 0 && !cancelled_.load();
}

base::Status SyslogWriter::Handshake(int fd, const std::string& name) {
  ssl_ = ::SSL_new(tls_ctx_);
  if (ssl_ == nullptr) return base::Fail(base::Errorf("scribbet: syslog over TLS: {}", TlsErrorText(0)));
  ::SSL_set_fd(ssl_, fd);
  // The certificate must name the server: its IP address when dialled by address, else its
  // host name (also sent as SNI).
  in6_addr probe;
  // Tried as IPv4, then as IPv6, because certificates list addresses and host names as different
  // kinds of entry and each has its own check.
  bool is_ip = ::inet_pton(AF_INET, name.c_str(), &probe) == 1 || ::inet_pton(AF_INET6, name.c_str(), &probe) == 1;
  if (is_ip) {
    ::X509_VERIFY_PARAM_set1_ip_asc(::SSL_get0_param(ssl_), name.c_str());
  } else {
    ::SSL_set_tlsext_host_name(ssl_, name.c_str());
    ::SSL_set1_host(ssl_, name.c_str());
  }
  NoSigPipe no_sigpipe;
  for (;;) {
    ::ERR_clear_error();
    // Reset so that TlsErrorText does not report a leftover errno when the peer simply closed the
    // connection.
    errno = 0;
    int rc = ::SSL_connect(ssl_);
    if (rc == 1) return base::Ok();
    int err = ::SSL_get_error(ssl_, rc);
    int err_no = errno;
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      if (!WaitReady(fd, err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT)) return Canceled();
      continue;
    }
    if (cancelled_.load()) return Canceled();
    // The result is also X509_V_OK when the handshake broke before a certificate was checked, so
    // such failures fall through to the general message below.
    long verify = ::SSL_get_verify_result(ssl_);
    if (verify != X509_V_OK)
      return base::Fail(base::Errorf("scribbet: syslog server {} refused: its TLS certificate is not trusted: {}",
                                     target_.address, ::X509_verify_cert_error_string(verify)));
    return base::Fail(base::Errorf("scribbet: TLS handshake with syslog server {} failed: {}", target_.address,
                                   TlsErrorText(err_no)));
  }
}

base::Status SyslogWriter::Send(std::string_view message) {
  // Held for the whole call, but only with TLS: the plain path passes MSG_NOSIGNAL to send
  // instead.
  std::optional<NoSigPipe> no_sigpipe;
  if (ssl_ != nullptr) no_sigpipe.emplace();
  while (ssl_ != nullptr && !message.empty()) {
    ::ERR_clear_error();
    errno = 0;
    // SSL_write takes an int length, so one call is capped at 1 << 30 bytes; the loop sends the
    // rest.
    int n = ::SSL_write(ssl_, message.data(), static_cast<int>(std::min<size_t>(message.size(), 1 << 30)));
    if (n > 0) {
      message.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    int err = ::SSL_get_error(ssl_, n);
    int err_no = errno;
    if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
      if (cancelled_.load()) return Canceled();
      return base::Fail(
          base::Errorf("scribbet: TLS write to syslog server {}: {}", target_.address, TlsErrorText(err_no)));
    }
    // The direction comes from OpenSSL, since a TLS write may first have to read. message is
    // unchanged here, so the retry offers the same bytes, as SSL_write requires.
    if (!WaitReady(conn_, err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT)) return Canceled();
  }
  while (!message.empty()) {
    // A datagram goes out whole in one call; a stream may accept just a part, and the loop
    // continues with the remainder.
    ssize_t n = ::send(conn_, message.data(), message.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      message.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      return base::Fail(base::Error::FromErrno(errno, "send", target_.address));
    pollfd p[2] = {{conn_, POLLOUT, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0 && errno != EINTR) return base::Fail(base::Error::FromErrno(errno, "poll"));
    if (p[1].revents != 0) return Canceled();
  }
  return base::Ok();
}

// Can be called repeatedly, as both members are reset. SSL_set_fd leaves the descriptor with its
// caller, so SSL_free does not close it and close is needed. The lock keeps Interrupt from
// shutting down a number that has just been closed.
void SyslogWriter::DropConnection() {
  std::lock_guard lk(mu_);
  if (ssl_ != nullptr) ::SSL_free(ssl_);
  ssl_ = nullptr;
  if (conn_ >= 0) ::close(conn_);
  conn_ = -1;
}

void SyslogWriter::Interrupt() {
  // The flag goes first: a task woken by the eventfd or by the shutdown must already find it set,
  // or it could take the failure for a lost connection and dial again.
  cancelled_.store(true);
  if (wake_fd_ >= 0) (void)::eventfd_write(wake_fd_, 1);
  // The writer task may be inside send or poll on the connection: shut it down rather than
  // close it, so the descriptor cannot be reused under that task's feet.
  std::lock_guard lk(mu_);
  if (conn_ >= 0) ::shutdown(conn_, SHUT_RDWR);
}

base::Status SyslogWriter::Close() {
  // The writer task is done with the session: tell the server the stream ends here (one try,
  // without waiting for its answer).
  if (ssl_ != nullptr && !cancelled_.load()) {
    // Must come before Interrupt, which shuts the socket down and would leave no way to send the
    // closing alert.
    NoSigPipe no_sigpipe;
    (void)::SSL_shutdown(ssl_);
  }
  Interrupt();
  DropConnection();
  return base::Ok();
}

}  // namespace scribbet::detail
