// The condition tree of a query (groups and leaves) and the fluent builder that makes it, with
// its JSON form. Builder operations never fail directly: the first failure is kept as a sticky
// error, which Run, Eval and the exports report.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "ostrel/db/query/condition_eval.h"
#include "ostrel/query.h"
#include "ostrel/types.h"

namespace ostrel::db::query {

class conditionGroupEx;
using conditionGroupExPtr = std::shared_ptr<conditionGroupEx>;

class conditionGroupEx final : public ConditionGroup,
                               public conditionNegationReporter,
                               public std::enable_shared_from_this<conditionGroupEx> {
 public:
  explicit conditionGroupEx(LogicalOperator op, conditionGroupExPtr parent = nullptr, bool negated = false)
      : operator_(std::move(op)), parent_(parent), negated_(negated) {}

  std::vector<ConditionMember> GetConditions() const override { return conditions_; }
  LogicalOperator GetOperator() const override { return operator_; }
  bool IsNegated() const override { return negated_; }
  void AddCondition(ConditionMember m) { conditions_.push_back(std::move(m)); }

  // Direct access for the builder.
  std::vector<ConditionMember>& items() { return conditions_; }
  const std::vector<ConditionMember>& items() const { return conditions_; }
  void setOperator(LogicalOperator op) { operator_ = std::move(op); }
  conditionGroupExPtr parent() const { return parent_.lock(); }
  void setParent(const conditionGroupExPtr& p) { parent_ = p; }

 private:
  LogicalOperator operator_;
  std::vector<ConditionMember> conditions_;
  std::weak_ptr<conditionGroupEx> parent_;
  bool negated_ = false;
};

class baseConditionEx final : public ConditionExpression, public conditionNegationReporter {
 public:
  baseConditionEx(std::string field, ComparisonOperator op, Value value, bool negated)
      : field_(std::move(field)), operator_(std::move(op)), value_(std::move(value)), negated_(negated) {}
  std::string GetField() const override { return field_; }
  ComparisonOperator GetOperator() const override { return operator_; }
  Value GetValue() const override { return value_; }
  bool IsNegated() const override { return negated_; }
  const Value& value() const { return value_; }

 private:
  std::string field_;
  ComparisonOperator operator_;
  Value value_;
  bool negated_;
};

// The JSON text of a group in the query's JSON form ({"operator","conditions"}).
base::Status AppendQueryGroupJSON(std::string& out, const ConditionGroup& g);

class queryBuilderEx {
 public:
  using Values = std::vector<Value>;
  queryBuilderEx();

  queryBuilderEx& Where(std::string field, ComparisonOperator op, Values values);
  queryBuilderEx& WhereNot(std::string field, ComparisonOperator op, Values values);
  queryBuilderEx& And(std::string field, ComparisonOperator op, Values values);
  queryBuilderEx& AndNot(std::string field, ComparisonOperator op, Values values);
  queryBuilderEx& Or(std::string field, ComparisonOperator op, Values values);
  queryBuilderEx& OrNot(std::string field, ComparisonOperator op, Values values);
  queryBuilderEx& AndGroup();
  queryBuilderEx& OrGroup();
  queryBuilderEx& NotGroup();
  queryBuilderEx& AndNotGroup();
  queryBuilderEx& OrNotGroup();
  queryBuilderEx& EndGroup();
  queryBuilderEx& Skip(int64_t n) {
    skip_ = n;
    return *this;
  }
  queryBuilderEx& Limit(int64_t n) {
    limit_ = n;
    return *this;
  }
  queryBuilderEx& SortBy(std::string field, SortOrder order) {
    ++version_;
    sortFields_ = {SortField{std::move(field), order}};
    return *this;
  }
  queryBuilderEx& ThenBy(std::string field, SortOrder order) {
    ++version_;
    sortFields_.push_back(SortField{std::move(field), order});
    return *this;
  }
  queryBuilderEx& FailOnTruncation(bool v) {
    failOnTruncation_ = v;
    return *this;
  }
  queryBuilderEx& ResumeAfter(std::string token) {
    resumeAfter_ = std::move(token);
    return *this;
  }
  queryBuilderEx& UsingIndex(std::string name);

  // Closes all open groups and returns the root.
  conditionGroupExPtr GetConditionTree();
  void CloseGroups();
  base::Result<std::string> ExportJSON();
  base::Status ImportJSON(std::string_view text);
  // The OstrelQL text form: the sticky error when one is set, else the text.
  base::Result<std::string> ExportOstrelQL(bool pretty);
  // Resets the builder and replays the text's calls on it.
  base::Status ImportOstrelQL(std::string_view text);
  // What reading a text starts from: an empty "$and" root, no skip, limit, sort, forced index or
  // sticky error; the truncation flag and the resume token stay.
  void ResetForText();

  const conditionGroupExPtr& root() const { return root_; }
  // The group the next condition call works on.
  const conditionGroupExPtr& active() const { return active_; }
  int64_t skip() const { return skip_; }
  int64_t limit() const { return limit_; }
  const std::vector<SortField>& sortFields() const { return sortFields_; }
  const std::string& usingIndex() const { return usingIndex_; }
  bool failOnTruncation() const { return failOnTruncation_; }
  const std::string& resumeAfter() const { return resumeAfter_; }
  const std::optional<base::Error>& err() const { return err_; }
  // Changes whenever the conditions, the sort or the forced index change (what a plan depends on).
  uint64_t version() const { return version_; }

 private:
  std::shared_ptr<baseConditionEx> makeLeaf(std::string field, ComparisonOperator op, Values values,
                                            bool negated);
  bool ready();  // no sticky error and an active group
  // A condition step: counts the change and makes its leaf; null when the builder is not ready
  // or the leaf is refused.
  std::shared_ptr<baseConditionEx> NextLeaf(std::string field, ComparisonOperator op, Values values,
                                            bool negated);
  queryBuilderEx& openGroup(std::string_view op);
  queryBuilderEx& openWrappedNot(std::string_view wrap_op);

  conditionGroupExPtr root_;
  conditionGroupExPtr active_;
  int64_t skip_ = 0;
  int64_t limit_ = 0;
  std::vector<SortField> sortFields_;
  std::string usingIndex_;
  bool failOnTruncation_ = false;
  std::string resumeAfter_;
  std::optional<base::Error> err_;
  uint64_t version_ = 0;
};

}  // namespace ostrel::db::query
