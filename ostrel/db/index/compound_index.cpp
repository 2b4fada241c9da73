/*
 * Turns the extracted field values of a document into ordered engine keys and answers equality,
 * range and presence lookups by scanning windows of those keys. A write goes from ExtractValue
 * through formatCompoundIndexKeys into puts and deletes in a batch; a lookup goes from a value or
 * bounds to a KeyWindow and then to a cursor that reads document ids off the keys. Both paths
 * share one component encoding, so changing it cuts lookups off from entries already stored. The
 * windows rely on the separator sorting below the hex digits and the range end sorting above them.
 */
#include "ostrel/db/index/compound_index.h"

#include <fmt/format.h>

#include <unordered_set>

#include "nakku/json.h"
#include "ostrel/db/compare.h"
#include "ostrel/db/index/index_cursor.h"
#include "ostrel/db/index_encoding.h"
#include "ostrel/db/keys.h"
#include "ostrel/errors.h"
#include "ostrel/value_json.h"

namespace ostrel::db::index {
namespace {

constexpr std::string_view kCompoundTag = "@compound";
constexpr char kHex[] = "0123456789abcdef";

// Two digits per byte, so hex text sorts as the raw bytes do. With complement, byte b becomes 255
// - b, which reverses the order of two texts at the first byte where they differ: 's' (0x73) gives
// "73", or "8c" complemented.
std::string Hex(std::string_view raw, bool complement) {
  std::string out;
  out.reserve(raw.size() * 2);
  for (char c : raw) {
    auto b = static_cast<unsigned char>(c);
    if (complement) b = static_cast<unsigned char>(255 - b);
    out += kHex[b >> 4];
    out += kHex[b & 0x0F];
  }
  return out;
}

// The class tag a value's component starts with; null and unknown kinds read as "j" here
// (the null band is only ever asked for through its own rules).
unsigned char BandTag(const Value& v) {
  // These tags must agree with the ones EncodeRaw writes, or a band would miss the values of its
  // own class.
  if (v.is<bool>()) return 'b';
  if (IsNumberKind(v)) return 'n';
  if (v.is<std::string>() || v.is<Bytes>()) return 's';
  return 'j';
}

// Keys of a that are absent from b, in a's order.
std::vector<std::string> Minus(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::unordered_set<std::string> in_b(b.begin(), b.end());
  std::vector<std::string> out;
  for (const auto& k : a) {
    if (!in_b.contains(k)) out.push_back(k);
  }
  return out;
}

// Needs an address of its own: in the tuples built below, a pointer to this means a null
// component, while nullptr means a null list element, which EncodeRaw refuses.
const Value kCompoundNull;  // the component of a missing or null field

// Raw bytes of one component. nil is a missing element inside an expanded list.
base::Result<std::string> EncodeRaw(const Value* v, IndexType type) {
  // The first raw byte is the class tag, so ascending components sort by class before content:
  // null, boolean, JSON, number, text.
  if (v == nullptr) return base::Fail(NewError("compound index component cannot be nil"));
  if (v->is_null()) return std::string(1, '\0');
  if (const bool* b = v->get_if<bool>()) return std::string(*b ? "b1" : "b0");
  if (IsNumberKind(*v)) {
    ASSIGN_OR_RETURN(std::string key, lexEncodeNumber(*v));
    return "n" + key;
  }
  // Case is folded here for both writes and lookups, so under a text index "Bob" and "bob" share a
  // component. Bytes take the same tag as strings, so equal contents encode alike.
  if (const std::string* s = v->get_if<std::string>())
    return "s" + (type == IndexType::Text ? LowerUnicode(*s) : *s);
  if (const Bytes* b = v->get_if<Bytes>())
    return "s" + (type == IndexType::Text ? LowerUnicode(b->data) : b->data);
  auto json = EncodeValueJSON(*v);
  if (!json) return base::Fail(WrapError(json.error(), "failed to encode compound component"));
  return "j" + *json;
}

}  // namespace

// The id spells out the fields and their orders, so two definitions under one name get different
// ids, although their entry prefix is the same.
std::string makeCompoundIdxIdForEngine(std::string_view collection, std::string_view name,
                                       const std::vector<IndexField>& fields) {
  std::string id = fmt::format("{}{}{}{}{}", collection, kSep, name, kSep, kCompoundTag);
  for (const auto& f : fields) {
    id += kSep;
    // The length in front tells where a field name ends even if the name holds a colon: "owner"
    // ascending gives "5:owner:0".
    id += fmt::format("{}:{}:{}", f.Field.size(), f.Field, static_cast<int>(f.Order));
  }
  return id;
}

// The tag comes before the name here, the reverse of the id. The closing separator keeps an index
// named "by" from covering the keys of "byOwner".
std::string makeCompoundIndexPrefix(std::string_view collection, std::string_view name) {
  return fmt::format("{}{}{}{}{}{}{}", kIndexEntryPrefix, collection, kSep, kCompoundTag, kSep, name, kSep);
}

base::Status validateCompoundIndexFields(const std::vector<IndexField>& fields) {
  if (fields.size() < 2) return base::Fail(NewError("compound index requires at least two fields"));
  std::unordered_set<std::string> seen;
  for (const auto& f : fields) {
    if (f.Field.empty()) return base::Fail(NewError("compound index field cannot be empty"));
    // Only the name counts: the same field once ascending and once descending is still a
    // duplicate.
    if (!seen.insert(f.Field).second) {
      return base::Fail(NewError(fmt::format("compound index field {} is duplicated", f.Field)));
    }
  }
  return base::Ok();
}

// The checks run before saveMetadata, so a refused definition leaves no record behind. Entries for
// existing documents are not written here.
base::Result<IndexPtr> newCompoundIndex(EnginePtr engine, const std::string& collection,
                                        const std::string& name, const std::vector<IndexField>& fields,
                                        IndexType type) {
  if (!engine) return base::Fail(NewError("engine cannot be nil"));
  RETURN_IF_ERROR(validateCompoundIndexFields(fields));
  if (type != IndexType::General && type != IndexType::Text) {
    return base::Fail(NewError("compound indices currently support only general and text index types"));
  }
  auto idx = std::make_shared<compoundIndex>(std::move(engine), collection, name, fields, type,
                                             kCompoundMetaVersion);
  RETURN_IF_ERROR(idx->saveMetadata());
  return IndexPtr(idx);
}

// The base is initialised first, so the id is built from fields before they are moved into
// fields_. Collection and name are not moved, because the same call reads them several times and
// the order of its arguments is not fixed.
compoundIndex::compoundIndex(EnginePtr engine, std::string collection, std::string name,
                             std::vector<IndexField> fields, IndexType type, int version)
    : storedIndex(indexKind::compound, std::move(engine), makeCompoundIdxIdForEngine(collection, name, fields),
                  collection, name, type, makeCompoundIndexPrefix(collection, name)),
      fields_(std::move(fields)),
      version_(version <= 0 ? 1 : version) {}

base::Result<std::string> compoundIndex::metadataJSON() const {
  nakku::Json j = nakku::Json::object();
  j["version"] = kCompoundMetaVersion;
  j["name"] = name_;
  j["collection"] = collection_;
  j["field"] = Field();
  nakku::Json fs = nakku::Json::array();
  for (const auto& f : fields_) {
    nakku::Json e = nakku::Json::object();
    e["field"] = f.Field;
    e["order"] = static_cast<int>(f.Order);
    fs.push_back(std::move(e));
  }
  j["fields"] = std::move(fs);
  j["index_type"] = static_cast<int>(type_);
  auto text = nakku::EncodeJSON(j);
  if (!text) return base::Fail(WrapError(text.error(), "failed to encode compound index metadata"));
  return text;
}

base::Status compoundIndex::saveMetadata() {
  ASSIGN_OR_RETURN(std::string text, metadataJSON());
  RETURN_IF_ERROR(putMetadata(text, "failed to save compound index metadata"));
  // Set only after the record is stored: a failed write leaves the old version, and dense() keeps
  // answering by it.
  version_.store(kCompoundMetaVersion);
  return base::Ok();
}

// Element i belongs to fields_[i], so a missing field must keep its place as null. A shorter list
// would get no keys from formatCompoundIndexKeys.
Value compoundIndex::ExtractValue(const DocumentMap& doc) const {
  List out;
  out.reserve(fields_.size());
  for (const auto& f : fields_) out.push_back(db::ExtractValue(doc, f.Field));
  return Value(std::move(out));
}

// Passing the address of v means a null value becomes the null component and not the nil error.
// Under a descending field "ok" becomes "sok" and then 8c9094.
base::Result<std::string> compoundIndex::encodeCompoundComponentAt(size_t pos, const Value& v) const {
  bool desc = pos < fields_.size() && fields_[pos].Order == SortOrder::Descending;
  ASSIGN_OR_RETURN(std::string raw, EncodeRaw(&v, type_));
  return Hex(raw, desc);
}

// The separator after the last component makes the match exact: without it the tuple for "bo"
// (73626f) would also cover "bob" (73626f62). A list value is encoded whole here, not expanded.
base::Result<std::string> compoundIndex::encodeCompoundTuple(const List& values) const {
  std::string out;
  for (size_t i = 0; i < values.size(); ++i) {
    ASSIGN_OR_RETURN(std::string c, encodeCompoundComponentAt(i, values[i]));
    out += c;
    out += kSep;
  }
  return out;
}

// Expands list components into their cross product, one key per combination, so a lookup can match
// a single element. Owner ["a","b"] with state ["x","y","z"] gives 2 * 3 = 6 keys.
base::Result<std::vector<std::string>> compoundIndex::formatCompoundIndexKeys(const Value& value,
                                                                              const std::string& id) const {
  std::vector<std::string> keys;
  const List* comps = value.get_if<List>();
  // A value of the wrong shape gives an empty result, not an error, so the write methods then
  // change nothing and still succeed.
  if (comps == nullptr || comps->size() != fields_.size()) return keys;
  // The element lists of each component: a list with elements expands, anything else is itself.
  std::vector<std::vector<const Value*>> lists;
  size_t product = 1;
  for (const Value& c : *comps) {
    std::vector<const Value*> elems;
    const List* l = c.is_null() ? nullptr : extractSliceValues(c);
    // An empty list stays a single component; expanding it would make the product zero and leave
    // the document without an entry.
    if (l != nullptr && !l->empty()) {
      // nullptr makes the encoding step below fail, and with it the whole call, so the other
      // elements get no keys either.
      for (const Value& e : *l) elems.push_back(e.is_null() ? nullptr : &e);
    } else {
      elems.push_back(c.is_null() ? &kCompoundNull : &c);
    }
    // Multiplying stops once the product has passed 64, so further long lists cannot overflow it.
    // 8 * 8 = 64 still expands, while 5 * 13 = 65 does not.
    if (product <= 64) product *= elems.size();
    lists.push_back(std::move(elems));
  }
  std::vector<std::vector<const Value*>> tuples;
  if (product > 64) {
    // Too many combinations: one entry holding the lists whole.
    std::vector<const Value*> t;
    for (const Value& c : *comps) t.push_back(c.is_null() ? &kCompoundNull : &c);
    tuples.push_back(std::move(t));
  } else {
    // The single empty tuple is the seed; starting from none, the loops would yield nothing. Each
    // round extends the tuples by one field, the first field varying slowest: (a,x), (a,y), (a,z),
    // (b,x) and so on.
    tuples.emplace_back();
    for (const auto& elems : lists) {
      std::vector<std::vector<const Value*>> next;
      next.reserve(tuples.size() * elems.size());
      for (const auto& t : tuples) {
        for (const Value* e : elems) {
          auto n = t;
          n.push_back(e);
          next.push_back(std::move(n));
        }
      }
      tuples = std::move(next);
    }
  }
  keys.reserve(tuples.size());
  for (const auto& t : tuples) {
    std::string key = prefix_;
    for (size_t i = 0; i < t.size(); ++i) {
      ASSIGN_OR_RETURN(std::string raw, EncodeRaw(t[i], type_));
      key += Hex(raw, fields_[i].Order == SortOrder::Descending);
      key += kSep;
    }
    // The id goes last and unencoded; getDocIDFromKey finds it by counting components.
    key += id;
    keys.push_back(std::move(key));
  }
  return keys;
}

// Takes the same steps as Add with an extracted value, so the keys are the ones a write would put.
base::Result<std::vector<std::string>> compoundIndex::documentEntryKeys(const std::string& id,
                                                                        const DocumentMap& doc) const {
  return formatCompoundIndexKeys(ExtractValue(doc), id);
}

// Steps over one separator per field and returns the rest whole. Searching from the right would
// cut the id "id␟x" down to "x".
std::string compoundIndex::getDocIDFromKey(std::string_view key) const {
  if (key.starts_with(prefix_)) {
    std::string_view rest = key.substr(prefix_.size());
    for (size_t i = 0; i < fields_.size(); ++i) {
      size_t sep = rest.find(kSep);
      if (sep == std::string_view::npos) return "";
      rest = rest.substr(sep + 1);
    }
    return std::string(rest);
  }
  // Without this index's prefix the number of components is unknown, so the text after the last
  // separator is taken.
  size_t sep = key.rfind(kSep);
  return sep == std::string_view::npos ? "" : std::string(key.substr(sep + 1));
}

// Key windows.

KeyWindow compoundIndex::componentBand(const std::string& base, size_t k, const Value& v) const {
  // The window spans the components that start with v's tag: numbers ('n', 0x6e) lie from "6e" up
  // to "6f", or from "91" up to "92" under a descending field.
  unsigned char t = BandTag(v);
  if (k < fields_.size() && fields_[k].Order == SortOrder::Descending)
    t = static_cast<unsigned char>(255 - t);
  // The highest tag is 0x9d, 'b' complemented, so adding one does not wrap.
  auto next = static_cast<unsigned char>(t + 1);
  return KeyWindow{base + Hex(std::string(1, static_cast<char>(t)), false),
                   base + Hex(std::string(1, static_cast<char>(next)), false)};
}

// Holds the leading fields equal to prefix_values and applies the bounds to the next field. The
// window includes its lower key and excludes its upper one.
base::Result<KeyWindow> compoundIndex::keyRangeFor(const List& prefix_values, const Value& low,
                                                   bool low_inclusive, bool low_open, const Value& high,
                                                   bool high_inclusive, bool high_open) const {
  ASSIGN_OR_RETURN(std::string tuple, encodeCompoundTuple(prefix_values));
  std::string base = prefix_ + tuple;
  // With every field fixed the bounds have nothing to apply to and are ignored. This test must
  // come before fields_[k] is read, which would otherwise run past the end.
  if (prefix_values.size() >= fields_.size() || (low_open && high_open))
    return KeyWindow{base, base + kRangeEnd};
  size_t k = prefix_values.size();
  bool desc = fields_[k].Order == SortOrder::Descending;
  struct Side {
    const Value* v;
    bool inclusive;
    bool open;
  };
  if (desc) {
    // Complementing keeps a shorter encoding before its extensions (40 before 49, both before
    // 400), so no byte window holds exactly a range. Every value at or above low lies below the
    // end of low's component and its extensions; values at or below high may be prefixes of
    // high's component anywhere in the band. The caller filters the superset.
    KeyWindow band = componentBand(base, k, low_open ? high : low);
    // The range end follows the component without a separator, so extensions stay inside. For low
    // = 5 the window runs from "91" to "91c8ceca" plus the range end; the inclusive flags do not
    // narrow it.
    if (!low_open) {
      ASSIGN_OR_RETURN(std::string c, encodeCompoundComponentAt(k, low));
      band.upper = base + c + kRangeEnd;
    }
    return band;
  }
  Side first{&low, low_inclusive, low_open}, second{&high, high_inclusive, high_open};
  KeyWindow w;
  // Two open sides were handled above, so the other side has a value, and its class sets the
  // limit. That keeps nulls and other classes out of a range such as "up to 5".
  if (first.open) {
    w.lower = componentBand(base, k, *second.v).lower;
  } else {
    ASSIGN_OR_RETURN(std::string c, encodeCompoundComponentAt(k, *first.v));
    // Component and separator sort just before the entries of low, so starting here takes them in;
    // adding the range end skips past them.
    w.lower = base + c + kSep;
    if (!first.inclusive) w.lower += kRangeEnd;
  }
  if (second.open) {
    w.upper = componentBand(base, k, *first.v).upper;
  } else {
    ASSIGN_OR_RETURN(std::string c, encodeCompoundComponentAt(k, *second.v));
    // Mirrors the lower end: the bare text stops before the entries of high, and the range end
    // takes them in. The separator keeps longer values out, as with high = "bo", whose end sorts
    // before "bob" (73626f62).
    w.upper = base + c + kSep;
    if (second.inclusive) w.upper += kRangeEnd;
  }
  return w;
}

base::Result<KeyWindow> compoundIndex::existsRangeAfter(const List& prefix_values) const {
  ASSIGN_OR_RETURN(std::string tuple, encodeCompoundTuple(prefix_values));
  std::string base = prefix_ + tuple;
  if (prefix_values.size() >= fields_.size()) return KeyWindow{base, base + kRangeEnd};
  // A null component is "ff" under a descending field and sorts last, so the window stops short of
  // it.
  if (fields_[prefix_values.size()].Order == SortOrder::Descending) return KeyWindow{base, base + "ff"};
  // Ascending, null is "00" and sorts first, so starting at "01" skips it.
  return KeyWindow{base + "01", base + kRangeEnd};
}

KeyWindow compoundIndex::nullRange() const {
  // Only the first field is tested; a document that lacks it and one that holds null there share
  // this component.
  std::string base =
      prefix_ + Hex(std::string(1, '\0'), !fields_.empty() && fields_[0].Order == SortOrder::Descending) +
      kSep;
  return KeyWindow{base, base + kRangeEnd};
}

// Lookups.

std::shared_ptr<IndexCursorImpl> compoundIndex::cursorOver(KeyWindow w, bool reverse, int64_t limit) {
  IndexCursorSpec spec;
  spec.engine = engine_;
  // The callback holds a shared pointer, so the index lives as long as the cursor does.
  // shared_from_this throws unless a shared_ptr already owns the object.
  auto self = shared_from_this();
  spec.docIDOf = [self](std::string_view k) { return self->getDocIDFromKey(k); };
  spec.prefix = prefix_;
  spec.lower = std::move(w.lower);
  spec.upper = std::move(w.upper);
  spec.reverse = reverse;
  spec.totalLimit = limit;
  // Entries are ordered by components before ids, so a document id does not name one place in the
  // window.
  spec.seekable = false;
  return std::make_shared<IndexCursorImpl>(std::move(spec));
}

base::Result<IndexCursorPtr> compoundIndex::openPrefixCursor(const List& prefix_values, const Value& low,
                                                             const Value& high, int64_t limit, bool reverse) {
  // A null bound means no bound, never "equal to null"; a given bound is inclusive. Two null
  // bounds select everything under the prefix.
  ASSIGN_OR_RETURN(auto w, keyRangeFor(prefix_values, low, !low.is_null(), low.is_null(), high,
                                       !high.is_null(), high.is_null()));
  return cursorOver(std::move(w), reverse, limit);
}

bool compoundIndex::equalityRun(const Value& value, List* run) const {
  if (value.is_null()) return false;
  // A list is read as one value per leading field, so a list sought as the first field's own value
  // must be wrapped in another list.
  if (const List* l = value.get_if<List>()) {
    if (l->empty() || l->size() > fields_.size()) return false;
    for (const Value& e : *l) {
      // Find does not reach null components; for the first field NotExists does.
      if (e.is_null()) return false;
    }
    *run = *l;
    return true;
  }
  *run = List{value};
  return true;
}

// Accepts a failed open and passes its error on. The cursor is closed even when collecting fails,
// and the outcome of the close is dropped.
static base::Result<IDList> Collect(base::Result<IndexCursorPtr> cur, int64_t limit) {
  if (!cur) return base::Fail(cur.error());
  auto ids = CollectIndexCursor(**cur, limit);
  (void)(*cur)->Close();
  return ids;
}

base::Result<IndexCursorPtr> compoundIndex::FindCursor(const Value& value, int64_t limit) {
  List run;
  // No match is a finished cursor, not an error.
  if (!equalityRun(value, &run)) return IndexCursorPtr(IndexCursorImpl::Done(engine_));
  return openPrefixCursor(run, Value(), Value(), limit, false);
}

base::Result<IDList> compoundIndex::Find(const Value& value, int64_t limit) {
  List run;
  if (!equalityRun(value, &run)) return IDList{};
  return Collect(openPrefixCursor(run, Value(), Value(), limit, false), limit);
}

// The batch is not consulted; the answer comes through the index's own engine.
base::Result<IDList> compoundIndex::FindWithBatch(const Value& value, int64_t limit, EngineBatch&) {
  return Find(value, limit);
}

base::Result<IndexCursorPtr> compoundIndex::FindRangeCursor(const Value& low, const Value& high,
                                                            int64_t limit) {
  return openPrefixCursor({}, low, high, limit, false);
}

base::Result<IDList> compoundIndex::FindRange(const Value& low, const Value& high, int64_t limit) {
  return Collect(FindRangeCursor(low, high, limit), limit);
}

base::Result<IndexCursorPtr> compoundIndex::FindRangeReverseCursor(const Value& high, const Value& low,
                                                                   int64_t limit) {
  // The bounds go back into low, high order: the window is that of the forward range and only the
  // direction differs.
  return openPrefixCursor({}, low, high, limit, true);
}

base::Result<IDList> compoundIndex::FindRangeReverse(const Value& high, const Value& low, int64_t limit) {
  return Collect(FindRangeReverseCursor(high, low, limit), limit);
}

base::Result<IDList> compoundIndex::Exists(int64_t limit) {
  ASSIGN_OR_RETURN(auto w, existsRangeAfter({}));
  return Collect(cursorOver(std::move(w), false, limit), limit);
}

base::Result<IDList> compoundIndex::NotExists(int64_t limit) {
  return Collect(cursorOver(nullRange(), false, limit), limit);
}

// Writes.

base::Status compoundIndex::withOwnBatch(const std::function<base::Status(EngineBatch&)>& fn,
                                         std::string_view commit_msg) {
  auto batch = engine_->EngineBatch(0);
  if (!batch) return base::Fail(WrapError(batch.error(), "failed to create compound index batch"));
  // Declared after the batch, so it is destroyed first, while the batch it refers to still exists.
  BatchRollback discard{**batch};
  RETURN_IF_ERROR(fn(**batch));
  if (auto st = (*batch)->Commit(IndexBg()); !st) {
    return base::Fail(WrapErrorMessage(st.error(), std::string(commit_msg)));
  }
  return base::Ok();
}

// The keys are complete before the first put, so an encoding error leaves the batch untouched. A
// failed put may leave earlier ones in it, so the caller must not commit after an error.
base::Status compoundIndex::AddWithBatch(const std::string& id, const Value& value, EngineBatch& batch) {
  ASSIGN_OR_RETURN(auto keys, formatCompoundIndexKeys(value, id));
  for (const auto& k : keys) {
    if (auto st = batch.Put(k, ""); !st)
      return base::Fail(WrapError(st.error(), "failed to add compound index entry"));
  }
  return base::Ok();
}

// Recomputes the keys instead of searching for the id, so value must be the one the document was
// indexed with; otherwise its old entries stay.
base::Status compoundIndex::RemoveWithBatch(const std::string& id, const Value& value, EngineBatch& batch) {
  ASSIGN_OR_RETURN(auto keys, formatCompoundIndexKeys(value, id));
  for (const auto& k : keys) {
    if (auto st = batch.Delete(k); !st) {
      return base::Fail(WrapError(st.error(), "failed to remove compound index entry"));
    }
  }
  return base::Ok();
}

base::Status compoundIndex::UpdateWithBatch(const std::string& id, const Value& old_value,
                                            const Value& new_value, EngineBatch& batch) {
  ASSIGN_OR_RETURN(auto old_keys, formatCompoundIndexKeys(old_value, id));
  ASSIGN_OR_RETURN(auto new_keys, formatCompoundIndexKeys(new_value, id));
  // Keys in both sets are left alone. Going from state ["x","y"] to ["y","z"] deletes the key for
  // x, puts the one for z and does not touch y.
  for (const auto& k : Minus(old_keys, new_keys)) {
    if (auto st = batch.Delete(k); !st) {
      return base::Fail(WrapError(st.error(), "failed to delete old compound index entry"));
    }
  }
  for (const auto& k : Minus(new_keys, old_keys)) {
    if (auto st = batch.Put(k, ""); !st) {
      return base::Fail(WrapError(st.error(), "failed to add new compound index entry"));
    }
  }
  return base::Ok();
}

base::Status compoundIndex::Add(const std::string& id, const Value& value) {
  return withOwnBatch([&](EngineBatch& b) { return AddWithBatch(id, value, b); },
                      "failed to commit compound index add");
}

base::Status compoundIndex::Remove(const std::string& id, const Value& value) {
  return withOwnBatch([&](EngineBatch& b) { return RemoveWithBatch(id, value, b); },
                      "failed to commit compound index remove");
}

base::Status compoundIndex::Update(const std::string& id, const Value& old_value, const Value& new_value) {
  return withOwnBatch([&](EngineBatch& b) { return UpdateWithBatch(id, old_value, new_value, b); },
                      "failed to commit compound index update");
}

// Covers the entries only. The metadata record lies under another prefix, so the index definition
// survives.
base::Status compoundIndex::ClearWithBatch(EngineBatch& batch) {
  return DeleteKeysInBatch(*engine_, prefix_, prefix_ + kRangeEnd, batch,
                           "failed to iterate compound index entries",
                           "failed to add compound index delete to batch");
}

base::Status compoundIndex::Clear() {
  auto batch = engine_->EngineBatch(0);
  if (!batch) return base::Fail(WrapError(batch.error(), "failed to create compound index clear batch"));
  BatchRollback discard{**batch};
  RETURN_IF_ERROR(ClearWithBatch(**batch));
  if (auto st = (*batch)->Commit(IndexBg()); !st) {
    return base::Fail(WrapError(st.error(), "failed to commit compound index clear"));
  }
  return base::Ok();
}

base::Result<ostrel::Map> compoundIndex::Stats() {
  int64_t entries = 0;
  // Walks the whole index, so the cost grows with it, and counts keys, not documents: one expanded
  // into six keys adds six.
  auto st = IterateEngineKeys(*engine_, prefix_, prefix_ + kRangeEnd, false,
                              [&](std::string_view) -> base::Result<bool> {
                                ++entries;
                                return true;
                              });
  if (!st) return base::Fail(WrapError(st.error(), "failed to collect compound index stats"));
  List fs;
  for (const auto& f : fields_) {
    fs.emplace_back(ostrel::Map{{"field", f.Field}, {"order", static_cast<int64_t>(f.Order)}});
  }
  ostrel::Map m;
  m["name"] = name_;
  m["collection"] = collection_;
  m["field"] = Field();
  m["fields"] = std::move(fs);
  m["type"] = std::string(String(type_));
  m["entries"] = entries;
  m["compound"] = true;
  return m;
}

}  // namespace ostrel::db::index
