// Settings of a storage engine, built from defaults and changed by option functions.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "ostrel/engine/log.h"
#include "scribbet/logger.h"

namespace rocksdb {
class FileSystem;
}

namespace ostrel::engine {

struct Options {
  EngineLogPtr Logger;                // absent: the store logs nowhere, the engine makes a discard log
  int64_t CacheSize = 0;              // > 0: block cache capacity in bytes
  int MaxOpenFiles = 0;               // > 0: limit on open table files
  bool ReadOnly = false;
  bool SyncWrites = true;             // every write and commit is durable before it returns
  std::string EncryptionPassphrase;   // not empty: values are stored encrypted
  int DocumentCacheSize = 20000;      // entries of the value cache; <= 0: none
  int EncryptionCacheSize = 0;        // entries of each encryption cache; <= 0: 2000
  bool AsyncDocCacheInBatch = false;  // refill the caches after a batch commit in the background
  int CachedValMaxSize = 2048;        // values strictly shorter are cached; <= 0: 2048
  int BatchAutoCommit = 1000;         // DeleteRange commits this many deletions at a time
  uint64_t MemTableSize = 0;          // != 0: write buffer size
  int L0StopWritesThreshold = 0;      // > 0: level-0 file count that stops writes
  int L0CompactionThreshold = 0;      // > 0: level-0 file count that triggers compaction
  uint32_t DirMode = 0;               // != 0 (or FileMode != 0): permission bits of store directories
  uint32_t FileMode = 0;              // permission bits of the store's lock file
  // Writes are refused while the store's disk has less free space than this (0: 8 MiB), so a
  // full disk fails them before they reach the store's log; see disk_guard.h.
  uint64_t FreeSpaceReserve = 0;
  // Not empty: the store keeps its own informational log (opening, recovery, flushes and
  // compactions) as files in this folder, named after the store's path and bounded to a few
  // MiB, instead of handing it to Logger.
  std::string InfoLogDir;
  // Set: the file system the store's files go through, below the engine's own wrappers (the
  // power-cut tests put a fault-injecting one here); absent: the platform's.
  std::shared_ptr<rocksdb::FileSystem> BaseFS;
};

using Option = std::function<void(Options&)>;

Options DefaultOptions();

// Sets the logger that receives the engine's entries and the store's own output.
Option WithLogger(scribbet::LoggerPtr logger);
// The same over the engine's own log seam (tests record entries through it).
Option WithLogger(EngineLogPtr logger);

}  // namespace ostrel::engine
