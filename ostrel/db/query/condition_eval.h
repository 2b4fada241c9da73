// Decides whether one document satisfies a condition tree. Evaluation never fails: a tree that
// cannot be understood simply does not match. Fields covered by text indexes compare
// case-insensitively.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/index.h"
#include "ostrel/query.h"
#include "ostrel/value.h"

namespace ostrel::db::query {

// Offered by condition nodes that can be negated; nodes without it count as not negated.
class conditionNegationReporter {
 public:
  virtual ~conditionNegationReporter() = default;
  virtual bool IsNegated() const = 0;
};

// The negation flag of a node (false for nodes that do not report one).
bool IsNegatedGroup(const ConditionGroup& g);
bool IsNegatedLeaf(const ConditionExpression& e);

using TextFieldSet = std::set<std::string, std::less<>>;

// The fields of text indexes (every field of a compound text index too).
TextFieldSet textFieldsOf(const std::vector<IndexPtr>& indexes);

// The value at a dotted path: each part must name a member of an object. Lists are never
// entered. A member holding null is found with a null value.
const Value* getNestedValueEx(const DocumentMap& doc, std::string_view path, bool* found = nullptr);

// A condition tree read once into a form that evaluates quickly against many documents.
class CompiledCondition {
 public:
  struct Node;
  ~CompiledCondition();
  CompiledCondition(CompiledCondition&&) noexcept;
  CompiledCondition& operator=(CompiledCondition&&) noexcept;
  bool Matches(const DocumentMap& doc) const;

 private:
  friend class conditionEvaluator;
  CompiledCondition();
  std::unique_ptr<Node> root_;  // null: matches every document
};

class conditionEvaluator {
 public:
  conditionEvaluator() = default;
  explicit conditionEvaluator(TextFieldSet text_fields)
      : textFields_(text_fields.empty() ? nullptr
                                        : std::make_shared<const TextFieldSet>(std::move(text_fields))) {}
  // Shares a set made once (a finder's comes with its planner indexes); null for none.
  explicit conditionEvaluator(std::shared_ptr<const TextFieldSet> text_fields)
      : textFields_(std::move(text_fields)) {}

  // An absent group matches every document.
  bool Matches(const DocumentMap& doc, const ConditionGroupPtr& group) const;
  bool Matches(const DocumentMap& doc, const ConditionGroup* group) const;
  CompiledCondition Compile(const ConditionGroup* group) const;

  const TextFieldSet& textFields() const { return textFields_ ? *textFields_ : kNoTextFields; }

 private:
  static const TextFieldSet kNoTextFields;
  std::shared_ptr<const TextFieldSet> textFields_;  // null: none
};

}  // namespace ostrel::db::query
