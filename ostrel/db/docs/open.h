// Opening a database as applications use it: the database object with its indexes kept in step
// by every write and its collections answering queries.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "ostrel/database.h"
#include "ostrel/db/lock_hub.h"
#include "ostrel/engine/options.h"
#include "ostrel/uid.h"
#include "scribbet/logger.h"

namespace ostrel::db::docs {

struct Options {
  scribbet::LoggerPtr logger;
  std::chrono::milliseconds openLockTimeout{10000};
  std::chrono::nanoseconds compactionInterval = std::chrono::hours(24);
  std::chrono::nanoseconds cleanupInterval = std::chrono::minutes(5);
  int64_t documentLockStripes = kDefaultDocumentLockStripes;
  int64_t resultSetDefaultLimit = 1000;
  int64_t resultSetHardLimit = 10000;
  int64_t finderBatchSize = 10000;
  std::vector<engine::Option> engineOptions;
  UIDGenerator uidGenerator = UID;
  bool failSetOnMissingID = false;
  bool strictResultLimits = false;
  mode_t dirMode = 0;
  mode_t fileMode = 0;
};
using Option = std::function<void(Options&)>;

// Sets the logger of the database and of its engine. Mandatory.
Option WithLogger(scribbet::LoggerPtr logger);
// Settings the application never changes; tests and tools shorten them.
Option WithOpenLockTimeout(std::chrono::milliseconds timeout);
Option WithCleanupInterval(std::chrono::nanoseconds interval);
Option WithEngineOption(engine::Option option);

// Opens the named database under path, creating it when missing (compound indexes written by
// older layouts are rebuilt here).
base::Result<DatabasePtr> OpenOrCreate(std::string_view path, std::string_view name,
                                       const std::vector<Option>& options);

}  // namespace ostrel::db::docs
