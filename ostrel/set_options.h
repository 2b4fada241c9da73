// The options of one write: mode, time to live, extended metadata. Each With method changes
// the options and returns the same object, so calls chain.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "nakku/json.h"
#include "ostrel/types.h"

namespace ostrel {

class SetOptions {
 public:
  virtual ~SetOptions() = default;
  // Extended metadata to store with the document (raw JSON; empty for none).
  virtual std::string ExtMeta() const = 0;
  virtual bool IsInsert() const = 0;
  virtual SetMode Mode() const = 0;
  // Time to live from the write; 0 or less for none.
  virtual std::chrono::nanoseconds TTL() const = 0;
  // Extended metadata from a value; null clears it, a value that cannot be encoded changes nothing.
  virtual SetOptions& WithExtMeta(const nakku::Json& value) = 0;
  // Extended metadata as JSON text, taken as it is.
  virtual SetOptions& WithExtMetaJSON(std::string raw) = 0;
  virtual SetOptions& WithMode(SetMode mode) = 0;
  virtual SetOptions& WithTTL(std::chrono::nanoseconds ttl) = 0;
};
using SetOptionsPtr = std::shared_ptr<SetOptions>;

}  // namespace ostrel
