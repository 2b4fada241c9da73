// The OstrelQL writer: a builder's condition tree and options as a chain of method calls.
#include <fmt/format.h>

#include "ostrel/db/compare.h"
#include "ostrel/db/query/ostrelql.h"

namespace ostrel::db::query {

namespace {

using ExprPtr = std::shared_ptr<ConditionExpression>;
using GroupPtr = std::shared_ptr<ConditionGroup>;

// Declared ahead because lists and single values format each other: a list inside a list comes
// back through here and keeps its own brackets.
std::string formatValue(const Value& v);

// A list of 1 and the string a becomes [1, "a"], and an empty list becomes []. A lone number 5 is
// written as a list of one, [5].
std::string formatArrayValue(const Value& v) {
  const List* list = v.get_if<List>();
  if (!list) return "[" + FormatValue(v) + "]";
  std::string out = "[";
  for (size_t i = 0; i < list->size(); ++i) {
    if (i > 0) out += ", ";
    out += formatValue((*list)[i]);
  }
  return out + "]";
}

// The order of the tests decides the quoting. Null, booleans and numbers stay bare, so the number
// 5 is written 5 while the string 5 is written "5", and parseValue can tell them apart. A type
// that none of the tests recognises is written as quoted text.
std::string formatValue(const Value& v) {
  if (v.is_null()) return "null";
  if (v.is<bool>() || v.is<float>() || v.is<double>() || v.is<JSONNumber>()) return FormatValue(v);
  if (Numeric n; asNumber(v, &n)) return FormatValue(v);
  if (const auto* s = v.get_if<std::string>()) return "\"" + *s + "\"";
  if (v.is<List>()) return formatArrayValue(v);
  return "\"" + FormatValue(v) + "\"";
}

// "in" and "between" are handled before the table because their right side is not one plain value.
// An operator found nowhere gives an empty text, which leaf() then puts between the parentheses,
// as in .where().
std::string conditionToOstrelQL(const ConditionExpression& e) {
  static const std::pair<std::string_view, std::string_view> kFormats[] = {
      {OpEq, "="},
      {OpGt, ">"},
      {OpGte, ">="},
      {OpLt, "<"},
      {OpLte, "<="},
      {OpExists, "exists"},
      {OpContains, "contains"},
      {OpStartsWith, "startsWith"},
      {OpEndsWith, "endsWith"},
      {OpHasSubstring, "hasSubstring"},
  };
  const std::string field = e.GetField();
  const std::string op = e.GetOperator();
  const Value v = e.GetValue();
  if (op == OpIn) return field + " in " + formatArrayValue(v);
  if (op == OpBetween) {
    const List* l = v.get_if<List>();
    // The text form needs exactly two bounds, so a list of 1 and 5 gives "age between 1 and 5" and
    // anything else gives an empty text.
    if (!l || l->size() != 2) return "";
    return field + " between " + formatValue((*l)[0]) + " and " + formatValue((*l)[1]);
  }
  for (const auto& [name, word] : kFormats) {
    if (op == name) return fmt::format("{} {} {}", field, word, formatValue(v));
  }
  return "";
}

// Negation of a leaf is carried by the call's name, not by its condition: where becomes whereNot.
std::string negatedName(std::string_view name, bool negated) {
  if (!negated || name.empty()) return std::string(name);
  return std::string(name) + "Not";
}

// The groups' own negation flag has no text form; the builder never sets it.
class writer {
 public:
  explicit writer(bool pretty) : pretty_(pretty) {}

  void Root(const conditionGroupEx& root) {
    const auto& items = root.items();
    if (items.empty()) return;
    const std::string& op = root.GetOperator();
    // Members of an "and" root need no group around them: a = 1 and b = 2 give .where(a = 1).and(b
    // = 2).
    if (op == LogicalAnd) {
      for (size_t i = 0; i < items.size(); ++i) {
        if (pretty_ && i > 0) out_ += '\n';
        rootItem(items[i], i);
      }
    } else if (op == LogicalOr || op == LogicalNot) {
      // The operator of an "or" or "not" root would be lost in a plain chain, so the whole root is
      // wrapped: .orGroup().where(a = 1).or(b = 2).endGroup().
      out_ += op == LogicalOr ? ".orGroup()" : ".notGroup()";
      Inner(root, 1);
      out_ += ".endGroup()";
    } else {
      for (size_t i = 0; i < items.size(); ++i) {
        if (pretty_ && i > 0) out_ += '\n';
        item(op, items[i], i, 0);
      }
    }
  }

  void Options(const queryBuilderEx& b) {
    const std::string_view nl = pretty_ ? "\n" : "";
    // Skip and limit are written only above zero, so a zero leaves no trace in the text.
    if (b.skip() > 0) out_ += fmt::format("{}.skip({})", nl, b.skip());
    if (b.limit() > 0) out_ += fmt::format("{}.limit({})", nl, b.limit());
    for (size_t i = 0; i < b.sortFields().size(); ++i) {
      const auto& s = b.sortFields()[i];
      out_ += fmt::format("{}.{}({} {})", nl, i == 0 ? "sortBy" : "thenBy", s.Field,
                          s.Order == SortOrder::Descending ? "desc" : "asc");
    }
    if (!b.usingIndex().empty()) out_ += fmt::format("{}.usingIndex({})", nl, b.usingIndex());
  }

  // Moves the text out, so call it once, after Root and Options.
  std::string Take() { return std::move(out_); }

 private:
  void leaf(std::string_view name, const ConditionExpression& e) {
    out_ += fmt::format(".{}({})", negatedName(name, IsNegatedLeaf(e)), conditionToOstrelQL(e));
  }

  void rootItem(const ConditionMember& m, size_t i) {
    if (const auto* e = std::get_if<ExprPtr>(&m); e && *e) {
      leaf(i == 0 ? "where" : "and", **e);
    } else if (const auto* g = std::get_if<GroupPtr>(&m); g && *g) {
      const std::string op = (*g)->GetOperator();
      // At the top level a "not" group after the first position is joined with andNotGroup,
      // whereas item() writes notGroup at every position inside a group.
      std::string_view opener = op == LogicalAnd   ? "andGroup"
                                : op == LogicalNot ? (i == 0 ? "notGroup" : "andNotGroup")
                                                   : "orGroup";
      group(opener, **g, 1);
    }
  }

  void item(std::string_view groupOp, const ConditionMember& m, size_t i, int depth) {
    if (const auto* e = std::get_if<ExprPtr>(&m); e && *e) {
      std::string_view name;
      if (groupOp == LogicalOr) {
        // The first member has nothing before it to join, so it is a where even in an "or" group.
        name = i == 0 ? "where" : "or";
      } else if (groupOp == LogicalAnd || groupOp == LogicalNot) {
        name = i == 0 ? "where" : "and";
      }
      leaf(name, **e);
    } else if (const auto* g = std::get_if<GroupPtr>(&m); g && *g) {
      const std::string op = (*g)->GetOperator();
      std::string_view opener = op == LogicalOr    ? "orGroup"
                                : op == LogicalAnd ? "andGroup"
                                : op == LogicalNot ? "notGroup"
                                                   : "";
      group(opener, **g, depth + 1);
    }
  }

  void group(std::string_view opener, const ConditionGroup& g, int depth) {
    if (!opener.empty()) out_ += fmt::format(".{}()", opener);
    Inner(g, depth);
    out_ += ".endGroup()";
  }

  // A "$not" group of several items is written around one "$and" group of them: and() inside
  // a "$not" group would open a group of its own that stays open after the closing call, and
  // the items written after it would land inside the negation.
  void Inner(const ConditionGroup& g, int depth) {
    const auto items = g.GetConditions();
    const std::string op = g.GetOperator();
    if (op == LogicalNot && items.size() > 1) {
      indent(depth);
      conditionGroupEx all{std::string(LogicalAnd)};
      for (const auto& m : items) all.AddCondition(m);
      // A "not" of a = 1 and b = 2 becomes .notGroup().andGroup().where(a = 1).and(b =
      // 2).endGroup().endGroup(). The recursion ends here because the new group's operator is
      // "and", which does not enter this branch again.
      group("andGroup", all, depth + 1);
      return;
    }
    for (size_t i = 0; i < items.size(); ++i) {
      indent(depth);
      item(op, items[i], i, depth);
    }
  }

  // Depth 1 gives a line break and two blanks, depth 2 four. Closing calls are not indented and
  // stay on the line of the last member.
  void indent(int depth) {
    if (!pretty_) return;
    out_ += '\n';
    out_.append(static_cast<size_t>(2 * depth), ' ');
  }

  bool pretty_;
  std::string out_;
};

}  // namespace

std::string exportOstrelQL(queryBuilderEx& b, bool pretty) {
  // Must run before the root is read. It acts on the caller's own builder, which is why the
  // parameter is not const.
  b.CloseGroups();
  writer w(pretty);
  w.Root(*b.root());
  w.Options(b);
  return w.Take();
}

base::Result<std::string> queryBuilderEx::ExportOstrelQL(bool pretty) {
  // An error stored by an earlier builder call is returned in place of a text, so a half-built
  // query is not exported through this method. The free function makes no such check.
  if (err_) return base::Fail(*err_);
  return exportOstrelQL(*this, pretty);
}

}  // namespace ostrel::db::query
