// Where `require` finds modules: native modules registered by the host, then CommonJS source
// files read through a loader (by default from the local disk).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "base/error.h"
#include "skrivo/host/host_value.h"

namespace skrivo {

class Runtime;

class ModuleRegistry {
 public:
  // Returns the source text of a module file.
  using SourceLoader = std::function<base::Result<std::string>(const std::string& path)>;
  // Returns a native module's exports.
  using NativeModule = std::function<HostValue(Runtime&)>;

  // A null loader reads files from the local disk.
  explicit ModuleRegistry(SourceLoader loader = nullptr);

  void RegisterNativeModule(std::string name, NativeModule module);
  const NativeModule* FindNative(const std::string& name) const;
  base::Result<std::string> LoadSource(const std::string& path) const;

 private:
  SourceLoader loader_;
  std::map<std::string, NativeModule> natives_;
};

using ModuleRegistryPtr = std::shared_ptr<const ModuleRegistry>;

}  // namespace skrivo
