/*
 * Logs HTTP requests as structured entries, except those its skipper exempts. New applies the
 * options and publishes the service name and server address. Middleware notes the start time, path
 * and query before it calls the next handler, then hands the outcome to logNormal or, for an error
 * return, to logErrorReturn. Request threads read the name and address through atomics, so both
 * can be replaced while requests run.
 */
#include "movrit/server/middleware/pivra.h"

#include <chrono>

#include "movrit/server/middleware/tovel.h"

namespace pivra {

Option WithLogger(scribbet::LoggerPtr logger) {
  return [logger = std::move(logger)](middlewareConfig& c) { c.logger = logger; };
}
Option WithSvcName(std::string name) {
  return [name = std::move(name)](middlewareConfig& c) { c.svcName = name; };
}

Option WithPathRedactor(PathRedactor redactor) {
  return [redactor = std::move(redactor)](middlewareConfig& c) { c.pathRedactor = redactor; };
}

base::Result<std::shared_ptr<LogMiddleware>> LogMiddleware::New(std::vector<Option> options) {
  std::shared_ptr<LogMiddleware> m(new LogMiddleware());
  for (auto& o : options) o(m->cfg_);
  if (!m->cfg_.logger) return base::Fail(base::Error("logger is required"));
  // Both texts must be stored here even when empty: Load dereferences its pointer without a null
  // check, and that pointer is null until the first Store.
  m->SetSvcName(m->cfg_.svcName);
  m->SetServerAddress(m->cfg_.srvIP, m->cfg_.srvPort);
  return m;
}

void LogMiddleware::AtomicText::Store(std::string text) {
  std::lock_guard lock(mu_);
  // The string is kept before its pointer is published, and the release store pairs with the
  // acquire in Load, so a reader sees a complete text. Growing the vector moves only the owning
  // pointers, so a string that a reader still holds stays in place.
  kept_.push_back(std::make_unique<const std::string>(std::move(text)));
  current_.store(kept_.back().get(), std::memory_order_release);
}

void LogMiddleware::SetSvcName(std::string name) {
  svc_name_.Store(std::move(name));
}

void LogMiddleware::SetServerAddress(std::string ip, int32_t port) {
  srv_ip_.Store(std::move(ip));
  srv_port_.store(port);
}

std::string redactQueryValues(std::string_view query) {
  std::string out;
  out.reserve(query.size());
  bool first = true;
  while (true) {
    size_t amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    if (!first) out.push_back('&');
    first = false;
    // Cutting after the first "=" drops the rest of the part, so "k=v=w" gives "k=". A part
    // without "=" is a bare name and stays whole: "flag&x=1" gives "flag&x=".
    size_t eq = part.find('=');
    out.append(eq == std::string_view::npos ? part : part.substr(0, eq + 1));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

int64_t headerSize(const web::Headers& headers) {
  return headers.ValueBytes();
}

struct LogMiddleware::Noted {
  std::chrono::system_clock::time_point start;
  std::string path;
  std::string query;
};

template <class Entry>
void LogMiddleware::CommonFields(Entry& e, web::Ctx& c, const Noted& noted) const {
  // Path and query come from noted, not from the request, so the redaction done in Middleware
  // holds for both kinds of entry.
  e.Svc(svc_name_.Load())
      .Str("sessID", c.GetString("sessID"))
      .CliIPs(c.RealIP())
      .SrvIPs(srv_ip_.Load())
      .SrvPort(srv_port_.load())
      .Proto(c.req().Proto())
      .Str("username", c.GetString("unameForLogs"))
      .Mtd(c.req().method)
      .Str("path", noted.path)
      .Str("queryString", noted.query);
}

namespace {
int64_t NonNegative(int64_t v) {
  return v < 0 ? 0 : v;
}
}  // namespace

void LogMiddleware::logNormal(web::Ctx& c, const Noted& noted) const {
  scribbet::Severity level;
  std::string comment;
  int status = c.res().status;
  bool chosen = false;
  if (cfg_.levelSelector) {
    auto [sev, use] = cfg_.levelSelector(c);
    if (use) {
      // A selected severity outside these four is logged as info. Any selected level also skips
      // the marker checks below, so the entry then has no comment.
      level = (sev == scribbet::SeverityTrace || sev == scribbet::SeverityDebug ||
               sev == scribbet::SeverityWarn || sev == scribbet::SeverityError)
                  ? sev
                  : scribbet::SeverityInfo;
      chosen = true;
    }
  }
  if (!chosen) {
    // Markers are tested before the status: a NoBots refusal has status 404, which alone would be
    // a warning, but its marker lowers the entry to debug.
    std::string bots = c.GetString(tovel::NoBotsMarker);
    if (c.Get(tovel::NoIEMarker) != nullptr) {
      level = scribbet::SeverityWarn;
      comment = "Forbidden because Internet Explorer is not supported";
    } else if (!bots.empty()) {
      level = scribbet::SeverityDebug;
      comment = "Denied by NoBots: " + bots;
    } else if (status >= 500) {
      level = scribbet::SeverityError;
    } else if (status >= 400) {
      level = scribbet::SeverityWarn;
    } else {
      level = scribbet::SeverityInfo;
    }
  }
  auto e = cfg_.logger->Sev(level);
  if (!e.Enabled()) return;
  CommonFields(e, c, noted);
  e.Status(status)
      .Num("cliToSrvBytes", NonNegative(headerSize(c.req().headers) + c.req().content_length))
      .Num("srvToCliBytes", NonNegative(headerSize(c.res().headers) + c.res().BodyBytes()))
      .Latsh(noted.start)
      .Str("userAgent", c.req().headers.Get("User-Agent"));
  // The text is passed as an argument, not as the format, because the agent name in it comes from
  // the client and may hold a "%".
  if (!comment.empty()) e.Comment("%s", comment);
  e.Write();
}

void LogMiddleware::logErrorReturn(web::Ctx& c, const Noted& noted, const web::HTTPError& err) const {
  // The status comes from the error, not the response, and the level selector is not asked: 401
  // gives a warning, 500 an error.
  int status = err.code;
  auto e = cfg_.logger->Sev(status >= 500 ? scribbet::SeverityError : scribbet::SeverityWarn);
  if (!e.Enabled()) return;
  CommonFields(e, c, noted);
  e.Status(status)
      .Num("cliToSrvBytes", NonNegative(headerSize(c.req().headers) + c.req().content_length))
      .Num("srvToCliBytes", 0)
      .Latsh(noted.start)
      .Str("userAgent", c.req().headers.Get("User-Agent"))
      .Error(base::Error(err.Text()))
      .Comment("request refused with an error return")
      .Write();
}

web::Middleware LogMiddleware::Middleware() {
  return [self = shared_from_this()](web::Handler next) -> web::Handler {
    return [self, next = std::move(next)](web::Ctx& c) -> web::Status {
      if (self->cfg_.skipper && self->cfg_.skipper(c)) return next(c);
      const auto& redact = self->cfg_.pathRedactor;
      Noted noted{std::chrono::system_clock::now(), redact ? redact(c.req().path) : c.req().path,
                  self->cfg_.logQueryValues ? c.req().raw_query : redactQueryValues(c.req().raw_query)};
      return c.AfterReply(next(c), [self, noted = std::move(noted)](web::Ctx& c, const web::Status& st) {
        if (!st) {
          self->logErrorReturn(c, noted, st.error());
        } else {
          self->logNormal(c, noted);
        }
      });
    };
  };
}

}  // namespace pivra
