/*
 * Carries values and calls between scripts in the SpiderMonkey engine and host code. A host
 * function or object becomes a script object that owns a HostData, and native functions find their
 * entry in it through two reserved slots. A call goes through Invoke, which wraps the arguments in
 * ArgsImpl, runs the host code and converts the result with ToJs; Export is the way back from
 * script to host. Helpers that meet a failed engine call throw PendingException and leave the
 * engine's exception pending, so they must run below a frame that catches it, as Invoke does.
 */
#include "skrivo/engine/js_binding.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

#include <fmt/format.h>
#include <js/Array.h>
#include <js/ArrayBuffer.h>
#include <js/CharacterEncoding.h>
#include <js/Conversions.h>
#include <js/Date.h>
#include <js/ErrorReport.h>
#include <js/JSON.h>
#include <js/Exception.h>
#include <js/Object.h>
#include <js/String.h>
#include <js/experimental/TypedData.h>
#include <jsfriendapi.h>

#include "base/duration_text.h"
#include "nakku/utf8.h"
#include "skrivo/engine/runtime_impl.h"

namespace skrivo::engine {
namespace {

// The bytes a typed array or data view shows.
Bytes ViewBytes(JSObject* view) {
  // The data may lie inside the view object, which a collection can move, so the bytes are copied
  // while no collection may happen. Pointer and length describe the view's window, not the whole
  // buffer beneath it.
  JS::AutoCheckCannotGC nogc;
  bool shared = false;
  size_t len = JS_GetArrayBufferViewByteLength(view);
  auto* p = static_cast<const uint8_t*>(JS_GetArrayBufferViewData(view, &shared, nogc));
  return Bytes(p, p + len);
}

// What a host function or host object keeps alive on the script side: the host object, its
// methods and accessors. Owned by one script object and freed when that is collected.
struct HostData {
  // Null for a plain host function. HolderObject and ExportObject use this to tell a function's
  // data from a real host object's.
  std::shared_ptr<HostObject> object;
  // Natives refer to the entries of these vectors by index, so entries may be appended but not
  // removed or reordered once a native exists.
  std::vector<HostFn> fns;
  std::vector<std::function<HostValue()>> getters;
  std::vector<std::function<void(Args&)>> setters;
};

// An object whose slot was not filled yields null here, which delete accepts.
void FinalizeHostData(JS::GCContext*, JSObject* obj) {
  delete JS::GetMaybePtrFromReservedSlot<HostData>(obj, 0);
}

constexpr JSClassOps kHostDataOps = {nullptr, nullptr, nullptr, nullptr, nullptr,
                                     nullptr, FinalizeHostData, nullptr, nullptr, nullptr};
// The address of this class is the tag by which HostDataOf recognises its objects. Foreground
// finalizing keeps the destructors of host objects on the engine's own thread and off a helper
// thread.
constexpr JSClass kHostDataClass = {"Object", JSCLASS_HAS_RESERVED_SLOTS(1) | JSCLASS_FOREGROUND_FINALIZE,
                                    &kHostDataOps};

// The class must be compared before the slot is read, since another class may keep something quite
// different in slot 0.
HostData* HostDataOf(JSObject* obj) {
  if (JS::GetClass(obj) != &kHostDataClass) return nullptr;
  return JS::GetMaybePtrFromReservedSlot<HostData>(obj, 0);
}

JSObject* NewHostDataObject(JSContext* cx, std::unique_ptr<HostData> data) {
  JSObject* obj = JS_NewObject(cx, &kHostDataClass);
  if (obj == nullptr) return nullptr;
  // Ownership passes to the script object here. If creating the object failed above, the
  // unique_ptr still frees the data.
  JS::SetReservedSlot(obj, 0, JS::PrivateValue(data.release()));
  return obj;
}

// A view of one call's arguments that must not outlive the call, as it refers to the engine's
// argument list. Host code that needs an argument later takes a reference with Keep.
class ArgsImpl final : public Args {
 public:
  ArgsImpl(JSContext* cx, const JS::CallArgs& args, Runtime& rt) : cx_(cx), args_(args), rt_(rt) {}

  size_t Count() const override { return args_.length(); }
  Runtime& runtime() override { return rt_; }
  bool IsUndefined(size_t i) const override { return Get(i).isUndefined(); }
  bool IsNullish(size_t i) const override { return Get(i).isNullOrUndefined(); }
  bool IsFunction(size_t i) const override {
    return Get(i).isObject() && JS::IsCallable(&Get(i).toObject());
  }
  std::string Text(size_t i) override { return ToText(cx_, Get(i)); }
  double Number(size_t i) override {
    double d = 0;
    // Converting an object can run the script's own valueOf, which may throw. The exception stays
    // pending while PendingException unwinds the host code up to Invoke.
    if (!JS::ToNumber(cx_, Get(i), &d)) throw PendingException{};
    return d;
  }
  int64_t Int(size_t i) override {
    double d = Number(i);
    if (std::isnan(d)) return 0;
    // Casting a double outside the int64_t range is undefined, so both ends are clamped first; the
    // bound is 2 to the 63rd. NaN has become 0 above, infinities land on the limits, and -2.7 is
    // cut to -2.
    if (d >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
    if (d <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(std::trunc(d));
  }
  bool Bool(size_t i) override { return JS::ToBoolean(Get(i)); }
  Bytes ByteArg(size_t i) override;
  HostValue Export(size_t i) override { return engine::Export(cx_, Get(i)); }
  std::shared_ptr<HostObject> HostObjectArg(size_t i) override {
    if (!Get(i).isObject()) return nullptr;
    HostData* d = HostDataOf(&Get(i).toObject());
    return d ? d->object : nullptr;
  }
  std::shared_ptr<ScriptRef> Keep(size_t i) override { return std::make_shared<JsRef>(cx_, Get(i)); }
  std::optional<std::string> JsonText(size_t i) override;
  std::shared_ptr<ScriptRef> Holder() override {
    JS::RootedObject holder(cx_, HolderObject());
    if (!holder) return nullptr;
    JS::RootedValue v(cx_, JS::ObjectValue(*holder));
    return std::make_shared<JsRef>(cx_, v);
  }
  HostValue HolderProperty(std::string_view name) override {
    JS::RootedObject holder(cx_, HolderObject());
    if (!holder) return HostValue();
    JS::RootedValue v(cx_);
    std::string key(name);
    if (!JS_GetProperty(cx_, holder, key.c_str(), &v)) throw PendingException{};
    return engine::Export(cx_, v);
  }
  HostValue ThisProperty(std::string_view name) override {
    // Unlike the holder, which is fixed when the native is made, "this" depends on how the script
    // makes the call, as with f.call(other). A primitive "this" gives undefined.
    JS::RootedValue self(cx_, args_.thisv());
    if (!self.isObject()) return HostValue();
    JS::RootedObject obj(cx_, &self.toObject());
    JS::RootedValue v(cx_);
    std::string key(name);
    if (!JS_GetProperty(cx_, obj, key.c_str(), &v)) throw PendingException{};
    return engine::Export(cx_, v);
  }

 private:
  JS::HandleValue Get(size_t i) const {
    // An index past the end reads as undefined, as in a script function, so callers need not
    // compare with Count first.
    return i < args_.length() ? args_[i] : JS::UndefinedHandleValue;
  }
  // The script object of a host object whose method (or accessor) is being called; the
  // native's first reserved slot names it.
  JSObject* HolderObject() const {
    JSObject* holder = &js::GetFunctionNativeReserved(&args_.callee(), 0).toObject();
    HostData* d = HostDataOf(holder);
    // A plain host function also has a data object in its slot, but one without a host object, so
    // it reports no holder.
    return d != nullptr && d->object ? holder : nullptr;
  }
  JSContext* cx_;
  const JS::CallArgs& args_;
  Runtime& rt_;
};

bool AppendJson(const char16_t* buf, uint32_t len, void* data) {
  auto* out = static_cast<std::u16string*>(data);
  out->append(buf, len);
  return true;
}

std::optional<std::string> ArgsImpl::JsonText(size_t i) {
  JS::RootedValue v(cx_, Get(i));
  std::u16string text;
  if (!JS_Stringify(cx_, &v, nullptr, JS::NullHandleValue, AppendJson, &text)) {
    // The script does not learn of the failure, for example on a cyclic object; the host code just
    // gets no text. The exception must be cleared or it would surface in a later engine call.
    JS_ClearPendingException(cx_);
    return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  JSString* str = JS_NewUCStringCopyN(cx_, text.data(), text.size());
  if (str == nullptr) throw PendingException{};
  JS::RootedString rooted(cx_, str);
  return StringToUtf8(cx_, rooted);
}

// Views and buffers give their raw bytes and arrays one byte per element; any other value gives
// the UTF-8 bytes of its text, so the number 12 becomes the two bytes "12".
Bytes ArgsImpl::ByteArg(size_t i) {
  JS::HandleValue v = Get(i);
  if (v.isObject()) {
    JS::RootedObject obj(cx_, &v.toObject());
    if (JS_IsArrayBufferViewObject(obj)) return ViewBytes(obj);
    if (JS::IsArrayBufferObject(obj)) {
      JS::AutoCheckCannotGC nogc;
      bool shared = false;
      size_t len = JS::GetArrayBufferByteLength(obj);
      const uint8_t* p = JS::GetArrayBufferData(obj, &shared, nogc);
      return Bytes(p, p + len);
    }
    bool is_array = false;
    if (!JS::IsArrayObject(cx_, obj, &is_array)) throw PendingException{};
    if (is_array) {
      uint32_t len = 0;
      if (!JS::GetArrayLength(cx_, obj, &len)) throw PendingException{};
      // The length is read once and the result sized from it. If converting an element runs script
      // code that shortens the array, the missing elements read as undefined and become 0. Numbers
      // wrap modulo 256: 300 gives 44 and -1 gives 255.
      Bytes out(len);
      JS::RootedValue e(cx_);
      for (uint32_t k = 0; k < len; ++k) {
        if (!JS_GetElement(cx_, obj, k, &e)) throw PendingException{};
        if (!JS::ToUint8(cx_, e, &out[k])) throw PendingException{};
      }
      return out;
    }
  }
  std::string s = ToText(cx_, v);
  return Bytes(s.begin(), s.end());
}

// Raises e in the script as an object of its kind (Error, TypeError, ...).
void ThrowScriptError(JSContext* cx, const ScriptError& e) {
  // Indexed by kind(), so the order must match the values of that enumeration.
  static constexpr const char* kNames[] = {"Error", "TypeError", "RangeError", "SyntaxError"};
  JS::RootedObject global(cx, JS::CurrentGlobalOrNull(cx));
  JS::RootedValue ctor(cx);
  JS::RootedValue message(cx);
  JS::RootedObject error(cx);
  // The constructor is looked up on the global object by name, so a script can test the caught
  // error with instanceof.
  if (global && JS_GetProperty(cx, global, kNames[e.kind()], &ctor) &&
      ToJs(cx, HostValue(std::string(e.what())), &message) &&
      JS::Construct(cx, ctor, JS::HandleValueArray(message), &error)) {
    JS::RootedValue v(cx, JS::ObjectValue(*error));
    JS_SetPendingException(cx, v);
    return;
  }
  // Reached when a step above failed. An exception raised by that step goes to the script as it
  // is; otherwise a plain error carries the message.
  if (!JS_IsExceptionPending(cx)) JS_ReportErrorUTF8(cx, "%s", e.what());
}

// Calls f with the call's arguments and hands its result back. Nothing thrown by host code
// passes this frame: script exceptions are raised in the interpreter, host aborts and other
// failures end the call uncatchably with their value kept for the run's recovery point.
template <typename F>
bool Invoke(JSContext* cx, const JS::CallArgs& args, F&& f) {
  Runtime* rt = RuntimeOf(cx);
  if (rt == nullptr) {
    JS_ReportErrorASCII(cx, "host function called outside its run");
    return false;
  }
  try {
    ArgsImpl a(cx, args, *rt);
    HostValue result = f(a);
    // Interrupted while the host function ran (it blocked past the run's end): the script
    // stops here instead of running on to the next interrupt check.
    if (rt->Interrupted()) return false;
    JS::RootedValue v(cx);
    if (!ToJs(cx, result, &v)) return false;
    args.rval().set(v);
    return true;
  } catch (const PendingException&) {
    // The engine already holds the exception, so returning false is enough to raise it in the
    // script, where it can be caught.
    return false;
  } catch (const ScriptError& e) {
    ThrowScriptError(cx, e);
    return false;
  } catch (const HostAbort& a) {
    rt->impl().SetAbort(a.value());
  } catch (const std::bad_alloc&) {
    // The run's arena refused the host code's memory: the run is out of memory.
    EndRunOutOfMemory(*rt);
  } catch (const std::exception& e) {
    // bad_alloc derives from std::exception, so its handler has to stay ahead of this one, or
    // running out of memory would be reported as an ordinary failure.
    rt->impl().SetAbort(base::Error(e.what()));
  } catch (...) {
    rt->impl().SetAbort(base::Error("unknown host failure"));
  }
  // An exception left pending would turn this into an ordinary script error that the script could
  // catch, and it would run on after the abort.
  JS_ClearPendingException(cx);
  return false;
}

HostData* CalleeData(const JS::CallArgs& args) {
  return HostDataOf(&js::GetFunctionNativeReserved(&args.callee(), 0).toObject());
}
size_t CalleeIndex(const JS::CallArgs& args) {
  return static_cast<size_t>(js::GetFunctionNativeReserved(&args.callee(), 1).toInt32());
}

bool CallHostFn(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  HostData* d = CalleeData(args);
  size_t index = CalleeIndex(args);
  // The raw pointer stays valid during the call, because the callee's slot 0 keeps the script
  // object that owns the data alive.
  return Invoke(cx, args, [&](Args& a) { return d->fns[index](a); });
}

bool CallGetter(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  HostData* d = CalleeData(args);
  size_t index = CalleeIndex(args);
  return Invoke(cx, args, [&](Args&) { return d->getters[index](); });
}

bool CallSetter(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  HostData* d = CalleeData(args);
  size_t index = CalleeIndex(args);
  return Invoke(cx, args, [&](Args& a) {
    d->setters[index](a);
    return HostValue();
  });
}

// A native function whose reserved slots name its host data and the entry in it.
JSObject* NewNative(JSContext* cx, JSNative native, const char* name, JS::HandleObject data,
                    size_t index, bool constructor) {
  JSFunction* fn = js::NewFunctionWithReserved(cx, native, 0, constructor ? JSFUN_CONSTRUCTOR : 0, name);
  if (fn == nullptr) return nullptr;
  JSObject* obj = JS_GetFunctionObject(fn);
  // The collector traces this slot, so a method that a script has taken off its object still keeps
  // the host data alive. The cycle between object and method is no leak, since the collector frees
  // both once nothing else reaches them.
  js::SetFunctionNativeReserved(obj, 0, JS::ObjectValue(*data));
  js::SetFunctionNativeReserved(obj, 1, JS::Int32Value(static_cast<int32_t>(index)));
  return obj;
}

// Stops at the first failure and leaves the target partly filled, so callers must discard it then.
// With the attributes used here a repeated key ends up with its last value.
bool DefineMembers(JSContext* cx, JS::HandleObject target, const HostRecord& members, unsigned attrs) {
  JS::RootedValue v(cx);
  for (const HostField& f : members) {
    if (!ToJs(cx, f.value, &v)) return false;
    if (!JS_DefineProperty(cx, target, f.key.c_str(), v, attrs)) return false;
  }
  return true;
}

// A host object: its script object holds it; fields become properties, accessors call back,
// methods are functions that keep the script object alive.
bool HostObjectToJs(JSContext* cx, const std::shared_ptr<HostObject>& object, JS::MutableHandleValue out) {
  ObjectSpec spec;
  object->Describe(spec);
  auto data = std::make_unique<HostData>();
  data->object = object;
  // Stays usable after the move below because the rooted script object then owns the data. The
  // object has to exist before its members, as every native needs it for slot 0.
  HostData* raw = data.get();
  JS::RootedObject obj(cx, NewHostDataObject(cx, std::move(data)));
  if (!obj) return false;
  JS::RootedValue v(cx);
  for (const ObjectSpec::Member& m : spec.members()) {
    if (m.method) {
      raw->fns.push_back(m.method);
      // The index is the position just filled. With two methods and one accessor, the methods get
      // 0 and 1 in fns and the accessor gets 0 in getters.
      JS::RootedObject fn(cx, NewNative(cx, CallHostFn, m.name.c_str(), obj, raw->fns.size() - 1, false));
      if (!fn) return false;
      // Without the enumerate flag, methods stay out of for-in loops and Object.keys, while fields
      // and accessors show up there.
      if (!JS_DefineProperty(cx, obj, m.name.c_str(), fn, 0)) return false;
    } else if (m.get) {
      raw->getters.push_back(m.get);
      JS::RootedObject getter(cx, NewNative(cx, CallGetter, m.name.c_str(), obj, raw->getters.size() - 1, false));
      // Left null when the member has no set function, which makes the accessor read-only for
      // scripts.
      JS::RootedObject setter(cx);
      if (!getter) return false;
      if (m.set) {
        raw->setters.push_back(m.set);
        setter = NewNative(cx, CallSetter, m.name.c_str(), obj, raw->setters.size() - 1, false);
        if (!setter) return false;
      }
      if (!JS_DefineProperty(cx, obj, m.name.c_str(), getter, setter, JSPROP_ENUMERATE)) return false;
    } else {
      if (!ToJs(cx, m.value, &v)) return false;
      if (!JS_DefineProperty(cx, obj, m.name.c_str(), v, JSPROP_ENUMERATE)) return false;
    }
  }
  out.setObject(*obj);
  return true;
}

// A duration reads as its count of nanoseconds when used as a number and as "1m30s" as text.
class DurationValue final : public HostObject {
 public:
  explicit DurationValue(std::chrono::nanoseconds d) : d_(d) {}
  void Describe(ObjectSpec& spec) override {
    // Capturing this is sound because the HostData that holds the function also holds the object.
    // The count is exact up to 2 to the 53rd nanoseconds, about 104 days, and rounded beyond.
    // Adding a duration to a string uses this number; a template literal uses toString.
    spec.Method("valueOf", [this](Args&) { return HostValue(static_cast<double>(d_.count())); });
    spec.Method("toString", [this](Args&) { return HostValue(base::DurationText(d_)); });
  }

 private:
  std::chrono::nanoseconds d_;
};

// Also what ends the recursion on cyclic objects. The exported value itself is at depth 0, and a
// plain object or array met at depth 64 becomes undefined.
constexpr int kMaxExportDepth = 64;

HostValue ExportAt(JSContext* cx, JS::HandleValue v, int depth);

HostValue ExportObject(JSContext* cx, JS::HandleObject obj, JS::HandleValue v, int depth) {
  // A host object comes back as the very object the host passed in, not as a copy of its
  // properties, so this test precedes the general ones.
  if (HostData* d = HostDataOf(obj); d != nullptr && d->object) return d->object;
  bool is_date = false;
  if (!JS::ObjectIsDate(cx, obj, &is_date)) throw PendingException{};
  if (is_date) {
    double ms = 0;
    if (!js::DateGetMsecSinceEpoch(cx, obj, &ms)) throw PendingException{};
    if (std::isnan(ms)) return HostValue::Null{};
    return TimePoint(std::chrono::milliseconds(static_cast<int64_t>(ms)));
  }
  // Must come before the enumeration below, which would turn a function into a record of its
  // properties. The reference keeps it callable for the host.
  if (JS::IsCallable(obj)) return std::shared_ptr<ScriptRef>(std::make_shared<JsRef>(cx, v));
  if (JS_IsArrayBufferViewObject(obj)) return ViewBytes(obj);
  if (depth >= kMaxExportDepth) return HostValue();
  bool is_array = false;
  if (!JS::IsArrayObject(cx, obj, &is_array)) throw PendingException{};
  JS::RootedValue e(cx);
  if (is_array) {
    uint32_t len = 0;
    if (!JS::GetArrayLength(cx, obj, &len)) throw PendingException{};
    HostList list;
    list.reserve(len);
    // Holes read as undefined and still take a place, so positions are kept: [1,,3] gives three
    // entries.
    for (uint32_t k = 0; k < len; ++k) {
      if (!JS_GetElement(cx, obj, k, &e)) throw PendingException{};
      list.push_back(ExportAt(cx, e, depth + 1));
    }
    return list;
  }
  JS::Rooted<JS::IdVector> ids(cx, JS::IdVector(cx));
  // Yields the object's own enumerable string keys; inherited and symbol keys are left out.
  // Reading the values below may run getters, which can throw.
  if (!JS_Enumerate(cx, obj, &ids)) throw PendingException{};
  HostRecord rec;
  JS::RootedValue key(cx);
  for (size_t k = 0; k < ids.length(); ++k) {
    if (!JS_IdToValue(cx, ids[k], &key)) throw PendingException{};
    std::string name = ToText(cx, key);
    if (!JS_GetPropertyById(cx, obj, ids[k], &e)) throw PendingException{};
    rec.push_back({std::move(name), ExportAt(cx, e, depth + 1)});
  }
  return rec;
}

HostValue ExportAt(JSContext* cx, JS::HandleValue v, int depth) {
  if (v.isUndefined()) return HostValue();
  if (v.isNull()) return HostValue::Null{};
  if (v.isBoolean()) return v.toBoolean();
  if (v.isInt32()) return static_cast<int64_t>(v.toInt32());
  if (v.isDouble()) {
    double d = v.toDouble();
    // Whole numbers become integers, so 3.0 arrives as 3 while 2.5 stays a double. The bound lies
    // just under the int64_t limit, which keeps the cast defined, and negative zero stays a double
    // to keep its sign.
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.2e18 && !(d == 0 && std::signbit(d)))
      return static_cast<int64_t>(d);
    return d;
  }
  if (v.isString()) return StringToUtf8(cx, v.toString());
  if (v.isObject()) {
    JS::RootedObject obj(cx, &v.toObject());
    return ExportObject(cx, obj, v, depth);
  }
  return ToText(cx, v);  // symbols and big integers: their text
}

}  // namespace

bool JsRef::IsFunction() const { return value_.isObject() && JS::IsCallable(&value_.toObject()); }

std::string StringToUtf8(JSContext* cx, JSString* str) {
  // A string built by concatenation may be stored as a tree of pieces; this joins them and can
  // fail for lack of memory.
  JSLinearString* linear = JS_EnsureLinearString(cx, str);
  if (linear == nullptr) throw PendingException{};
  std::string out(JS::GetDeflatedUTF8StringLength(linear), '\0');
  size_t n = JS::DeflateStringToUTF8Buffer(linear, mozilla::Span<char>(out.data(), out.size()));
  out.resize(n);
  return out;
}

// Strings are converted directly without running script code. An object goes through its own
// toString, which may throw, so callers must expect PendingException.
std::string ToText(JSContext* cx, JS::HandleValue value) {
  if (value.isString()) return StringToUtf8(cx, value.toString());
  JSString* s = JS::ToString(cx, value);
  if (s == nullptr) throw PendingException{};
  JS::RootedString rooted(cx, s);
  return StringToUtf8(cx, rooted);
}

HostValue Export(JSContext* cx, JS::HandleValue value) { return ExportAt(cx, value, 0); }

JSObject* NewHostFunction(JSContext* cx, const char* name, const HostFunction& fn) {
  auto data = std::make_unique<HostData>();
  data->fns.push_back(fn.fn);
  // A plain function gets a data object of its own with a single entry, hence index 0 below, and
  // with no host object set.
  JS::RootedObject holder(cx, NewHostDataObject(cx, std::move(data)));
  if (!holder) return nullptr;
  JS::RootedObject obj(cx, NewNative(cx, CallHostFn, name, holder, 0, fn.constructor));
  if (!obj) return nullptr;
  if (fn.members && !DefineMembers(cx, obj, *fn.members, JSPROP_ENUMERATE)) return nullptr;
  return obj;
}

// Calls itself for the entries of lists and records. On false, out must not be used, and a failed
// engine call has normally left its exception pending.
bool ToJs(JSContext* cx, const HostValue& value, JS::MutableHandleValue out) {
  return std::visit(
      [&](const auto& v) -> bool {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, HostValue::Undefined>) {
          out.setUndefined();
        } else if constexpr (std::is_same_v<T, HostValue::Null>) {
          out.setNull();
        } else if constexpr (std::is_same_v<T, bool>) {
          out.setBoolean(v);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          // Script numbers are doubles, so integers beyond 2 to the 53rd are rounded:
          // 9007199254740993 arrives as 9007199254740992.
          out.set(JS::NumberValue(static_cast<double>(v)));
        } else if constexpr (std::is_same_v<T, double>) {
          out.set(JS::NumberValue(v));
        } else if constexpr (std::is_same_v<T, std::string>) {
          JSString* s = JS_NewStringCopyUTF8N(cx, JS::UTF8Chars(v.data(), v.size()));
          if (s == nullptr) {
            // Host text that is not valid UTF-8 (a Latin-1 file, a program's output) reaches
            // the script with replacement characters rather than as an error that ends the run.
            std::string valid = nakku::ToValidUTF8(v);
            // Unchanged text was valid already, so the failure had another cause, such as lack of
            // memory, and its exception is left for the caller.
            if (valid == v) return false;
            JS_ClearPendingException(cx);
            s = JS_NewStringCopyUTF8N(cx, JS::UTF8Chars(valid.data(), valid.size()));
            if (s == nullptr) return false;
          }
          out.setString(s);
        } else if constexpr (std::is_same_v<T, TimePoint>) {
          double ms = static_cast<double>(
              std::chrono::duration_cast<std::chrono::milliseconds>(v.time_since_epoch()).count());
          // TimeClip turns a time outside the range of script dates into NaN, giving an invalid
          // date, which ExportObject reads back as null.
          JSObject* d = JS::NewDateObject(cx, JS::TimeClip(ms));
          if (d == nullptr) return false;
          out.setObject(*d);
        } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
          return HostObjectToJs(cx, std::make_shared<DurationValue>(v), out);
        } else if constexpr (std::is_same_v<T, std::shared_ptr<const Bytes>>) {
          JSObject* arr = JS_NewUint8Array(cx, v->size());
          if (arr == nullptr) return false;
          // memcpy needs valid pointers even for zero bytes, and an empty vector may have none.
          if (!v->empty()) {
            JS::AutoCheckCannotGC nogc;
            bool shared = false;
            uint8_t* p = JS_GetUint8ArrayData(arr, &shared, nogc);
            std::memcpy(p, v->data(), v->size());
          }
          out.setObject(*arr);
        } else if constexpr (std::is_same_v<T, std::shared_ptr<const HostList>>) {
          // Rooted because converting the elements allocates and may start a collection.
          JS::RootedObject arr(cx, JS::NewArrayObject(cx, v->size()));
          if (!arr) return false;
          JS::RootedValue e(cx);
          for (size_t k = 0; k < v->size(); ++k) {
            if (!ToJs(cx, (*v)[k], &e) || !JS_SetElement(cx, arr, static_cast<uint32_t>(k), e)) return false;
          }
          out.setObject(*arr);
        } else if constexpr (std::is_same_v<T, std::shared_ptr<const HostRecord>>) {
          JS::RootedObject obj(cx, JS_NewPlainObject(cx));
          if (!obj || !DefineMembers(cx, obj, *v, JSPROP_ENUMERATE)) return false;
          out.setObject(*obj);
        } else if constexpr (std::is_same_v<T, std::shared_ptr<const HostFunction>>) {
          JSObject* fn = NewHostFunction(cx, "", *v);
          if (fn == nullptr) return false;
          out.setObject(*fn);
        } else if constexpr (std::is_same_v<T, std::shared_ptr<HostObject>>) {
          if (!v) {
            out.setNull();
            return true;
          }
          return HostObjectToJs(cx, v, out);
        } else if constexpr (std::is_same_v<T, std::shared_ptr<ScriptRef>>) {
          // The cast gives null both for an empty pointer and for a reference of another type, and
          // the script sees null in either case. A JsRef gives back the same script value, so its
          // identity is kept.
          auto* ref = dynamic_cast<const JsRef*>(v.get());
          if (ref == nullptr) {
            out.setNull();
          } else {
            out.set(ref->value());
          }
        }
        return true;
      },
      value.variant());
}

std::optional<base::Error> TakeException(JSContext* cx) {
  // An uncatchable end leaves no exception pending, so nullopt does not mean that the script ran
  // to completion.
  if (!JS_IsExceptionPending(cx)) return std::nullopt;
  JS::ExceptionStack stack(cx);
  if (!JS::StealPendingExceptionStack(cx, &stack)) return std::nullopt;
  JS::ErrorReportBuilder report(cx);
  // Side effects are allowed so that the text can come from the thrown object's own toString. That
  // script code may throw in turn, which is why the pending exception is cleared on both ways out.
  if (!report.init(cx, stack, JS::ErrorReportBuilder::WithSideEffects)) {
    JS_ClearPendingException(cx);
    return base::Error("uncaught exception");
  }
  std::string text = report.toStringResult() ? report.toStringResult().c_str() : "uncaught exception";
  if (const JSErrorReport* r = report.report(); r != nullptr && r->filename != nullptr) {
    // Gives texts such as "TypeError: x at main.js:3:5".
    text += fmt::format(" at {}:{}:{}", r->filename, r->lineno, r->column);
  }
  JS_ClearPendingException(cx);
  return base::Error(std::move(text));
}

}  // namespace skrivo::engine
