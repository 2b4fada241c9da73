/*
 * Keeps and searches the store entries of an index on one field of a collection: an entry's key
 * carries the encoded value and the document id, and its stored value is empty. Writes turn a
 * value into its keys and put or delete them, directly or through a batch the caller commits.
 * Reads turn a condition into a window of keys, walk it and take the id out of each key. A
 * separate record tracks whether lists of several values were written; writes note a list ahead of
 * its entries, and clearing removes the entries before it resets the record.
 */
#include "ostrel/db/index/index_single.h"

#include <fmt/format.h>

#include <unordered_set>

#include "nakku/json.h"
#include "ostrel/db/compare.h"
#include "ostrel/db/index/index_cursor.h"
#include "ostrel/db/index_encoding.h"
#include "ostrel/db/keys.h"
#include "ostrel/errors.h"

namespace ostrel::db::index {
namespace {

// The length is given because the text starts with a zero byte: built from the literal alone, the
// string would be empty.
const std::string kNullEnc("\0NULL", 5);

// Closes an encoded value inside a key. Without the separator a window for "ab" would also take
// the entries of "abc".
std::string WithSep(std::string s) {
  s.push_back(kSep);
  return s;
}

// Makes a bound above the keys that continue s. This relies on kRangeEnd sorting after whatever
// byte follows s in a stored key.
std::string WithEnd(std::string s) {
  s.push_back(kRangeEnd);
  return s;
}

// Keys of a that are not in b, in a's order.
std::vector<std::string> Minus(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  // The set makes each test a hash lookup instead of a scan of b. For a = [k1, k2] and b = [k2,
  // k3] the result is [k1].
  std::unordered_set<std::string> in_b(b.begin(), b.end());
  std::vector<std::string> out;
  for (const auto& k : a) {
    if (!in_b.contains(k)) out.push_back(k);
  }
  return out;
}

}  // namespace

// The name is part of the id only: entry keys and the list record are built from collection and
// field, without it.
std::string makeSingleIndexID(std::string_view collection, std::string_view name, std::string_view field) {
  std::string id(collection);
  id += kSep;
  id += name;
  id += kSep;
  id += field;
  return id;
}

// The collection is copied into the base, not moved, because the same call also reads it to build
// the entry prefix. By the time listKey_ is built the field argument has been moved from, so it
// reads the members instead, which needs field_ to stay declared before listKey_.
ostrelIndex::ostrelIndex(EnginePtr engine, std::string id, std::string collection, std::string name,
                         std::string field, IndexType type)
    : storedIndex(indexKind::single, std::move(engine), std::move(id), collection, std::move(name), type,
                  makeIndexEntryPrefix(collection, field)),
      field_(std::move(field)),
      listKey_(makeIndexListFlagKey(collection_, field_)) {}

// This key starts differently from the entry keys, so a walk or delete over the entry prefix does
// not touch the record.
std::string makeIndexListFlagKey(std::string_view collection, std::string_view field) {
  std::string k = "il";
  k += kSep;
  k += collection;
  k += kSep;
  k += field;
  return k;
}

namespace {

// A list whose elements two range conditions could each satisfy apart.
bool IsMultiValueList(const Value& v) {
  const List* l = v.is_null() ? nullptr : extractSliceValues(v);
  if (l == nullptr) return false;
  // With [1, 9], "below 3" holds for 1 and "above 5" holds for 9, though no single element meets
  // both. Merging the two windows would lose that document.
  if (l->size() >= 2) return true;
  // A single element can still be a list, as in [[1, 9]], so one level of nesting also counts.
  for (const auto& e : *l) {
    if (extractSliceValues(e) != nullptr) return true;
  }
  return false;
}

}  // namespace

// Errs towards yes: a wrong yes only costs a wider scan, while a wrong no would let windows be
// merged and matches be dropped.
bool ostrelIndex::mayHoldMultiValueLists() const {
  if (listsSeen_.load(std::memory_order_acquire)) return true;
  // Read each time while clear: another object over the same entries may have flipped it.
  auto got = engine_->Get(IndexBg(), listKey_);
  // A missing or unreadable record counts as yes, but the answer is not cached, so the next call
  // reads the record again.
  if (!got) return true;
  if (*got == "0") return false;
  // Only the yes is kept in memory. A "0" is never cached, since the record may change after this
  // read.
  listsSeen_.store(true, std::memory_order_release);
  return true;
}

// Call this only with a batch that also empties the entries, so that the "0" and the deletes take
// effect together.
base::Status ostrelIndex::startListTrackingWithBatch(EngineBatch& batch) {
  if (auto st = batch.Put(listKey_, "0"); !st)
    return base::Fail(WrapError(st.error(), "failed to stage list tracking"));
  // Until the batch commits the entries may still hold lists; the record is read again.
  listsSeen_.store(false, std::memory_order_release);
  return base::Ok();
}

base::Status ostrelIndex::startListTracking() {
  if (auto st = engine_->Put(IndexBg(), listKey_, "0"); !st) {
    return base::Fail(WrapError(st.error(), "failed to save list tracking"));
  }
  // Cleared only after the write has succeeded. If the put fails, a remembered yes stays in place.
  listsSeen_.store(false, std::memory_order_release);
  return base::Ok();
}

// Once the record is gone, mayHoldMultiValueLists reads its absence as yes, so listsSeen_ needs no
// change here.
base::Status ostrelIndex::forgetListTrackingWithBatch(EngineBatch& batch) {
  if (auto st = batch.Delete(listKey_); !st)
    return base::Fail(WrapError(st.error(), "failed to stage list tracking removal"));
  return base::Ok();
}

// Stages the mark in the same batch as the entries it describes, so the store does not show the
// list's entries while the record still says "0".
base::Status ostrelIndex::noteListWithBatch(const Value& value, EngineBatch& batch) {
  if (listsSeen_.load(std::memory_order_acquire) || !IsMultiValueList(value)) return base::Ok();
  // Marked before the batch commits: a query that reads the mark only scans more.
  listsSeen_.store(true, std::memory_order_release);
  // Another object may already have written the "1", and then there is nothing to stage. A record
  // that is "0", missing or unreadable gets the "1".
  if (auto got = engine_->Get(IndexBg(), listKey_); got && *got == "1") return base::Ok();
  if (auto st = batch.Put(listKey_, "1"); !st)
    return base::Fail(WrapError(st.error(), "failed to stage list tracking"));
  return base::Ok();
}

// The form for writes without a caller's batch. Add and Update call it before they write entries,
// so a failure in between leaves a "1" with no list behind it, which only costs wider scans. The
// reverse order could leave a list under a "0".
base::Status ostrelIndex::noteList(const Value& value) {
  if (listsSeen_.load(std::memory_order_acquire) || !IsMultiValueList(value)) return base::Ok();
  listsSeen_.store(true, std::memory_order_release);
  if (auto got = engine_->Get(IndexBg(), listKey_); got && *got == "1") return base::Ok();
  if (auto st = engine_->Put(IndexBg(), listKey_, "1"); !st) {
    return base::Fail(WrapError(st.error(), "failed to save list tracking"));
  }
  return base::Ok();
}

// Lets a caller drop an index without knowing its kind: if the index is not a single-field one,
// the batch is left as it was.
base::Status forgetListTrackingWithBatch(Index& index, EngineBatch& batch) {
  if (auto* single = asSingleIndex(&index)) return single->forgetListTrackingWithBatch(batch);
  return base::Ok();
}

base::Result<IndexPtr> newIndex(EnginePtr engine, const std::string& collection, const std::string& name,
                                const std::string& field, IndexType type) {
  if (!engine) return base::Fail(NewError("engine cannot be nil"));
  // The object must be owned by a shared_ptr, because makeCursor calls shared_from_this.
  auto idx = std::make_shared<ostrelIndex>(std::move(engine), makeSingleIndexID(collection, name, field),
                                           collection, name, field, type);
  if (auto st = idx->saveMetadata(); !st)
    return base::Fail(WrapError(st.error(), "failed to save index metadata"));
  // A new index's entries are empty until its build.
  if (auto st = idx->startListTracking(); !st) return base::Fail(st.error());
  return IndexPtr(idx);
}

base::Result<std::string> ostrelIndex::metadataJSON() const {
  nakku::Json j = nakku::Json::object();
  j["name"] = name_;
  j["collection"] = collection_;
  j["field"] = field_;
  // The enum is stored as its number, so renumbering IndexType would change the meaning of records
  // already written.
  j["index_type"] = static_cast<int>(type_);
  j["version"] = kIndexKeyVersion;
  auto text = nakku::EncodeJSON(j);
  if (!text) return base::Fail(WrapError(text.error(), "failed to encode index metadata"));
  return text;
}

// Encodes first and writes second, so an encoding error leaves the stored record as it was.
base::Status ostrelIndex::saveMetadata() {
  ASSIGN_OR_RETURN(std::string text, metadataJSON());
  return putMetadata(text, "failed to save index metadata");
}

// The db:: qualifier is needed: a bare name would find this member and hide the free function.
// Callers here treat an empty result as a key without an id and skip it.
std::string ostrelIndex::getDocIDFromKey(std::string_view key) const {
  return db::getDocIDFromKey(prefix_, key);
}

Value ostrelIndex::ExtractValue(const DocumentMap& doc) const {
  return db::ExtractValue(doc, field_);
}

// Add, Remove and Update, with or without a batch, all get their keys here. A removal therefore
// finds its entries only when it is given the value that was indexed.
std::vector<std::string> ostrelIndex::entryKeysOf(const Value& v, const std::string& id) const {
  return entryKeysFor(prefix_, v, id, type_);
}

std::vector<std::string> ostrelIndex::entryKeys(const std::string& id, const DocumentMap& doc) const {
  return entryKeysOf(ExtractValue(doc), id);
}

// Wraps entryKeys in the result type the interface asks for; this index adds no failure of its
// own.
base::Result<std::vector<std::string>> ostrelIndex::documentEntryKeys(const std::string& id,
                                                                      const DocumentMap& doc) const {
  return entryKeys(id, doc);
}

// Key windows.

base::Result<KeyWindow> ostrelIndex::equalityRange(const Value& v) const {
  auto enc = encodeIndexValue(v, type_);
  if (!enc) return base::Fail(WrapError(enc.error(), "failed to encode the value"));
  // The separator ends the value, so the window holds the ids of exactly this value and not those
  // of longer values that begin with it.
  std::string lo = WithSep(prefix_ + *enc);
  return KeyWindow{lo, WithEnd(lo)};
}

// Leaves the separator out on purpose: the window for "ab" has to take both "ab" and "abc".
base::Result<KeyWindow> ostrelIndex::prefixRange(const std::string& text) const {
  auto enc = encodeIndexValue(Value(text), type_);
  if (!enc) return base::Fail(WrapError(enc.error(), "failed to encode the prefix"));
  // An empty prefix would otherwise open the window at the null entries. Their encoding starts
  // with a zero byte, so starting at '\x01' passes over them.
  if (enc->empty()) return KeyWindow{prefix_ + '\x01', WithEnd(prefix_)};
  return KeyWindow{prefix_ + *enc, WithEnd(prefix_ + *enc)};
}

// Null entries sort first under the prefix, so leaving them out only means moving the lower end.
// The bound lies past the last id stored under null, and the upper end is the same in both cases.
KeyWindow ostrelIndex::fullRange(bool include_nulls) const {
  if (include_nulls) return KeyWindow{prefix_, WithEnd(prefix_)};
  return KeyWindow{WithEnd(WithSep(prefix_ + kNullEnc)), WithEnd(prefix_)};
}

base::Result<KeyWindow> ostrelIndex::keyRangeFor(const Value& low, bool low_inclusive, bool low_open,
                                                 const Value& high, bool high_inclusive, bool high_open,
                                                 bool include_nulls) const {
  // With neither end given there is no value to encode, and the inclusive flags have no effect.
  if (low_open && high_open) return fullRange(include_nulls);
  KeyWindow w;
  if (low_open) {
    // A range with only a numeric high end, such as "below 10", starts at '2' and not at the first
    // entry. That start is already above the null encoding, so include_nulls is not consulted.
    if (IsNumberKind(high)) {
      w.lower = prefix_ + '2';
    } else {
      // For other kinds nulls lie at the very start of the prefix, and '\x01' is the first
      // position after them.
      w.lower = include_nulls ? prefix_ : prefix_ + '\x01';
    }
  } else {
    auto enc = encodeIndexValue(low, type_);
    if (!enc) return base::Fail(WrapError(enc.error(), "failed to encode the lower bound"));
    // An inclusive low end starts at the bare encoding, which sorts before all entries of that
    // value. An exclusive one has to pass every id stored under the value, so it goes beyond the
    // separator and the ids. For low = 5, ">= 5" starts before the first entry of 5 and "> 5"
    // after its last.
    w.lower = low_inclusive ? prefix_ + *enc : WithEnd(WithSep(prefix_ + *enc));
  }
  if (high_open) {
    // Mirrors the open low end: a numeric low end stops the window at '8', while other kinds run
    // to the end of the prefix.
    w.upper = IsNumberKind(low) ? prefix_ + '8' : WithEnd(prefix_);
  } else {
    auto enc = encodeIndexValue(high, type_);
    if (!enc) return base::Fail(WrapError(enc.error(), "failed to encode the upper bound"));
    // The upper end is exclusive, so taking the high value in means ending after its last id.
    // Leaving it out means ending at its separator, before its first id. For "b", "<= b" keeps the
    // entries of "b" and "< b" stops just ahead of them.
    w.upper = high_inclusive ? WithEnd(WithSep(prefix_ + *enc)) : WithSep(prefix_ + *enc);
  }
  return w;
}

// Lookups.

base::Result<IDList> ostrelIndex::Find(const Value& value, int64_t limit) {
  auto enc = encodeIndexValue(value, type_);
  if (!enc) return base::Fail(WrapError(enc.error(), "failed to serialize value for query"));
  std::string lo = WithSep(prefix_ + *enc);
  int64_t lim = EffectiveLimit(limit);
  IDList out;
  std::unordered_set<std::string> seen;
  auto st =
      IterateEngineKeys(*engine_, lo, WithEnd(lo), false, [&](std::string_view k) -> base::Result<bool> {
        std::string id = getDocIDFromKey(k);
        // Only ids not seen before are added, so the limit counts distinct documents and not
        // entries.
        if (!id.empty() && seen.insert(id).second) out.push_back(std::move(id));
        // Returning false ends the walk. The test comes after the push, so the id that reaches the
        // limit is still part of the result.
        return static_cast<int64_t>(out.size()) < lim;
      });
  if (!st) return base::Fail(WrapError(st.error(), "error iterating over index"));
  return out;
}

// Walks the batch first and the engine second, over the same window. Ids found in the batch
// therefore come first, and the list as a whole need not be in key order.
base::Result<IDList> ostrelIndex::FindWithBatch(const Value& value, int64_t limit, EngineBatch& batch) {
  auto enc = encodeIndexValue(value, type_);
  if (!enc) return base::Fail(WrapError(enc.error(), "failed to serialize value for query"));
  std::string lo = WithSep(prefix_ + *enc);
  std::string hi = WithEnd(lo);
  int64_t lim = EffectiveLimit(limit);
  IDList out;
  std::unordered_set<std::string> seen;
  // Both walks share this callback, so an id met in the batch is not added again from the engine
  // and the limit covers the two together.
  auto take = [&](std::string_view k) -> base::Result<bool> {
    std::string id = getDocIDFromKey(k);
    if (!id.empty() && seen.insert(id).second) out.push_back(std::move(id));
    return static_cast<int64_t>(out.size()) < lim;
  };
  auto st = batch.Iterate(IndexBg(), lo, hi, [&](std::string_view k, std::string_view) { return take(k); });
  if (!st) return base::Fail(WrapError(st.error(), "error iterating over index in batch"));
  // The engine is read only if the batch did not already fill the limit.
  if (static_cast<int64_t>(out.size()) < lim) {
    st = IterateEngineKeys(*engine_, lo, hi, false, take);
    if (!st) return base::Fail(WrapError(st.error(), "error iterating over index"));
  }
  return out;
}

// The limit counts entries here, and repeated ids are dropped afterwards, unlike in Find, which
// counts distinct ids while it walks.
base::Result<IDList> ostrelIndex::collectWindow(const std::string& lower, const std::string& upper,
                                                int64_t limit) {
  int64_t lim = EffectiveLimit(limit);
  IDList out;
  int64_t count = 0;
  auto st = IterateEngineKeys(*engine_, lower, upper, false, [&](std::string_view k) -> base::Result<bool> {
    std::string id = getDocIDFromKey(k);
    if (!id.empty()) {
      out.push_back(std::move(id));
      ++count;
    }
    return count < lim;
  });
  if (!st) return base::Fail(WrapError(st.error(), "error iterating over index window"));
  // Keeping the first occurrence leaves each id at the place of its lowest value in the window.
  DedupKeepFirst(out);
  return out;
}

base::Result<IDList> ostrelIndex::rangeLookup(const Value& low, const Value& high, int64_t limit,
                                              bool reverse) {
  // Both ends are closed and inclusive, and the window is the same for either direction; only the
  // walk turns round. The bounds must therefore arrive as low, then high, even for a reverse
  // lookup.
  auto w = keyRangeFor(low, true, false, high, true, false, true);
  if (!w) {
    return base::Fail(WrapErrorMessage(w.error(), reverse
                                                      ? "failed to serialize bounds for reverse range query"
                                                      : "failed to serialize bounds for range query"));
  }
  int64_t lim = EffectiveLimit(limit);
  IDList out;
  int64_t count = 0;
  auto st =
      IterateEngineKeys(*engine_, w->lower, w->upper, reverse, [&](std::string_view k) -> base::Result<bool> {
        std::string id = getDocIDFromKey(k);
        if (!id.empty()) {
          out.push_back(std::move(id));
          ++count;
        }
        return count < lim;
      });
  if (!st) {
    return base::Fail(WrapErrorMessage(st.error(), reverse ? "error iterating over index range in reverse"
                                                           : "error iterating over index range"));
  }
  // A document with several values in range keeps its first place in walk order: its lowest value
  // going forward, its highest in reverse.
  DedupKeepFirst(out);
  return out;
}

base::Result<IDList> ostrelIndex::FindRange(const Value& low, const Value& high, int64_t limit) {
  // Equal ends describe a single value, so the narrower equality window is enough.
  if (SameIndexValue(low, high)) return Find(low, limit);
  return rangeLookup(low, high, limit, false);
}

// Takes the high end first, while rangeLookup wants the low end first. Both are of type Value, so
// the compiler would not notice a swap.
base::Result<IDList> ostrelIndex::FindRangeReverse(const Value& high, const Value& low, int64_t limit) {
  if (SameIndexValue(low, high)) return Find(high, limit);
  return rangeLookup(low, high, limit, true);
}

// Uses the same bounds as fullRange(false): everything past the last null entry.
base::Result<IDList> ostrelIndex::Exists(int64_t limit) {
  return collectWindow(WithEnd(WithSep(prefix_ + kNullEnc)), WithEnd(prefix_), limit);
}

// Nulls have entries of their own, so this is a plain lookup of the null value. A document turns
// up only if a null entry was written for it.
base::Result<IDList> ostrelIndex::NotExists(int64_t limit) {
  ASSIGN_OR_RETURN(auto w, equalityRange(Value()));
  return collectWindow(w.lower, w.upper, limit);
}

IndexCursorPtr ostrelIndex::makeCursor(std::string prefix, KeyWindow w, bool reverse, int64_t limit) {
  IndexCursorSpec spec;
  spec.engine = engine_;
  auto self = shared_from_this();
  // The callback holds a shared_ptr to the index, so the index lives at least as long as the
  // cursor. Capturing the bare this pointer would dangle if the caller dropped the index during a
  // walk.
  spec.docIDOf = [self](std::string_view k) { return self->getDocIDFromKey(k); };
  spec.prefix = std::move(prefix);
  spec.lower = std::move(w.lower);
  spec.upper = std::move(w.upper);
  spec.reverse = reverse;
  // The limit is handed over as given; EffectiveLimit is not applied to it here, as it is in the
  // list lookups.
  spec.totalLimit = limit;
  return std::make_shared<IndexCursorImpl>(std::move(spec));
}

base::Result<IndexCursorPtr> ostrelIndex::FindCursor(const Value& value, int64_t limit) {
  auto enc = encodeIndexValue(value, type_);
  if (!enc) return base::Fail(WrapError(enc.error(), "failed to serialize value for cursor query"));
  std::string lo = WithSep(prefix_ + *enc);
  // The cursor's prefix is narrowed to this one value, where the range cursors pass the prefix of
  // the whole index.
  return makeCursor(lo, KeyWindow{lo, WithEnd(lo)}, false, limit);
}

base::Result<IndexCursorPtr> ostrelIndex::FindRangeCursor(const Value& low, const Value& high,
                                                          int64_t limit) {
  if (SameIndexValue(low, high)) return FindCursor(low, limit);
  auto w = keyRangeFor(low, true, false, high, true, false, true);
  if (!w) return base::Fail(WrapError(w.error(), "failed to serialize bounds for range cursor query"));
  return makeCursor(prefix_, std::move(*w), false, limit);
}

// Takes the low end first, the opposite of FindRangeReverse, so arguments cannot be passed from
// one to the other unchanged.
base::Result<IndexCursorPtr> ostrelIndex::FindRangeReverseCursor(const Value& low, const Value& high,
                                                                 int64_t limit) {
  // With a single value there is no value order to reverse, so this returns the forward cursor,
  // and the ids come in forward key order.
  if (SameIndexValue(low, high)) return FindCursor(low, limit);
  auto w = keyRangeFor(low, true, false, high, true, false, true);
  if (!w)
    return base::Fail(WrapError(w.error(), "failed to serialize bounds for reverse range cursor query"));
  return makeCursor(prefix_, std::move(*w), true, limit);
}

// Writes.

base::Status ostrelIndex::writeKeys(const std::vector<std::string>& del, const std::vector<std::string>& put,
                                    std::string_view create_msg, std::string_view del_msg,
                                    std::string_view put_msg, std::string_view commit_msg) {
  auto batch = engine_->EngineBatch(0);
  if (!batch) return base::Fail(WrapErrorMessage(batch.error(), std::string(create_msg)));
  // Declared after the batch, so it is destroyed first, while the batch it refers to still exists.
  BatchRollback discard{**batch};
  // All deletes and puts go into one batch with one commit, so the index does not end up with only
  // part of a change. The caller supplies the messages, which lets each operation report its own
  // step.
  for (const auto& k : del) {
    if (auto st = (*batch)->Delete(k); !st)
      return base::Fail(WrapErrorMessage(st.error(), std::string(del_msg)));
  }
  for (const auto& k : put) {
    if (auto st = (*batch)->Put(k, ""); !st)
      return base::Fail(WrapErrorMessage(st.error(), std::string(put_msg)));
  }
  if (auto st = (*batch)->Commit(IndexBg()); !st) {
    return base::Fail(WrapErrorMessage(st.error(), std::string(commit_msg)));
  }
  return base::Ok();
}

base::Status ostrelIndex::Add(const std::string& id, const Value& value) {
  // Null is exempt from uniqueness, so many documents may lack the field in a unique index.
  if (IsUnique() && !value.is_null()) {
    // Entries are per element: a list is checked element by element, not as its JSON text.
    const List* list = extractSliceValues(value);
    std::vector<const Value*> elems;
    // An empty list has no elements to check, so it is looked up as a value in its own right.
    if (list != nullptr && !list->empty()) {
      for (const auto& e : *list) elems.push_back(&e);
    } else {
      elems.push_back(&value);
    }
    for (const Value* e : elems) {
      // One hit is enough to refuse the value. The id is not compared, so an entry of the same
      // document also counts as a conflict; changing an indexed document is the job of Update.
      auto found = Find(*e, 1);
      if (!found) return base::Fail(WrapError(found.error(), "error checking uniqueness"));
      if (!found->empty()) return base::Fail(UniqueViolation(": value already exists"));
    }
  }
  RETURN_IF_ERROR(noteList(value));
  auto keys = entryKeysOf(value, id);
  // A single key is atomic by itself and needs no batch. A list such as [1, 2] gives several keys,
  // which have to appear together.
  if (keys.size() == 1) {
    if (auto st = engine_->Put(IndexBg(), keys[0], ""); !st) {
      return base::Fail(WrapError(st.error(), "failed to add index entry"));
    }
    return base::Ok();
  }
  return writeKeys({}, keys, "failed to create batch for slice indexing", "",
                   "failed to add slice index entry to batch", "failed to commit slice index entries");
}

// Makes no uniqueness check, unlike Add, and stores nothing until the caller commits the batch.
base::Status ostrelIndex::AddWithBatch(const std::string& id, const Value& value, EngineBatch& batch) {
  RETURN_IF_ERROR(noteListWithBatch(value, batch));
  for (const auto& k : entryKeysOf(value, id)) {
    if (auto st = batch.Put(k, ""); !st)
      return base::Fail(WrapError(st.error(), "failed to add index entry to batch"));
  }
  return base::Ok();
}

// Leaves the list record alone: other documents may still hold lists, so a "1" stays until the
// index is cleared.
base::Status ostrelIndex::Remove(const std::string& id, const Value& value) {
  auto keys = entryKeysOf(value, id);
  if (keys.size() == 1) {
    if (auto st = engine_->Delete(IndexBg(), keys[0]); !st) {
      return base::Fail(WrapError(st.error(), "failed to remove index entry"));
    }
    return base::Ok();
  }
  return writeKeys(keys, {}, "failed to create batch for slice removal", "failed to delete slice index entry",
                   "", "failed to commit slice index deletion");
}

// Stages the deletes only; the entries remain in the store until the caller commits.
base::Status ostrelIndex::RemoveWithBatch(const std::string& id, const Value& value, EngineBatch& batch) {
  for (const auto& k : entryKeysOf(value, id)) {
    if (auto st = batch.Delete(k); !st) {
      return base::Fail(WrapError(st.error(), "failed to add delete operation to batch"));
    }
  }
  return base::Ok();
}

base::Status ostrelIndex::Update(const std::string& id, const Value& old_value, const Value& new_value) {
  if (IsUnique() && !new_value.is_null()) {
    const List* list = extractSliceValues(new_value);
    std::vector<const Value*> elems;
    if (list != nullptr && !list->empty()) {
      for (const auto& e : *list) elems.push_back(&e);
    } else {
      elems.push_back(&new_value);
    }
    for (const Value* e : elems) {
      auto found = Find(*e, 1);
      if (!found) return base::Fail(WrapError(found.error(), "error checking uniqueness"));
      for (const auto& other : *found) {
        // A hit with the same id is the document's own entry and no conflict. Going from [1, 2] to
        // [2, 3] finds its own 2 and passes.
        if (other != id) {
          return base::Fail(UniqueViolation(fmt::format(": value {} already exists", FormatValue(*e))));
        }
      }
    }
  }
  RETURN_IF_ERROR(noteList(new_value));
  auto old_keys = entryKeysOf(old_value, id);
  auto new_keys = entryKeysOf(new_value, id);
  // Only the difference is written. From [1, 2] to [2, 3] the key of 1 is deleted, the key of 3 is
  // added and the key of 2 is left untouched.
  auto del = Minus(old_keys, new_keys);
  auto put = Minus(new_keys, old_keys);
  // Old and new values that give the same keys need no batch and no commit.
  if (del.empty() && put.empty()) return base::Ok();
  return writeKeys(del, put, "failed to create batch writer", "failed to remove old index entry",
                   "failed to add new index entry", "failed to commit index update");
}

// Stages the same difference as Update in the caller's batch, but without its uniqueness check.
// old_value must be the value that was indexed, or its stale entries stay behind.
base::Status ostrelIndex::UpdateWithBatch(const std::string& id, const Value& old_value,
                                          const Value& new_value, EngineBatch& batch) {
  RETURN_IF_ERROR(noteListWithBatch(new_value, batch));
  auto old_keys = entryKeysOf(old_value, id);
  auto new_keys = entryKeysOf(new_value, id);
  for (const auto& k : Minus(old_keys, new_keys)) {
    if (auto st = batch.Delete(k); !st) {
      return base::Fail(WrapError(st.error(), "failed to add delete operation to batch"));
    }
  }
  for (const auto& k : Minus(new_keys, old_keys)) {
    if (auto st = batch.Put(k, ""); !st)
      return base::Fail(WrapError(st.error(), "failed to add put operation to batch"));
  }
  return base::Ok();
}

base::Status ostrelIndex::Clear() {
  // The entries go first. Were the record reset to "0" before them, a failure in between would
  // leave lists under a record that denies them.
  if (auto n = engine_->DeleteRange(IndexBg(), prefix_, WithEnd(prefix_)); !n) {
    return base::Fail(WrapError(n.error(), "failed to clear index"));
  }
  return startListTracking();
}

base::Status ostrelIndex::ClearWithBatch(EngineBatch& batch) {
  // The deletes and the "0" share the caller's batch, so neither takes effect without the other.
  RETURN_IF_ERROR(DeleteKeysInBatch(*engine_, prefix_, WithEnd(prefix_), batch,
                                    "failed to iterate through index entries",
                                    "failed to add delete operation to batch"));
  return startListTrackingWithBatch(batch);
}

// Walks the whole index twice, so the cost grows with the number of entries, and the set below
// holds every distinct encoded value in memory.
base::Result<ostrel::Map> ostrelIndex::Stats() {
  int64_t entries = 0;
  auto st = IterateEngineKeys(*engine_, prefix_, WithEnd(prefix_), false,
                              [&](std::string_view) -> base::Result<bool> {
                                ++entries;
                                return true;
                              });
  if (!st) return base::Fail(WrapError(st.error(), "error counting index entries"));
  std::unordered_set<std::string> values;
  st = IterateEngineKeys(*engine_, prefix_, WithEnd(prefix_), false,
                         [&](std::string_view k) -> base::Result<bool> {
                           // Entries are counted per value and id, values only once. With a and b
                           // under 5 and a also under 7, entry_count is 3 and unique_values is 2.
                           values.insert(splitIndexKey(prefix_, k).value_key);
                           return true;
                         });
  if (!st) return base::Fail(WrapError(st.error(), "error counting unique values"));
  ostrel::Map m;
  m["name"] = name_;
  m["field"] = field_;
  m["collection"] = collection_;
  m["type"] = static_cast<int64_t>(type_);
  m["is_unique"] = IsUnique();
  m["entry_count"] = entries;
  m["unique_values"] = static_cast<int64_t>(values.size());
  m["id"] = id_;
  return m;
}

}  // namespace ostrel::db::index
