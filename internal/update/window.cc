// The daily install window of automatic updates.

#include <cctz/civil_time.h>
#include <cctz/time_zone.h>

#include "internal/update/manager.h"

namespace brevane::update {

namespace {

// The instant of a civil time: a time that a clock change skips is the first instant after the
// gap; a repeated one is its first occurrence.
TimePoint InstantOf(const cctz::civil_second& cs, const cctz::time_zone& tz) {
  auto l = tz.lookup(cs);
  if (l.kind == cctz::time_zone::civil_lookup::SKIPPED) return l.trans;
  return l.pre;
}

}  // namespace

std::pair<TimePoint, TimePoint> Window(TimePoint now, int from_hour, int to_hour,
                                       const std::optional<base::Zone>& loc) {
  const cctz::time_zone tz = loc ? loc->tz() : cctz::local_time_zone();
  if (from_hour == to_hour) return {now, now + std::chrono::hours(24)};
  auto length = std::chrono::hours(((to_hour - from_hour) % 24 + 24) % 24);
  const cctz::civil_day today =
      cctz::civil_day(cctz::convert(std::chrono::time_point_cast<cctz::seconds>(now), tz));
  for (int offset : {-1, 0, 1, 2}) {
    cctz::civil_day d = today + offset;
    TimePoint start = InstantOf(cctz::civil_second(d.year(), d.month(), d.day(), from_hour, 0, 0), tz);
    TimePoint end = start + length;
    if (end > now || offset == 2) return {start, end};
  }
  return {now, now};
}

}  // namespace brevane::update
