// The OstrelQL reader: splits a text into method calls and replays them on a query builder.
#include <fmt/format.h>

#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <optional>

#include "base/quote.h"
#include "nakku/utf8.h"
#include "ostrel/db/query/ostrelql.h"
#include "ostrel/errors.h"

namespace ostrel::db::query {
namespace {

using Values = queryBuilderEx::Values;

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool IsQuote(char c) {
  return c == '"' || c == '\'';
}

// The quote state of a walk over a text: a quote character preceded by a backslash neither
// opens nor closes, and inside one kind of quotes the other kind is plain text.
struct QuoteState {
  // 0 outside quotes, otherwise the character that has to come to close them.
  char open = 0;
  // Feeds the character at i; true while inside quotes (the quote characters included).
  bool Step(std::string_view s, size_t i) {
    char c = s[i];
    bool escaped = i > 0 && s[i - 1] == '\\';
    if (IsQuote(c) && !escaped) {
      if (open == 0) {
        open = c;
        return true;
      }
      // The closing quote still answers true although the state is already outside, so callers
      // that skip on true do not take the quote itself for plain text.
      if (open == c) {
        open = 0;
        return true;
      }
    }
    return open != 0;
  }
};

// Two or more characters, the first a quote, whose first later unescaped occurrence of that
// quote is the last character: the text between them.
std::optional<std::string_view> QuotedInside(std::string_view s) {
  if (s.size() < 2 || !IsQuote(s.front())) return std::nullopt;
  for (size_t i = 1; i < s.size(); ++i) {
    if (s[i] == s.front() && s[i - 1] != '\\') {
      // An earlier closing quote means the outer quotes are not one pair: "a" = "b" starts and
      // ends with a quote but closes at index 2, so it does not count as quoted.
      if (i != s.size() - 1) return std::nullopt;
      return s.substr(1, s.size() - 2);
    }
  }
  return std::nullopt;
}

std::string unquoteFieldName(std::string_view name) {
  name = nakku::TrimAscii(name);
  if (auto inside = QuotedInside(name)) return std::string(*inside);
  return std::string(name);
}

// The inside of one pair of parentheses enclosing the whole (trimmed) text, else the text.
std::string_view stripEnclosingParens(std::string_view text) {
  std::string_view s = nakku::TrimAscii(text);
  if (s.size() < 2 || s.front() != '(' || s.back() != ')') return s;
  QuoteState q;
  int depth = 0;
  // Walks to the parenthesis that closes the first one. In (a = 1) or (b = 2) the depth is back at
  // 0 at index 6, not at the end, so the two outer characters are no pair and the text stays
  // whole.
  for (size_t i = 0; i < s.size(); ++i) {
    if (q.Step(s, i)) continue;
    if (s[i] == '(') {
      ++depth;
    } else if (s[i] == ')' && --depth == 0) {
      if (i != s.size() - 1) return s;
      return nakku::TrimAscii(s.substr(1, s.size() - 2));
    }
  }
  return s;
}

// A keyword with a blank on each side (so it never ends the text), in any case.
bool matchesKeywordAt(std::string_view s, size_t i, std::string_view kw) {
  // The bounds are tested before the characters beside the keyword are read, so the walks may pass
  // each index of the text. Only the space character counts as a blank here, and the letters
  // inside band or order do not match.
  if (i == 0 || s[i - 1] != ' ' || i + kw.size() >= s.size() || s[i + kw.size()] != ' ') return false;
  return nakku::AsciiEqualFold(s.substr(i, kw.size()), kw);
}

// Parenthesis and bracket depths of a walk outside quotes, each never below 0.
struct Depths {
  int paren = 0;
  int bracket = 0;
  void Step(char c) {
    if (c == '(') ++paren;
    if (c == ')' && paren > 0) --paren;
    if (c == '[') ++bracket;
    if (c == ']' && bracket > 0) --bracket;
  }
  bool top() const { return paren == 0 && bracket == 0; }
};

// "$or" when the text holds a logical or at the top level, else "$and" for a logical and (the
// and of a between does not count), else empty.
std::string_view topLevelLogicalOperator(std::string_view s) {
  QuoteState q;
  Depths d;
  // Set by a between and used up by the next and: in x between 1 and 5 and y = 2 the first and
  // belongs to the range, the second sets sawAnd.
  bool pendingBetween = false, sawAnd = false, sawOr = false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (q.Step(s, i)) continue;
    d.Step(s[i]);
    if (!d.top()) continue;
    if (matchesKeywordAt(s, i, "between")) {
      pendingBetween = true;
    } else if (matchesKeywordAt(s, i, "and")) {
      if (pendingBetween) {
        pendingBetween = false;
      } else {
        sawAnd = true;
      }
    } else if (matchesKeywordAt(s, i, "or")) {
      sawOr = true;
    }
  }
  // An or wins wherever it stands, even after an and. The text is then split at or alone and an
  // and inside a part is not split again, so a = 1 and b = 2 or c = 3 gives two parts.
  if (sawOr) return LogicalOr;
  if (sawAnd) return LogicalAnd;
  return {};
}

// The parts of a logical expression of the given kind, split at its top-level keyword.
std::vector<std::string> splitLogicalExpressions(std::string_view text, std::string_view kind) {
  // parseNestedCondition passes the argument as written, so the outer pair has to come off here
  // too; otherwise the keywords would sit at depth 1 and nothing would be split.
  std::string_view s = stripEnclosingParens(text);
  const bool isOr = kind == LogicalOr;
  std::vector<std::string> parts;
  std::string cur;
  QuoteState q;
  Depths d;
  bool pendingBetween = false;
  for (size_t i = 0; i < s.size(); ++i) {
    // No skipping inside quotes as in the other walks: those characters still have to reach cur,
    // only the depth count passes over them.
    if (!q.Step(s, i)) d.Step(s[i]);
    if (q.open == 0 && d.top()) {
      std::string_view kw = isOr ? "or" : "and";
      if (!isOr && matchesKeywordAt(s, i, "between")) pendingBetween = true;
      if (matchesKeywordAt(s, i, kw)) {
        if (!isOr && pendingBetween) {
          pendingBetween = false;
        } else {
          // The part is kept even when empty, so two keywords in a row give an empty condition
          // that parseSimpleCondition refuses; only an empty last part is dropped, below.
          parts.emplace_back(nakku::TrimAscii(cur));
          cur.clear();
          // In a = 1 or b = 2 the keyword is at 6, this gives 8, and the loop's own step moves on
          // to the b at 9.
          i += kw.size();  // the keyword and the blank after it
          continue;
        }
      }
    }
    cur += s[i];
  }
  if (auto last = nakku::TrimAscii(cur); !last.empty()) parts.emplace_back(last);
  return parts;
}

size_t indexOutsideQuotes(std::string_view s, std::string_view needle) {
  QuoteState q;
  for (size_t i = 0; i < s.size(); ++i) {
    if (q.Step(s, i)) continue;
    if (s.substr(i, needle.size()) == needle) return i;
  }
  return std::string_view::npos;
}

// The items between the brackets of a list: quotes are dropped, commas outside them split.
std::vector<std::string> splitCSV(std::string_view s) {
  std::vector<std::string> items;
  std::string cur;
  char open = 0;
  for (char c : s) {
    if (open == 0 && IsQuote(c)) {
      open = c;
    } else if (open != 0 && (c == open || (IsQuote(c) && cur.empty()))) {
      open = 0;
    } else if (open == 0 && c == ',') {
      items.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) items.push_back(std::move(cur));
  return items;
}

// Blanks are part of a needle. The order of the table keeps symbols whole: >= is tried before =
// and >, since a>=1 split at = would give the field a>. The forms with only a leading blank let a
// exists match, where nothing follows the word.
struct operatorNeedle {
  std::string_view needle;
  std::string_view op;
};

// Searched in order; the first needle found anywhere in a condition decides its operator.
constexpr std::array<operatorNeedle, 22> conditionOperatorTable{{
    {" exists ", OpExists},
    {" in ", OpIn},
    {" contains ", OpContains},
    {" hasSubstring ", OpHasSubstring},
    {" startsWith ", OpStartsWith},
    {" endsWith ", OpEndsWith},
    {" >= ", OpGte},
    {" <= ", OpLte},
    {" = ", OpEq},
    {" > ", OpGt},
    {" < ", OpLt},
    {" exists", OpExists},
    {" in", OpIn},
    {" contains", OpContains},
    {" hasSubstring", OpHasSubstring},
    {" startsWith", OpStartsWith},
    {" endsWith", OpEndsWith},
    {">=", OpGte},
    {"<=", OpLte},
    {"=", OpEq},
    {">", OpGt},
    {"<", OpLt},
}};

// What one leaf says before it reaches the builder. For in and between the value is a List of the
// operands, which applyLeaf hands over as separate values.
struct simpleCondition {
  std::string field;
  std::string op;
  Value value;
};

base::Result<Value> parseInList(std::string_view rest) {
  if (rest.empty() || rest.front() != '[') {
    return base::Fail(base::Errorf("invalid array format for IN operator: {}", rest));
  }
  // Counts nested brackets so that the bracket closing the first one is found: in [[1, 2]] the
  // first ] only brings the depth from 2 to 1.
  int depth = 0;
  size_t close = std::string_view::npos;
  for (size_t i = 0; i < rest.size() && close == std::string_view::npos; ++i) {
    if (rest[i] == '[') ++depth;
    if (rest[i] == ']' && --depth == 0) close = i;
  }
  if (close == std::string_view::npos) {
    return base::Fail(base::Errorf("missing closing bracket for IN operator array: {}", rest));
  }
  List items;
  for (const auto& item : splitCSV(rest.substr(1, close - 1))) items.push_back(parseValue(item));
  return Value(std::move(items));
}

base::Result<simpleCondition> parseBetween(const std::string& s) {
  size_t at = s.find(" between ");
  // 9 is the length of the keyword with its blanks. For x between 1 and 5, at is 1 and rest starts
  // at index 10, the digit 1.
  std::string_view rest = std::string_view(s).substr(at + 9);
  size_t andAt = rest.find(" and ");
  if (andAt == std::string_view::npos) return base::Fail(base::Errorf("invalid between expression: {}", s));
  return simpleCondition{unquoteFieldName(std::string_view(s).substr(0, at)), std::string(OpBetween),
                         Value(List{parseValue(rest.substr(0, andAt)), parseValue(rest.substr(andAt + 5))})};
}

base::Result<simpleCondition> parseSimpleCondition(std::string_view text) {
  // Single blanks are what the needles and the between search rely on; a run of blanks or a tab
  // before the = would not match otherwise. The folding also reaches blanks inside quoted values.
  // s owns the text the views below point into.
  const std::string s = normalizeWhitespace(stripEnclosingParens(text));
  if (indexOutsideQuotes(s, "!=") != std::string_view::npos) {
    return base::Fail(
        base::Errorf("unsupported operator {} in condition {}; use whereNot/andNot/orNot for inequality",
                     base::QuoteText("!="), base::QuoteText(s)));
  }
  if (s.find(" between ") != std::string::npos && s.find(" and ") != std::string::npos)
    return parseBetween(s);
  for (const auto& [needle, op] : conditionOperatorTable) {
    size_t at = s.find(needle);
    if (at == std::string::npos) continue;
    simpleCondition c{unquoteFieldName(std::string_view(s).substr(0, at)), std::string(op), Value()};
    std::string_view rest = nakku::TrimAscii(std::string_view(s).substr(at + needle.size()));
    if (op == OpExists) {
      if (rest.empty() || rest == "true") {
        c.value = Value(true);
      } else if (rest == "false") {
        c.value = Value(false);
      } else {
        return base::Fail(base::Errorf("invalid value for EXISTS operator: {}", rest));
      }
    } else if (op == OpIn) {
      ASSIGN_OR_RETURN(c.value, parseInList(rest));
    } else {
      c.value = parseValue(rest);
    }
    return c;
  }
  return base::Fail(base::Errorf("invalid expression, no operator found: {}", s));
}

// A leaf call of the text: where, and or or, plain or negated.
enum class leafMethod { Where, And, Or };

// The builder takes the operands as a list of values, so a List is spread: x between 1 and 5
// passes two values, a = 1 passes one. An empty list passes none, and the builder's refusal is
// kept in its err().
void applyLeaf(queryBuilderEx& b, leafMethod m, bool negated, simpleCondition c) {
  Values values;
  if (const List* list = c.value.get_if<List>()) {
    values = *list;
  } else {
    values.push_back(std::move(c.value));
  }
  switch (m) {
    case leafMethod::Where:
      negated ? b.WhereNot(c.field, c.op, values) : b.Where(c.field, c.op, values);
      break;
    case leafMethod::And:
      negated ? b.AndNot(c.field, c.op, values) : b.And(c.field, c.op, values);
      break;
    case leafMethod::Or:
      negated ? b.OrNot(c.field, c.op, values) : b.Or(c.field, c.op, values);
      break;
  }
}

// A plain or around an and expression opens two groups with two calls: the $and that holds the
// conditions, inside an $or. A single endGroup then closes just the inner one.
void openNestedGroups(queryBuilderEx& b, leafMethod m, bool negated, std::string_view kind) {
  const bool isOr = kind == LogicalOr;
  if (m == leafMethod::Or) {
    if (negated) {
      b.OrNotGroup();
    } else if (isOr) {
      b.OrGroup();
    } else {
      b.OrGroup().AndGroup();
    }
    return;
  }
  if (negated) {
    isOr ? b.OrNotGroup() : b.AndNotGroup();
  } else {
    isOr ? b.OrGroup() : b.AndGroup();
  }
}

// A logical expression of simple conditions: groups are opened for it and stay open, so the
// calls that follow add to the innermost one until an endGroup.
base::Status parseNestedCondition(queryBuilderEx& b, std::string_view arg, leafMethod m, bool negated,
                                  std::string_view kind) {
  // The builder's own call does the replacing, with a placeholder leaf that is cleared right
  // after. This has to come before the groups are opened, because active() would then be the new
  // inner group and the old items would stay.
  if (m == leafMethod::Where) {
    // where replaces the items of the group it works on, the nested groups included.
    negated ? b.WhereNot("dummy", std::string(OpEq), {Value("dummy")})
            : b.Where("dummy", std::string(OpEq), {Value("dummy")});
    if (b.active()) b.active()->items().clear();
  }
  openNestedGroups(b, m, negated, kind);
  for (const auto& part : splitLogicalExpressions(arg, kind)) {
    auto c = parseSimpleCondition(part);
    if (!c) return base::Fail(NewError(fmt::format("error parsing nested condition: {}", part), c.error()));
    // After a builder error the parts are still parsed, so a malformed one is reported, but none
    // is added.
    if (b.err() || !b.active()) continue;
    // Added straight to the active group instead of through And or Or, which may open groups of
    // their own. Negation is carried by the groups opened above, not by the leaf.
    b.active()->AddCondition(std::shared_ptr<ConditionExpression>(std::make_shared<baseConditionEx>(
        std::move(c->field), std::move(c->op), std::move(c->value), false)));
  }
  return base::Ok();
}

base::Status parseCondition(queryBuilderEx& b, std::string_view arg, leafMethod m, bool negated) {
  std::string_view inner = stripEnclosingParens(arg);
  std::string_view kind = topLevelLogicalOperator(inner);
  if (!kind.empty()) return parseNestedCondition(b, arg, m, negated, kind);
  auto c = parseSimpleCondition(inner);
  if (!c) return base::Fail(NewError(fmt::format("error parsing condition: {}", arg), c.error()));
  applyLeaf(b, m, negated, std::move(*c));
  return base::Ok();
}

// A number of the whole text, with an optional sign.
template <typename T>
std::optional<T> parseNumber(std::string_view s) {
  // from_chars takes a minus sign but no plus, so the plus is removed here; without the second
  // test +-1 would read as -1.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && (s.front() == '-' || s.front() == '+')) return std::nullopt;
  }
  T v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Leftover characters and values out of range give nothing: 1.5 is refused as an int64_t, which
  // lets parseValue try a double next.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

base::Result<int64_t> parseCount(std::string_view arg, std::string_view what) {
  auto n = parseNumber<int64_t>(arg);
  if (!n) return base::Fail(base::Errorf("invalid {} value: {}", what, arg));
  return *n;
}

base::Result<SortField> parseSort(std::string_view arg) {
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    size_t blank = arg.find(' ', start);
    parts.push_back(
        arg.substr(start, blank == std::string_view::npos ? std::string_view::npos : blank - start));
    if (blank == std::string_view::npos) break;
    start = blank + 1;
  }
  if (parts.size() > 2) return base::Fail(base::Errorf("invalid sort format: {}", arg));
  SortField f{std::string(nakku::TrimAscii(parts[0])), SortOrder::Ascending};
  if (parts.size() == 2) {
    if (parts[1] == "desc") {
      f.Order = SortOrder::Descending;
    } else if (parts[1] != "asc") {
      return base::Fail(base::Errorf("invalid sort order: {}", parts[1]));
    }
  }
  return f;
}

base::Result<std::string> parseUsingIndex(std::string_view arg) {
  std::string_view name = nakku::TrimAscii(arg);
  // The size test keeps a single quote character from serving as both ends. The check for an empty
  // name comes after this, so that "" is refused too.
  if (name.size() >= 2 && IsQuote(name.front()) && name.back() == name.front()) {
    name = name.substr(1, name.size() - 2);
  }
  if (name.empty()) return base::Fail(base::Errorf("index name cannot be empty"));
  return std::string(name);
}

// One call, dispatched by its method name.
base::Status parseMethodCall(queryBuilderEx& b, std::string_view name, std::string_view arg) {
  struct leafCall {
    std::string_view name;
    leafMethod m;
    bool negated;
  };
  static constexpr leafCall leafCalls[] = {
      {"where", leafMethod::Where, false}, {"and", leafMethod::And, false},
      {"or", leafMethod::Or, false},       {"whereNot", leafMethod::Where, true},
      {"andNot", leafMethod::And, true},   {"orNot", leafMethod::Or, true},
  };
  for (const auto& c : leafCalls) {
    if (name == c.name) return parseCondition(b, arg, c.m, c.negated);
  }
  // The group calls do not look at their argument, and a failure such as ending the root group is
  // kept in the builder, not returned here.
  if (name == "andGroup") {
    b.AndGroup();
  } else if (name == "orGroup") {
    b.OrGroup();
  } else if (name == "notGroup") {
    b.NotGroup();
  } else if (name == "andNotGroup") {
    b.AndNotGroup();
  } else if (name == "orNotGroup") {
    b.OrNotGroup();
  } else if (name == "endGroup") {
    b.EndGroup();
  } else if (name == "skip") {
    ASSIGN_OR_RETURN(int64_t n, parseCount(arg, "skip"));
    b.Skip(n);
  } else if (name == "limit") {
    ASSIGN_OR_RETURN(int64_t n, parseCount(arg, "limit"));
    b.Limit(n);
  } else if (name == "sortBy" || name == "thenBy") {
    ASSIGN_OR_RETURN(SortField f, parseSort(arg));
    name == "sortBy" ? b.SortBy(std::move(f.Field), f.Order) : b.ThenBy(std::move(f.Field), f.Order);
  } else if (name == "usingIndex") {
    ASSIGN_OR_RETURN(std::string index, parseUsingIndex(arg));
    b.UsingIndex(std::move(index));
  } else {
    return base::Fail(NewError(fmt::format("unknown method: {}", name)));
  }
  return base::Ok();
}

}  // namespace

// Splits at dots outside quotes and parentheses, so where(a.b = 1).limit(5) gives two calls and
// the dot in a.b stays.
std::vector<std::string> tokenizeOstrelQL(std::string_view text) {
  std::string_view s = nakku::TrimAscii(text);
  std::vector<std::string> calls;
  std::string cur;
  QuoteState q;
  int depth = 0;
  auto keep = [&] {
    if (auto call = nakku::TrimAscii(cur); !call.empty()) calls.emplace_back(call);
    cur.clear();
  };
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (!q.Step(s, i)) {
      if (c == '(') ++depth;
      if (c == ')' && depth > 0) --depth;
      if (c == '.' && depth == 0) {
        keep();
        continue;
      }
    }
    cur += c;
  }
  keep();
  return calls;
}

std::string normalizeWhitespace(std::string_view text) {
  std::string out;
  bool gap = false;
  for (char c : nakku::TrimAscii(text)) {
    if (IsSpace(c)) {
      gap = true;
      continue;
    }
    if (gap) out += ' ';
    gap = false;
    out += c;
  }
  return out;
}

Value parseValue(std::string_view text) {
  std::string_view s = nakku::TrimAscii(text);
  // Quotes come first so that "42" stays text. Whole numbers are tried before fractions, so 42 is
  // an int64_t, while 9223372036854775808 overflows it and becomes a double.
  if (auto inside = QuotedInside(s)) return Value(std::string(*inside));
  if (s == "true") return Value(true);
  if (s == "false") return Value(false);
  if (s == "null") return Value();
  if (auto n = parseNumber<int64_t>(s)) return Value(*n);
  if (auto f = parseNumber<double>(s)) return Value(*f);
  return Value(std::string(s));
}

base::Status importOstrelQL(queryBuilderEx& b, std::string_view text) {
  // Earlier conditions, options and errors go first; from here on each call acts on the builder at
  // once, so a failure leaves the calls before it applied.
  b.ResetForText();
  for (const auto& token : tokenizeOstrelQL(text)) {
    std::string_view call = nakku::TrimAscii(token);
    if (call.empty()) continue;
    size_t open = call.find('(');
    if (open == std::string_view::npos) {
      return base::Fail(NewError(fmt::format("invalid method call format at token: {}", call)));
    }
    std::string_view name = nakku::TrimAscii(call.substr(0, open));
    std::string_view rest = nakku::TrimAscii(call.substr(open + 1));
    if (rest.empty() || rest.back() != ')') {
      return base::Fail(NewError(fmt::format("missing closing parenthesis in method call: {}", call)));
    }
    if (auto st = parseMethodCall(b, name, rest.substr(0, rest.size() - 1)); !st) {
      return base::Fail(WrapError(st.error(), "error parsing method {}", name));
    }
  }
  // Builder errors do not stop the loop; they are returned here, after the last call, and a parse
  // error found on the way takes precedence.
  if (b.err()) return base::Fail(*b.err());
  return base::Ok();
}

base::Status queryBuilderEx::ImportOstrelQL(std::string_view text) {
  return importOstrelQL(*this, text);
}

}  // namespace ostrel::db::query
