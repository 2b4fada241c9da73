// The syslog destination: each line goes to a syslog server as one message
//   <6>2025-03-04T17:05:09+01:00 127.0.0.1 tag[pid]: marker{"time":...}
// over UDP, TCP or a local socket ("/dev/log"). The connection is made with the first line;
// dialling and writing can be cut short by Interrupt, so the queue in front of the writer can
// abandon a stalled server instead of leaving its writer task blocked.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>

#include "scribbet/time_text.h"
#include "scribbet/writer.h"

namespace scribbet::detail {

struct SyslogTarget {
  std::string network;  // "udp", "tcp" (4/6 variants too), "unix" or "unixgram"
  std::string address;  // "host:port", "[v6]:port", or a socket path starting with '/'
  std::string tag;
  std::string marker;  // put before the JSON line
};

// "<sev>" + time stamp (+ " " + host) + " " + tag + "[pid]: " + marker + line. A local socket
// takes the short stamp "Mar  4 17:05:09" and no host name.
[[nodiscard]] std::string SyslogMessage(Severity level, std::string_view line, const SyslogTarget& target,
                                        std::string_view host, TimePoint now);

class SyslogWriter final : public EntryWriter {
 public:
  explicit SyslogWriter(SyslogTarget target);
  ~SyslogWriter() override;
  SyslogWriter(const SyslogWriter&) = delete;
  SyslogWriter& operator=(const SyslogWriter&) = delete;

  // Connects when needed; a failed write reconnects once and sends the message again.
  base::Status WriteEntry(Severity level, std::string_view line) override;
  // Ends the writer for good: later dials and writes fail at once.
  base::Status Close() override;
  // Cuts short a dial or a write in progress; the writer never connects again.
  void Interrupt() override;

 private:
  base::Status Dial();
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
};

}  // namespace scribbet::detail
