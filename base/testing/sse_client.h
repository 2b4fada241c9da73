// A blocking server-sent-events client for tests and benchmarks: one GET on loopback, the
// chunked reply taken apart into events as they arrive.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace movrit::server::testing {

struct SSEEvent {
  std::string name;
  std::string data;
  std::chrono::steady_clock::time_point received;
};

class SSEClient {
 public:
  // Connects to 127.0.0.1:port and sends GET target with the extra header lines.
  SSEClient(uint16_t port, const std::string& target, const std::vector<std::string>& headers = {});
  ~SSEClient();
  SSEClient(const SSEClient&) = delete;
  SSEClient& operator=(const SSEClient&) = delete;

  // The reply's status (0 when none came); read on the first call to Next or Status.
  int Status();
  // The reply head as it came.
  const std::string& Head() const { return head_; }
  // The next event; nullopt when the stream ended or nothing came within timeout.
  std::optional<SSEEvent> Next(std::chrono::milliseconds timeout);
  // Every event until "done" (included), the end of the stream or the timeout.
  std::vector<SSEEvent> UntilDone(std::chrono::milliseconds timeout);
  // Drops the connection.
  void Close();

 private:
  bool ReadMore(std::chrono::steady_clock::time_point deadline);
  bool ReadHead(std::chrono::steady_clock::time_point deadline);
  std::optional<std::string> TakeChunkedText();

  int fd_ = -1;
  int status_ = 0;
  bool head_read_ = false;
  bool chunked_ = false;
  bool ended_ = false;
  std::string raw_;   // bytes received and not yet de-chunked
  std::string text_;  // body text not yet taken as events
  std::string head_;
};

}  // namespace movrit::server::testing
