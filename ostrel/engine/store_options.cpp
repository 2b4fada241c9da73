#include "ostrel/engine/store_options.h"

#include <rocksdb/cache.h>
#include <rocksdb/filter_policy.h>
#include <rocksdb/table.h>

#include "ostrel/engine/kv_logger.h"
#include "ostrel/engine/mode_fs.h"
#include "ostrel/engine/wal_fs.h"

namespace ostrel::engine {
namespace {

constexpr size_t kInfoLogFileSize = 1 << 20;
constexpr size_t kInfoLogFiles = 4;

}  // namespace

StoreOptions MakeStoreOptions(const Options& opts, const std::string& path) {
  StoreOptions s;
  rocksdb::Options& o = s.options;
  o.create_if_missing = true;
  if (!opts.InfoLogDir.empty()) {
    // A report file of ours, not the store's own file logger: that one ends the process on the
    // first line after a line the disk refused (a full or failing disk), which the store logs
    // as soon as a write fails. At most kInfoLogFiles files of kInfoLogFileSize bytes.
    s.logger = NewKvFileLogger(opts.InfoLogDir, path, kInfoLogFileSize, kInfoLogFiles);
    o.info_log = s.logger;
  } else {
    s.logger = opts.Logger ? NewKvStoreLogger(opts.Logger) : NewKvNullLogger();
    o.info_log = s.logger;
  }
  if (opts.MemTableSize != 0) o.write_buffer_size = opts.MemTableSize;
  if (opts.L0StopWritesThreshold > 0) o.level0_stop_writes_trigger = opts.L0StopWritesThreshold;
  if (opts.L0CompactionThreshold > 0) o.level0_file_num_compaction_trigger = opts.L0CompactionThreshold;
  // Most reads of a document store are point reads, and every insert first asks whether its key
  // exists: whole-key Bloom filters in the memtable and in table files answer "absent" without
  // searching either.
  o.memtable_whole_key_filtering = true;
  o.memtable_prefix_bloom_size_ratio = 0.02;
  rocksdb::BlockBasedTableOptions t;
  t.filter_policy.reset(rocksdb::NewBloomFilterPolicy(10));
  if (opts.CacheSize > 0) t.block_cache = rocksdb::NewLRUCache(static_cast<size_t>(opts.CacheSize));
  o.table_factory.reset(rocksdb::NewBlockBasedTableFactory(t));
  if (opts.MaxOpenFiles > 0) o.max_open_files = opts.MaxOpenFiles;
  std::shared_ptr<rocksdb::FileSystem> fs = opts.BaseFS;
  const auto base = [&fs] { return fs ? fs : rocksdb::FileSystem::Default(); };
  if (opts.DirMode != 0 || opts.FileMode != 0) fs = NewModeFS(base(), opts.DirMode, opts.FileMode);
  // Synced commits overwrite zeros already on disk instead of growing the log (see wal_fs.h).
  if (opts.SyncWrites && !opts.ReadOnly) fs = NewPrefilledLogFS(base());
  if (fs) {
    s.env = rocksdb::NewCompositeEnv(fs);
    o.env = s.env.get();
  }
  s.write.sync = opts.SyncWrites;
  return s;
}

}  // namespace ostrel::engine
