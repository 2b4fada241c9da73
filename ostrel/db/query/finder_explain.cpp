// The plan explanation of Eval: a YAML account of how a query will run, made from its plan
// alone (no document is read).
#include "ostrel/db/compare.h"
#include "ostrel/db/query/finder.h"
#include "ostrel/db/query/ostrelql.h"
#include "ostrel/db/query/yaml_writer.h"

namespace ostrel::db::query {

using index::compoundIndex;
namespace {

constexpr std::string_view kIntersectionRule =
    "each bucket is read into a set of document ids when it holds at most read_cap entries, and a "
    "candidate of the index scan outside any set is dropped before it is loaded; a larger bucket is left "
    "to the residual filter";

std::string orderWord(SortOrder o) {
  return o == SortOrder::Descending ? "descending" : "ascending";
}

yaml::Sequence conditionsServed(const std::vector<IndexableCondition>& conds) {
  yaml::Sequence out;
  for (const auto& c : conds) {
    yaml::Mapping m{{"field", c.field}, {"operator", c.op}};
    if (c.op == OpExists) {
      m.emplace_back("exists", !c.negated);
    } else {
      m.emplace_back("value", formatTechnicalValue(c.value));
    }
    out.emplace_back(std::move(m));
  }
  return out;
}

yaml::Mapping intersection(const std::vector<intersectLeaf>& leaves) {
  yaml::Sequence sets;
  for (const auto& l : leaves) {
    sets.emplace_back(yaml::Mapping{{"field", l.cond.field},
                                    {"operator", l.cond.op},
                                    {"value", formatTechnicalValue(l.cond.value)},
                                    {"index", l.index ? l.index->Name() : std::string()}});
  }
  return {{"sets", std::move(sets)}, {"rule", std::string(kIntersectionRule)}};
}

// The compound index's own part of the "index" mapping.
void compoundDetails(yaml::Mapping& m, const QueryPlan& plan, const compoundIndex& ci) {
  yaml::Sequence fields;
  for (const auto& f : ci.Fields())
    fields.emplace_back(yaml::Mapping{{"field", f.Field}, {"order", orderWord(f.Order)}});
  m.emplace_back("fields", std::move(fields));
  m.emplace_back("dense", ci.dense());
  if (plan.strategy != kCompoundIndexScan) return;
  yaml::Sequence prefix;
  for (const auto& v : plan.compoundPrefixValues) prefix.emplace_back(formatTechnicalValue(v));
  m.emplace_back("equality_prefix", std::move(prefix));
  if (!plan.compoundRangeLo.open) {
    m.emplace_back("range_start", formatTechnicalValue(plan.compoundRangeLo.value));
    m.emplace_back("range_start_inclusive", plan.compoundRangeLo.inclusive);
  }
  if (!plan.compoundRangeHi.open) {
    m.emplace_back("range_end", formatTechnicalValue(plan.compoundRangeHi.value));
    m.emplace_back("range_end_inclusive", plan.compoundRangeHi.inclusive);
  }
  if (plan.compoundSuffixExists) m.emplace_back("suffix_exists", true);
}

std::optional<yaml::Mapping> queryParameters(const QueryOptionsEx& o) {
  yaml::Mapping m;
  if (o.skip > 0) m.emplace_back("skip", o.skip);
  if (o.limit > 0) m.emplace_back("limit", o.limit);
  if (!o.sortFields.empty()) {
    yaml::Sequence sort;
    for (const auto& s : o.sortFields)
      sort.emplace_back(yaml::Mapping{{"field", s.Field}, {"order", orderWord(s.Order)}});
    m.emplace_back("sort", std::move(sort));
  }
  if (m.empty()) return std::nullopt;
  return m;
}

}  // namespace

std::string formatTechnicalValue(const Value& v) {
  if (v.is_null()) return "null";
  if (const auto* s = v.get_if<std::string>()) return *s;
  return FormatValue(v);
}

yaml::Mapping finderNextGen::indexMapping(const QueryPlan& plan) const {
  const IndexPtr& idx = plan.primaryIndex;
  yaml::Mapping m{{"name", idx->Name()},
                  {"field", idx->Field()},
                  {"type", std::string(String(idx->Type()))},
                  {"forced", plan.forcedIndex},
                  {"scan_direction", plan.indexScanDirection},
                  {"provides_sorting", plan.indexSorted}};
  if (const compoundIndex* ci = ix_.compound(idx.get())) compoundDetails(m, plan, *ci);
  return m;
}

base::Result<std::string> finderNextGen::formatQueryPlanAsYAML(const QueryPlan& plan,
                                                               const QueryOptionsEx* options) {
  yaml::Mapping doc{{"strategy", plan.strategy},
                    {"explanation", plan.explanation},
                    {"collection", env_.collection},
                    {"database", env_.dbName}};
  if (plan.primaryIndex) {
    doc.emplace_back("index", indexMapping(plan));
  } else {
    doc.emplace_back("scan", "every document of the collection, in key order");
    if (!plan.idPrefix.empty()) doc.emplace_back("id_prefix", plan.idPrefix);
  }
  if (!plan.indexConditions.empty())
    doc.emplace_back("conditions_served", conditionsServed(plan.indexConditions));
  if (!plan.intersect.empty()) doc.emplace_back("intersection", intersection(plan.intersect));
  const bool residual = plan.postScanConditionTree != nullptr;
  doc.emplace_back("residual", residual);
  if (residual && !qb_.err()) doc.emplace_back("residual_filter", exportOstrelQL(qb_, false));
  doc.emplace_back("read_cap", hardLimit());
  doc.emplace_back("resumable", plan.resumable && (qb_.sortFields().empty() || plan.indexSorted));
  if (plan.fallback) doc.emplace_back("fallback", describePlan(plan.fallback.get()));
  if (options) {
    if (auto params = queryParameters(*options)) doc.emplace_back("query_parameters", std::move(*params));
  }
  if (!plan.warnings.empty()) {
    yaml::Sequence warnings(plan.warnings.begin(), plan.warnings.end());
    doc.emplace_back("warnings", std::move(warnings));
  }
  return yaml::Write(doc);
}

}  // namespace ostrel::db::query
