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

// What the start page reads from the catalogue that depends on nothing but its content: read
// under one snapshot and kept for as long as the content stays the same (one epoch).
struct DashboardReads {
  store::Settings settings;
  base::Zone zone;  // of the settings
  // Per job, in the order of the job list, what its row and its warnings take from the catalogue alone:
  // its members as JSON text, its newest runs and when the freshness rule expects the next good
  // backup (that time depends on the job, its newest good run, the zone and the grace, not on the
  // moment of the request: only whether it has passed does).
  struct JobPart {
    int64_t job_id = 0;
    // From "{" through server_name (no closing brace).
    std::string head;
    // The members from last_status through last_success_at without braces (empty when none).
    std::string last;
    // The job is enabled and its newest run failed: its warning (as JSON text, like every warning
    // kept here).
    bool failed = false;
    std::string failed_warning;
    // The freshness rule gives an expectation: due, its member ",\"due_at\":..." and the warning
    // once it has passed.
    bool tracked = false;
    TimePoint due{};
    std::string due_member;
    std::string stale_warning;
    // The name and the server's name in lower case, for the search.
    std::string name_lower, server_lower;
  };
  std::vector<JobPart> parts;
  // The catalogue could not be read (the jobs or their runs): what it hides is not guessed at, and
  // this warning says so. Reads with it are not kept.
  std::optional<std::string> catalogue_warning;
  // The first storage that is not a local folder, in name order, if any.
  std::optional<std::string> remote_storage;
  // Each drill warning as its JSON text, with the drill run it tells of.
  std::vector<std::pair<std::string, int64_t>> drill_warnings;
};

namespace {

std::shared_ptr<const DashboardReads> ReadDashboard(store::Store& st) {
  auto out = std::make_shared<DashboardReads>();
  out->settings = st.GetSettings();
  out->zone = Web::ZoneOf(out->settings);
  // The jobs themselves are not kept: what the rows and the warnings take from them is.
  auto dump = [](const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); };
  std::optional<std::string> unread;
  auto failed_read = [&](const base::Error& e) {
    if (!unread) unread = e.Message();
  };
  std::vector<store::Job> jobs;
  if (auto list = st.ListJobs()) {
    jobs = std::move(*list);
  } else {
    failed_read(list.error());
  }
  // Every job's newest run and newest good run in one statement each, not two per job.
  std::unordered_map<int64_t, store::NewestRun> last_runs, last_good;
  if (auto rows = st.NewestStartedRuns()) {
    for (auto& r : *rows) last_runs.emplace(r.job_id, std::move(r));
  } else {
    failed_read(rows.error());
  }
  // Without the newest good runs every job would look overdue: freshness is then not judged.
  bool freshness = true;
  if (auto rows = st.NewestGoodRunsOfMethod()) {
    for (auto& r : *rows) last_good.emplace(r.job_id, std::move(r));
  } else {
    failed_read(rows.error());
    freshness = false;
  }
  if (unread) {
    out->catalogue_warning = dump(Json(fmt::format(
        "The catalogue could not be read ({}): the jobs' last runs and whether backups are overdue are not "
        "shown",
        *unread)));
  }
  const auto grace = std::chrono::minutes(out->settings.stale_grace_minutes);
  out->parts.reserve(jobs.size());
  for (const store::Job& job : jobs) {
    Json head = Json::object();
    head["id"] = job.id;
    head["name"] = job.name;
    head["method"] = job.method;
    head["enabled"] = job.enabled;
    head["server_name"] = job.server_name;
    Json last = Json::object();
    DashboardReads::JobPart part;
    part.job_id = job.id;
    if (auto r = last_runs.find(job.id); r != last_runs.end()) {
      last["last_status"] = r->second.status.text();
      last["last_at"] = store::FormatTime(r->second.started_at);
      last["last_size"] = r->second.size_bytes;
      if (r->second.status == store::RunStatus::kFailed && job.enabled) {
        part.failed = true;
        part.failed_warning =
            dump(Json(fmt::format("Job \"{}\": last run FAILED — {}", job.name, r->second.error)));
      }
    } else if (job.enabled) {
      last["last_status"] = "";
    }
    std::optional<TimePoint> good;
    if (auto g = last_good.find(job.id); g != last_good.end()) {
      last["last_success_at"] = store::FormatTime(g->second.started_at);
      good = g->second.started_at;
    }
    part.head = dump(head);
    part.head.pop_back();  // the closing brace: the row goes on
    part.last = dump(last);
    part.last = part.last.substr(1, part.last.size() - 2);
    // Whether the expectation has passed is decided per request; the time passed here does not
    // change when it is due.
    monitor::Freshness f = monitor::Check(job, good, TimePoint{}, &out->zone, grace);
    if (f.tracked && freshness) {
      part.tracked = true;
      part.due = f.due;
      part.due_member = ",\"due_at\":" + dump(Json(store::FormatTime(f.due)));
      part.stale_warning = dump(Json(fmt::format(
          "Job \"{}\": no successful backup {} — one was due by {}", job.name,
          good ? "since " + ShortTime(*good, out->zone) : std::string("yet"), ShortTime(f.due, out->zone))));
    }
    part.name_lower = ToLower(job.name);
    part.server_lower = ToLower(job.server_name);
    out->parts.push_back(std::move(part));
  }
  if (auto storages = st.ListStorages()) {
    for (const auto& s : *storages) {
      if (s.type != "local") {
        out->remote_storage = s.name;
        break;
      }
    }
  }
  if (auto drills = st.ListDrills(0)) {
    for (const auto& d : *drills) {
      auto last = st.LastDrillRun(d.id);
      if (!last) continue;
      if (last->status == "failed") {
        out->drill_warnings.emplace_back(
            dump(Json(fmt::format("Restore drill \"{}\": the last run FAILED — {}", d.name,
                                  FirstLine(last->error)))),
            last->id);
      } else if (!last->leftover.empty() && last->status != "running") {
        std::string names;
        for (const auto& n : last->leftover) names += (names.empty() ? "" : ", ") + n;
        out->drill_warnings.emplace_back(
            dump(Json(fmt::format("Restore drill \"{}\": temporary databases left on {}: {}", d.name,
                                  last->target_server_name, names))),
            last->id);
      }
    }
  }
  return out;
}

}  // namespace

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
    // Every read of the catalogue first, under one snapshot on one reader; what only depends on the
    // catalogue's content is taken from the last answer while that content is the same. The
    // runner's and the scheduler's state, and the time, are read afresh below, outside the
    // snapshot (nothing there waits on a reader while this request holds one).
    std::string body;
    std::shared_ptr<const DashboardReads> reads;
    std::vector<store::DayStat> days;
    {
      auto together = s.store->ReadTogether();
      body = "{\"stats\":" + dump(Json(s.store->Stats())) + ",\"recent\":";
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
      // Only the scope's own snapshot may be kept: without it each read took a reader of its own.
      const uint64_t epoch = together.Shared() ? s.store->ContentEpoch() : 0;
      if (epoch == 0) {
        reads = ReadDashboard(*s.store);
      } else {
        // One request reads for an epoch; those that come meanwhile wait for its reads. Each
        // waiter holds a snapshot of that same content, so nothing it answers differs.
        std::unique_lock lk(dashboard_mu);
        dashboard_cv.wait(lk, [&] { return dashboard_epoch == epoch || dashboard_reading != epoch; });
        if (dashboard_epoch == epoch) {
          reads = dashboard_reads;
        } else {
          dashboard_reading = epoch;
          lk.unlock();
          reads = ReadDashboard(*s.store);
          lk.lock();
          // An answer of a later content is never replaced by an earlier one.
          if (epoch > dashboard_epoch && !reads->catalogue_warning) {
            dashboard_epoch = epoch;
            dashboard_reads = reads;
          }
          if (dashboard_reading == epoch) dashboard_reading = 0;
          dashboard_cv.notify_all();
        }
      }
      days = s.store->DailyStats(14, reads->zone);
    }

    // The warnings as the text of one JSON array, in their order, and beside them what each one
    // tells of (a job or a drill run, or nothing), so that the page can link it there.
    std::string warnings = "[", targets = "[";
    auto warn = [&warnings, &targets](std::string_view text, std::string_view target = "{}") {
      if (warnings.size() > 1) {
        warnings += ',';
        targets += ',';
      }
      warnings += text;
      targets += target;
    };
    auto job_target = [](int64_t job_id) { return fmt::format("{{\"job_id\":{}}}", job_id); };
    const TimePoint now = Now();
    const store::Settings& settings = reads->settings;
    // The job rows as the text of one JSON array.
    std::string rows = "[";
    int64_t jobs_total = 0, attention_total = 0;
    // The archivers' warnings come after the jobs' and the tool check's, but mark their jobs first.
    std::vector<std::pair<std::string, int64_t>> archiver_warnings;
    std::unordered_set<int64_t> archiver_jobs;
    if (s.runner != nullptr) {
      for (const auto& st : s.runner->ArchiverStatuses()) {
        if (auto w = ArchiverWarning(st, settings.binlog_lag_minutes)) {
          archiver_warnings.emplace_back(dump(Json(std::move(*w))), st.job_id);
          archiver_jobs.insert(st.job_id);
        }
      }
    }
    // A row's members in their order: the catalogue's parts as kept, the rest written here. Only
    // the rows that are answered are written.
    auto append_row = [&](const DashboardReads::JobPart& part, bool running, bool overdue) {
      if (rows.size() > 1) rows += ',';
      rows += part.head;
      rows += running ? ",\"running\":true" : ",\"running\":false";
      if (!part.last.empty()) {
        rows += ',';
        rows += part.last;
      }
      if (part.tracked) {
        rows += part.due_member;
        rows += overdue ? ",\"stale\":true" : ",\"stale\":false";
      }
      if (s.sched != nullptr) {
        scheduler::NextFire nf = s.sched->NextRun(part.job_id);
        if (nf.at != TimePoint{}) {
          rows += ",\"next_at\":" + dump(Json(store::FormatTime(nf.at)));
          rows += ",\"next_type\":" + dump(Json(nf.type));
        }
      }
      rows += '}';
    };
    if (reads->catalogue_warning) warn(*reads->catalogue_warning);
    for (const DashboardReads::JobPart& part : reads->parts) {
      const bool running = s.runner != nullptr && s.runner->IsJobRunning(part.job_id);
      bool needs_person = running || archiver_jobs.contains(part.job_id);
      if (part.failed) {
        needs_person = true;
        warn(part.failed_warning, job_target(part.job_id));
      }
      const bool overdue = part.tracked && now > part.due;
      if (overdue) {
        needs_person = true;
        warn(part.stale_warning, job_target(part.job_id));
      }
      if (!paged) {
        append_row(part, running, overdue);
        continue;
      }
      if (needs_person) ++attention_total;
      if (only_attention && !needs_person) continue;
      if (!lq.needle.empty() && part.name_lower.find(lq.needle) == std::string::npos &&
          part.server_lower.find(lq.needle) == std::string::npos)
        continue;
      if (jobs_total >= lq.offset && jobs_total - lq.offset < lq.limit) append_row(part, running, overdue);
      ++jobs_total;
    }
    rows += ']';
    body += ",\"jobs\":" + rows;
    if (paged) body += fmt::format(",\"jobs_total\":{},\"attention_total\":{}", jobs_total, attention_total);

    if (s.tools != nullptr && reads->remote_storage && !s.tools->Get("rclone").found)
      warn(dump(Json(fmt::format("rclone is not installed but a remote storage is configured ({})",
                                 *reads->remote_storage))));

    for (const auto& [text, job_id] : archiver_warnings) warn(text, job_target(job_id));
    for (const auto& [text, drill_run_id] : reads->drill_warnings)
      warn(text, fmt::format("{{\"drill_run_id\":{}}}", drill_run_id));
    body += ",\"tasks\":" + dump(TasksJSON());
    body += ",\"warnings\":" + warnings + ']';
    body += ",\"warning_targets\":" + targets + ']';
    Json daily = Json::array();
    for (const auto& d : days) daily.push_back(d);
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
