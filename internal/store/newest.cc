// The monitor's batched run queries: one statement for every job instead of one per job. Each
// picks, per job (and kind), the same run as the matching single-job query (LastSuccessfulRun,
// LastFinishedRun, LastVerifiedRun): newest first, the higher id between equal times.

#include "internal/store/record_helpers.h"
#include "internal/store/store.h"

namespace brevane::store {

using base::Result;

namespace {

constexpr std::string_view kCols =
    "r.job_id, r.id, r.type, r.status, r.started_at, r.finished_at, r.size_bytes, r.raw_bytes, r.base_id, "
    "r.verify_status, r.verified_at";

NewestRun ScanNewest(const Stmt& st) {
  NewestRun n;
  n.job_id = st.Int(0);
  n.run_id = st.Int(1);
  n.type = recs::ReadEnum<RunType>(st, 2);
  n.status = recs::ReadEnum<RunStatus>(st, 3);
  n.started_at = st.Time(4);
  n.finished_at = st.OptTime(5);
  n.size_bytes = st.Int(6);
  n.raw_bytes = st.Int(7);
  n.base_id = st.OptInt(8);
  n.verify_status = recs::ReadEnum<VerifyOutcome>(st, 9);
  n.verified_at = st.OptTime(10);
  return n;
}

}  // namespace

// For every job and each of the three kinds, the newest good run with the job's current method.
// The subquery is answered from the partial index runs_good (one seek per job and kind), whose
// condition it repeats word for word so that SQLite may use it.
Result<std::vector<NewestRun>> Store::NewestGoodRuns() {
  auto rd = BRV_TRY(Reading());
  Conn& c = rd.conn();
  return recs::Rows<NewestRun>(
      c,
      "SELECT " + std::string(kCols) +
          " FROM jobs j CROSS JOIN (SELECT 'full' AS type UNION ALL SELECT 'incremental' UNION ALL "
          "SELECT 'differential') k JOIN runs r ON r.id = (SELECT g.id FROM runs g WHERE g.job_id = j.id AND "
          "g.method = j.method AND g.type = k.type AND g.status IN ('success','partial') "
          "ORDER BY g.started_at DESC, g.id DESC LIMIT 1) ORDER BY r.job_id, r.type",
      ScanNewest);
}

// For every job, the newest run that is neither queued nor running (by start; runs_job).
Result<std::vector<NewestRun>> Store::NewestFinishedRuns() {
  auto rd = BRV_TRY(Reading());
  Conn& c = rd.conn();
  return recs::Rows<NewestRun>(
      c,
      "SELECT " + std::string(kCols) +
          " FROM jobs j JOIN runs r ON r.id = (SELECT f.id FROM runs f WHERE f.job_id = j.id AND "
          "f.status NOT IN ('queued','running') ORDER BY f.started_at DESC, f.id DESC LIMIT 1) ORDER BY "
          "r.job_id",
      ScanNewest);
}

// For every job, the run whose verification ("ok" or "failed") is the newest (runs_verified).
Result<std::vector<NewestRun>> Store::NewestVerifiedRuns() {
  auto rd = BRV_TRY(Reading());
  Conn& c = rd.conn();
  return recs::Rows<NewestRun>(
      c,
      "SELECT " + std::string(kCols) +
          " FROM jobs j JOIN runs r ON r.id = (SELECT v.id FROM runs v WHERE v.job_id = j.id AND "
          "v.verified_at IS NOT NULL AND v.verify_status IN ('ok','failed') "
          "ORDER BY v.verified_at DESC, v.id DESC LIMIT 1) ORDER BY r.job_id",
      ScanNewest);
}

// For every job, the newest run that is not queued (running ones count), with its error; the same
// run as LastRun (runs_job).
Result<std::vector<NewestRun>> Store::NewestStartedRuns() {
  auto rd = BRV_TRY(Reading());
  Conn& c = rd.conn();
  return recs::Rows<NewestRun>(
      c,
      "SELECT " + std::string(kCols) +
          ", r.error FROM jobs j JOIN runs r ON r.id = (SELECT f.id FROM runs f WHERE f.job_id = j.id AND "
          "f.status NOT IN ('queued') ORDER BY f.started_at DESC, f.id DESC LIMIT 1) ORDER BY r.job_id",
      [](const Stmt& st) {
        NewestRun n = ScanNewest(st);
        n.error = st.Text(11);
        return n;
      });
}

// For every job, the newest good run of the job's current method of any kind; the same run as
// LastSuccessfulRun (runs_job).
Result<std::vector<NewestRun>> Store::NewestGoodRunsOfMethod() {
  auto rd = BRV_TRY(Reading());
  Conn& c = rd.conn();
  return recs::Rows<NewestRun>(
      c,
      "SELECT " + std::string(kCols) +
          " FROM jobs j JOIN runs r ON r.id = (SELECT g.id FROM runs g WHERE g.job_id = j.id AND "
          "g.method = j.method AND g.status IN ('success','partial') ORDER BY g.started_at DESC, g.id DESC "
          "LIMIT 1) ORDER BY r.job_id",
      ScanNewest);
}

}  // namespace brevane::store
