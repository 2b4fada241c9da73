// SkrivoEngine: the object through which a host program runs Skrivo scripts. The host sets
// the hooks whose services it offers, appends extensions that add globals of its own, and
// calls Run; every Run builds a fresh per-run state and a fresh global scope.
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "scribbet/logger.h"
#include "skrivo/host/host_types.h"

namespace skrivo {

// Hooks; an empty function is "none". A null registry keeps the default one.
using ModuleRegistryGetterFn = std::function<base::Result<ModuleRegistryPtr>()>;
using UserAgentGetterFn = std::function<std::string()>;
using ScriptStartedFn = std::function<void()>;
using TelegramNotifyFn = std::function<base::Status(std::string_view message)>;
using VFSByNameGetterFn = std::function<base::Result<VFSDefinition>(std::string_view name)>;
using SecretGetterFn = std::function<base::Result<std::string>(std::string_view name)>;
using SMTPConfigGetterFn = std::function<base::Result<SMTPConfig>()>;
using TwilioConfigGetterFn = std::function<base::Result<TwilioConfig>()>;
using SlackConfigGetterFn = std::function<base::Result<SlackConfig>()>;
using FerroxClientGetterFn = std::function<std::any()>;

class SkrivoEngine {
 public:
  scribbet::LoggerPtr Logger;
  ModuleRegistryGetterFn OnModuleRegistryNeeded;
  UserAgentGetterFn OnUserAgentNeeded;
  ScriptStartedFn OnScriptStarted;
  TelegramNotifyFn OnTelegramNotify;
  VFSByNameGetterFn OnVFSByNameNeeded;
  SecretGetterFn OnSecretNeeded;
  SMTPConfigGetterFn OnSMTPConfigNeeded;
  TwilioConfigGetterFn OnTwilioConfigNeeded;
  SlackConfigGetterFn OnSlackConfigNeeded;
  FerroxClientGetterFn OnFerroxClientNeeded;
  std::string CurrentUser;
  // Ends when the host asks the run to halt (null: never). The run goes on, so the script can
  // see the halt through the host's globals and finish; what waits stops early: Sleep,
  // WaitForFile and the children of Run, RunCapture and RunAsync.
  base::ContextPtr Halt;

  // A null extension is accepted and skipped.
  void AddExtension(ExtensionFn fn) { extensions_.push_back(std::move(fn)); }

  // Runs one script on the calling thread until it and every job of its event loop have
  // finished, or until it is interrupted (timeout, cancellation of ctx). A Timeout of zero
  // or less sets no limit of the script's own.
  base::Status Run(const base::ContextPtr& ctx, std::string_view ID, std::string_view Name, std::string_view Source,
                   std::chrono::nanoseconds Timeout) const;

 private:
  std::vector<ExtensionFn> extensions_;
};

// A new engine with the default hooks.
SkrivoEngine NewSkrivoEngine(scribbet::LoggerPtr logger);

// Adds the "SFTP" and "FERROX" types to the file-system bridge's VirtualFS (idempotent).
void RegisterRemoteVFSBackends();

}  // namespace skrivo
