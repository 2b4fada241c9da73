/*
 * Gives scripts the constants and constructors of the remote clients and lets those clients write
 * into the log of the run. Installing sets the globals and makes one engineLogger, which the
 * constructors pass to the objects they make. The logger forwards messages to the run at the
 * matching level and hands out its wait context.
 */
#include "skrivo/api/remote/remote.h"

#include "skrivo/clients/ftps/ftps_client.h"
#include "skrivo/clients/options.h"
#include "skrivo/clients/remote_clients.h"
#include "skrivo/engine/script_run.h"
#include "skrivo/host/host_call.h"
#include "skrivo/host/runtime.h"

namespace skrivo::api::remote {

void engineLogger::Debug(std::string_view where, std::string_view message) {
  engine_->logDebug(where, message);
}
void engineLogger::Error(std::string_view where, std::string_view message) {
  engine_->logError(where, message);
}
void engineLogger::Info(std::string_view where, std::string_view message) {
  engine_->logInfo(where, message);
}
void engineLogger::Trace(std::string_view where, std::string_view message) {
  engine_->logTrace(where, message);
}
void engineLogger::Warn(std::string_view where, std::string_view message) {
  engine_->logWarning(where, message);
}

base::ContextPtr engineLogger::RunContext() const {
  // The same context that Run and RunCapture wait on, so a client that watches it is told to stop
  // when they are.
  return engine_->WaitContext();
}

void InstallRemoteClientObjs(Runtime& rt, engine::ScriptRun& run) {
  const std::pair<const char*, HostValue> constants[] = {
      {"NeverOverwrite", clients::NeverOverwrite},
      {"AlwaysOverwrite", clients::AlwaysOverwrite},
      {"OverwriteIfDiffSize", clients::OverwriteIfDiffSize},
      {"OverwriteIfNewer", clients::OverwriteIfNewer},
      {"OTFEAlgoAES256GCM", clients::OTFEAlgoAES256GCM},
      {"OTFEAlgoOpenPGP", clients::OTFEAlgoOpenPGP},
      {"TLS_MODE_NONE", clients::ftps::TLS_MODE_NONE},
      {"TLS_MODE_EXPLICIT", clients::ftps::TLS_MODE_EXPLICIT},
      {"TLS_MODE_IMPLICIT", clients::ftps::TLS_MODE_IMPLICIT},
      {"FTP_MODE_I", "I"},
      {"FTP_MODE_A", "A"},
      {"LIST_ALL", clients::LIST_ALL},
      {"LIST_FILES", clients::LIST_FILES},
      {"LIST_DIRS", clients::LIST_DIRS},
  };
  for (const auto& [name, value] : constants) rt.SetGlobal(name, value);

  // The run must already be owned by a shared_ptr, or shared_from_this throws.
  auto logger = std::make_shared<engineLogger>(run.shared_from_this());
  for (const auto& [name, make] : clients::RemoteClientConstructors()) {
    // Copies name and make, as scripts call the constructor long after the loop. A client without
    // a factory is still installed, so its use gives a clear error.
    rt.SetGlobal(name, HostValue::Constructor([name = name, make = make, logger](Args&) -> HostValue {
                   if (!make)
                     throw ScriptError(name + " is not available in this build", ScriptError::kError);
                   return make(logger);
                 }));
  }
}

}  // namespace skrivo::api::remote
