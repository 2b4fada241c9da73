// HTTP requests of the object-store back-ends over libcurl: one call per request, pooled
// connections, the caller's context ends a request at any point, bodies streamed both ways.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "kavel/kavel/io.h"

namespace kavel::objstore {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;               // sent when body_reader is null (and the method takes one)
  Reader* body_reader = nullptr;  // streamed body of body_length bytes (-1: chunked)
  int64_t body_length = -1;
  bool insecure = false;  // no certificate verification
};

// A store's request before the store addresses and signs it.
struct StoreCall {
  std::string method = "GET";
  std::string key;  // object key or blob name; "" for the bucket or container
  std::vector<std::pair<std::string, std::string>> query;
  Headers headers;
  std::string body;
  Reader* body_reader = nullptr;  // streamed body of body_length bytes (-1: chunked)
  int64_t body_length = -1;
  bool customer_key = false;     // send the customer's encryption key
  bool copy_source_key = false;  // send it for the source of a copy too (S3)
  bool data = false;             // body is object data (S3 sends it with an unsigned payload)
};

struct HttpResponse {
  int status = 0;
  Headers headers;   // names in lower case
  std::string body;  // the body, unless it went to the sink
  // The first value of a header (name in lower case), or "".
  std::string Header(std::string_view name) const;
  bool ok() const { return status >= 200 && status < 300; }
};

// The request's outcome. A transport failure is an error; any HTTP status is a response. With
// a sink, the body of a 2xx answer is written to it as it arrives (a sink error ends the
// request with that error); other bodies are kept in the response. Requests without a
// streamed body are tried again (up to 3 times) after a transport failure or a 500, 502, 503
// or 504 answer.
base::Result<HttpResponse> HttpDo(const base::ContextPtr& ctx, const HttpRequest& req,
                                  Writer* sink = nullptr);

}  // namespace kavel::objstore
