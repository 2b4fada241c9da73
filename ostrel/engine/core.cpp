#include "ostrel/engine/core.h"

#include <algorithm>
#include <numeric>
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

base::Status Core::WriteTouching(rocksdb::WriteBatch* batch, std::vector<ValueCache::Touch>& touched) {
  ValueCache* cache = plain_cache();
  if (cache) {
    for (auto& t : touched) {
      if (t.value && t.value->size() >= cached_val_max) t.value = nullptr;
    }
    // Generations as they were before the write: a refill is refused for any key that another
    // writer touched meanwhile.
    cache->BeginMany(touched);
  }
  SkipPerfCounters();
  const rocksdb::Status s = db->Write(wopt, batch);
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
    auto post = cache->Retire(t.key, t.token);
    if (!post) continue;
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

std::vector<uint32_t> ByteOrder(const std::vector<std::string>& keys) {
  return ByteOrder(std::vector<std::string_view>(keys.begin(), keys.end()));
}

// Keys of one batch share a long prefix (the collection's), so they are ordered by the eight
// bytes after the common prefix, as one integer, and compared whole only where those are equal.
std::vector<uint32_t> ByteOrder(const std::vector<std::string_view>& keys) {
  const size_t n = keys.size();
  std::vector<uint32_t> order(n);
  std::iota(order.begin(), order.end(), 0u);
  if (std::is_sorted(keys.begin(), keys.end())) return order;
  size_t common = keys[0].size();
  for (size_t i = 1; i < n && common > 0; ++i) {
    const std::string_view k = keys[i];
    const size_t m = std::min(common, k.size());
    common = static_cast<size_t>(std::mismatch(k.begin(), k.begin() + static_cast<ptrdiff_t>(m), keys[0].begin()).first -
                                 k.begin());
  }
  struct Item {
    uint64_t head;  // the eight bytes after the common prefix, big-endian, zero past the end
    uint32_t idx;
  };
  std::vector<Item> items(n);
  for (size_t i = 0; i < n; ++i) {
    const std::string_view k = keys[i];
    uint64_t head = 0;
    for (size_t j = 0; j < 8; ++j) {
      const size_t at = common + j;
      head = (head << 8) | (at < k.size() ? static_cast<unsigned char>(k[at]) : 0u);
    }
    items[i] = {head, static_cast<uint32_t>(i)};
  }
  std::sort(items.begin(), items.end(), [&](const Item& a, const Item& b) {
    if (a.head != b.head) return a.head < b.head;
    // Equal heads may still differ in length within them (a zero byte against the end).
    const int c = keys[a.idx].substr(common).compare(keys[b.idx].substr(common));
    return c != 0 ? c < 0 : a.idx < b.idx;
  });
  for (size_t i = 0; i < n; ++i) order[i] = items[i].idx;
  return order;
}

}  // namespace ostrel::engine::internal
