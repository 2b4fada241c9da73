// Conversions between host values and script values, host functions and host objects
// (private to skrivo/engine; includes SpiderMonkey).
#pragma once

#include <optional>
#include <string>

#include <jsapi.h>

#include "base/error.h"
#include "skrivo/host/host_call.h"
#include "skrivo/host/host_value.h"

namespace skrivo::engine {

// Host value -> script value. False with an exception pending on failure.
bool ToJs(JSContext* cx, const HostValue& value, JS::MutableHandleValue out);
// Script value -> its host form (the interpreter's export).
HostValue Export(JSContext* cx, JS::HandleValue value);
// A native function that calls fn; members become properties of the function.
JSObject* NewHostFunction(JSContext* cx, const char* name, const HostFunction& fn);

// Text of a script value by ECMAScript ToString; throws PendingException on failure.
std::string ToText(JSContext* cx, JS::HandleValue value);
// UTF-8 text of a script string.
std::string StringToUtf8(JSContext* cx, JSString* str);

// Takes the pending exception and turns it into an error whose text is the exception's text
// followed by " at <source>:<line>:<column>". With no exception pending (an uncatchable end)
// returns nullopt.
std::optional<base::Error> TakeException(JSContext* cx);

// A kept script value.
class JsRef final : public ScriptRef {
 public:
  JsRef(JSContext* cx, JS::HandleValue v) : value_(cx, v) {}
  bool IsFunction() const override;
  JS::HandleValue value() const { return value_; }

 private:
  JS::PersistentRootedValue value_;
};

}  // namespace skrivo::engine
