#include "ostrel/engine/core.h"

#include <vector>

#include "ostrel/errors.h"

namespace ostrel::engine::internal {

UpkeepWorker::~UpkeepWorker() {
  Stop();
}

void UpkeepWorker::Post(std::function<void()> job) {
  std::lock_guard lock(mu_);
  if (stopping_) {
    job();  // the engine is closing: no thread to hand it to
    return;
  }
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
    if (jobs_.empty()) return;
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    lock.lock();
  }
}

base::Result<std::string> Core::ReadCommitted(std::string_view fn, std::string_view store_tag,
                                              std::string_view key) {
  ValueCache* cache = plain_cache();
  ValueCache::Token token = 0;
  if (cache) {
    if (auto hit = cache->GetOrBegin(key, token)) return std::move(*hit);
  }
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
  std::string out;
  if (encrypted()) {
    if (auto r = cipher->Open({v.data(), v.size()}, out); !r) {
      LogError(fn, "decrypt", r.error());
      return base::Fail(r.error());
    }
  } else {
    out.assign(v.data(), v.size());
  }
  if (cache && out.size() < cached_val_max) cache->FillIfUnchanged(key, token, out);
  return out;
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
      if (auto a = weak.lock()) live.push_back(std::move(a));
    }
    attached.clear();
  }
  for (auto& a : live) a->Detach();
}

void Core::LogError(std::string_view fn, std::string_view tag, const base::Error& err) const {
  EngineLogEntry e;
  e.severity = scribbet::SeverityError;
  e.fn = fn;
  e.tag = tag;
  e.error = &err;
  log->Write(e);
}

void Core::LogTrace(std::string_view fn, std::string_view tag, std::string_view comment) const {
  EngineLogEntry e;
  e.severity = scribbet::SeverityTrace;
  e.fn = fn;
  e.tag = tag;
  e.comment = comment;
  log->Write(e);
}

base::Error StoreError(const rocksdb::Status& s) {
  return base::Error(s.ToString());
}

}  // namespace ostrel::engine::internal
