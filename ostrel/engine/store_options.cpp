#include "ostrel/engine/store_options.h"

#include <rocksdb/cache.h>
#include <rocksdb/convenience.h>
#include <rocksdb/filter_policy.h>
#include <rocksdb/table.h>

#include <algorithm>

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
  // A read of a record the caches do not hold finds its data block through the table's index
  // and decompresses that block. A restart point every 16 index entries instead of every one
  // makes the index block several times smaller (keys share their prefixes between restarts),
  // so its binary search touches far fewer cache lines, at the price of a short forward scan
  // from the restart found; the index blocks held in memory for open tables shrink alike.
  t.index_block_restart_interval = 16;
  // LZ4 compresses about as tightly as Snappy and as fast, and decompresses a data block in
  // well under Snappy's time. Blocks name their own compression, so tables written with Snappy
  // stay readable and are rewritten with LZ4 as compactions reach them.
  const auto supported = rocksdb::GetSupportedCompressions();
  if (std::find(supported.begin(), supported.end(), rocksdb::kLZ4Compression) != supported.end()) {
    o.compression = rocksdb::kLZ4Compression;
  }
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
