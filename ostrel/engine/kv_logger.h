// Adapters that route the store's own log output into the engine's logger.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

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

// Writes the store's messages to its own report file in dir, named after the store's folder as
// the store names it ("<folder with _ for separators>_LOG"): a file that reaches max_size bytes
// is put aside as "<name>.old.<microseconds>", as is the file found at the start, and at most
// keep files are kept. Each message is one write(2) of a whole line; a line the disk does not
// take (it is full or failing) is dropped, and no failure of this file reaches the store, whose
// own file logger ends the process on a write after a failed one.
std::shared_ptr<rocksdb::Logger> NewKvFileLogger(const std::string& dir, const std::string& store_path,
                                                 uint64_t max_size, size_t keep);

}  // namespace ostrel::engine
