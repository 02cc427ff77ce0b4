// Firings that passed while the server was not running.

#include <fmt/format.h>

#include <algorithm>

#include "internal/scheduler/cron.h"
#include "internal/scheduler/scheduler.h"

namespace brevane::scheduler {

std::string MissedKey(int64_t job_id) { return fmt::format("scheduler.missed:{}", job_id); }

std::vector<Missed> MissedFirings(const std::vector<store::Job>& jobs,
                                  const std::map<int64_t, TimePoint>& since, TimePoint now,
                                  const base::Zone& zone, const std::map<int64_t, TimePoint>& logged) {
  std::vector<Missed> out;
  // The scheduler fires what comes after now; whatever fell before, however shortly, was missed.
  const TimePoint until = now;
  for (const auto& job : jobs) {
    if (!job.enabled) continue;
    auto it = since.find(job.id);
    // A run started within the minute after a firing is that firing's run.
    TimePoint from = it != since.end() ? it->second + std::chrono::minutes(1) : job.created_at;
    // A firing reported missed at an earlier start is not reported again.
    if (auto l = logged.find(job.id); l != logged.end()) from = std::max(from, l->second);
    std::vector<std::string> texts = {job.schedule};
    if (job.method == "physical" || job.method == "mssql_native") texts.push_back(job.incr_schedule);
    Missed m;
    m.job_id = job.id;
    m.job_name = job.name;
    for (const auto& text : texts) {
      if (IsBlank(text)) continue;
      auto sched = Parse(text);
      if (!sched) continue;
      for (TimePoint t = sched->Next(from, zone);
           t != TimePoint{} && t <= until && m.count < Missed::kMaxCounted; t = sched->Next(t, zone)) {
        ++m.count;
        if (t > m.at) m.at = t;
      }
    }
    if (m.count > 0) out.push_back(std::move(m));
  }
  return out;
}

}  // namespace brevane::scheduler
