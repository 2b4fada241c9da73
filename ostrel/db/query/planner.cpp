/*
 * Turns a normalised filter and a sort into one query plan: an index scan, a document key scan or
 * a full scan, plus the filter still to run on the documents found. plannerIndexes first sorts the
 * indexes into lookup tables and caches them. createQueryPlan then collects the required leaves,
 * builds candidate plans as copies of one base plan, and picks by a fixed order of preference,
 * using scores only between candidates of the same kind. Each candidate records in its guaranteed
 * set the conditions its scan already proves, and residualTree gets that set to work out the
 * remaining filter. Order matters, because warnings added to the base reach only the plans copied
 * from it afterwards.
 */
#include "ostrel/db/query/planner.h"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <unordered_map>

#include "base/quote.h"
#include "ostrel/db/compare.h"
#include "ostrel/db/index/id_index.h"
#include "ostrel/db/index/index_ranges.h"
#include "ostrel/errors.h"

namespace ostrel::db::query {

using index::MergedBounds;
using index::RangeCondition;
using index::asCompoundIndex;
using index::compoundIndex;
using index::mergeRangeBounds;

bool isRangeOp(std::string_view op) {
  return op == "$gt" || op == "$gte" || op == "$lt" || op == "$lte" || op == "$between";
}

// Both forms of "$exists" look up the same value, true, and differ only in the negated flag. So
// "$exists" false becomes value true with negated set, and code reading the result must check the
// flag as well as the value.
IndexableCondition indexableForm(const normalizedCondition& c) {
  IndexableCondition out{c.field, c.op, c.value, false};
  if (c.op == "$exists") {
    out.value = Value(true);
    out.negated = !c.exists;
  }
  return out;
}

// Tells whether a single-field index may be asked for this leaf. An "$eq" against a non-empty list
// is turned down and stays in the residual filter, while an "$eq" against an empty list is
// accepted.
bool indexableLeaf(const normalizedCondition& c) {
  static constexpr std::string_view ops[] = {"$eq", "$gt",     "$gte",     "$lt",       "$lte",
                                             "$in", "$exists", "$between", "$contains", "$starts_with"};
  if (std::find(std::begin(ops), std::end(ops), std::string_view(c.op)) == std::end(ops)) return false;
  if (c.op == "$eq") {
    const List* l = extractSliceValues(c.value);
    if (l != nullptr && !l->empty()) return false;
  }
  return true;
}

// A value that is not a list counts as one, and an empty list counts as zero. Callers therefore
// test for "not 1" or "more than 1" depending on whether the empty case matters to them.
size_t inValueCount(const Value& v) {
  if (const List* l = extractSliceValues(v)) return l->size();
  return 1;
}

std::string describePlan(const QueryPlan* plan) {
  if (plan == nullptr) return "";
  if (!plan->primaryIndex) return plan->strategy;
  return fmt::format("{} on index '{}'", plan->strategy, plan->primaryIndex->Name());
}

// Builds the lookup tables in two passes. The first finds the unsafe indexes and fills the
// per-field maps; the second collects the compound indexes that can be planned with, which needs
// the unsafe set of the first.
plannerIndexes plannerIndexes::Gather(std::vector<IndexPtr> all) {
  plannerIndexes ix;
  ix.allIndices = std::move(all);
  ix.textFields = textFieldsOf(ix.allIndices);
  if (!ix.textFields.empty()) ix.sharedTextFields = std::make_shared<const TextFieldSet>(ix.textFields);
  ix.compoundOf.reserve(ix.allIndices.size());
  for (const auto& idx : ix.allIndices) {
    auto* c = asCompoundIndex(idx.get());
    // compoundOf runs parallel to allIndices, so an entry is pushed even for a null index or one
    // that is not compound. Skipping one would shift every later lookup by position.
    ix.compoundOf.push_back(c);
    if (!idx) continue;
    if (idx->Type() != IndexType::Text) {
      // A non-text index that covers a field which also has a text index is marked unsafe. For a
      // compound index one such field anywhere in it is enough. Unsafe indexes stay in allIndices,
      // so they can still be found by name, but are left out of indexMap and compounds.
      bool clash = ix.textFields.contains(idx->Field());
      if (c) {
        for (const auto& f : c->Fields()) clash = clash || ix.textFields.contains(f.Field);
      }
      if (clash) ix.unsafe.insert(idx.get());
    }
    if (c) {
      for (const auto& f : c->Fields()) ix.compoundByField[f.Field].push_back(c);
      // A compound index may stand in as a single-field index on its leading field, but only if
      // nothing holds that field yet and its version is above 2. A plain index assigns the slot
      // unconditionally further down, so it wins whichever of the two comes first in the list.
      if (!ix.unsafe.contains(idx.get()) && !ix.indexMap.contains(c->Field()) && c->version() > 2) {
        ix.indexMap[c->Field()] = idx;
      }
    } else if (!ix.unsafe.contains(idx.get())) {
      ix.indexMap[idx->Field()] = idx;
    }
  }
  for (size_t i = 0; i < ix.allIndices.size(); ++i) {
    compoundIndex* c = ix.compoundOf[i];
    if (c && !ix.unsafe.contains(ix.allIndices[i].get()))
      ix.compounds.push_back(compoundEntry{ix.allIndices[i], c, c->Fields()});
  }
  return ix;
}

// The linear search answers from the views cast in Gather. The cast at the end serves an index
// that is not in this set.
compoundIndex* plannerIndexes::compound(const Index* idx) const {
  if (idx == nullptr) return nullptr;
  for (size_t i = 0; i < allIndices.size(); ++i) {
    if (allIndices[i].get() == idx) return compoundOf[i];
  }
  return asCompoundIndex(const_cast<Index*>(idx));
}

// Returns the tables for this list of indexes, reusing a set built earlier when the same index
// objects come in the same order with unchanged compound versions. The lock is held while
// gathering too, so concurrent callers with the same new list build it once.
std::shared_ptr<const plannerIndexes> plannerIndexes::Shared(std::vector<IndexPtr> all) {
  struct Kept {
    std::vector<int> versions;
    std::shared_ptr<const plannerIndexes> ix;
  };
  static std::mutex mu;
  static std::deque<Kept> kept;  // the most recent first
  // The same index objects have the same compound views, so a kept entry's views give the
  // versions to compare without casting again.
  auto sameVersions = [](const Kept& k) {
    for (size_t i = 0; i < k.versions.size(); ++i) {
      const compoundIndex* c = k.ix->compoundOf[i];
      if ((c ? c->version() : 0) != k.versions[i]) return false;
    }
    return true;
  };
  std::lock_guard lock(mu);
  for (const auto& k : kept) {
    // The list comparison must come first: it proves that both lists have equal length and hold
    // the same objects, which is what lets sameVersions index compoundOf by the position of each
    // version.
    if (k.ix->allIndices == all && sameVersions(k)) return k.ix;
  }
  // Read before gathering: an index rebuilt meanwhile then fails the comparison next time.
  std::vector<int> versions;
  versions.reserve(all.size());
  for (const auto& idx : all) {
    auto* c = asCompoundIndex(idx.get());
    versions.push_back(c ? c->version() : 0);
  }
  auto ix = std::make_shared<const plannerIndexes>(Gather(std::move(all)));
  kept.push_front(Kept{std::move(versions), ix});
  // A hit does not move its entry to the front, so the entry dropped is the one gathered longest
  // ago, not the one least recently used. Plans being made from a dropped set keep it alive
  // through their own shared pointer.
  if (kept.size() > 16) kept.pop_back();
  return ix;
}

namespace {

std::string standingInWarning(const Index& c) {
  return fmt::format(
      "compound index '{}' is standing in as a single field index on its leading field '{}'; a single field "
      "index on "
      "'{}' would serve this query directly",
      c.Name(), c.Field(), c.Field());
}

// Ranks how narrow a scan each operator is expected to give, higher being better. The -1 for other
// operators equals the starting value of best in chooseDriver, so such a leaf is never chosen.
int baseRank(std::string_view op) {
  if (op == "$eq") return 60;
  if (op == "$contains") return 50;
  if (op == "$in") return 40;
  if (op == "$starts_with") return 30;
  if (isRangeOp(op)) return 20;
  if (op == "$exists") return 10;
  return -1;
}

// Reduces the range leaves of one field to a single low and a single high bound. Leaves with other
// operators are ignored, so callers need not filter them out first.
MergedBounds MergeLeaves(const std::vector<const normalizedCondition*>& leaves) {
  std::vector<RangeCondition> rc;
  for (const auto* l : leaves) {
    if (isRangeOp(l->op)) rc.push_back(RangeCondition{l->op, l->value});
  }
  return mergeRangeBounds(rc);
}

// The leaf that decides how an index is scanned, and the set of leaves that scan takes in. A null
// driver means no leaf has a ranked operator, and driverRank must not be called with it.
struct Driver {
  const normalizedCondition* driver = nullptr;
  std::vector<const normalizedCondition*> set;
};

Driver chooseDriver(const std::vector<const normalizedCondition*>& leaves) {
  Driver d;
  int best = -1;
  for (const auto* l : leaves) {
    int r = baseRank(l->op);
    // The strict comparison keeps the earlier leaf when two rank alike, so the plan follows the
    // order of the conditions in the query.
    if (r > best) {
      best = r;
      d.driver = l;
    }
  }
  if (!d.driver) return d;
  // A range driver takes every range leaf on the field, since they merge into one window: above 5
  // and below 10 become a single scan. Any other driver goes alone, and the remaining leaves are
  // left to intersection or the residual filter.
  if (isRangeOp(d.driver->op)) {
    for (const auto* l : leaves) {
      if (isRangeOp(l->op)) d.set.push_back(l);
    }
  } else {
    d.set.push_back(d.driver);
  }
  return d;
}

// Refines baseRank by the values. A range closed at both ends gets 25 instead of 20.
int driverRank(const Driver& d) {
  int r = baseRank(d.driver->op);
  if (isRangeOp(d.driver->op)) {
    auto m = MergeLeaves(d.set);
    if (!m.low_open && !m.high_open) r += 5;
  } else if (d.driver->op == "$in") {
    size_t n = inValueCount(d.driver->value);
    // Longer "$in" lists rank lower but stay above "$starts_with" at 30: 3 values give 37, while 9
    // or more give 31. Capping the count at 40 before the cast keeps a huge list from overflowing
    // the int.
    if (n > 1) r = std::max<int>(31, 40 - static_cast<int>(std::min<size_t>(n, 40)));
  }
  return r;
}

// The parts joined, with room for `extra` more bytes (an explanation grows by a clause or two).
std::string Concat(std::initializer_list<std::string_view> parts, size_t extra = 0) {
  size_t n = extra;
  for (auto p : parts) n += p.size();
  std::string out;
  out.reserve(n);
  for (auto p : parts) out += p;
  return out;
}

std::string JoinQuoted(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += i + 1 == names.size() ? " and " : ", ";
    out += "'" + names[i] + "'";
  }
  return out;
}

}  // namespace

IndexPtr queryPlanner::mapped(const std::string& field) const {
  auto it = ix_.indexMap.find(field);
  return it == ix_.indexMap.end() ? nullptr : it->second;
}

// Finds the longest non-empty "_id" prefix that every match must have, descending only through
// "$and" groups that are not negated. With required prefixes "ab" and "abc" it returns "abc", the
// narrower scan. A prefix under an "$or" or a negation is passed over, because documents without
// it could still match.
std::optional<std::string> queryPlanner::extractIDStartsWithPrefixFromRequiredGroup(
    const ConditionGroup* group) {
  if (group == nullptr || group->GetOperator() != "$and" || IsNegatedGroup(*group)) return std::nullopt;
  std::optional<std::string> best;
  for (const auto& m : group->GetConditions()) {
    std::optional<std::string> offer;
    if (const auto* e = std::get_if<std::shared_ptr<ConditionExpression>>(&m); e && *e) {
      if (!IsNegatedLeaf(**e) && (*e)->GetField() == "_id" && (*e)->GetOperator() == "$starts_with") {
        Value v = (*e)->GetValue();
        if (const auto* s = v.get_if<std::string>(); s && !s->empty()) offer = *s;
      }
    } else if (const auto* g = std::get_if<std::shared_ptr<ConditionGroup>>(&m); g && *g) {
      offer = extractIDStartsWithPrefixFromRequiredGroup(g->get());
    }
    if (offer && (!best || offer->size() > best->size())) best = offer;
  }
  return best;
}

// Warns once per field, however many conditions name it, and only where no index is mapped to the
// field. The warning names the first compound index listed for it.
void queryPlanner::noteNonLeadingCompoundFields(QueryPlan& plan,
                                                const std::vector<IndexableCondition>& conds) const {
  std::set<std::string> seen;
  for (const auto& c : conds) {
    if (!seen.insert(c.field).second) continue;
    if (ix_.indexMap.contains(c.field)) continue;
    auto it = ix_.compoundByField.find(c.field);
    if (it == ix_.compoundByField.end() || it->second.empty()) continue;
    plan.warnings.push_back(
        fmt::format("field '{}' is covered only by compound index '{}' as a non leading field, which the "
                    "planner cannot use for "
                    "this query; declare a single field index on '{}' or put it first in the compound index",
                    c.field, it->second[0]->Name(), c.field));
  }
}

void queryPlanner::noteNonLeadingCompoundSort(QueryPlan& plan, const std::string& field) const {
  auto it = ix_.compoundByField.find(field);
  if (it == ix_.compoundByField.end() || it->second.empty()) return;
  plan.warnings.push_back(
      fmt::format("sort field '{}' is covered only by compound index '{}' as a non leading field, which "
                  "cannot serve the sort; "
                  "the results are sorted in memory after a full scan",
                  field, it->second[0]->Name()));
}

// Adds further index lookups that narrow the primary scan. Call it once guaranteed,
// postScanConditionTree and the explanation are set, because it reads the first, may replace the
// second and appends to the third. When nothing can be intersected, the caller's residual filter
// stands.
void queryPlanner::attachIntersection(QueryPlan& plan, const std::shared_ptr<const normalizedQuery>& nq,
                                      const ConditionGroup* tree, const Leaves& required,
                                      const GuaranteedSet& covered) {
  // The leaves point into the normalised query, so the plan shares ownership of it. The condition
  // tree is passed as a raw pointer and stays owned by the caller.
  plan.nq = nq;
  plan.condTree = tree;
  if (required.size() <= covered.size()) return;
  for (const auto* l : required) {
    if (covered.contains(l->expr) || !indexableLeaf(*l)) continue;
    // Only operators answered by a limited number of bucket lookups qualify, so an "$in" with 33
    // values is left to the residual filter, as are ranges.
    bool op_ok = l->op == "$eq" || l->op == "$contains" || (l->op == "$in" && inValueCount(l->value) <= 32);
    if (!op_ok) continue;
    IndexPtr idx = mapped(l->field);
    if (!idx) continue;
    // A "$contains" lookup narrows the candidates without proving the match, so it is marked as
    // not guaranteeing its condition and the residual filter tests it again.
    plan.intersect.push_back(intersectLeaf{indexableForm(*l), l->expr, idx, l->op != "$contains"});
  }
  if (plan.intersect.empty()) return;
  // Works on a copy, so plan.guaranteed keeps describing what the primary scan alone proves, while
  // the residual filter also leaves out what the intersections prove.
  GuaranteedSet g = plan.guaranteed;
  std::vector<std::string> names;
  for (const auto& il : plan.intersect) {
    if (il.guarantees) g.insert(il.expr);
    if (std::find(names.begin(), names.end(), il.cond.field) == names.end()) names.push_back(il.cond.field);
  }
  plan.postScanConditionTree = residualTree(*nq, tree, &g);
  plan.explanation += ", intersected with the index buckets of " + JoinQuoted(names);
}

namespace {

// How far a compound index's fields are served by the required leaves: an equality prefix, then
// an optional range or "exists" on the next field.
struct compoundMatch {
  size_t prefixLength = 0;
  List prefix;
  std::vector<IndexableCondition> conds;
  GuaranteedSet guaranteed;
  scanBound lo, hi;
  bool suffixExists = false;
  bool bounded() const { return !lo.open || !hi.open || suffixExists; }
};

// The required leaves on one field, in their order (a query has few).
std::vector<const normalizedCondition*> leavesOn(const std::vector<const normalizedCondition*>& required,
                                                 const std::string& field) {
  std::vector<const normalizedCondition*> out;
  for (const auto* l : required) {
    if (l->field == field) out.push_back(l);
  }
  return out;
}

// The equality that fixes one component: "$eq" with a value that is not a non-empty list, or
// "$exists" false (the compound null marker); none when the field has neither.
const normalizedCondition* prefixEquality(const std::vector<const normalizedCondition*>& leaves, Value& v) {
  for (const auto* l : leaves) {
    if (l->op == "$eq") {
      const List* lv = extractSliceValues(l->value);
      if (lv && !lv->empty()) continue;
      v = l->value;
      return l;
    }
    if (l->op == "$exists" && !l->exists) {
      v = Value();
      return l;
    }
  }
  return nullptr;
}

// Walks the index fields in order and stops at the first without an equality, as a gap ends the
// usable prefix. For an index on a, b, c and the query a = 1, c = 3, the length is 1 and the
// condition on c is not used here.
void matchEqualityPrefix(const std::vector<IndexField>& fields,
                         const std::vector<const normalizedCondition*>& required, compoundMatch& m) {
  for (; m.prefixLength < fields.size(); ++m.prefixLength) {
    Value v;
    const normalizedCondition* eq = prefixEquality(leavesOn(required, fields[m.prefixLength].Field), v);
    if (!eq) return;
    m.guaranteed.insert(eq->expr);
    m.prefix.push_back(std::move(v));
    m.conds.push_back(indexableForm(*eq));
  }
}

void matchSuffix(const IndexField& field, const std::vector<const normalizedCondition*>& required,
                 compoundMatch& m) {
  std::vector<const normalizedCondition*> ranges;
  const normalizedCondition* exists = nullptr;
  for (const auto* l : leavesOn(required, field.Field)) {
    if (isRangeOp(l->op)) {
      ranges.push_back(l);
    } else if (!exists && l->op == "$exists" && l->exists) {
      exists = l;
    }
  }
  // Ranges take priority over "$exists". If the field has both, the "$exists" leaf is not added to
  // guaranteed and so remains in the residual filter.
  if (!ranges.empty()) {
    auto merged = MergeLeaves(ranges);
    m.lo = scanBound{merged.low, merged.low_inclusive, merged.low_open};
    m.hi = scanBound{merged.high, merged.high_inclusive, merged.high_open};
    // A descending component's complemented bytes misorder values whose encodings extend one
    // another (40 and 49), so its window is wider than the range and the range stays in the
    // residual filter.
    const bool desc = field.Order == SortOrder::Descending;
    for (const auto* l : ranges) {
      if (!desc) m.guaranteed.insert(l->expr);
      m.conds.push_back(indexableForm(*l));
    }
  } else if (exists) {
    m.guaranteed.insert(exists->expr);
    m.conds.push_back(indexableForm(*exists));
    m.suffixExists = true;
  }
}

struct compoundOrder {
  bool sorted = false;
  bool reverse = false;
};

// Whether the fields after the prefix deliver the sort, forwards or backwards.
compoundOrder compoundSortOrder(const std::vector<IndexField>& fields, size_t k,
                                const std::vector<SortField>& sort) {
  // The sort must name the fields directly after the prefix. With an index on a, b, c and a fixed
  // by equality, sorting by b then c runs forwards, and both descending runs in reverse. b
  // ascending with c descending fits neither direction.
  if (sort.empty() || fields.size() < k + sort.size()) return {};
  bool allSame = true, allOpposite = true;
  for (size_t i = 0; i < sort.size(); ++i) {
    const auto& f = fields[k + i];
    // Nor does a descending component deliver value order (see matchSuffix).
    if (sort[i].Field != f.Field || f.Order == SortOrder::Descending) return {};
    if (sort[i].Order == SortOrder::Descending) {
      allSame = false;
    } else {
      allOpposite = false;
    }
  }
  return {allSame || allOpposite, !allSame && allOpposite};
}

// An index of an older layout has sparse entries and serves full prefix equalities only.
bool refusedAsSparse(QueryPlan& base, const compoundIndex& c, size_t k, size_t fields) {
  // A refused index adds its warning to the base, not to a candidate, so that plans copied from
  // the base later still tell the user why the index was passed over.
  if (c.version() >= 3 || k >= fields) return false;
  std::string w = fmt::format(
      "compound index '{}' has sparse entries (metadata version {}) and is limited to full prefix equality "
      "plans until it is rebuilt (the database rebuilds it on its next writable open, or call "
      "RebuildIndices)",
      c.Name(), c.version());
  if (std::find(base.warnings.begin(), base.warnings.end(), w) == base.warnings.end())
    base.warnings.push_back(w);
  return true;
}

}  // namespace

// Builds the plan for one compound index, or nothing when its leading field has no equality. An
// index chosen by the user skips the test for a weak match but not the test for sparse entries.
std::optional<queryPlanner::Candidate> queryPlanner::compoundCandidate(
    QueryPlan& base, const ConditionGroup* tree, const std::shared_ptr<const normalizedQuery>& nq,
    const Leaves& required, const plannerIndexes::compoundEntry& entry, bool forced,
    const std::vector<SortField>& sort) {
  const auto& fields = entry.fields;
  compoundMatch m;
  matchEqualityPrefix(fields, required, m);
  const size_t k = m.prefixLength;
  if (k == 0) return std::nullopt;
  if (k < fields.size()) matchSuffix(fields[k], required, m);
  const bool bounded = m.bounded();
  const compoundOrder order = compoundSortOrder(fields, k, sort);
  // A weak match (one equality, nothing else) gives way to a single-field index on the same field.
  const bool strong = k >= 2 || bounded || order.sorted;
  if (!strong && !forced) {
    IndexPtr lead = mapped(fields[0].Field);
    // Gives way only when the mapped index is a plain one. If the mapped index is itself compound,
    // standing in for a single-field index, the candidate is kept.
    if (lead && !ix_.compound(lead.get())) return std::nullopt;
  }
  const compoundIndex& c = *entry.compound;
  if (refusedAsSparse(base, c, k, fields.size())) return std::nullopt;

  auto plan = std::make_shared<QueryPlan>(base);
  plan->strategy = std::string(kCompoundIndexScan);
  plan->primaryIndex = entry.index;
  plan->compoundPrefixValues = std::move(m.prefix);
  plan->compoundRangeLo = m.lo;
  plan->compoundRangeHi = m.hi;
  if (!m.lo.open) plan->compoundRangeStart = m.lo.value;
  if (!m.hi.open) plan->compoundRangeEnd = m.hi.value;
  plan->compoundSuffixExists = m.suffixExists;
  plan->indexConditions = std::move(m.conds);
  plan->guaranteed = std::move(m.guaranteed);
  plan->postScanConditionTree = residualTree(*nq, tree, &plan->guaranteed);
  plan->resumable = true;
  plan->explanation = Concat(
      {"using compound index '", c.Name(), "' with ", std::to_string(k), " equality prefix fields"}, 48);
  // Must follow the residual filter set above, since an intersection replaces it with a smaller
  // one.
  attachIntersection(*plan, nq, tree, required, plan->guaranteed);
  if (m.suffixExists) {
    plan->explanation += " and an existing suffix field";
  } else if (bounded) {
    plan->explanation += " and a bounded suffix";
  }
  if (order.sorted) {
    plan->indexSorted = true;
    plan->explanation += " and index ordered sort";
    if (order.reverse) plan->indexScanDirection = "reverse";
  }
  if (!strong) plan->warnings.push_back(standingInWarning(c));
  // Each prefix field counts 100, a bounded suffix 10 and a delivered sort 500. One equality with
  // the sort delivered scores 600 and beats three equalities with a bounded suffix at 310.
  int score = 100 * static_cast<int>(k) + (bounded ? 10 : 0) + (order.sorted ? 500 : 0);
  return Candidate{plan, score, order.sorted, strong};
}

std::optional<queryPlanner::Candidate> queryPlanner::bestCompoundCandidate(
    QueryPlan& base, const ConditionGroup* tree, const std::shared_ptr<const normalizedQuery>& nq,
    const Leaves& required, const IndexPtr& forced, const std::vector<SortField>& sort) {
  if (required.empty()) return std::nullopt;
  std::vector<plannerIndexes::compoundEntry> forcedEntry;
  if (forced) {
    // A forced index gets an entry of its own instead of being looked up in compounds. A forced
    // index that is not compound leaves the list empty, so no candidate results.
    if (auto* fc = ix_.compound(forced.get())) {
      forcedEntry.push_back(plannerIndexes::compoundEntry{forced, fc, fc->Fields()});
    }
  }
  std::optional<Candidate> best;
  for (const auto& entry : forced ? forcedEntry : ix_.compounds) {
    auto cand = compoundCandidate(base, tree, nq, required, entry, forced != nullptr, sort);
    if (cand && (!best || cand->score > best->score)) best = std::move(cand);
  }
  return best;
}

// Plans a scan of one index from the leaves on its field. The required leaves on other fields are
// passed along only so that attachIntersection can use their indexes.
std::optional<queryPlanner::Candidate> queryPlanner::singleFieldCandidate(
    const QueryPlan& base, const ConditionGroup* tree, const std::shared_ptr<const normalizedQuery>& nq,
    const IndexPtr& index, const Leaves& leaves, const Leaves& required, const std::vector<SortField>& sort) {
  Driver d = chooseDriver(leaves);
  if (!d.driver) return std::nullopt;
  GuaranteedSet guaranteed;
  std::vector<IndexableCondition> conds;
  conds.reserve(d.set.size());
  for (const auto* l : d.set) {
    conds.push_back(indexableForm(*l));
    if (l->op != "$contains") guaranteed.insert(l->expr);
  }
  const std::string field = index->Field();
  bool sortMatch = sort.size() == 1 && sort[0].Field == field;
  auto plan = std::make_shared<QueryPlan>(base);
  plan->strategy = std::string(kIndexScan);
  plan->primaryIndex = index;
  plan->explanation = Concat({"using index '", index->Name(), "' on field '", field, "' with ",
                              std::to_string(conds.size()), " index conditions"},
                             16);
  plan->indexConditions = std::move(conds);
  plan->guaranteed = std::move(guaranteed);
  plan->postScanConditionTree = residualTree(*nq, tree, &plan->guaranteed);
  // A scan for an "$in" list is resumable only when the list holds exactly one value; an empty
  // list counts as not resumable too.
  plan->resumable = !(d.driver->op == "$in" && inValueCount(d.driver->value) != 1);
  // Covered differs from guaranteed by including "$contains": the scan already uses that leaf, so
  // it must not be intersected again, yet the residual filter still has to test it.
  GuaranteedSet covered;
  for (const auto* l : d.set) covered.insert(l->expr);
  attachIntersection(*plan, nq, tree, required, covered);
  if (sortMatch) {
    plan->strategy = std::string(kIndexScanSorted);
    plan->indexSorted = true;
    if (sort[0].Order == SortOrder::Descending) plan->indexScanDirection = "reverse";
    plan->explanation += " in sort order";
  }
  if (ix_.compound(index.get())) plan->warnings.push_back(standingInWarning(*index));
  // The 200 for a matching sort outweighs any operator rank, which is at most 60, so even a sorted
  // "$exists" at 210 beats an unsorted "$eq".
  return Candidate{plan, driverRank(d) + (sortMatch ? 200 : 0), sortMatch, false};
}

std::optional<queryPlanner::Candidate> queryPlanner::bestSingleFieldCandidate(
    const QueryPlan& base, const ConditionGroup* tree, const std::shared_ptr<const normalizedQuery>& nq,
    const Leaves& required, const std::vector<SortField>& sort) {
  // Each field's indexable leaves, fields in the order they first appear (a query has few).
  Leaves indexable;
  indexable.reserve(required.size());
  for (const auto* l : required) {
    if (indexableLeaf(*l)) indexable.push_back(l);
  }
  std::optional<Candidate> best;
  Leaves leaves;
  for (size_t i = 0; i < indexable.size(); ++i) {
    const std::string& f = indexable[i]->field;
    bool seen = false;
    for (size_t j = 0; j < i && !seen; ++j) seen = indexable[j]->field == f;
    if (seen) continue;
    IndexPtr idx = mapped(f);
    if (!idx) continue;
    leaves.clear();
    // Starting at i is enough, because i is the first leaf with this field. The leaves vector is
    // reused from one field to the next, so it has to be cleared first.
    for (size_t j = i; j < indexable.size(); ++j) {
      if (indexable[j]->field == f) leaves.push_back(indexable[j]);
    }
    auto c = singleFieldCandidate(base, tree, nq, idx, leaves, required, sort);
    if (c && (!best || c->score > best->score)) best = std::move(c);
  }
  return best;
}

// Walks the index on the sort field from end to end, so documents arrive in order and no sort is
// needed. Returns null for a sort on several fields, a field without a mapped index, or a
// descending leading component.
QueryPlanPtr queryPlanner::sortStreamPlan(const QueryPlan& base, const ConditionGroup* tree,
                                          const std::shared_ptr<const normalizedQuery>& nq,
                                          const Leaves& required, const std::vector<SortField>& sort) {
  if (sort.size() != 1) return nullptr;
  IndexPtr idx = mapped(sort[0].Field);
  if (!idx) return nullptr;
  auto plan = std::make_shared<QueryPlan>(base);
  plan->strategy = std::string(kSortIndexScan);
  plan->primaryIndex = idx;
  plan->indexSorted = true;
  SortOrder idxOrder = SortOrder::Ascending;
  compoundIndex* c = ix_.compound(idx.get());
  if (c && !c->Fields().empty()) idxOrder = c->Fields()[0].Order;
  // A descending component does not stream in value order (see bestCompoundCandidate).
  if (idxOrder == SortOrder::Descending) return nullptr;
  bool wantDesc = sort[0].Order == SortOrder::Descending;
  if (wantDesc != (idxOrder == SortOrder::Descending)) plan->indexScanDirection = "reverse";
  // The scan applies no condition, so nothing is guaranteed and the whole filter remains. For the
  // same reason attachIntersection gets an empty covered set and may use any required leaf.
  plan->guaranteed.clear();
  plan->postScanConditionTree = residualTree(*nq, tree, &plan->guaranteed);
  plan->resumable = true;
  plan->explanation = fmt::format("streaming sort index '{}' on field '{}' with the residual filter",
                                  idx->Name(), sort[0].Field);
  attachIntersection(*plan, nq, tree, required, GuaranteedSet{});
  if (c) plan->warnings.push_back(standingInWarning(*idx));
  return plan;
}

// Answers a flat OR by scanning one index per term. Every term needs an index: for a = 1 or b = 2
// without an index on b, documents matching only b = 2 would be missed, so a single unindexed term
// rejects the plan.
std::optional<queryPlanner::Candidate> queryPlanner::orUnionCandidate(
    const QueryPlan& base, const ConditionGroup* tree, const std::shared_ptr<const normalizedQuery>& nq) {
  if (!nq->rootIsFlatOr || nq->conditions.empty()) return std::nullopt;
  std::vector<IndexableCondition> conds;
  GuaranteedSet guaranteed;
  IndexPtr first;
  for (const auto& l : nq->conditions) {
    if (!indexableLeaf(l)) return std::nullopt;
    IndexPtr idx = mapped(l.field);
    if (!idx) return std::nullopt;
    if (!first) first = idx;
    conds.push_back(indexableForm(l));
    guaranteed.insert(l.expr);
  }
  auto plan = std::make_shared<QueryPlan>(base);
  plan->strategy = std::string(kOrMultiScan);
  plan->primaryIndex = first;
  plan->explanation = fmt::format("using OR multi-scan over {} indexed terms, starting with index '{}'",
                                  conds.size(), first->Name());
  plan->indexConditions = std::move(conds);
  plan->guaranteed = std::move(guaranteed);
  plan->postScanConditionTree = residualTree(*nq, tree, &plan->guaranteed);
  plan->resumable = false;
  return Candidate{plan, 1, false, false};
}

// Plans with the index the user named, or fails; it never falls back to another index. A compound
// index must yield a compound plan, while a plain one may serve conditions on its field or,
// failing that, the sort.
base::Result<QueryPlanPtr> queryPlanner::createForcedIndexPlan(
    QueryPlan& base, const IndexPtr& index, const ConditionGroup* tree,
    const std::shared_ptr<const normalizedQuery>& nq, const Leaves& required,
    const std::vector<SortField>& sort) {
  auto refuse = [&] {
    return base::Fail(NewError(fmt::format("index {} cannot safely satisfy this query", index->Name())));
  };
  if (!usable(index.get())) return refuse();
  if (ix_.compound(index.get())) {
    auto c = bestCompoundCandidate(base, tree, nq, required, index, sort);
    if (!c) return refuse();
    c->plan->forcedIndex = true;
    return c->plan;
  }
  Leaves leaves;
  for (const auto* l : required) {
    if (l->field == index->Field() && indexableLeaf(*l)) leaves.push_back(l);
  }
  if (!leaves.empty()) {
    auto c = singleFieldCandidate(base, tree, nq, index, leaves, required, sort);
    if (!c) return refuse();
    c->plan->forcedIndex = true;
    c->plan->explanation = fmt::format("forced index '{}' on field '{}'", index->Name(), index->Field());
    return c->plan;
  }
  if (sort.size() == 1 && sort[0].Field == index->Field()) {
    auto p = sortStreamPlan(base, tree, nq, required, sort);
    // sortStreamPlan picks the index mapped to the sort field, which can be a different one on the
    // same field, so the result counts only if it is the index asked for.
    if (p && p->primaryIndex == index) {
      p->forcedIndex = true;
      p->explanation = fmt::format("forced index '{}' used for sort streaming", index->Name());
      return p;
    }
  }
  return refuse();
}

base::Result<QueryPlanPtr> queryPlanner::createQueryPlan(const ConditionGroup* tree,
                                                         const std::vector<SortField>& sort) {
  QueryPlan base;
  // The normalised form is kept by tree address, so planning the same tree again skips that work.
  // The tree must therefore not change in place between calls on one planner.
  if (!nq_ || nqTree_ != tree) {
    nq_ = std::make_shared<const normalizedQuery>(normalizeQuery(tree));
    nqTree_ = tree;
  }
  const std::shared_ptr<const normalizedQuery> nq = nq_;
  // These leaves are pointers into nq, which the local shared pointer keeps alive during planning.
  Leaves required;
  for (const auto& c : nq->conditions) {
    if (c.required) required.push_back(&c);
  }
  if (!usingIndex_.empty()) {
    for (const auto& idx : ix_.allIndices) {
      if (idx && idx->Name() == usingIndex_)
        return createForcedIndexPlan(base, idx, tree, nq, required, sort);
    }
    return base::Fail(NewError(fmt::format("index {} not found", usingIndex_)));
  }
  if (tree != nullptr) {
    // A required "_id" prefix is taken before any secondary index is considered. The null set
    // given to residualTree marks no condition as proved, so the prefix is tested again with the
    // rest of the filter.
    if (auto prefix = extractIDStartsWithPrefixFromRequiredGroup(tree)) {
      auto plan = std::make_shared<QueryPlan>(base);
      plan->strategy = std::string(kIdPrefixScan);
      plan->idPrefix = *prefix;
      if (sort.size() == 1 && sort[0].Field == "_id") {
        plan->indexSorted = true;
        if (sort[0].Order == SortOrder::Descending) plan->indexScanDirection = "reverse";
      }
      plan->postScanConditionTree = residualTree(*nq, tree, nullptr);
      plan->explanation =
          "using native document key prefix scan for _id startsWith " + base::QuoteText(*prefix);
      return plan;
    }
  }
  // Sorting by "_id" alone uses document key order even when a condition has an index; the filter
  // then runs on each document along the way.
  if (sort.size() == 1 && sort[0].Field == "_id") {
    auto plan = std::make_shared<QueryPlan>(base);
    plan->indexSorted = true;
    if (sort[0].Order == SortOrder::Descending) plan->indexScanDirection = "reverse";
    plan->postScanConditionTree = residualTree(*nq, tree, nullptr);
    plan->explanation = "using native document key order for _id sorting";
    return plan;
  }
  auto C = bestCompoundCandidate(base, tree, nq, required, nullptr, sort);
  // The single-field and OR-union candidates are made only when the choice below reaches them;
  // each is made from the base as it stands before any note is added to it below.
  std::optional<Candidate> S, O;
  // An empty optional could mean either "not tried" or "tried without result". The flags tell
  // these apart, so a failed search is not repeated.
  bool madeS = false, madeO = false;
  auto single = [&]() -> const std::optional<Candidate>& {
    if (!madeS) S = bestSingleFieldCandidate(base, tree, nq, required, sort);
    madeS = true;
    return S;
  };
  auto orUnion = [&]() -> const std::optional<Candidate>& {
    if (!madeO) O = orUnionCandidate(base, tree, nq);
    madeO = true;
    return O;
  };
  // Preference with a sort: a compound scan that delivers it, a single-field scan that delivers
  // it, a strong compound match, then streaming the sort index. If none applies, the choice goes
  // on below as for an unsorted query.
  if (!sort.empty()) {
    if (C && C->sorted) return C->plan;
    if (single() && S->sorted) return S->plan;
    if (C && C->strong) return C->plan;
    if (auto stream = sortStreamPlan(base, tree, nq, required, sort)) {
      QueryPlanPtr fb;
      // The stream carries a second plan built around the conditions instead of the sort. S can be
      // read directly here because single() has already run in the sorted check above.
      if (C) {
        fb = std::make_shared<QueryPlan>(*C->plan);
      } else if (S) {
        fb = std::make_shared<QueryPlan>(*S->plan);
      } else if (orUnion()) {
        fb = std::make_shared<QueryPlan>(*O->plan);
      } else {
        fb = std::make_shared<QueryPlan>(base);
        fb->postScanConditionTree = nq->conditions.empty() ? nullptr : tree;
        fb->explanation = "full scan with the residual filter";
      }
      // The fallback is a copy, so these resets do not touch the candidate it came from. It
      // promises no order, runs forwards, cannot be resumed and has no fallback of its own.
      fb->indexSorted = false;
      fb->indexScanDirection = "forward";
      fb->fallback = nullptr;
      fb->resumable = false;
      stream->fallback = fb;
      return stream;
    }
    // Runs the search now for its side effect: the next statement may add a sort warning to base,
    // and an OR plan copied after that would carry it. As a result the warning shows up only on
    // the full scan plan.
    if (!C && !S) orUnion();
    if (!mapped(sort[0].Field)) noteNonLeadingCompoundSort(base, sort[0].Field);
  }
  if (C && C->strong) return C->plan;
  if (single()) return S->plan;
  // A weak compound match is used only when no single-field plan exists. One case is a compound
  // index with one field and version 2, which Gather keeps out of indexMap but which a full prefix
  // equality can still use.
  if (C) return C->plan;
  if (orUnion()) return O->plan;
  auto plan = std::make_shared<QueryPlan>(base);
  plan->postScanConditionTree = residualTree(*nq, tree, nullptr);
  if (!nq->conditions.empty()) {
    // Tells two causes apart: the query has no required condition at all, or it has some but no
    // index serves them.
    plan->explanation = required.empty()
                            ? "no required indexable condition (every condition is negated or under an OR), "
                              "using a full scan with "
                              "the residual filter"
                            : "no suitable index found, using a full scan with the residual filter";
    std::vector<IndexableCondition> conds;
    for (const auto* l : required) conds.push_back(indexableForm(*l));
    noteNonLeadingCompoundFields(*plan, conds);
  } else if (!sort.empty()) {
    plan->explanation = fmt::format("using full scan with sorting on field '{}'", sort[0].Field);
  }
  return plan;
}

}  // namespace ostrel::db::query
