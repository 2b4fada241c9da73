// Pivra: one structured log entry per HTTP request, written when the request ends. Installed as
// the outermost router layer, so refused requests, error returns and panics are logged too,
// with the latency of everything after it.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "movrit/server/web/http.h"
#include "scribbet/logger.h"

namespace pivra {

namespace web = movrit::server::web;

using Skipper = std::function<bool(web::Ctx&)>;
// A severity for the request's entry, used when the flag is true.
using LogLevelSelectorFunc = std::function<std::pair<scribbet::Severity, bool>(web::Ctx&)>;
// The path as it is logged, for paths that carry a secret (an API key as a path element).
using PathRedactor = std::function<std::string(std::string_view path)>;

struct middlewareConfig {
  scribbet::LoggerPtr logger;
  Skipper skipper;
  LogLevelSelectorFunc levelSelector;
  std::string svcName;
  std::string srvIP;
  int32_t srvPort = 0;
  bool logQueryValues = false;
  PathRedactor pathRedactor;
};

using Option = std::function<void(middlewareConfig&)>;
Option WithLogger(scribbet::LoggerPtr logger);
Option WithSvcName(std::string name);
Option WithPathRedactor(PathRedactor redactor);

class LogMiddleware : public std::enable_shared_from_this<LogMiddleware> {
 public:
  // Fails with "logger is required" when no option set a logger.
  static base::Result<std::shared_ptr<LogMiddleware>> New(std::vector<Option> options);

  web::Middleware Middleware();

  void SetSvcName(std::string name);
  void SetServerAddress(std::string ip, int32_t port);

 private:
  struct Noted;
  LogMiddleware() = default;
  void logErrorReturn(web::Ctx& c, const Noted& noted, const web::HTTPError& err) const;
  void logNormal(web::Ctx& c, const Noted& noted) const;
  template <class Entry>
  void CommonFields(Entry& e, web::Ctx& c, const Noted& noted) const;

  // A text that request threads read while it may be replaced: every value ever set stays
  // alive with the object (they are set a handful of times), so a reader needs one atomic load.
  class AtomicText {
   public:
    void Store(std::string text);
    const std::string& Load() const { return *current_.load(std::memory_order_acquire); }

   private:
    std::mutex mu_;
    std::vector<std::unique_ptr<const std::string>> kept_;
    std::atomic<const std::string*> current_{nullptr};
  };

  middlewareConfig cfg_;
  AtomicText svc_name_;
  AtomicText srv_ip_;
  std::atomic<int32_t> srv_port_{0};
};

// The query with every value removed: "a=1&b=two" gives "a=&b=".
std::string redactQueryValues(std::string_view query);
// The summed length of all header values.
int64_t headerSize(const web::Headers& headers);

}  // namespace pivra
