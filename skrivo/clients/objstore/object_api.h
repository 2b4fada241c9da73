// What the shared object-store client needs of one store's service (S3, Azure Blob, Google
// Cloud Storage): flat names in one bucket, paged listings, and streamed reads and writes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "kavel/kavel/io.h"
#include "skrivo/clients/remote_store.h"

namespace skrivo::clients::objstore {

struct ObjectInfo {
  std::string name;
  int64_t size = 0;
  TimePoint mod_time{};  // the zero time when the service gave none
};

struct ListPage {
  std::vector<std::string> prefixes;  // with a delimiter: the deeper folders, each ending in "/"
  std::vector<ObjectInfo> objects;
};

// Gets each page in turn; returns false to stop the listing.
using PageFn = std::function<bool(const ListPage&)>;

// An object being written: bytes are sent in parts as they come, and the object appears (or is
// replaced) only when Close succeeds. Dropped without Close, nothing is stored.
class ObjectWriter : public kavel::Writer {
 public:
  [[nodiscard]] virtual base::Status Close() = 0;
};

class ObjectApi {
 public:
  virtual ~ObjectApi() = default;
  // Pages of the names below prefix; with delimited, names holding a further "/" come as
  // folder prefixes instead.
  [[nodiscard]] virtual base::Status List(const std::string& prefix, bool delimited, const PageFn& page) = 0;
  // ErrNotFound (in the chain) when there is no such object.
  [[nodiscard]] virtual base::Result<ObjectInfo> Head(const std::string& name) = 0;
  [[nodiscard]] virtual base::Result<std::unique_ptr<kavel::Reader>> OpenRead(const std::string& name) = 0;
  [[nodiscard]] virtual base::Result<std::unique_ptr<ObjectWriter>> OpenWrite(const std::string& name) = 0;
  // A server-side copy, of any size.
  [[nodiscard]] virtual base::Status Copy(const std::string& from, const std::string& to) = 0;
  [[nodiscard]] virtual base::Status Delete(const std::string& name) = 0;
};

}  // namespace skrivo::clients::objstore
