/*
 * Reads an event stream in stages: ReadMore appends socket bytes to raw_, ReadHead cuts the reply
 * head off its front, and Next moves the body into text_ and cuts one event at a blank line.
 * Whatever a stage cannot use yet stays buffered for the next call, so events may arrive split or
 * several at once.
 */
#include "base/testing/sse_client.h"

#include <poll.h>
#include <unistd.h>

#include <cstdlib>

#include "base/testing/http_client.h"

namespace movrit::server::testing {

using Clock = std::chrono::steady_clock;

SSEClient::SSEClient(uint16_t port, const std::string& target, const std::vector<std::string>& headers) {
  fd_ = web::testing::ConnectLoopback(port);
  if (fd_ < 0) return;
  std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n";
  for (const auto& h : headers) req += h + "\r\n";
  req += "\r\n";
  for (size_t sent = 0; sent < req.size();) {
    ssize_t n = ::write(fd_, req.data() + sent, req.size() - sent);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
}

SSEClient::~SSEClient() {
  Close();
}

void SSEClient::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// False means a timeout or the end of the stream; ended_ is set just for the latter, so after a
// timeout the caller may try again.
bool SSEClient::ReadMore(Clock::time_point deadline) {
  if (fd_ < 0) return false;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // poll takes a negative timeout as "wait for ever", so a deadline already passed becomes 0,
  // which still picks up bytes that are waiting.
  if (left < 0) left = 0;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
  char buf[16384];
  ssize_t n = ::read(fd_, buf, sizeof buf);
  if (n <= 0) {
    ended_ = true;
    return false;
  }
  raw_.append(buf, static_cast<size_t>(n));
  return true;
}

bool SSEClient::ReadHead(Clock::time_point deadline) {
  while (!head_read_) {
    if (auto end = raw_.find("\r\n\r\n"); end != std::string::npos) {
      head_ = raw_.substr(0, end + 4);
      raw_.erase(0, end + 4);
      head_read_ = true;
      // "HTTP/1.1 " is nine characters long, so the code starts at offset 9; atoi stops at the
      // space after it.
      if (head_.size() > 12) status_ = std::atoi(head_.c_str() + 9);
      std::string lower = head_;
      for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      chunked_ = lower.find("transfer-encoding: chunked") != std::string::npos;
      return true;
    }
    if (!ReadMore(deadline)) return false;
  }
  return true;
}

int SSEClient::Status() {
  (void)ReadHead(Clock::now() + std::chrono::seconds(30));
  return status_;
}

// Takes whole chunks and leaves a partial one in raw_. For "5\r\nhello\r\n" eol is 1 and size 5,
// so 1 + 2 + 5 + 2 = 10 bytes must be there.
std::optional<std::string> SSEClient::TakeChunkedText() {
  std::string out;
  for (;;) {
    auto eol = raw_.find("\r\n");
    if (eol == std::string::npos) break;
    const size_t size = std::strtoul(raw_.c_str(), nullptr, 16);
    if (raw_.size() < eol + 2 + size + 2) break;
    // The zero-sized chunk ends the body even if the server keeps the connection open, so Next
    // must not wait for more.
    if (size == 0) {
      ended_ = true;
      raw_.clear();
      break;
    }
    out.append(raw_, eol + 2, size);
    raw_.erase(0, eol + 2 + size + 2);
  }
  return out;
}

std::optional<SSEEvent> SSEClient::Next(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  if (!ReadHead(deadline)) return std::nullopt;
  for (;;) {
    if (chunked_) {
      text_ += *TakeChunkedText();
    } else {
      text_ += raw_;
      raw_.clear();
    }
    if (auto end = text_.find("\n\n"); end != std::string::npos) {
      SSEEvent ev;
      ev.received = Clock::now();
      std::string block = text_.substr(0, end);
      text_.erase(0, end + 2);
      size_t pos = 0;
      while (pos <= block.size()) {
        size_t nl = block.find('\n', pos);
        std::string line = block.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        if (line.starts_with("event: ")) ev.name = line.substr(7);
        if (line.starts_with("data: ")) ev.data = line.substr(6);
        if (nl == std::string::npos) break;
        pos = nl + 1;
      }
      return ev;
    }
    // Tested after the search above, so events already buffered are still handed out once the
    // stream has ended.
    if (ended_ || !ReadMore(deadline)) return std::nullopt;
  }
}

// One deadline covers the whole run: each Next gets just the time that is left.
std::vector<SSEEvent> SSEClient::UntilDone(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::vector<SSEEvent> out;
  while (Clock::now() < deadline) {
    auto ev = Next(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
    if (!ev) break;
    out.push_back(*ev);
    if (out.back().name == "done") break;
  }
  return out;
}

}  // namespace movrit::server::testing
