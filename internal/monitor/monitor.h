#pragma once
// Backup freshness: by when a job's next successful backup is due at the latest, and whether that
// time has passed; the window a cron text gives; the short duration text of monitor messages.
// Pure functions of their arguments, safe from any thread.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/timeutil.h"

namespace brevane::store {
struct Job;
}

namespace brevane::monitor {

using base::TimePoint;
using Nanos = std::chrono::nanoseconds;

struct Freshness {
  bool tracked = false;
  std::optional<TimePoint> last;
  TimePoint due{};
  Nanos interval{0};
  Nanos window{0};
  bool max_age = false;
  bool overdue = false;

  // The explanation of the window (the "Expected" field of a stale alert).
  std::string Expected() const;
};

// The newest successful backups of a job with its current method (status success or partial).
struct LastBackups {
  std::optional<TimePoint> any;   // of any kind (full, differential, incremental)
  std::optional<TimePoint> full;  // full backups only (read only when split is set)
  bool split = false;             // the caller told full backups apart
};

// The cron texts that count for freshness: the full schedule, and for method "physical" the
// incremental schedule.
std::vector<std::string> Schedules(const store::Job& job);

// The verdict. The full schedule is judged from the newest successful full backup, the
// incremental schedule (physical jobs) and a maximum age from the newest successful backup of
// any kind: so a job whose fulls keep failing behind good differentials still becomes overdue on
// its full schedule. A null zone means local time.
Freshness Check(const store::Job& job, const LastBackups& last, TimePoint now, const base::Zone* zone,
                Nanos grace);
// The same with one time for both (the caller knows no kinds apart).
Freshness Check(const store::Job& job, std::optional<TimePoint> last, TimePoint now,
                const base::Zone* zone, Nanos grace);

// The window a cron text would give a job; zero when it does not parse or has no two activations.
Nanos AutoWindow(const std::string& cron, TimePoint now, const base::Zone* zone, Nanos grace);

// "45s", "12m", "3h05m", "2d4h".
std::string Duration(Nanos d);

}  // namespace brevane::monitor
