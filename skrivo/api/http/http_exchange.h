// One HTTP request over libcurl whose response body stays on the wire until it is read: the
// request returns once the final response's headers have arrived, and the body is then read
// into memory or streamed to a file in bounded pieces.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace skrivo::api::http {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// What requests of one run share: the connection cache, DNS and TLS sessions, and a spare
// request and driver handle for the next request once one has finished with them. Used only on
// the run's thread.
class HttpTransport {
 public:
  HttpTransport();
  ~HttpTransport();
  HttpTransport(const HttpTransport&) = delete;
  HttpTransport& operator=(const HttpTransport&) = delete;
  void* share() const { return share_; }

  // A request handle with no options set, and a driver with no request; kept ones first.
  void* TakeEasy();
  void* TakeMulti();
  // Hands them back for the next request (one of each is kept, the rest closed).
  void ReturnEasy(void* easy);
  void ReturnMulti(void* multi);

 private:
  void* share_;
  void* spare_easy_ = nullptr;
  void* spare_multi_ = nullptr;
};

struct HttpRequestSpec {
  std::string method;
  std::string url;
  HeaderList headers;               // sent as given, in order
  std::optional<std::string> body;  // none: no body
  // Bounds the whole exchange, body reading included; zero: none.
  std::chrono::milliseconds timeout{0};
  // When true the server's certificate is not checked, and the request uses a connection of
  // its own and no proxy.
  bool insecure_skip_verify = false;
  // Polled while waiting; true ends the exchange with a failure.
  std::function<bool()> cancelled;
};

class HttpExchange {
 public:
  // Sends the request on the calling thread and waits for the final response's headers
  // (redirects followed, at most 10, credentials never sent to another host). A failure
  // before them is the result's error.
  static base::Result<std::unique_ptr<HttpExchange>> Start(std::shared_ptr<HttpTransport> transport,
                                                           const HttpRequestSpec& spec);
  ~HttpExchange();
  HttpExchange(const HttpExchange&) = delete;
  HttpExchange& operator=(const HttpExchange&) = delete;

  int status() const { return status_; }
  // The final response's header lines in order (names as the server sent them).
  const HeaderList& headers() const { return headers_; }

  // The rest of the body.
  base::Result<std::string> ReadAll();
  // Streams the rest of the body to out in pieces; memory stays bounded.
  base::Status CopyTo(const std::function<base::Status(std::string_view)>& out);

 private:
  HttpExchange() = default;
  // One request; curl follows redirects itself (at most max_redirects) when follow is set.
  static base::Result<std::unique_ptr<HttpExchange>> StartOne(std::shared_ptr<HttpTransport> transport,
                                                              const HttpRequestSpec& spec, long max_redirects,
                                                              bool follow);
  struct Curl;
  static size_t OnHeader(char* data, size_t size, size_t n, void* self);
  static size_t OnBody(char* data, size_t size, size_t n, void* self);
  void HeaderLine(std::string_view line);
  // Runs the transfer until done() holds or the transfer ends; a transfer failure becomes
  // failure_.
  void Drive(const std::function<bool()>& done);
  void CollectFinished();

  std::shared_ptr<HttpTransport> transport_;
  std::unique_ptr<Curl> curl_;
  std::function<bool()> cancelled_;
  std::string method_;
  std::string url_;
  int status_ = 0;
  HeaderList headers_;
  std::string block_location_;  // the Location of the latest response
  bool follow_ = true;
  bool headers_done_ = false;
  bool finished_ = false;
  base::Error failure_;
  std::string pending_;  // body bytes received and not yet handed out
  // While CopyTo runs: where body bytes go straight from the transfer, and its first failure.
  const std::function<base::Status(std::string_view)>* sink_ = nullptr;
  base::Error sink_failure_;
};

}  // namespace skrivo::api::http
