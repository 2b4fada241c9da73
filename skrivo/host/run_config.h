// What Run hands to one script run; read-only during the run.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "scribbet/logger.h"
#include "skrivo/host/host_types.h"
#include "skrivo/host/module_registry.h"

namespace skrivo {

// Installs one family of script functions into a run's global scope.
using FamilyInstaller = void (*)(Runtime& rt, engine::ScriptRun& run);

struct ScriptInfo {
  std::string ID;
  std::string Name;
  std::string Source;
  std::chrono::nanoseconds Timeout{0};
};

struct RunConfig {
  scribbet::LoggerPtr Logger;
  ScriptInfo Script;
  // A null registry keeps the default one.
  std::function<base::Result<ModuleRegistryPtr>()> GetModuleRegistry;
  std::function<std::string()> GetUserAgent;
  std::function<void()> OnScriptStarted;
  std::function<base::Status(std::string_view message)> OnTelegramNotify;
  std::function<base::Result<SMTPConfig>()> GetSMTPConfig;
  std::function<base::Result<TwilioConfig>()> GetTwilioConfig;
  std::function<base::Result<SlackConfig>()> GetSlackConfig;
  std::function<base::Result<std::string>(std::string_view name)> GetSecret;
  std::function<base::Result<VFSDefinition>(std::string_view name)> GetVFSByName;  // may be empty
  std::function<std::any()> GetFerroxClient;                                       // may be empty
  std::string CurrentUser;
  std::vector<FamilyInstaller> Families;  // in the order the global scope is filled
  std::vector<ExtensionFn> Extensions;  // no empty entries
  base::ContextPtr Halt;                // ends on a halt request; may be null
};

}  // namespace skrivo
