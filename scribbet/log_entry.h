// LogEntry: the builder of one JSON log line. Level methods of a Logger return one; callers
// chain field methods and end with Write():
//
//   log->Inf().Svc("jobs").Fn("runScript").Str("jobID", id).Comment("%d files", n).Write();
//
// An entry below the logger's threshold ignores every call. An entry belongs to the thread
// that made it and is written at most once. Logging records (Any, Struct, Anys, Array,
// Fields with JSON values) needs <nlohmann/json.hpp> in the calling file.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "base/error.h"
#include "scribbet/printf.h"
#include "scribbet/severity.h"

namespace scribbet {

namespace detail {
struct Chain;
class LoggerImpl;
std::string TypeName(const std::type_info& type);
// The last element of a qualified caller name: trailing '/' removed, then what follows the last
// '/'; an empty name gives "." and a name of slashes only "/".
std::string ShortCallerName(std::string name);
}  // namespace detail

class LogEntry {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  LogEntry(LogEntry&& other) noexcept;
  LogEntry& operator=(LogEntry&& other) noexcept;
  LogEntry(const LogEntry&) = delete;
  LogEntry& operator=(const LogEntry&) = delete;
  ~LogEntry() {
    if (buf_) ReleaseBuf();
  }

  // False for an entry that records nothing (below the threshold, or already written).
  bool Enabled() const noexcept { return buf_ != nullptr; }

  // A value by its type: text, booleans, numbers, errors, durations (as Dur), times (as
  // Time), byte spans (as Bytes), optionals (nothing when empty) and JSON values; any other
  // type through its JSON conversion. Null values write nothing.
  template <typename T>
  LogEntry& Any(std::string_view key, const T& value);
  // Each member of a JSON object, under its own key; null members are skipped.
  LogEntry& Anys(const nlohmann::ordered_json& members);
  // A JSON array of one-member objects, one per non-null member; nothing for a null value.
  LogEntry& Array(std::string_view key, const nlohmann::ordered_json& members);
  LogEntry& Bool(std::string_view key, bool value) {
    if (buf_) BoolImpl(key, value);
    return *this;
  }
  LogEntry& Bytes(std::string_view key, std::span<const uint8_t> value);
  LogEntry& Bytes(std::string_view key, std::string_view value);
  // "clientIP" from 4- or 16-byte address; nothing for an empty span.
  LogEntry& CliIP(std::span<const uint8_t> ip);
  LogEntry& CliIPs(std::string_view ip);
  LogEntry& CliPort(int64_t port);
  // "comment" with printf-style text (%s %d %v %q %w %x %f %t %%); nothing for an empty format.
  template <typename... Args>
  LogEntry& Comment(std::string_view format, const Args&... args);
  // Milliseconds as a number, with six digits of nanoseconds when not whole (1.500000).
  LogEntry& Dur(std::string_view key, std::chrono::nanoseconds d);
  LogEntry& DurHuman(std::string_view key, std::chrono::nanoseconds d);
  LogEntry& Error(const base::Error& err) {
    if (buf_) ErrorImpl(err);
    return *this;
  }
  // Key/value pairs: text keys as given (empty skipped), other keys by their text form;
  // null keys or values are skipped, an odd last item is ignored.
  LogEntry& Fields(const std::vector<nlohmann::ordered_json>& pairs);
  LogEntry& Fn(std::string_view name) {
    if (buf_) FnImpl(name);
    return *this;
  }
  // "fromFunc": the function that called the one building the entry, where symbols allow.
  LogEntry& FromFunc(bool short_name);
  // "func": the function building the entry.
  LogEntry& Func(bool short_name, std::source_location where = std::source_location::current());
  LogEntry& Hex(std::string_view key, std::span<const uint8_t> value);
  LogEntry& Lath(TimePoint start);
  LogEntry& Latm(TimePoint start);
  LogEntry& Latmh(TimePoint start);
  LogEntry& Lats(TimePoint start);
  LogEntry& Latsh(TimePoint start);
  LogEntry& Mtd(std::string_view method);
  // Built-in numeric types as numbers; floats NaN/+Inf/-Inf as strings.
  template <typename T>
  LogEntry& Num(std::string_view key, const T& value);
  LogEntry& Proto(std::string_view protocol);
  LogEntry& Sess(std::string_view id);
  LogEntry& SrvIP(std::span<const uint8_t> ip);
  LogEntry& SrvIPs(std::string_view ip);
  LogEntry& SrvPort(int64_t port);
  LogEntry& Stack();
  LogEntry& Status(int64_t code);
  LogEntry& Str(std::string_view key, std::string_view value) {
    if (buf_) StrImpl(key, value);
    return *this;
  }
  LogEntry& StrOpt(std::string_view key, std::string_view value) {
    if (buf_) StrOptImpl(key, value);
    return *this;
  }
  template <typename... Args>
  LogEntry& Strf(std::string_view key, std::string_view format, const Args&... args);
  LogEntry& Strs(std::string_view key, std::span<const std::string> values);
  LogEntry& Strs(std::string_view key, std::initializer_list<std::string_view> values);
  // The value's JSON encoding as it stands; "NAS" when it cannot be encoded.
  template <typename T>
  LogEntry& Struct(std::string_view key, const T& value);
  LogEntry& Svc(std::string_view name) {
    if (buf_) SvcImpl(name);
    return *this;
  }
  LogEntry& Tag(std::string_view tag) {
    if (buf_) TagImpl(tag);
    return *this;
  }
  // RFC 3339 with up to three fraction digits, in the zone given by utc_offset ("Z" for 0).
  LogEntry& Time(std::string_view key, TimePoint t,
                 std::chrono::seconds utc_offset = std::chrono::seconds(0));
  template <typename T>
  LogEntry& TypeOf(std::string_view key, const T& value);
  LogEntry& User(std::string_view name);
  // Finishes the line and hands it to the output chain; the entry is spent afterwards.
  void Write() {
    if (buf_) WriteImpl();
  }

  // Not for callers: a JSON value already converted by the templates above.
  LogEntry& AnyJSON(std::string_view key, const nlohmann::ordered_json& value);
  LogEntry& StructJSON(std::string_view key, const nlohmann::ordered_json& value);
  LogEntry& RawStruct(std::string_view key, std::string_view encoded);

 private:
  friend class detail::LoggerImpl;
  LogEntry() = default;  // records nothing
  LogEntry(std::shared_ptr<const detail::Chain> chain, Severity level, TimePoint now,
           std::string_view service);

  void BoolImpl(std::string_view key, bool value);
  void ErrorImpl(const base::Error& err);
  void FnImpl(std::string_view name);
  void StrImpl(std::string_view key, std::string_view value);
  void StrOptImpl(std::string_view key, std::string_view value);
  void SvcImpl(std::string_view name);
  void TagImpl(std::string_view tag);
  void WriteImpl();
  void ReleaseBuf();
  void Key(std::string_view key);
  void StrRaw(std::string_view text);
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Float(double v);
  void IP(std::string_view key, std::span<const uint8_t> ip);
  LogEntry& Printf(std::string_view key, std::string_view format, std::span<const detail::PrintfArg> args);

  std::shared_ptr<const detail::Chain> chain_;
  std::string* buf_ = nullptr;  // pooled line buffer; null when the entry records nothing
  Severity level_ = SeverityNone;
};

// ---- templates ----

namespace detail {
template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T>
struct IsDuration : std::false_type {};
template <typename R, typename P>
struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};
template <typename T>
struct IsSharedPtr : std::false_type {};
template <typename T>
struct IsSharedPtr<std::shared_ptr<T>> : std::true_type {};
template <typename T>
inline constexpr bool kIsBuiltinNumber =
    std::is_arithmetic_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> &&
    !std::is_same_v<T, wchar_t> && !std::is_same_v<T, char8_t> && !std::is_same_v<T, char16_t> &&
    !std::is_same_v<T, char32_t> && !std::is_same_v<T, long double>;
}  // namespace detail

template <typename T>
LogEntry& LogEntry::Num(std::string_view key, const T& value) {
  if (!buf_) return *this;
  Key(key);
  if constexpr (detail::kIsBuiltinNumber<T>) {
    if constexpr (std::is_floating_point_v<T>) {
      Float(static_cast<double>(value));
    } else if constexpr (std::is_signed_v<T>) {
      Int(static_cast<int64_t>(value));
    } else {
      Uint(static_cast<uint64_t>(value));
    }
  } else {
    StrRaw("NAN");
  }
  return *this;
}

template <typename T>
LogEntry& LogEntry::Any(std::string_view key, const T& value) {
  if (!buf_) return *this;
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, bool>) {
    return Bool(key, value);
  } else if constexpr (detail::kIsBuiltinNumber<U>) {
    return Num(key, value);
  } else if constexpr (std::is_same_v<U, std::nullptr_t>) {
    return *this;
  } else if constexpr (std::is_pointer_v<U> && !std::is_convertible_v<U, std::string_view>) {
    return value == nullptr ? *this : Any(key, *value);
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    if constexpr (std::is_pointer_v<U>) {
      if (value == nullptr) return *this;
    }
    return Str(key, std::string_view(value));
  } else if constexpr (std::is_same_v<U, base::Error>) {
    if (value.ok()) return *this;
    return Str(key, value.message());
  } else if constexpr (detail::IsDuration<U>::value) {
    return Dur(key, std::chrono::duration_cast<std::chrono::nanoseconds>(value));
  } else if constexpr (std::is_same_v<U, TimePoint>) {
    return Time(key, value);
  } else if constexpr (std::is_same_v<U, std::vector<uint8_t>> ||
                       std::is_same_v<U, std::span<const uint8_t>>) {
    return Bytes(key, std::span<const uint8_t>(value));
  } else if constexpr (detail::IsOptional<U>::value) {
    return value.has_value() ? Any(key, *value) : *this;
  } else if constexpr (detail::IsSharedPtr<U>::value) {
    return value ? Any(key, *value) : *this;
  } else {
    return AnyJSON(key, nlohmann::ordered_json(value));
  }
}

template <typename T>
LogEntry& LogEntry::Struct(std::string_view key, const T& value) {
  if (!buf_) return *this;
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_pointer_v<U> || std::is_same_v<U, std::nullptr_t>) {
    if (value == nullptr) return *this;
    return Struct(key, *value);
  } else {
    try {
      return StructJSON(key, nlohmann::ordered_json(value));
    } catch (...) {
      return RawStruct(key, "\"NAS\"");
    }
  }
}

template <typename T>
LogEntry& LogEntry::TypeOf(std::string_view key, const T& value) {
  if (!buf_) return *this;
  std::string name(key);
  name += "_typeOf";
  return Str(name, detail::TypeName(typeid(value)));
}

template <typename... Args>
LogEntry& LogEntry::Comment(std::string_view format, const Args&... args) {
  if (!buf_ || format.empty()) return *this;
  const detail::PrintfArg list[] = {detail::PrintfArg(args)..., detail::PrintfArg()};
  return Printf("comment", format, std::span<const detail::PrintfArg>(list, sizeof...(Args)));
}

template <typename... Args>
LogEntry& LogEntry::Strf(std::string_view key, std::string_view format, const Args&... args) {
  if (!buf_ || format.empty()) return *this;
  const detail::PrintfArg list[] = {detail::PrintfArg(args)..., detail::PrintfArg()};
  return Printf(key, format, std::span<const detail::PrintfArg>(list, sizeof...(Args)));
}

}  // namespace scribbet
