// Values that host code hands to scripts, and host objects.
//
// A HostValue is the host side of the interpreter's ordinary conversion: text, Boolean,
// integer, float, bytes, date-time, duration, list, record, null and undefined, host
// functions and host objects. Records and host objects show their members under exactly the
// names given here (no field-name mapping).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace skrivo {

class Args;
class HostValue;
class HostObject;

// A script value kept by the host (a callback, a module's exports), rooted while the
// reference lives; valid only within the run that made it.
class ScriptRef {
 public:
  virtual ~ScriptRef() = default;
  virtual bool IsFunction() const = 0;
};

// A host function: reads its arguments through Args and returns the call's result. It may
// throw ScriptError (a catchable script exception) or HostAbort (the uncatchable end of the
// run); see host_call.h.
using HostFn = std::function<HostValue(Args&)>;

// A date-time as host values carry it: microseconds since the epoch, which reach every date a
// script Date can hold (8.64e15 milliseconds either side of 1970) where the system clock's
// nanoseconds end in 1677 and 2262. The clock's time points convert to it without loss of range.
using TimePoint = std::chrono::sys_time<std::chrono::microseconds>;

// t as a system clock time point; nullopt beyond the clock's range (before 1677 or after 2262).
std::optional<std::chrono::system_clock::time_point> SystemTimeOf(TimePoint t);
using Bytes = std::vector<uint8_t>;

struct HostField;
using HostList = std::vector<HostValue>;
using HostRecord = std::vector<HostField>;

// A function value with optional members of its own (as Log.Info hangs off Log).
struct HostFunction {
  HostFn fn;
  std::shared_ptr<const HostRecord> members;
  bool constructor = false;  // callable with `new` as well
};

class HostValue {
 public:
  struct Undefined {};
  struct Null {};

  HostValue() : v_(Undefined{}) {}
  HostValue(Null) : v_(Null{}) {}
  template <typename T>
    requires std::is_same_v<T, bool>
  HostValue(T b) : v_(b) {}
  template <typename T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
  HostValue(T i) : v_(static_cast<int64_t>(i)) {}
  HostValue(double d) : v_(d) {}
  HostValue(std::string s) : v_(std::move(s)) {}
  HostValue(std::string_view s) : v_(std::string(s)) {}
  HostValue(const char* s) : v_(std::string(s)) {}
  HostValue(Bytes b) : v_(std::make_shared<const Bytes>(std::move(b))) {}
  HostValue(TimePoint t) : v_(t) {}
  HostValue(std::chrono::system_clock::time_point t) : v_(std::chrono::floor<std::chrono::microseconds>(t)) {}
  HostValue(std::chrono::nanoseconds d) : v_(d) {}
  HostValue(HostList l) : v_(std::make_shared<const HostList>(std::move(l))) {}
  HostValue(HostRecord r);
  HostValue(HostFunction f) : v_(std::make_shared<const HostFunction>(std::move(f))) {}
  HostValue(std::shared_ptr<HostObject> o) : v_(std::move(o)) {}
  HostValue(std::shared_ptr<ScriptRef> r) : v_(std::move(r)) {}

  static HostValue Function(HostFn fn) { return HostFunction{std::move(fn), nullptr, false}; }
  static HostValue Constructor(HostFn fn) { return HostFunction{std::move(fn), nullptr, true}; }

  bool IsUndefined() const { return std::holds_alternative<Undefined>(v_); }
  bool IsNull() const { return std::holds_alternative<Null>(v_); }
  bool IsNullish() const { return IsUndefined() || IsNull(); }
  bool IsBool() const { return std::holds_alternative<bool>(v_); }
  bool IsInt() const { return std::holds_alternative<int64_t>(v_); }
  bool IsFloat() const { return std::holds_alternative<double>(v_); }
  bool IsText() const { return std::holds_alternative<std::string>(v_); }
  bool IsTime() const { return std::holds_alternative<TimePoint>(v_); }
  bool IsDuration() const { return std::holds_alternative<std::chrono::nanoseconds>(v_); }

  bool AsBool() const { return std::get<bool>(v_); }
  int64_t AsInt() const { return std::get<int64_t>(v_); }
  double AsFloat() const { return std::get<double>(v_); }
  const std::string& AsText() const { return std::get<std::string>(v_); }
  TimePoint AsTime() const { return std::get<TimePoint>(v_); }
  std::chrono::nanoseconds AsDuration() const { return std::get<std::chrono::nanoseconds>(v_); }
  // Null when the value is not of that kind.
  const Bytes* AsBytes() const;
  const HostList* AsList() const;
  const HostRecord* AsRecord() const;
  const HostFunction* AsFunction() const;
  std::shared_ptr<HostObject> AsObject() const;
  std::shared_ptr<ScriptRef> AsScriptRef() const;
  // The first field of a record with this key, or null.
  const HostValue* Field(std::string_view key) const;

  using Variant = std::variant<Undefined, Null, bool, int64_t, double, std::string, TimePoint,
                               std::chrono::nanoseconds, std::shared_ptr<const Bytes>,
                               std::shared_ptr<const HostList>, std::shared_ptr<const HostRecord>,
                               std::shared_ptr<const HostFunction>, std::shared_ptr<HostObject>,
                               std::shared_ptr<ScriptRef>>;
  const Variant& variant() const { return v_; }

 private:
  Variant v_;
};

struct HostField {
  std::string key;
  HostValue value;
};

inline HostValue::HostValue(HostRecord r) : v_(std::make_shared<const HostRecord>(std::move(r))) {}

// What a host object shows to scripts: data fields (copied when the object is handed over),
// accessor fields (read and written through the host) and methods.
class ObjectSpec {
 public:
  ObjectSpec& Field(std::string name, HostValue value);
  ObjectSpec& Accessor(std::string name, std::function<HostValue()> get,
                       std::function<void(Args&)> set = nullptr);
  ObjectSpec& Method(std::string name, HostFn fn);

  struct Member {
    std::string name;
    HostValue value;                  // data field
    std::function<HostValue()> get;   // accessor
    std::function<void(Args&)> set;   // accessor, may be empty (read-only)
    HostFn method;                    // method
  };
  const std::vector<Member>& members() const { return members_; }

 private:
  std::vector<Member> members_;
};

// A host object handed to scripts. The script object keeps it alive; methods may capture
// `this`, since they are only reachable through that script object. Args::Object<T>() gets it
// back from an argument.
class HostObject : public std::enable_shared_from_this<HostObject> {
 public:
  virtual ~HostObject() = default;
  virtual void Describe(ObjectSpec& spec) = 0;
};

}  // namespace skrivo
