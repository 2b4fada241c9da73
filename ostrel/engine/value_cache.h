// A bounded least-recently-used map from keys to small values, safe for concurrent use, that
// never keeps a value older than the store's.
//
// A reader that fills the cache after a store read, and a writer that fills it after its own
// write, race with other writers of the same key. Each key therefore maps to a generation that
// every write path bumps once its store write is done (Invalidate/AfterWrite); a fill carries
// the generation seen before the store was touched and is dropped when a write came in between.
//
// Large caches are split by key hash into shards with a lock each, so parallel readers do not
// queue on one lock; each shard evicts its own least recently used entry.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/engine_interface.h"

namespace ostrel::engine {

class ValueCache {
 public:
  // A generation as seen before a store access; compared again when the result is cached.
  using Token = uint64_t;

  // capacity <= 0 makes a cache that holds nothing (every lookup misses).
  explicit ValueCache(int capacity);
  ~ValueCache();
  ValueCache(const ValueCache&) = delete;
  ValueCache& operator=(const ValueCache&) = delete;

  int capacity() const { return capacity_; }

  // A copy of the cached value, made most recently used.
  std::optional<std::string> Get(std::string_view key);
  // True after visit has seen the cached value in place, made most recently used, under the
  // shard's lock (so visit must not use the cache); false on a miss, with token the key's
  // generation (as Begin) taken under the same lock.
  bool VisitOrBegin(std::string_view key, Token& token, const KeyVisitor& visit);
  // VisitOrBegin for many keys, each shard locked once for all of its keys: visit sees each
  // cached value with its key's position in keys; missed gets the positions of the others
  // (grouped by shard) and tokens[i] the generation of each key i missed.
  void VisitManyOrBegin(const std::vector<std::string_view>& keys, const PlaceVisitor& visit,
                        std::vector<uint32_t>& missed, std::vector<Token>& tokens);
  // Whether the key is cached, without changing the order.
  bool Contains(std::string_view key);
  // Caches value unconditionally (for caches whose entries cannot go stale).
  void Put(std::string_view key, std::string_view value);

  // The key's generation; take it before reading or writing the store.
  Token Begin(std::string_view key);
  // Caches value unless the key was written since token was taken (fill after a read).
  void FillIfUnchanged(std::string_view key, Token token, std::string_view value);
  // A write of the key is done: drops its entry and bumps its generation. When value is given
  // and no other write came in since token, the value is cached as the key's current one.
  void AfterWrite(std::string_view key, Token token, const std::string_view* value);
  // A key of a batch commit, for BeginMany and AfterWriteMany.
  struct Touch {
    std::string_view key;
    const std::string_view* value = nullptr;  // the value to cache after the write, if any
    size_t hash = 0;                          // set by Begin and BeginMany
    Token token = 0;                          // set by Begin and BeginMany
  };
  // Begin and AfterWrite for the key of a single write, hashed once: Begin sets t.hash and
  // t.token.
  void Begin(Touch& t);
  void AfterWrite(Touch& t);
  // Begin, then AfterWrite, for the distinct keys of one batch: each key is hashed once and each
  // shard locked once per call for all of its keys (a lock and a hash per key and call were most
  // of a thousand-key refill's instructions).
  void BeginMany(std::vector<Touch>& touches);
  void AfterWriteMany(std::vector<Touch>& touches);
  // AfterWrite in two steps, for fills that come later (after a batch commit): drops the key
  // and bumps its generation now; returns the token for FillIfUnchanged when no other write
  // came in since token, else nothing.
  std::optional<Token> Retire(std::string_view key, Token token);
  // Drops the key and bumps its generation (a write whose new value is not cached).
  void Invalidate(std::string_view key);
  // Drops every entry; fills begun before this are refused.
  void Clear();

  size_t size();

 private:
  struct Shard;
  // The key's shard and its generation slot within it.
  struct Place {
    Shard* shard;
    size_t slot;
    size_t hash;
  };
  Place Locate(std::string_view key);
  Place PlaceOf(size_t hash);
  // Runs fn(touch, place) for every touch, grouped by shard under the shard's lock.
  template <class Fn>
  void ForEachByShard(std::vector<Touch>& touches, Fn fn);

  const int capacity_;
  std::vector<std::unique_ptr<Shard>> shards_;
};

}  // namespace ostrel::engine
