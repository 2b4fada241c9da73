// Index scans: a plan becomes key windows over index entries, walked batch by batch; ids are
// deduplicated, intersected with the id sets of further required conditions, loaded, and
// filtered by the residual condition.
#include <fmt/format.h>

#include <algorithm>

#include "ostrel/db/compare.h"
#include "ostrel/db/document.h"
#include "ostrel/db/index/compound_index.h"
#include "ostrel/db/index/id_index.h"
#include "ostrel/db/index/index_cursor.h"
#include "ostrel/db/index_encoding.h"
#include "ostrel/db/keys.h"
#include "ostrel/db/query/finder.h"
#include "ostrel/db/query/finder_record.h"
#include "ostrel/errors.h"

namespace ostrel::db::query {

using index::IndexCursorImpl;
using index::IndexCursorSpec;
using index::IsNumberKind;
using index::KeyWindow;
using index::KeyedIndexCursor;
using index::MergedBounds;
using index::RangeCondition;
using index::asCompoundIndex;
using index::asSingleIndex;
using index::asVirtualIdIndex;
using index::mergeRangeBounds;
using index::virtualIdIndex;
namespace {

int conditionRank(std::string_view op) {
  if (op == "$eq") return 6;
  if (op == "$contains") return 5;
  if (op == "$in") return 4;
  if (op == "$starts_with") return 3;
  if (op == "$exists") return 2;
  if (isRangeOp(op)) return 1;
  return 0;
}

std::string WithEnd(std::string s) {
  s.push_back(kRangeEnd);
  return s;
}

// The ids a scan has read: most scans read a few, which a short list holds more cheaply than
// a hash set (ids are compared by hash first); past that the set takes over.
class seenIDs {
 public:
  // False when the id was read before.
  bool insert(const std::string& id) {
    if (set_.empty()) {
      const size_t h = std::hash<std::string>{}(id);
      for (size_t i = 0; i < few_.size(); ++i) {
        if (hashes_[i] == h && few_[i] == id) return false;
      }
      if (few_.size() < kFew) {
        if (few_.empty()) {  // one allocation each instead of a growth by doubling
          few_.reserve(kFew);
          hashes_.reserve(kFew);
        }
        few_.push_back(id);
        hashes_.push_back(h);
        return true;
      }
      set_.reserve(4 * kFew);
      for (auto& s : few_) set_.insert(std::move(s));
      few_.clear();
      hashes_.clear();
    }
    return set_.insert(id).second;
  }

 private:
  static constexpr size_t kFew = 32;
  std::vector<std::string> few_;
  std::vector<size_t> hashes_;  // of few_, in step
  std::unordered_set<std::string> set_;
};

}  // namespace

namespace {

openedCursor windowCursor(std::shared_ptr<IndexCursorImpl> cur) {
  KeyedIndexCursor* keyed = cur.get();
  return openedCursor{std::move(cur), keyed};
}

}  // namespace

scanSpec finderNextGen::emptySpec() {
  scanSpec s;
  EnginePtr engine = env_.engine;
  s.open = [engine](int64_t) -> base::Result<openedCursor> {
    return windowCursor(IndexCursorImpl::Done(engine));
  };
  return s;
}

base::Result<scanSpec> finderNextGen::windowSpec(const IndexPtr& index, KeyWindow w, bool reverse) {
  scanSpec s;
  s.hasWindow = true;
  s.window = w;
  EnginePtr engine = env_.engine;
  if (auto single = asSingleIndex(index)) {
    s.open = [engine, single, w, reverse](int64_t limit) -> base::Result<openedCursor> {
      IndexCursorSpec cs;
      cs.engine = engine;
      cs.docIDOf = [single](std::string_view k) { return single->getDocIDFromKey(k); };
      cs.prefix = single->entryPrefix();
      cs.lower = w.lower;
      cs.upper = w.upper;
      cs.reverse = reverse;
      cs.totalLimit = limit;
      return windowCursor(std::make_shared<IndexCursorImpl>(std::move(cs)));
    };
    s.entryKeys = [single](const std::string& id, const DocumentMap& doc) {
      return single->entryKeys(id, doc);
    };
    s.fields = {single->Field()};
    return s;
  }
  if (auto c = asCompoundIndex(index)) {
    s.open = [c, w, reverse](int64_t limit) -> base::Result<openedCursor> {
      return windowCursor(c->cursorOver(w, reverse, limit));
    };
    s.entryKeys = [c](const std::string& id, const DocumentMap& doc) {
      auto keys = c->documentEntryKeys(id, doc);
      return keys ? *keys : std::vector<std::string>{};
    };
    for (const auto& f : c->Fields()) s.fields.push_back(f.Field);
    return s;
  }
  if (asVirtualIdIndex(index)) {
    std::string prefix = docPrefix_;
    s.open = [engine, prefix, w, reverse](int64_t limit) -> base::Result<openedCursor> {
      IndexCursorSpec cs;
      cs.engine = engine;
      cs.docIDOf = [](std::string_view k) { return virtualIdIndex::extractDocIDFromKey(k); };
      cs.prefix = prefix;
      cs.lower = w.lower;
      cs.upper = w.upper;
      cs.reverse = reverse;
      cs.totalLimit = limit;
      return windowCursor(std::make_shared<IndexCursorImpl>(std::move(cs)));
    };
    return s;
  }
  return base::Fail(NewError(fmt::format("index {} cannot be streamed", index->Name())));
}

base::Result<scanSpec> finderNextGen::fullSpec(const IndexPtr& index, bool reverse) {
  if (auto single = asSingleIndex(index)) return windowSpec(index, single->fullRange(true), reverse);
  if (auto c = asCompoundIndex(index)) {
    return windowSpec(index, KeyWindow{c->entryPrefix(), WithEnd(c->entryPrefix())}, reverse);
  }
  if (auto v = asVirtualIdIndex(index)) {
    return windowSpec(index, v->docKeyRange(Value(), false, true, Value(), false, true), reverse);
  }
  return base::Fail(NewError(fmt::format("index {} cannot be streamed", index->Name())));
}

base::Result<scanSpec> finderNextGen::equalitySpec(const IndexPtr& index, const Value& v, bool reverse) {
  if (auto single = asSingleIndex(index)) {
    ASSIGN_OR_RETURN(auto w, single->equalityRange(v));
    return windowSpec(index, std::move(w), reverse);
  }
  if (auto c = asCompoundIndex(index)) {
    // The value of a condition is the value of the leading field alone: a list is one component
    // (documents store list elements as components of their own), and null is the null component
    // that missing and null fields get, which "$eq" with no value matches.
    ASSIGN_OR_RETURN(auto w, c->keyRangeFor(List{v}, Value(), false, true, Value(), false, true));
    return windowSpec(index, std::move(w), reverse);
  }
  if (auto vi = asVirtualIdIndex(index)) {
    return windowSpec(index, vi->docKeyRange(v, true, false, v, true, false), reverse);
  }
  scanSpec s;
  IndexPtr idx = index;
  s.open = [idx, v](int64_t limit) -> base::Result<openedCursor> {
    ASSIGN_OR_RETURN(IndexCursorPtr cur, idx->FindCursor(v, limit));
    return openedCursor{std::move(cur), nullptr};
  };
  return s;
}

base::Result<std::vector<scanSpec>> finderNextGen::inSpecs(const IndexPtr& index, const Value& v,
                                                           bool reverse) {
  List values;
  if (const List* l = extractSliceValues(v)) {
    values = *l;
  } else {
    values.push_back(v);
  }
  std::vector<std::pair<std::string, Value>> keyed;
  std::unordered_set<std::string> seen;
  auto single = asSingleIndex(index);
  auto c = asCompoundIndex(index);
  for (auto& val : values) {
    std::string key;
    if (single) {
      key = mustEncodeIndexValue(val, single->Type());
    } else if (c) {
      auto enc = c->encodeCompoundComponentAt(0, val);
      key = enc ? *enc : FormatValue(val);
    } else {
      key = FormatValue(val);
    }
    if (seen.insert(key).second) keyed.emplace_back(std::move(key), std::move(val));
  }
  std::stable_sort(keyed.begin(), keyed.end(), [reverse](const auto& a, const auto& b) {
    return reverse ? a.first > b.first : a.first < b.first;
  });
  std::vector<scanSpec> out;
  for (const auto& kv : keyed) {
    ASSIGN_OR_RETURN(auto s, equalitySpec(index, kv.second, reverse));
    out.push_back(std::move(s));
  }
  return out;
}

base::Result<scanSpec> finderNextGen::prefixSpec(const IndexPtr& index, const std::string& text,
                                                 bool reverse) {
  if (auto single = asSingleIndex(index)) {
    ASSIGN_OR_RETURN(auto w, single->prefixRange(text));
    return windowSpec(index, std::move(w), reverse);
  }
  if (auto c = asCompoundIndex(index)) {
    ASSIGN_OR_RETURN(auto w,
                     c->keyRangeFor(List{}, Value(text), true, false, Value(text + kRangeEnd), true, false));
    return windowSpec(index, std::move(w), reverse);
  }
  if (auto vi = asVirtualIdIndex(index)) {
    return windowSpec(index, vi->docKeyRange(Value(text), true, false, Value(text + kRangeEnd), true, false),
                      reverse);
  }
  return base::Fail(NewError(fmt::format("index {} cannot serve a prefix scan", index->Name())));
}

base::Result<scanSpec> finderNextGen::existsSpec(const IndexPtr& index, bool exists, bool reverse) {
  if (auto single = asSingleIndex(index)) {
    // A list holding null has only a null entry and still exists, so the scan for present values
    // reads the null bucket too; the residual filter decides.
    if (exists) return windowSpec(index, single->fullRange(true), reverse);
    ASSIGN_OR_RETURN(auto w, single->equalityRange(Value()));
    return windowSpec(index, std::move(w), reverse);
  }
  if (auto c = asCompoundIndex(index)) {
    if (exists) {
      ASSIGN_OR_RETURN(auto w, c->existsRangeAfter(List{}));
      return windowSpec(index, std::move(w), reverse);
    }
    return windowSpec(index, c->nullRange(), reverse);
  }
  if (auto vi = asVirtualIdIndex(index)) {
    if (!exists) return emptySpec();
    return windowSpec(index, vi->docKeyRange(Value(), false, true, Value(), false, true), reverse);
  }
  return base::Fail(NewError(fmt::format("index {} cannot serve an exists scan", index->Name())));
}

base::Result<scanSpec> finderNextGen::rangeSpec(const IndexPtr& index, const MergedBounds& b, bool reverse) {
  // Exclusive bounds are read inclusively: values that differ can share a key (floats rounded
  // to six fractional digits), and the residual filter removes the bound's own bucket.
  if (auto single = asSingleIndex(index)) {
    // Null entries stay in: a list element null satisfies a range bounded by null.
    ASSIGN_OR_RETURN(auto w, single->keyRangeFor(b.low, true, b.low_open, b.high, true, b.high_open, true));
    return windowSpec(index, std::move(w), reverse);
  }
  if (auto c = asCompoundIndex(index)) {
    ASSIGN_OR_RETURN(auto w, c->keyRangeFor(List{}, b.low, true, b.low_open, b.high, true, b.high_open));
    return windowSpec(index, std::move(w), reverse);
  }
  if (auto vi = asVirtualIdIndex(index)) {
    return windowSpec(index, vi->docKeyRange(b.low, true, b.low_open, b.high, true, b.high_open), reverse);
  }
  return base::Fail(NewError(fmt::format("index {} cannot serve a range scan", index->Name())));
}

base::Result<std::pair<std::vector<scanSpec>, bool>> finderNextGen::conditionSpecs(
    const IndexPtr& index, const std::vector<IndexableCondition>& conds, bool reverse) {
  std::vector<scanSpec> specs;
  if (conds.empty()) {
    ASSIGN_OR_RETURN(auto s, fullSpec(index, reverse));
    specs.push_back(std::move(s));
    return std::make_pair(std::move(specs), true);
  }
  const IndexableCondition* driver = nullptr;
  int best = 0;
  std::vector<RangeCondition> ranges;
  // Range conditions on one field are not merged into one window while a list may sit in the
  // field: each may hold for another element ([13, 5] is >= 12 and <= 9), so the window of one
  // condition is read and the residual filter checks the others. A "$between" bounds one element
  // at both ends. Once the index knows no such list, every value meets all the conditions itself.
  // Only numeric bounds are merged: their keys order as the values do.
  bool merge = false;
  if (auto single = asSingleIndex(index)) {
    int n = 0;
    bool numeric = true;
    for (const auto& c : conds) {
      if (conditionRank(c.op) != 1) continue;
      ++n;
      if (c.op == "$between") {
        const List* l = c.value.get_if<List>();
        numeric = numeric && l && l->size() == 2 && IsNumberKind((*l)[0]) && IsNumberKind((*l)[1]);
      } else {
        numeric = numeric && IsNumberKind(c.value);
      }
    }
    merge = n >= 2 && numeric && !single->mayHoldMultiValueLists();
    scanReadsState_ = scanReadsState_ || (n >= 2 && numeric);
  }
  for (const auto& c : conds) {
    int r = conditionRank(c.op);
    if (r == 1 && merge) {
      ranges.push_back(RangeCondition{c.op, c.value});
    } else if (r == 1 && (ranges.empty() || (c.op == "$between" && ranges[0].op != "$between"))) {
      ranges.assign(1, RangeCondition{c.op, c.value});
    }
    if (r > best) {
      best = r;
      driver = &c;
    }
  }
  if (!driver) return base::Fail(NewError(fmt::format("no indexable condition on field {}", index->Field())));
  bool exact = true;
  size_t handled = 1;
  if (driver->op == "$eq" || driver->op == "$contains") {
    ASSIGN_OR_RETURN(auto s, equalitySpec(index, driver->value, reverse));
    if (driver->op == "$contains") s.exact = false;
    specs.push_back(std::move(s));
  } else if (driver->op == "$in") {
    ASSIGN_OR_RETURN(specs, inSpecs(index, driver->value, reverse));
  } else if (driver->op == "$exists") {
    ASSIGN_OR_RETURN(auto s, existsSpec(index, !driver->negated, reverse));
    specs.push_back(std::move(s));
  } else if (driver->op == "$starts_with") {
    // The evaluator reads a needle that is no text by its text form (12 finds "123"), so the
    // window is the same text's prefix.
    std::string text;
    if (const auto* str = driver->value.get_if<std::string>()) {
      text = *str;
    } else if (const auto* b = driver->value.get_if<Bytes>()) {
      text = b->data;
    } else {
      text = FormatValue(driver->value);
    }
    ASSIGN_OR_RETURN(auto s, prefixSpec(index, text, reverse));
    specs.push_back(std::move(s));
  } else {
    ASSIGN_OR_RETURN(auto s, rangeSpec(index, mergeRangeBounds(ranges), reverse));
    specs.push_back(std::move(s));
    handled = 0;
    for (const auto& c : conds) handled += conditionRank(c.op) == 1 ? 1 : 0;
  }
  exact = handled == conds.size();
  for (const auto& s : specs) exact = exact && s.exact;
  return std::make_pair(std::move(specs), exact);
}

base::Result<finderNextGen::IdSet> finderNextGen::readIntersectionSet(int64_t readCap,
                                                                      const IndexableCondition& cond,
                                                                      const IndexPtr& index) {
  ASSIGN_OR_RETURN(auto specs, conditionSpecs(index, {cond}, false));
  IdSet out;
  out.ids.reserve(64);
  int64_t total = 0;
  for (auto& spec : specs.first) {
    ASSIGN_OR_RETURN(openedCursor opened, spec.open(readCap - total + 1));
    const IndexCursorPtr& cur = opened.cursor;
    while (cur->HasMore()) {
      auto batch = cur->Next(batchSize());
      if (!batch) {
        (void)cur->Close();
        return base::Fail(batch.error());
      }
      if (batch->empty()) break;
      intersectionEntries_ += static_cast<int64_t>(batch->size());
      total += static_cast<int64_t>(batch->size());
      if (total > readCap) {
        (void)cur->Close();
        out.ids.clear();
        out.within = false;
        return out;
      }
      for (auto& id : *batch) out.ids.insert(std::move(id));
    }
    (void)cur->Close();
  }
  return out;
}

base::Status finderNextGen::applyIntersection(const QueryPlan& plan, scanPlan& sp, bool exact) {
  if (plan.intersect.empty() || !plan.nq) return base::Ok();
  sp.readsState = true;
  int64_t readCap = hardLimit();
  GuaranteedSet guaranteed = plan.guaranteed;
  for (const auto& leaf : plan.intersect) {
    ASSIGN_OR_RETURN(auto set, readIntersectionSet(readCap, leaf.cond, leaf.index));
    if (set.within) {
      if (set.ids.empty()) sp.empty = true;
      sp.filters.push_back(std::move(set.ids));
      if (leaf.guarantees) guaranteed.insert(leaf.expr);
    } else {
      planWarnings_.push_back(
          fmt::format("the bucket of index '{}' for the condition on field '{}' holds more than the read cap "
                      "of {} entries and "
                      "was not intersected; the condition is evaluated by the residual filter",
                      leaf.index->Name(), leaf.cond.field, readCap));
    }
  }
  sp.residual = exact ? residualTree(*plan.nq, plan.condTree, &guaranteed) : plan.condTree;
  return base::Ok();
}

base::Result<scanPlan> finderNextGen::buildScanPlan(const QueryPlan& plan) {
  if (!plan.primaryIndex)
    return base::Fail(NewError(fmt::format("strategy {} needs an index", plan.strategy)));
  bool reverse = plan.reverse();
  scanPlan sp;
  scanReadsState_ = false;
  sp.residual = plan.postScanConditionTree;
  sp.dedup = true;
  bool exact = true;
  if (plan.strategy == kSortIndexScan) {
    ASSIGN_OR_RETURN(auto s, fullSpec(plan.primaryIndex, reverse));
    sp.specs.push_back(std::move(s));
    sp.resumable = true;
  } else if (plan.strategy == kCompoundIndexScan) {
    auto c = asCompoundIndex(plan.primaryIndex);
    if (!c) return base::Fail(NewError("compound index scan requires a compound index"));
    // The suffix window comes from one range condition, as in conditionSpecs.
    std::vector<RangeCondition> one;
    for (const auto& cond : plan.indexConditions) {
      if (isRangeOp(cond.op) && (one.empty() || (cond.op == "$between" && one[0].op != "$between"))) {
        one.assign(1, RangeCondition{cond.op, cond.value});
      }
    }
    MergedBounds b = mergeRangeBounds(one);
    base::Result<KeyWindow> w =
        plan.compoundSuffixExists
            ? c->existsRangeAfter(plan.compoundPrefixValues)
            : c->keyRangeFor(plan.compoundPrefixValues, b.low, true, b.low_open, b.high, true, b.high_open);
    if (!w) return base::Fail(w.error());
    ASSIGN_OR_RETURN(auto s, windowSpec(plan.primaryIndex, std::move(*w), reverse));
    sp.specs.push_back(std::move(s));
    sp.resumable = true;
  } else if (plan.strategy == kOrMultiScan) {
    for (const auto& cond : plan.indexConditions) {
      auto it = ix_.indexMap.find(cond.field);
      if (it == ix_.indexMap.end()) {
        return base::Fail(NewError(fmt::format("no index on field {} for an OR term", cond.field)));
      }
      ASSIGN_OR_RETURN(auto specs, conditionSpecs(it->second, {cond}, false));
      for (auto& s : specs.first) sp.specs.push_back(std::move(s));
    }
    sp.resumable = false;
  } else {
    ASSIGN_OR_RETURN(auto specs, conditionSpecs(plan.primaryIndex, plan.indexConditions, reverse));
    exact = specs.second;
    sp.specs = std::move(specs.first);
    if (!exact) sp.residual = qb_.GetConditionTree().get();
    sp.resumable = sp.specs.size() == 1 && exact;
  }
  RETURN_IF_ERROR(applyIntersection(plan, sp, exact));
  if (runTree_) sp.residual = runTree_;
  sp.readsState = sp.readsState || scanReadsState_;
  // The body members the filter and the resume check read.
  std::vector<std::string> residualKeys = runKeys_;
  if (sp.residual && sp.residual != runTree_) collectTopLevelKeys(sp.residual, residualKeys);
  for (auto& spec : sp.specs) {
    spec.readKeys = residualKeys;
    for (const auto& f : spec.fields) {
      std::string top = f.substr(0, f.find('.'));
      if (std::find(spec.readKeys.begin(), spec.readKeys.end(), top) == spec.readKeys.end())
        spec.readKeys.push_back(std::move(top));
    }
  }
  return sp;
}

bool finderNextGen::coveredByEarlierPage(const scanSpec& spec, const DocumentMap& doc,
                                         const std::string& id) const {
  if (!spec.entryKeys) return false;
  auto keys = spec.entryKeys(id, doc);
  if (keys.size() < 2) return false;
  const std::string* first = nullptr;
  for (const auto& k : keys) {
    if (spec.hasWindow && (k < spec.window.lower || k >= spec.window.upper)) continue;
    if (!first || (resumeReverse_ ? k > *first : k < *first)) first = &k;
  }
  if (!first) return false;
  return resumeReverse_ ? *first >= resumeKey_ : *first <= resumeKey_;
}

base::Result<scanHits> finderNextGen::scanCursor(const base::ContextPtr& ctx, const scanPlan& sp,
                                                 int64_t skip, int64_t window, int64_t readCap) {
  scanHits hits;
  hits.ranked = ranked_;
  // Room for the usual small result; each growth past it moves all three lists.
  if (!hits.ranked) hits.reserve(window > 0 && window < 64 ? static_cast<size_t>(window) : 64);
  seenIDs seen;
  int64_t batch = batchSize();
  int step = static_cast<int>(skip + window > 0 && skip + window < batch ? skip + window : batch);
  resumable_ = sp.resumable;
  if (sp.empty) return hits;
  std::optional<CompiledCondition> local;
  const CompiledCondition& residual = filterFor(sp.residual, local);
  // A batch's picked entries, the keys of their records (views into keyText) and the documents
  // of those that match, kept across batches for their room.
  std::vector<size_t> picked;
  std::string keyText;
  std::vector<std::string_view> docKeys;
  std::vector<documentPtr> got;
  // The members the filter reads of the record at hand.
  static const DocumentMap kNoMembers;
  const DocumentMap* members = &kNoMembers;
  int64_t matched = 0, read = 0;
  bool full = false;
  for (const auto& spec : sp.specs) {
    bool needMap = sp.residual != nullptr || (!resumeKey_.empty() && spec.entryKeys);
    const std::vector<std::string>& keys = spec.readKeys;
    int64_t limit = 0;
    if (readCap > 0) {
      limit = readCap - read;
      if (limit <= 0) break;
    }
    ASSIGN_OR_RETURN(openedCursor opened, spec.open(limit));
    const IndexCursorPtr& cur = opened.cursor;
    KeyedIndexCursor* keyed = opened.keyed;
    if (!resumeKey_.empty()) {
      if (keyed) {
        keyed->SetAfterKey(resumeKey_);
      } else {
        resumable_ = false;
      }
    }
    while (!full && cur->HasMore()) {
      KeyedIndexCursor::Batch b;
      if (keyed) {
        auto r = keyed->NextKeys(step);
        if (!r) {
          (void)cur->Close();
          return base::Fail(r.error());
        }
        b = std::move(*r);
      } else {
        auto r = cur->Next(step);
        if (!r) {
          (void)cur->Close();
          return base::Fail(r.error());
        }
        b.ids = std::move(*r);
      }
      if (b.ids.empty()) break;
      if (!b.keys.empty()) lastReadKey_ = b.keys.back();
      documentsScanned_ += static_cast<int64_t>(b.ids.size());
      read += static_cast<int64_t>(b.ids.size());
      // The entries whose documents are read: the first reading of each id, in every id set.
      picked.clear();
      for (size_t i = 0; i < b.ids.size(); ++i) {
        const std::string& id = b.ids[i];
        if (sp.dedup && !seen.insert(id)) continue;
        bool inAll = true;
        for (const auto& f : sp.filters) inAll = inAll && f.contains(id);
        if (inAll) picked.push_back(i);
      }
      if (picked.empty()) continue;
      // Their records in one read. One pass over a record where the engine keeps it reads the
      // members the filter needs and takes the body alone; a record this finder's previous run
      // read unchanged is not read again. The documents that pass the filter wait in got.
      keyText.clear();
      for (size_t i : picked) keyText.append(docPrefix_).append(b.ids[i]);
      docKeys.clear();
      for (size_t j = 0, at = 0; j < picked.size(); ++j) {
        const size_t len = docPrefix_.size() + b.ids[picked[j]].size();
        docKeys.emplace_back(keyText.data() + at, len);
        at += len;
      }
      got.assign(picked.size(), nullptr);
      // Runs inside the engine's read (a cache shard's lock held): it decodes and filters, and
      // never calls the engine.
      auto take = [&](size_t j, std::string_view stored) {
        auto d = memo_.read(docKeys[j], stored, needMap ? &keys : nullptr, &members);
        if (!d || (*d)->Expired()) return;  // a record the reader refuses is no match
        // The run's own filter lives as long as its plan, so its verdicts are kept with the
        // records; a filter made for this scan alone is evaluated every time.
        if (sp.residual &&
            !(&residual == runFilter_ ? memo_.lastMatches(residual) : residual.Matches(*members)))
          return;
        const std::string& id = b.ids[picked[j]];
        if (!resumeKey_.empty() && spec.entryKeys && coveredByEarlierPage(spec, *members, id)) return;
        got[j] = std::move(*d);
      };
      const base::Status viewed = env_.engine->ViewMany(ctx, docKeys, take);
      if (ctx->Done()) {
        (void)cur->Close();
        return base::Fail(ctx->Err());
      }
      if (!viewed) {
        (void)cur->Close();
        return base::Fail(viewed.error());
      }
      for (size_t j = 0; j < picked.size(); ++j) {
        if (!got[j]) continue;
        if (matched < skip) {
          ++matched;
          continue;
        }
        const size_t i = picked[j];
        hits.add(std::move(b.ids[i]), i < b.keys.size() ? std::move(b.keys[i]) : std::string(),
                 std::move(got[j]));
        ++matched;
        if (window > 0 && static_cast<int64_t>(hits.size()) >= window) {
          full = true;
          break;
        }
      }
    }
    (void)cur->Close();
    if (full) return hits;
  }
  if (readCap > 0 && read >= readCap) readCapHit_ = true;
  return hits;
}

base::Result<scanHits> finderNextGen::executeScanPlan(const base::ContextPtr& ctx, const QueryPlan& plan,
                                                      int64_t skip, int64_t window) {
  // A ranked scan reads every match: it keeps no more than it may return whatever it reads.
  const int64_t readCap = ranked_ != nullptr ? 0 : probeExtra_ + hardLimit();
  // A prepared query keeps its scan plan unless the plan was made from the store's state.
  if (planned_ && planned_->plan.get() == &plan) {
    if (!planned_->scan) {
      ASSIGN_OR_RETURN(auto sp, buildScanPlan(plan));
      if (sp.readsState) return scanCursor(ctx, sp, skip, window, readCap);
      planned_->scan = std::move(sp);
    }
    return scanCursor(ctx, *planned_->scan, skip, window, readCap);
  }
  ASSIGN_OR_RETURN(auto sp, buildScanPlan(plan));
  return scanCursor(ctx, sp, skip, window, readCap);
}

}  // namespace ostrel::db::query
