// The start page's figures in one answer (counters, newest runs, one freshness row per job,
// running tasks, warnings, the chart's days) and the running tasks alone. Nothing here fails: a
// part that cannot be read is left empty.

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <unordered_map>
#include <unordered_set>

#include "internal/api/internal.h"
#include "internal/base/quote.h"
#include "internal/engine/logarchive.h"
#include "internal/engine/tools.h"
#include "internal/monitor/monitor.h"
#include "internal/runner/runner.h"
#include "internal/scheduler/scheduler.h"
#include "internal/store/drills.h"
#include "internal/store/newest.h"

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

base::Status Web::Dashboard(ResponseWriter& w, Request& r) {
  // Written part by part as text, the same bytes as one JSON object with the members stats, recent,
  // jobs, tasks, warnings and daily in this order: the newest runs come as the text the store keeps
  // while the catalogue stays unchanged, so a busy start page does not render them again for every
  // client. The job rows may be asked for a page at a time (q, limit, offset) and only those that
  // need a person (attention=1: running, last run failed, overdue, archiver in trouble); the answer
  // then also tells how many rows matched (jobs_total) and how many need a person (attention_total).
  // Without these parameters every row is answered, as before.
  const ListQuery lq = BRV_TRY(ParseListQuery(r));
  const std::string attention_arg = TrimSpace(r.url.Query().Get("attention"));
  if (attention_arg != "" && attention_arg != "0" && attention_arg != "1")
    return base::Fail(
        HttpError(400, fmt::format("invalid attention {} — use 1 for the jobs that need a person, or 0",
                                   base::Quote(attention_arg))));
  const bool paged = lq.paged || r.url.Query().Has("attention");
  const bool only_attention = attention_arg == "1";
  auto make = [&]() -> base::Result<std::string> {
    auto dump = [](const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); };
    std::string body = "{\"stats\":" + dump(Json(s.store->Stats())) + ",\"recent\":";
    store::RunFilter rf;
    rf.limit = 12;
    auto recent = s.store->ListRunsText(
        rf,
        [](const store::RunPage& page) {
          std::string out = "[";
          for (size_t i = 0; i < page.items.size(); ++i) {
            if (i > 0) out += ',';
            store::AppendJSON(out, page.items[i]);
          }
          return out + "]";
        },
        "dashboard");
    body += recent ? *recent : std::string("[]");

    std::vector<std::string> warnings;
    const TimePoint now = Now();
    const base::Zone zone = SettingsZone();
    const store::Settings settings = s.store->GetSettings();
    const auto grace = std::chrono::minutes(settings.stale_grace_minutes);
    Json rows = Json::array();
    int64_t jobs_total = 0, attention_total = 0;
    // The archivers' warnings come after the jobs' and the tool check's, but mark their jobs first.
    std::vector<std::string> archiver_warnings;
    std::unordered_set<int64_t> archiver_jobs;
    if (s.runner != nullptr) {
      for (const auto& st : s.runner->ArchiverStatuses()) {
        if (auto w = ArchiverWarning(st, settings.binlog_lag_minutes)) {
          archiver_warnings.push_back(std::move(*w));
          archiver_jobs.insert(st.job_id);
        }
      }
    }
    std::vector<store::Job> jobs;
    if (auto list = s.store->ListJobs()) jobs = std::move(*list);
    // Every job's newest run and newest good run in one statement each, not two per job.
    std::unordered_map<int64_t, store::NewestRun> last_runs, last_good;
    if (auto rows = s.store->NewestStartedRuns())
      for (auto& r : *rows) last_runs.emplace(r.job_id, std::move(r));
    if (auto rows = s.store->NewestGoodRunsOfMethod())
      for (auto& r : *rows) last_good.emplace(r.job_id, std::move(r));
    for (const auto& job : jobs) {
      Json row = Json::object();
      row["id"] = job.id;
      row["name"] = job.name;
      row["method"] = job.method;
      row["enabled"] = job.enabled;
      row["server_name"] = job.server_name;
      const bool running = s.runner != nullptr && s.runner->IsJobRunning(job.id);
      row["running"] = running;
      bool needs_person = running || archiver_jobs.contains(job.id);
      if (auto last = last_runs.find(job.id); last != last_runs.end()) {
        row["last_status"] = last->second.status.text();
        row["last_at"] = store::FormatTime(last->second.started_at);
        row["last_size"] = last->second.size_bytes;
        if (last->second.status == store::RunStatus::kFailed && job.enabled) {
          needs_person = true;
          warnings.push_back(fmt::format("Job \"{}\": last run FAILED — {}", job.name, last->second.error));
        }
      } else if (job.enabled) {
        row["last_status"] = "";
      }
      std::optional<TimePoint> good;
      if (auto g = last_good.find(job.id); g != last_good.end()) {
        good = g->second.started_at;
        row["last_success_at"] = store::FormatTime(g->second.started_at);
      }
      monitor::Freshness f = monitor::Check(job, good, now, &zone, grace);
      if (f.tracked) {
        row["due_at"] = store::FormatTime(f.due);
        row["stale"] = f.overdue;
        if (f.overdue) {
          needs_person = true;
          warnings.push_back(fmt::format("Job \"{}\": no successful backup {} — one was due by {}", job.name,
                                         good ? "since " + ShortTime(*good, zone) : std::string("yet"),
                                         ShortTime(f.due, zone)));
        }
      }
      if (s.sched != nullptr) {
        scheduler::NextFire nf = s.sched->NextRun(job.id);
        if (nf.at != TimePoint{}) {
          row["next_at"] = store::FormatTime(nf.at);
          row["next_type"] = nf.type;
        }
      }
      if (!paged) {
        rows.push_back(std::move(row));
        continue;
      }
      if (needs_person) ++attention_total;
      if (!JobMatches(job, lq.needle) || (only_attention && !needs_person)) continue;
      if (jobs_total >= lq.offset && jobs_total - lq.offset < lq.limit) rows.push_back(std::move(row));
      ++jobs_total;
    }
    body += ",\"jobs\":" + dump(rows);
    if (paged) body += fmt::format(",\"jobs_total\":{},\"attention_total\":{}", jobs_total, attention_total);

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

    for (auto& aw : archiver_warnings) warnings.push_back(std::move(aw));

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
    body += ",\"tasks\":" + dump(TasksJSON());
    body += ",\"warnings\":" + dump(warnings.empty() ? Json::array() : Json(warnings));
    Json daily = Json::array();
    for (const auto& d : s.store->DailyStats(14, zone)) daily.push_back(d);
    body += ",\"daily\":" + dump(daily) + "}\n";
    return body;
  };
  if (!paged) {
    // Every row of a fleet is tens of megabytes while made: requests that come while the answer
    // for this content of the catalogue is being made get that one, from the one shared text.
    auto text = BRV_TRY(shared.Get(SharedBuilds::Key("dashboard", s.store->ContentEpoch()), make));
    w.Header().Set("Content-Type", "application/json; charset=utf-8");
    w.Header().Set("Cache-Control", "no-store");
    WriteShared(w, std::move(text));
    return {};
  }
  WriteJSONText(w, 200, BRV_TRY(make()));
  return {};
}

base::Status Web::Activity(ResponseWriter& w, Request&) {
  WriteJSON(w, 200, TasksJSON());
  return {};
}

}  // namespace brevane::api
