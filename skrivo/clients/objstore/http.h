// The HTTP transport of the object-store clients, over libcurl: whole requests with small bodies
// (retried with back-off on connection failures, throttling and server errors) and streamed
// downloads read piece by piece. Every request stops when the client's context ends (the script
// run's deadline or halt).
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "kavel/kavel/io.h"
#include "skrivo/clients/objstore/object_api.h"

namespace skrivo::clients::objstore {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Google's resumable uploads answer each part with 308 ("resume incomplete").
  bool accept_308 = false;

  void Set(std::string name, std::string value) { headers.emplace_back(std::move(name), std::move(value)); }
};

struct HttpResponse {
  long status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  std::string Header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? "" : it->second;
  }
};

// Signs a request just before each attempt (so a retry carries a fresh date).
using Signer = std::function<void(HttpRequest&)>;
// The error of a response the service refused; text names the service's code and message.
using ErrorOf = std::function<base::Error(const HttpResponse&)>;

// In the chain of the error of a request answered 404.
extern const base::Error ErrNotFound;

class StreamPool;

class Http {
 public:
  Http(base::ContextPtr ctx, Signer sign, ErrorOf error_of);
  ~Http();
  Http(const Http&) = delete;
  Http& operator=(const Http&) = delete;

  // The response of a request; a status of 300 or more fails with error_of's error. Safe to call
  // from several threads at once.
  [[nodiscard]] base::Result<HttpResponse> Do(HttpRequest req);
  // The body of a GET as a stream; headers are read before it returns.
  [[nodiscard]] base::Result<std::unique_ptr<kavel::Reader>> Open(HttpRequest req,
                                                                  HttpResponse* head = nullptr);

  const base::ContextPtr& context() const { return ctx_; }

 private:
  [[nodiscard]] base::Result<HttpResponse> Attempts(CURL* curl, HttpRequest req);
  [[nodiscard]] base::Result<HttpResponse> Once(CURL* curl, HttpRequest& req);

  base::ContextPtr ctx_;
  Signer sign_;
  ErrorOf error_of_;
  // Handles kept between requests so connections are reused; one per request running at once
  // (the parts of an upload may go up side by side).
  std::mutex mu_;
  std::vector<CURL*> idle_;
  // The same for streamed GETs.
  std::shared_ptr<StreamPool> streams_;
};

// Splits "scheme://host[:port]/path?query" into host, path and decoded query pairs, as request
// signers want them.
void SplitUrl(const std::string& url, std::string& host, std::string& path,
              std::vector<std::pair<std::string, std::string>>& query);

// An object's size and time from the headers of a HEAD answer.
[[nodiscard]] ObjectInfo InfoFromHeaders(const std::string& name, const HttpResponse& resp);

// "Code: Message (HTTP status)" from an XML error document (S3 and Azure Blob answer so), or
// from an x-ms-error-code header, or the status alone.
[[nodiscard]] base::Error XmlStoreError(const HttpResponse& resp);

// An HTTP date ("Wed, 17 Dec 2026 10:00:00 GMT") or an ISO 8601 UTC time
// ("2026-12-17T10:00:00.000Z"); the zero time when it does not parse.
[[nodiscard]] std::chrono::system_clock::time_point ParseHttpDate(const std::string& text);
[[nodiscard]] std::chrono::system_clock::time_point ParseIsoTime(const std::string& text);
// The current time as an HTTP date.
[[nodiscard]] std::string HttpDateNow();

}  // namespace skrivo::clients::objstore
