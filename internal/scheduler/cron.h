#pragma once
// Cron expressions: the parser shared by the scheduler, the web API and the monitor, and the
// schedules it produces. Five fields (minute, hour, day of month, month, day of week with 0 as
// Sunday), the descriptors @yearly/@annually, @monthly, @weekly, @daily/@midnight, @hourly, and
// "@every <duration>". Schedules are immutable and safe to share between threads.
//
// Clock changes (see README.md): every matching wall-clock minute fires exactly once. A minute
// that occurs twice (the hour repeated when clocks go back) fires at its first occurrence only; a
// minute that does not occur (the hour skipped when clocks go forward) fires once, at the instant
// the clock jumps. "@every" intervals are counted in absolute time and ignore the zone.

#include <chrono>
#include <memory>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/timeutil.h"

namespace brevane::scheduler {

using base::TimePoint;

// What a cron expression describes: a sequence of fire times.
class Schedule {
 public:
  virtual ~Schedule() = default;
  // The first fire time strictly after t, reckoned in the zone; the zero time (TimePoint{}) when
  // there is none within five years.
  virtual TimePoint Next(TimePoint t, const base::Zone& zone) const = 0;
};

// Parses an expression; the error (kind kInvalid) carries the parser's own message, such as
// "minute field: 61 is out of range 0-59".
base::Result<std::shared_ptr<const Schedule>> ParseCron(std::string_view expression);

// No error for a blank text (no schedule); otherwise the parse failure as
// "invalid cron expression: <parser message>".
base::Status Validate(std::string_view expression);

// The schedule of an expression; null for a blank text and for one that does not parse.
std::shared_ptr<const Schedule> Parse(std::string_view expression);

// The next n fire times after now in the zone, each reckoned from the one before; shorter when the
// schedule ends, empty when the expression does not parse.
std::vector<TimePoint> Next(std::string_view expression, int n, const base::Zone& zone, TimePoint now);
// The same from the current time, in the host's local zone when zone is null.
std::vector<TimePoint> Next(std::string_view expression, int n, const base::Zone* zone = nullptr);

// True for a text that is empty or only white space ("no schedule").
bool IsBlank(std::string_view expression);

}  // namespace brevane::scheduler
