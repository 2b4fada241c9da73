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
  return skrivo::ModuleRegistryPtr();
}

std::string provideUserAgent() {
  return UserAgent();
}

void countScriptStarted() {
  metrics::IncScriptsRun();
}

base::Result<skrivo::VFSDefinition> provideVFSByName(std::string_view name) {
  ASSIGN_OR_RETURN(cfg::VFSByName def, cfg::GetVFSByName(std::string(name)));
  return skrivo::VFSDefinition{std::move(def.TypeWord), std::move(def.Target), std::move(def.Payload)};
}

base::Result<std::string> provideSecret(std::string_view name) {
  return cfg::GetSecretValue(std::string(name));
}

base::Result<skrivo::SMTPConfig> provideSMTPConfig() {
  return SMTPConfigFromSettings();
}
base::Result<skrivo::TwilioConfig> provideTwilioConfig() {
  return TwilioConfigFromSettings();
}
base::Result<skrivo::SlackConfig> provideSlackConfig() {
  return SlackConfigFromSettings();
}

// Scripts of the service get no Ferrox client.
std::any provideFerroxClient() {
  return {};
}

}  // namespace

std::string UserAgent() {
  return std::string(kServiceName) + "/" + std::string(kProgramVersion);
}

skrivo::SMTPConfig SMTPConfigFromSettings() {
  const cfg::SMTPConfig s = cfg::GetAtomicConfig().SMTPConfig;
  return skrivo::SMTPConfig{.Host = s.Host,
                            .Port = s.Port,
                            .User = s.Username,
                            .Password = s.Password.Extract(),
                            .From = s.FromAddr,
                            .TLSMode = s.TLSMode,
                            .CustomHelo = s.CustomHelo};
}

skrivo::TwilioConfig TwilioConfigFromSettings() {
  const cfg::TwilioConfig t = cfg::GetAtomicConfig().TwilioConfig;
  return skrivo::TwilioConfig{
      .AccountSID = t.AccountSID, .AuthToken = t.AuthToken.Extract(), .FromNumber = t.FromNumber};
}

skrivo::SlackConfig SlackConfigFromSettings() {
  return skrivo::SlackConfig{.WebhookURL = cfg::GetAtomicConfig().SlackConfig.WebhookURL.Extract()};
}

skrivo::SkrivoEngine NewEngine(HaltRegistry& halts, scribbet::LoggerPtr logger, std::string_view job_id,
                               std::string_view triggered_by, std::vector<Parameter> params,
                               HaltEntryPtr* signal_out) {
  skrivo::RegisterRemoteVFSBackends();
  skrivo::SkrivoEngine engine = skrivo::NewSkrivoEngine(std::move(logger));
  engine.CurrentUser = std::string(triggered_by);
  engine.OnModuleRegistryNeeded = provideModuleRegistry;
  engine.OnUserAgentNeeded = provideUserAgent;
  engine.OnScriptStarted = countScriptStarted;
  engine.OnVFSByNameNeeded = provideVFSByName;
  engine.OnSecretNeeded = provideSecret;
  engine.OnSMTPConfigNeeded = provideSMTPConfig;
  engine.OnTwilioConfigNeeded = provideTwilioConfig;
  engine.OnSlackConfigNeeded = provideSlackConfig;
  engine.OnFerroxClientNeeded = provideFerroxClient;
  // The engine's waits end with the job's halt signal; a halt asked while the job waited for
  // its slot ends them from the start.
  HaltEntryPtr signal = halts.RegisterHaltSignal(job_id);
  if (halts.IsHaltRequested(job_id)) signal->close();
  engine.Halt = signal->Context();
  if (signal_out != nullptr) *signal_out = signal;
  engine.AddExtension(JobExtension(halts, job_id, std::move(params), std::move(signal)));
  engine.AddExtension(FsWatcherExtension());
  engine.AddExtension(RemoteWatcherExtension());
  return engine;
}

base::Status CheckScriptSyntax(std::string_view source) {
  return skrivo::internal::Runtime::CheckSyntax(source, "", true);
}

}  // namespace movrit::scripting
