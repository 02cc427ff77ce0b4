// The freshness rule.

#include <fmt/format.h>

#include "internal/monitor/monitor.h"
#include "internal/scheduler/cron.h"
#include "internal/store/jobs.h"

namespace brevane::monitor {

namespace {

bool Blank(const std::string& s) { return s.find_first_not_of(" \t\r\n\v\f") == std::string::npos; }

}  // namespace

// Check relies on this order, the full schedule before the incremental one. A blank schedule is
// left out, so the first entry may be the incremental one.
std::vector<std::string> Schedules(const store::Job& job) {
  std::vector<std::string> out;
  if (!Blank(job.schedule)) out.push_back(job.schedule);
  if (job.method == "physical" && !Blank(job.incr_schedule)) out.push_back(job.incr_schedule);
  return out;
}

Freshness Check(const store::Job& job, std::optional<TimePoint> last, TimePoint now,
                const base::Zone* zone, Nanos grace) {
  // Leaves split false, so both schedules count from the same time.
  return Check(job, LastBackups{last, std::nullopt}, now, zone, grace);
}

// Judges the job by its maximum age if it has one, otherwise by whichever schedule falls due
// first. A disabled job, or one with no usable schedule, comes back untracked with only last
// filled in.
Freshness Check(const store::Job& job, const LastBackups& last, TimePoint now, const base::Zone* zone,
                Nanos grace) {
  Freshness f;
  f.last = last.any;
  if (!job.enabled) return f;
  base::Zone local = base::Zone::Local();
  const base::Zone& z = zone != nullptr ? *zone : local;
  TimePoint base_any = last.any ? *last.any : job.created_at;
  if (job.options.max_age_hours > 0) {
    f.tracked = f.max_age = true;
    f.window = std::chrono::hours(job.options.max_age_hours);
    f.due = base_any + std::chrono::duration_cast<TimePoint::duration>(f.window);
    // Strictly later: a job is not yet overdue at the due time itself.
    f.overdue = now > f.due;
    return f;
  }
  bool kept = false;
  bool first_text = true;
  for (const auto& text : Schedules(job)) {
    // The full schedule (always the first text when present) counts from the newest full backup.
    bool is_full = first_text && !Blank(job.schedule);
    // Cleared before any continue below, so an unreadable full schedule cannot pass its role on to
    // the incremental one.
    first_text = false;
    TimePoint base = base_any;
    if (is_full && last.split) base = last.full ? *last.full : job.created_at;
    auto sched = scheduler::Parse(text);
    if (!sched) continue;
    // The added minute lets a backup that started slightly early stand for its slot: for a 02:00
    // schedule, 01:59:30 becomes 02:00:30 and the next run is tomorrow's.
    TimePoint first = sched->Next(base + std::chrono::minutes(1), z);
    if (first == TimePoint{}) continue;
    TimePoint second = sched->Next(first, z);
    if (second == TimePoint{}) continue;
    Nanos interval = std::chrono::duration_cast<Nanos>(second - first);
    // An hourly job last backed up at 02:00 is next expected at 03:00. With an hour's grace and
    // half the interval it is due at 04:30.
    TimePoint due = first + std::chrono::duration_cast<TimePoint::duration>(grace + interval / 2);
    if (!kept || due < f.due) {
      kept = true;
      f.due = due;
      f.interval = interval;
    }
  }
  if (!kept) return f;
  f.tracked = true;
  f.window = grace + (3 * f.interval) / 2;
  f.overdue = now > f.due;
  return f;
}

// Takes the interval between the next two runs after now, and returns zero when the text does not
// parse or has no such runs.
Nanos AutoWindow(const std::string& cron, TimePoint now, const base::Zone* zone, Nanos grace) {
  auto sched = scheduler::Parse(cron);
  if (!sched) return Nanos(0);
  base::Zone local = base::Zone::Local();
  const base::Zone& z = zone != nullptr ? *zone : local;
  TimePoint a = sched->Next(now, z);
  if (a == TimePoint{}) return Nanos(0);
  TimePoint b = sched->Next(a, z);
  if (b == TimePoint{}) return Nanos(0);
  return grace + (3 * std::chrono::duration_cast<Nanos>(b - a)) / 2;
}

std::string Freshness::Expected() const {
  if (max_age) return "within " + Duration(window) + " (max age set on the job)";
  return fmt::format("every {} by the schedule, so within {} (1.5 × the interval + grace)",
                     Duration(interval), Duration(window));
}

// Rounds to seconds before choosing the unit, then drops what the unit cannot show: 59.5 seconds
// gives "1m", and so do 90 seconds.
std::string Duration(Nanos d) {
  int64_t ns = d.count();
  // Nearest whole second, halves away from zero.
  int64_t s = ns >= 0 ? (ns + 500'000'000) / 1'000'000'000 : -((-ns + 500'000'000) / 1'000'000'000);
  if (s < 60) return fmt::format("{}s", s < 0 ? 0 : s);
  if (s < 3600) return fmt::format("{}m", s / 60);
  int64_t h = s / 3600;
  if (h < 48) {
    int64_t m = (s / 60) % 60;
    return m != 0 ? fmt::format("{}h{:02}m", h, m) : fmt::format("{}h", h);
  }
  return h % 24 != 0 ? fmt::format("{}d{}h", h / 24, h % 24) : fmt::format("{}d", h / 24);
}

}  // namespace brevane::monitor
