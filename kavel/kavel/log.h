// The log callback through which back-ends report every step of every operation, and its
// key/value fields.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/error.h"
#include "kavel/kavel/file_info.h"
#include "scribbet/severity.h"

namespace kavel {

// A printable field value: text, signed or unsigned integer, boolean, float, or a list of
// integers (permission codes). Sort keys and directions travel as integers.
using LogValue = std::variant<std::string, int64_t, uint64_t, bool, double, std::vector<int64_t>>;

struct LogKV {
  std::string Key;
  LogValue Value;
};

template <typename T>
LogKV LKV(std::string key, T&& value) {
  using V = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<V, bool>) {
    return {std::move(key), LogValue(std::in_place_type<bool>, value)};
  } else if constexpr (std::is_enum_v<V>) {
    return {std::move(key), LogValue(static_cast<int64_t>(value))};
  } else if constexpr (std::is_integral_v<V> && std::is_signed_v<V>) {
    return {std::move(key), LogValue(static_cast<int64_t>(value))};
  } else if constexpr (std::is_integral_v<V>) {
    return {std::move(key), LogValue(static_cast<uint64_t>(value))};
  } else if constexpr (std::is_floating_point_v<V>) {
    return {std::move(key), LogValue(static_cast<double>(value))};
  } else if constexpr (std::is_convertible_v<T, std::string_view>) {
    return {std::move(key), LogValue(std::string(std::string_view(value)))};
  } else {
    // A range of integers.
    std::vector<int64_t> list;
    for (const auto& v : value) list.push_back(static_cast<int64_t>(v));
    return {std::move(key), LogValue(std::move(list))};
  }
}

// The value as text: integers in decimal, booleans true/false, lists as [1 2 3].
std::string LogValueText(const LogValue& v);

// severity, service name, operation, step, error (may be none), start time (Time{} when no
// duration applies), bytes read, bytes written, fields. May be called from several threads at once.
using LogCB = std::function<void(scribbet::Severity severity, std::string_view svc, std::string_view op,
                                 std::string_view step, const base::Error& err, Time start, int64_t bytes_read,
                                 int64_t bytes_written, std::span<const LogKV> kvs)>;

// Calls cb when it is set; a convenience for code that holds a callback rather than a VirtualFS.
inline void CallLog(const LogCB& cb, scribbet::Severity severity, std::string_view svc, std::string_view op,
                    std::string_view step, const base::Error& err, Time start, int64_t bytes_read,
                    int64_t bytes_written, std::initializer_list<LogKV> kvs = {}) {
  if (cb) cb(severity, svc, op, step, err, start, bytes_read, bytes_written, std::span<const LogKV>(kvs.begin(), kvs.size()));
}

}  // namespace kavel
