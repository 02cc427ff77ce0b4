#pragma once
// The dashboard's counters over the whole catalogue and its chart of backups per day. Plain values;
// the Store methods that fill them are read-only and thread-safe like every Store operation.

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/timeutil.h"
#include "internal/store/json.h"

namespace brevane::store {

struct Stats {
  int64_t jobs = 0;
  int64_t jobs_enabled = 0;
  int64_t servers = 0;
  int64_t storages = 0;
  int64_t runs_24h = 0;         // finished runs started in the last 24 hours
  int64_t success_24h = 0;      // of these, "success"
  int64_t failed_24h = 0;       // of these, "failed" or "partial"
  int64_t backups = 0;          // runs that are "success" or "partial"
  int64_t stored_bytes = 0;     // sizes of the "ok" copies of those runs
  int64_t last_success_at = 0;  // Unix seconds of the newest "success" finish, 0 when none
};
void to_json(Json& j, const Stats& s);

// One day of the chart.
struct DayStat {
  std::string day;  // YYYY-MM-DD in the chosen time zone
  int success = 0;
  int failed = 0;
  int64_t bytes = 0;
};
void to_json(Json& j, const DayStat& d);

// What the dashboard's figures keep while the catalogue's content stays the same (one epoch of the
// readers, db.h): the counters for one 24-hour cut-off second and the chart for one first day,
// length and zone. Many clients polling the start page then cost one computation per second.
// Guarded by mu; nothing is read from the catalogue under it.
struct StatsCache {
  std::mutex mu;
  uint64_t stats_epoch = 0;
  int64_t stats_cutoff = 0;
  Stats stats;
  uint64_t daily_epoch = 0;
  std::string daily_key;
  std::vector<DayStat> daily;
};

}  // namespace brevane::store
