/*
 * Plans and runs a collection's queries. Builder calls are forwarded to the inner query builder;
 * prepare() turns its state into a plan and a compiled filter and keeps both until the builder's
 * version changes. Run() then works out the result window, checks a continuation token, scans,
 * falls back to another plan if the scan hit its read cap too early, cuts the window, loads
 * documents and fills a cursor with statistics. The steps of a run pass state through members of
 * the finder, so runs are serialised by runMu_ and start with resetRun().
 */
#include "ostrel/db/query/finder.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "ostrel/db/compare.h"
#include "ostrel/db/cursor.h"
#include "ostrel/db/database_core.h"
#include "ostrel/db/keys.h"
#include "ostrel/db/query/finder_record.h"
#include "ostrel/db/query/token.h"
#include "ostrel/errors.h"

namespace ostrel::db::query {

using index::keySpaceOf;

// The limits are copied once, so a finder keeps those in force when it was made.
FinderEnv FinderEnvFor(DatabaseCore& db, const std::string& collection) {
  FinderEnv env;
  env.engine = db.engine();
  env.collection = collection;
  env.dbName = db.name();
  env.defaultLimit = db.ResultSetDefaultLimit();
  env.hardLimit = db.ResultSetHardLimit();
  env.batchSize = db.FinderBatchSize();
  env.strictResultLimits = db.StrictResultLimits();
  std::weak_ptr<DatabaseCore> weak = db.WeakCore();
  // The callback holds a weak reference, so it does not keep the database alive itself; a database
  // that is already gone counts as closed.
  env.closed = [weak] {
    auto d = weak.lock();
    return !d || d->closed();
  };
  env.logger = db.logger();
  return env;
}

std::shared_ptr<finderNextGen> newFinderNextGen(FinderEnv env, std::vector<IndexPtr> allIndices) {
  return std::make_shared<finderNextGen>(std::move(env), std::move(allIndices));
}

// The prefix is built from env_.collection and not from the parameter, whose contents have been
// moved away by then. The evaluator takes the text field set that comes with the planner indexes
// instead of building its own.
finderNextGen::finderNextGen(FinderEnv env, std::vector<IndexPtr> allIndices)
    : env_(std::move(env)),
      ixShared_(plannerIndexes::Shared(std::move(allIndices))),
      ix_(*ixShared_),
      evaluator_(ix_.sharedTextFields),
      docPrefix_(makeCollDocumentPrefixForEngine(env_.collection)) {
  if (!env_.logger) {
    // One discarding logger for all finders made without one: a logger is not free to make.
    static const scribbet::LoggerPtr discard = scribbet::NewDiscard();
    env_.logger = discard;
  }
  Log(env_.logger->Trc(), "newFinderGen", "success")
      .Comment("Created new efficient finder on collection: %s", env_.collection.c_str())
      .Write();
}

// Stamps an entry with the service, database and collection, so callers add only what is specific
// to their event.
scribbet::LogEntry finderNextGen::Log(scribbet::LogEntry e, std::string_view fn, std::string_view tag) const {
  e.Svc("ostreldb").Str("DB", env_.dbName).Str("Coll", env_.collection).Fn(fn).Tag(tag);
  return e;
}

// Builder operations.
#define FORWARD_LEAF(Name)                                                                     \
  QueryBuilder& finderNextGen::Name(std::string field, ComparisonOperator op, Values values) { \
    qb_.Name(std::move(field), std::move(op), std::move(values));                              \
    return *this;                                                                              \
  }
// The generated methods return the finder and not the inner builder, so a chain of calls can still
// end in Run().
FORWARD_LEAF(And)
FORWARD_LEAF(AndNot)
FORWARD_LEAF(Or)
FORWARD_LEAF(OrNot)
FORWARD_LEAF(Where)
FORWARD_LEAF(WhereNot)
#undef FORWARD_LEAF

#define FORWARD_GROUP(Name)             \
  QueryBuilder& finderNextGen::Name() { \
    qb_.Name();                         \
    return *this;                       \
  }
FORWARD_GROUP(AndGroup)
FORWARD_GROUP(AndNotGroup)
FORWARD_GROUP(NotGroup)
FORWARD_GROUP(OrGroup)
FORWARD_GROUP(OrNotGroup)
FORWARD_GROUP(EndGroup)
#undef FORWARD_GROUP
QueryBuilder& finderNextGen::Limit(int64_t n) {
  qb_.Limit(n);
  return *this;
}
QueryBuilder& finderNextGen::Skip(int64_t n) {
  qb_.Skip(n);
  return *this;
}
QueryBuilder& finderNextGen::SortBy(std::string field, SortOrder order) {
  qb_.SortBy(std::move(field), order);
  return *this;
}
QueryBuilder& finderNextGen::ThenBy(std::string field, SortOrder order) {
  qb_.ThenBy(std::move(field), order);
  return *this;
}
QueryBuilder& finderNextGen::UsingIndex(std::string name) {
  qb_.UsingIndex(std::move(name));
  return *this;
}
finderNextGen& finderNextGen::FailOnTruncation(bool v) {
  qb_.FailOnTruncation(v);
  return *this;
}
finderNextGen& finderNextGen::ResumeAfter(std::string token) {
  qb_.ResumeAfter(std::move(token));
  return *this;
}
ConditionGroupPtr finderNextGen::GetConditionTree() {
  return qb_.GetConditionTree();
}
base::Result<std::string> finderNextGen::ExportJSON() {
  return qb_.ExportJSON();
}
base::Status finderNextGen::ImportJSON(std::string_view text) {
  return qb_.ImportJSON(text);
}
base::Result<std::string> finderNextGen::ExportOstrelQL(bool pretty) {
  return qb_.ExportOstrelQL(pretty);
}
base::Status finderNextGen::ImportOstrelQL(std::string_view text) {
  return qb_.ImportOstrelQL(text);
}

// Takes the lock because prepare() may replace planned_ while another thread is running the query.
base::Result<QueryPlanPtr> finderNextGen::Plan() {
  std::lock_guard lock(runMu_);
  ASSIGN_OR_RETURN(const plannedQuery* planned, prepare());
  return planned->plan;
}

// The plan Run executes, made once per version of the builder (a prepared query plans once).
base::Result<const finderNextGen::plannedQuery*> finderNextGen::prepare() {
  // The returned pointer leads into planned_ and is valid until a later call plans anew. Callers
  // therefore hold runMu_ for as long as they use it.
  if (planned_ && planned_->version == qb_.version()) return &*planned_;
  // Dropped before planning starts, so that a planning error leaves no plan of an older version
  // behind.
  planned_.reset();
  memo_.forgetVerdicts();  // they answer for the filter of the plan just dropped
  auto tree = qb_.GetConditionTree();
  queryPlanner planner(ix_, qb_.usingIndex());
  ASSIGN_OR_RETURN(QueryPlanPtr plan, planner.createQueryPlan(tree.get(), qb_.sortFields()));
  // A sort that no scan can deliver in value order is done in memory, so the scan is then chosen
  // for its filtering alone.
  if (!qb_.sortFields().empty() && !plan->forcedIndex && !nativeOrder(*plan)) {
    // Plans again without the sort fields. If that succeeds, the new plan replaces the first and
    // takes over those of its warnings that it does not already have; if it fails, the first plan
    // stays. A forced index is exempt, as the caller chose it.
    if (auto unsorted = planner.createQueryPlan(tree.get(), {})) {
      auto warnings = std::move(plan->warnings);
      plan = *unsorted;
      for (auto& w : warnings) {
        if (std::find(plan->warnings.begin(), plan->warnings.end(), w) == plan->warnings.end()) {
          plan->warnings.push_back(std::move(w));
        }
      }
    }
  }
  // No index key is exact for every value kind (single-field keys carry no type tag, floats are
  // rounded, large lists are kept whole in compound keys), so every scanned document is checked
  // against the whole tree: the evaluator's answer is the query's answer whichever plan runs.
  std::vector<std::string> keys;
  // A tree whose groups contain no condition counts as no filter, so scans need not decode
  // documents for its sake.
  const bool filtered = hasLeaf(tree.get());
  if (filtered) {
    collectTopLevelKeys(tree.get(), keys);
    // The plan stores a bare pointer. The tree itself is moved into planned_ below, next to the
    // plan, and moving the owning pointer leaves the tree at the same address.
    plan->postScanConditionTree = tree.get();
    if (plan->fallback) plan->fallback->postScanConditionTree = tree.get();
  }
  auto compiled =
      std::make_shared<const CompiledCondition>(evaluator_.Compile(filtered ? tree.get() : nullptr));
  planned_ = plannedQuery{qb_.version(),   std::move(plan),     std::move(tree),
                          std::move(keys), std::move(compiled), filtered};
  return &*planned_;
}

// Describes the plan as text without running it. Builder errors are reported first, because the
// plan of a query that was built wrongly would mean nothing.
base::Result<std::string> finderNextGen::Eval() {
  if (qb_.err()) {
    auto err = WrapError(*qb_.err(), "query building failed");
    Log(env_.logger->Err(), "Eval", "queryBuilderError").Error(err).Write();
    return base::Fail(err);
  }
  std::lock_guard lock(runMu_);
  auto plan = prepare();
  if (!plan) {
    auto err = WrapError(plan.error(), "failed to create query plan");
    Log(env_.logger->Err(), "Eval", "createQueryPlan").Error(err).Write();
    return base::Fail(err);
  }
  QueryOptionsEx options{qb_.skip(), qb_.limit(), qb_.sortFields()};
  return formatQueryPlanAsYAML(*(*plan)->plan, &options);
}

base::Result<QueryPlanSummary> finderNextGen::ExplainPlan() {
  if (qb_.err()) return base::Fail(WrapError(*qb_.err(), "query building failed"));
  std::lock_guard lock(runMu_);
  auto plan = prepare();
  if (!plan) return base::Fail(WrapError(plan.error(), "failed to create query plan"));
  const QueryPlan& p = *(*plan)->plan;
  QueryPlanSummary s;
  s.Strategy = p.strategy;
  // A plan without a primary index, such as a scan over the documents, reports an empty name.
  s.IndexName = p.primaryIndex ? p.primaryIndex->Name() : "";
  s.IndexSorted = p.indexSorted;
  s.Explanation = p.explanation;
  s.Warnings = p.warnings;
  s.Resumable = p.resumable && (qb_.sortFields().empty() || p.indexSorted);
  s.Residual = p.postScanConditionTree != nullptr;
  s.Fallback = describePlan(p.fallback.get());
  return s;
}

// Reuses the filter compiled by prepare() when asked for the very tree of the current run,
// recognised by its address. Any other tree is compiled into local, so the caller must keep local
// alive as long as the returned reference; a null tree gives a filter that accepts everything.
const CompiledCondition& finderNextGen::filterFor(const ConditionGroup* tree,
                                                  std::optional<CompiledCondition>& local) const {
  if (tree != nullptr && tree == runTree_ && runFilter_ != nullptr) return *runFilter_;
  local.emplace(evaluator_.Compile(tree));
  return *local;
}

// Clears what the previous run left, including one that ended early with an error; an old
// resumeKey_, for example, would make the next scan start in the middle. The prepared plan is
// deliberately not touched.
void finderNextGen::resetRun() {
  planWarnings_.clear();
  readCapHit_ = false;
  probeExtra_ = 0;
  resumeKey_.clear();
  resumeReverse_ = false;
  lastReadKey_.clear();
  resumable_ = false;
  intersectionEntries_ = 0;
  documentsScanned_ = 0;
  runTree_ = nullptr;
  runKeys_.clear();
  runFilter_ = nullptr;
  ranked_ = nullptr;
  rankedMatches_ = 0;
}

// Searches nested groups as well and stops at the first condition found. Null members do not
// count.
bool hasLeaf(const ConditionGroup* g) {
  if (g == nullptr) return false;
  for (const auto& m : g->GetConditions()) {
    if (const auto* e = std::get_if<std::shared_ptr<ConditionExpression>>(&m); e && *e) return true;
    if (const auto* sg = std::get_if<std::shared_ptr<ConditionGroup>>(&m); sg && *sg && hasLeaf(sg->get()))
      return true;
  }
  return false;
}

// Collects the first path part of each condition once, in the order met: "a.b" and "a.c" together
// give just "a". Filtered scans pass these names along when they read a record.
void collectTopLevelKeys(const ConditionGroup* g, std::vector<std::string>& out) {
  if (g == nullptr) return;
  for (const auto& m : g->GetConditions()) {
    if (const auto* e = std::get_if<std::shared_ptr<ConditionExpression>>(&m); e && *e) {
      std::string f = (*e)->GetField();
      // Without a dot, find returns npos and substr keeps the whole name.
      std::string top = f.substr(0, f.find('.'));
      if (std::find(out.begin(), out.end(), top) == out.end()) out.push_back(top);
    } else if (const auto* sg = std::get_if<std::shared_ptr<ConditionGroup>>(&m); sg && *sg) {
      collectTopLevelKeys(sg->get(), out);
    }
  }
}

// Picks the scan for the plan's strategy. Skip counts matches to pass over, and window is the
// number to collect, with 0 meaning all. A strategy not listed here is an error, so a new one must
// be added to this dispatch.
base::Result<scanHits> finderNextGen::executeQueryPlan(const base::ContextPtr& ctx, const QueryPlan& plan,
                                                       int64_t skip, int64_t window) {
  if (plan.strategy == kFullScan || plan.strategy == kIdPrefixScan)
    return executeFullScan(ctx, plan, skip, window);
  if (plan.strategy == kIndexScan || plan.strategy == kIndexScanSorted ||
      plan.strategy == kCompoundIndexScan || plan.strategy == kSortIndexScan ||
      plan.strategy == kOrMultiScan) {
    return executeScanPlan(ctx, plan, skip, window);
  }
  return base::Fail(NewError(fmt::format("unknown query strategy: {}", plan.strategy)));
}

namespace {

// Searches the raw bytes first, so that records without the quoted name are not decoded at all. A
// hit is only a hint, since the name may stand anywhere in the record; decoding then decides. A
// record that fails to decode is reported as not expired.
bool isDocumentExpiredQuick(std::string_view value) {
  if (value.find("\"exp\"") == std::string_view::npos) return false;
  auto d = NewDocumentFromRawBytes(value);
  return d && (*d)->Expired();
}

}  // namespace

// Walks the collection's documents in key order, narrowed by an id prefix if the plan has one.
// Filtering happens during the walk, so skip and window count matching documents and not keys
// read.
base::Result<scanHits> finderNextGen::executeFullScan(const base::ContextPtr& ctx, const QueryPlan& plan,
                                                      int64_t skip, int64_t window) {
  const auto& sort = qb_.sortFields();
  // With no filter, no id prefix and at most an order by "_id", the lighter scan gives the answer.
  if (!plan.postScanConditionTree && plan.idPrefix.empty() &&
      (sort.empty() || (sort.size() == 1 && sort[0].Field == "_id"))) {
    return executeOptimizedFullScan(ctx, skip, window);
  }
  scanHits hits;
  hits.ranked = ranked_;
  int64_t skipped = 0, taken = 0;
  // The scan covers the keys that start with this prefix; for a resumed run one of the two ends is
  // moved below.
  std::string lower = docPrefix_ + plan.idPrefix;
  std::string upper = PrefixEnd(lower);
  bool reverse = plan.reverse();
  resumable_ = true;
  if (!resumeKey_.empty()) {
    if (reverse) {
      upper = resumeKey_;
    } else {
      // Appending a zero byte gives the smallest key greater than the resume key. After "k7" the
      // scan starts at "k7\0", which still comes before "k70", so nothing is repeated or left out.
      lower = resumeKey_ + '\0';
    }
  }
  std::optional<CompiledCondition> local;
  const CompiledCondition& residual = filterFor(plan.postScanConditionTree, local);
  IterateFn fn = [&](std::string_view key, std::string_view value) -> base::Result<bool> {
    // A cancelled context ends the scan with its error and not with a partial result.
    if (ctx->Done()) return base::Fail(ctx->Err());
    // A resumed reverse scan has the resume key itself as its upper bound. Should the engine hand
    // it out, it is passed over, since the previous page already returned it.
    if (reverse && key == resumeKey_) return true;
    // Counted before expiry and filter, so the statistics show the documents read and not those
    // that matched.
    ++documentsScanned_;
    std::string id = extractDocumentID(key);
    if (id.empty()) return true;
    documentPtr doc;
    if (plan.postScanConditionTree) {
      DocumentMap map;
      auto d = readStoredRecord(value, runKeys_, map);
      // Unreadable, expired and non-matching records are all passed over without ending the scan.
      // runKeys_ names the top-level members that the filter looks at.
      if (!d || (*d)->Expired() || !residual.Matches(map)) return true;
      doc = std::move(*d);
    } else if (hits.ranked != nullptr) {
      // A ranked match is ordered by its body.
      auto d = readStoredRecord(value);
      if (!d || (*d)->Expired()) return true;
      doc = std::move(*d);
    }
    if (skipped < skip) {
      ++skipped;
      return true;
    }
    // Without a filter or ranking, doc is still null here; fetchDocuments loads it later.
    hits.add(std::move(id), std::string(key), std::move(doc));
    ++taken;
    // Returning false ends the iteration. A window of 0 never does, which a ranked scan relies on
    // to see every match.
    return !(window > 0 && taken >= window);
  };
  base::Status st = reverse ? env_.engine->IterateReverse(ctx, upper, lower, fn)
                            : env_.engine->Iterate(ctx, lower, upper, fn);
  if (!st) return base::Fail(st.error());
  return hits;
}

// The scan for queries without a filter. It decodes a record only if it may carry an expiry or if
// the matches are ranked, and otherwise collects just ids and keys.
base::Result<scanHits> finderNextGen::executeOptimizedFullScan(const base::ContextPtr& ctx, int64_t skip,
                                                               int64_t window) {
  scanHits hits;
  hits.ranked = ranked_;
  int64_t skipped = 0, taken = 0;
  std::string lower = docPrefix_;
  std::string upper = PrefixEnd(lower);
  const auto& sort = qb_.sortFields();
  // Any order other than descending by "_id" runs forward, including no order at all.
  bool reverse = sort.size() == 1 && sort[0].Field == "_id" && sort[0].Order == SortOrder::Descending;
  resumable_ = true;
  if (!resumeKey_.empty()) {
    if (reverse) {
      upper = resumeKey_;
    } else {
      lower = resumeKey_ + '\0';
    }
  }
  IterateFn fn = [&](std::string_view key, std::string_view value) -> base::Result<bool> {
    // The context is checked when the count is a multiple of 100 (0, 100, 200 and so on) to keep
    // the loop cheap, so a cancelled scan can read up to about a hundred more documents.
    if (documentsScanned_ % 100 == 0 && ctx->Done()) return base::Fail(ctx->Err());
    if (key == resumeKey_) return true;
    ++documentsScanned_;
    std::string id = extractDocumentID(key);
    // Expired documents leave before the skip and window counters, so they do not use up places in
    // the page.
    if (id.empty() || isDocumentExpiredQuick(value)) return true;
    documentPtr doc;
    if (hits.ranked != nullptr) {
      auto d = readStoredRecord(value);
      if (!d) return true;
      doc = std::move(*d);
    }
    if (skipped < skip) {
      ++skipped;
      return true;
    }
    hits.add(std::move(id), std::string(key), std::move(doc));
    ++taken;
    return !(window > 0 && taken >= window);
  };
  base::Status st = reverse ? env_.engine->IterateReverse(ctx, upper, lower, fn)
                            : env_.engine->Iterate(ctx, lower, upper, fn);
  if (!st) return base::Fail(st.error());
  return hits;
}

// Loads the documents a scan did not decode and drops hits whose document cannot be read or has
// expired. Docs, ids and keys stay aligned by position, which the cursor and the continuation key
// depend on. The result can be shorter than the hits passed in.
base::Result<std::vector<documentPtr>> finderNextGen::fetchDocuments(const base::ContextPtr& ctx,
                                                                     scanHits& hits) {
  std::vector<documentPtr> docs;
  docs.reserve(hits.size());
  size_t kept = 0;
  for (size_t i = 0; i < hits.size(); ++i) {
    if (ctx->Done()) return base::Fail(ctx->Err());
    const std::string& id = hits.ids[i];
    // A document decoded during the scan is taken over and not read a second time.
    documentPtr doc = std::move(hits.docs[i]);
    if (!doc) {
      auto raw = env_.engine->Get(ctx, docPrefix_ + id);
      if (!raw) {
        Log(env_.logger->Trc(), "fetchDocuments", "doc_fetch_error")
            .Comment("Failed to fetch document %s: %s", id.c_str(), raw.error().message().c_str())
            .Write();
        // A failed read costs only this hit: the document may have been removed between the scan
        // and now, and that should not fail the whole query.
        continue;
      }
      auto d = readStoredRecord(std::move(*raw));
      if (!d) {
        Log(env_.logger->Trc(), "fetchDocuments", "doc_parse_error")
            .Comment("Failed to parse document %s: %s", id.c_str(), d.error().message().c_str())
            .Write();
        continue;
      }
      doc = std::move(*d);
    }
    // Applies to documents decoded during the scan as well, since one can expire between being
    // scanned and being returned.
    if (doc->Expired()) continue;
    docs.push_back(std::move(doc));
    // Closes the gaps left by dropped hits. If the second of three is dropped, the third moves
    // from position 2 to 1 and the lists are cut to two. The test also avoids moving a string onto
    // itself.
    if (kept != i) {
      hits.ids[kept] = std::move(hits.ids[i]);
      hits.keys[kept] = std::move(hits.keys[i]);
    }
    ++kept;
  }
  hits.truncate(kept);
  return docs;
}

// A resume key must start with the prefix of the range that the plan scans and be longer than it.
// Otherwise a token could move the scan's start to the keys of another collection or index.
bool finderNextGen::resumeKeyInRange(const QueryPlan& plan, std::string_view key) const {
  std::string prefix;
  if (plan.strategy == kFullScan || plan.strategy == kIdPrefixScan) {
    prefix = docPrefix_ + plan.idPrefix;
  } else if (auto* ks = keySpaceOf(plan.primaryIndex.get())) {
    prefix = ks->entryPrefix();
  } else {
    prefix = docPrefix_;
  }
  return key.size() > prefix.size() && key.substr(0, prefix.size()) == prefix;
}

bool finderNextGen::nativeOrder(const QueryPlan& plan) {
  // Only the store's own key order equals the cross-type order of values for certain: an index
  // orders texts that start with digits among numbers, booleans above numbers, and floats that
  // round alike by id. Other sorted plans still narrow the scan, but the result is sorted here.
  return plan.indexSorted && (plan.strategy == kFullScan || plan.strategy == kIdPrefixScan);
}

// Works out how many rows a run may return and, if that is not the caller's own limit, why. With a
// hard limit of 1000 and a default of 100, limit 50 gives 50 and no reason, limit 5000 gives 1000
// and "hard_limit", and no limit gives 100 and "default_limit". The reason is reported only when
// more rows exist.
finderNextGen::resultWindow finderNextGen::windowForRun() const {
  resultWindow w;
  w.hard = hardLimit();
  const int64_t deflt = defaultLimit();
  w.limit = qb_.limit();
  w.skip = qb_.skip();
  if (w.limit > 0) {
    w.size = std::min(w.hard, w.limit);
    if (w.hard < w.limit) w.reason = "hard_limit";
  } else {
    w.size = std::min(w.hard, deflt);
    w.reason = w.hard < deflt ? "hard_limit" : "default_limit";
  }
  return w;
}

// Refuses a run before any planning: for a builder error, a closed database, or a skip that
// reaches the hard limit.
base::Status finderNextGen::checkRunnable(const resultWindow& w) {
  if (qb_.err()) {
    auto err = WrapError(*qb_.err(), "query building failed");
    Log(env_.logger->Err(), "Run", "queryBuilderError").Error(err).Write();
    return base::Fail(err);
  }
  if (env_.closed && env_.closed()) {
    Log(env_.logger->Err(), "Run", "engine.check").Error(ErrEngineClosed).Write();
    return base::Fail(ErrEngineClosed);
  }
  // The first test lets a query without skip through even when the hard limit is 0.
  if (w.skip >= 1 && w.skip >= w.hard) {
    Log(env_.logger->Inf(), "Run", "skip.exceeds.hardlimit")
        .Comment("rejecting query: skip(%lld) >= hardLimit(%lld)", static_cast<long long>(w.skip),
                 static_cast<long long>(w.hard))
        .Write();
    return base::Fail(ErrSkipBeyondHardLimit);
  }
  return base::Ok();
}

// Fetches the prepared plan and points the run's filter members at it. Those pointers lead into
// planned_, which cannot be replaced while Run holds the lock. For an unfiltered query they stay
// null, as resetRun left them.
base::Result<QueryPlanPtr> finderNextGen::planForRun() {
  auto planned = prepare();
  if (!planned) {
    auto err = WrapError(planned.error(), "failed to create query plan");
    Log(env_.logger->Err(), "Run", "createQueryPlan").Error(err).Write();
    return base::Fail(err);
  }
  const plannedQuery& pq = **planned;
  if (pq.filtered) {
    runTree_ = pq.tree.get();
    runKeys_ = pq.runKeys;
    runFilter_ = pq.compiled.get();
  }
  planWarnings_ = pq.plan->warnings;
  if (!planWarnings_.empty()) {
    Log(env_.logger->Inf(), "Run", "plan.warning")
        .Str("strategy", pq.plan->strategy)
        .Comment("%s", "the planner has notes about this query's plan; see FinderStats.PlanWarnings or Eval")
        .Write();
  }
  // The plan is shared with later runs and never changed by one.
  return pq.plan;
}

// Accepts a continuation token only if this run would walk the same keys in the same direction for
// the same query. A key is a position within one particular scan; used with another index or
// filter it would silently skip or repeat rows. The resume members are set only after every check
// has passed.
base::Status finderNextGen::takeResumeToken(const QueryPlan& plan, bool sortInMemory, int64_t skip) {
  if (qb_.resumeAfter().empty()) return base::Ok();
  // The token already marks where the page starts, so a skip on top of it is refused.
  if (skip > 0) return base::Fail(ErrBadRequest);
  ASSIGN_OR_RETURN(auto tok, decodeContinuation(qb_.resumeAfter()));
  std::string idxName = plan.primaryIndex ? plan.primaryIndex->Name() : "";
  bool ok = !sortInMemory && plan.resumable && tok.Strategy == plan.strategy && tok.Index == idxName &&
            tok.Reverse == plan.reverse() && tok.QueryHash == queryFingerprint(qb_) &&
            resumeKeyInRange(plan, tok.Key);
  if (!ok) return base::Fail(ErrContinuationMismatch);
  resumeKey_ = tok.Key;
  resumeReverse_ = tok.Reverse;
  return base::Ok();
}

// The skipped rows have to be ranked too, because they are removed only after sorting: skip 20 and
// limit 10 need the best 30. Without a limit, the hard limit is the capacity.
int64_t finderNextGen::rankCapacity(const resultWindow& w) {
  return w.limit > 0 ? std::min(w.hard, w.skip + w.limit) : w.hard;
}

base::Result<scanHits> finderNextGen::rankedScan(const base::ContextPtr& ctx, const QueryPlan& plan,
                                                 const resultWindow& w) {
  // Every match is read (no window, no read cap) and only the rows that can be returned are
  // kept, so the hard limit bounds the memory of the sort and not which matches it sees.
  rankedHits ranked(qb_.sortFields(), static_cast<size_t>(rankCapacity(w)));
  // The scans find the collector through this member. It points to a local object, so it is
  // cleared right after the scan, before the error return, and cannot dangle.
  ranked_ = &ranked;
  auto ran = executeQueryPlan(ctx, plan, 0, 0);
  ranked_ = nullptr;
  if (!ran) return ran;
  // The number of matches seen, which may exceed the number kept; cutScanWindow compares it with
  // the capacity to learn whether rows were lost.
  rankedMatches_ = ranked.offered();
  scanHits hits;
  std::vector<rankedRow> rows = ranked.take();
  hits.reserve(rows.size());
  for (auto& r : rows) hits.add(std::move(r.id), std::move(r.key), std::move(r.doc));
  return hits;
}

base::Result<scanHits> finderNextGen::scanForRun(const base::ContextPtr& ctx, const QueryPlan& plan,
                                                 bool sortInMemory, const resultWindow& w) {
  // One more than can be returned, so that "has more" is known without a second read.
  probeExtra_ = 1;
  // The ranked scan gets the whole window and applies no skip, as the order is not known until all
  // matches are in. The other scan skips while reading: for a size of 100 it asks for 101 rows,
  // and cutScanWindow removes the extra one.
  auto ran = sortInMemory ? rankedScan(ctx, plan, w) : executeQueryPlan(ctx, plan, w.skip, w.size + 1);
  probeExtra_ = 0;
  if (!ran) {
    auto err = WrapError(ran.error(), "failed to execute query plan");
    Log(env_.logger->Err(), "Run", "executeQueryPlan").Error(err).Write();
    return base::Fail(err);
  }
  return std::move(*ran);
}

// The fallback is worth its cost only if the scan gave up at its read cap with the window
// unfilled: 40 hits for a window of 100 call for it, 100 hits do not. A resumed run stays with its
// plan, because its token belongs to that plan.
bool finderNextGen::needsFallback(const QueryPlan& plan, const scanHits& hits, const resultWindow& w) const {
  return plan.fallback && resumeKey_.empty() && readCapHit_ && static_cast<int64_t>(hits.size()) < w.size;
}

base::Result<scanHits> finderNextGen::runFallback(const base::ContextPtr& ctx, QueryPlanPtr& plan,
                                                  const resultWindow& w) {
  std::string note = fmt::format(
      "sort index scan over '{}' read its cap of {} entries without filling the window; answered through the "
      "fallback plan {} with an in memory sort",
      plan->primaryIndex ? plan->primaryIndex->Name() : "", w.hard, describePlan(plan->fallback.get()));
  Log(env_.logger->Inf(), "Run", "plan.fallback")
      .Str("strategy", plan->strategy)
      .Str("fallback", plan->fallback->strategy)
      .Comment("%s", note.c_str())
      .Write();
  // Replaces the caller's plan, so that the statistics name the strategy that really answered. The
  // note above is built first because it describes the plan being left. planned_ still holds the
  // original, so the next run starts with that again.
  plan = plan->fallback;
  planWarnings_ = plan->warnings;
  planWarnings_.push_back(std::move(note));
  // The flag belongs to the abandoned scan; left set, it could make the new result look cut by the
  // scan cap.
  readCapHit_ = false;
  probeExtra_ = 1;
  auto fb = rankedScan(ctx, *plan, w);
  probeExtra_ = 0;
  // The rows now come from a sort in memory, so no store key marks a position to continue from.
  resumable_ = false;
  if (!fb) {
    auto err = WrapError(fb.error(), "failed to execute the fallback query plan");
    Log(env_.logger->Err(), "Run", "executeFallbackPlan").Error(err).Write();
    return base::Fail(err);
  }
  return std::move(*fb);
}

// Decides whether rows exist beyond the window, and removes the probe row from an unsorted scan. A
// sorted result is not shortened here, as its skip has yet to be applied.
finderNextGen::windowCut finderNextGen::cutScanWindow(scanHits& hits, bool sortInMemory,
                                                      const resultWindow& w) const {
  windowCut cut;
  const auto n = static_cast<int64_t>(hits.size());
  if (sortInMemory) {
    // The ranked scan kept the best rows; more matches than it kept are past the page asked
    // for, or, without a page within the hard limit, cut off by that limit.
    if (rankedMatches_ > rankCapacity(w)) {
      // With a hard limit of 1000, 500 matches for skip 20 and limit 10 just mean that more pages
      // follow. With no limit, 1500 matches mean that the hard limit cut the sort itself, which is
      // reported as a truncation.
      if (w.limit > 0 && w.skip + w.limit <= w.hard) {
        cut.more = true;
      } else {
        cut.candidateCap = true;
      }
    }
  } else if (n > w.size) {
    hits.truncate(static_cast<size_t>(w.size));
    cut.more = true;
  }
  return cut;
}

base::Result<std::vector<documentPtr>> finderNextGen::loadDocuments(const base::ContextPtr& ctx,
                                                                    scanHits& hits) {
  auto docs = fetchDocuments(ctx, hits);
  if (!docs) {
    auto err = WrapError(docs.error(), "failed to fetch documents");
    Log(env_.logger->Err(), "Run", "fetchDocuments").Error(err).Write();
    return base::Fail(err);
  }
  return std::move(*docs);
}

// Applies skip and limit to ranked rows, cutting docs and ids alike so they stay aligned. A skip
// past the end empties both. The keys in the hits are not cut, which is harmless because Run takes
// no last key from a sorted result.
bool finderNextGen::windowSorted(std::vector<documentPtr>& docs, std::vector<std::string>& ids,
                                 const resultWindow& w) const {
  auto drop = static_cast<std::ptrdiff_t>(
      w.skip > 0 ? std::min<int64_t>(w.skip, static_cast<int64_t>(docs.size())) : 0);
  docs.erase(docs.begin(), docs.begin() + drop);
  ids.erase(ids.begin(), ids.begin() + drop);
  if (w.limit <= 0 || static_cast<int64_t>(docs.size()) <= w.limit) return false;
  docs.resize(static_cast<size_t>(w.limit));
  ids.resize(static_cast<size_t>(w.limit));
  return true;
}

// Translates the run's flags into statistics. Having more rows is not yet a truncation: if the
// caller's own limit ended the page, HasMore is set while Truncated is not. The causes are tested
// in order, with the cap on sort candidates ahead of the window's reason, and the scan cap only
// when nothing else indicates more rows.
void finderNextGen::fillOutcome(FinderStats& st, const QueryPlan& plan, const windowCut& cut,
                                bool sortInMemory, const resultWindow& w, int64_t returned) const {
  if (documentsScanned_ < returned) st.DocumentsScanned = returned;
  st.DocumentsReturned = returned;
  st.PlanWarnings = planWarnings_;
  st.HasMore = cut.more || cut.candidateCap;
  if (cut.candidateCap) {
    st.Truncated = true;
    st.TruncationReason = "sort_candidate_cap";
  } else if (st.HasMore && !w.reason.empty()) {
    st.Truncated = true;
    st.TruncationReason = w.reason;
  } else if (readCapHit_ && !st.HasMore) {
    st.Truncated = true;
    st.TruncationReason = "scan_cap";
  }
  st.RequestedLimit = w.limit;
  // A sort in memory without a limit keeps up to the hard limit, not the default limit that w.size
  // stands for.
  st.EffectiveLimit = sortInMemory && w.limit <= 0 ? w.hard : w.size;
  st.Strategy = plan.strategy;
  st.IndexName = plan.primaryIndex ? plan.primaryIndex->Name() : "";
  st.IndexSorted = plan.indexSorted;
}

// Gives a token only for a result that can go on from a store key. Normally that is the key of the
// last row returned; an empty string means there is nothing to resume.
std::string finderNextGen::continuationFor(const FinderStats& st, const QueryPlan& plan, bool sortInMemory,
                                           const std::string& lastKey) {
  std::string resumeAt;
  if (st.HasMore && !sortInMemory && resumable_ && !lastKey.empty()) {
    resumeAt = lastKey;
  } else if (st.TruncationReason == "scan_cap" && !sortInMemory && resumable_) {
    // The scan stopped at its read cap: every entry up to the last one read was decided, so the
    // caller can go on from there instead of losing the rest of the result.
    resumeAt = lastReadKey_;
  }
  if (resumeAt.empty()) return {};
  // Carries the same values that takeResumeToken compares, so a field added here needs its check
  // there.
  return encodeContinuation(continuationToken{plan.strategy, st.IndexName, std::move(resumeAt),
                                              plan.reverse(), queryFingerprint(qb_)});
}

void finderNextGen::logSuccess(const FinderStats& st) const {
  Log(env_.logger->Inf(), "Run", "success")
      .Str("ostrelQL", "[unexportable_query]")
      .Dur("totalTime", st.TotalTimeTaken)
      .Dur("planningTime", st.QueryPlanningTime)
      .Dur("scanningTime", st.QueryScanningTime)
      .Dur("executionTime", st.QueryExecutionTime)
      .Num("scanned", st.DocumentsScanned)
      .Num("returned", st.DocumentsReturned)
      .Num("intersectionEntries", intersectionEntries_)
      .Str("strategy", st.Strategy)
      .Str("truncation", st.TruncationReason)
      .Write();
}

QueryRun finderNextGen::Run(const base::ContextPtr& ctx) {
  using Clock = std::chrono::steady_clock;
  // Held for the whole run, since the scan state lives in members; simultaneous runs of one finder
  // therefore take turns.
  std::lock_guard lock(runMu_);
  resetRun();
  memo_.beginRun();
  const resultWindow w = windowForRun();
  // Comes before planning and reading, so a refused run does no such work.
  RETURN_IF_ERROR(checkRunnable(w));

  auto t0 = Clock::now();
  ASSIGN_OR_RETURN(QueryPlanPtr plan, planForRun());
  auto t1 = Clock::now();
  // A sorted plan still counts as a sort in memory unless the store's key order delivers it.
  bool sortInMemory = !qb_.sortFields().empty() && !nativeOrder(*plan);
  RETURN_IF_ERROR(takeResumeToken(*plan, sortInMemory, w.skip));
  ASSIGN_OR_RETURN(scanHits hits, scanForRun(ctx, *plan, sortInMemory, w));
  if (needsFallback(*plan, hits, w)) {
    ASSIGN_OR_RETURN(hits, runFallback(ctx, plan, w));
    // The fallback ranks its rows in memory, even if the first plan was to deliver them in order.
    sortInMemory = !qb_.sortFields().empty();
  }
  windowCut cut = cutScanWindow(hits, sortInMemory, w);
  auto t2 = Clock::now();

  // Loading follows the cut, so the probe row is not fetched for nothing.
  ASSIGN_OR_RETURN(auto docs, loadDocuments(ctx, hits));
  if (sortInMemory && windowSorted(docs, hits.ids, w)) cut.more = true;
  const auto returned = static_cast<int64_t>(docs.size());
  // Read after loading, so it belongs to a document that is really returned, and before the ids
  // are moved into the cursor.
  std::string lastKey = !hits.ids.empty() && !sortInMemory ? hits.keys.back() : std::string();
  CursorPtr cursor = NewCursor(
      std::vector<DocumentPtr>(std::make_move_iterator(docs.begin()), std::make_move_iterator(docs.end())),
      std::move(hits.ids), CursorSource{env_.collection, env_.dbName}, env_.logger);
  auto t3 = Clock::now();

  FinderStats st;
  st.QueryPlanningTime = t1 - t0;
  st.QueryScanningTime = t2 - t1;
  st.QueryExecutionTime = t3 - t2;
  st.TotalTimeTaken = t3 - t0;
  st.DocumentsScanned = documentsScanned_;
  fillOutcome(st, *plan, cut, sortInMemory, w, returned);
  st.Continuation = continuationFor(st, *plan, sortInMemory, lastKey);
  logSuccess(st);
  // The caller asked for an error in place of a partial result. The cursor is closed, but the
  // statistics go along with the refusal to show the reason.
  if (st.Truncated && (qb_.failOnTruncation() || env_.strictResultLimits)) {
    (void)cursor->Close();
    return QueryRun::Refused(ErrResultTruncated, std::move(st));
  }
  return QueryResult{cursor, st};
}

}  // namespace ostrel::db::query
