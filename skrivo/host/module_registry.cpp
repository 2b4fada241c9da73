/*
 * Keeps native modules by name and delegates source reading to one loader, chosen at construction.
 */
#include "skrivo/host/module_registry.h"

#include <fstream>
#include <sstream>

namespace skrivo {
namespace {

base::Result<std::string> ReadLocalFile(const std::string& path) {
  // Binary mode keeps the file's bytes unchanged, without newline translation.
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Fail(base::Error::FromErrno(errno, "open", path));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return base::Fail(base::Error::FromErrno(errno, "read", path));
  return text.str();
}

}  // namespace

// Replacing an empty loader here means LoadSource can call loader_ without a check.
ModuleRegistry::ModuleRegistry(SourceLoader loader)
    : loader_(loader ? std::move(loader) : SourceLoader(ReadLocalFile)) {}

// Registering a name again replaces its earlier module.
void ModuleRegistry::RegisterNativeModule(std::string name, NativeModule module) {
  natives_[std::move(name)] = std::move(module);
}

const ModuleRegistry::NativeModule* ModuleRegistry::FindNative(const std::string& name) const {
  auto it = natives_.find(name);
  return it == natives_.end() ? nullptr : &it->second;
}

base::Result<std::string> ModuleRegistry::LoadSource(const std::string& path) const { return loader_(path); }

}  // namespace skrivo
