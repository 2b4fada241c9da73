/*
 * Builds a query's condition tree call by call, and writes it as JSON text or reads it back. A
 * condition call goes through NextLeaf, which counts the change, stops on a sticky error and lets
 * makeLeaf shape the values; the leaf then lands in active_, the cursor group inside the tree that
 * root_ owns. And, Or and the group openers may nest or rearrange groups and move that cursor,
 * while EndGroup and CloseGroups walk it back up over weak parent links. ExportJSON closes open
 * groups and writes the tree recursively; ImportJSON first reads the typed parts into locals, then
 * starts a new root and fills it through ImportItems.
 */
#include "ostrel/db/query/query_builder.h"

#include <fmt/format.h>

#include <cmath>

#include "ostrel/db/compare.h"
#include "ostrel/errors.h"
#include "ostrel/value_json.h"

namespace ostrel::db::query {
namespace {

using ExprPtr = std::shared_ptr<ConditionExpression>;
using GroupPtr = std::shared_ptr<ConditionGroup>;

bool IsOneOf(std::string_view op, std::initializer_list<std::string_view> set) {
  for (auto s : set) {
    if (op == s) return true;
  }
  return false;
}

// Goes through the value encoder, so keys, operators and field names get the same quoting and
// escaping as string values.
void AppendString(std::string& out, std::string_view s) {
  (void)AppendValueJSON(out, Value(std::string(s)));
}

// Writes the keys in the fixed order field, operator, value, negated and leaves out those with
// nothing to say. A negated $gt 2 on b becomes
// {"field":"b","operator":"$gt","value":2,"negated":true}.
base::Status AppendLeafJSON(std::string& out, const ConditionExpression& e) {
  out += '{';
  bool first = true;
  auto key = [&](std::string_view k) {
    if (!first) out += ',';
    first = false;
    AppendString(out, k);
    out += ':';
  };
  std::string field = e.GetField();
  std::string op = e.GetOperator();
  Value v = e.GetValue();
  if (!field.empty()) {
    key("field");
    AppendString(out, field);
  }
  if (!op.empty()) {
    key("operator");
    AppendString(out, op);
  }
  // A null value has no key at all; ImportItems starts from a null Value, so the missing key reads
  // back as null.
  if (!v.is_null()) {
    key("value");
    RETURN_IF_ERROR(AppendValueJSON(out, v));
  }
  if (IsNegatedLeaf(e)) {
    key("negated");
    out += "true";
  }
  out += '}';
  return base::Ok();
}

}  // namespace

// Recurses into subgroups, so the text nests exactly as deep as the tree. Text already appended to
// out stays there when a value fails to encode.
base::Status AppendQueryGroupJSON(std::string& out, const ConditionGroup& g) {
  out += "{\"operator\":";
  AppendString(out, g.GetOperator());
  out += ",\"conditions\":[";
  bool first = true;
  for (const auto& m : g.GetConditions()) {
    if (const auto* e = std::get_if<ExprPtr>(&m); e && *e) {
      // The comma is decided only once a member is known to be written, so a null pointer among
      // the members leaves no stray comma.
      if (!first) out += ',';
      first = false;
      RETURN_IF_ERROR(AppendLeafJSON(out, **e));
    } else if (const auto* sg = std::get_if<GroupPtr>(&m); sg && *sg) {
      if (!first) out += ',';
      first = false;
      RETURN_IF_ERROR(AppendQueryGroupJSON(out, **sg));
    }
  }
  out += "]}";
  return base::Ok();
}

queryBuilderEx::queryBuilderEx()
    : root_(std::make_shared<conditionGroupEx>(std::string(LogicalAnd))), active_(root_) {}

bool queryBuilderEx::ready() {
  if (err_) return false;
  if (!active_) {
    err_ = NewError("no active condition group");
    return false;
  }
  return true;
}

// Turns the value list of a call into the single Value a leaf stores, after checking its length
// against the operator. A wrong count sets err_ and gives null, and the callers then leave the
// tree alone.
std::shared_ptr<baseConditionEx> queryBuilderEx::makeLeaf(std::string field, ComparisonOperator op,
                                                          Values values, bool negated) {
  // Reads op by reference, so it may only run before op is moved into the leaf at the end.
  auto bad = [&]() -> std::shared_ptr<baseConditionEx> {
    err_ = NewError(fmt::format("invalid number of values for operator {}", op));
    return nullptr;
  };
  Value stored;
  if (IsOneOf(op, {OpEq, OpGt, OpGte, OpLt, OpLte, OpContains, OpStartsWith, OpEndsWith, OpHasSubstring})) {
    if (values.size() != 1) return bad();
    stored = std::move(values[0]);
  } else if (op == OpIn) {
    if (values.empty()) return bad();
    // One list argument is taken as the list itself, everything else is collected into a new one:
    // {[1,2]} and {1,2} both store [1,2], and {5} stores [5].
    if (values.size() == 1 && extractSliceValues(values[0]) != nullptr) {
      stored = std::move(values[0]);
    } else {
      stored = Value(List(std::make_move_iterator(values.begin()), std::make_move_iterator(values.end())));
    }
  } else if (op == OpBetween) {
    if (values.size() != 2) return bad();
    stored = Value(List{std::move(values[0]), std::move(values[1])});
  } else if (op == OpExists) {
    if (values.size() > 1) return bad();
    // $exists without a value asks for presence, so it is stored as true.
    stored = values.empty() ? Value(true) : std::move(values[0]);
  } else if (!values.empty()) {
    // Operators outside the table have no count rule; the evaluator never matches them.
    stored = std::move(values[0]);
  }
  return std::make_shared<baseConditionEx>(std::move(field), std::move(op), std::move(stored), negated);
}

// Starts the active group afresh rather than the whole query: inside an open group only that
// group's conditions are replaced, and those of its parents stay.
queryBuilderEx& queryBuilderEx::Where(std::string field, ComparisonOperator op, Values values) {
  if (auto leaf = NextLeaf(std::move(field), std::move(op), std::move(values), false)) {
    // Cleared only once the leaf is accepted, so a refused call keeps the earlier conditions.
    active_->items().clear();
    active_->items().push_back(ExprPtr(leaf));
  }
  return *this;
}

queryBuilderEx& queryBuilderEx::WhereNot(std::string field, ComparisonOperator op, Values values) {
  if (auto leaf = NextLeaf(std::move(field), std::move(op), std::move(values), true)) {
    active_->items().clear();
    active_->items().push_back(ExprPtr(leaf));
  }
  return *this;
}

namespace {

// Adds leaf to the active group when it joins with op, else to a new op group inside it, which
// becomes the active one.
void AppendUnder(conditionGroupExPtr& active, std::string_view op, ExprPtr leaf) {
  if (active->GetOperator() == op) {
    active->AddCondition(std::move(leaf));
    return;
  }
  auto g = std::make_shared<conditionGroupEx>(std::string(op), active);
  g->AddCondition(std::move(leaf));
  active->AddCondition(GroupPtr(g));
  // active is a reference to the builder's active_, so this moves the cursor and the next
  // condition joins the new group. The old active group already owns g by now, which matters
  // because g points back to it only weakly.
  active = g;
}

// Adds m to g, making g the parent of a group member.
void AddAdopted(const conditionGroupExPtr& g, ConditionMember m) {
  if (const auto* sg = std::get_if<GroupPtr>(&m)) {
    // Without the new link a moved subgroup would still name its former group as parent, and
    // EndGroup or CloseGroups could not climb from it to the root.
    if (auto ex = std::dynamic_pointer_cast<conditionGroupEx>(*sg)) ex->setParent(g);
  }
  g->AddCondition(std::move(m));
}

}  // namespace

std::shared_ptr<baseConditionEx> queryBuilderEx::NextLeaf(std::string field, ComparisonOperator op,
                                                          Values values, bool negated) {
  // Counted before the checks, so a refused step changes the version too.
  ++version_;
  if (!ready()) return nullptr;
  return makeLeaf(std::move(field), std::move(op), std::move(values), negated);
}

// Binds to the group the cursor is in: after Where(a).Or(b) the root is $or, so And(c) gives
// $or[a, b, $and[c]] and leaves the cursor in the $and.
queryBuilderEx& queryBuilderEx::And(std::string field, ComparisonOperator op, Values values) {
  if (auto leaf = NextLeaf(std::move(field), std::move(op), std::move(values), false))
    AppendUnder(active_, LogicalAnd, leaf);
  return *this;
}

queryBuilderEx& queryBuilderEx::AndNot(std::string field, ComparisonOperator op, Values values) {
  if (auto leaf = NextLeaf(std::move(field), std::move(op), std::move(values), true))
    AppendUnder(active_, LogicalAnd, leaf);
  return *this;
}

// Unlike And, this makes everything gathered so far in the active group one side of the
// alternative. An $or group just takes the leaf, a root with one member is relabelled, a nested
// group is wrapped in a new $or at its place, and any other root has its members pushed down into
// an $and. So Where(a).And(b).Or(c) ends as $or[$and[a, b], c].
queryBuilderEx& queryBuilderEx::Or(std::string field, ComparisonOperator op, Values values) {
  auto leaf = NextLeaf(std::move(field), std::move(op), std::move(values), false);
  if (!leaf) return *this;
  conditionGroupExPtr a = active_;
  if (a->GetOperator() == LogicalOr) {
    a->AddCondition(ExprPtr(leaf));
    return *this;
  }
  // With a single member the root's operator joins nothing yet, so it can change without altering
  // the meaning: $and[a] becomes $or[a, b].
  if (a == root_ && root_->items().size() == 1) {
    root_->setOperator(std::string(LogicalOr));
    root_->AddCondition(ExprPtr(leaf));
    return *this;
  }
  if (auto p = a->parent()) {
    auto g = std::make_shared<conditionGroupEx>(std::string(LogicalOr), p);
    // The new group takes over the slot of the old one instead of being appended, which keeps the
    // order of the parent's members.
    for (auto& m : p->items()) {
      if (const auto* sg = std::get_if<GroupPtr>(&m); sg && sg->get() == a.get()) {
        m = GroupPtr(g);
        break;
      }
    }
    if (a->items().size() == 1) {
      // A lone member moves up directly and needs no group around it.
      AddAdopted(g, a->items()[0]);
    } else {
      auto copy = std::make_shared<conditionGroupEx>(a->GetOperator(), g, a->IsNegated());
      // The members must be re-parented to the copy, since the group they came from is no longer
      // in the tree.
      for (const auto& m : a->items()) AddAdopted(copy, m);
      g->AddCondition(GroupPtr(copy));
    }
    g->AddCondition(ExprPtr(leaf));
    active_ = g;
    return *this;
  }
  std::vector<ConditionMember> taken = std::move(root_->items());
  // A moved-from vector has no guaranteed content, so it is emptied before the root is filled
  // again.
  root_->items().clear();
  root_->setOperator(std::string(LogicalOr));
  if (taken.size() == 1) {
    root_->AddCondition(std::move(taken[0]));
  } else {
    // This also runs for an empty root: Or(a) as the first call yields $or[$and[], a].
    auto g = std::make_shared<conditionGroupEx>(std::string(LogicalAnd), root_);
    for (auto& m : taken) AddAdopted(g, std::move(m));
    root_->AddCondition(GroupPtr(g));
  }
  root_->AddCondition(ExprPtr(leaf));
  active_ = root_;
  return *this;
}

// Does not regroup as Or does: the earlier conditions stay where they are and the leaf goes into
// an $or group below them, so Where(a).OrNot(b) gives $and[a, $or[not b]].
queryBuilderEx& queryBuilderEx::OrNot(std::string field, ComparisonOperator op, Values values) {
  if (auto leaf = NextLeaf(std::move(field), std::move(op), std::move(values), true))
    AppendUnder(active_, LogicalOr, leaf);
  return *this;
}

queryBuilderEx& queryBuilderEx::openGroup(std::string_view op) {
  ++version_;
  if (!ready()) return *this;
  auto g = std::make_shared<conditionGroupEx>(std::string(op), active_);
  active_->AddCondition(GroupPtr(g));
  active_ = g;
  return *this;
}

// Opens a $not group that sits directly inside a wrap_op group, adding that group when the active
// one joins differently. OrNotGroup on an $and root builds $and[$or[$not[]]], and one EndGroup
// then returns to the $or, not to the root; AndNotGroup on the same root needs no wrapper.
queryBuilderEx& queryBuilderEx::openWrappedNot(std::string_view wrap_op) {
  ++version_;
  if (!ready()) return *this;
  conditionGroupExPtr parent = active_;
  if (active_->GetOperator() != wrap_op) {
    auto w = std::make_shared<conditionGroupEx>(std::string(wrap_op), active_);
    active_->AddCondition(GroupPtr(w));
    parent = w;
  }
  auto n = std::make_shared<conditionGroupEx>(std::string(LogicalNot), parent);
  parent->AddCondition(GroupPtr(n));
  active_ = n;
  return *this;
}

queryBuilderEx& queryBuilderEx::AndGroup() {
  return openGroup(LogicalAnd);
}
queryBuilderEx& queryBuilderEx::OrGroup() {
  return openGroup(LogicalOr);
}
queryBuilderEx& queryBuilderEx::NotGroup() {
  return openGroup(LogicalNot);
}
queryBuilderEx& queryBuilderEx::AndNotGroup() {
  return openWrappedNot(LogicalAnd);
}
queryBuilderEx& queryBuilderEx::OrNotGroup() {
  return openWrappedNot(LogicalOr);
}

// Closes one level. At the root it sets the sticky error, which also happens after
// GetConditionTree or ExportJSON, because both have closed the groups already.
queryBuilderEx& queryBuilderEx::EndGroup() {
  ++version_;
  if (err_) return *this;
  conditionGroupExPtr p = active_ ? active_->parent() : nullptr;
  if (!active_ || active_ == root_ || !p) {
    err_ = NewError("already at root level, cannot end group");
    return *this;
  }
  active_ = p;
  return *this;
}

queryBuilderEx& queryBuilderEx::UsingIndex(std::string name) {
  ++version_;
  // Does not look at err_ first, so an empty name replaces an error that is already set.
  if (name.empty()) {
    err_ = NewError("index name cannot be empty");
    return *this;
  }
  usingIndex_ = std::move(name);
  return *this;
}

void queryBuilderEx::ResetForText() {
  ++version_;
  root_ = std::make_shared<conditionGroupEx>(std::string(LogicalAnd));
  active_ = root_;
  skip_ = 0;
  limit_ = 0;
  sortFields_.clear();
  usingIndex_.clear();
  err_.reset();
}

// Moves only the cursor and leaves the conditions as they are, so version_ does not change.
void queryBuilderEx::CloseGroups() {
  while (active_ && active_ != root_) {
    auto p = active_->parent();
    if (!p) break;
    active_ = p;
  }
}

// Hands out the live root, not a copy: later condition calls show up in it until ImportJSON or
// ResetForText gives the builder a new root.
conditionGroupExPtr queryBuilderEx::GetConditionTree() {
  CloseGroups();
  return root_;
}

// Has a side effect on success and on a failed encoding alike: the cursor is back at the root, so
// a condition added afterwards no longer joins a group that was open before.
base::Result<std::string> queryBuilderEx::ExportJSON() {
  if (err_) return base::Fail(*err_);
  CloseGroups();
  std::string out = "{\"group\":";
  if (auto st = AppendQueryGroupJSON(out, *root_); !st) {
    return base::Fail(WrapError(st.error(), "failed to serialize query"));
  }
  // Written even when empty. Reading such a text back therefore sets skip and limit to 0 rather
  // than keeping the values of the importing builder.
  out += ",\"options\":{";
  bool first = true;
  auto key = [&](std::string_view k) {
    if (!first) out += ',';
    first = false;
    AppendString(out, k);
    out += ':';
  };
  if (skip_ != 0) {
    key("skip");
    out += std::to_string(skip_);
  }
  if (limit_ != 0) {
    key("limit");
    out += std::to_string(limit_);
  }
  if (!sortFields_.empty()) {
    key("sortFields");
    out += '[';
    for (size_t i = 0; i < sortFields_.size(); ++i) {
      if (i) out += ',';
      // These two keys are capitalised, unlike the rest, and the order is a number; ParseOptions
      // looks up the same spelling, so both sides must change together.
      out += "{\"Field\":";
      AppendString(out, sortFields_[i].Field);
      out += ",\"Order\":" + std::to_string(static_cast<int>(sortFields_[i].Order)) + "}";
    }
    out += ']';
  }
  if (failOnTruncation_) {
    key("failOnTruncation");
    out += "true";
  }
  if (!resumeAfter_.empty()) {
    key("resumeAfter");
    AppendString(out, resumeAfter_);
  }
  out += '}';
  if (!usingIndex_.empty()) {
    out += ",\"using_index\":";
    AppendString(out, usingIndex_);
  }
  out += '}';
  return out;
}

namespace {

// Typed reads of decoded JSON, in the way a typed JSON destination reads them: a missing or null
// member leaves the zero value, a member of another type is an error.
base::Status ReadString(const Map& m, std::string_view key, std::string& out) {
  auto it = m.find(key);
  if (it == m.end() || it->second.is_null()) return base::Ok();
  const auto* s = it->second.get_if<std::string>();
  if (!s)
    return base::Fail(
        base::Errorf("json: cannot unmarshal {} into string field {}", TypeName(it->second), key));
  out = *s;
  return base::Ok();
}

base::Status ReadInt(const Map& m, std::string_view key, int64_t& out) {
  auto it = m.find(key);
  if (it == m.end() || it->second.is_null()) return base::Ok();
  const auto* d = it->second.get_if<double>();
  // Decoded numbers are doubles. 3.0 passes and 2.5 is refused; the bound lies just under 2^63,
  // about 9.223e18, so the cast below cannot overflow. NaN fails the floor comparison and infinity
  // the bound.
  if (!d || std::floor(*d) != *d || std::abs(*d) > 9.2e18) {
    return base::Fail(
        base::Errorf("json: cannot unmarshal {} into integer field {}", TypeName(it->second), key));
  }
  out = static_cast<int64_t>(*d);
  return base::Ok();
}

base::Status ReadBool(const Map& m, std::string_view key, bool& out) {
  auto it = m.find(key);
  if (it == m.end() || it->second.is_null()) return base::Ok();
  const auto* b = it->second.get_if<bool>();
  if (!b)
    return base::Fail(
        base::Errorf("json: cannot unmarshal {} into bool field {}", TypeName(it->second), key));
  out = *b;
  return base::Ok();
}

// The result points into m and is valid only as long as m lives; null with an Ok status means the
// member is missing or null.
base::Status ReadList(const Map& m, std::string_view key, const List** out) {
  *out = nullptr;
  auto it = m.find(key);
  if (it == m.end() || it->second.is_null()) return base::Ok();
  *out = it->second.get_if<List>();
  if (!*out)
    return base::Fail(
        base::Errorf("json: cannot unmarshal {} into list field {}", TypeName(it->second), key));
  return base::Ok();
}

// Holds the options apart from the builder, so an error in a later one cannot leave the earlier
// ones applied.
struct ParsedOptions {
  int64_t skip = 0, limit = 0, timeout = 0;
  std::vector<SortField> sort;
  bool failOnTruncation = false;
  std::string resumeAfter;
};

base::Status ParseOptions(const Value& v, ParsedOptions& o) {
  const Map* m = v.get_if<Map>();
  if (!m) return base::Fail(base::Errorf("json: cannot unmarshal {} into query options", TypeName(v)));
  RETURN_IF_ERROR(ReadInt(*m, "skip", o.skip));
  RETURN_IF_ERROR(ReadInt(*m, "limit", o.limit));
  RETURN_IF_ERROR(ReadInt(*m, "timeout", o.timeout));
  RETURN_IF_ERROR(ReadBool(*m, "failOnTruncation", o.failOnTruncation));
  RETURN_IF_ERROR(ReadString(*m, "resumeAfter", o.resumeAfter));
  const List* sorts = nullptr;
  RETURN_IF_ERROR(ReadList(*m, "sortFields", &sorts));
  if (sorts) {
    for (const auto& s : *sorts) {
      SortField f;
      // A null entry still counts as a sort field, with default contents, just as a null member
      // leaves its zero value.
      if (s.is_null()) {
        o.sort.push_back(f);
        continue;
      }
      const Map* sm = s.get_if<Map>();
      if (!sm) return base::Fail(base::Errorf("json: cannot unmarshal {} into sort field", TypeName(s)));
      int64_t order = 0;
      RETURN_IF_ERROR(ReadString(*sm, "Field", f.Field));
      RETURN_IF_ERROR(ReadInt(*sm, "Order", order));
      f.Order = static_cast<SortOrder>(order);
      o.sort.push_back(std::move(f));
    }
  }
  return base::Ok();
}

base::Status ParseGroupShape(const Map& m, std::string& op, const List** conds) {
  RETURN_IF_ERROR(ReadString(m, "operator", op));
  return ReadList(m, "conditions", conds);
}

// Adds the items to into one by one and descends into groups. It stops at the first bad item, and
// what was added before stays in the tree. A null list, from a missing "conditions", adds nothing.
base::Status ImportItems(const conditionGroupExPtr& into, const List* items) {
  if (!items) return base::Ok();
  for (const Value& item : *items) {
    // The item goes back to text and is read again, as the stored form is read.
    auto text = EncodeValueJSON(item);
    if (!text) return base::Fail(NewError("failed to encode condition", text.error()));
    auto decoded = DecodeValueJSON(*text);
    if (!decoded) return base::Fail(NewError("failed to decode condition", decoded.error()));
    if (!decoded->is_null() && !decoded->is<Map>()) {
      return base::Fail(NewError("failed to decode condition",
                                 base::Errorf("json: cannot unmarshal {} into map", TypeName(*decoded))));
    }
    const Map* m = decoded->get_if<Map>();
    if (!m || !m->contains("operator"))
      return base::Fail(NewError("invalid condition format: missing operator"));
    // The mere presence of the key makes the item a group, so "conditions":null gives an empty
    // group and not a leaf.
    if (m->contains("conditions")) {
      std::string op;
      const List* conds = nullptr;
      if (auto st = ParseGroupShape(*m, op, &conds); !st) {
        return base::Fail(NewError("failed to parse query group", st.error()));
      }
      auto g = std::make_shared<conditionGroupEx>(op, into);
      into->AddCondition(std::shared_ptr<ConditionGroup>(g));
      // conds points into decoded, which lives until the end of this iteration and so outlasts the
      // recursion.
      RETURN_IF_ERROR(ImportItems(g, conds));
      continue;
    }
    std::string field, op;
    bool negated = false;
    base::Status st = ReadString(*m, "field", field);
    if (st) st = ReadString(*m, "operator", op);
    if (st) st = ReadBool(*m, "negated", negated);
    if (!st) return base::Fail(NewError("failed to parse query condition", st.error()));
    // The text form leaves an empty operator out, so such a condition would not read back.
    if (op.empty()) return base::Fail(NewError("invalid condition format: missing operator"));
    Value v;
    if (auto it = m->find("value"); it != m->end()) v = it->second;
    // Built without makeLeaf because the text already holds the stored shape: makeLeaf would count
    // the list [1,5] of a $between as one value and refuse it.
    into->AddCondition(std::shared_ptr<ConditionExpression>(
        std::make_shared<baseConditionEx>(std::move(field), std::move(op), std::move(v), negated)));
  }
  return base::Ok();
}

}  // namespace

base::Status queryBuilderEx::ImportJSON(std::string_view text) {
  ++version_;
  auto decoded = DecodeValueJSON(text);
  base::Status shape = decoded ? base::Ok() : base::Fail(decoded.error());
  const Map* doc = nullptr;
  if (shape) {
    doc = decoded->get_if<Map>();
    if (!doc && !decoded->is_null()) {
      shape = base::Fail(base::Errorf("json: cannot unmarshal {} into query", TypeName(*decoded)));
    }
  }
  // Everything typed is read before the builder changes, so a bad document leaves it as it was.
  std::optional<Value> group;
  std::string groupOp;
  // Points into decoded, not into the copy in group, so decoded has to stay alive until
  // ImportItems is done.
  const List* groupItems = nullptr;
  std::optional<ParsedOptions> options;
  std::string usingIndex;
  if (shape && doc) {
    if (auto it = doc->find("group"); it != doc->end() && !it->second.is_null()) {
      if (const Map* gm = it->second.get_if<Map>()) {
        group = it->second;
        shape = ParseGroupShape(*gm, groupOp, &groupItems);
      } else {
        shape = base::Fail(base::Errorf("json: cannot unmarshal {} into query group", TypeName(it->second)));
      }
    }
    // The test of shape keeps an error found in the group from being overwritten by the result of
    // the options.
    if (auto it = doc->find("options"); shape && it != doc->end() && !it->second.is_null()) {
      ParsedOptions o;
      shape = ParseOptions(it->second, o);
      if (shape) options = std::move(o);
    }
    if (shape) shape = ReadString(*doc, "using_index", usingIndex);
  }
  if (!shape) return base::Fail(NewError("failed to deserialize query", shape.error()));

  // From here on the old tree is gone. A JSON null gets this far as well and leaves an empty $and.
  root_ = std::make_shared<conditionGroupEx>(std::string(LogicalAnd));
  active_ = root_;
  usingIndex_.clear();
  failOnTruncation_ = false;
  resumeAfter_.clear();
  if (group) {
    root_->setOperator(groupOp);
    // A bad condition returns with the tree partly filled and the options not yet applied, so
    // skip, limit and sort still have their earlier values.
    RETURN_IF_ERROR(ImportItems(root_, groupItems));
  }
  if (options) {
    skip_ = options->skip;
    limit_ = options->limit;
    sortFields_ = options->sort;
    failOnTruncation_ = options->failOnTruncation;
    resumeAfter_ = options->resumeAfter;
  }
  usingIndex_ = usingIndex;
  return base::Ok();
}

}  // namespace ostrel::db::query
