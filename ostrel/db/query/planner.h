// The query planner: turns a condition tree and its sort keys into a plan (full scan, id-prefix
// scan, single-field, compound, sort-stream or OR-union index scan), choosing among candidates
// by score. It reads only the index list and the query; it never touches stored data.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "ostrel/db/index/compound_index.h"
#include "ostrel/db/query/condition_eval.h"
#include "ostrel/db/query/query_normalize.h"
#include "ostrel/index.h"
#include "ostrel/query.h"

namespace ostrel::db::query {

using index::compoundIndex;

inline constexpr std::string_view kFullScan = "full_scan";
inline constexpr std::string_view kIdPrefixScan = "id_prefix_scan";
inline constexpr std::string_view kIndexScan = "index_scan";
inline constexpr std::string_view kIndexScanSorted = "index_scan_sorted";
inline constexpr std::string_view kCompoundIndexScan = "compound_index_scan";
inline constexpr std::string_view kSortIndexScan = "sort_index_scan";
inline constexpr std::string_view kOrMultiScan = "or_multi_scan";

struct IndexableCondition {
  std::string field;
  std::string op;
  Value value;
  bool negated = false;
};

struct scanBound {
  Value value;
  bool inclusive = false;
  bool open = true;
};

struct intersectLeaf {
  IndexableCondition cond;
  const ConditionExpression* expr = nullptr;
  IndexPtr index;
  bool guarantees = false;
};

struct QueryPlan {
  std::string strategy = std::string(kFullScan);
  IndexPtr primaryIndex;
  std::string idPrefix;
  std::string indexScanDirection = "forward";
  bool indexSorted = false;
  std::vector<IndexableCondition> indexConditions;
  List compoundPrefixValues;
  std::optional<Value> compoundRangeStart;
  std::optional<Value> compoundRangeEnd;
  scanBound compoundRangeLo;
  scanBound compoundRangeHi;
  bool compoundSuffixExists = false;
  bool forcedIndex = false;
  const ConditionGroup* postScanConditionTree = nullptr;
  GuaranteedSet guaranteed;
  bool resumable = true;
  std::shared_ptr<QueryPlan> fallback;
  std::vector<intersectLeaf> intersect;
  std::shared_ptr<const normalizedQuery> nq;
  const ConditionGroup* condTree = nullptr;
  int64_t estimatedResults = -1;
  std::string explanation = "no conditions specified";
  std::vector<std::string> warnings;

  bool reverse() const { return indexScanDirection == "reverse"; }
};
using QueryPlanPtr = std::shared_ptr<QueryPlan>;

// The indexes a finder plans with, gathered once from the registry's queryable indexes.
struct plannerIndexes {
  std::vector<IndexPtr> allIndices;          // registry order, the virtual "_id" index last
  std::map<std::string, IndexPtr> indexMap;  // field -> the index that serves it
  std::map<std::string, std::vector<compoundIndex*>> compoundByField;
  TextFieldSet textFields;
  std::shared_ptr<const TextFieldSet> sharedTextFields;  // textFields for evaluators; null when empty
  // Indexes whose keys cannot serve a query without losing matches (a case-sensitive index on
  // a field that a text index makes case-insensitive): never planned, refused when forced.
  std::set<const Index*> unsafe;
  // Each of allIndices as a compound index (null for the others), so planning casts none.
  std::vector<compoundIndex*> compoundOf;
  // The compound indexes the planner may use, in registry order, with their (fixed) fields.
  struct compoundEntry {
    IndexPtr index;
    compoundIndex* compound = nullptr;
    std::vector<IndexField> fields;
  };
  std::vector<compoundEntry> compounds;

  // The compound view of one of allIndices (null for any other index).
  compoundIndex* compound(const Index* idx) const;

  static plannerIndexes Gather(std::vector<IndexPtr> all);
  // As Gather, shared with earlier calls over the same index objects while none has changed
  // its version: a collection hands the same list to every finder it makes.
  static std::shared_ptr<const plannerIndexes> Shared(std::vector<IndexPtr> all);
};

// A planner plans the one query whose tree it is given (the tree must not change meanwhile);
// planning it again, as the finder does without the sort, reuses the normalised tree.
class queryPlanner {
 public:
  queryPlanner(const plannerIndexes& ix, std::string usingIndex)
      : ix_(ix), usingIndex_(std::move(usingIndex)) {}

  base::Result<QueryPlanPtr> createQueryPlan(const ConditionGroup* tree, const std::vector<SortField>& sort);

  // The longest required "_id" prefix of a non-negated "$starts_with" under plain "$and" groups.
  static std::optional<std::string> extractIDStartsWithPrefixFromRequiredGroup(const ConditionGroup* group);
  void noteNonLeadingCompoundFields(QueryPlan& plan, const std::vector<IndexableCondition>& conds) const;
  void noteNonLeadingCompoundSort(QueryPlan& plan, const std::string& field) const;

  struct Candidate {
    QueryPlanPtr plan;
    int score = 0;
    bool sorted = false;
    bool strong = false;
  };

 private:
  using Leaves = std::vector<const normalizedCondition*>;
  base::Result<QueryPlanPtr> createForcedIndexPlan(QueryPlan& base, const IndexPtr& index,
                                                   const ConditionGroup* tree,
                                                   const std::shared_ptr<const normalizedQuery>& nq,
                                                   const Leaves& required,
                                                   const std::vector<SortField>& sort);
  std::optional<Candidate> bestCompoundCandidate(QueryPlan& base, const ConditionGroup* tree,
                                                 const std::shared_ptr<const normalizedQuery>& nq,
                                                 const Leaves& required, const IndexPtr& forced,
                                                 const std::vector<SortField>& sort);
  // One compound index's plan for the required leaves, when it can serve them.
  std::optional<Candidate> compoundCandidate(QueryPlan& base, const ConditionGroup* tree,
                                             const std::shared_ptr<const normalizedQuery>& nq,
                                             const Leaves& required,
                                             const plannerIndexes::compoundEntry& entry, bool forced,
                                             const std::vector<SortField>& sort);
  std::optional<Candidate> bestSingleFieldCandidate(const QueryPlan& base, const ConditionGroup* tree,
                                                    const std::shared_ptr<const normalizedQuery>& nq,
                                                    const Leaves& required,
                                                    const std::vector<SortField>& sort);
  std::optional<Candidate> singleFieldCandidate(const QueryPlan& base, const ConditionGroup* tree,
                                                const std::shared_ptr<const normalizedQuery>& nq,
                                                const IndexPtr& index, const Leaves& leaves,
                                                const Leaves& required, const std::vector<SortField>& sort);
  QueryPlanPtr sortStreamPlan(const QueryPlan& base, const ConditionGroup* tree,
                              const std::shared_ptr<const normalizedQuery>& nq, const Leaves& required,
                              const std::vector<SortField>& sort);
  std::optional<Candidate> orUnionCandidate(const QueryPlan& base, const ConditionGroup* tree,
                                            const std::shared_ptr<const normalizedQuery>& nq);
  void attachIntersection(QueryPlan& plan, const std::shared_ptr<const normalizedQuery>& nq,
                          const ConditionGroup* tree, const Leaves& required, const GuaranteedSet& covered);
  bool usable(const Index* idx) const { return idx != nullptr && !ix_.unsafe.contains(idx); }
  IndexPtr mapped(const std::string& field) const;

  const plannerIndexes& ix_;
  std::string usingIndex_;
  const ConditionGroup* nqTree_ = nullptr;
  std::shared_ptr<const normalizedQuery> nq_;
};

// "" for none, the strategy without an index, else "<strategy> on index '<name>'".
std::string describePlan(const QueryPlan* plan);

// Helpers shared with the scans.
bool isRangeOp(std::string_view op);
IndexableCondition indexableForm(const normalizedCondition& c);
bool indexableLeaf(const normalizedCondition& c);
size_t inValueCount(const Value& v);

}  // namespace ostrel::db::query
