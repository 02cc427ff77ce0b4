// The weekly digest's queries: a window's runs counted per job, and per job its newest good run
// and full-backup sizes, each in one statement rather than one query per job.

#include "internal/store/record_helpers.h"
#include "internal/store/store.h"

namespace brevane::store {

using base::Result;

namespace {

using recs::Unix;

}  // namespace

Result<std::vector<JobWeek>> Store::WeekByJob(TimePoint from, TimePoint to) {
  auto rd = BRV_TRY(Reading());
  Conn& c = rd.conn();
  return recs::Rows<JobWeek>(
      c,
      "SELECT COALESCE(job_id,0), "
      "SUM(status IN ('success','deleted')), SUM(status IN ('failed','partial')), "
      "SUM(verify_status='ok'), SUM(verify_status='failed'), "
      "COALESCE(SUM(CASE WHEN status IN ('success','partial','deleted') THEN size_bytes ELSE 0 END),0) "
      "FROM runs WHERE started_at>=? AND started_at<? AND status NOT IN ('queued','running') "
      "GROUP BY COALESCE(job_id,0) ORDER BY 1",
      [](const Stmt& st) {
        JobWeek w;
        w.job_id = st.Int(0);
        w.ok = static_cast<int>(st.Int(1));
        w.failed = static_cast<int>(st.Int(2));
        w.verify_ok = static_cast<int>(st.Int(3));
        w.verify_failed = static_cast<int>(st.Int(4));
        w.written = st.Int(5);
        return w;
      },
      Unix(from), Unix(to));
}

Result<std::vector<JobBackups>> Store::BackupsByJob(TimePoint before, TimePoint before_prev) {
  auto rd = BRV_TRY(Reading());
  Conn& c = rd.conn();
  // Each subquery walks the index runs_job(job_id, started_at) backwards from the newest run and
  // stops at the first match, so the cost grows with the number of jobs, not of runs.
  return recs::Rows<JobBackups>(
      c,
      "SELECT x.id, g.started_at, g.base_id, b.started_at, x.size1, x.size2 FROM ("
      " SELECT j.id AS id,"
      "  (SELECT r.id FROM runs r WHERE r.job_id=j.id AND r.method=j.method"
      "    AND r.status IN ('success','partial') ORDER BY r.started_at DESC, r.id DESC LIMIT 1) AS good,"
      "  COALESCE((SELECT r.size_bytes FROM runs r WHERE r.job_id=j.id AND r.type='full' AND r.size_bytes>0"
      "    AND r.status IN ('success','partial','deleted') AND r.started_at<?1"
      "    ORDER BY r.started_at DESC, r.id DESC LIMIT 1),0) AS size1,"
      "  COALESCE((SELECT r.size_bytes FROM runs r WHERE r.job_id=j.id AND r.type='full' AND r.size_bytes>0"
      "    AND r.status IN ('success','partial','deleted') AND r.started_at<?2"
      "    ORDER BY r.started_at DESC, r.id DESC LIMIT 1),0) AS size2"
      " FROM jobs j) x"
      " LEFT JOIN runs g ON g.id=x.good LEFT JOIN runs b ON b.id=g.base_id ORDER BY x.id",
      [](const Stmt& st) {
        JobBackups j;
        j.job_id = st.Int(0);
        if (!st.IsNull(1)) {
          j.last_success = TimePoint(std::chrono::seconds(st.Int(1)));
          // A differential or incremental rests on its base full; a full on itself.
          if (st.IsNull(2))
            j.last_success_full = j.last_success;
          else if (!st.IsNull(3))
            j.last_success_full = TimePoint(std::chrono::seconds(st.Int(3)));
        }
        j.size_before = st.Int(4);
        j.size_before_prev = st.Int(5);
        return j;
      },
      Unix(before), Unix(before_prev));
}

}  // namespace brevane::store
