// A condition tree flattened into its leaves, each with its effective negation and whether every
// matching document must satisfy it on its own; and the residual rule that says whether scanned
// documents still need the whole tree evaluated.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "ostrel/query.h"

namespace ostrel::db::query {

struct normalizedCondition {
  const ConditionExpression* expr = nullptr;  // identity of the leaf
  std::string field;
  std::string op;
  Value value;
  bool exists = false;  // "$exists" only: the effective sense
  bool negated = false;
  bool required = false;
};

using GuaranteedSet = std::set<const ConditionExpression*>;

struct normalizedQuery {
  std::vector<normalizedCondition> conditions;
  bool rootIsPlainAnd = true;
  bool rootIsFlatOr = false;
  std::vector<normalizedCondition> required;
};

normalizedQuery normalizeQuery(const ConditionGroup* tree);

// Either no residual (null) or the whole tree.
const ConditionGroup* residualTree(const normalizedQuery& nq, const ConditionGroup* tree,
                                   const GuaranteedSet* guaranteed);

}  // namespace ostrel::db::query
