#pragma once
// Summary rows of the monitor's batched run queries: the newest run of every job that passes a
// test, read for all jobs at once instead of one query per job. Plain values.

#include <cstdint>
#include <optional>
#include <string>

#include "internal/store/enums.h"
#include "internal/store/json.h"
#include "internal/store/runs.h"

namespace brevane::store {

// The columns of one run that the freshness rule and the metrics read.
struct NewestRun {
  int64_t job_id = 0;
  int64_t run_id = 0;
  EnumField<RunType> type = RunType::kFull;
  EnumField<RunStatus> status = RunStatus::kQueued;
  TimePoint started_at{};
  std::optional<TimePoint> finished_at;
  int64_t size_bytes = 0;
  int64_t raw_bytes = 0;
  std::optional<int64_t> base_id;
  EnumField<VerifyOutcome> verify_status = VerifyOutcome::kNone;
  std::optional<TimePoint> verified_at;
  std::string error;  // read by NewestStartedRuns only
};

}  // namespace brevane::store
