// Argument readers that several families of script functions share.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "skrivo/host/host_call.h"
#include "skrivo/host/host_value.h"

namespace skrivo {

// The argument as text; "" when it is missing, null or undefined.
std::string optionalString(Args& args, size_t index);

// A script value as a date-time: a Date, a whole or fractional number of milliseconds since
// the epoch within a Date's range, or a text in one of the RFC 3339 / "YYYY-MM-DD HH:MM:SS" /
// "YYYY-MM-DD" forms. nullopt when it is none of these.
std::optional<TimePoint> asTime(const HostValue& value);

}  // namespace skrivo
