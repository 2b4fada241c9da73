// Time texts of log lines and log file names, in UTC or local time.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace scribbet::detail {

using TimePoint = std::chrono::system_clock::time_point;

// "2025-03-04 17:05:09.042"
void AppendLineTime(std::string& out, TimePoint t, bool local);
// "2025-03-04T17-05-09", the stamp inside rotated file names.
std::string FileStamp(TimePoint t, bool local);
// year * 10000 + month * 100 + day
int64_t DayKey(TimePoint t, bool local);
// "YYYY-MM-DD HH:MM:SS" with an optional ".mmm", read in UTC or local time.
std::optional<TimePoint> ParseLineTime(std::string_view text, bool local);

}  // namespace scribbet::detail
