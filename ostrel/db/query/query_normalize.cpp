/*
 * Flattens a condition tree into a list of leaves and decides whether scanned documents still need
 * the whole tree. normalizeQuery classes the root, then walk carries negation and required status
 * down to addLeaf. residualTree reads the root flags and compares leaf pointers, so the tree must
 * outlive the result.
 */
#include "ostrel/db/query/query_normalize.h"

#include "ostrel/db/compare.h"
#include "ostrel/db/query/condition_eval.h"

namespace ostrel::db::query {
namespace {

void addLeaf(normalizedQuery& q, const ConditionExpression& e, bool neg, bool req) {
  // Two negations cancel: a negated leaf under a negated group counts as positive.
  bool effective = neg != IsNegatedLeaf(e);
  normalizedCondition c;
  c.expr = &e;
  c.field = e.GetField();
  c.op = e.GetOperator();
  c.value = e.GetValue();
  if (c.op == "$in") {
    if (const List* l = extractSliceValues(c.value)) {
      c.value = Value(List(*l));
    } else {
      c.value = Value(List{c.value});
    }
    c.negated = effective;
    c.required = req && !effective;
  } else if (c.op == "$exists") {
    bool asked = true;
    if (const auto* b = c.value.get_if<bool>()) asked = *b;
    // Negation is folded into the sense, so "$exists" true under negation becomes exists = false,
    // and the leaf can stay required.
    c.exists = asked != effective;
    c.value = Value(c.exists);
    c.negated = false;
    c.required = req;
  } else {
    c.negated = effective;
    c.required = req && !effective;
  }
  q.conditions.push_back(std::move(c));
}

void walk(normalizedQuery& q, const ConditionGroup& g, bool neg, bool req, bool root) {
  bool groupNeg = IsNegatedGroup(g);
  if (groupNeg) neg = !neg;
  std::string op = g.GetOperator();
  if (op == "$not") neg = !neg;
  bool plainAnd = op == "$and" && !groupNeg;
  if (!root && !plainAnd) q.rootIsPlainAnd = false;
  for (const auto& m : g.GetConditions()) {
    if (const auto* e = std::get_if<std::shared_ptr<ConditionExpression>>(&m)) {
      // A leaf stays required only through an unbroken chain of plain "$and" groups from the root.
      if (*e) addLeaf(q, **e, neg, req && plainAnd);
    } else if (const auto* sg = std::get_if<std::shared_ptr<ConditionGroup>>(&m)) {
      if (*sg) walk(q, **sg, neg, req && plainAnd, false);
    }
  }
}

}  // namespace

normalizedQuery normalizeQuery(const ConditionGroup* tree) {
  normalizedQuery q;
  if (tree == nullptr) return q;
  std::string op = tree->GetOperator();
  bool neg = IsNegatedGroup(*tree);
  if (op != "$and" || neg) q.rootIsPlainAnd = false;
  if (op == "$or" && !neg) {
    q.rootIsFlatOr = true;
    for (const auto& m : tree->GetConditions()) {
      const auto* e = std::get_if<std::shared_ptr<ConditionExpression>>(&m);
      // A nested group, an empty pointer or a negated leaf ends the flat form.
      if (e == nullptr || !*e || IsNegatedLeaf(**e)) {
        q.rootIsFlatOr = false;
        break;
      }
    }
  }
  walk(q, *tree, false, true, true);
  q.required.reserve(q.conditions.size());
  for (const auto& c : q.conditions) {
    if (c.required) q.required.push_back(c);
  }
  return q;
}

const ConditionGroup* residualTree(const normalizedQuery& nq, const ConditionGroup* tree,
                                   const GuaranteedSet* guaranteed) {
  if (tree == nullptr || nq.conditions.empty()) return nullptr;
  if (nq.rootIsPlainAnd || nq.rootIsFlatOr) {
    // One leaf outside the guaranteed set keeps the whole tree; for a flat "$or" each branch must
    // be guaranteed too.
    for (const auto& c : nq.conditions) {
      if (guaranteed == nullptr || !guaranteed->contains(c.expr)) return tree;
    }
    return nullptr;
  }
  return tree;
}

}  // namespace ostrel::db::query
