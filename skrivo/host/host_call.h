// The argument list of a host function call, and the two ways a host function leaves other
// than by returning: a script exception (catchable) and a host abort (ends the run).
//
// A family of script functions is written as host functions over these types, for example:
//
//   rt.SetGlobal("FileSizeOf", HostValue::Function([this](Args& a) -> HostValue {
//     std::string path = a.Text(0);                 // ECMAScript ToString ("undefined" if missing)
//     auto size = SizeOf(path);
//     if (!size) { logError("FileSizeOf", ...); return -1; }   // ordinary failure: a value
//     return *size;                                 // int64_t -> number
//   }));
//
// Results convert by kind (text, Boolean, integer, float, bytes -> Uint8Array, date-time ->
// Date, list -> Array, HostRecord -> plain object, HostObject -> object with its own members,
// HostValue::Null{} -> null). `throw ScriptError("...", ScriptError::kTypeError)` raises a catchable script
// exception; `throw HostAbort(err)` ends the run at its recovery point. Nothing else may
// escape a host function (anything else thrown is turned into a host abort there).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"
#include "skrivo/host/host_value.h"

namespace skrivo {

class Runtime;

// Thrown by a host function: becomes an error object of that kind thrown into the script,
// which may catch it.
class ScriptError : public std::runtime_error {
 public:
  enum Kind { kError, kTypeError, kRangeError, kSyntaxError };
  explicit ScriptError(const std::string& message, Kind kind = kError)
      : std::runtime_error(message), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

// Thrown by argument conversions and Runtime::CallInHost when the interpreter failed (a
// script exception is pending, or the run was interrupted or aborted). Host functions let it
// pass; the call then ends with that failure.
struct PendingException {};

// The value of the host abort that Exit raises.
struct ScriptExitSignal {
  int code = 0;
};

// Thrown by a host function: unwinds through the interpreter without becoming a script
// exception and ends the run at its recovery point with this value.
class HostAbort {
 public:
  explicit HostAbort(ScriptExitSignal s) : value_(s) {}
  explicit HostAbort(base::Error e) : value_(std::move(e)) {}
  explicit HostAbort(std::string text) : value_(base::Error(std::move(text))) {}
  using Value = std::variant<ScriptExitSignal, base::Error>;
  const Value& value() const { return value_; }

 private:
  Value value_;
};


// Positional arguments, converted by the ECMAScript rules. A missing argument is undefined.
// Conversions that run script code (toString, valueOf) may throw; the exception then stays
// pending and the call ends with it.
class Args {
 public:
  virtual ~Args() = default;
  virtual size_t Count() const = 0;
  virtual Runtime& runtime() = 0;

  virtual bool IsUndefined(size_t i) const = 0;
  virtual bool IsNullish(size_t i) const = 0;
  virtual bool IsFunction(size_t i) const = 0;
  // ECMAScript ToString; missing gives "undefined", null "null". UTF-8.
  virtual std::string Text(size_t i) = 0;
  // ECMAScript ToNumber.
  virtual double Number(size_t i) = 0;
  // ECMAScript integer conversion (NaN gives 0, truncation, clamped to the 64-bit range).
  virtual int64_t Int(size_t i) = 0;
  virtual bool Bool(size_t i) = 0;
  // Typed arrays, array buffers and arrays of numbers give their bytes; anything else its
  // text's UTF-8 bytes.
  virtual Bytes ByteArg(size_t i) = 0;
  // The interpreter's export: Date to a date-time, a whole number to an integer, another
  // number to a float, text, Boolean, null/undefined, a host object, arrays to lists, other
  // objects to records of their own enumerable members.
  virtual HostValue Export(size_t i) = 0;
  // The host object behind an argument, or null.
  virtual std::shared_ptr<HostObject> HostObjectArg(size_t i) = 0;
  // The export of this[name] for the call's `this` (undefined when `this` is no object).
  virtual HostValue ThisProperty(std::string_view name) = 0;
  // The argument kept as it is (rooted), to hand back to the script or call later.
  virtual std::shared_ptr<ScriptRef> Keep(size_t i) = 0;
  // The argument's JSON text as the interpreter's JSON.stringify writes it; nullopt when it
  // has none (undefined, a function) or serialising fails (a cycle, a throwing toJSON).
  virtual std::optional<std::string> JsonText(size_t i) = 0;
  // For a method of a host object: the script object the method belongs to (whatever `this`
  // the call has), kept; null for a plain host function.
  virtual std::shared_ptr<ScriptRef> Holder() = 0;
  // The export of holder[name] (undefined without a holder).
  virtual HostValue HolderProperty(std::string_view name) = 0;

  template <typename T>
  std::shared_ptr<T> Object(size_t i) {
    return std::dynamic_pointer_cast<T>(HostObjectArg(i));
  }
};

}  // namespace skrivo
