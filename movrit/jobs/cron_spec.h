// Cron schedules: five fields (minute, hour, day of month, month, day of week), the
// descriptors "@yearly", "@annually", "@monthly", "@weekly", "@daily", "@midnight", "@hourly"
// and "@every <duration>", each optionally preceded by "TZ=<zone> " or "CRON_TZ=<zone> ".
// Without a zone a schedule reads the service's local time.
//
// Fields take "*", "?" (days only), numbers, ranges "a-b", steps "*/n", "a-b/n", "a/n",
// lists "a,b", and three-letter month and weekday names. When both day fields are
// restricted a day matches either (the usual cron rule); otherwise both must match.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

#include "base/error.h"

namespace date {
class time_zone;
}

namespace movrit::jobs {

using SysTime = std::chrono::system_clock::time_point;

class Schedule {
 public:
  virtual ~Schedule() = default;
  // The first activation strictly after t; nullopt when there is none (a date that never
  // comes, such as 30 February).
  [[nodiscard]] virtual std::optional<SysTime> Next(SysTime t) const = 0;
};

using SchedulePtr = std::shared_ptr<const Schedule>;

// Reads a schedule; local is the zone for schedules without a prefix (null: the service's
// local zone).
[[nodiscard]] base::Result<SchedulePtr> ParseSchedule(std::string_view spec,
                                                      const date::time_zone* local = nullptr);

// The service's local zone: TZ from the environment when it names a zone, else the system's
// zone, else UTC.
[[nodiscard]] const date::time_zone* LocalZone();

}  // namespace movrit::jobs
