#pragma once
// The runner's side as the monitor's tests set it up.

#include <set>

#include "internal/monitor/checker.h"

namespace brevane::monitor::testing {

class FakeSource : public Source {
 public:
  std::vector<ArchiverStatus> statuses;
  std::set<int64_t> running;
  std::vector<TaskInfo> tasks;
  base::Zone zone = base::Zone::UTC();
  std::vector<ArchiverStatus> ArchiverStatuses() override { return statuses; }
  bool IsJobRunning(int64_t job_id) override { return running.count(job_id) > 0; }
  base::Zone Location() override { return zone; }
  std::vector<TaskInfo> Tasks() override { return tasks; }
};

}  // namespace brevane::monitor::testing
