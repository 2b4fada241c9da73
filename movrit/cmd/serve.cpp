#include "movrit/cmd/serve.h"

#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>

#include "movrit/cfg/store.h"
#include "movrit/cmd/tree.h"
#include "movrit/service/service.h"
#include "scribbet/logger.h"

namespace movrit::cmd {

constexpr int kServeLogQueue = 8192;

base::Result<scribbet::LoggerPtr> ServeLogger(const std::string& dir) {
  scribbet::FileOptions files;
  files.LogDir = dir;
  files.MaxFilesToKeep = 10;
  files.MaxSizeInBytes = 10485760;
  files.GzipOnRotation = true;
  files.UseLocalTime = true;
  files.RotateDaily = true;
  // The logger starts before the store and makes the log folder with its missing parents,
  // the configuration folder among them: at the store's mode, not the logger's default 0755.
  files.DirMode = 0750;
  return scribbet::New(
      "tarvoline-movrit",
      {scribbet::OptSeverity(scribbet::SeverityTrace), scribbet::OptDestination(scribbet::DstFile),
       scribbet::OptFileOptions(files), [](scribbet::LoggerConfig& c) { c.bufferSize = kServeLogQueue; }});
}

namespace {

int Serve(const Env& env, const service::ServerFactory& make_server) {
  // Before the first thread starts, so that every thread leaves the stop signals to sigwait.
  service::BlockStopSignals();
  auto logger = ServeLogger(cfg::GetLogFolder());
  if (!logger) return 1;
  service::RunOptions options;
  // The console that started it hears where to reach it, and when it has stopped.
  options.started = [&env](const service::Server& server) {
    if (std::string note = server.StartNote(); !note.empty()) env.out << note << std::endl;
  };
  base::Status st = service::RunService(*logger, make_server, options);
  if (!st) {
    (*logger)
        ->Err()
        .Svc("tarvoline-movrit")
        .Fn("serve")
        .Error(st.error())
        .Comment("service stopped with an error")
        .Write();
    (*logger)->Close();
    // A stop that ran out of time may leave jobs and connections running: end the process
    // without the destructors they would race with.
    std::fflush(stdout);
    std::_Exit(1);
  }
  // Everything has stopped, and the server closed its store (which flushes the databases)
  // as it went.
  (*logger)->Close();
  env.out << "service stopped" << std::endl;
  return 0;
}

}  // namespace

void RegisterServe(Tree& t, service::ServerFactory make_server) {
  t.AddSelfReporting(t.root(), "serve", "Start the Movrit REST API server and web UI",
                     "Starts the Movrit REST API server with the embedded web UI.",
                     [env = t.env(), make_server = std::move(make_server)] { return Serve(env, make_server); });
}

}  // namespace movrit::cmd
