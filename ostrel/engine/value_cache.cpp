#include "ostrel/engine/value_cache.h"

#include <algorithm>
#include <cstring>
#include <functional>

namespace ostrel::engine {

namespace {
constexpr size_t kSlotsPerShard = 1024;  // generation slots; keys sharing one only lose fills
constexpr int kShardedFrom = 4096;       // smaller caches keep one exact LRU order
constexpr size_t kShards = 16;
static_assert(kShards <= 32, "a batched read marks the shards it uses in 32 bits");
}  // namespace

// One shard: entries in one allocation each (links, key and value together) on an intrusive
// LRU list, found through an open-addressing table of (hash, entry) slots. A large cache is
// mostly cold memory, so what counts is how few cache lines an operation touches.
struct ValueCache::Shard {
  struct Node {
    Node* prev;
    Node* next;
    size_t hash;
    uint32_t klen, vlen, vcap;
    char* key() { return reinterpret_cast<char*>(this + 1); }
    char* val() { return key() + klen; }
    std::string_view key_view() { return {key(), klen}; }
    std::string_view val_view() { return {val(), vlen}; }
  };
  struct Slot {
    size_t hash = 0;
    Node* node = nullptr;
  };

  explicit Shard(size_t cap) : capacity(cap) {
    size_t n = 16;
    while (n < cap * 2) n <<= 1;
    slots.resize(n);
    mask = n - 1;
    lru.prev = lru.next = &lru;
  }
  ~Shard() { Clear(); }

  Token Current(size_t slot) const { return (epoch << 32) | gens[slot]; }

  static Node* NewNode(std::string_view key, std::string_view value, size_t hash) {
    const size_t vcap = (value.size() + 15) & ~size_t{15};
    auto* n = static_cast<Node*>(::operator new(sizeof(Node) + key.size() + vcap));
    n->prev = n->next = nullptr;
    n->hash = hash;
    n->klen = static_cast<uint32_t>(key.size());
    n->vlen = static_cast<uint32_t>(value.size());
    n->vcap = static_cast<uint32_t>(vcap);
    std::memcpy(n->key(), key.data(), key.size());
    if (!value.empty()) std::memcpy(n->val(), value.data(), value.size());
    return n;
  }

  void Unlink(Node* n) {
    n->prev->next = n->next;
    n->next->prev = n->prev;
  }
  void PushFront(Node* n) {
    n->next = lru.next;
    n->prev = &lru;
    lru.next->prev = n;
    lru.next = n;
  }
  void Touch(Node* n) {
    if (lru.next == n) return;
    Unlink(n);
    PushFront(n);
  }

  // The slot holding key, or the empty slot where it would go.
  size_t Probe(std::string_view key, size_t hash) const {
    size_t i = hash & mask;
    while (slots[i].node != nullptr) {
      if (slots[i].hash == hash && slots[i].node->key_view() == key) return i;
      i = (i + 1) & mask;
    }
    return i;
  }

  Node* Find(std::string_view key, size_t hash) const { return slots[Probe(key, hash)].node; }

  // Empties slot i, shifting later entries of its probe run back so lookups need no tombstones.
  void EraseSlot(size_t i) {
    slots[i] = Slot{};
    for (size_t j = (i + 1) & mask; slots[j].node != nullptr; j = (j + 1) & mask) {
      const size_t home = slots[j].hash & mask;
      // Move j back to i unless its home lies cyclically in (i, j].
      const bool stays = i <= j ? (home > i && home <= j) : (home > i || home <= j);
      if (stays) continue;
      slots[i] = slots[j];
      slots[j] = Slot{};
      i = j;
    }
  }

  void Erase(std::string_view key, size_t hash) {
    const size_t i = Probe(key, hash);
    Node* n = slots[i].node;
    if (n == nullptr) return;
    EraseSlot(i);
    Unlink(n);
    ::operator delete(n);
    --count;
  }

  void Insert(std::string_view key, std::string_view value, size_t hash) {
    if (capacity == 0) return;
    size_t i = Probe(key, hash);
    if (Node* n = slots[i].node) {
      if (value.size() <= n->vcap) {
        if (!value.empty()) std::memcpy(n->val(), value.data(), value.size());
        n->vlen = static_cast<uint32_t>(value.size());
        Touch(n);
        return;
      }
      // Too long for its room: replace the entry.
      Node* fresh = NewNode(key, value, hash);
      Unlink(n);
      ::operator delete(n);
      slots[i].node = fresh;
      PushFront(fresh);
      return;
    }
    Node* n = nullptr;
    if (count >= capacity) {
      Node* victim = lru.prev;
      EraseSlot(Probe(victim->key_view(), victim->hash));
      Unlink(victim);
      --count;
      i = Probe(key, hash);  // the shift may have moved the free slot
      // A full cache turns over an entry per fill: the victim's room is reused when the new
      // entry fits in it, saving an allocation and a release.
      const size_t room = size_t{victim->klen} + victim->vcap;
      if (key.size() + value.size() <= room) {
        n = victim;
        n->hash = hash;
        n->klen = static_cast<uint32_t>(key.size());
        n->vlen = static_cast<uint32_t>(value.size());
        n->vcap = static_cast<uint32_t>(room - key.size());
        std::memcpy(n->key(), key.data(), key.size());
        if (!value.empty()) std::memcpy(n->val(), value.data(), value.size());
      } else {
        ::operator delete(victim);
      }
    }
    if (n == nullptr) n = NewNode(key, value, hash);
    slots[i] = Slot{hash, n};
    PushFront(n);
    ++count;
  }

  // AfterWrite under the shard's lock.
  void WriteDone(std::string_view key, size_t slot, size_t hash, Token token, const std::string_view* value) {
    const bool unchanged = Current(slot) == token;
    ++gens[slot];
    if (value != nullptr && unchanged) {
      Insert(key, *value, hash);
    } else {
      Erase(key, hash);
    }
  }

  void Clear() {
    for (Node* n = lru.next; n != &lru;) {
      Node* next = n->next;
      ::operator delete(n);
      n = next;
    }
    lru.prev = lru.next = &lru;
    std::fill(slots.begin(), slots.end(), Slot{});
    count = 0;
  }

  const size_t capacity;
  std::mutex mu;
  std::vector<Slot> slots;
  size_t mask = 0;
  size_t count = 0;
  Node lru{};  // sentinel: next = most recently used, prev = least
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
  return PlaceOf(std::hash<std::string_view>{}(key));
}

ValueCache::Place ValueCache::PlaceOf(size_t h) {
  // Shard by the high bits, generation slot by the middle bits; the table uses the low bits.
  return {shards_[(h >> 40) % shards_.size()].get(), (h >> 20) % kSlotsPerShard, h};
}

template <class Fn>
void ValueCache::ForEachByShard(std::vector<Touch>& touches, Fn fn) {
  // A few keys (a single write's commit) are not worth grouping: a lock each.
  if (shards_.size() == 1 || touches.size() <= 8) {
    for (Touch& t : touches) {
      const Place p = PlaceOf(t.hash);
      std::lock_guard lock(p.shard->mu);
      fn(t, p);
    }
    return;
  }
  // The touches' positions grouped by shard (a counting sort), keeping their order within one.
  std::array<uint32_t, kShards + 1> start{};
  std::vector<uint16_t> shard_of(touches.size());
  for (size_t i = 0; i < touches.size(); ++i) {
    shard_of[i] = static_cast<uint16_t>((touches[i].hash >> 40) % shards_.size());
    ++start[shard_of[i] + 1];
  }
  for (size_t k = 1; k <= shards_.size(); ++k) start[k] += start[k - 1];
  std::vector<uint32_t> order(touches.size());
  std::array<uint32_t, kShards> next{};
  std::copy(start.begin(), start.begin() + static_cast<ptrdiff_t>(shards_.size()), next.begin());
  for (size_t i = 0; i < touches.size(); ++i) order[next[shard_of[i]]++] = static_cast<uint32_t>(i);
  for (size_t k = 0; k < shards_.size(); ++k) {
    if (start[k] == start[k + 1]) continue;
    std::lock_guard lock(shards_[k]->mu);
    for (uint32_t j = start[k]; j < start[k + 1]; ++j) {
      Touch& t = touches[order[j]];
      fn(t, PlaceOf(t.hash));
    }
  }
}

void ValueCache::BeginMany(std::vector<Touch>& touches) {
  for (Touch& t : touches) t.hash = std::hash<std::string_view>{}(t.key);
  ForEachByShard(touches, [](Touch& t, const Place& p) { t.token = p.shard->Current(p.slot); });
}

void ValueCache::AfterWriteMany(std::vector<Touch>& touches) {
  ForEachByShard(touches, [](Touch& t, const Place& p) { p.shard->WriteDone(t.key, p.slot, p.hash, t.token, t.value); });
}

std::optional<std::string> ValueCache::Get(std::string_view key) {
  const Place p = Locate(key);
  std::lock_guard lock(p.shard->mu);
  Shard::Node* n = p.shard->Find(key, p.hash);
  if (n == nullptr) return std::nullopt;
  p.shard->Touch(n);
  return std::string(n->val_view());
}

bool ValueCache::VisitOrBegin(std::string_view key, Token& token, const KeyVisitor& visit) {
  const Place p = Locate(key);
  std::lock_guard lock(p.shard->mu);
  Shard::Node* n = p.shard->Find(key, p.hash);
  if (n == nullptr) {
    token = p.shard->Current(p.slot);
    return false;
  }
  p.shard->Touch(n);
  visit(n->val_view());
  return true;
}

void ValueCache::VisitManyOrBegin(const std::vector<std::string_view>& keys, const PlaceVisitor& visit,
                                  std::vector<uint32_t>& missed, std::vector<Token>& tokens) {
  const size_t n = keys.size();
  missed.clear();
  tokens.assign(n, 0);
  // Each key's hash and shard, then one pass over the keys per shard used: a read's batch is a
  // few dozen keys, for which that is cheaper than sorting them by shard.
  struct Spot {
    size_t hash;
    uint32_t shard;
  };
  std::vector<Spot> spots(n);
  uint32_t used = 0;  // a bit per shard
  for (size_t i = 0; i < n; ++i) {
    const size_t h = std::hash<std::string_view>{}(keys[i]);
    const auto k = static_cast<uint32_t>((h >> 40) % shards_.size());
    spots[i] = {h, k};
    used |= uint32_t{1} << k;
  }
  for (uint32_t k = 0; used != 0; ++k, used >>= 1) {
    if ((used & 1u) == 0) continue;
    Shard& s = *shards_[k];
    std::lock_guard lock(s.mu);
    for (size_t i = 0; i < n; ++i) {
      if (spots[i].shard != k) continue;
      Shard::Node* node = s.Find(keys[i], spots[i].hash);
      if (node == nullptr) {
        tokens[i] = s.Current(PlaceOf(spots[i].hash).slot);
        missed.push_back(static_cast<uint32_t>(i));
        continue;
      }
      s.Touch(node);
      visit(i, node->val_view());
    }
  }
}

bool ValueCache::Contains(std::string_view key) {
  const Place p = Locate(key);
  std::lock_guard lock(p.shard->mu);
  return p.shard->Find(key, p.hash) != nullptr;
}

void ValueCache::Put(std::string_view key, std::string_view value) {
  const Place p = Locate(key);
  std::lock_guard lock(p.shard->mu);
  p.shard->Insert(key, value, p.hash);
}

ValueCache::Token ValueCache::Begin(std::string_view key) {
  const Place p = Locate(key);
  std::lock_guard lock(p.shard->mu);
  return p.shard->Current(p.slot);
}

void ValueCache::Begin(Touch& t) {
  t.hash = std::hash<std::string_view>{}(t.key);
  const Place p = PlaceOf(t.hash);
  std::lock_guard lock(p.shard->mu);
  t.token = p.shard->Current(p.slot);
}

void ValueCache::AfterWrite(Touch& t) {
  const Place p = PlaceOf(t.hash);
  std::lock_guard lock(p.shard->mu);
  p.shard->WriteDone(t.key, p.slot, p.hash, t.token, t.value);
}

void ValueCache::FillIfUnchanged(std::string_view key, Token token, std::string_view value) {
  const Place p = Locate(key);
  std::lock_guard lock(p.shard->mu);
  if (p.shard->Current(p.slot) != token) return;
  p.shard->Insert(key, value, p.hash);
}

void ValueCache::AfterWrite(std::string_view key, Token token, const std::string_view* value) {
  const Place p = Locate(key);
  std::lock_guard lock(p.shard->mu);
  p.shard->WriteDone(key, p.slot, p.hash, token, value);
}

std::optional<ValueCache::Token> ValueCache::Retire(std::string_view key, Token token) {
  const Place p = Locate(key);
  Shard& s = *p.shard;
  std::lock_guard lock(s.mu);
  const bool unchanged = s.Current(p.slot) == token;
  ++s.gens[p.slot];
  s.Erase(key, p.hash);
  if (!unchanged) return std::nullopt;
  return s.Current(p.slot);
}

void ValueCache::Invalidate(std::string_view key) {
  const Place p = Locate(key);
  std::lock_guard lock(p.shard->mu);
  ++p.shard->gens[p.slot];
  p.shard->Erase(key, p.hash);
}

void ValueCache::Clear() {
  for (auto& s : shards_) {
    std::lock_guard lock(s->mu);
    ++s->epoch;
    s->Clear();
  }
}

size_t ValueCache::size() {
  size_t n = 0;
  for (auto& s : shards_) {
    std::lock_guard lock(s->mu);
    n += s->count;
  }
  return n;
}

}  // namespace ostrel::engine
