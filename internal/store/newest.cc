// The monitor's batched run queries: one statement for every job instead of one per job. Each
// picks, per job (and kind), the same run as the matching single-job query (LastSuccessfulRun,
// LastFinishedRun, LastVerifiedRun): newest first, the higher id between equal times. The choice
// is kept by the catalogue in job_newest (one row per job, made anew by triggers whenever one of
// the job's runs changes what it looks at), so each query reads one row per job and the runs it
// names.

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

// Every job's run named by the given column of job_newest, in the order of the job ids, with the
// extra columns after kCols.
Result<std::vector<NewestRun>> NewestByColumn(Conn& c, std::string_view column, std::string_view extra,
                                              NewestRun (*scan)(const Stmt&)) {
  return recs::Rows<NewestRun>(c,
                               "SELECT " + std::string(kCols) + std::string(extra) +
                                   " FROM jobs j JOIN job_newest n ON n.job_id = j.id JOIN runs r ON r.id = n." +
                                   std::string(column) + " ORDER BY n.job_id",
                               scan);
}

}  // namespace

// For every job and each of the three kinds, the newest good run with the job's current method,
// ordered by job and kind.
Result<std::vector<NewestRun>> Store::NewestGoodRuns() {
  auto rd = BRV_TRY(Reading());
  Conn& c = rd.conn();
  return recs::Rows<NewestRun>(
      c,
      "SELECT " + std::string(kCols) +
          " FROM jobs j JOIN job_newest n ON n.job_id = j.id CROSS JOIN (SELECT 'full' AS type UNION ALL "
          "SELECT 'incremental' UNION ALL SELECT 'differential') k JOIN runs r ON r.id = CASE k.type WHEN "
          "'full' THEN n.good_full_id WHEN 'incremental' THEN n.good_incremental_id ELSE "
          "n.good_differential_id END ORDER BY r.job_id, r.type",
      ScanNewest);
}

// For every job, the newest run that is neither queued nor running (by start).
Result<std::vector<NewestRun>> Store::NewestFinishedRuns() {
  auto rd = BRV_TRY(Reading());
  return NewestByColumn(rd.conn(), "finished_id", "", ScanNewest);
}

// For every job, the run whose verification ("ok" or "failed") is the newest.
Result<std::vector<NewestRun>> Store::NewestVerifiedRuns() {
  auto rd = BRV_TRY(Reading());
  return NewestByColumn(rd.conn(), "verified_id", "", ScanNewest);
}

// For every job, the newest run that is not queued (running ones count), with its error; the same
// run as LastRun.
Result<std::vector<NewestRun>> Store::NewestStartedRuns() {
  auto rd = BRV_TRY(Reading());
  return NewestByColumn(rd.conn(), "started_id", ", r.error", [](const Stmt& st) {
    NewestRun n = ScanNewest(st);
    n.error = st.Text(11);
    return n;
  });
}

// For every job, the newest good run of the job's current method of any kind; the same run as
// LastSuccessfulRun.
Result<std::vector<NewestRun>> Store::NewestGoodRunsOfMethod() {
  auto rd = BRV_TRY(Reading());
  return NewestByColumn(rd.conn(), "good_id", "", ScanNewest);
}

}  // namespace brevane::store
