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
#include "skrivo/internal/module_registry.h"

namespace skrivo::internal {

class Runtime;

// Settings records the host's hooks return.
struct SMTPConfig {
  std::string Host;
  int64_t Port = 0;
  std::string User;
  std::string Password;
  std::string From;
  std::string TLSMode;
  std::string CustomHelo;
};

struct TwilioConfig {
  std::string AccountSID;
  std::string AuthToken;
  std::string FromNumber;
};

struct SlackConfig {
  std::string WebhookURL;
};

// A stored virtual file system definition, as the host resolves a name.
struct VFSDefinition {
  std::string Type;
  std::string Target;
  std::string Payload;
};

struct ScriptInfo {
  std::string ID;
  std::string Name;
  std::string Source;
  std::chrono::nanoseconds Timeout{0};
};

using ExtensionFn = std::function<void(Runtime&)>;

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
  std::vector<ExtensionFn> Extensions;  // no empty entries
  base::ContextPtr Halt;                // ends on a halt request; may be null
};

}  // namespace skrivo::internal
