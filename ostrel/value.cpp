/*
 * Names the kind of a Value by visiting its variant and matching the exact stored type. The views
 * returned refer to string literals, so they outlive the value.
 */
#include "ostrel/value.h"

#include <type_traits>

namespace ostrel {

std::string_view TypeName(const Value& v) {
  return std::visit(
      [](const auto& x) -> std::string_view {
        using T = std::decay_t<decltype(x)>;
        // Each alternative of Value::Storage needs a branch here: nothing is returned after the
        // last one, so a type added without a branch would run off the end of the lambda.
        if constexpr (std::is_same_v<T, std::monostate>) return "<nil>";
        if constexpr (std::is_same_v<T, bool>) return "bool";
        if constexpr (std::is_same_v<T, int8_t>) return "int8";
        if constexpr (std::is_same_v<T, int16_t>) return "int16";
        if constexpr (std::is_same_v<T, int32_t>) return "int32";
        if constexpr (std::is_same_v<T, int64_t>) return "int64";
        if constexpr (std::is_same_v<T, uint8_t>) return "uint8";
        if constexpr (std::is_same_v<T, uint16_t>) return "uint16";
        if constexpr (std::is_same_v<T, uint32_t>) return "uint32";
        if constexpr (std::is_same_v<T, uint64_t>) return "uint64";
        if constexpr (std::is_same_v<T, float>) return "float32";
        if constexpr (std::is_same_v<T, double>) return "float64";
        if constexpr (std::is_same_v<T, JSONNumber>) return "json.Number";
        if constexpr (std::is_same_v<T, std::string>) return "string";
        // Bytes is a type of its own, so it does not match the std::string branch above.
        if constexpr (std::is_same_v<T, Bytes>) return "[]uint8";
        if constexpr (std::is_same_v<T, TimePoint>) return "time.Time";
        if constexpr (std::is_same_v<T, List>) return "[]interface {}";
        if constexpr (std::is_same_v<T, Map>) return "map[string]interface {}";
      },
      v.storage());
}

}  // namespace ostrel
