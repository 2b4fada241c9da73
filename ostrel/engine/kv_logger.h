// Adapters that route the store's own log output into the engine's logger.
#pragma once

#include <memory>

#include <rocksdb/env.h>

#include "ostrel/engine/log.h"

namespace ostrel::engine {

// Tag of the store's own entries that report a fatal condition (they only log).
inline constexpr std::string_view kStoreFatalTag = "rocksdb.fatal";

// Drops everything the store logs (also keeps the store from writing its own LOG file).
std::shared_ptr<rocksdb::Logger> NewKvNullLogger();

// Writes each store message as one entry with service "ostreldb-engine" and the message as
// comment: info and below at info severity, warnings at warn, errors and fatal reports at error.
std::shared_ptr<rocksdb::Logger> NewKvStoreLogger(EngineLogPtr log);

}  // namespace ostrel::engine
