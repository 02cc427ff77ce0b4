// The start page's figures in one answer (counters, newest runs, one freshness row per job,
// running tasks, warnings, the chart's days) and the running tasks alone. Nothing here fails: a
// part that cannot be read is left empty.

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "internal/api/internal.h"
#include "internal/engine/logarchive.h"
#include "internal/engine/tools.h"
#include "internal/monitor/monitor.h"
#include "internal/runner/runner.h"
#include "internal/scheduler/scheduler.h"
#include "internal/store/drills.h"

namespace brevane::api {

namespace {

// "7 Mar 02:00" in the zone.
std::string ShortTime(TimePoint t, const base::Zone& zone) {
  std::string s = base::FormatTime(t, "%d %b %H:%M", zone);
  if (s.starts_with('0')) s.erase(0, 1);
  return s;
}

std::string FirstLine(std::string_view s) {
  size_t nl = s.find('\n');
  return std::string(nl == std::string_view::npos ? s : s.substr(0, nl));
}

}  // namespace

std::optional<std::string> ArchiverWarning(const engine::LogStatus& st, int lag_minutes) {
  // A gap outlasts every other state: recovery cannot cross it until a new backup is taken.
  if (!st.gap.empty())
    return fmt::format(
        "Job \"{}\": the {} archive has a gap — {}; point-in-time recovery cannot cross it until a "
        "new backup of the job succeeds",
        st.job_name, st.log, st.gap);
  if (st.state != "streaming" && !st.error.empty())
    return fmt::format("Job \"{}\": {} archiving is failing — {}", st.job_name, st.log, st.error);
  if (!st.upload_error.empty())
    return fmt::format("Job \"{}\": {} upload is failing — {}", st.job_name, st.log, st.upload_error);
  if (st.pending_files > 5)
    return fmt::format("Job \"{}\": {} {} files are waiting for upload", st.job_name, st.pending_files,
                       st.log);
  if (lag_minutes > 0 && st.archive_lag_seconds > int64_t{lag_minutes} * 60)
    return fmt::format("Job \"{}\": the {} archive is {} behind the server", st.job_name, st.log,
                       monitor::Duration(std::chrono::seconds(st.archive_lag_seconds)));
  return std::nullopt;
}

Json Web::TasksJSON() {
  Json out = Json::array();
  if (s.runner == nullptr) return out;
  for (const auto& t : s.runner->Tasks()) {
    Json j;
    to_json(j, t);
    out.push_back(j);
  }
  return out;
}

base::Status Web::Dashboard(ResponseWriter& w, Request&) {
  Json out = Json::object();
  out["stats"] = s.store->Stats();
  Json recent = Json::array();
  store::RunFilter rf;
  rf.limit = 12;
  if (auto page = s.store->ListRuns(rf)) {
    for (const auto& run : page->items) recent.push_back(run);
  }
  out["recent"] = recent;

  std::vector<std::string> warnings;
  const TimePoint now = Now();
  const base::Zone zone = SettingsZone();
  const store::Settings settings = s.store->GetSettings();
  const auto grace = std::chrono::minutes(settings.stale_grace_minutes);
  Json rows = Json::array();
  std::vector<store::Job> jobs;
  if (auto list = s.store->ListJobs()) jobs = std::move(*list);
  for (const auto& job : jobs) {
    Json row = Json::object();
    row["id"] = job.id;
    row["name"] = job.name;
    row["method"] = job.method;
    row["enabled"] = job.enabled;
    row["server_name"] = job.server_name;
    row["running"] = s.runner != nullptr && s.runner->IsJobRunning(job.id);
    if (auto last = s.store->LastRun(job.id)) {
      row["last_status"] = last->status.text();
      row["last_at"] = store::FormatTime(last->started_at);
      row["last_size"] = last->size_bytes;
      if (last->status == store::RunStatus::kFailed && job.enabled)
        warnings.push_back(fmt::format("Job \"{}\": last run FAILED — {}", job.name, last->error));
    } else if (job.enabled) {
      row["last_status"] = "";
    }
    std::optional<TimePoint> good;
    if (auto g = s.store->LastSuccessfulRun(job.id, job.method)) {
      good = g->started_at;
      row["last_success_at"] = store::FormatTime(g->started_at);
    }
    monitor::Freshness f = monitor::Check(job, good, now, &zone, grace);
    if (f.tracked) {
      row["due_at"] = store::FormatTime(f.due);
      row["stale"] = f.overdue;
      if (f.overdue)
        warnings.push_back(fmt::format("Job \"{}\": no successful backup {} — one was due by {}", job.name,
                                       good ? "since " + ShortTime(*good, zone) : std::string("yet"),
                                       ShortTime(f.due, zone)));
    }
    if (s.sched != nullptr) {
      scheduler::NextFire nf = s.sched->NextRun(job.id);
      if (nf.at != TimePoint{}) {
        row["next_at"] = store::FormatTime(nf.at);
        row["next_type"] = nf.type;
      }
    }
    rows.push_back(row);
  }
  out["jobs"] = rows;

  if (s.tools != nullptr && !s.tools->Get("rclone").found) {
    if (auto storages = s.store->ListStorages()) {
      for (const auto& st : *storages) {
        if (st.type != "local") {
          warnings.push_back(
              fmt::format("rclone is not installed but a remote storage is configured ({})", st.name));
          break;
        }
      }
    }
  }

  if (s.runner != nullptr) {
    for (const auto& st : s.runner->ArchiverStatuses()) {
      if (auto w = ArchiverWarning(st, settings.binlog_lag_minutes)) warnings.push_back(std::move(*w));
    }
  }

  if (auto drills = s.store->ListDrills(0)) {
    for (const auto& d : *drills) {
      auto last = s.store->LastDrillRun(d.id);
      if (!last) continue;
      if (last->status == "failed") {
        warnings.push_back(
            fmt::format("Restore drill \"{}\": the last run FAILED — {}", d.name, FirstLine(last->error)));
      } else if (!last->leftover.empty() && last->status != "running") {
        std::string names;
        for (const auto& n : last->leftover) names += (names.empty() ? "" : ", ") + n;
        warnings.push_back(fmt::format("Restore drill \"{}\": temporary databases left on {}: {}", d.name,
                                       last->target_server_name, names));
      }
    }
  }
  out["tasks"] = TasksJSON();
  out["warnings"] = warnings.empty() ? Json::array() : Json(warnings);
  Json daily = Json::array();
  for (const auto& d : s.store->DailyStats(14, zone)) daily.push_back(d);
  out["daily"] = daily;
  WriteJSON(w, 200, out);
  return {};
}

base::Status Web::Activity(ResponseWriter& w, Request&) {
  WriteJSON(w, 200, TasksJSON());
  return {};
}

}  // namespace brevane::api
