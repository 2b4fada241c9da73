// The syslog destination: each line goes to a syslog server as one message
//   <6>2025-03-04T17:05:09+01:00 127.0.0.1 tag[pid]: marker{"time":...}
// over UDP, TCP or a local socket ("/dev/log"), or over TLS as an RFC 5424 message in an
// octet-counted frame (RFC 5425)
//   175 <6>1 2025-03-04T17:05:09.042+01:00 127.0.0.1 tag pid - - marker{"time":...}
// after the server's certificate has been checked against the trusted CAs and the server's
// name. The connection is made with the first line; dialling, the TLS handshake and writing
// can be cut short by Interrupt, so the queue in front of the writer can abandon a stalled
// server instead of leaving its writer task blocked.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>

#include "scribbet/time_text.h"
#include "scribbet/writer.h"

struct ssl_ctx_st;
struct ssl_st;

namespace scribbet::detail {

struct SyslogTarget {
  std::string network;  // "udp", "tcp", "tls" (4/6 variants too), "unix" or "unixgram"
  std::string address;  // "host:port", "[v6]:port", or a socket path starting with '/'
  std::string tag;
  std::string marker;  // put before the JSON line
  std::string caFile;      // "tls": trusted CA certificates (PEM); empty: the system's
  std::string serverName;  // "tls": the name the certificate must carry; empty: the address's host
};

[[nodiscard]] bool IsTlsNetwork(std::string_view network);

// "<sev>" + time stamp (+ " " + host) + " " + tag + "[pid]: " + marker + line. A local socket
// takes the short stamp "Mar  4 17:05:09" and no host name.
[[nodiscard]] std::string SyslogMessage(Severity level, std::string_view line, const SyslogTarget& target,
                                        std::string_view host, TimePoint now);

// The RFC 5425 frame of an RFC 5424 message: "<sev>1 " + time stamp with milliseconds + " " +
// host + " " + tag (or "-") + " " + pid + " - - " + marker + line without its line end, preceded by
// its length in bytes and a space.
[[nodiscard]] std::string SyslogFrame5424(Severity level, std::string_view line, const SyslogTarget& target,
                                          std::string_view host, TimePoint now);

class SyslogWriter final : public EntryWriter {
 public:
  explicit SyslogWriter(SyslogTarget target);
  ~SyslogWriter() override;
  SyslogWriter(const SyslogWriter&) = delete;
  SyslogWriter& operator=(const SyslogWriter&) = delete;

  // Whether the writer can work: for TLS, the trusted certificates could be loaded.
  [[nodiscard]] base::Status Ready() const;
  // Connects when needed; a failed write reconnects once and sends the message again.
  base::Status WriteEntry(Severity level, std::string_view line) override;
  // Ends the writer for good: later dials and writes fail at once.
  base::Status Close() override;
  // Cuts short a dial or a write in progress; the writer never connects again.
  void Interrupt() override;

 private:
  base::Status Dial();
  base::Status Handshake(int fd, const std::string& host);
  // Waits until fd is ready for events or the writer is cancelled (false).
  bool WaitReady(int fd, short events);
  base::Status Send(std::string_view message);
  void DropConnection();
  base::Status Canceled() const;

  const SyslogTarget target_;
  const bool local_;
  int wake_fd_ = -1;  // readable once cancelled
  std::atomic<bool> cancelled_{false};
  std::mutex mu_;  // guards conn_ against Interrupt from another task
  int conn_ = -1;
  std::string host_;  // host part of the connection's local address
  ssl_ctx_st* tls_ctx_ = nullptr;  // TLS only; null when it could not be set up (see tls_error_)
  std::string tls_error_;
  ssl_st* ssl_ = nullptr;  // the TLS session on conn_; used by the writer task only
};

}  // namespace scribbet::detail
