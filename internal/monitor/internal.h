#pragma once
// Shared by the monitor's own files; not part of the package's interface.

#include <cstdint>
#include <map>
#include <optional>

#include "internal/store/store.h"

namespace brevane::monitor {

// A job's newest good run with its current method (of any kind), and the start of the full
// backup that run rests on (its own start for a full; for a differential or incremental the full
// named by its base_id). The full schedule is judged from that full, so failing fulls behind good
// differentials still make the job overdue.
struct GoodRuns {
  std::optional<store::NewestRun> any;
  std::optional<TimePoint> full_start;
};
// Every job's, from one catalogue query (plus one read for a chain whose base is not the job's
// newest good full, which is rare); empty when the query fails.
base::Result<std::map<int64_t, GoodRuns>> NewestGood(store::Store& st);

}  // namespace brevane::monitor
