#include "ostrel/engine/value_cache.h"

#include <functional>

namespace ostrel::engine {

namespace {
constexpr size_t kSlotsPerShard = 1024;  // generation slots; keys sharing one only lose fills
constexpr int kShardedFrom = 4096;       // smaller caches keep one exact LRU order
constexpr size_t kShards = 16;
}  // namespace

struct ValueCache::Shard {
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  struct Entry;
  using Map = std::unordered_map<std::string, Entry, Hash, std::equal_to<>>;
  using Order = std::list<Map::iterator>;  // front = most recently used
  struct Entry {
    std::string value;
    Order::iterator pos;
  };

  explicit Shard(size_t cap) : capacity(cap) {}

  Token Current(size_t slot) const { return (epoch << 32) | gens[slot]; }

  void Touch(Map::iterator it) { order.splice(order.begin(), order, it->second.pos); }

  void Erase(std::string_view key) {
    auto it = map.find(key);
    if (it == map.end()) return;
    order.erase(it->second.pos);
    map.erase(it);
  }

  void Insert(std::string_view key, std::string_view value) {
    if (capacity == 0) return;
    auto [it, inserted] = map.try_emplace(std::string(key));
    it->second.value.assign(value);
    if (!inserted) {
      Touch(it);
      return;
    }
    order.push_front(it);
    it->second.pos = order.begin();
    if (map.size() > capacity) {
      map.erase(order.back());
      order.pop_back();
    }
  }

  const size_t capacity;
  std::mutex mu;
  Map map;
  Order order;
  std::array<uint32_t, kSlotsPerShard> gens{};
  uint64_t epoch = 0;
};

ValueCache::ValueCache(int capacity) : capacity_(capacity) {
  const size_t total = capacity > 0 ? static_cast<size_t>(capacity) : 0;
  const size_t n = capacity >= kShardedFrom ? kShards : 1;
  for (size_t i = 0; i < n; ++i) {
    // The shares add up to the capacity exactly.
    shards_.push_back(std::make_unique<Shard>(total / n + (i < total % n ? 1 : 0)));
  }
}

ValueCache::~ValueCache() = default;

ValueCache::Place ValueCache::Locate(std::string_view key) {
  const size_t h = std::hash<std::string_view>{}(key);
  // Shard by the high bits, slot by the low bits, so both spread.
  return {shards_[(h >> 40) % shards_.size()].get(), h % kSlotsPerShard};
}

std::optional<std::string> ValueCache::Get(std::string_view key) {
  Shard& s = *Locate(key).shard;
  std::lock_guard lock(s.mu);
  auto it = s.map.find(key);
  if (it == s.map.end()) return std::nullopt;
  s.Touch(it);
  return it->second.value;
}

std::optional<std::string> ValueCache::GetOrBegin(std::string_view key, Token& token) {
  const Place p = Locate(key);
  std::lock_guard lock(p.shard->mu);
  auto it = p.shard->map.find(key);
  if (it == p.shard->map.end()) {
    token = p.shard->Current(p.slot);
    return std::nullopt;
  }
  p.shard->Touch(it);
  return it->second.value;
}

bool ValueCache::Contains(std::string_view key) {
  Shard& s = *Locate(key).shard;
  std::lock_guard lock(s.mu);
  return s.map.find(key) != s.map.end();
}

void ValueCache::Put(std::string_view key, std::string_view value) {
  Shard& s = *Locate(key).shard;
  std::lock_guard lock(s.mu);
  s.Insert(key, value);
}

ValueCache::Token ValueCache::Begin(std::string_view key) {
  const Place p = Locate(key);
  std::lock_guard lock(p.shard->mu);
  return p.shard->Current(p.slot);
}

void ValueCache::FillIfUnchanged(std::string_view key, Token token, std::string_view value) {
  const Place p = Locate(key);
  std::lock_guard lock(p.shard->mu);
  if (p.shard->Current(p.slot) != token) return;
  p.shard->Insert(key, value);
}

void ValueCache::AfterWrite(std::string_view key, Token token, const std::string_view* value) {
  const Place p = Locate(key);
  Shard& s = *p.shard;
  std::lock_guard lock(s.mu);
  const bool unchanged = s.Current(p.slot) == token;
  ++s.gens[p.slot];
  if (value != nullptr && unchanged) {
    s.Insert(key, *value);
  } else {
    s.Erase(key);
  }
}

std::optional<ValueCache::Token> ValueCache::Retire(std::string_view key, Token token) {
  const Place p = Locate(key);
  Shard& s = *p.shard;
  std::lock_guard lock(s.mu);
  const bool unchanged = s.Current(p.slot) == token;
  ++s.gens[p.slot];
  s.Erase(key);
  if (!unchanged) return std::nullopt;
  return s.Current(p.slot);
}

void ValueCache::Invalidate(std::string_view key) {
  const Place p = Locate(key);
  std::lock_guard lock(p.shard->mu);
  ++p.shard->gens[p.slot];
  p.shard->Erase(key);
}

void ValueCache::Clear() {
  for (auto& s : shards_) {
    std::lock_guard lock(s->mu);
    ++s->epoch;
    s->map.clear();
    s->order.clear();
  }
}

size_t ValueCache::size() {
  size_t n = 0;
  for (auto& s : shards_) {
    std::lock_guard lock(s->mu);
    n += s->map.size();
  }
  return n;
}

}  // namespace ostrel::engine
