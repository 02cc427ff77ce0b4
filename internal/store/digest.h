#pragma once
// Summary records of the weekly digest's queries. Plain values.

#include <cstdint>
#include <optional>

#include "internal/store/json.h"

namespace brevane::store {

// One job's finished runs of a time window, counted in one pass over the window.
struct JobWeek {
  int64_t job_id = 0;  // 0: runs whose job was deleted
  int ok = 0;          // status "success" or "deleted"
  int failed = 0;      // "failed" or "partial"
  int verify_ok = 0;
  int verify_failed = 0;
  int64_t written = 0;  // stored bytes of "success", "partial" and "deleted" runs
};

// What the digest needs of a job's backups beyond one window.
struct JobBackups {
  int64_t job_id = 0;
  // The newest run of the job's current method with status "success" or "partial" (as
  // LastSuccessfulRun), and the start of the full backup it rests on (its own start for a full).
  std::optional<TimePoint> last_success;
  std::optional<TimePoint> last_success_full;
  // Stored size of the newest full backup with data ("success", "partial" or "deleted") started
  // before each of the two times given to the query (as LastFullBefore); 0 when none.
  int64_t size_before = 0;
  int64_t size_before_prev = 0;
};

}  // namespace brevane::store
