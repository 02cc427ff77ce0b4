// The job view of the job list and of a single job: the job, whether it runs, its newest run, its
// next scheduled fire and its newest drill run.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <unordered_map>

#include "internal/api/internal.h"
#include "internal/base/together.h"
#include "internal/runner/runner.h"
#include "internal/scheduler/scheduler.h"
#include "internal/store/drills.h"
#include "internal/store/json_text.h"

namespace brevane::api {

namespace {

// What the view shows of the job's newest run that is not queued.
struct ViewLastRun {
  int64_t id = 0;
  std::string status;
  std::string type;
  TimePoint started_at{};
  std::optional<TimePoint> finished_at;
  int64_t size_bytes = 0;
  std::string error;
};

Json ViewOf(const store::Job& job, bool running, const ViewLastRun* last, scheduler::Scheduler* sched,
            const store::DrillRun* drill) {
  Json v = Json::object();
  v["job"] = job;
  v["running"] = running;
  if (last != nullptr) {
    Json lr = Json::object();
    lr["id"] = last->id;
    lr["status"] = last->status;
    lr["type"] = last->type;
    lr["started_at"] = store::FormatTime(last->started_at);
    lr["finished_at"] = last->finished_at ? Json(store::FormatTime(*last->finished_at)) : Json();
    lr["size_bytes"] = last->size_bytes;
    lr["error"] = last->error;
    v["last_run"] = lr;
  }
  if (sched != nullptr) {
    scheduler::NextFire nf = sched->NextRun(job.id);
    if (nf.at != TimePoint{}) v["next_run"] = Json{{"at", store::FormatTime(nf.at)}, {"type", nf.type}};
  }
  if (drill != nullptr) {
    v["last_drill"] = Json{{"id", drill->id},
                           {"status", drill->status},
                           {"started_at", store::FormatTime(drill->started_at)},
                           {"summary", drill->summary},
                           {"error", drill->error}};
  }
  return v;
}

// ViewOf's value as its compact text, byte for byte, written straight into out: the job list
// writes one per job, and building each as a JSON value first took most of its time.
void AppendViewOf(std::string& out, const store::Job& job, bool running, const ViewLastRun* last,
                  scheduler::Scheduler* sched, const store::DrillRun* drill) {
  out += "{\"job\":";
  store::AppendJSON(out, job);
  out += ",\"running\":";
  store::AppendJSONBool(out, running);
  if (last != nullptr) {
    out += ",\"last_run\":{\"id\":";
    store::AppendJSONInt(out, last->id);
    out += ",\"status\":";
    store::AppendJSONString(out, last->status);
    out += ",\"type\":";
    store::AppendJSONString(out, last->type);
    out += ",\"started_at\":";
    store::AppendJSONString(out, store::FormatTime(last->started_at));
    out += ",\"finished_at\":";
    if (last->finished_at)
      store::AppendJSONString(out, store::FormatTime(*last->finished_at));
    else
      out += "null";
    out += ",\"size_bytes\":";
    store::AppendJSONInt(out, last->size_bytes);
    out += ",\"error\":";
    store::AppendJSONString(out, last->error);
    out += '}';
  }
  if (sched != nullptr) {
    scheduler::NextFire nf = sched->NextRun(job.id);
    if (nf.at != TimePoint{}) {
      out += ",\"next_run\":{\"at\":";
      store::AppendJSONString(out, store::FormatTime(nf.at));
      out += ",\"type\":";
      store::AppendJSONString(out, nf.type);
      out += '}';
    }
  }
  if (drill != nullptr) {
    out += ",\"last_drill\":{\"id\":";
    store::AppendJSONInt(out, drill->id);
    out += ",\"status\":";
    store::AppendJSONString(out, drill->status);
    out += ",\"started_at\":";
    store::AppendJSONString(out, store::FormatTime(drill->started_at));
    out += ",\"summary\":";
    store::AppendJSONString(out, drill->summary);
    out += ",\"error\":";
    store::AppendJSONString(out, drill->error);
    out += '}';
  }
  out += '}';
}

// The job's newest run that is not queued and its newest drill run, each read alone.
void ReadViewParts(store::Store& st, const store::Job& job, std::optional<ViewLastRun>& last,
                   std::optional<store::DrillRun>& drill) {
  if (auto r = st.LastRun(job.id)) {
    last = ViewLastRun{r->id,
                       std::string(r->status.text()),
                       std::string(r->type.text()),
                       r->started_at,
                       r->finished_at,
                       r->size_bytes,
                       r->error};
  }
  store::DrillRunFilter f;
  f.job_id = job.id;
  f.limit = 1;
  if (auto page = st.ListDrillRuns(f); page && !page->items.empty()) drill = std::move(page->items.front());
}

}  // namespace

Json Web::JobView(const store::Job& job) {
  const bool running = s.runner != nullptr && s.runner->IsJobRunning(job.id);
  std::optional<ViewLastRun> last;
  std::optional<store::DrillRun> drill;
  ReadViewParts(*s.store, job, last, drill);
  return ViewOf(job, running, last ? &*last : nullptr, s.sched, drill ? &*drill : nullptr);
}

void Web::AppendJobView(std::string& out, const store::Job& job) {
  const bool running = s.runner != nullptr && s.runner->IsJobRunning(job.id);
  std::optional<ViewLastRun> last;
  std::optional<store::DrillRun> drill;
  ReadViewParts(*s.store, job, last, drill);
  AppendViewOf(out, job, running, last ? &*last : nullptr, s.sched, drill ? &*drill : nullptr);
}

base::Result<std::string> Web::JobViews() {
  // The jobs, their newest runs and their newest drill runs, read side by side on the catalogue's
  // readers (each in a snapshot of its own, as when read one after another).
  base::Result<std::vector<store::Job>> jobs = std::vector<store::Job>{};
  base::Result<std::vector<store::NewestRun>> newest = std::vector<store::NewestRun>{};
  base::Result<std::vector<store::DrillRun>> newest_drills = std::vector<store::DrillRun>{};
  base::RunTogether({[&] { jobs = s.store->ListJobs(); }, [&] { newest = s.store->NewestStartedRuns(); },
                     [&] { newest_drills = s.store->NewestDrillRunsOfJobs(); }});
  if (!jobs) return base::Fail(jobs.error());
  std::unordered_map<int64_t, ViewLastRun> last;
  if (newest) {
    for (auto& r : *newest) {
      last.emplace(r.job_id, ViewLastRun{r.run_id, std::string(r.status.text()), std::string(r.type.text()),
                                         r.started_at, r.finished_at, r.size_bytes, std::move(r.error)});
    }
  }
  std::unordered_map<int64_t, store::DrillRun> drills;
  if (newest_drills) {
    for (auto& d : *newest_drills) {
      if (d.job_id) drills.emplace(*d.job_id, std::move(d));
    }
  }
  // The same bytes as the JSON array of the views.
  std::string out = "[";
  out.reserve(jobs->size() * 1536);
  for (const auto& job : *jobs) {
    const bool running = s.runner != nullptr && s.runner->IsJobRunning(job.id);
    auto l = last.find(job.id);
    auto d = drills.find(job.id);
    if (out.size() > 1) out += ',';
    AppendViewOf(out, job, running, l == last.end() ? nullptr : &l->second, s.sched,
                 d == drills.end() ? nullptr : &d->second);
  }
  out += "]\n";
  return out;
}

}  // namespace brevane::api
