/*
 * Builds the layers that wrap request handlers: one turns exceptions into error returns, one
 * answers cross-origin checks, and one measures requests for a Prometheus scrape. CORS settings
 * are checked once, when the layer is built; the closures then run per request and either call the
 * next handler or answer themselves. The metrics layer looks up the series for a request's labels
 * and updates it with atomics, while the exposition walks the same map. The lock guards the map's
 * shape, not the numbers in it, so counters can move during a scrape.
 */
#include "movrit/server/routes/layers.h"

#include <execinfo.h>
#include <fmt/format.h>

#include <chrono>

#include "base/json_text.h"
#include "nakku/recover.h"
#include "nakku/utf8.h"

namespace movrit::server {

namespace {

// backtrace_symbols returns one allocated block, so a single free releases it, after the text has
// been copied out. A null result skips the loop and gives an empty string.
std::string StackText() {
  void* frames[64];
  int n = backtrace(frames, 64);
  char** names = backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n && names != nullptr; ++i) {
    out += names[i];
    out += '\n';
  }
  free(names);
  return out;
}

std::string Join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& s : items) out += (out.empty() ? "" : ",") + s;
  return out;
}

bool ValidOrigin(std::string_view o) {
  size_t scheme = o.find("://");
  if (scheme == std::string_view::npos || scheme == 0) return false;
  std::string_view host = o.substr(scheme + 3);
  return !host.empty() && host.find_first_of("/?#* ") == std::string_view::npos;
}

// The key holds code, method, host, url, so entries 1 and 2 swap: {"200", "GET", "h", "/x"} gives
// {code="200",host="h",method="GET",url="/x"}.
std::string Labels(const std::array<std::string, 4>& l) {
  static constexpr std::array<std::string_view, 4> kNames = {"code", "host", "method", "url"};
  std::string out = "{";
  // Exposed in label-name order.
  std::array<const std::string*, 4> values = {&l[0], &l[2], &l[1], &l[3]};
  for (size_t i = 0; i < 4; ++i) {
    if (i > 0) out += ',';
    out += kNames[i];
    out += '=';
    base::AppendJSONString(out, *values[i], false);
  }
  return out + "}";
}

std::string Number(double v) {
  std::string out;
  base::AppendJSONFloat(out, v);
  return out;
}

}  // namespace

web::Middleware Recover() {
  return [](web::Handler next) -> web::Handler {
    return [next = std::move(next)](web::Ctx& c) -> web::Status {
      try {
        return next(c);
      } catch (...) {
        base::Error err = nakku::ConvertRecoverToError(std::current_exception());
        std::string stack = StackText();
        // The cut applies to the stack alone, so the error text in front of it stays whole.
        if (stack.size() > 4096) stack.resize(4096);
        return web::Fail(web::HTTPError::From(base::Errorf("[PANIC RECOVER] {} {}", err.message(), stack)));
      }
    };
  };
}

base::Result<web::Middleware> CORS(CORSSettings s) {
  if (s.origins.empty()) return base::Fail(base::Error("CORS is enabled but no origin is allowed"));
  for (const auto& o : s.origins) {
    if (o == "*")
      return base::Fail(base::Error("CORS origin \"*\" cannot be used: credentials are always allowed"));
    if (!ValidOrigin(o)) return base::Fail(base::Errorf("invalid CORS origin: {}", o));
  }
  if (s.methods.empty()) s.methods = {"GET", "HEAD", "PUT", "PATCH", "POST", "DELETE"};
  // The wrapped handlers share this one const copy, so requests can read it without a lock.
  auto cfg = std::make_shared<const CORSSettings>(std::move(s));
  return [cfg](web::Handler next) -> web::Handler {
    return [cfg, next = std::move(next)](web::Ctx& c) -> web::Status {
      auto& req = c.req();
      auto& h = c.res().headers;
      std::string origin(req.headers.Get("Origin"));
      // An OPTIONS request without this header is an ordinary request and goes on to the handler.
      bool preflight = req.method == "OPTIONS" && req.headers.Has("Access-Control-Request-Method");
      // Added before the origin is judged, since a refused answer also depends on Origin and a
      // cache must not reuse it for another site.
      h.Add("Vary", "Origin");
      if (preflight) {
        h.Add("Vary", "Access-Control-Request-Method");
        h.Add("Vary", "Access-Control-Request-Headers");
      }
      bool allowed = false;
      for (const auto& o : cfg->origins) allowed = allowed || nakku::AsciiEqualFold(o, origin);
      // An unlisted origin still gets its plain request served, but without the headers a browser
      // needs to expose the reply. Its preflight ends here with a bare 204.
      if (origin.empty() || !allowed) {
        if (!preflight) return next(c);
        c.NoContent(204);
        return web::Ok();
      }
      // Echoes the caller's own origin, because browsers reject "*" on credentialed requests.
      h.Set("Access-Control-Allow-Origin", origin);
      h.Set("Access-Control-Allow-Credentials", "true");
      if (!preflight) {
        if (!cfg->exposed_headers.empty()) h.Set("Access-Control-Expose-Headers", Join(cfg->exposed_headers));
        return next(c);
      }
      h.Set("Access-Control-Allow-Methods", Join(cfg->methods));
      if (!cfg->request_headers.empty()) {
        // A configured list wins; without one, the headers the browser asked for are granted as
        // sent.
        h.Set("Access-Control-Allow-Headers", Join(cfg->request_headers));
      } else if (auto asked = req.headers.Get("Access-Control-Request-Headers"); !asked.empty()) {
        h.Set("Access-Control-Allow-Headers", std::string(asked));
      }
      if (cfg->max_age_seconds > 0) h.Set("Access-Control-Max-Age", std::to_string(cfg->max_age_seconds));
      c.NoContent(204);
      return web::Ok();
    };
  };
}

// Bounds must stay ascending, because Observe stops at the first one that fits.
RequestMetrics::RequestMetrics()
    : duration_buckets_{.005, .01, .025, .05, .1, .25, .5, 1, 2.5, 5, 10},
      size_buckets_{1024, 2048, 5120, 10240, 102400, 512000, 1048576, 2621440, 5242880, 10485760} {}

// With the duration bounds, 0.03 passes .005, .01 and .025 and lands in the .05 bucket. A value
// above the last bound changes just sum and count, and shows up in the "+Inf" line.
void RequestMetrics::Histogram::Observe(const std::vector<double>& bounds, double v) {
  for (size_t i = 0; i < bounds.size(); ++i) {
    if (v <= bounds[i]) {
      counts[i].fetch_add(1, std::memory_order_relaxed);
      break;
    }
  }
  sum.fetch_add(v, std::memory_order_relaxed);
  count.fetch_add(1, std::memory_order_relaxed);
}

// Known labels need just the shared lock. The returned reference outlives the lock because series
// are held by pointer and are not erased.
RequestMetrics::Series& RequestMetrics::SeriesFor(Key key) {
  {
    std::shared_lock lock(mu_);
    if (auto it = series_.find(key); it != series_.end()) return *it->second;
  }
  std::unique_lock lock(mu_);
  // Checked again under the exclusive lock, as another thread may have added the key in between.
  // At the limit the code, method and url are kept, so "other" can still add one series per such
  // combination.
  if (series_.size() >= kMaxSeries && !series_.contains(key)) key[2] = "other";
  auto& slot = series_[key];
  if (!slot) slot = std::make_unique<Series>(duration_buckets_.size(), size_buckets_.size());
  return *slot;
}

web::Middleware RequestMetrics::Middleware() {
  return [this](web::Handler next) -> web::Handler {
    return [this, next = std::move(next)](web::Ctx& c) -> web::Status {
      if (c.RoutePath().starts_with("/metrics")) return next(c);
      // Taken before next runs, so the duration includes the handler.
      auto start = std::chrono::steady_clock::now();
      return c.AfterReply(next(c), [this, start](web::Ctx& c, const web::Status& st) {
        double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // A failed request takes its code from the error, not from the response.
        int status = st ? c.res().status : st.error().code;
        // An estimate from the parts at hand: "GET" and "/jobs/1" give 3 + 7 = 10 bytes before
        // headers and body. A negative content length counts as 0.
        int64_t req_size = static_cast<int64_t>(c.req().method.size() + c.req().target.size()) +
                           c.req().headers.ValueBytes() + std::max<int64_t>(c.req().content_length, 0);
        Series& series = SeriesFor(
            {std::to_string(status), c.req().method, std::string(c.req().headers.Get("Host")), c.RoutePath()});
        series.requests.fetch_add(1, std::memory_order_relaxed);
        series.duration.Observe(duration_buckets_, secs);
        series.response_size.Observe(size_buckets_, st ? static_cast<double>(c.res().BodyBytes()) : 0);
        series.request_size.Observe(size_buckets_, static_cast<double>(req_size));
      });
    };
  };
}

std::string RequestMetrics::Exposition() const {
  std::shared_lock lock(mu_);
  if (series_.empty()) return {};
  std::string out;
  auto hist = [&](std::string_view name, std::string_view help, const std::vector<double>& buckets,
                  Histogram Series::*member) {
    out += fmt::format("# HELP {} {}\n# TYPE {} histogram\n", name, help, name);
    for (const auto& [key, s] : series_) {
      const Histogram& h = (*s).*member;
      std::string labels = Labels(key);
      // Drops the closing brace so that the le label can be appended; the format strings put it
      // back.
      labels.pop_back();
      uint64_t cumulative = 0;
      for (size_t i = 0; i < buckets.size(); ++i) {
        // Stored counts are per bucket, but the format wants running totals: 1, 0, 2 is written as
        // 1, 1, 3.
        cumulative += h.counts[i].load(std::memory_order_relaxed);
        out += fmt::format("{}_bucket{},le=\"{}\"}} {}\n", name, labels, Number(buckets[i]), cumulative);
      }
      // Read once, so the "+Inf" bucket and the _count line agree even while requests arrive.
      uint64_t count = h.count.load(std::memory_order_relaxed);
      out += fmt::format("{}_bucket{},le=\"+Inf\"}} {}\n", name, labels, count);
      out += fmt::format("{}_sum{}}} {}\n", name, labels, Number(h.sum.load(std::memory_order_relaxed)));
      out += fmt::format("{}_count{}}} {}\n", name, labels, count);
    }
  };
  hist("dorvik_request_duration_seconds", "The HTTP request latencies in seconds.", duration_buckets_,
       &Series::duration);
  hist("dorvik_request_size_bytes", "The HTTP request sizes in bytes.", size_buckets_, &Series::request_size);
  out +=
      "# HELP dorvik_requests_total How many HTTP requests processed, partitioned by status code and HTTP "
      "method.\n# TYPE dorvik_requests_total counter\n";
  for (const auto& [key, s] : series_) {
    out +=
        fmt::format("dorvik_requests_total{} {}\n", Labels(key), s->requests.load(std::memory_order_relaxed));
  }
  hist("dorvik_response_size_bytes", "The HTTP response sizes in bytes.", size_buckets_,
       &Series::response_size);
  return out;
}

}  // namespace movrit::server
