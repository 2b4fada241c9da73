/*
 * Takes a server from start to a time-limited stop: it serves, waits for a stop request, then
 * stops on a second thread whose result is awaited up to the limit. The default wait needs both
 * signals blocked in every thread beforehand; otherwise one could be delivered normally and end
 * the process before sigwait takes it.
 */
#include <signal.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "movrit/service/service.h"

namespace movrit::service {

const base::Error ErrShutdownTimedOut("shutdown timed out");

void BlockStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

namespace {

void WaitForStopSignal() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
}

// The result of HandleStop, handed from its thread to the waiter.
struct StopOutcome {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  base::Status result;
};

}  // namespace

base::Status RunService(scribbet::LoggerPtr logger, const ServerFactory& make, RunOptions options) {
  std::shared_ptr<Server> server = make(logger);
  RETURN_IF_ERROR(server->Serve());
  if (options.started) options.started(*server);
  if (options.wait_for_stop) {
    options.wait_for_stop();
  } else {
    WaitForStopSignal();
  }

  // Shared with the stop thread, as is the server: after a timeout this function returns while
  // that thread may still use both.
  auto outcome = std::make_shared<StopOutcome>();
  std::thread stopper([server, outcome] {
    base::Status st = server->HandleStop();
    std::lock_guard lock(outcome->mu);
    outcome->result = std::move(st);
    outcome->done = true;
    outcome->cv.notify_all();
  });
  std::unique_lock lock(outcome->mu);
  if (!outcome->cv.wait_for(lock, options.stop_limit, [&] { return outcome->done; })) {
    // The stop task keeps the server alive and ends with the process.
    stopper.detach();
    return base::Fail(ErrShutdownTimedOut);
  }
  lock.unlock();
  stopper.join();
  return outcome->result;
}

}  // namespace movrit::service
