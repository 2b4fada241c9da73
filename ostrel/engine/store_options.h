// The store settings an engine opens RocksDB with, shared with the benchmark so that raw RocksDB
// is measured with the very same settings.
#pragma once

#include <memory>
#include <string>

#include <rocksdb/env.h>
#include <rocksdb/options.h>

#include "ostrel/engine/options.h"

namespace ostrel::engine {

struct StoreOptions {
  rocksdb::Options options;
  rocksdb::WriteOptions write;
  std::unique_ptr<rocksdb::Env> env;  // set when the options need a file-system wrapper
  std::shared_ptr<rocksdb::Logger> logger;
};

// path: the store's folder, which names its report file in opts.InfoLogDir.
StoreOptions MakeStoreOptions(const Options& opts, const std::string& path = {});

}  // namespace ostrel::engine
