/*
 * Turns the hooks a host has set on an engine into one script run. NewSkrivoEngine supplies
 * defaults, several of which fail with a "not configured" error, so a script that asks for such a
 * service gets an error instead of an empty function being called. Run checks the required hooks,
 * copies them with the extensions and the script into a RunConfig, and hands that to a new
 * ScriptRun, so setting a field of the engine later does not alter the copies.
 */
#include "skrivo/engine.h"

#include <memory>

#include "skrivo/api/vfs/remote_vfs.h"
#include "skrivo/engine/script_run.h"
#include "skrivo/families.h"

namespace skrivo {
namespace {

base::Status Misconfigured(std::string_view field) {
  return base::Fail(base::Errorf("SkrivoEngine misconfigured: {} is nil", field));
}

}  // namespace

void RegisterRemoteVFSBackends() {
  api::vfs::RegisterRemoteVFSBackends();
}

SkrivoEngine NewSkrivoEngine(scribbet::LoggerPtr logger) {
  SkrivoEngine e;
  e.Logger = std::move(logger);
  // A null registry is a valid answer; an empty function is not, and Run refuses it.
  e.OnModuleRegistryNeeded = [] { return base::Result<ModuleRegistryPtr>(nullptr); };
  e.OnUserAgentNeeded = [] { return std::string("skrivo"); };
  e.OnScriptStarted = [] {};
  e.OnTelegramNotify = [](std::string_view) {
    // The explicit Status gives the lambda the hook's return type instead of that of base::Fail.
    return base::Status(base::Fail(base::Error("Telegram notifications not configured")));
  };
  e.OnVFSByNameNeeded = [](std::string_view) {
    return base::Result<VFSDefinition>(base::Fail(base::Error("VFS provider not configured")));
  };
  e.OnSecretNeeded = [](std::string_view) {
    return base::Result<std::string>(base::Fail(base::Error("secret provider not configured")));
  };
  e.OnSMTPConfigNeeded = [] { return base::Result<SMTPConfig>(base::Fail(base::Error("SMTP not configured"))); };
  e.OnTwilioConfigNeeded = [] {
    return base::Result<TwilioConfig>(base::Fail(base::Error("Twilio not configured")));
  };
  e.OnSlackConfigNeeded = [] { return base::Result<SlackConfig>(base::Fail(base::Error("Slack not configured"))); };
  return e;
}

base::Status SkrivoEngine::Run(const base::ContextPtr& ctx, std::string_view ID, std::string_view Name,
                               std::string_view Source, std::chrono::nanoseconds Timeout) const {
  // OnTelegramNotify, OnVFSByNameNeeded and OnFerroxClientNeeded are not checked here; they reach
  // the run even when empty.
  if (!Logger) return Misconfigured("Logger");
  if (!OnModuleRegistryNeeded) return Misconfigured("OnModuleRegistryNeeded");
  if (!OnUserAgentNeeded) return Misconfigured("OnUserAgentNeeded");
  if (!OnScriptStarted) return Misconfigured("OnScriptStarted");
  if (!OnSecretNeeded) return Misconfigured("OnSecretNeeded");
  if (!OnSMTPConfigNeeded) return Misconfigured("OnSMTPConfigNeeded");
  if (!OnTwilioConfigNeeded) return Misconfigured("OnTwilioConfigNeeded");
  if (!OnSlackConfigNeeded) return Misconfigured("OnSlackConfigNeeded");

  RunConfig cfg;
  const auto families = StandardFamilies();
  cfg.Families.assign(families.begin(), families.end());
  cfg.Extensions.reserve(extensions_.size());
  for (const ExtensionFn& ext : extensions_) {
    // AddExtension accepts null, and calling an empty std::function would throw.
    if (ext) cfg.Extensions.push_back(ext);
  }
  cfg.Logger = Logger;
  // The views are copied into strings, so the run does not depend on the caller's buffers.
  cfg.Script = {std::string(ID), std::string(Name), std::string(Source), Timeout};
  cfg.GetModuleRegistry = OnModuleRegistryNeeded;
  cfg.GetUserAgent = OnUserAgentNeeded;
  cfg.OnScriptStarted = OnScriptStarted;
  cfg.OnTelegramNotify = OnTelegramNotify;
  cfg.GetSMTPConfig = OnSMTPConfigNeeded;
  cfg.GetTwilioConfig = OnTwilioConfigNeeded;
  cfg.GetSlackConfig = OnSlackConfigNeeded;
  cfg.GetSecret = OnSecretNeeded;
  cfg.GetVFSByName = OnVFSByNameNeeded;
  cfg.GetFerroxClient = OnFerroxClientNeeded;
  cfg.CurrentUser = CurrentUser;
  cfg.Halt = Halt;

  // cfg is moved from here and must not be read afterwards.
  auto run = std::make_shared<engine::ScriptRun>(std::move(cfg));
  return run->execOne(ctx);
}

}  // namespace skrivo
