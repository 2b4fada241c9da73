// The rule a new administrator password must pass: at least kMinPasswordLength characters and
// not one of the most common passwords. Stored passwords are never checked again.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/error.h"

namespace movrit::cfg {

inline constexpr size_t kMinPasswordLength = 8;

// "password cannot be empty" (blank), "password must be at least 8 characters" or "password is too common; choose another"
// (InvalidRecord errors); characters are counted as code points.
[[nodiscard]] base::Status CheckNewPassword(std::string_view password);

}  // namespace movrit::cfg
