/*
 * Opens a database directory, runs it and closes it again. Opening takes the directory lock,
 * starts the engine, then lets Init check the stored metadata, load the collection counters,
 * prepare the indexes and start the background workers; Close undoes this in an order that lets
 * the next open tell a clean end from a crash. Between the two, the methods answer questions about
 * the store, hand out queries and modifiers, and run callbacks under collection or document locks.
 * The closed flag, the counters and the index registries are the state they share.
 */
#include "ostrel/db/docs/database.h"

#include <filesystem>

#include "nakku/json.h"
#include "ostrel/db/docs/atomic.h"
#include "ostrel/db/query/collection_finder.h"
#include "ostrel/db/db_support.h"
#include "ostrel/engine/engine.h"
#include "ostrel/engine/log.h"
#include "ostrel/errors.h"
#include "ostrel/records_json.h"
#include "ostrel/version.h"

namespace ostrel::db::docs {

using index::DatabaseIndexes;
using index::IndexUpkeepPtr;
using query::NewCollectionFinder;
using query::evaluatorFor;
namespace {

base::ContextPtr Bg() {
  return base::Background();
}
// The database's logger seen by the engine.
class EngineLogAdapter final : public engine::EngineLog {
 public:
  explicit EngineLogAdapter(scribbet::LoggerPtr l) : l_(std::move(l)) {}
  void Write(const engine::EngineLogEntry& e) override {
    auto entry = l_->Sev(e.severity);
    // A severity that is switched off ends here, before the fields and the comment string are
    // built.
    if (!entry.Enabled()) return;
    entry.Svc(e.service).Fn(e.fn).Tag(e.tag);
    if (e.error) entry.Error(*e.error);
    // The text is an argument to "%s", so a percent sign inside it is not read as a format.
    if (!e.comment.empty()) entry.Comment("%s", std::string(e.comment));
    entry.Write();
  }

 private:
  scribbet::LoggerPtr l_;
};

}  // namespace

// One option serves two layers: the database keeps the logger, and the engine gets an adapter
// around it. A null logger adds no adapter, and Init later refuses the open.
Option WithLogger(scribbet::LoggerPtr logger) {
  return [logger](Options& o) {
    o.logger = logger;
    if (logger) o.engineOptions.push_back(engine::WithLogger(std::make_shared<EngineLogAdapter>(logger)));
  };
}
Option WithOpenLockTimeout(std::chrono::milliseconds t) {
  return [t](Options& o) { o.openLockTimeout = t; };
}
// With an interval of 0 or less Init starts no cleanup worker.
Option WithCleanupInterval(std::chrono::nanoseconds i) {
  return [i](Options& o) { o.cleanupInterval = i; };
}
Option WithEngineOption(engine::Option option) {
  return [option](Options& o) { o.engineOptions.push_back(option); };
}

// Members are initialised in the order of their declaration, not of this list. opts_ moves the
// options away, so it has to be declared after the members that read from them.
DatabaseImpl::DatabaseImpl(Private, Options opts)
    : logger_(opts.logger),
      hub_(std::make_unique<LockHub>(opts.documentLockStripes)),
      default_limit_(opts.resultSetDefaultLimit),
      hard_limit_(opts.resultSetHardLimit),
      finder_batch_size_(opts.finderBatchSize),
      fail_set_on_missing_id_(opts.failSetOnMissingID),
      strict_result_limits_(opts.strictResultLimits),
      uid_(opts.uidGenerator ? opts.uidGenerator : UIDGenerator(UID)),
      opts_(std::move(opts)) {}

DatabaseImpl::~DatabaseImpl() {
  // A database dropped without Close still stops its workers and releases the store and lock.
  if (!closed_.load()) (void)Close(Bg());
}

scribbet::LogEntry DatabaseImpl::LogAt(scribbet::LogEntry e, std::string_view fn, std::string_view tag) {
  e.Svc("ostreldb").Str("DB", name_).Fn(fn).Tag(tag);
  return e;
}

// Prepares the entry without sending it, so the caller has to finish with Write().
scribbet::LogEntry DatabaseImpl::LogErr(std::string_view fn, std::string_view tag, const base::Error& err) {
  auto e = LogAt(logger_->Err(), fn, tag);
  e.Error(err);
  return e;
}

// Resolves the path, applies the options, creates the directory, takes the lock, opens the engine
// and hands both to Init. Exceptions thrown on the way come back as an error result. With an empty
// name the path itself is the database directory.
base::Result<std::shared_ptr<DatabaseImpl>> OpenOrCreateImpl(std::string_view path_in, std::string_view name,
                                                             const std::vector<Option>& options) {
  try {
    std::error_code ec;
    auto abs = std::filesystem::absolute(std::filesystem::path(path_in), ec);
    if (ec) {
      return base::Fail(WrapError(base::Error::FromErrno(ec.value(), "abs", path_in),
                                  "could not get absolute path to database"));
    }
    std::filesystem::path dir = abs;
    if (!name.empty()) dir /= DatabaseDirName(name);
    // Normalising turns "/a/../b/" into "/b/", and the loop then cuts the trailing slash to give
    // "/b". The size test leaves the root "/" whole.
    std::string dir_s = dir.lexically_normal().string();
    while (dir_s.size() > 1 && dir_s.back() == '/') dir_s.pop_back();

    Options opts;
    // Options run in the order given, so a later one overrides an earlier one that sets the same
    // field.
    for (const auto& o : options) o(opts);
    mode_t dir_mode = opts.dirMode ? opts.dirMode : 0755;
    mode_t file_mode = opts.fileMode ? opts.fileMode : 0666;

    std::filesystem::create_directories(dir_s, ec);
    if (ec) {
      return base::Fail(WrapError(base::Error::FromErrno(ec.value(), "mkdir", dir_s),
                                  "failed to create database directory"));
    }
    // A timeout of 0 or less means the default of 5 seconds, not an endless or a missing wait.
    auto timeout = opts.openLockTimeout.count() > 0 ? opts.openLockTimeout : std::chrono::milliseconds(5000);
    // The lock comes before the engine, so a second instance is turned away before it opens the
    // store's files.
    auto locked = TryToLock(dir_s + "/" + std::string(kLockFileName), timeout, dir_mode, file_mode);
    // Always wrapped, so the text names the database as well as the lock's own words ("lock",
    // "timeout") by which a second running instance is recognised.
    if (!locked) return base::Fail(base::Error::Wrap(locked.error(), "could not acquire lock on database: "));
    FileLock lock = std::move(*locked);

    auto engine = engine::CelerantEngine::New(dir_s, opts.engineOptions);
    if (!engine) {
      // Both texts: the message names the engine's text and the cause carries it again.
      return base::Fail(
          base::Error::WithCause(fmt::format("could not create new engine: {}: {}", engine.error().message(),
                                             engine.error().message()),
                                 engine.error()));
    }
    auto db = std::make_shared<DatabaseImpl>(DatabaseImpl::Private{}, opts);
    auto st = db->Init(std::shared_ptr<engine::CelerantEngine>(std::move(*engine)), std::move(lock), dir_s,
                       std::string(name));
    // Init has already closed the engine and released the lock when it returns an error.
    if (!st) return base::Fail(st.error());
    return db;
  } catch (const std::exception& e) {
    return base::Fail(NewError(e.what()));
  }
}

base::Result<DatabasePtr> OpenOrCreate(std::string_view path, std::string_view name,
                                       const std::vector<Option>& options) {
  ASSIGN_OR_RETURN(std::shared_ptr<DatabaseImpl> db, OpenOrCreateImpl(path, name, options));
  return DatabasePtr(std::move(db));
}

// Takes over the engine and the lock and brings the database into use. The order matters: nothing
// is written until the metadata and the logger have passed their checks, and the workers start
// after the last step that can fail.
base::Status DatabaseImpl::Init(std::shared_ptr<engine::CelerantEngine> engine, FileLock lock,
                                std::string path, std::string name) {
  // Both pointers share one engine object: store_ keeps the concrete type, which the key-only
  // walks go through, and engine_ serves the other calls. A failed open has to reset both.
  store_ = engine;
  engine_ = std::move(engine);
  lock_ = std::move(lock);
  path_ = std::move(path);
  name_ = std::move(name);
  // Setting closed_ keeps the destructor from running Close on a half-open database, which would
  // store counters and stamp a close time. This path stops no workers, so it must not be used once
  // one has started.
  auto fail = [this](base::Error err) -> base::Status {
    closed_.store(true);
    (void)engine_->Close();
    engine_.reset();
    store_.reset();
    (void)lock_.Unlock();
    return base::Fail(std::move(err));
  };

  DatabaseMeta meta;
  bool is_new = false;
  auto raw = engine_->Get(Bg(), MetadataKey());
  if (raw) {
    if (auto st = nakku::DecodeJSON(*raw, meta); !st)
      return fail(WrapError(st.error(), "failed to decode database metadata"));
    if (!IsDataLayoutVersionCompatible(meta.DataLayoutVersion)) {
      return fail(NewError(
          fmt::format("incompatible data layout version: {} (this build reads layouts from {} up to {})",
                      meta.DataLayoutVersion, kDataLayoutVersionMin, kDataLayoutVersionMax)));
    }
    data_layout_ver_ = meta.DataLayoutVersion;
  } else if (raw.error().Is(ErrNotFound) || IsError(raw.error(), ErrNotFound)) {
    // Without metadata the store is either new or holds something else. The walk stops at the
    // first key other than the metadata key, and one such key is enough to refuse the open.
    bool empty = true;
    std::string mk = MetadataKey();
    auto st = store_->IterateKeys(Bg(), "", "", false, [&](std::string_view k) -> base::Result<bool> {
      if (k == mk) return true;
      empty = false;
      return false;
    });
    if (!st) return fail(WrapError(st.error(), "failed to get database metadata"));
    if (!empty) return fail(NewError("doesn't look like a OstrelDB V6+ database, cannot open it"));
    is_new = true;
    data_layout_ver_ = std::string(kDataLayoutVersion);
  } else {
    return fail(WrapError(raw.error(), "failed to get database metadata"));
  }

  // Tested before the first write, so an open without a logger leaves the stored metadata as it
  // was. The steps below log without testing for null.
  if (!logger_) return fail(NewError("logger is mandatory, use WithLogger() option to provide one"));

  // A stored open time after the stored close time means the last user never closed: its
  // counters were never written back, so they are recounted from the store below.
  bool unclean = !is_new && meta.LastOpened.UnixNanos() > meta.LastClosed.UnixNanos();

  // The open time is stored before the database is used. If the process dies from here on, that
  // time stays later than the last close time and the next open recounts. The unclean test above
  // needs the old value, so it has to come before this.
  Time now = Time::Now();
  if (is_new) {
    meta = DatabaseMeta{now, Time{}, std::string(kDataLayoutVersion), now};
  } else {
    meta.LastOpened = now;
  }
  auto text = nakku::EncodeJSON(meta);
  if (!text)
    return fail(WrapErrorMessage(
        text.error(), is_new ? "failed to encode new metadata" : "failed to encode updated metadata"));
  if (auto st = engine_->Put(Bg(), MetadataKey(), *text); !st) {
    return fail(WrapErrorMessage(st.error(),
                                 is_new ? "failed to save new metadata" : "failed to save updated metadata"));
  }

  // Stored counters are loaded even when a recount follows: a collection whose recount fails keeps
  // its loaded value.
  LoadCollCounters();
  if (unclean) {
    LogAt(logger_->Wrn(), "OpenOrCreate", "recount")
        .Comment("%s", "database was not closed cleanly; recounting collections")
        .Write();
    RecountAll();
  }

  // The index layer works through this database, so it is created once the engine is in place and
  // the metadata accepted.
  indexes_ = std::make_unique<DatabaseIndexes>(*this);
  if (auto st = indexes_->migrateCompoundIndices(Bg()); !st) {
    LogErr("OpenOrCreate", "migrateCompoundIndices", st.error()).Write();
    return fail(WrapError(st.error(), "failed to migrate compound indices"));
  }

  // Workers come last because their cycles use the engine, the logger and the counters from
  // another thread.
  if (opts_.compactionInterval.count() > 0) {
    StartWorker("compactionWorker", opts_.compactionInterval, [this] {
      LogAt(logger_->Dbg(), "compactionWorker", "starting").Write();
      if (auto st = Compact(); !st) {
        LogErr("compactionWorker", "engine.Compact", st.error()).Write();
      } else {
        LogAt(logger_->Inf(), "compactionWorker", "success").Write();
      }
    });
  }
  if (opts_.cleanupInterval.count() > 0) {
    StartWorker("ttlCleanupWorker", opts_.cleanupInterval,
                [this] { CleanupExpiredDocumentsPaced(100, std::chrono::microseconds(250)); });
  }
  LogAt(logger_->Dbg(), "OpenOrCreate", "success").Write();
  return base::Ok();
}

// Starts a thread that runs cycle periodically until shutdown_ is set. The first run comes one
// interval after the start, not at once.
void DatabaseImpl::StartWorker(std::string name, std::chrono::nanoseconds interval,
                               std::function<void()> cycle) {
  workers_.emplace_back([this, name = std::move(name), interval, cycle = std::move(cycle)] {
    auto next = std::chrono::steady_clock::now() + interval;
    std::unique_lock lk(workers_mu_);
    for (;;) {
      // The wait ends with true when shutdown_ is set and with false when the time has come, so
      // true leaves the loop and false runs a cycle.
      if (workers_cv_.wait_until(lk, next, [this] { return shutdown_; })) break;
      // The workers share this mutex. Holding it through a cycle would block the other workers and
      // keep StopWorkers from setting the flag.
      lk.unlock();
      RunBackgroundCycle(name, cycle);
      lk.lock();
      // Ticks missed while the cycle ran are not queued up: the next one is a period from now.
      next = std::max(next + interval, std::chrono::steady_clock::now());
    }
    lk.unlock();
    LogAt(logger_->Dbg(), name, "shutdown").Write();
  });
}

// An exception that left a thread's function would end the whole process. It is logged here
// instead, and the worker goes on to its next cycle.
void DatabaseImpl::RunBackgroundCycle(std::string_view worker, const std::function<void()>& cycle) {
  try {
    cycle();
  } catch (const std::exception& e) {
    LogAt(logger_->Err(), worker, "panic.recovery")
        .Comment("recovered from background worker panic: %s", std::string(e.what()))
        .Write();
  } catch (...) {
    LogAt(logger_->Err(), worker, "panic.recovery")
        .Comment("%s", "recovered from background worker panic: unknown")
        .Write();
  }
}

void DatabaseImpl::StopWorkers() {
  {
    // The flag changes under the mutex, so a worker that has just tested it and is about to wait
    // cannot miss the notification.
    std::lock_guard lk(workers_mu_);
    shutdown_ = true;
  }
  workers_cv_.notify_all();
  // A cycle under way finishes before the engine closes.
  for (auto& t : workers_) {
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  }
  workers_.clear();
}

// Shuts down in a fixed order: workers, counters, close time, engine, lock. The close time is
// stamped after the counters are stored, so a crash between the two still looks unclean and leads
// to a recount at the next open.
base::Status DatabaseImpl::Close(const base::ContextPtr& ctx) {
  bool expected = false;
  // The exchange lets one caller through. Later or concurrent calls answer Ok at once, without
  // waiting for the first to finish.
  if (!closed_.compare_exchange_strong(expected, true)) return base::Ok();
  // A cycle still running could change the counts, so the workers stop before the counters are
  // written.
  StopWorkers();
  StoreCollCounters();
  // The engine stays attached: a call that slipped past the closed test meets the engine's own
  // ErrEngineClosed instead of a missing engine.
  EnginePtr engine = engine_;
  if (!engine) return base::Ok();
  auto raw = engine->Get(ctx, MetadataKey());
  if (!raw) {
    // Trouble with the metadata is logged and the close goes on. Without a new close time the next
    // open recounts the collections.
    LogErr("Close", "engine.Get", raw.error()).Write();
  } else {
    DatabaseMeta meta;
    if (nakku::DecodeJSON(*raw, meta)) {
      meta.LastClosed = Time::NowLocal();
      if (auto text = nakku::EncodeJSON(meta); text) {
        if (auto st = engine->Put(ctx, MetadataKey(), *text); !st)
          LogErr("Close", "engine.Put", st.error()).Write();
      }
    }
  }
  if (auto st = engine->Close(); !st) {
    LogErr("Close", "engine.Close", st.error()).Write();
    return base::Fail(WrapError(st.error(), "failed to close database engine"));
  }
  // The lock goes last, so another process cannot open the directory while this engine is still
  // closing.
  if (auto st = lock_.UnlockAndRemove(); !st) {
    LogErr("Close", "lock.Unlock", st.error()).Write();
    return base::Fail(WrapError(st.error(), "failed to unlock database lock"));
  }
  return base::Ok();
}

base::Result<DatabaseMeta> DatabaseImpl::Metadata() {
  if (closed()) return base::Fail(ErrEngineClosed);
  auto raw = engine_->Get(Bg(), MetadataKey());
  if (!raw) {
    LogErr("Metadata", "engine.Get", raw.error()).Write();
    return base::Fail(WrapError(raw.error(), "failed to get database metadata"));
  }
  // An entry that exists but holds no bytes counts as missing rather than as a decode error.
  if (raw->empty()) return base::Fail(ErrNotFound);
  DatabaseMeta meta;
  if (auto st = nakku::DecodeJSON(*raw, meta); !st) {
    LogErr("Metadata", "nakku.DecodeJSON", st.error()).Write();
    return base::Fail(WrapError(st.error(), "failed to decode database metadata"));
  }
  return meta;
}

// The module version comes first, the layout version of the opened store second.
std::pair<std::string, std::string> DatabaseImpl::Versions() {
  return {std::string(kModuleVersion), data_layout_ver_};
}

// A store that holds its metadata entry and nothing else counts as empty. The walk ends at the
// first other key; a closed database answers false.
bool DatabaseImpl::IsEmpty() {
  if (closed()) return false;
  bool empty = true;
  std::string mk = MetadataKey();
  auto walked = store_->IterateKeys(Bg(), "", "", false, [&](std::string_view k) -> base::Result<bool> {
    if (k == mk) return true;
    empty = false;
    return false;
  });
  // A walk that failed has not shown the store empty; "empty" could let a caller write over it.
  if (!walked) {
    LogErr("IsEmpty", "engine.IterateKeys", walked.error()).Write();
    return false;
  }
  return empty;
}

base::Result<EnginePtr> DatabaseImpl::Engine() {
  if (closed()) return base::Fail(ErrEngineClosed);
  return engine_;
}

base::Result<std::vector<std::string>> DatabaseImpl::ListCollections() {
  if (closed()) return base::Fail(ErrEngineClosed);
  std::vector<std::string> out;
  // The separator right after the c keeps the "cc" counter keys out of this range.
  std::string prefix = std::string("c") + kSep;
  RETURN_IF_ERROR(store_->IterateKeys(Bg(), prefix, PrefixEnd(prefix), false,
                                      [&](std::string_view k) -> base::Result<bool> {
                                        // What follows the prefix is the collection name, so a key
                                        // made of the prefix alone is left out.
                                        if (k.starts_with(prefix) && k.size() > prefix.size())
                                          out.emplace_back(k.substr(prefix.size()));
                                        return true;
                                      }));
  return out;
}

// The counts come from the counters in memory, with no walk over documents; a collection without
// an entry shows 0.
base::Result<std::vector<CollectionInfo>> DatabaseImpl::ListCollectionsEx() {
  ASSIGN_OR_RETURN(auto names, ListCollections());
  std::vector<CollectionInfo> out;
  for (auto& n : names) out.push_back({n, counters_.Value(n)});
  return out;
}

base::Status DatabaseImpl::Compact() {
  // Compacting a closed database is not an error, as there is nothing left to do.
  if (closed()) {
    LogAt(logger_->Trc(), "Compact", "engine.check")
        .Comment("%s", "engine closed, no need for compaction")
        .Write();
    return base::Ok();
  }
  try {
    if (auto st = engine_->Compact(); !st) {
      LogErr("Compact", "engine.Compact", st.error()).Write();
      return base::Fail(WrapError(st.error(), "failed to compact database"));
    }
  } catch (const std::exception& e) {
    LogAt(logger_->Err(), "Compact", "panic.recovery")
        .Comment("panic during db.Compact(): %s", std::string(e.what()))
        .Write();
    return base::Ok();
  }
  LogAt(logger_->Dbg(), "Compact", "success").Comment("%s", "Database compacted successfully").Write();
  return base::Ok();
}

void DatabaseImpl::ApplyCounterDeltas(const std::map<std::string, int64_t>& deltas) {
  for (const auto& [coll, d] : deltas) {
    // A delta may be negative: -2 takes a count of 5 to 3. Zero is skipped because Inc would
    // create an entry for a collection that has none.
    if (d != 0) counters_.Inc(coll, d);
  }
}

// Fills the table from the "cc" keys, taking the collection name from behind the prefix. A failed
// walk is logged and does not stop the open; the counters read up to then stay.
void DatabaseImpl::LoadCollCounters() {
  std::string prefix = std::string("cc") + kSep;
  auto st = engine_->Iterate(Bg(), prefix, PrefixEnd(prefix),
                             [&](std::string_view k, std::string_view v) -> base::Result<bool> {
                               std::string_view coll = k.substr(prefix.size());
                               if (!coll.empty()) counters_.Set(coll, DecodeCounterValue(v));
                               return true;
                             });
  if (!st)
    LogErr("loadCollCounters", "engine.Iterate", WrapError(st.error(), "failed to load collection counters"))
        .Write();
}

void DatabaseImpl::StoreCollCounters() {
  if (!engine_) return;
  // GetMap returns a copy, so the table's lock is not held during the engine writes. One failed
  // write is logged and the others still take place.
  for (const auto& [coll, n] : counters_.GetMap()) {
    if (auto st = engine_->Put(Bg(), CollCounterKey(coll), EncodeCounterValue(n)); !st) {
      LogErr("storeCollCounters", "engine.Put", WrapError(st.error(), "failed to store collection counter"))
          .Write();
    }
  }
}

// Replaces the counters with the number of stored document keys in each listed collection, then
// writes them back. Values are not read, so an expired document that is still stored is counted
// too.
void DatabaseImpl::RecountAll() {
  auto names = ListCollections();
  if (!names) return;
  for (const auto& coll : *names) {
    int64_t n = 0;
    std::string prefix = CollDocPrefix(coll);
    auto st = store_->IterateKeys(Bg(), prefix, PrefixEnd(prefix), false,
                                  [&](std::string_view) -> base::Result<bool> {
                                    ++n;
                                    return true;
                                  });
    if (!st) {
      LogErr("recountCollections", "engine.Iterate", st.error()).Write();
      // Leaves this collection's counter as it was: n covers just the part walked before the
      // error.
      continue;
    }
    counters_.Set(coll, n);
  }
  StoreCollCounters();
}

// Gathers the figures section by section. Metadata, engine figures and the collection list are
// each left out when their source fails, so callers must expect missing keys.
base::Result<ostrel::Map> DatabaseImpl::Stats() {
  if (closed()) return base::Fail(ErrEngineClosed);
  ostrel::Map out;
  out["name"] = name_;
  out["path"] = path_;
  out["ostrelVersion"] = std::string(kModuleVersion);
  out["dataLayoutVersion"] = data_layout_ver_;
  if (auto meta = Metadata(); meta) {
    out["metadata"] = ostrel::Map{{"created", meta->Created.ToTimePoint()},
                                  {"lastOpened", meta->LastOpened.ToTimePoint()},
                                  {"lastClosed", meta->LastClosed.ToTimePoint()},
                                  {"dataLayoutVersion", meta->DataLayoutVersion}};
    if (!meta->LastOpened.IsZero()) {
      auto up = std::chrono::system_clock::now() - meta->LastOpened.ToTimePoint();
      double secs = std::chrono::duration<double>(up).count();
      // For 3725.5 seconds h is 1, m is 125 / 60 = 2 and s is 3725.5 - 3720 = 5.5, giving
      // "1h2m5.5s". Minutes are printed even at 0 once there are hours, as in "1h0m5.5s".
      int64_t h = static_cast<int64_t>(secs) / 3600;
      int64_t m = (static_cast<int64_t>(secs) % 3600) / 60;
      double s = secs - static_cast<double>(h * 3600 + m * 60);
      std::string text;
      if (h > 0) text += fmt::format("{}h", h);
      if (h > 0 || m > 0) text += fmt::format("{}m", m);
      text += fmt::format("{}s", s);
      out["uptime"] = text;
      out["uptimeSeconds"] = secs;
    }
  }
  if (auto es = engine_->Stats(); es) {
    out["engine"] = ostrel::Map{{"diskSize", es->DiskSize},
                                {"diskSizeMB", static_cast<double>(es->DiskSize) / 1048576.0},
                                {"documentCount", es->DocumentCount},
                                {"lastCompaction", es->LastCompaction.ToTimePoint()},
                                {"compactionStatus", es->CompactionStatus}};
  }
  if (auto names = ListCollections(); names) {
    out["collectionCount"] = static_cast<int64_t>(names->size());
    List list;
    ostrel::Map per;
    for (const auto& n : *names) {
      list.emplace_back(n);
      // The document count is the counter's value, not a fresh count. The index count starts at 0
      // and is replaced when the registry can be read.
      ostrel::Map entry{{"estimatedDocCount", counters_.Value(n)}, {"indexCount", int64_t{0}}};
      // A collection whose registry cannot be had shows no indexes rather than failing the map.
      if (auto reg = indexes_->GetAllIndices(n)) {
        List indices;
        for (const auto& idx : reg->IndexList()) {
          indices.emplace_back(ostrel::Map{
              {"name", idx->Name()}, {"field", idx->Field()}, {"type", std::string(String(idx->Type()))}});
        }
        entry["indexCount"] = static_cast<int64_t>(indices.size());
        entry["indices"] = std::move(indices);
      }
      per[n] = std::move(entry);
    }
    out["collections"] = std::move(list);
    out["collectionStats"] = std::move(per);
  }
  return out;
}

base::Status DatabaseImpl::Backup(const base::ContextPtr& ctx, Writer& out) {
  if (closed()) return base::Fail(ErrEngineClosed);
  return engine_->Backup(ctx, out);
}

base::Result<AtomicModifierPtr> DatabaseImpl::Atomic() {
  // shared_from_this needs a database already owned by a shared_ptr, which is how OpenOrCreateImpl
  // creates it.
  return NewAtomicModifier(shared_from_this());
}
base::Status DatabaseImpl::RebuildAllIndices(const base::ContextPtr& ctx, std::chrono::nanoseconds throttle) {
  if (closed()) return base::Fail(ErrEngineClosed);
  return indexes_->RebuildAllIndices(ctx, throttle);
}
base::Status DatabaseImpl::Restore(const base::ContextPtr& ctx, Reader& in) {
  if (closed()) return base::Fail(ErrEngineClosed);
  // The cached registries and counters describe the store about to be replaced.
  indexes_->InvalidateAll();
  counters_.Clear();
  if (auto st = engine_->Restore(ctx, in); !st) {
    LogErr("Restore", "engine.Restore", st.error()).Write();
    return st;
  }
  // The counts now come from the "cc" keys of the restored store, not from a recount.
  LoadCollCounters();
  // This drops the registries a second time, since a call made during the restore can have cached
  // one again.
  if (auto st = RefreshIndexesAfterReplace(ctx); !st) {
    LogErr("Restore", "migrateCompoundIndices", st.error()).Write();
    return st;
  }
  return base::Ok();
}
base::Result<SweepStats> DatabaseImpl::SweepStaleIndexEntries(const base::ContextPtr& ctx,
                                                              const SweepOptions& opts) {
  if (closed()) return base::Fail(ErrEngineClosed);
  return indexes_->SweepStaleIndexEntries(ctx, opts);
}

base::Status DatabaseImpl::RefreshIndexesAfterReplace(const base::ContextPtr& ctx) {
  // The cached registries describe the store that was replaced.
  indexes_->InvalidateAll();
  return indexes_->migrateCompoundIndices(ctx);
}

QueryBuilderPtr DatabaseImpl::NewQuery(const std::string& coll) {
  return NewCollectionFinder(*this, *indexes_, coll);
}
// Answers null for a collection without indexes, so callers must test the pointer before using it.
IndexUpkeepPtr DatabaseImpl::IndexesFor(std::string_view coll) {
  auto up = indexes_->For(coll);
  if (!up->HasIndexes()) return nullptr;
  return up;
}
base::Result<bool> DatabaseImpl::MatchCondition(std::string_view coll, const DocumentMap& doc,
                                                const ConditionGroupPtr& cond) {
  // No condition matches every document. Otherwise the evaluator is made for the collection's
  // indexes, which affect comparisons: a text index on a field makes its equality ignore case.
  if (!cond) return true;
  return evaluatorFor(*indexes_, coll).Matches(doc, cond);
}

// Lock scopes.

base::Status DatabaseImpl::WithCollectionWriteLock(const base::ContextPtr& ctx, const std::string& coll,
                                                   const LockedFn& fn) {
  if (!fn) return base::Fail(NewError("collection write callback cannot be nil"));
  LockHandle h(hub_.get());
  h.AddCollection(coll, true);
  if (auto st = h.Lock(ctx); !st)
    return base::Fail(WrapError(st.error(), "failed to acquire collection write lock"));
  // Declared after the lock succeeded, so a failed Lock is not followed by this Unlock. The
  // destructor releases the locks when fn returns and also when it throws.
  struct Release {
    LockHandle& h;
    ~Release() { h.Unlock(); }
  } release{h};
  return fn(ctx);
}

// Runs fn while holding the stripes of the given documents. Each collection is added with false,
// where WithCollectionWriteLock passes true: document writers share the collection, and the
// stripes keep writers of the same document apart.
base::Status DatabaseImpl::WithDocumentWriteLocksByCollection(
    const base::ContextPtr& ctx, const std::map<std::string, std::vector<std::string>>& docs,
    const LockedFn& fn) {
  if (!fn) return base::Fail(NewError("document write callback cannot be nil"));
  LockHandle h(hub_.get());
  for (const auto& [coll, ids] : docs) {
    h.AddCollection(coll, false);
    for (const auto& id : ids) {
      // An empty id gets no stripe, but its collection is still part of the lock.
      if (!id.empty()) h.AddStripe(hub_->StripeIdx(coll, id), true);
    }
  }
  // Several ids can fall on one stripe, and the order of the map says nothing about the order of
  // stripes. The set is therefore normalised once it is complete and before it is locked.
  h.Normalize();
  if (auto st = h.Lock(ctx); !st)
    return base::Fail(WrapError(st.error(), "failed to acquire document write lock"));
  struct Release {
    LockHandle& h;
    ~Release() { h.Unlock(); }
  } release{h};
  return fn(ctx);
}

base::Status DatabaseImpl::WithDocumentWriteLock(const base::ContextPtr& ctx, const std::string& coll,
                                                 const std::string& id, const LockedFn& fn) {
  if (!fn) return base::Fail(NewError("document write callback cannot be nil"));
  // With an empty id there is no document to lock, and fn runs without the collection part either.
  if (id.empty()) return fn(ctx);
  return WithDocumentWriteLocksByCollection(ctx, {{coll, {id}}}, fn);
}

// Takes the collection's write lock first, because DropCollectionLocked expects its caller to hold
// it. The background context means a caller cannot cancel the wait or the drop.
base::Status DatabaseImpl::DropCollection(const std::string& name) {
  if (closed()) return base::Fail(ErrEngineClosed);
  return WithCollectionWriteLock(
      Bg(), name, [&](const base::ContextPtr& ctx) { return DropCollectionLocked(ctx, name); });
}

}  // namespace ostrel::db::docs
