/*
 * Decides whether a document satisfies a condition tree, in two phases. Compiling walks the tree
 * once and copies each condition's path, parsed operator and operand into a Node, with folded
 * copies for text fields. Matching then walks the Nodes: a group combines its items, an item
 * applies its own negation, and a leaf looks up its path and compares the value found, or the
 * elements of a list. Conditions that make no sense end as false instead of as an error, so a
 * negation above them turns them true.
 */
#include "ostrel/db/query/condition_eval.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <typeinfo>

#include "ostrel/db/compare.h"
#include "ostrel/db/index/compound_index.h"
#include "ostrel/db/index_encoding.h"

namespace ostrel::db::query {

using index::asCompoundIndex;

namespace {

// The negation reporter of a node. A cross cast walks the whole class hierarchy and compares
// type names, and planning asks it of every node several times; but where the reporter sits in
// an object depends only on the object's dynamic type, so each thread remembers that for the
// few node types it meets and casts the rest as before.
template <class Node>
const conditionNegationReporter* reporterOf(const Node& node) {
  struct Known {
    const std::type_info* type;
    std::ptrdiff_t offset;  // of the reporter from the start of the whole object; -1: none
  };
  // One table per thread, so no lock is needed. Only the first count entries are filled; once all
  // eight are taken, further types go through the cast on each call.
  thread_local std::array<Known, 8> known{};
  thread_local size_t count = 0;
  // Types are compared by address. A second type_info object for the same type would merely miss
  // the table and take the cast below, which gives the same answer.
  const std::type_info* type = &typeid(node);
  // A dynamic_cast to void yields the start of the most derived object. The remembered offset is
  // measured from there, so it holds for another object of the same dynamic type.
  const char* whole = static_cast<const char*>(dynamic_cast<const void*>(&node));
  for (size_t i = 0; i < count; ++i) {
    if (known[i].type != type) continue;
    if (known[i].offset < 0) return nullptr;
    return reinterpret_cast<const conditionNegationReporter*>(whole + known[i].offset);
  }
  auto* r = dynamic_cast<const conditionNegationReporter*>(&node);
  if (count < known.size()) {
    known[count++] = Known{type, r ? reinterpret_cast<const char*>(r) - whole : -1};
  }
  return r;
}

}  // namespace

bool IsNegatedGroup(const ConditionGroup& g) {
  auto* r = reporterOf(g);
  return r != nullptr && r->IsNegated();
}

bool IsNegatedLeaf(const ConditionExpression& e) {
  auto* r = reporterOf(e);
  return r != nullptr && r->IsNegated();
}

// Null entries and indexes of other types are skipped. A compound index adds its Field() and then
// its Fields(); the set absorbs repeats.
TextFieldSet textFieldsOf(const std::vector<IndexPtr>& indexes) {
  TextFieldSet out;
  for (const auto& idx : indexes) {
    if (!idx || idx->Type() != IndexType::Text) continue;
    out.insert(idx->Field());
    if (auto* c = asCompoundIndex(idx.get())) {
      for (const auto& f : c->Fields()) out.insert(f.Field);
    }
  }
  return out;
}

// Each round looks up one part of the path and steps into the value found. The result points into
// doc, so it must not outlive it. An empty path is a lookup of the member named "", not of the
// document itself.
const Value* getNestedValueEx(const DocumentMap& doc, std::string_view path, bool* found) {
  const Map* cur = &doc;
  const Value* v = nullptr;
  size_t start = 0;
  while (true) {
    size_t dot = path.find('.', start);
    std::string_view part =
        path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // The previous part was found but is no object: for "a.b" on {"a":5} the first round finds 5,
    // and the second stops here.
    if (cur == nullptr) break;
    auto it = cur->find(part);
    if (it == cur->end()) break;
    v = &it->second;
    if (dot == std::string_view::npos) {
      if (found) *found = true;
      return v;
    }
    cur = v->get_if<Map>();
    start = dot + 1;
  }
  if (found) *found = false;
  return nullptr;
}

namespace {

enum class Op {
  Eq,
  Gt,
  Gte,
  Lt,
  Lte,
  In,
  Between,
  Exists,
  Contains,
  StartsWith,
  EndsWith,
  HasSubstring,
  Unknown
};

// Spelling is exact, so "$EQ" is Unknown. An unknown operator makes its leaf false, and a negated
// leaf therefore true.
Op ParseOp(std::string_view s) {
  if (s == "$eq") return Op::Eq;
  if (s == "$gt") return Op::Gt;
  if (s == "$gte") return Op::Gte;
  if (s == "$lt") return Op::Lt;
  if (s == "$lte") return Op::Lte;
  if (s == "$in") return Op::In;
  if (s == "$between") return Op::Between;
  if (s == "$exists") return Op::Exists;
  if (s == "$contains") return Op::Contains;
  if (s == "$starts_with") return Op::StartsWith;
  if (s == "$ends_with") return Op::EndsWith;
  if (s == "$has_substring") return Op::HasSubstring;
  return Op::Unknown;
}

// Folds a text, or the texts directly inside a list, so that the operands of $in and $between fold
// too. Other values, including lists within the list, are kept as they are.
Value lowerQueryValue(const Value& q) {
  if (const auto* s = q.get_if<std::string>()) return Value(LowerUnicode(*s));
  if (const auto* l = q.get_if<List>()) {
    List out;
    out.reserve(l->size());
    for (const auto& e : *l) {
      if (const auto* es = e.get_if<std::string>()) {
        out.emplace_back(LowerUnicode(*es));
      } else {
        out.push_back(e);
      }
    }
    return Value(std::move(out));
  }
  return q;
}

bool plainNumber(const Value& v) {
  return v.is<double>() || v.is<int64_t>() || v.is<int32_t>();
}

// Keeps the range operators from ordering values of different classes: 5 is not $gt "4", whatever
// compareValues would say about the pair.
bool sameClass(const Value& a, const Value& b) {
  if (plainNumber(a) && plainNumber(b)) return true;  // the usual pair, without classifying
  return valueClass(a) == valueClass(b);
}

// The needle of the text operators: a text as it is, a byte string's bytes, else the default
// text form of the value.
std::string needleOf(const Value& q) {
  if (const auto* s = q.get_if<std::string>()) return *s;
  if (const auto* b = q.get_if<Bytes>()) return b->data;
  return FormatValue(q);
}

}  // namespace

// A group uses groupOp and items, a leaf the fields after them. qLower and needleLower are filled
// only when text is set, so they must not be read otherwise.
struct CompiledCondition::Node {
  bool leaf = false;
  bool negated = false;
  bool invalid = false;  // an item of neither kind: false, never inverted
  // group
  int groupOp = 0;  // 0 and (and anything unrecognised), 1 or, 2 not
  std::vector<Node> items;
  // leaf
  std::string path;
  Op op = Op::Unknown;
  Value q;
  Value qLower;  // q folded, for text fields
  std::string needle, needleLower;
  bool text = false;
};

CompiledCondition::CompiledCondition() = default;
CompiledCondition::~CompiledCondition() = default;
CompiledCondition::CompiledCondition(CompiledCondition&&) noexcept = default;
CompiledCondition& CompiledCondition::operator=(CompiledCondition&&) noexcept = default;

namespace {

using Node = CompiledCondition::Node;

// An empty needle matches any text but still no other kind of value. The size checks come first
// because the offsets below would otherwise run past a text shorter than the needle.
bool stringMatches(const Value& v, const std::string& needle, Op op) {
  const auto* s = v.get_if<std::string>();
  if (s == nullptr) return false;
  if (needle.empty()) return true;
  switch (op) {
    case Op::StartsWith:
      return s->size() >= needle.size() && s->compare(0, needle.size(), needle) == 0;
    case Op::EndsWith:
      return s->size() >= needle.size() && s->compare(s->size() - needle.size(), needle.size(), needle) == 0;
    case Op::HasSubstring:
      return s->find(needle) != std::string::npos;
    default:
      return false;
  }
}

bool scalarMatchesWith(const Value& v, Op op, const Value& q, const std::string& needle) {
  switch (op) {
    case Op::Eq:
      return compareEqual(v, q);
    case Op::Gt:
      return sameClass(v, q) && compareValues(v, q) > 0;
    case Op::Gte:
      return sameClass(v, q) && compareValues(v, q) >= 0;
    case Op::Lt:
      return sameClass(v, q) && compareValues(v, q) < 0;
    case Op::Lte:
      return sameClass(v, q) && compareValues(v, q) <= 0;
    // An operand that is no list acts as a list of one, so $in 3 means equal to 3.
    case Op::In: {
      if (const List* l = extractSliceValues(q)) {
        for (const auto& c : *l) {
          if (compareEqual(v, c)) return true;
        }
        return false;
      }
      return compareEqual(v, q);
    }
    // Both bounds are inclusive and must share the value's class: 5 lies within [1.5, 5], but not
    // within [1, "z"]. Items after the second are ignored.
    case Op::Between: {
      const List* l = extractSliceValues(q);
      if (l == nullptr || l->size() < 2) return false;
      const Value& lo = (*l)[0];
      const Value& hi = (*l)[1];
      return sameClass(v, lo) && sameClass(v, hi) && compareValues(v, lo) >= 0 && compareValues(v, hi) <= 0;
    }
    case Op::StartsWith:
    case Op::EndsWith:
    case Op::HasSubstring:
      return stringMatches(v, needle, op);
    default:
      return false;
  }
}

// Folding needs both a text field and a text value; a number in a text field is compared with the
// unfolded operand. The operator is a parameter because $contains compares its elements with Eq.
bool scalarMatches(const Node& n, const Value& v, Op op) {
  if (n.text) {
    if (const auto* s = v.get_if<std::string>()) {
      Value folded(LowerUnicode(*s));
      return scalarMatchesWith(folded, op, n.qLower, n.needleLower);
    }
  }
  return scalarMatchesWith(v, op, n.q, n.needle);
}

// A null member counts as missing here. $exists is answered first, since it is the one operator
// that can accept a missing field for an operand other than null.
bool fieldMatches(const Node& n, const DocumentMap& doc) {
  const Value* v = getNestedValueEx(doc, n.path);
  bool present = v != nullptr && !v->is_null();
  if (n.op == Op::Exists) {
    if (const auto* b = n.q.get_if<bool>()) return present == *b;
    return present;
  }
  if (!present) return n.op == Op::Eq && n.q.is_null();
  if (n.op == Op::Contains) {
    const List* l = extractSliceValues(*v);
    if (l == nullptr) return false;
    for (const auto& e : *l) {
      if (scalarMatches(n, e, Op::Eq)) return true;
    }
    return false;
  }
  // A list matches when one of its elements does: [1,5,9] is $gt 8 through the 9. Only $eq also
  // tries the list as a whole, which lets [1,5,9] equal [1,5,9].
  const List* l = extractSliceValues(*v);
  if (l == nullptr) return scalarMatches(n, *v, n.op);
  for (const auto& e : *l) {
    if (scalarMatches(n, e, n.op)) return true;
  }
  return n.op == Op::Eq && compareEqual(*v, n.q);
}

bool groupMatches(const Node& g, const DocumentMap& doc);

// The one place where negation is applied. Invalid items leave before it, so a negation flag
// cannot turn them true.
bool itemMatches(const Node& n, const DocumentMap& doc) {
  if (n.invalid) return false;
  bool m = n.leaf ? fieldMatches(n, doc) : groupMatches(n, doc);
  return m != n.negated;
}

// $not is true as soon as one item fails, which negates "all match" and not "any matches". Without
// items, and is true while or and not are false.
bool groupMatches(const Node& g, const DocumentMap& doc) {
  switch (g.groupOp) {
    case 1:
      for (const auto& it : g.items) {
        if (itemMatches(it, doc)) return true;
      }
      return false;
    case 2:
      for (const auto& it : g.items) {
        if (!itemMatches(it, doc)) return true;
      }
      return false;
    default:
      for (const auto& it : g.items) {
        if (!itemMatches(it, doc)) return false;
      }
      return true;
  }
}

void compileGroup(const ConditionGroup& g, const TextFieldSet& text, Node& out);

// The text flag depends on the whole dotted path, not on its first part. Needles are prepared here
// so that matching need not format the operand for each document.
void compileLeaf(const ConditionExpression& e, const TextFieldSet& text, Node& out) {
  out.leaf = true;
  out.negated = IsNegatedLeaf(e);
  out.path = e.GetField();
  out.op = ParseOp(e.GetOperator());
  out.q = e.GetValue();
  out.text = text.contains(out.path);
  out.needle = needleOf(out.q);
  if (out.text) {
    out.qLower = lowerQueryValue(out.q);
    out.needleLower = needleOf(out.qLower);
  }
}

void compileGroup(const ConditionGroup& g, const TextFieldSet& text, Node& out) {
  out.leaf = false;
  out.negated = IsNegatedGroup(g);
  const std::string op = g.GetOperator();
  out.groupOp = op == "$or" ? 1 : op == "$not" ? 2 : 0;
  const auto members = g.GetConditions();
  out.items.reserve(members.size());
  for (const auto& m : members) {
    // The child is filled completely before the next one is added, so this reference is not used
    // after the vector changes.
    Node& child = out.items.emplace_back();
    // A null pointer of either kind fails both tests and ends as invalid.
    if (const auto* e = std::get_if<std::shared_ptr<ConditionExpression>>(&m); e && *e) {
      compileLeaf(**e, text, child);
    } else if (const auto* sg = std::get_if<std::shared_ptr<ConditionGroup>>(&m); sg && *sg) {
      compileGroup(**sg, text, child);
    } else {
      child.invalid = true;
    }
  }
}

}  // namespace

bool CompiledCondition::Matches(const DocumentMap& doc) const {
  if (!root_) return true;
  // The root goes straight to groupMatches, past the negation step in itemMatches.
  return groupMatches(*root_, doc);
}

const TextFieldSet conditionEvaluator::kNoTextFields;

CompiledCondition conditionEvaluator::Compile(const ConditionGroup* group) const {
  CompiledCondition c;
  if (group == nullptr) return c;
  c.root_ = std::make_unique<Node>();
  compileGroup(*group, textFields(), *c.root_);
  // The negation flag of the outermost group is not consulted.
  c.root_->negated = false;
  return c;
}

// Compiles the tree on every call; to test many documents, compile once and reuse the result.
bool conditionEvaluator::Matches(const DocumentMap& doc, const ConditionGroup* group) const {
  if (group == nullptr) return true;
  return Compile(group).Matches(doc);
}

bool conditionEvaluator::Matches(const DocumentMap& doc, const ConditionGroupPtr& group) const {
  return Matches(doc, group.get());
}

}  // namespace ostrel::db::query
