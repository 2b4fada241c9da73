// RFC 3339 time text, the one form every package writes instants in.
#pragma once

#include <chrono>
#include <string>

namespace base {

using SysTime = std::chrono::system_clock::time_point;

// Appends "2006-01-02T15:04:05.999999999Z" for t seen at utc_offset: the fraction keeps at most
// max_fraction_digits digits (cut, not rounded), loses its trailing zeros and is left out when
// nothing remains; the zone is "Z" at offset zero, otherwise "+hh:mm" or "-hh:mm".
void AppendRFC3339(std::string& out, SysTime t, int max_fraction_digits = 9,
                   std::chrono::seconds utc_offset = std::chrono::seconds(0));
[[nodiscard]] std::string FormatRFC3339(SysTime t, int max_fraction_digits = 9,
                                        std::chrono::seconds utc_offset = std::chrono::seconds(0));

}  // namespace base
