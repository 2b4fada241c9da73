// printf-style formatting for log comments and messages: %s text, %d integer, %v a value's
// default text, %q double-quoted escaped text, %w an error's text, plus %x %X %o %b %f %e %g
// %t %c and %%, with flags (- + # 0 space), width and precision. A verb without an argument
// writes %!d(MISSING); surplus arguments are listed as %!(EXTRA ...).
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/duration_text.h"
#include "base/error.h"

namespace scribbet {
namespace detail {

// One argument, captured by kind. Text is borrowed: the argument outlives the formatting call.
struct PrintfArg {
  enum class Kind { kNone, kInt, kUint, kFloat, kBool, kString, kError, kNil };
  Kind kind = Kind::kNone;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
  bool b = false;
  std::string_view s;
  std::string owned;
  const char* type = "";

  PrintfArg() = default;

  template <typename T>
  PrintfArg(const T& v) {  // NOLINT(google-explicit-constructor): built from any argument
    using U = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<U, bool>) {
      kind = Kind::kBool, b = v, type = "bool";
    } else if constexpr (std::is_same_v<U, char>) {
      kind = Kind::kInt, i = v, type = "int32";
    } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
      kind = Kind::kInt, i = v, type = "int";
    } else if constexpr (std::is_integral_v<U>) {
      kind = Kind::kUint, u = v, type = "uint";
    } else if constexpr (std::is_enum_v<U>) {
      kind = Kind::kInt, i = static_cast<int64_t>(v), type = "int";
    } else if constexpr (std::is_floating_point_v<U>) {
      kind = Kind::kFloat, f = static_cast<double>(v), type = "float64";
    } else if constexpr (std::is_same_v<U, std::nullptr_t>) {
      kind = Kind::kNil;
    } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
      if constexpr (std::is_pointer_v<U>) {
        if (v == nullptr) {
          kind = Kind::kNil;
          return;
        }
      }
      kind = Kind::kString, s = std::string_view(v), type = "string";
    } else if constexpr (std::is_same_v<U, base::Error>) {
      if (v.ok()) {
        kind = Kind::kNil;
      } else {
        kind = Kind::kError, s = v.message(), type = "error";
      }
    } else if constexpr (requires { std::chrono::duration_cast<std::chrono::nanoseconds>(v); }) {
      kind = Kind::kString, type = "duration";
      owned = base::DurationText(std::chrono::duration_cast<std::chrono::nanoseconds>(v));
      s = owned;
    } else {
      static_assert(sizeof(U) == 0, "unsupported printf argument type");
    }
  }
  PrintfArg(const PrintfArg& o) : kind(o.kind), i(o.i), u(o.u), f(o.f), b(o.b), owned(o.owned), type(o.type) {
    s = o.owned.empty() ? o.s : std::string_view(owned);
  }
  PrintfArg& operator=(const PrintfArg&) = delete;
};

void AppendPrintf(std::string& out, std::string_view format, std::span<const PrintfArg> args);
// The %v text of a float: shortest round-trip digits, exponent form (at least two exponent
// digits) below 1e-4 and from 1e6 upward; NaN, +Inf, -Inf.
void AppendFloatV(std::string& out, double v);

}  // namespace detail

// The formatted text, for messages built outside a log entry.
template <typename... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  const detail::PrintfArg list[] = {detail::PrintfArg(args)..., detail::PrintfArg()};
  std::string out;
  detail::AppendPrintf(out, format, std::span<const detail::PrintfArg>(list, sizeof...(Args)));
  return out;
}

}  // namespace scribbet
