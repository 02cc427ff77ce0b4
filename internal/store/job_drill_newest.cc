// The newest drill run of every job in one statement (the job list's "last_drill"), and the
// catalogue's content epoch.

#include <string>
#include <vector>

#include "internal/store/store.h"

namespace brevane::store {

uint64_t Store::ContentEpoch() {
  auto rd = Reading();
  return rd ? rd->epoch() : 0;
}

base::Result<std::vector<DrillRun>> Store::NewestDrillRunsOfJobs() {
  auto rd = BRV_TRY(Reading());
  Conn& c = rd.conn();
  // The highest id per job, as ListDrillRuns orders them (newest id first).
  auto st = BRV_TRY(
      c.Prepare("SELECT id,job_id,status,started_at,summary,error FROM drill_runs WHERE id IN "
                "(SELECT MAX(id) FROM drill_runs WHERE job_id IS NOT NULL GROUP BY job_id) ORDER BY job_id"));
  std::vector<DrillRun> out;
  for (;;) {
    if (!BRV_TRY(st.Step())) break;
    DrillRun d;
    d.id = st.Int(0);
    d.job_id = st.OptInt(1);
    d.status = st.Text(2);
    d.started_at = st.Time(3);
    d.summary = st.Text(4);
    d.error = st.Text(5);
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace brevane::store
