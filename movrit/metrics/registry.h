// A small metrics registry with the Prometheus text exposition (format 0.0.4): counters and
// gauges without labels, registered once under a unique name and updated atomically from any
// thread. The process keeps one default registry, which the web server exposes.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"

namespace movrit::metrics {

// Registering a name the registry already holds.
extern const base::Error ErrDuplicateMetric;
// A name outside the Prometheus metric name grammar [a-zA-Z_:][a-zA-Z0-9_:]*.
extern const base::Error ErrInvalidMetricName;

// A value that only goes up.
class Counter {
 public:
  void Inc() { Add(1); }
  // Negative deltas are ignored: a counter never goes down.
  void Add(double delta);
  [[nodiscard]] double Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0};
};

// A value that goes up and down.
class Gauge {
 public:
  void Inc() { Add(1); }
  void Dec() { Add(-1); }
  void Add(double delta) { value_.fetch_add(delta, std::memory_order_relaxed); }
  void Set(double v) { value_.store(v, std::memory_order_relaxed); }
  [[nodiscard]] double Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0};
};

// The full exposed name: namespace, subsystem and name joined by "_", empty parts left out.
[[nodiscard]] std::string BuildFQName(std::string_view ns, std::string_view subsystem, std::string_view name);

class Registry {
 public:
  // Handles stay valid for the registry's life.
  [[nodiscard]] base::Result<Counter*> NewCounter(std::string_view name, std::string_view help);
  [[nodiscard]] base::Result<Gauge*> NewGauge(std::string_view name, std::string_view help);

  // Every metric as "# HELP", "# TYPE" and a sample line, by name.
  [[nodiscard]] std::string Exposition() const;

  // The content type of Exposition's text.
  static constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

 private:
  struct Family {
    std::string help;
    std::unique_ptr<Counter> counter;
    std::unique_ptr<Gauge> gauge;
  };
  base::Status Reserve(std::string_view name);

  mutable std::mutex mu_;
  std::map<std::string, Family, std::less<>> families_;
};

// The registry of the process.
[[nodiscard]] Registry& DefaultRegistry();

}  // namespace movrit::metrics
