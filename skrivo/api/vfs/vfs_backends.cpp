#include "skrivo/api/vfs/vfs_backends.h"

#include "base/duration_text.h"

#include <map>
#include <mutex>
#include <shared_mutex>

namespace skrivo::api::vfs {
namespace {

struct Registry {
  std::shared_mutex mu;
  std::map<std::string, VFSBackendCtor, std::less<>> ctors;
};

Registry& TheRegistry() {
  static Registry r;
  return r;
}

}  // namespace

std::chrono::nanoseconds SftpRetryInterval(std::string_view text) {
  std::chrono::nanoseconds d;
  if (!base::ParseDuration(text, d)) return std::chrono::seconds(1);
  return d;
}

void RegisterVFSBackend(std::string type_word, VFSBackendCtor ctor) {
  Registry& r = TheRegistry();
  std::unique_lock lock(r.mu);
  r.ctors[std::move(type_word)] = std::move(ctor);
}

VFSBackendCtor FindVFSBackend(std::string_view type_word) {
  Registry& r = TheRegistry();
  std::shared_lock lock(r.mu);
  auto it = r.ctors.find(type_word);
  return it == r.ctors.end() ? VFSBackendCtor() : it->second;
}

}  // namespace skrivo::api::vfs
