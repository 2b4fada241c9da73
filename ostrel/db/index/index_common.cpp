/*
 * Holds the helpers shared by the index classes: walks over engine keys, comparison and clean-up
 * of values and ids, decoding of stored records, and casts from the general index type to a
 * concrete one. The walks use an engine's key-only interface where it has one and otherwise fall
 * back to iterating over keys with values. In both cases the window runs from an inclusive lower
 * to an exclusive upper key, and the callback ends the walk by returning false.
 */
#include "ostrel/db/index/index_common.h"

#include <unordered_set>

#include "ostrel/db/index/compound_index.h"
#include "ostrel/db/index/id_index.h"
#include "ostrel/db/index/index_kind.h"
#include "ostrel/db/index/index_single.h"
#include "ostrel/errors.h"
#include "ostrel/value_json.h"

namespace ostrel::db::index {

// One background context is created on first use and shared by later calls, so these engine calls
// carry no deadline.
const base::ContextPtr& IndexBg() {
  static const base::ContextPtr bg = base::Background();
  return bg;
}

base::Status IterateEngineKeys(Engine& engine, std::string_view lower, std::string_view upper, bool reverse,
                               const KeyIterateFn& fn) {
  // A crossed window holds nothing (an empty bound is open, so only compare two given ones).
  if (!lower.empty() && !upper.empty() && lower >= upper) return base::Ok();
  if (auto* keys = dynamic_cast<EngineKeyIterator*>(&engine)) {
    // Its reverse form takes the exclusive upper bound first.
    return reverse ? keys->IterateKeys(IndexBg(), upper, lower, true, fn)
                   : keys->IterateKeys(IndexBg(), lower, upper, false, fn);
  }
  auto by_value = [&fn](std::string_view k, std::string_view) { return fn(k); };
  if (reverse) return engine.IterateReverse(IndexBg(), upper, lower, by_value);
  return engine.Iterate(IndexBg(), lower, upper, by_value);
}

// Appends to out what follows the first skip bytes of each key. A limit of 0 takes everything.
base::Status AppendEngineKeySuffixes(Engine& engine, std::string_view lower, std::string_view upper,
                                     bool reverse, size_t skip, size_t limit, std::vector<std::string>& out) {
  if (!lower.empty() && !upper.empty() && lower >= upper) return base::Ok();
  if (auto* keys = dynamic_cast<EngineKeyIterator*>(&engine)) {
    return reverse ? keys->AppendKeySuffixes(IndexBg(), upper, lower, true, skip, limit, out)
                   : keys->AppendKeySuffixes(IndexBg(), lower, upper, false, skip, limit, out);
  }
  size_t taken = 0;
  return IterateEngineKeys(engine, lower, upper, reverse, [&](std::string_view k) -> base::Result<bool> {
    // A key with nothing after the skipped part is passed over and does not count towards the
    // limit.
    if (k.size() > skip) {
      out.emplace_back(k.substr(skip));
      ++taken;
    }
    return limit == 0 || taken < limit;
  });
}

// Gathers all the keys before the first delete, so the walk is finished by the time the batch
// changes. Memory use therefore grows with the number of keys in the window. A failed delete
// returns at once and leaves the earlier deletes in the batch for the caller to deal with.
base::Status DeleteKeysInBatch(Engine& engine, std::string_view lower, std::string_view upper,
                               EngineBatch& batch, std::string_view walk_failed,
                               std::string_view delete_failed) {
  std::vector<std::string> keys;
  auto st = IterateEngineKeys(engine, lower, upper, false, [&](std::string_view k) -> base::Result<bool> {
    keys.emplace_back(k);
    return true;
  });
  if (!st) return base::Fail(WrapError(st.error(), "{}", walk_failed));
  for (const auto& k : keys) {
    if (auto d = batch.Delete(k); !d) return base::Fail(WrapError(d.error(), "{}", delete_failed));
  }
  return base::Ok();
}

// Decides whether a range is really a single value. The stored types must match, so an integer 1
// and a double 1.0 are not the same here. Lists and maps never count as the same, even with equal
// contents, which sends them down the range path.
bool SameIndexValue(const Value& a, const Value& b) {
  if (a.is_null() && b.is_null()) return true;
  if (a.storage().index() != b.storage().index()) return false;
  if (a.is<List>() || a.is<Map>()) return false;
  return a == b;
}

bool IsNumberKind(const Value& v) {
  return std::visit(
      [](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        // bool is an arithmetic type in C++, so it has to be excluded by name.
        return (std::is_arithmetic_v<T> && !std::is_same_v<T, bool>) || std::is_same_v<T, JSONNumber>;
      },
      v.storage());
}

void DedupKeepFirst(IDList& ids) {
  std::unordered_set<std::string> seen;
  IDList out;
  out.reserve(ids.size());
  for (auto& id : ids) {
    // insert copies the id into the set, so moving the original afterwards is harmless. The ids b,
    // a, b become b, a.
    if (seen.insert(id).second) out.push_back(std::move(id));
  }
  ids = std::move(out);
}

// A record needs a "doc" map or decoding fails. The expiration is optional: if "meta" or "exp" is
// absent or of another type, the field keeps its default.
base::Result<StoredBody> DecodeStoredBody(std::string_view raw) {
  auto rec = DecodeMapJSON(raw);
  if (!rec) return base::Fail(WrapError(rec.error(), "failed to decode raw JSON into document"));
  StoredBody out;
  auto doc = rec->find("doc");
  if (doc == rec->end() || !doc->second.is<Map>()) {
    return base::Fail(
        NewError("failed to decode raw JSON into document", base::Error("record has no document body")));
  }
  out.map = std::move(*doc->second.get_if<Map>());
  if (auto meta = rec->find("meta"); meta != rec->end()) {
    if (const Map* m = meta->second.get_if<Map>()) {
      if (auto exp = m->find("exp"); exp != m->end()) {
        // Only a number held as a double is accepted, and any fraction is cut off.
        if (const double* d = exp->second.get_if<double>()) out.expiration = static_cast<int64_t>(*d);
      }
    }
  }
  return out;
}

}  // namespace ostrel::db::index

// The index kinds. The three classes are the only indexes there are (see index_kind.h), so
// the tag decides and the conversion is static.
namespace ostrel::db::index {
namespace {

// The pointer must not be null and must point to an indexBase, since the cast checks neither; the
// callers below test for null first.
indexKind kindOf(const Index* idx) {
  return static_cast<const indexBase*>(idx)->kind();
}

}  // namespace

ostrelIndex* asSingleIndex(Index* idx) {
  return idx && kindOf(idx) == indexKind::single ? static_cast<ostrelIndex*>(idx) : nullptr;
}
const ostrelIndex* asSingleIndex(const Index* idx) {
  return idx && kindOf(idx) == indexKind::single ? static_cast<const ostrelIndex*>(idx) : nullptr;
}
compoundIndex* asCompoundIndex(Index* idx) {
  return idx && kindOf(idx) == indexKind::compound ? static_cast<compoundIndex*>(idx) : nullptr;
}
const compoundIndex* asCompoundIndex(const Index* idx) {
  return idx && kindOf(idx) == indexKind::compound ? static_cast<const compoundIndex*>(idx) : nullptr;
}
virtualIdIndex* asVirtualIdIndex(Index* idx) {
  return idx && kindOf(idx) == indexKind::virtualId ? static_cast<virtualIdIndex*>(idx) : nullptr;
}
// The shared_ptr forms share ownership with the pointer passed in, so the result keeps the index
// alive by itself.
std::shared_ptr<ostrelIndex> asSingleIndex(const IndexPtr& idx) {
  return asSingleIndex(idx.get()) ? std::static_pointer_cast<ostrelIndex>(idx) : nullptr;
}
std::shared_ptr<compoundIndex> asCompoundIndex(const IndexPtr& idx) {
  return asCompoundIndex(idx.get()) ? std::static_pointer_cast<compoundIndex>(idx) : nullptr;
}
std::shared_ptr<virtualIdIndex> asVirtualIdIndex(const IndexPtr& idx) {
  return asVirtualIdIndex(idx.get()) ? std::static_pointer_cast<virtualIdIndex>(idx) : nullptr;
}
// Gives null for the virtual id index as well as for a null pointer, so callers must check the
// result.
const IndexKeySpace* keySpaceOf(const Index* idx) {
  if (const auto* s = asSingleIndex(idx)) return s;
  if (const auto* c = asCompoundIndex(idx)) return c;
  return nullptr;
}

}  // namespace ostrel::db::index
