#pragma once
// The verification a backup runs after its uploads, chosen by the job's verification mode.

#include <cstdint>

#include "internal/base/context.h"
#include "internal/runner/runner.h"
#include "internal/store/jobs.h"

namespace brevane::tasklog {
class Logger;
}

namespace brevane::runner {

// Runs the job's verification of a stored run on the backup's own task: "all" verifies every
// "ok" copy, "one" the copy cheapestCopy picks, "off" nothing (the mode as JobOptions::Verify reads
// verify_mode and verify_after). Sets the task phase "verify" when it verifies; returns whether a
// verification ran.
bool verifyAfterBackup(Runner& r, const base::ContextPtr& ctx, const Runner::TaskPtr& task, const store::Job& job,
                       int64_t run_id, tasklog::Logger& log);

}  // namespace brevane::runner
