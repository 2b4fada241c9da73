// Queries: the condition tree and the fluent query builder. Builder methods never fail
// directly: the first failure is kept and reported by Run, Eval and the exports.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "ostrel/types.h"
#include "ostrel/value.h"

namespace ostrel {

class ConditionGroup;
class ConditionExpression;
class Cursor;

// A leaf condition: a dotted field path, an operator and a value.
class ConditionExpression {
 public:
  virtual ~ConditionExpression() = default;
  virtual std::string GetField() const = 0;
  virtual ComparisonOperator GetOperator() const = 0;
  virtual Value GetValue() const = 0;
};

// A member of a group: a nested group or a leaf.
using ConditionMember = std::variant<std::shared_ptr<ConditionGroup>, std::shared_ptr<ConditionExpression>>;

// A group of conditions joined by "$and", "$or" or "$not".
class ConditionGroup {
 public:
  virtual ~ConditionGroup() = default;
  virtual std::vector<ConditionMember> GetConditions() const = 0;
  virtual LogicalOperator GetOperator() const = 0;
};
// A condition given to reads; null for none.
using ConditionGroupPtr = std::shared_ptr<ConditionGroup>;

struct QueryResult {
  std::shared_ptr<Cursor> cursor;
  FinderStats stats;
};

// What Run gives: the cursor with the run's statistics, or the error. A result refused as
// truncated (ErrResultTruncated) still comes with the statistics of the run, so the caller
// sees why and by how much.
class [[nodiscard]] QueryRun : public base::Result<QueryResult> {
 public:
  using base::Result<QueryResult>::Result;
  QueryRun(base::Result<QueryResult> r) : base::Result<QueryResult>(std::move(r)) {}
  // A refusal of a run that got as far as its statistics.
  static QueryRun Refused(base::Error err, FinderStats stats) {
    QueryRun run(base::Fail(std::move(err)));
    run.refused_stats_ = std::move(stats);
    return run;
  }
  // The run's statistics: the result's, or the refusal's; null when the run failed before it
  // had any.
  const FinderStats* stats() const {
    if (has_value()) return &value().stats;
    return refused_stats_ ? &*refused_stats_ : nullptr;
  }

 private:
  std::optional<FinderStats> refused_stats_;
};

class QueryBuilder {
 public:
  using Values = std::vector<Value>;
  virtual ~QueryBuilder() = default;
  virtual QueryBuilder& And(std::string field, ComparisonOperator op, Values values) = 0;
  virtual QueryBuilder& AndGroup() = 0;
  virtual QueryBuilder& AndNot(std::string field, ComparisonOperator op, Values values) = 0;
  virtual QueryBuilder& AndNotGroup() = 0;
  virtual QueryBuilder& EndGroup() = 0;
  // The plan the query would use, as YAML text, without running it.
  virtual base::Result<std::string> Eval() = 0;
  virtual base::Result<std::string> ExportJSON() = 0;
  virtual base::Result<std::string> ExportOstrelQL(bool pretty) = 0;
  virtual ConditionGroupPtr GetConditionTree() = 0;
  virtual base::Status ImportJSON(std::string_view text) = 0;
  virtual base::Status ImportOstrelQL(std::string_view text) = 0;
  // The most results wanted (0 or less: the database's default limit).
  virtual QueryBuilder& Limit(int64_t n) = 0;
  virtual QueryBuilder& NotGroup() = 0;
  virtual QueryBuilder& Or(std::string field, ComparisonOperator op, Values values) = 0;
  virtual QueryBuilder& OrGroup() = 0;
  virtual QueryBuilder& OrNot(std::string field, ComparisonOperator op, Values values) = 0;
  virtual QueryBuilder& OrNotGroup() = 0;
  // Plans and executes the query; an empty result is an empty cursor, not ErrNotFound.
  virtual QueryRun Run(const base::ContextPtr& ctx) = 0;
  virtual QueryBuilder& Skip(int64_t n) = 0;
  virtual QueryBuilder& SortBy(std::string field, SortOrder order) = 0;
  virtual QueryBuilder& ThenBy(std::string field, SortOrder order) = 0;
  virtual QueryBuilder& UsingIndex(std::string name) = 0;
  // Replaces the conditions of the current group with this one.
  virtual QueryBuilder& Where(std::string field, ComparisonOperator op, Values values) = 0;
  virtual QueryBuilder& WhereNot(std::string field, ComparisonOperator op, Values values) = 0;
};
using QueryBuilderPtr = std::shared_ptr<QueryBuilder>;

}  // namespace ostrel
