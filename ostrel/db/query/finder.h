// The query finder: the fluent query interface a collection hands out, which plans a query,
// runs the plan through an index scan or a full scan, filters with the condition evaluator,
// sorts in memory when no index order can be trusted, cuts the result to the database's limits
// and issues continuation tokens.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "ostrel/db/database_core.h"
#include "ostrel/db/document.h"
#include "ostrel/db/index/index_ranges.h"
#include "ostrel/db/index/index_single.h"
#include "ostrel/db/query/condition_eval.h"
#include "ostrel/db/query/planner.h"
#include "ostrel/db/query/query_builder.h"
#include "ostrel/db/query/ranked_hits.h"
#include "ostrel/db/query/record_memo.h"
#include "ostrel/db/query/yaml_writer.h"
#include "ostrel/engine_interface.h"
#include "ostrel/query.h"
#include "scribbet/logger.h"

namespace ostrel::db::query {

using index::KeyWindow;
using index::KeyedIndexCursor;
using index::MergedBounds;


// What a finder needs of its database and collection.
struct FinderEnv {
  EnginePtr engine;
  std::string collection;
  std::string dbName;
  int64_t defaultLimit = 1000;  // 0 or less: 20000
  int64_t hardLimit = 10000;    // 0 or less: 100000
  int64_t batchSize = 1024;     // outside 1..1024: 1024
  bool strictResultLimits = false;
  std::function<bool()> closed;  // null: never closed
  scribbet::LoggerPtr logger;    // null: a discarding logger
};

// The environment of a collection of an open database.
FinderEnv FinderEnvFor(DatabaseCore& db, const std::string& collection);

// A cursor a scan opened; keyed is the same cursor when it reports the entry key of every id
// (the walks over a key window do; an index's own lookups do not).
struct openedCursor {
  IndexCursorPtr cursor;
  KeyedIndexCursor* keyed = nullptr;
};

// One key window of an index scan.
struct scanSpec {
  std::function<base::Result<openedCursor>(int64_t limit)> open;
  bool exact = true;
  bool hasWindow = false;
  KeyWindow window;
  std::function<std::vector<std::string>(const std::string& id, const DocumentMap& doc)> entryKeys;
  std::vector<std::string> fields;  // the indexed fields entryKeys reads
  // The body members a scanned document is read with: those the plan's filter and entryKeys read.
  std::vector<std::string> readKeys;
};

// Whether the tree holds a leaf at any depth.
bool hasLeaf(const ConditionGroup* g);
// The top-level members the leaves of a tree read (the first part of each field path).
void collectTopLevelKeys(const ConditionGroup* g, std::vector<std::string>& out);

// What a scan emitted, in order: each id with the entry key it was read at ("" when the scan
// keeps none) and the document when the scan has read it already (null otherwise). With ranked
// set, every match goes to that heap instead (with its document) and the lists stay empty.
struct scanHits {
  std::vector<std::string> ids;
  std::vector<std::string> keys;
  std::vector<documentPtr> docs;
  rankedHits* ranked = nullptr;
  size_t size() const { return ids.size(); }
  void add(std::string id, std::string key, documentPtr doc) {
    if (ranked != nullptr) {
      ranked->offer(std::move(id), std::move(key), std::move(doc));
      return;
    }
    ids.push_back(std::move(id));
    keys.push_back(std::move(key));
    docs.push_back(std::move(doc));
  }
  void reserve(size_t n) {
    ids.reserve(n);
    keys.reserve(n);
    docs.reserve(n);
  }
  void truncate(size_t n) {
    if (n >= ids.size()) return;
    ids.resize(n);
    keys.resize(n);
    docs.resize(n);
  }
};

struct scanPlan {
  std::vector<scanSpec> specs;
  const ConditionGroup* residual = nullptr;
  bool dedup = true;
  bool resumable = false;
  std::vector<std::unordered_set<std::string>> filters;
  bool empty = false;
  // Made from the store's contents or state (id sets read for an intersection, an index's record
  // of lists): such a plan is made again for every run.
  bool readsState = false;
};

// The query's own paging and order, as the plan explanation shows them.
struct QueryOptionsEx {
  int64_t skip = 0;
  int64_t limit = 0;
  std::vector<SortField> sortFields;
};

// A value as the plan explanation shows it: null, a text as it is, anything else in its
// general text form (FormatValue).
std::string formatTechnicalValue(const Value& v);

// Runs of one finder (Run, Eval, ExplainPlan, Plan) may come from several threads at once:
// they take turns, since a run keeps its state and the memo of the records it read in the
// finder. The query itself (conditions, paging, sort) is set before the finder is shared.
class finderNextGen final : public QueryBuilder {
 public:
  finderNextGen(FinderEnv env, std::vector<IndexPtr> allIndices);

  // QueryBuilder
  QueryBuilder& And(std::string field, ComparisonOperator op, Values values) override;
  QueryBuilder& AndGroup() override;
  QueryBuilder& AndNot(std::string field, ComparisonOperator op, Values values) override;
  QueryBuilder& AndNotGroup() override;
  QueryBuilder& EndGroup() override;
  base::Result<std::string> Eval() override;
  base::Result<std::string> ExportJSON() override;
  base::Result<std::string> ExportOstrelQL(bool pretty) override;
  ConditionGroupPtr GetConditionTree() override;
  base::Status ImportJSON(std::string_view text) override;
  base::Status ImportOstrelQL(std::string_view text) override;
  QueryBuilder& Limit(int64_t n) override;
  QueryBuilder& NotGroup() override;
  QueryBuilder& Or(std::string field, ComparisonOperator op, Values values) override;
  QueryBuilder& OrGroup() override;
  QueryBuilder& OrNot(std::string field, ComparisonOperator op, Values values) override;
  QueryBuilder& OrNotGroup() override;
  QueryRun Run(const base::ContextPtr& ctx) override;
  QueryBuilder& Skip(int64_t n) override;
  QueryBuilder& SortBy(std::string field, SortOrder order) override;
  QueryBuilder& ThenBy(std::string field, SortOrder order) override;
  QueryBuilder& UsingIndex(std::string name) override;
  QueryBuilder& Where(std::string field, ComparisonOperator op, Values values) override;
  QueryBuilder& WhereNot(std::string field, ComparisonOperator op, Values values) override;

  base::Result<QueryPlanSummary> ExplainPlan();
  finderNextGen& FailOnTruncation(bool v);
  finderNextGen& ResumeAfter(std::string token);

  // The plan as the YAML text of Eval; without options the query's parameters are left out.
  base::Result<std::string> formatQueryPlanAsYAML(const QueryPlan& plan, const QueryOptionsEx* options);

  // The plan Run executes, which Eval and ExplainPlan describe.
  base::Result<QueryPlanPtr> Plan();
  queryBuilderEx& builder() { return qb_; }
  const plannerIndexes& indexes() const { return ix_; }

  // Per-run state (read by tests).
  int64_t documentsScanned() const { return documentsScanned_; }
  int64_t intersectionEntries() const { return intersectionEntries_; }
  const std::vector<std::string>& planWarnings() const { return planWarnings_; }
  bool readCapHit() const { return readCapHit_; }

  // Index scans.
  base::Result<scanHits> executeScanPlan(const base::ContextPtr& ctx, const QueryPlan& plan, int64_t skip,
                                         int64_t window);
  base::Result<scanPlan> buildScanPlan(const QueryPlan& plan);

 private:
  // The limits of one run: the result window (size) and why it is smaller than asked, if it is.
  struct resultWindow {
    int64_t hard = 0;
    int64_t limit = 0;
    int64_t skip = 0;
    int64_t size = 0;
    std::string reason;
  };
  // How the scan's hits were cut to the window.
  struct windowCut {
    bool more = false;
    bool candidateCap = false;
  };
  struct plannedQuery;
  // Whether the plan's scan order is the value order the sort asks for.
  static bool nativeOrder(const QueryPlan& plan);
  base::Result<const plannedQuery*> prepare();
  yaml::Mapping indexMapping(const QueryPlan& plan) const;
  // The steps of a run, in order.
  resultWindow windowForRun() const;
  base::Status checkRunnable(const resultWindow& w);
  base::Result<QueryPlanPtr> planForRun();
  base::Status takeResumeToken(const QueryPlan& plan, bool sortInMemory, int64_t skip);
  base::Result<scanHits> scanForRun(const base::ContextPtr& ctx, const QueryPlan& plan, bool sortInMemory,
                                    const resultWindow& w);
  // The rows a sort in memory can return: the skipped ones and the page, at most the hard limit.
  static int64_t rankCapacity(const resultWindow& w);
  // Runs the plan over every match, keeping the best rankCapacity of them in sorted order.
  base::Result<scanHits> rankedScan(const base::ContextPtr& ctx, const QueryPlan& plan,
                                    const resultWindow& w);
  bool needsFallback(const QueryPlan& plan, const scanHits& hits, const resultWindow& w) const;
  base::Result<scanHits> runFallback(const base::ContextPtr& ctx, QueryPlanPtr& plan, const resultWindow& w);
  windowCut cutScanWindow(scanHits& hits, bool sortInMemory, const resultWindow& w) const;
  base::Result<std::vector<documentPtr>> loadDocuments(const base::ContextPtr& ctx, scanHits& hits);
  // Applies skip and limit to documents sorted in memory; true when the limit cut documents off.
  bool windowSorted(std::vector<documentPtr>& docs, std::vector<std::string>& ids,
                    const resultWindow& w) const;
  void fillOutcome(FinderStats& st, const QueryPlan& plan, const windowCut& cut, bool sortInMemory,
                   const resultWindow& w, int64_t returned) const;
  std::string continuationFor(const FinderStats& st, const QueryPlan& plan, bool sortInMemory,
                              const std::string& lastKey);
  void logSuccess(const FinderStats& st) const;

  base::Result<scanHits> executeQueryPlan(const base::ContextPtr& ctx, const QueryPlan& plan, int64_t skip,
                                          int64_t window);
  base::Result<scanHits> executeFullScan(const base::ContextPtr& ctx, const QueryPlan& plan, int64_t skip,
                                         int64_t window);
  base::Result<scanHits> executeOptimizedFullScan(const base::ContextPtr& ctx, int64_t skip, int64_t window);
  // The documents of the hits, read where the scan has not; drops those gone or expired since.
  base::Result<std::vector<documentPtr>> fetchDocuments(const base::ContextPtr& ctx, scanHits& hits);

  base::Status applyIntersection(const QueryPlan& plan, scanPlan& sp, bool exact);
  struct IdSet {
    std::unordered_set<std::string> ids;
    bool within = true;
  };
  base::Result<IdSet> readIntersectionSet(int64_t readCap, const IndexableCondition& cond,
                                          const IndexPtr& index);
  base::Result<std::pair<std::vector<scanSpec>, bool>> conditionSpecs(
      const IndexPtr& index, const std::vector<IndexableCondition>& conds, bool reverse);
  base::Result<scanSpec> windowSpec(const IndexPtr& index, KeyWindow w, bool reverse);
  base::Result<scanSpec> fullSpec(const IndexPtr& index, bool reverse);
  base::Result<scanSpec> equalitySpec(const IndexPtr& index, const Value& v, bool reverse);
  base::Result<std::vector<scanSpec>> inSpecs(const IndexPtr& index, const Value& v, bool reverse);
  base::Result<scanSpec> prefixSpec(const IndexPtr& index, const std::string& text, bool reverse);
  base::Result<scanSpec> existsSpec(const IndexPtr& index, bool exists, bool reverse);
  base::Result<scanSpec> rangeSpec(const IndexPtr& index, const MergedBounds& b, bool reverse);
  scanSpec emptySpec();
  base::Result<scanHits> scanCursor(const base::ContextPtr& ctx, const scanPlan& sp, int64_t skip,
                                    int64_t window, int64_t readCap);
  bool coveredByEarlierPage(const scanSpec& spec, const DocumentMap& doc, const std::string& id) const;
  // Is the key inside the part of the store the plan may read?
  bool resumeKeyInRange(const QueryPlan& plan, std::string_view key) const;

  int64_t hardLimit() const { return env_.hardLimit < 1 ? 100000 : env_.hardLimit; }
  int64_t defaultLimit() const { return env_.defaultLimit < 1 ? 20000 : env_.defaultLimit; }
  int batchSize() const {
    return env_.batchSize < 1 || env_.batchSize > 1024 ? 1024 : static_cast<int>(env_.batchSize);
  }
  scribbet::LogEntry Log(scribbet::LogEntry e, std::string_view fn, std::string_view tag) const;
  void resetRun();

  FinderEnv env_;
  queryBuilderEx qb_;
  std::shared_ptr<const plannerIndexes> ixShared_;
  const plannerIndexes& ix_;
  conditionEvaluator evaluator_;
  std::string docPrefix_;  // d␟collection␟
  // The whole condition tree of the current run when it has leaves: every scanned document is
  // filtered by it, since no index key is exact for every value kind.
  const ConditionGroup* runTree_ = nullptr;
  std::vector<std::string> runKeys_;              // the body members the run's filter reads
  const CompiledCondition* runFilter_ = nullptr;  // runTree_ compiled
  // The compiled filter of a tree: runFilter_ for the run's tree, else compiled into local.
  const CompiledCondition& filterFor(const ConditionGroup* tree,
                                     std::optional<CompiledCondition>& local) const;
  // The plan of the last run, kept while the builder is unchanged: a finder run again (a
  // prepared query) plans once.
  struct plannedQuery {
    uint64_t version = 0;
    QueryPlanPtr plan;
    ConditionGroupPtr tree;
    std::vector<std::string> runKeys;
    std::shared_ptr<const CompiledCondition> compiled;  // the tree's filter
    bool filtered = false;         // the tree has leaves: every scanned document is checked against it
    std::optional<scanPlan> scan;  // the plan's index scan, when it can be kept
  };
  // Held by every run, and by Eval, ExplainPlan and Plan: what follows is one run's.
  std::mutex runMu_;
  std::optional<plannedQuery> planned_;
  recordMemo memo_;  // the records the index scans of the previous run read

  // Per run.
  std::vector<std::string> planWarnings_;
  bool readCapHit_ = false;
  int64_t probeExtra_ = 0;
  std::string resumeKey_;
  bool resumeReverse_ = false;
  std::string lastReadKey_;  // the last entry key an index scan read
  bool resumable_ = false;
  int64_t intersectionEntries_ = 0;
  int64_t documentsScanned_ = 0;
  bool scanReadsState_ = false;  // the scan plan being made consulted an index's record of lists
  rankedHits* ranked_ = nullptr;  // the heap the running scan offers its matches to, if any
  int64_t rankedMatches_ = 0;     // the matches the last ranked scan offered
};

// A finder over the given indexes (the registry's queryable ones, the virtual "_id" index last).
std::shared_ptr<finderNextGen> newFinderNextGen(FinderEnv env, std::vector<IndexPtr> allIndices);

}  // namespace ostrel::db::query
