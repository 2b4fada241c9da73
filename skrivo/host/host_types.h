// The records and function types a host hands to SkrivoEngine: the settings its hooks return,
// stored file-system definitions, module registries and extensions.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace skrivo {

class ModuleRegistry;
class Runtime;
namespace engine {
class ScriptRun;
}  // namespace engine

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

// The modules require() can load; built by the host (skrivo/host/module_registry.h).
using ModuleRegistryPtr = std::shared_ptr<const ModuleRegistry>;

// Adds globals of the host's own to a run's global scope (skrivo/host/runtime.h).
using ExtensionFn = std::function<void(Runtime&)>;

}  // namespace skrivo
