#include "ostrel/db/docs/atomic.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <utility>
#include <vector>

#include "ostrel/db/compare.h"
#include "ostrel/db/docs/transaction.h"
#include "ostrel/db/json_path.h"
#include "ostrel/errors.h"
#include "ostrel/value_json.h"

namespace ostrel::db::docs {
namespace {

using Duration = AtomicModifier::Duration;
// Wide enough for any sum or product of two 64-bit integers, so overflow is seen, not wrapped.
__extension__ typedef __int128 Wide;

enum class OpKind {
  Set = 0,
  Unset = 1,
  Add = 2,
  Multiply = 3,
  AddTime = 4,
  Append = 5,
  Prepend = 6,
  RemoveValue = 7,
  AddRes = 8,
  MultiplyRes = 9,
  AddTimeRes = 10,
  AppendRes = 11,
  PrependRes = 12,
  RemoveValueRes = 13,
};

struct Operation {
  std::string coll;
  std::string id;
  std::string field;
  OpKind kind = OpKind::Set;
  Value value;
  Duration dur{0};
  ResultSlot slot;
  Time* time_slot = nullptr;
  // A refusal found while queueing (an operand that cannot be negated or inverted).
  std::string refusal;
};

bool IsIntegerOperand(const Value& v) {
  return std::visit(
      [](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        return std::is_integral_v<T> && !std::is_same_v<T, bool>;
      },
      v.storage());
}
bool IsFloatOperand(const Value& v) {
  return v.is<float>() || v.is<double>();
}
Wide IntegerOf(const Value& v) {
  return std::visit(
      [](const auto& x) -> Wide {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) return static_cast<Wide>(x);
        return 0;
      },
      v.storage());
}
double FloatOf(const Value& v) {
  if (auto* f = v.get_if<float>()) return static_cast<double>(*f);
  if (auto* d = v.get_if<double>()) return *d;
  return static_cast<double>(IntegerOf(v));
}

// The operand of Subtract: the exact negation as a 64-bit integer (an unsigned operand does not
// wrap), or a float with its sign flipped; anything else unchanged (and refused when applied).
void Negate(Operation& op) {
  if (IsIntegerOperand(op.value)) {
    Wide n = -IntegerOf(op.value);
    if (n < std::numeric_limits<int64_t>::min() || n > std::numeric_limits<int64_t>::max()) {
      op.refusal = "the negated operand does not fit in a 64-bit integer";
      return;
    }
    op.value = Value(static_cast<int64_t>(n));
  } else if (auto* f = op.value.get_if<float>()) {
    op.value = Value(-*f);
  } else if (auto* d = op.value.get_if<double>()) {
    op.value = Value(-*d);
  }
}

// The operand of Divide: its reciprocal as a float; dividing by zero is refused.
void Invert(Operation& op) {
  if (IsIntegerOperand(op.value)) {
    if (IntegerOf(op.value) == 0) {
      op.refusal = "division by zero";
      return;
    }
    op.value = Value(1.0 / static_cast<double>(IntegerOf(op.value)));
  } else if (auto* f = op.value.get_if<float>()) {
    if (*f == 0)
      op.refusal = "division by zero";
    else
      op.value = Value(1.0f / *f);
  } else if (auto* d = op.value.get_if<double>()) {
    if (*d == 0)
      op.refusal = "division by zero";
    else
      op.value = Value(1.0 / *d);
  }
}

bool IsPlainInteger(std::string_view s) {
  if (!s.empty() && s[0] == '-') s.remove_prefix(1);
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The field as an integer: a plain integer literal exactly (also beyond 2^53), other numbers
// truncated toward zero, a string of digits its number, true 1, anything else 0.
base::Result<Wide> IntegerReading(const JsonPathResult& r, std::string_view field) {
  switch (r.kind) {
    case JsonKind::Number: {
      if (IsPlainInteger(r.raw)) {
        int64_t n = 0;
        auto [p, ec] = std::from_chars(r.raw.data(), r.raw.data() + r.raw.size(), n);
        if (ec == std::errc()) return static_cast<Wide>(n);
        return base::Fail(base::Errorf("field {} holds an integer outside the 64-bit range", field));
      }
      double d = std::strtod(r.raw.c_str(), nullptr);
      if (!(std::fabs(d) < 9.2e18)) {
        return base::Fail(base::Errorf("field {} holds a number outside the 64-bit range", field));
      }
      return static_cast<Wide>(std::trunc(d));
    }
    case JsonKind::String: {
      if (!IsPlainInteger(r.str)) return 0;
      int64_t n = 0;
      auto [p, ec] = std::from_chars(r.str.data(), r.str.data() + r.str.size(), n);
      return ec == std::errc() ? static_cast<Wide>(n) : 0;
    }
    case JsonKind::Bool:
      return r.boolean ? 1 : 0;
    default:
      return 0;
  }
}

double FloatReading(const JsonPathResult& r) {
  switch (r.kind) {
    case JsonKind::Number:
      return std::strtod(r.raw.c_str(), nullptr);
    case JsonKind::String: {
      if (r.str.empty()) return 0;
      char* end = nullptr;
      double d = std::strtod(r.str.c_str(), &end);
      return end == r.str.c_str() + r.str.size() ? d : 0;
    }
    case JsonKind::Bool:
      return r.boolean ? 1 : 0;
    default:
      return 0;
  }
}

base::Result<int64_t> CheckedInt(Wide v, std::string_view field) {
  if (v < std::numeric_limits<int64_t>::min() || v > std::numeric_limits<int64_t>::max()) {
    return base::Fail(base::Errorf("integer overflow in field {}", field));
  }
  return static_cast<int64_t>(v);
}

// Result slots.

// The type of the variable a slot points to, as conversion failures name it.
std::string_view SlotTypeName(const ResultSlot& s) {
  static constexpr std::string_view kNames[] = {
      "<nil>",  "int8",    "int16",   "int32", "int64",  "uint8",          "uint16",      "uint32",
      "uint64", "float32", "float64", "bool",  "string", "[]interface {}", "interface {}"};
  return kNames[s.index()];
}

bool SlotIsNull(const ResultSlot& s) {
  return std::visit(
      [](const auto& p) {
        if constexpr (std::is_pointer_v<std::decay_t<decltype(p)>>) return p == nullptr;
        return true;
      },
      s);
}

base::Status SetResultValue(const ResultSlot& slot, const Value& v) {
  if (SlotIsNull(slot)) return base::Fail(base::Error("result variable pointer is nil"));
  bool numeric = IsIntegerOperand(v) || IsFloatOperand(v);
  bool stored = std::visit(
      [&](auto* p) -> bool {
        using T = std::remove_pointer_t<decltype(p)>;
        if constexpr (std::is_same_v<T, Value>) {
          *p = v;
          return true;
        } else if constexpr (std::is_same_v<T, bool>) {
          if (auto* b = v.get_if<bool>()) *p = *b;
          return v.is<bool>();
        } else if constexpr (std::is_same_v<T, std::string>) {
          if (auto* s = v.get_if<std::string>()) *p = *s;
          return v.is<std::string>();
        } else if constexpr (std::is_same_v<T, List>) {
          if (auto* l = v.get_if<List>()) *p = *l;
          return v.is<List>();
        } else if constexpr (std::is_floating_point_v<T>) {
          if (numeric) *p = static_cast<T>(FloatOf(v));
          return numeric;
        } else {
          if (!numeric) return false;
          if (IsFloatOperand(v)) {
            double d = std::trunc(FloatOf(v));
            // Out of range floats cannot truncate into an integer meaningfully.
            if (!(std::fabs(d) < 9.2e18)) return false;
            *p = static_cast<T>(static_cast<int64_t>(d));
          } else {
            *p = static_cast<T>(static_cast<uint64_t>(IntegerOf(v)));
          }
          return true;
        }
      },
      std::visit(
          [](const auto& p)
              -> std::variant<int8_t*, int16_t*, int32_t*, int64_t*, uint8_t*, uint16_t*, uint32_t*,
                              uint64_t*, float*, double*, bool*, std::string*, List*, Value*> {
            if constexpr (std::is_pointer_v<std::decay_t<decltype(p)>>) return p;
            return static_cast<Value*>(nullptr);  // not reached: null slots are refused above
          },
          slot));
  if (!stored)
    return base::Fail(base::Errorf("cannot convert {} to {}", TypeName(v), SlotTypeName(slot)));
  return base::Ok();
}

// Arrays.

bool ValuesEqual(const Value& a, const Value& b);

bool ListsEqual(const List& a, const List& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!ValuesEqual(a[i], b[i])) return false;
  }
  return true;
}

// Numbers of any width compare by value (integers exactly), containers deeply, anything else
// by kind and content: the string "5" is not the number 5, true is not 1.
bool ValuesEqual(const Value& a, const Value& b) {
  bool an = IsIntegerOperand(a) || IsFloatOperand(a);
  bool bn = IsIntegerOperand(b) || IsFloatOperand(b);
  if (an || bn) {
    if (!(an && bn)) return false;
    if (IsIntegerOperand(a) && IsIntegerOperand(b)) return IntegerOf(a) == IntegerOf(b);
    return FloatOf(a) == FloatOf(b);
  }
  if (auto* la = a.get_if<List>()) {
    auto* lb = b.get_if<List>();
    return lb && ListsEqual(*la, *lb);
  }
  if (auto* ma = a.get_if<Map>()) {
    auto* mb = b.get_if<Map>();
    if (!mb || ma->size() != mb->size()) return false;
    for (auto ia = ma->begin(), ib = mb->begin(); ia != ma->end(); ++ia, ++ib) {
      if (ia->first != ib->first || !ValuesEqual(ia->second, ib->second)) return false;
    }
    return true;
  }
  if (auto* sa = a.get_if<std::string>()) {
    if (auto* sb = b.get_if<std::string>()) return *sa == *sb;
    if (auto* bb = b.get_if<Bytes>()) return *sa == bb->data;
    return false;
  }
  return a == b;
}

// The elements of an array field; integers stay exact.
base::Result<nakku::Json> ParseArray(const JsonPathResult& r, std::string_view field) {
  if (r.kind != JsonKind::Array) return base::Fail(base::Errorf("field {} is not an array", field));
  auto j = nakku::Json::parse(r.raw, nullptr, false);
  if (j.is_discarded() || !j.is_array()) return base::Fail(base::Errorf("field {} is not an array", field));
  return j;
}


std::string_view WriteVerb(OpKind k) {
  switch (k) {
    case OpKind::Set:
      return "set";
    case OpKind::Unset:
      return "unset";
    case OpKind::Add:
    case OpKind::AddRes:
      return "increment";
    case OpKind::Multiply:
    case OpKind::MultiplyRes:
      return "multiply";
    case OpKind::AddTime:
    case OpKind::AddTimeRes:
      return "add time to";
    case OpKind::Append:
    case OpKind::AppendRes:
      return "append to";
    case OpKind::Prepend:
    case OpKind::PrependRes:
      return "prepend to";
    default:
      return "remove from";
  }
}

bool HasSlot(OpKind k) {
  return static_cast<int>(k) >= static_cast<int>(OpKind::AddRes) && k != OpKind::AddTimeRes;
}

class Applier {
 public:
  Applier(std::string body, const Operation& op) : body_(std::move(body)), op_(op) {}

  base::Result<std::string> Run() {
    cur_ = GetJSONPath(body_, op_.field);
    switch (op_.kind) {
      case OpKind::Set:
        RETURN_IF_ERROR(WriteValue(op_.value));
        break;
      case OpKind::Unset:
        if (cur_.exists) RETURN_IF_ERROR(Unset());
        break;
      case OpKind::Add:
      case OpKind::AddRes:
        RETURN_IF_ERROR(Arith(false));
        break;
      case OpKind::Multiply:
      case OpKind::MultiplyRes:
        RETURN_IF_ERROR(Arith(true));
        break;
      case OpKind::AddTime:
      case OpKind::AddTimeRes:
        RETURN_IF_ERROR(AddTime());
        break;
      case OpKind::Append:
      case OpKind::AppendRes:
      case OpKind::Prepend:
      case OpKind::PrependRes:
        RETURN_IF_ERROR(Insert(op_.kind == OpKind::Append || op_.kind == OpKind::AppendRes));
        break;
      case OpKind::RemoveValue:
      case OpKind::RemoveValueRes:
        RETURN_IF_ERROR(Remove());
        break;
    }
    return std::move(body_);
  }

 private:
  base::Status Fill(const Value& v) {
    if (!HasSlot(op_.kind)) return base::Ok();
    if (auto st = SetResultValue(op_.slot, v); !st) {
      return base::Fail(base::Wrapf(st.error(), "failed to set result for field {}: ", op_.field));
    }
    return base::Ok();
  }
  // A list for the slot; null (no element left) is a list without elements, which a value
  // slot holds as null.
  base::Status FillList(const nakku::Json& arr) {
    if (!arr.is_null()) return Fill(ValueFromJson(arr));
    return Fill(std::holds_alternative<Value*>(op_.slot) ? Value() : Value(List{}));
  }
  base::Status WriteRaw(std::string_view raw) {
    auto next = SetJSONPathRaw(body_, op_.field, raw);
    if (!next)
      return base::Fail(base::Wrapf(next.error(), "failed to {} field {}: ", WriteVerb(op_.kind), op_.field));
    body_ = std::move(*next);
    return base::Ok();
  }
  base::Status WriteValue(const Value& v) {
    auto raw = EncodeJSONPathValue(v);
    if (!raw)
      return base::Fail(base::Wrapf(raw.error(), "failed to {} field {}: ", WriteVerb(op_.kind), op_.field));
    return WriteRaw(*raw);
  }
  base::Status Unset() {
    auto next = DeleteJSONPath(body_, op_.field);
    if (!next) return base::Fail(base::Wrapf(next.error(), "failed to unset field {}: ", op_.field));
    body_ = std::move(*next);
    return base::Ok();
  }

  base::Status Arith(bool multiply) {
    if (!cur_.exists) {
      Value v = multiply ? Value(int64_t{0}) : op_.value;
      if (HasSlot(op_.kind) && v.is_null()) {
        return base::Fail(base::Errorf("failed to set result for field {}: the operand is null", op_.field));
      }
      RETURN_IF_ERROR(Fill(v));
      return WriteValue(v);
    }
    Value out;
    if (IsIntegerOperand(op_.value)) {
      ASSIGN_OR_RETURN(Wide have, IntegerReading(cur_, op_.field));
      Wide operand = IntegerOf(op_.value);
      ASSIGN_OR_RETURN(int64_t n, CheckedInt(multiply ? have * operand : have + operand, op_.field));
      out = Value(n);
    } else if (IsFloatOperand(op_.value)) {
      double have = FloatReading(cur_);
      out = Value(multiply ? have * FloatOf(op_.value) : have + FloatOf(op_.value));
    } else {
      return base::Fail(base::Error(fmt::format("unsupported {} type for field {}",
                                                multiply ? "multiplication" : "increment", op_.field)));
    }
    RETURN_IF_ERROR(Fill(out));
    return WriteValue(out);
  }

  base::Status AddTime() {
    if (!cur_.exists) return base::Fail(base::Errorf("cannot add time to non-existent field {}", op_.field));
    auto t = ParseRFC3339(cur_.Text());
    if (!t) {
      return base::Fail(base::Wrapf(t.error(), "field {} does not contain a valid time value: ", op_.field));
    }
    Wide ns = static_cast<Wide>(t->unix_seconds) * 1000000000 + t->nanos + op_.dur.count();
    Wide secs = ns / 1000000000;
    Wide rem = ns % 1000000000;
    if (rem < 0) {
      rem += 1000000000;
      --secs;
    }
    Time sum{static_cast<int64_t>(secs), static_cast<int32_t>(rem), t->offset_seconds};
    if (op_.kind == OpKind::AddTimeRes) {
      if (!op_.time_slot) {
        return base::Fail(
            base::Errorf("failed to set result for field {}: result variable pointer is nil", op_.field));
      }
      *op_.time_slot = sum;
    }
    return WriteValue(Value(FormatRFC3339Seconds(sum)));
  }

  base::Status Insert(bool append) {
    auto operand = EncodeJSONPathValue(op_.value);
    if (!operand)
      return base::Fail(
          base::Wrapf(operand.error(), "failed to {} field {}: ", WriteVerb(op_.kind), op_.field));
    auto elem = nakku::Json::parse(*operand, nullptr, false);
    nakku::Json arr = nakku::Json::array();
    if (cur_.exists) {
      ASSIGN_OR_RETURN(arr, ParseArray(cur_, op_.field));
    }
    if (append)
      arr.push_back(std::move(elem));
    else
      arr.insert(arr.begin(), std::move(elem));
    RETURN_IF_ERROR(FillList(arr));
    return WriteRaw(arr.dump());
  }

  base::Status Remove() {
    if (!cur_.exists) {
      if (op_.kind != OpKind::RemoveValueRes) return base::Ok();
      RETURN_IF_ERROR(Fill(Value(List{})));
      return WriteRaw("[]");
    }
    ASSIGN_OR_RETURN(auto arr, ParseArray(cur_, op_.field));
    nakku::Json kept = nakku::Json::array();
    for (auto& e : arr) {
      if (!ValuesEqual(ValueFromJson(e), op_.value)) kept.push_back(std::move(e));
    }
    if (kept.empty()) kept = nullptr;
    RETURN_IF_ERROR(FillList(kept));
    return WriteRaw(kept.dump());
  }

  std::string body_;
  const Operation& op_;
  JsonPathResult cur_;
};

// An operation in a failure's text: "{collection id field kind operand slot}", the operand in
// its plain text form (a duration as nanoseconds), the slot as its address or <nil>.
std::string Describe(const Operation& op) {
  const bool time = op.kind == OpKind::AddTime || op.kind == OpKind::AddTimeRes;
  std::string value = time ? std::to_string(op.dur.count()) : FormatValue(op.value);
  const void* slot = time ? static_cast<const void*>(op.time_slot)
                          : std::visit(
                                [](const auto& p) -> const void* {
                                  if constexpr (std::is_pointer_v<std::decay_t<decltype(p)>>) return p;
                                  return nullptr;
                                },
                                op.slot);
  return fmt::format("{{{} {} {} {} {} {}}}", op.coll, op.id, op.field, static_cast<int>(op.kind), value,
                     slot ? fmt::format("{}", slot) : "<nil>");
}

using Groups = std::map<std::pair<std::string, std::string>, std::vector<const Operation*>>;

class atomicModifier final : public AtomicModifier {
 public:
  atomicModifier(std::shared_ptr<DatabaseImpl> db, std::shared_ptr<TxContext> tx)
      : db_(std::move(db)), tx_(std::move(tx)) {}

  AtomicModifier& Add(const std::string& c, const std::string& id, const std::string& f, Value v) override {
    return Queue(c, id, f, OpKind::Add, std::move(v));
  }
  AtomicModifier& AddRes(const std::string& c, const std::string& id, const std::string& f, Value v,
                         ResultSlot r) override {
    return Queue(c, id, f, OpKind::AddRes, std::move(v), r);
  }
  AtomicModifier& AddTime(const std::string& c, const std::string& id, const std::string& f,
                          Duration d) override {
    return QueueTime(c, id, f, OpKind::AddTime, d, nullptr);
  }
  AtomicModifier& AddTimeRes(const std::string& c, const std::string& id, const std::string& f, Duration d,
                             Time* r) override {
    return QueueTime(c, id, f, OpKind::AddTimeRes, d, r);
  }
  AtomicModifier& Append(const std::string& c, const std::string& id, const std::string& f,
                         Value v) override {
    return Queue(c, id, f, OpKind::Append, std::move(v));
  }
  AtomicModifier& AppendRes(const std::string& c, const std::string& id, const std::string& f, Value v,
                            ResultSlot r) override {
    return Queue(c, id, f, OpKind::AppendRes, std::move(v), r);
  }
  AtomicModifier& Divide(const std::string& c, const std::string& id, const std::string& f,
                         Value v) override {
    Queue(c, id, f, OpKind::Multiply, std::move(v));
    Invert(ops_.back());
    return *this;
  }
  AtomicModifier& DivideRes(const std::string& c, const std::string& id, const std::string& f, Value v,
                            ResultSlot r) override {
    Queue(c, id, f, OpKind::MultiplyRes, std::move(v), r);
    Invert(ops_.back());
    return *this;
  }
  AtomicModifier& Multiply(const std::string& c, const std::string& id, const std::string& f,
                           Value v) override {
    return Queue(c, id, f, OpKind::Multiply, std::move(v));
  }
  AtomicModifier& MultiplyRes(const std::string& c, const std::string& id, const std::string& f, Value v,
                              ResultSlot r) override {
    return Queue(c, id, f, OpKind::MultiplyRes, std::move(v), r);
  }
  AtomicModifier& Prepend(const std::string& c, const std::string& id, const std::string& f,
                          Value v) override {
    return Queue(c, id, f, OpKind::Prepend, std::move(v));
  }
  AtomicModifier& PrependRes(const std::string& c, const std::string& id, const std::string& f, Value v,
                             ResultSlot r) override {
    return Queue(c, id, f, OpKind::PrependRes, std::move(v), r);
  }
  AtomicModifier& RemoveValue(const std::string& c, const std::string& id, const std::string& f,
                              Value v) override {
    return Queue(c, id, f, OpKind::RemoveValue, std::move(v));
  }
  AtomicModifier& RemoveValueRes(const std::string& c, const std::string& id, const std::string& f, Value v,
                                 ResultSlot r) override {
    return Queue(c, id, f, OpKind::RemoveValueRes, std::move(v), r);
  }
  AtomicModifier& Set(const std::string& c, const std::string& id, const std::string& f, Value v) override {
    return Queue(c, id, f, OpKind::Set, std::move(v));
  }
  AtomicModifier& Subtract(const std::string& c, const std::string& id, const std::string& f,
                           Value v) override {
    Queue(c, id, f, OpKind::Add, std::move(v));
    Negate(ops_.back());
    return *this;
  }
  AtomicModifier& SubtractRes(const std::string& c, const std::string& id, const std::string& f, Value v,
                              ResultSlot r) override {
    Queue(c, id, f, OpKind::AddRes, std::move(v), r);
    Negate(ops_.back());
    return *this;
  }
  AtomicModifier& SubtractTime(const std::string& c, const std::string& id, const std::string& f,
                               Duration d) override {
    return QueueTime(c, id, f, OpKind::AddTime, -d, nullptr);
  }
  AtomicModifier& SubtractTimeRes(const std::string& c, const std::string& id, const std::string& f,
                                  Duration d, Time* r) override {
    return QueueTime(c, id, f, OpKind::AddTimeRes, -d, r);
  }
  AtomicModifier& Unset(const std::string& c, const std::string& id, const std::string& f) override {
    return Queue(c, id, f, OpKind::Unset, Value());
  }

  // The queue is applied once: a second Do must not apply the same increments again.
  base::Status Do(const base::ContextPtr& ctx, bool fail_if_missing) override {
    auto st = Apply(ctx, fail_if_missing);
    ops_.clear();
    return st;
  }

 private:
  base::Status Apply(const base::ContextPtr& ctx, bool fail_if_missing) {
    if (ops_.empty()) return base::Ok();
    RETURN_IF_ERROR(CheckQueue());
    Groups groups;
    std::map<std::string, std::vector<std::string>> docs;
    for (const auto& op : ops_) {
      auto& g = groups[{op.coll, op.id}];
      if (g.empty()) docs[op.coll].push_back(op.id);
      g.push_back(&op);
    }
    if (tx_) return DoInTransaction(ctx, fail_if_missing, groups, docs);
    return db_->WithDocumentWriteLocksByCollection(
        ctx, docs, [&](const base::ContextPtr& c) { return ApplyLocked(c, fail_if_missing, groups); });
  }

  AtomicModifier& Queue(const std::string& c, const std::string& id, const std::string& f, OpKind k, Value v,
                        ResultSlot r = {}) {
    Operation op{c, id, f, k, std::move(v)};
    op.slot = r;
    ops_.push_back(std::move(op));
    return *this;
  }
  AtomicModifier& QueueTime(const std::string& c, const std::string& id, const std::string& f, OpKind k,
                            Duration d, Time* r) {
    Operation op{c, id, f, k};
    op.dur = d;
    op.time_slot = r;
    ops_.push_back(std::move(op));
    return *this;
  }

  // Refusals that need no document: nothing is locked or written when one is found. (A result
  // slot is a pointer by its type; a null one fails where the value is handed to it.)
  base::Status CheckQueue() const {
    for (size_t i = 0; i < ops_.size(); ++i) {
      const auto& op = ops_[i];
      if (!op.refusal.empty()) return base::Fail(base::Errorf("operation {}: {}", i, op.refusal));
      // A document's identity comes from its body: changing it would file the body under an id
      // whose lock is not held.
      auto parts = SplitJSONPath(op.field);
      if (!parts.empty() && parts[0] == "_id") {
        return base::Fail(base::Errorf("operation {}: the field _id cannot be changed", i));
      }
    }
    return base::Ok();
  }

  // The document's body after its operations; nullopt when it is missing and may be passed over.
  using Read = std::function<base::Result<DocumentPtr>(const std::string& coll, const std::string& id)>;
  base::Result<std::optional<std::pair<DocumentPtr, std::string>>> ApplyGroup(
      const Read& read, bool fail_if_missing, const std::string& coll, const std::string& id,
      const std::vector<const Operation*>& ops) {
    auto doc = read(coll, id);
    if (!doc) {
      if (!fail_if_missing) return std::nullopt;
      return base::Fail(base::Wrapf(doc.error(), "document {} in collection {} does not exist: ", id, coll));
    }
    const std::string& body = (*doc)->JSON();
    if (body.empty()) {
      return base::Fail(base::Errorf("invalid document structure for {} in collection {}", id, coll));
    }
    std::string next = body;
    for (const auto* op : ops) {
      auto r = Applier(std::move(next), *op).Run();
      if (!r) {
        return base::Fail(
            base::Wrapf(r.error(), "failed to apply operation {} to document {}: ", Describe(*op), id));
      }
      next = std::move(*r);
    }
    return std::make_pair(*doc, std::move(next));
  }

  // The rewrite keeps the document's expiry and extended metadata.
  static SetOptionsPtr KeepMeta(const Document& doc) {
    auto opts = std::make_shared<setOptions>();
    auto meta = doc.Metadata();
    opts->KeepExpiry(meta.Expiration);
    if (!doc.ExtendedMetadata().empty()) opts->WithExtMetaJSON(doc.ExtendedMetadata());
    return opts;
  }

  base::Status ApplyLocked(const base::ContextPtr& ctx, bool fail_if_missing, const Groups& groups) {
    if (db_->closed()) return base::Fail(ErrEngineClosed);
    ASSIGN_OR_RETURN(auto batch, db_->engine()->EngineBatch(0));
    BatchRollback discard{*batch};
    std::map<std::string, int64_t> added;
    Read read = [&](const std::string& c, const std::string& id) { return db_->GetDoc(ctx, c, id, nullptr); };
    for (const auto& [key, ops] : groups) {
      const auto& [coll, id] = key;
      ASSIGN_OR_RETURN(auto changed, ApplyGroup(read, fail_if_missing, coll, id, ops));
      if (!changed || changed->second == changed->first->JSON()) continue;
      auto w = db_->SetJsonInternalWithBatch(ctx, KeepMeta(*changed->first), coll, *batch,
                                             std::move(changed->second), nullptr, id);
      if (!w)
        return base::Fail(base::Wrapf(w.error(), "failed to save document {} in collection {}: ", id, coll));
      if (!w->existed) ++added[coll];
    }
    // All documents of the queue change together or not at all.
    if (auto st = batch->Commit(ctx); !st) return base::Fail(WrapError(st.error(), "failed to commit batch"));
    for (const auto& [coll, n] : added) db_->counters().Inc(coll, n);
    return base::Ok();
  }

  base::Status DoInTransaction(const base::ContextPtr& ctx, bool fail_if_missing, const Groups& groups,
                               const std::map<std::string, std::vector<std::string>>& docs) {
    RETURN_IF_ERROR(tx_->CheckOpen(ctx));
    for (const auto& [coll, ids] : docs) RETURN_IF_ERROR(tx_->AcquireDocuments(ctx, coll, ids));
    Read read = [&](const std::string& c, const std::string& id) {
      return tx_->GetDocument(ctx, c, id, nullptr);
    };
    for (const auto& [key, ops] : groups) {
      const auto& [coll, id] = key;
      ASSIGN_OR_RETURN(auto changed, ApplyGroup(read, fail_if_missing, coll, id, ops));
      if (!changed || changed->second == changed->first->JSON()) continue;
      auto w = db_->SetJsonInternalWithBatch(ctx, KeepMeta(*changed->first), coll, tx_->batch(),
                                             std::move(changed->second), tx_.get(), id);
      if (!w)
        return base::Fail(base::Wrapf(w.error(), "failed to save document {} in collection {}: ", id, coll));
      if (!w->existed) tx_->AddCounterDelta(coll, 1);
    }
    return base::Ok();
  }

  std::shared_ptr<DatabaseImpl> db_;
  std::shared_ptr<TxContext> tx_;
  std::vector<Operation> ops_;
};

}  // namespace

AtomicModifierPtr NewAtomicModifier(std::shared_ptr<DatabaseImpl> db, std::shared_ptr<TxContext> tx) {
  return std::make_shared<atomicModifier>(std::move(db), std::move(tx));
}

}  // namespace ostrel::db::docs
