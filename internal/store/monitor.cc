/*
 * Answers the monitor's read questions about the catalogue: what each storage holds, which
 * finished runs began in a time window, which run of a job is the latest to pass a test, and how
 * many runs ended in each status. Each Store method takes a reader from Reading() and keeps it in
 * rd while its statements run. Methods returning a Result pass errors up through BRV_TRY; the
 * single-run lookups turn them into nullopt, so a failed read looks the same as no match.
 */
#include <unordered_map>

#include "internal/store/record_helpers.h"
#include "internal/store/store.h"

namespace brevane::store {

using base::Result;

void to_json(Json& j, const StorageUse& u) {
  j = Json::object();
  j["storage_id"] = u.storage_id;
  j["name"] = u.name;
  j["type"] = u.type;
  j["backups"] = u.backups;
  j["backup_bytes"] = u.backup_bytes;
  j["binlog_bytes"] = u.binlog_bytes;
}

namespace {

using recs::Unix;

}  // namespace

Result<std::vector<StorageUse>> Store::StorageUsage() {
  auto rd = BRV_TRY(Reading());
  Conn& c = rd.conn();
  struct Backups {
    int count = 0;
    int64_t bytes = 0;
  };
  std::unordered_map<int64_t, Backups> backups;
  {
    // The good runs' "ok" copies per storage, as the catalogue's triggers keep them.
    auto st =
        BRV_TRY(c.Prepare("SELECT storage_id, copies, bytes FROM storage_copy_counts WHERE copies > 0"));
    for (;;) {
      if (!BRV_TRY(st.Step())) break;
      backups[st.Int(0)] = {static_cast<int>(st.Int(1)), st.Int(2)};
    }
  }
  std::unordered_map<int64_t, int64_t> logs;
  {
    // A file counts once per good copy: 11 bytes held on two storages add 11 to both.
    auto st = BRV_TRY(c.Prepare(
        "SELECT bl.storage_id, COALESCE(SUM(b.stored_bytes),0) FROM binlog_locations bl "
        "JOIN binlog_files b ON b.id=bl.binlog_id WHERE bl.status='ok' AND bl.storage_id IS NOT NULL "
        "GROUP BY bl.storage_id"));
    for (;;) {
      if (!BRV_TRY(st.Step())) break;
      logs[st.Int(0)] = st.Int(1);
    }
  }
  std::vector<StorageUse> out;
  auto st = BRV_TRY(c.Prepare("SELECT id,name,type FROM storages ORDER BY name"));
  for (;;) {
    if (!BRV_TRY(st.Step())) break;
    StorageUse u;
    u.storage_id = st.Int(0);
    u.name = st.Text(1);
    u.type = st.Text(2);
    // A storage missing from either map keeps the zeros of StorageUse, so one without copies is
    // still listed.
    if (auto it = backups.find(u.storage_id); it != backups.end()) {
      u.backups = it->second.count;
      u.backup_bytes = it->second.bytes;
    }
    if (auto it = logs.find(u.storage_id); it != logs.end()) u.binlog_bytes = it->second;
    out.push_back(std::move(u));
  }
  return out;
}

// The window is half-open: a run started exactly at to belongs to the next window, so adjoining
// windows share no run.
Result<std::vector<Run>> Store::RunsBetween(TimePoint from, TimePoint to) {
  auto rd = BRV_TRY(Reading());
  Conn& c = rd.conn();
  return QueryRunsLocked(c, " WHERE started_at>=? AND started_at<? AND status NOT IN ('queued','running')",
                         {Unix(from), Unix(to)}, " ORDER BY started_at, id");
}

std::optional<Run> Store::LastFinishedRun(int64_t job_id) {
  auto rd = Reading();
  if (!rd) return std::nullopt;
  Conn& c = rd->conn();
  auto r = QueryOneRunLocked(c, " WHERE job_id=? AND status NOT IN ('queued','running')", {job_id},
                             " ORDER BY started_at DESC, id DESC LIMIT 1");
  if (!r) return std::nullopt;
  return std::move(*r);
}

// A full run marked 'deleted' still qualifies, but one of zero bytes does not. The bound is
// strict, so passing a run's own start never returns that run.
std::optional<Run> Store::LastFullBefore(int64_t job_id, TimePoint before) {
  auto rd = Reading();
  if (!rd) return std::nullopt;
  Conn& c = rd->conn();
  auto r =
      QueryOneRunLocked(c,
                        " WHERE job_id=? AND type='full' AND started_at<? AND size_bytes>0 AND status IN "
                        "('success','partial','deleted')",
                        {job_id, Unix(before)}, " ORDER BY started_at DESC, id DESC LIMIT 1");
  if (!r) return std::nullopt;
  return std::move(*r);
}

// Ranks by verification time, not by start: a run started at 100 and verified at 5000 beats one
// started at 200 and verified at 4000.
std::optional<Run> Store::LastVerifiedRun(int64_t job_id) {
  auto rd = Reading();
  if (!rd) return std::nullopt;
  Conn& c = rd->conn();
  auto r =
      QueryOneRunLocked(c, " WHERE job_id=? AND verify_status IN ('ok','failed') AND verified_at IS NOT NULL",
                        {job_id}, " ORDER BY verified_at DESC, id DESC LIMIT 1");
  if (!r) return std::nullopt;
  return std::move(*r);
}

Result<std::map<std::string, int64_t>> Store::RunCounts() {
  auto rd = BRV_TRY(Reading());
  Conn& c = rd.conn();
  // Kept by the catalogue's triggers on every change of a run.
  auto st = BRV_TRY(c.Prepare(
      "SELECT status, SUM(runs) FROM run_totals WHERE status NOT IN ('queued','running') GROUP BY status "
      "HAVING SUM(runs) > 0"));
  // A status without runs has no key here, rather than a zero.
  std::map<std::string, int64_t> counts;
  for (;;) {
    if (!BRV_TRY(st.Step())) break;
    counts[st.Text(0)] = st.IsNull(1) ? 0 : st.Int(1);
  }
  return counts;
}

}  // namespace brevane::store
