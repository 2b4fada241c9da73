// A queue of field-level changes to stored documents, applied together by Do.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "base/context.h"
#include "base/error.h"
#include "ostrel/time.h"
#include "ostrel/value.h"

namespace ostrel {

// Where a ...Res operation hands the field's new value: a caller's variable of one of these
// kinds (none: no destination).
using ResultSlot = std::variant<std::monostate, int8_t*, int16_t*, int32_t*, int64_t*, uint8_t*, uint16_t*,
                                uint32_t*, uint64_t*, float*, double*, bool*, std::string*, List*, Value*>;

class AtomicModifier {
 public:
  using Duration = std::chrono::nanoseconds;
  virtual ~AtomicModifier() = default;
  // Each builder queues one operation on (collection, id, dotted field path) and returns this.
  virtual AtomicModifier& Add(const std::string& coll, const std::string& id, const std::string& field,
                              Value value) = 0;
  virtual AtomicModifier& AddRes(const std::string& coll, const std::string& id, const std::string& field,
                                 Value value, ResultSlot result) = 0;
  virtual AtomicModifier& AddTime(const std::string& coll, const std::string& id, const std::string& field,
                                  Duration d) = 0;
  virtual AtomicModifier& AddTimeRes(const std::string& coll, const std::string& id, const std::string& field,
                                     Duration d, Time* result) = 0;
  virtual AtomicModifier& Append(const std::string& coll, const std::string& id, const std::string& field,
                                 Value value) = 0;
  virtual AtomicModifier& AppendRes(const std::string& coll, const std::string& id, const std::string& field,
                                    Value value, ResultSlot result) = 0;
  virtual AtomicModifier& Divide(const std::string& coll, const std::string& id, const std::string& field,
                                 Value value) = 0;
  virtual AtomicModifier& DivideRes(const std::string& coll, const std::string& id, const std::string& field,
                                    Value value, ResultSlot result) = 0;
  virtual AtomicModifier& Multiply(const std::string& coll, const std::string& id, const std::string& field,
                                   Value value) = 0;
  virtual AtomicModifier& MultiplyRes(const std::string& coll, const std::string& id,
                                      const std::string& field, Value value, ResultSlot result) = 0;
  virtual AtomicModifier& Prepend(const std::string& coll, const std::string& id, const std::string& field,
                                  Value value) = 0;
  virtual AtomicModifier& PrependRes(const std::string& coll, const std::string& id, const std::string& field,
                                     Value value, ResultSlot result) = 0;
  virtual AtomicModifier& RemoveValue(const std::string& coll, const std::string& id,
                                      const std::string& field, Value value) = 0;
  virtual AtomicModifier& RemoveValueRes(const std::string& coll, const std::string& id,
                                         const std::string& field, Value value, ResultSlot result) = 0;
  virtual AtomicModifier& Set(const std::string& coll, const std::string& id, const std::string& field,
                              Value value) = 0;
  virtual AtomicModifier& Subtract(const std::string& coll, const std::string& id, const std::string& field,
                                   Value value) = 0;
  virtual AtomicModifier& SubtractRes(const std::string& coll, const std::string& id,
                                      const std::string& field, Value value, ResultSlot result) = 0;
  virtual AtomicModifier& SubtractTime(const std::string& coll, const std::string& id,
                                       const std::string& field, Duration d) = 0;
  virtual AtomicModifier& SubtractTimeRes(const std::string& coll, const std::string& id,
                                          const std::string& field, Duration d, Time* result) = 0;
  virtual AtomicModifier& Unset(const std::string& coll, const std::string& id, const std::string& field) = 0;
  // Applies every queued operation under the write locks of all named documents.
  virtual base::Status Do(const base::ContextPtr& ctx, bool fail_if_missing) = 0;
};
using AtomicModifierPtr = std::shared_ptr<AtomicModifier>;

}  // namespace ostrel
