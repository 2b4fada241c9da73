#include "scribbet/syslog_writer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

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
  if (network.ends_with('4')) return AF_INET;
  if (network.ends_with('6')) return AF_INET6;
  return AF_UNSPEC;
}

base::Status SplitHostPort(std::string_view address, std::string& host, std::string& port) {
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == address.size())
    return base::Fail(base::Errorf("scribbet: syslog address {} has no port", address));
  host = std::string(address.substr(0, colon));
  port = std::string(address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return base::Ok();
}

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
  size_t n = std::strftime(buf, sizeof buf, "%b %e %H:%M:%S", &tm);
  out.append(buf, n);
}

}  // namespace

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
  if (out.back() != '\n') out += '\n';
  return out;
}

SyslogWriter::SyslogWriter(SyslogTarget target)
    : target_(std::move(target)), local_(target_.address.starts_with('/')) {
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

SyslogWriter::~SyslogWriter() {
  DropConnection();
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

base::Status SyslogWriter::Canceled() const {
  return base::Fail(base::Errorf("scribbet: syslog writer to {} is closed", target_.address));
}

base::Status SyslogWriter::WriteEntry(Severity level, std::string_view line) {
  if (cancelled_.load()) return Canceled();
  bool fresh = false;
  if (conn_ < 0) {
    RETURN_IF_ERROR(Dial());
    fresh = true;
  }
  auto now = std::chrono::system_clock::now();
  std::string message = SyslogMessage(level, line, target_, host_, now);
  auto st = Send(message);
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
  if (local_) {
    auto* un = reinterpret_cast<sockaddr_un*>(&ss);
    if (target_.address.size() >= sizeof un->sun_path)
      return base::Fail(base::Errorf("scribbet: syslog socket path {} is too long", target_.address));
    un->sun_family = AF_UNIX;
    std::memcpy(un->sun_path, target_.address.data(), target_.address.size());
    len = sizeof(sockaddr_un);
  } else {
    std::string host, port;
    RETURN_IF_ERROR(SplitHostPort(target_.address, host, port));
    addrinfo hints{};
    hints.ai_family = FamilyOf(target_.network);
    hints.ai_socktype = type;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
    if (rc != 0 || res == nullptr)
      return base::Fail(
          base::Errorf("scribbet: resolve syslog address {}: {}", target_.address, gai_strerror(rc)));
    std::memcpy(&ss, res->ai_addr, res->ai_addrlen);
    len = res->ai_addrlen;
    ::freeaddrinfo(res);
  }
  int fd = ::socket(ss.ss_family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(base::Error::FromErrno(errno, "socket"));
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&ss), len);
  if (rc != 0 && errno == EINPROGRESS) {
    pollfd p[2] = {{fd, POLLOUT, 0}, {wake_fd_, POLLIN, 0}};
    while ((rc = ::poll(p, 2, -1)) < 0 && errno == EINTR) {
    }
    if (p[1].revents != 0 || cancelled_.load()) {
      ::close(fd);
      return Canceled();
    }
    int err = 0;
    socklen_t elen = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen);
    rc = err == 0 ? 0 : -1;
    errno = err;
  }
  if (rc != 0) {
    int err = errno;
    ::close(fd);
    return base::Fail(base::Error::FromErrno(err, "connect", target_.address));
  }
  host_ = local_ ? std::string() : LocalHost(fd);
  std::lock_guard lk(mu_);
  if (cancelled_.load()) {
    ::close(fd);
    return Canceled();
  }
  conn_ = fd;
  return base::Ok();
}

base::Status SyslogWriter::Send(std::string_view message) {
  while (!message.empty()) {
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

void SyslogWriter::DropConnection() {
  std::lock_guard lk(mu_);
  if (conn_ >= 0) ::close(conn_);
  conn_ = -1;
}

void SyslogWriter::Interrupt() {
  cancelled_.store(true);
  if (wake_fd_ >= 0) (void)::eventfd_write(wake_fd_, 1);
  // The writer task may be inside send or poll on the connection: shut it down rather than
  // close it, so the descriptor cannot be reused under that task's feet.
  std::lock_guard lk(mu_);
  if (conn_ >= 0) ::shutdown(conn_, SHUT_RDWR);
}

base::Status SyslogWriter::Close() {
  Interrupt();
  DropConnection();
  return base::Ok();
}

}  // namespace scribbet::detail
