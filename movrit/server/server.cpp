/*
 * Brings up and takes down the web administration service for one configuration folder. Serve
 * checks the stored settings and environment, writes the local run token, builds the job pool,
 * scheduler and login part, and hands them to a router whose listener runs on its own thread.
 * Failures after the token step go through abandonStart, so a start that did not succeed leaves no
 * token file behind. HandleStop works the other way: it gives running jobs time to halt, cancels
 * the shared context, and then shuts the listener down. That context, made in the constructor,
 * reaches the job machinery, the login part and the listener.
 */
#include "movrit/server/server.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "base/no_sigpipe.h"
#include "movrit/cfg/cfg.h"
#include "movrit/metrics/metrics.h"
#include "movrit/metrics/registry.h"
#include "movrit/server/routes/config_handlers.h"
#include "movrit/scripting/halt.h"
#include "movrit/server/routes/job_routes.h"
#include "nakku/comma.h"
#include "nakku/path.h"
#include "nakku/utf8.h"
#include "skrivo/host/thread_memory.h"

namespace movrit::server {

namespace {

constexpr std::string_view kSvc = "movrit-web-rest";
// HandleStop spends these two limits one after the other, so its bounded waits add up to 25 + 5 =
// 30 seconds at most.
constexpr auto kJobsStopLimit = std::chrono::seconds(25);
constexpr auto kHTTPStopLimit = std::chrono::seconds(5);

// Turns the comma-separated settings texts into lists. With CORS disabled the result is empty
// rather than a set of empty lists, so the router can tell "off" from "on with nothing listed".
std::optional<CORSSettings> CORSFrom(const cfg::CORSConfig& c) {
  if (!c.Enable) return std::nullopt;
  CORSSettings s;
  s.origins = nakku::GetSliceFromCommaDelimited(c.Origins);
  s.methods = nakku::GetSliceFromCommaDelimited(c.Methods);
  s.request_headers = nakku::GetSliceFromCommaDelimited(c.RequestHeaders);
  s.exposed_headers = nakku::GetSliceFromCommaDelimited(c.ExposedHeaders);
  s.max_age_seconds = static_cast<int>(c.MaxAgeSeconds);
  return s;
}

// Connections get the descriptors the service's own files, stores and outgoing transfers
// leave over, and the job logs still open until their syncs (jobs::LogSyncer::MaxOutstandingFor).
web::ListenLimits ConnectionLimits(uint64_t descriptors) {
  constexpr uint64_t kKeptForTheService = 256;
  constexpr uint64_t kFewest = 32;
  const uint64_t kept = kKeptForTheService + jobs::LogSyncer::MaxOutstandingFor(descriptors);
  web::ListenLimits limits;
  // The comparison comes before the subtraction because the numbers are unsigned and would wrap.
  // If kept is 300, 1024 descriptors leave room for 724 connections, while 320 is not above 300 +
  // 32 and gets the floor of 32.
  uint64_t room = descriptors > kept + kFewest ? descriptors - kept : kFewest;
  limits.max_connections = static_cast<size_t>(std::min<uint64_t>(room, 16384));
  return limits;
}

// MOVRIT_MAX_WAITING_JOBS: how many job starts may wait for a pool slot at once; unset, the
// pool's own bound.
base::Result<jobs::PoolOptions> PoolOptionsFromEnvironment() {
  jobs::PoolOptions options;
  const char* text = std::getenv("MOVRIT_MAX_WAITING_JOBS");
  if (text == nullptr) return options;
  char* end = nullptr;
  unsigned long long n = std::strtoull(text, &end, 10);
  // An empty text leaves end at text, and "12x" leaves end at the x; both are refused. A number
  // too large for strtoull comes back as its maximum value, which the upper bound catches. The
  // bound also makes the cast to int below fit.
  if (end == text || *end != '\0' || n == 0 || n > 1'000'000)
    return base::Fail(base::Errorf("MOVRIT_MAX_WAITING_JOBS: not a count from 1 to 1000000: \"{}\"", text));
  options.max_waiting = static_cast<int>(n);
  return options;
}

// MOVRIT_MEMORY_LIMIT: the memory the service may use, as bytes or with a unit ("2GiB",
// "1536MiB", "512KiB"), in place of its cgroup's limit or the machine's memory; all running
// scripts together may use it less the service's reserve.
base::Result<std::optional<uint64_t>> MemoryLimitFromEnvironment() {
  const char* text = std::getenv("MOVRIT_MEMORY_LIMIT");
  if (text == nullptr) return std::optional<uint64_t>();
  char* end = nullptr;
  unsigned long long n = std::strtoull(text, &end, 10);
  std::string_view unit(end);
  uint64_t scale = 0;
  // The unit has to match exactly, including case. Plain digits leave an empty unit and scale 1,
  // while "2gib" or "2 GiB" matches nothing and leaves scale at 0, which is refused below.
  for (auto [name, bytes] : {std::pair{"", uint64_t{1}}, std::pair{"KiB", uint64_t{1} << 10},
                             std::pair{"MiB", uint64_t{1} << 20}, std::pair{"GiB", uint64_t{1} << 30}}) {
    if (unit == name) scale = bytes;
  }
  // strtoull would accept leading blanks or a sign, so the first character must be a digit.
  // Dividing the 2^50 ceiling by the scale checks the size before multiplying, so n * scale cannot
  // overflow. For GiB the largest n is 2^20; "2GiB" gives 2 * 2^30 = 2147483648 bytes.
  if (end == text || !std::isdigit(static_cast<unsigned char>(*text)) || scale == 0 || n == 0 ||
      n > (uint64_t{1} << 50) / scale)
    return base::Fail(base::Errorf("MOVRIT_MEMORY_LIMIT: not a size such as \"2GiB\" or \"1536MiB\": \"{}\"", text));
  return std::optional<uint64_t>(n * scale);
}

}  // namespace

// The log folder is looked up through a lambda because store_ is still null here and is set by
// Serve. Nothing may ask jobs_ for its log folder before that.
server::server(scribbet::LoggerPtr logger, std::string config_folder)
    : config_folder_(config_folder.empty() ? cfg::GetConfigFolder() : std::move(config_folder)),
      log_(std::move(logger)),
      metricsAL_(std::make_shared<nakku::IPNetList>()),
      generalAL_(std::make_shared<nakku::IPNetList>()),
      jobs_([this] { return store_->LogFolder(); }) {
  // Made here rather than in Serve, so that HandleStop and the destructor can call cancel_ even
  // when Serve never ran or failed early.
  std::tie(ctx_, cancel_) = base::Context::WithCancel(base::Background());
}

// Covers a server destroyed without a completed HandleStop. The thread must be joined before the
// members go, since destroying a joinable std::thread ends the process, and its body uses hs_ and
// log_ through this.
server::~server() {
  if (hs_) (void)hs_->Shutdown(std::chrono::seconds(0));
  if (listener_thread_.joinable()) listener_thread_.join();
  cancel_();
}

std::unique_ptr<service::Server> NewServer(scribbet::LoggerPtr logger) {
  return std::make_unique<server>(std::move(logger));
}

bool server::applyAllowList(std::string_view key, const std::vector<std::string>& entries,
                            nakku::IPNetList& list) {
  std::vector<std::string> kept;
  for (const std::string& entry : entries) {
    if (nakku::IsIPNetEntry(entry)) {
      kept.push_back(entry);
      continue;
    }
    // Saving refuses such an entry, so the settings file was changed by hand.
    log_->Wrn()
        .Svc(kSvc)
        .Fn("applyAllowLists")
        .Str("list", key)
        .Str("entry", nakku::ToValidUTF8(entry))
        .Comment("allow-list entry is neither an IP address nor a CIDR block: left out")
        .Write();
  }
  if (!kept.empty()) list.AtomicReset(kept);
  const bool closed = kept.empty() && !entries.empty();
  if (closed) {
    log_->Err()
        .Svc(kSvc)
        .Fn("applyAllowLists")
        .Str("list", key)
        .Comment("%s has no IP address or CIDR block left: it admits no client until it is corrected", key)
        .Write();
  }
  return closed;
}

// Must run before Serve fills the router settings: the lists are shared by pointer, but the two
// closed flags are copied by value.
void server::applyAllowLists(const std::vector<std::string>& metrics,
                             const std::vector<std::string>& general) {
  metricsClosed_ = applyAllowList("metricsAllowList", metrics, *metricsAL_);
  generalClosed_ = applyAllowList("generalAllowList", general, *generalAL_);
}

// Uses auth_, store_, scheduler_ and, through jobRoutesDeps, pool_, so Serve calls it after
// creating all of them.
HandlerSet server::handlers() {
  // Handlers join here as their parts of the API are built; the rest answer 501.
  HandlerSet set = auth_->Handlers();
  AddScriptHandlers(*store_, scheduler_.get(), set);
  AddSecretHandlers(*store_, set);
  AddSettingsHandlers(*store_, set);
  AddCertHandlers(*store_, set);
  set.merge(JobHandlers(jobRoutesDeps()));
  return set;
}

// Passes borrowed pointers, so the pool and store must exist before the call and outlive the
// routes. The token goes as a function that reads localRunToken_ when called, not as a copy taken
// now.
JobRoutesDeps server::jobRoutesDeps() {
  return {.logger = log_,
          .store = store_.get(),
          .ctx = ctx_,
          .jobs = &jobs_,
          .pool = pool_.get(),
          .local_run_token = [this] { return localRunToken_; },
          .config_folder = store_->Folder()};
}

// Undoes a start that failed after the token was written. The token file goes first, so no local
// run is directed to a server that will not listen. The context is cancelled before cleanup_ is
// released, because that task was started with it.
void server::abandonStart() {
  store_->DeleteLocalRunToken();
  localRunToken_.clear();
  if (scheduler_) scheduler_->Stop();
  cancel_();
  cleanup_.reset();
  if (auth_) auth_->Stop();
}

// A start that ends before anything runs: said on standard output and in the log.
base::Status server::startFailed(const base::Error& err, const char* comment) {
  std::printf("Error starting server: %s\n", err.message().c_str());
  // Standard output is usually fully buffered when it goes to a file or pipe, so the message is
  // pushed out before the process may end.
  std::fflush(stdout);
  log_->Err().Svc(kSvc).Fn("Serve").Error(err).Comment(comment).Write();
  return base::Fail(err);
}

// Returns as soon as the listener thread is started; it does not wait for the service to end.
// Checks that can refuse the start from settings or environment alone mostly come before the token
// file and job machinery, while there is little to undo.
base::Status server::Serve() {
  // The movrit program does it at start; a process that hosts the server itself (a bench, a
  // test) gets it here, before the server's threads.
  base::IgnoreSigPipe();
  auto opened = cfg::Store::Open(config_folder_, log_);
  if (!opened) {
    std::printf("Error opening configuration: %s\n", opened.error().message().c_str());
    std::fflush(stdout);
    return base::Fail(opened.error());
  }
  store_ = std::move(*opened);
  log_->Trc().Svc(kSvc).Fn("Serve").Tag("+entry").Write();
  // One copy of the settings, read once, decides port, TLS, pool size, allow-lists and CORS for
  // this run.
  cfg::SrvConfig conf = cfg::GetAtomicConfig(*store_);

  // Settings that name both files ask for TLS: a file that is missing or empty (a certificate
  // written just before a power cut) ends the start instead of serving plain HTTP.
  const bool tls = !conf.CertFile.empty() && !conf.KeyFile.empty();
  if (tls) {
    // The certificate is checked first, so it is the one named when both are gone. stat follows
    // symbolic links, so a link to a non-empty regular file passes, while a directory does not.
    for (const std::string* file : {&conf.CertFile, &conf.KeyFile}) {
      struct stat st {};
      if (::stat(file->c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) continue;
      base::Error err = base::Errorf(
          "the settings name the TLS files {} and {}, but {} is missing or empty: not starting without TLS "
          "(put both files back, or clear certFile and keyFile)",
          conf.CertFile, conf.KeyFile, *file);
      return startFailed(err, "TLS server error");
    }
  }
  auto memory_limit = MemoryLimitFromEnvironment();
  if (!memory_limit) return startFailed(memory_limit.error(), "server error");
  // The outer result was checked above; this tests the optional inside it, which is empty when the
  // variable is unset.
  if (*memory_limit) skrivo::SetScriptsMemoryBudget(skrivo::ScriptsBudgetFor(**memory_limit));
  auto pool_options = PoolOptionsFromEnvironment();
  if (!pool_options) return startFailed(pool_options.error(), "server error");
  // Failing to write the token does not end the start: localRunToken_ stays empty and the service
  // runs without delegation.
  if (auto token = store_->WriteLocalRunToken(conf.Port, tls)) {
    localRunToken_ = *token;
  } else {
    log_->Wrn()
        .Svc(kSvc)
        .Fn("Serve")
        .Error(token.error())
        .Comment("could not write local run token; movrit run delegation will be unavailable")
        .Write();
  }
  metrics::Init();
  // The order follows the dependencies: the pool works on jobs_, and the scheduler holds both.
  pool_ = std::make_unique<jobs::Pool>(jobs_, static_cast<int>(conf.MaxConcurrentJobs), *pool_options);
  cleanup_ = jobs::StartCleanup(jobs_, ctx_);
  scheduler_ = jobs::NewScheduler(log_, *store_, jobs_, *pool_, ctx_);
  scheduler_->Load();
  auth_ = std::make_unique<Auth>(
      Auth::Options{.logger = log_, .store = store_.get(), .ui_dir = store_->Folder() + "/ui"});
  if (auto st = auth_->Start(ctx_); !st) {
    abandonStart();
    return base::Fail(base::Wrapf(st.error(), "failed to read revoked login tokens: "));
  }
  applyAllowLists(conf.MetricsAllowList, conf.GeneralAllowList.value_or(std::vector<std::string>{}));

  RouterSettings rs;
  rs.logger = log_;
  rs.trusted_proxies = conf.TrustedProxies.value_or(std::vector<std::string>{});
  rs.cors = CORSFrom(conf.CORSConfig);
  rs.metrics_al = metricsAL_;
  rs.general_al = generalAL_;
  rs.metrics_al_closed = metricsClosed_;
  rs.general_al_closed = generalClosed_;
  cfg::Store* store = store_.get();
  // Unlike the values taken from conf, the allowed host names are asked for again at each call of
  // this function.
  rs.host_names = std::make_shared<const HostNames>(MachineHostNames(), [store] {
    std::shared_ptr<const cfg::SrvConfig> current = cfg::CurrentConfig(*store);
    // The list lives as long as the settings record that holds it.
    return current ? std::shared_ptr<const std::vector<std::string>>(current, &current->AllowedHostNames) : nullptr;
  });
  rs.ui_dir = store_->Folder() + "/ui";
  rs.metrics_text = [] { return metrics::DefaultRegistry().Exposition(); };
  rs.request_metrics = &request_metrics_;
  Auth* auth = auth_.get();
  rs.check_token = [auth](web::Ctx& c, const std::string& token) { return auth->CheckToken(c, token); };
  rs.admin_exists = [auth](web::Ctx& c, const std::string& user) { return auth->AdminExists(c, user); };
  JobRouteChecks job_checks = JobChecks(jobRoutesDeps());
  rs.api_key_check = std::move(job_checks.api_key);
  rs.local_run_check = std::move(job_checks.local_run);
  auto router = makeRouter(rs, handlers());
  if (!router) {
    abandonStart();
    return base::Fail(router.error());
  }
  e_ = std::move(*router);

  std::string addr = web::JoinHostPort(conf.BindTo, static_cast<uint16_t>(conf.Port));
  // The listener's handler keeps this raw pointer, so e_ must not be reset or replaced while hs_
  // can still serve requests.
  web::Router* r = e_.get();
  web::ListenOptions listen{conf.BindTo, static_cast<uint16_t>(conf.Port), tls, conf.CertFile, conf.KeyFile};
  listen.blocking = MayBlock;
  listen.ctx = ctx_;  // a request's context also ends with the service's stop
  // Raised before anything is divided up, because the bound on log syncs and the one on
  // connections are both derived from this number.
  const uint64_t descriptors = web::RaiseDescriptorLimit();
  jobs_.LogSyncs().SetMaxOutstanding(jobs::LogSyncer::MaxOutstandingFor(descriptors));
  auto limits = web::LimitsFromEnvironment(ConnectionLimits(descriptors));
  if (!limits) {
    log_->Err().Svc(kSvc).Fn("Serve").Error(limits.error()).Comment("server error").Write();
    abandonStart();
    return base::Fail(limits.error());
  }
  listen.limits = *limits;
  // The log pointer is copied into the lambda, so it does not depend on this. The text goes in as
  // an argument of "%s", so a percent sign in it is not read as a format.
  listen.report = [log = log_](std::string_view remote, std::string_view what) {
    log->Err().Svc(kSvc).Fn("Serve").Str("remote", remote).Comment("%s", what).Write();
  };
  // Binding happens here and not on the thread, so a port already in use is returned to Serve's
  // caller.
  auto hs = web::Listener::Bind(listen, [r](web::Request& req, web::Response& res) { r->Serve(req, res); });
  if (!hs) {
    // A listener that cannot start is a failed start, not a running service without one.
    log_->Err()
        .Svc(kSvc)
        .Fn("Serve")
        .Str("addr", addr)
        .Error(hs.error())
        .Comment(tls ? "TLS server error" : "server error")
        .Write();
    abandonStart();
    return base::Fail(hs.error());
  }
  hs_ = std::move(*hs);
  tls_ = tls;
  log_->Inf()
      .Svc(kSvc)
      .Fn("Serve")
      .Str("addr", addr)
      .Comment(tls ? "starting TLS server" : "starting server")
      .Write();
  // Serve has returned by the time Run can fail later on, so such an error can be reported in the
  // log but not to the caller.
  listener_thread_ = std::thread([this, tls] {
    if (auto st = hs_->Run(); !st) {
      log_->Err()
          .Svc(kSvc)
          .Fn("Serve")
          .Error(st.error())
          .Comment(tls ? "TLS server error" : "server error")
          .Write();
    }
  });
  return base::Ok();
}

std::string server::StartNote() const {
  if (!hs_ || !store_) return {};
  const std::string host = hs_->host();
  const bool any_v4 = host == "0.0.0.0", any_v6 = host == "::";
  std::string where = web::JoinHostPort(host, hs_->port());
  // Asked first, because a listener for both families may also report "::" as its host.
  if (hs_->both_families()) {
    where += " (every IPv6 and IPv4 address)";
  } else if (any_v6) {
    where += " (every IPv6 address)";
  } else if (any_v4) {
    where += " (every IPv4 address)";
  }
  // Every address includes the loopback one, which works from the machine itself.
  const std::string open = any_v4 || hs_->both_families() ? "127.0.0.1" : any_v6 ? "::1" : host;
  return fmt::format("listening on {}: open {}://{} for the web console; configuration folder {}", where,
                     tls_ ? "https" : "http", web::JoinHostPort(open, hs_->port()), store_->Folder());
}

// The null checks let this run after a start that failed at any step. The scheduler stops before
// the jobs are asked to halt, so that it does not start new ones behind the request.
base::Status server::HandleStop() {
  log_->Inf().Svc(kSvc).Fn("HandleStop").Comment("shutting down server").Write();
  if (store_) store_->DeleteLocalRunToken();
  if (auth_) auth_->Stop();
  if (scheduler_) scheduler_->Stop();
  jobs_.RequestHaltAll();
  if (pool_) {
    if (pool_->WaitFor(kJobsStopLimit)) {
      log_->Inf().Svc(kSvc).Fn("HandleStop").Comment("all jobs finished").Write();
    } else {
      log_->Wrn()
          .Svc(kSvc)
          .Fn("HandleStop")
          .Comment("jobs did not finish before timeout; forcing context cancel")
          .Write();
    }
  }
  // Comes after the wait so that jobs get their time to halt by themselves. It also ends the
  // contexts of requests still being served, which helps the listener's shutdown below.
  cancel_();
  if (!hs_) return base::Ok();
  base::Status st = hs_->Shutdown(kHTTPStopLimit);
  // Joined only after a successful shutdown: otherwise Run may still be going and the join could
  // block beyond the limit. The destructor then does the join.
  if (st && listener_thread_.joinable()) listener_thread_.join();
  return st;
}

}  // namespace movrit::server
