// The router's standard layers: panic recovery, request metrics and CORS.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "movrit/server/web/http.h"

namespace movrit::server {

// An exception thrown by a later layer or handler becomes the error return
// "[PANIC RECOVER] <text> <stack>" (stack cut to 4096 bytes), answered 500.
web::Middleware Recover();

struct CORSSettings {
  std::vector<std::string> origins;
  std::vector<std::string> methods;  // empty: GET, HEAD, PUT, PATCH, POST, DELETE
  std::vector<std::string> request_headers;
  std::vector<std::string> exposed_headers;
  int max_age_seconds = 0;
};

// CORS with credentials always allowed. Refuses to build for an empty origin list, a "*"
// origin (a wildcard must never be answered together with credentials) or a malformed one.
base::Result<web::Middleware> CORS(CORSSettings settings);

// Request counters and histograms labelled by status code, method, host and route pattern,
// under the subsystem "dorvik". Requests to routes below "/metrics" are not counted.
class RequestMetrics {
 public:
  RequestMetrics();
  web::Middleware Middleware();
  // The families in the Prometheus text exposition format.
  std::string Exposition() const;

  // New label sets beyond this many fold their host into "other", so that a client sending
  // arbitrary Host headers cannot grow the series without bound.
  static constexpr size_t kMaxSeries = 2000;

 private:
  struct Histogram {
    std::vector<uint64_t> counts;  // per bucket, not cumulative
    double sum = 0;
    uint64_t count = 0;
  };
  struct Series {
    double requests = 0;
    Histogram duration, response_size, request_size;
  };
  void Observe(const std::string& code, const std::string& method, std::string host, const std::string& url,
               double seconds, double response_bytes, double request_bytes);

  std::vector<double> duration_buckets_;
  std::vector<double> size_buckets_;
  mutable std::mutex mu_;
  std::map<std::array<std::string, 4>, Series> series_;
};

}  // namespace movrit::server
