// Durations as text, the form scripts and log lines show: "1h2m3.5s", "1.5ms", "1.5µs", "0s".
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace base {

[[nodiscard]] std::string DurationText(std::chrono::nanoseconds d);

// Parses decimal numbers each followed by a unit (ns, us, ms, s, m, h), as "1m30s" or
// "-1.5h"; false when the text does not parse (an empty text included).
bool ParseDuration(std::string_view text, std::chrono::nanoseconds& out);

}  // namespace base
