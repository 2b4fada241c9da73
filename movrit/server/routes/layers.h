// The router's standard layers: panic recovery, request metrics and CORS.
#pragma once

#include <array>
#include <atomic>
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
  // Updated with atomics under the shared lock, so that requests only queue for the lock
  // when a new label set arrives.
  struct Histogram {
    explicit Histogram(size_t buckets) : counts(buckets) {}
    std::vector<std::atomic<uint64_t>> counts;  // per bucket, not cumulative
    std::atomic<double> sum{0};
    std::atomic<uint64_t> count{0};
    void Observe(const std::vector<double>& bounds, double v);
  };
  struct Series {
    Series(size_t duration_buckets, size_t size_buckets)
        : duration(duration_buckets), response_size(size_buckets), request_size(size_buckets) {}
    std::atomic<uint64_t> requests{0};
    Histogram duration, response_size, request_size;
  };
  using Key = std::array<std::string, 4>;  // code, method, host, url
  Series& SeriesFor(Key key);

  std::vector<double> duration_buckets_;
  std::vector<double> size_buckets_;
  mutable std::shared_mutex mu_;
  std::map<Key, std::unique_ptr<Series>> series_;
};

}  // namespace movrit::server
