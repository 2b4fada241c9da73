// Small pieces shared by every index kind: key-only walks, limits, the "same value" test of
// range lookups, the stored record's body, and the key space the registry and the stale-entry
// sweep see through any index.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "ostrel/db/index/index_kind.h"
#include "ostrel/engine_interface.h"
#include "ostrel/index.h"
#include "ostrel/value.h"

namespace ostrel::db::index {

// Index operations take no context: their engine calls run without deadline.
const base::ContextPtr& IndexBg();

// Key-only walk of [lower, upper): ascending, or descending from the top with reverse. Uses the
// engine's key walk when it has one, else a value walk.
base::Status IterateEngineKeys(Engine& engine, std::string_view lower, std::string_view upper, bool reverse,
                               const KeyIterateFn& fn);
// The keys of the same walk appended to out without their first skip bytes (a key of at most
// skip bytes is passed over), at most limit of them (0: all).
base::Status AppendEngineKeySuffixes(Engine& engine, std::string_view lower, std::string_view upper,
                                     bool reverse, size_t skip, size_t limit, std::vector<std::string>& out);

// Adds a delete of every key in [lower, upper) to batch. A failed walk is wrapped with
// walk_failed, a refused delete with delete_failed.
base::Status DeleteKeysInBatch(Engine& engine, std::string_view lower, std::string_view upper,
                               EngineBatch& batch, std::string_view walk_failed,
                               std::string_view delete_failed);

// A limit of 0 or below means none.
inline int64_t EffectiveLimit(int64_t limit) {
  return limit <= 0 ? INT64_MAX : limit;
}

// Both null, or of one comparable kind (no list, no map) and equal.
bool SameIndexValue(const Value& a, const Value& b);

// Integers of any width, floats and JSON number texts.
bool IsNumberKind(const Value& v);

// Drops repeated ids, keeping each at its first place.
void DedupKeepFirst(IDList& ids);

// The body of a stored document record {"meta":...,"doc":...} as a field map, and its expiry
// (Unix nanoseconds, 0 for none).
struct StoredBody {
  DocumentMap map;
  int64_t expiration = 0;
};
base::Result<StoredBody> DecodeStoredBody(std::string_view raw);

// What the registry and the stale-entry sweep need of an index's entries, whatever its kind.
class IndexKeySpace {
 public:
  virtual ~IndexKeySpace() = default;
  virtual std::string entryPrefix() const = 0;
  virtual std::string getDocIDFromKey(std::string_view key) const = 0;
  // Every entry key the document gives this index; an error when they cannot be computed.
  virtual base::Result<std::vector<std::string>> documentEntryKeys(const std::string& id,
                                                                   const DocumentMap& doc) const = 0;
};

// Cursors that can report the key of every id they hand out (the scans resume from them).
class KeyedIndexCursor {
 public:
  virtual ~KeyedIndexCursor() = default;
  struct Batch {
    IDList ids;
    std::vector<std::string> keys;
  };
  virtual base::Result<Batch> NextKeys(int n) = 0;
  // Resume strictly after this key on the first read.
  virtual void SetAfterKey(std::string key) = 0;
};

}  // namespace ostrel::db::index
