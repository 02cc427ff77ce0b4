// Log archives and the point-in-time plan: the overview of every job's archive, one job's archived
// files and archiver log, the requests that close the current file or restart the archiver, and
// the preview of a recovery plan.

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "internal/api/internal.h"
#include "internal/base/json_number.h"
#include "internal/drivers/drivers.h"
#include "internal/engine/engine.h"
#include "internal/engine/logarchive.h"
#include "internal/runner/pitr.h"
#include "internal/runner/runner.h"

namespace brevane::api {

// These handlers turn catalogue rows and the runner's live state into JSON. The overview and the
// file list work from the catalogue and need no runner; the archiver log, rotate, restart and plan
// handlers pass NeedRunner before they touch the runner pointer. Rotate and restart write an audit
// record only after the runner has accepted the request. Failed list queries answer 500, and the
// runner's refusals answer 400 with its own text.
base::Status Web::BinlogOverview(ResponseWriter& w, Request&) {
  auto jobs = s.store->ListJobs();
  if (!jobs) return base::Fail(HttpError(500, jobs.error().Message()));
  Json list = Json::array();
  for (const auto& job : *jobs) {
    store::LogStats stats = s.store->LogStats(job.uuid);
    // A job whose archiving was turned off stays listed while it still has archived files.
    if (!job.options.binlog_archive && stats.files == 0) continue;
    Json e = Json::object();
    e["job_id"] = job.id;
    e["job_name"] = job.name;
    std::string server_name;
    // A failed server lookup leaves the name empty rather than failing the whole list.
    if (auto srv = s.store->GetServer(job.server_id)) server_name = srv->name;
    e["server_name"] = server_name;
    e["method"] = job.method;
    e["enabled"] = job.enabled;
    e["archive"] = job.options.binlog_archive;
    e["rotate_minutes"] = job.options.binlog_rotate_minutes;
    Json st;
    store::to_json(st, stats);
    e["stats"] = st;
    // A method without a known driver leaves out "engine" and "log"; "log" also needs a driver
    // that implements LogArchiver.
    if (auto m = drivers::Method(job.method); m.found && m.driver != nullptr) {
      e["engine"] = m.driver->Engine();
      if (const auto* la = engine::As<engine::LogArchiver>(m.driver)) {
        Json info;
        engine::to_json(info, la->LogInfo());
        e["log"] = info;
      }
    }
    if (s.runner != nullptr) {
      // "status" is present only while the archiver runs, so clients must accept its absence.
      if (auto [status, running] = s.runner->ArchiverStatus(job.id); running) {
        Json sj;
        engine::to_json(sj, status);
        e["status"] = sj;
      }
    }
    list.push_back(std::move(e));
  }
  WriteJSON(w, 200, list);
  return {};
}

base::Status Web::JobBinlogs(ResponseWriter& w, Request& r) {
  int64_t id = BRV_TRY(PathID(r, "id"));
  // Archived files are listed by the job's uuid, not the id in the path, so the job row is needed
  // first.
  store::Job job = BRV_TRY(s.store->GetJob(id));
  int64_t limit = QueryInt(r, "limit", 100);
  int64_t offset = std::max<int64_t>(0, QueryInt(r, "offset", 0));
  // An out-of-range limit falls back to the default instead of the nearest bound: 5000 gives 100,
  // not 1000. This also keeps the narrowing to int below within range.
  if (limit < 1 || limit > 1000) limit = 100;
  auto page = s.store->ListLogPage(job.uuid, static_cast<int>(limit), offset);
  if (!page) return base::Fail(HttpError(500, page.error().Message()));
  // Starting from an array makes an empty page come out as [] rather than null.
  Json items = Json::array();
  for (const auto& f : page->items) items.push_back(f);
  WriteJSON(w, 200, Json{{"items", items}, {"total", page->total}});
  return {};
}

base::Status Web::JobBinlogLog(ResponseWriter& w, Request& r) {
  int64_t id = BRV_TRY(PathID(r, "id"));
  BRV_TRY(NeedRunner(s));
  return SendLog(w, r, s.runner->ArchiveLogPath(id));
}

base::Status Web::JobBinlogRotate(ResponseWriter& w, Request& r) {
  int64_t id = BRV_TRY(PathID(r, "id"));
  BRV_TRY(NeedRunner(s));
  // A refusal returns here, so the audit log records only rotations the runner accepted.
  if (auto st = s.runner->RotateLog(id); !st) return base::Fail(HttpError(400, st.error().Message()));
  Audit(r, "binlog_rotate", fmt::format("job:{}", id), "");
  WriteJSON(w, 200, Json{{"ok", true}});
  return {};
}

base::Status Web::JobBinlogRestart(ResponseWriter& w, Request& r) {
  int64_t id = BRV_TRY(PathID(r, "id"));
  BRV_TRY(NeedRunner(s));
  if (auto st = s.runner->RestartArchiver(id); !st) return base::Fail(HttpError(400, st.error().Message()));
  Audit(r, "binlog_restart", fmt::format("job:{}", id), "");
  WriteJSON(w, 200, Json{{"ok", true}});
  return {};
}

base::Status Web::PitrPlan(ResponseWriter& w, Request& r) {
  Json body = BRV_TRY(ReadJSONObject(w, r));
  // Zero stands for "not given": an absent or null id leaves it unchanged.
  int64_t job_id = 0;
  int64_t run_id = 0;
  engine::PITRTarget target;
  // The conversions throw on a wrong type; catching them together gives one answer for all three
  // fields.
  try {
    if (auto it = body.find("job_id"); it != body.end() && !it->is_null())
      job_id = base::IntegerAt<int64_t>(*it);
    if (auto it = body.find("run_id"); it != body.end() && !it->is_null())
      run_id = base::IntegerAt<int64_t>(*it);
    if (auto it = body.find("target"); it != body.end() && !it->is_null()) engine::from_json(*it, target);
  } catch (const std::exception&) {
    return base::Fail(
        JSONError("job_id and run_id must be whole numbers and target an object of the plan's fields"));
  }
  // One id is enough, and both are passed on: {"run_id": 7} calls PlanPITR with job 0 and run 7.
  // Testing this before NeedRunner gives a bad body the same answer whether or not a runner is
  // set.
  if (job_id <= 0 && run_id <= 0) return base::Fail(HttpError(400, "job_id or run_id is required"));
  BRV_TRY(NeedRunner(s));
  auto view = s.runner->PlanPITR(job_id, run_id, target);
  if (!view) return base::Fail(HttpError(400, view.error().Message()));
  Json out;
  runner::to_json(out, *view);
  WriteJSON(w, 200, out);
  return {};
}

}  // namespace brevane::api
