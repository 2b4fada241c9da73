/*
 * Carries out committed reads and writes against RocksDB and keeps the value cache in step with
 * them. A read tries the cache, then the store, decrypts on an encrypting engine and offers a
 * small enough value back to the cache. A write passes the disk check, takes cache tokens, writes,
 * then drops and refills the touched keys, inline or through the upkeep worker. Tokens taken
 * before the store is touched let a late refill be refused once a key has changed.
 */
#include "ostrel/engine/core.h"

#include <vector>

#include "ostrel/errors.h"

namespace ostrel::engine::internal {

// A std::thread destroyed while still joinable terminates the process, so the join has to happen
// here at the latest.
UpkeepWorker::~UpkeepWorker() {
  Stop();
}

void UpkeepWorker::Post(std::function<void()> job) {
  std::lock_guard lock(mu_);
  if (stopping_) {
    // Runs with mu_ held, so a job must not call Post itself: the mutex is not recursive.
    job();  // the engine is closing: no thread to hand it to
    return;
  }
  // Started by the first job; an engine that posts none never has the thread.
  if (!thread_.joinable()) thread_ = std::thread([this] { Loop(); });
  jobs_.push_back(std::move(job));
  cv_.notify_one();
}

void UpkeepWorker::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    cv_.notify_all();
  }
  // Read without the lock: once stopping_ is set, Post no longer starts a thread. The join must
  // not hold mu_, which Loop needs in order to finish.
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(mu_);
  while (!jobs_.empty()) {
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    job();
  }
}

void UpkeepWorker::Loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
    // Waking with an empty queue means stopping; jobs queued before the stop are still run first.
    if (jobs_.empty()) return;
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    // Jobs run unlocked, so Post does not wait for a refill in progress.
    lock.unlock();
    job();
    lock.lock();
  }
}

base::Status Core::Writable(std::string_view fn, uint64_t bytes) {
  if (!disk) return base::Ok();
  base::Status st = disk->BeforeWrite(*db, bytes);
  if (!st) LogError(fn, "disk", st.error());
  return st;
}

// Needs disk to be set, as it is dereferenced without the check Writable makes. True means the
// disk monitor reported success and a write may go on.
bool Core::ResumedAfterStop(std::string_view fn) {
  base::Status st = disk->AfterStopped(*db);
  if (!st) LogError(fn, "disk", st.error());
  return static_cast<bool>(st);
}

base::Status Core::WriteTouching(rocksdb::WriteBatch* batch, std::vector<ValueCache::Touch>& touched) {
  RETURN_IF_ERROR(Writable("Write", batch->GetDataSize()));
  ValueCache* cache = plain_cache();
  if (cache) {
    for (auto& t : touched) {
      // Only the value is cleared; the key stays in the list so its old entry is still dropped.
      // With a limit of 16, a 15-byte value is cached and a 16-byte one is not.
      if (t.value && t.value->size() >= cached_val_max) t.value = nullptr;
    }
    // Generations as they were before the write: a refill is refused for any key that another
    // writer touched meanwhile.
    cache->BeginMany(touched);
  }
  SkipPerfCounters();
  const rocksdb::Status s = ResumingWrite("Write", [&] { return db->Write(wopt, batch); });
  if (!s.ok()) return base::Fail(StoreError(s));
  if (!cache) return base::Ok();

  if (!async_cache_in_batch) {
    // Drop, bump and refill, under one lock per shard.
    cache->AfterWriteMany(touched);
    return base::Ok();
  }
  struct Fill {
    std::string key;
    ValueCache::Token token;
    std::string value;
  };
  std::vector<Fill> fills;
  for (const auto& t : touched) {
    // Done for deleted and oversized keys too, before returning, so later reads do not find the
    // old entry. Without a new token there is no refill.
    auto post = cache->Retire(t.key, t.token);
    if (!post) continue;
    // Copied because the job can outlive the batch that the key and value point into.
    if (t.value) fills.push_back({std::string(t.key), *post, std::string(*t.value)});
  }
  if (fills.empty()) return base::Ok();
  // The worker belongs to the core and is joined before the caches go; stale entries are
  // already dropped, only the refill waits.
  upkeep.Post([cache, fills = std::move(fills)] {
    for (const auto& f : fills) cache->FillIfUnchanged(f.key, f.token, f.value);
  });
  return base::Ok();
}

base::Result<std::string> Core::ReadCommitted(std::string_view fn, std::string_view store_tag,
                                              std::string_view key) {
  std::string out;
  auto copy = [&out](std::string_view v) {
    out.assign(v);
    return true;
  };
  RETURN_IF_ERROR(ViewCommitted(fn, store_tag, key, copy));
  return out;
}

// The view handed to visit lasts only for the call: on a store read it points into the local v or
// plain. An empty store_tag silences the log for store failures, but not for decryption failures.
base::Status Core::ViewCommitted(std::string_view fn, std::string_view store_tag, std::string_view key,
                                 const KeyVisitor& visit) {
  ValueCache* cache = plain_cache();
  ValueCache::Token token = 0;
  if (cache && cache->VisitOrBegin(key, token, visit)) return base::Ok();
  SkipPerfCounters();
  rocksdb::PinnableSlice v;
  const rocksdb::Status s =
      db->Get(rocksdb::ReadOptions(), db->DefaultColumnFamily(), rocksdb::Slice(key.data(), key.size()), &v);
  if (s.IsNotFound()) return base::Fail(ostrel::ErrNotFound);
  if (!s.ok()) {
    const base::Error err = StoreError(s);
    if (!store_tag.empty()) LogError(fn, store_tag, err);
    return base::Fail(err);
  }
  std::string_view value(v.data(), v.size());
  std::string plain;
  if (encrypted()) {
    if (auto r = cipher->Open(value, plain); !r) {
      LogError(fn, "decrypt", r.error());
      return base::Fail(r.error());
    }
    value = plain;
  }
  visit(value);
  // The token predates the store read, so a write that lands in between makes the cache refuse
  // this older value.
  if (cache && value.size() < cached_val_max) cache->FillIfUnchanged(key, token, value);
  return base::Ok();
}

base::Result<bool> Core::ExistsCommitted(std::string_view fn, std::string_view store_tag,
                                         std::string_view key) {
  if (ValueCache* cache = plain_cache(); cache && cache->Contains(key)) return true;
  // The value stays pinned in the store's memory: neither copied nor decrypted.
  SkipPerfCounters();
  rocksdb::PinnableSlice v;
  const rocksdb::Status s =
      db->Get(rocksdb::ReadOptions(), db->DefaultColumnFamily(), rocksdb::Slice(key.data(), key.size()), &v);
  if (s.IsNotFound()) return false;
  if (!s.ok()) {
    const base::Error err = StoreError(s);
    LogError(fn, store_tag, err);
    return base::Fail(err);
  }
  return true;
}

// Held weakly: registration does not keep the object alive.
void Core::Register(const std::shared_ptr<Attached>& a) {
  std::lock_guard lock(attached_mu);
  attached.emplace(a.get(), a);
}

void Core::Unregister(const Attached* a) {
  std::lock_guard lock(attached_mu);
  attached.erase(a);
}

void Core::DetachAll() {
  std::vector<std::shared_ptr<Attached>> live;
  {
    std::lock_guard lock(attached_mu);
    for (auto& [ptr, weak] : attached) {
      // The strong reference keeps the object alive through its Detach; those already expired are
      // skipped.
      if (auto a = weak.lock()) live.push_back(std::move(a));
    }
    attached.clear();
  }
  // Called after attached_mu is released, so an object may unregister meanwhile without
  // deadlocking; erasing a key already cleared does nothing.
  for (auto& a : live) a->Detach();
}

base::Status Core::Usable(std::string_view fn, const base::ContextPtr& ctx) const {
  // Checked ahead of the context, so a closed engine answers ErrEngineClosed even when the context
  // is done, and without logging.
  if (!open()) return base::Fail(ErrEngineClosed);
  if (base::Error e = ContextError(ctx); !e.ok()) {
    LogError(fn, "ctx.Err", e);
    return base::Fail(e);
  }
  return base::Ok();
}

base::Error Core::StoreFailure(std::string_view fn, std::string_view tag, const rocksdb::Status& s) const {
  base::Error err = StoreError(s);
  LogError(fn, tag, err);
  return err;
}

void Core::LogError(std::string_view fn, std::string_view tag, const base::Error& err) const {
  EngineLogEntry e;
  e.severity = scribbet::SeverityError;
  e.fn = fn;
  e.tag = tag;
  e.error = &err;
  log->Write(e);
}

namespace {

void LogComment(EngineLog& log, scribbet::Severity severity, std::string_view fn, std::string_view tag,
                std::string_view comment) {
  EngineLogEntry e;
  e.severity = severity;
  e.fn = fn;
  e.tag = tag;
  e.comment = comment;
  log.Write(e);
}

}  // namespace

void Core::LogTrace(std::string_view fn, std::string_view tag, std::string_view comment) const {
  LogComment(*log, scribbet::SeverityTrace, fn, tag, comment);
}

void Core::LogWarning(std::string_view fn, std::string_view tag, std::string_view comment) const {
  LogComment(*log, scribbet::SeverityWarn, fn, tag, comment);
}

// Keeps the text but not the status code, so callers test IsNotFound before converting.
base::Error StoreError(const rocksdb::Status& s) {
  return base::Error(s.ToString());
}

}  // namespace ostrel::engine::internal
