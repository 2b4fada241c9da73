// The web administration server: NewServer makes it; Serve opens its configuration store,
// starts the job machinery and the HTTP listener; HandleStop ends them within bounds. The
// server owns its store, so servers of several configuration folders can live in one process.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "base/context.h"
#include "movrit/cfg/store.h"
#include "movrit/jobs/cleanup.h"
#include "movrit/jobs/job_service.h"
#include "movrit/jobs/pool.h"
#include "movrit/jobs/scheduler.h"
#include "movrit/server/auth/auth.h"
#include "movrit/server/routes/job_routes.h"
#include "movrit/server/routes/layers.h"
#include "movrit/server/routes/routes.h"
#include "movrit/server/web/listener.h"
#include "movrit/service/service.h"
#include "nakku/ipnet.h"
#include "scribbet/logger.h"

namespace movrit::server {

class server : public service::Server {
 public:
  // The server of the configuration folder config_folder (GetConfigFolder() when empty).
  explicit server(scribbet::LoggerPtr logger, std::string config_folder = {});
  ~server() override;

  [[nodiscard]] base::Status Serve() override;
  [[nodiscard]] base::Status HandleStop() override;
  // "listening on ADDRESS (...): open URL for the web console; configuration folder FOLDER".
  std::string StartNote() const override;

  const scribbet::LoggerPtr& Log() const { return log_; }
  // The bound port once Serve has succeeded.
  uint16_t Port() const { return hs_ ? hs_->port() : 0; }
  const std::string& localRunToken() const { return localRunToken_; }
  const base::ContextPtr& ctx() const { return ctx_; }
  // The configuration store once Serve has opened it.
  cfg::Store& store() { return *store_; }
  jobs::JobService& jobs() { return jobs_; }
  jobs::Pool* pool() const { return pool_.get(); }
  jobs::Scheduler* scheduler() const { return scheduler_.get(); }

 private:
  struct Settings;
  // Fills the two allow-lists from the settings read at start. An entry that is neither an
  // address nor a block is left out and logged; a list that had entries but keeps none is
  // closed: it admits no one instead of everyone.
  void applyAllowLists(const std::vector<std::string>& metrics, const std::vector<std::string>& general);
  // One list of applyAllowLists; true when it is closed.
  bool applyAllowList(std::string_view key, const std::vector<std::string>& entries, nakku::IPNetList& list);
  HandlerSet handlers();
  JobRoutesDeps jobRoutesDeps();
  void abandonStart();
  [[nodiscard]] base::Status startFailed(const base::Error& err, const char* comment);

  std::string config_folder_;
  std::unique_ptr<cfg::Store> store_;  // outlives everything below that uses it
  std::unique_ptr<web::Listener> hs_;
  std::unique_ptr<web::Router> e_;
  scribbet::LoggerPtr log_;
  std::shared_ptr<nakku::IPNetList> metricsAL_;
  std::shared_ptr<nakku::IPNetList> generalAL_;
  bool metricsClosed_ = false;
  bool generalClosed_ = false;
  jobs::JobService jobs_;  // outlives the pool, the scheduler and the sweep
  std::unique_ptr<jobs::Pool> pool_;
  std::unique_ptr<jobs::Scheduler> scheduler_;
  base::ContextPtr ctx_;
  base::CancelFunc cancel_;
  std::string localRunToken_;
  bool tls_ = false;

  std::unique_ptr<jobs::CleanupTask> cleanup_;
  std::unique_ptr<Auth> auth_;
  RequestMetrics request_metrics_;
  std::thread listener_thread_;
};

// The server of the service wrapper; opens and starts nothing yet.
std::unique_ptr<service::Server> NewServer(scribbet::LoggerPtr logger);

}  // namespace movrit::server
