// The job view of the job list and of a single job: the job, whether it runs, its newest run, its
// next scheduled fire and its newest drill run.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <unordered_map>

#include "internal/api/internal.h"
#include "internal/runner/runner.h"
#include "internal/scheduler/scheduler.h"
#include "internal/store/drills.h"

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

}  // namespace

Json Web::JobView(const store::Job& job) {
  const bool running = s.runner != nullptr && s.runner->IsJobRunning(job.id);
  std::optional<ViewLastRun> last;
  if (auto r = s.store->LastRun(job.id)) {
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
  std::optional<store::DrillRun> drill;
  if (auto page = s.store->ListDrillRuns(f); page && !page->items.empty())
    drill = std::move(page->items.front());
  return ViewOf(job, running, last ? &*last : nullptr, s.sched, drill ? &*drill : nullptr);
}

std::string Web::JobViews(const std::vector<store::Job>& jobs) {
  std::unordered_map<int64_t, ViewLastRun> last;
  if (auto rows = s.store->NewestStartedRuns()) {
    for (auto& r : *rows) {
      last.emplace(r.job_id, ViewLastRun{r.run_id, std::string(r.status.text()), std::string(r.type.text()),
                                         r.started_at, r.finished_at, r.size_bytes, std::move(r.error)});
    }
  }
  std::unordered_map<int64_t, store::DrillRun> drills;
  if (auto rows = s.store->NewestDrillRunsOfJobs()) {
    for (auto& d : *rows) {
      if (d.job_id) drills.emplace(*d.job_id, std::move(d));
    }
  }
  // Written view by view: the same bytes as the JSON array of them, without holding every view's
  // value at once.
  std::string out = "[";
  for (const auto& job : jobs) {
    const bool running = s.runner != nullptr && s.runner->IsJobRunning(job.id);
    auto l = last.find(job.id);
    auto d = drills.find(job.id);
    if (out.size() > 1) out += ',';
    out += ViewOf(job, running, l == last.end() ? nullptr : &l->second, s.sched,
                  d == drills.end() ? nullptr : &d->second)
               .dump(-1, ' ', false, Json::error_handler_t::replace);
  }
  out += "]\n";
  return out;
}

}  // namespace brevane::api
