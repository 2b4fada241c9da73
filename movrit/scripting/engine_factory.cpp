/*
 * Builds script engines whose hooks answer from the configuration store, and maps the stored
 * settings to the engine's own types. NewEngine sets the hooks first, then registers the job's
 * halt signal and passes it on twice: as the context that ends the engine's waits and through the
 * job extension. The store is read when a hook is called, not when the engine is built, so a
 * running script gets settings changed in the meantime.
 */
#include "movrit/scripting/engine_factory.h"

#include <string>

#include "movrit/cfg/cfg.h"
#include "movrit/metrics/metrics.h"
#include "movrit/scripting/fs_watcher.h"
#include "movrit/scripting/remote_watcher.h"
#include "skrivo/host/runtime.h"

namespace movrit::scripting {
namespace {

base::Result<skrivo::ModuleRegistryPtr> provideModuleRegistry() {
  // A successful result holding a null pointer: the engine gets no registry, and no error is
  // raised.
  return skrivo::ModuleRegistryPtr();
}

std::string provideUserAgent() {
  return UserAgent();
}

void countScriptStarted() {
  metrics::IncScriptsRun();
}

// Scripts of the service get no Ferrox client.
std::any provideFerroxClient() {
  return {};
}

}  // namespace

std::string UserAgent() {
  return std::string(kServiceName) + "/" + std::string(kProgramVersion);
}

skrivo::SMTPConfig SMTPConfigFromSettings(const cfg::Store& store) {
  // One copy serves every field, so host, user and password come from the same read of the
  // settings.
  const cfg::SMTPConfig s = cfg::GetAtomicConfig(store).SMTPConfig;
  return skrivo::SMTPConfig{.Host = s.Host,
                            .Port = s.Port,
                            .User = s.Username,
                            .Password = s.Password.Extract(store),
                            .From = s.FromAddr,
                            .TLSMode = s.TLSMode,
                            .CustomHelo = s.CustomHelo};
}

skrivo::TwilioConfig TwilioConfigFromSettings(const cfg::Store& store) {
  const cfg::TwilioConfig t = cfg::GetAtomicConfig(store).TwilioConfig;
  return skrivo::TwilioConfig{
      .AccountSID = t.AccountSID, .AuthToken = t.AuthToken.Extract(store), .FromNumber = t.FromNumber};
}

skrivo::SlackConfig SlackConfigFromSettings(const cfg::Store& store) {
  return skrivo::SlackConfig{.WebhookURL = cfg::GetAtomicConfig(store).SlackConfig.WebhookURL.Extract(store)};
}

skrivo::SkrivoEngine NewEngine(cfg::Store& store, HaltRegistry& halts, scribbet::LoggerPtr logger,
                               std::string_view job_id, std::string_view triggered_by,
                               std::vector<Parameter> params, HaltEntryPtr* signal_out) {
  skrivo::RegisterRemoteVFSBackends();
  skrivo::SkrivoEngine engine = skrivo::NewSkrivoEngine(std::move(logger));
  engine.CurrentUser = std::string(triggered_by);
  engine.OnModuleRegistryNeeded = provideModuleRegistry;
  engine.OnUserAgentNeeded = provideUserAgent;
  engine.OnScriptStarted = countScriptStarted;
  // The hooks keep a reference to store and not a copy; calling one after the store is gone would
  // be undefined behaviour. A failed lookup goes back to the engine as the hook's error.
  engine.OnVFSByNameNeeded = [&store](std::string_view name) -> base::Result<skrivo::VFSDefinition> {
    ASSIGN_OR_RETURN(cfg::VFSByName def, cfg::GetVFSByName(store, std::string(name)));
    return skrivo::VFSDefinition{std::move(def.TypeWord), std::move(def.Target), std::move(def.Payload)};
  };
  engine.OnSecretNeeded = [&store](std::string_view name) -> base::Result<std::string> {
    return cfg::GetSecretValue(store, std::string(name));
  };
  engine.OnSMTPConfigNeeded = [&store]() -> base::Result<skrivo::SMTPConfig> {
    return SMTPConfigFromSettings(store);
  };
  engine.OnTwilioConfigNeeded = [&store]() -> base::Result<skrivo::TwilioConfig> {
    return TwilioConfigFromSettings(store);
  };
  engine.OnSlackConfigNeeded = [&store]() -> base::Result<skrivo::SlackConfig> {
    return SlackConfigFromSettings(store);
  };
  engine.OnFerroxClientNeeded = provideFerroxClient;
  // The engine's waits end with the job's halt signal; a halt asked while the job waited for
  // its slot ends them from the start.
  HaltEntryPtr signal = halts.RegisterHaltSignal(job_id);
  // Checked after registering: a halt asked before this line is found here, and a later one finds
  // the signal in place. In the reverse order, a halt falling between the two steps could be
  // missed.
  if (halts.IsHaltRequested(job_id)) signal->close();
  engine.Halt = signal->Context();
  // Copied out before the next line moves signal into the job extension.
  if (signal_out != nullptr) *signal_out = signal;
  engine.AddExtension(JobExtension(halts, job_id, std::move(params), std::move(signal)));
  engine.AddExtension(FsWatcherExtension());
  engine.AddExtension(RemoteWatcherExtension());
  return engine;
}

base::Status CheckScriptSyntax(std::string_view source) {
  return skrivo::Runtime::CheckSyntax(source, "", true);
}

}  // namespace movrit::scripting
