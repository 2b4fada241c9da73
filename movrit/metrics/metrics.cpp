/*
 * Connects the job counters and gauges to the default registry through a set of atomic pointers.
 * Init registers the metrics and stores their pointers, and the increment functions pass through
 * Bump, which loads a pointer and adds to the metric behind it. While a pointer is still null,
 * Bump skips the update.
 */
#include "movrit/metrics/metrics.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace movrit::metrics {
namespace {

// Written once by Init before any job runs; read lock-free afterwards.
struct Handles {
  std::atomic<Gauge*> jobs_queued{nullptr};
  std::atomic<Gauge*> jobs_running{nullptr};
  std::atomic<Counter*> scripts_run{nullptr};
  std::atomic<Counter*> bytes_up{nullptr};
  std::atomic<Counter*> bytes_down{nullptr};
  std::atomic<Counter*> files_up{nullptr};
  std::atomic<Counter*> files_down{nullptr};
  std::atomic<Counter*> jobs_done{nullptr};
  std::atomic<Counter*> jobs_crashed{nullptr};
};
Handles handles;

// A registration failure here is a programming error (a name clash in the process).
template <typename T>
T* MustRegister(base::Result<T*> r) {
  // Init returns nothing and so cannot report an error; a refused name ends the process with the
  // message on stderr.
  if (!r) {
    std::fprintf(stderr, "metrics: %s\n", r.error().message().c_str());
    std::abort();
  }
  return *r;
}

Gauge* MakeGauge(std::string_view name, std::string_view help) {
  // The empty subsystem is left out of the name, so jobs_queued is registered as
  // dorvik_jobs_queued.
  return MustRegister(DefaultRegistry().NewGauge(BuildFQName(kNamespace, "", name), help));
}

Counter* MakeCounter(std::string_view name, std::string_view help) {
  return MustRegister(DefaultRegistry().NewCounter(BuildFQName(kNamespace, "", name), help));
}

template <typename T>
void Bump(const std::atomic<T*>& handle, double delta) {
  // The acquire load pairs with the store in Init, so a thread that sees the pointer also sees the
  // finished metric behind it.
  if (T* m = handle.load(std::memory_order_acquire)) m->Add(delta);
}

}  // namespace

void Init() {
  static std::once_flag once;
  // A second registration of the same names would be refused as duplicate and abort in
  // MustRegister. call_once prevents that for concurrent callers too, which wait until the first
  // call has finished.
  std::call_once(once, [] {
    handles.jobs_queued = MakeGauge("jobs_queued", "Number of jobs currently waiting in the queue.");
    handles.jobs_running = MakeGauge("jobs_running", "Number of jobs currently executing.");
    handles.scripts_run = MakeCounter("scripts_run_total", "Total number of script executions.");
    handles.bytes_up = MakeCounter("bytes_up_total", "Total bytes uploaded.");
    handles.bytes_down = MakeCounter("bytes_down_total", "Total bytes downloaded.");
    handles.files_up = MakeCounter("files_up_total", "Total files uploaded.");
    handles.files_down = MakeCounter("files_down_total", "Total files downloaded.");
    handles.jobs_done = MakeCounter("jobs_done_total", "Total jobs completed with status Done.");
    handles.jobs_crashed = MakeCounter("jobs_crashed_total", "Total jobs finished with status Crashed.");
  });
}

void IncScriptsRun() {
  Bump(handles.scripts_run, 1);
}
void IncJobsDone() {
  Bump(handles.jobs_done, 1);
}
void IncJobsCrashed() {
  Bump(handles.jobs_crashed, 1);
}
void IncJobsQueued() {
  Bump(handles.jobs_queued, 1);
}
void DecJobsQueued() {
  Bump(handles.jobs_queued, -1);
}
void IncJobsRunning() {
  Bump(handles.jobs_running, 1);
}
void DecJobsRunning() {
  Bump(handles.jobs_running, -1);
}

}  // namespace movrit::metrics
