// What the index and query layers see of an open database: its store, its document locks, its
// log, its result limits and whether it is still open. The database object (ostrel/db/docs) is
// the one implementation and owns both layers, so they reach it only through this.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "ostrel/db/lock_hub.h"
#include "ostrel/engine_interface.h"
#include "scribbet/logger.h"

namespace ostrel::db {

class DatabaseCore {
 public:
  virtual ~DatabaseCore() = default;

  virtual bool closed() const = 0;
  virtual const EnginePtr& engine() const = 0;
  virtual LockHub& hub() = 0;
  virtual const std::string& name() const = 0;
  virtual const scribbet::LoggerPtr& logger() const = 0;
  // Entries carrying the service "ostreldb" and the database name as "DB".
  virtual scribbet::LogEntry LogAt(scribbet::LogEntry e, std::string_view fn, std::string_view tag) = 0;
  virtual scribbet::LogEntry LogErr(std::string_view fn, std::string_view tag, const base::Error& err) = 0;
  virtual base::Result<std::vector<std::string>> ListCollections() = 0;

  virtual int64_t ResultSetDefaultLimit() const = 0;
  virtual int64_t ResultSetHardLimit() const = 0;
  virtual int64_t FinderBatchSize() const = 0;
  virtual bool StrictResultLimits() const = 0;
  // For objects that may outlive the database and must see it closed (finders).
  virtual std::weak_ptr<DatabaseCore> WeakCore() = 0;
};

}  // namespace ostrel::db
