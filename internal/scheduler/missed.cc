// Firings that passed while the server was not running.

#include "internal/scheduler/cron.h"
#include "internal/scheduler/scheduler.h"

namespace brevane::scheduler {

std::vector<Missed> MissedFirings(const std::vector<store::Job>& jobs,
                                  const std::map<int64_t, TimePoint>& since, TimePoint now,
                                  const base::Zone& zone) {
  std::vector<Missed> out;
  const TimePoint until = now - std::chrono::minutes(1);
  for (const auto& job : jobs) {
    if (!job.enabled) continue;
    auto it = since.find(job.id);
    // A run started within the minute after a firing is that firing's run.
    const TimePoint from = it != since.end() ? it->second + std::chrono::minutes(1) : job.created_at;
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
