/*
 * Turns the jobs and drills of a catalogue into entries of a cron engine, whose functions start
 * backups and drills on the runner. A full load builds a new engine and swaps it for the running
 * one, while a change to one job edits the running engine in place. mu_ guards the engine, the
 * entry maps and the retry state, and the methods ending in Locked need it held. A failed load is
 * tried again from a thread in firings_, so Stop cancels that retry before it waits for the
 * threads.
 */
#include "internal/scheduler/scheduler.h"

#include <cctz/civil_time.h>

#include "internal/base/log.h"
#include "internal/base/quote.h"
#include "internal/scheduler/engine.h"
#include "internal/store/store.h"

namespace brevane::scheduler {
namespace {

class StoreCatalogueImpl final : public Catalogue {
 public:
  explicit StoreCatalogueImpl(store::Store& s) : store_(s) {}
  base::Result<std::vector<store::Job>> ListJobs() override { return store_.ListJobs(); }
  base::Result<store::Job> GetJob(int64_t id) override { return store_.GetJob(id); }
  base::Result<std::vector<store::Drill>> ListDrills() override { return store_.ListDrills(0); }
  store::Settings GetSettings() override { return store_.GetSettings(); }

 private:
  // Not owned: the store has to outlive the scheduler that holds this catalogue.
  store::Store& store_;
};

// The first instant of the wall-clock minute that holds t in the zone.
TimePoint MinuteOf(TimePoint t, const base::Zone& zone) {
  // The second is taken from the zone's civil time because a zone whose offset is not a whole
  // number of minutes starts its minutes apart from the UTC ones. With a whole-minute offset,
  // 02:00:45.3 gives 02:00:00.
  auto secs = std::chrono::time_point_cast<cctz::seconds>(std::chrono::floor<std::chrono::seconds>(t));
  auto civil = cctz::convert(secs, zone.tz());
  return std::chrono::floor<std::chrono::seconds>(t) - std::chrono::seconds(civil.second());
}

}  // namespace

// Searches the full list, for a catalogue that does not override it. JobChanged takes kNotFound to
// mean a deleted job, so a failed listing must keep its own error kind.
base::Result<store::Job> Catalogue::GetJob(int64_t id) {
  auto jobs = BRV_TRY(ListJobs());
  for (auto& j : jobs) {
    if (j.id == id) return std::move(j);
  }
  return base::Fail(base::ErrorKind::kNotFound, "job not found");
}

std::unique_ptr<Catalogue> StoreCatalogue(store::Store& store) {
  return std::make_unique<StoreCatalogueImpl>(store);
}

std::unique_ptr<Scheduler> Scheduler::New(store::Store& store, Runner& runner, Options opts) {
  return std::make_unique<Scheduler>(StoreCatalogue(store), runner, opts);
}

Scheduler::Scheduler(std::unique_ptr<Catalogue> catalogue, Runner& runner, Options opts)
    : catalogue_(std::move(catalogue)),
      runner_(runner),
      opts_(opts),
      firings_(std::make_shared<Firings>()),
      loc_(base::Zone::UTC()) {}

Scheduler::~Scheduler() { Stop(); }

// Read again at each full load, so a new time zone takes effect there and not when JobChanged
// edits the running engine. A blank or unloadable name gives the local zone.
base::Zone Scheduler::LoadLocation() {
  std::string name = catalogue_->GetSettings().timezone;
  if (IsBlank(name)) return base::Zone::Local();
  auto z = base::LoadZone(name);
  return z ? *z : base::Zone::Local();
}

base::Zone Scheduler::Location() {
  std::lock_guard lk(mu_);
  return loc_;
}

TimePoint Scheduler::FirstFrom() {
  std::lock_guard lk(mu_);
  return first_from_;
}

void Scheduler::Reload() {
  std::lock_guard lk(mu_);
  ReloadLocked();
}

void Scheduler::ReloadLocked() {
  if (stopped_) return;
  base::Zone loc = LoadLocation();
  auto engine = std::make_unique<Engine>(loc, *opts_.clock, firings_);
  std::map<int64_t, std::vector<EntryRef>> entries;
  std::map<int64_t, int> drills;

  // The new schedule is built beside the one in force, which keeps firing until the swap: a load
  // that cannot list the jobs changes nothing and is tried again.
  auto jobs = catalogue_->ListJobs();
  if (!jobs) {
    base::Logf("scheduler: {}", jobs.error().Message());
    ScheduleRetryLocked();
    return;
  }
  for (const auto& job : *jobs) AddJob(*engine, entries, job);
  bool drills_ok = AddDrills(*engine, drills);
  Runner& runner = runner_;
  (void)engine->Add(kHousekeeping, [&runner](TimePoint) { runner.Housekeeping(); });

  // The new engine starts from the instant the old one had covered, not from now. If that is
  // 10:02:00 and the swap happens at 10:02:20, 10:02 is not repeated, and a time falling due
  // during the swap is not lost. Only without such an instant, as on the first load, does the
  // clock decide.
  TimePoint from{};
  if (cron_) from = cron_->Stop();
  if (from == TimePoint{}) from = opts_.clock->Now();
  if (first_from_ == TimePoint{}) first_from_ = from;
  engine->Start(from);
  cron_ = std::move(engine);
  loc_ = loc;
  entries_ = std::move(entries);
  drills_ = std::move(drills);

  // The jobs are in force by now even if the drills could not be listed; the retry then loads
  // everything again. Only a complete load resets the delay and cancels a waiting retry.
  if (drills_ok) {
    retry_delay_ = std::chrono::seconds(0);
    if (retry_pending_) {
      retry_ctx_->Cancel();
      retry_pending_ = false;
    }
  } else {
    ScheduleRetryLocked();
  }
}

void Scheduler::AddJob(Engine& engine, std::map<int64_t, std::vector<EntryRef>>& entries,
                       const store::Job& job) {
  if (!job.enabled) return;
  // Added before the incremental or differential entry, so NextRun, which replaces its result only
  // for an earlier time, reports the full run when both are due together.
  Add(engine, entries, job.id, job.schedule, store::RunType::kFull, "");
  if (IsBlank(job.incr_schedule)) return;
  if (job.method == "physical") {
    Add(engine, entries, job.id, job.incr_schedule, store::RunType::kIncremental, job.schedule);
  } else if (job.method == "mssql_native") {
    Add(engine, entries, job.id, job.incr_schedule, store::RunType::kDifferential, job.schedule);
  }
}

void Scheduler::JobChanged(int64_t job_id) {
  std::lock_guard lk(mu_);
  if (stopped_) return;
  if (!cron_) {
    ReloadLocked();
    return;
  }
  auto job = catalogue_->GetJob(job_id);
  if (!job && !base::Is(job.error(), base::ErrorKind::kNotFound)) {
    base::Logf("scheduler: job {}: {}", job_id, job.error().Message());
    ReloadLocked();
    return;
  }
  // The old entries go first, or the job would fire on both its old and new schedules. A deleted
  // or disabled job ends here with no entries.
  if (auto it = entries_.find(job_id); it != entries_.end()) {
    for (const auto& ref : it->second) cron_->Remove(ref.id);
    entries_.erase(it);
  }
  if (job) AddJob(*cron_, entries_, *job);
}

void Scheduler::ScheduleRetryLocked() {
  if (retry_pending_ || stopped_) return;
  // Doubles with each failed load in a row up to retry_max: a first delay of 30 s is followed by
  // 60 s, then 120 s if the cap allows.
  retry_delay_ = retry_delay_.count() == 0 ? opts_.retry_first : std::min(retry_delay_ * 2, opts_.retry_max);
  retry_pending_ = true;
  auto ctx = base::WithCancel(base::Background());
  retry_ctx_ = ctx;
  const base::Clock& clock = *opts_.clock;
  TimePoint at = clock.Now() + retry_delay_;
  firings_->Spawn([this, ctx, at, &clock] {
    if (!clock.SleepUntil(ctx, at)) return;
    std::lock_guard lk(mu_);
    // A complete load or Stop may have cancelled this retry between its waking and its getting the
    // lock. Going on would clear the pending flag of a newer retry.
    if (ctx->Done() || stopped_) return;
    // Cleared before the load, or a further failure would find a retry pending and schedule none.
    retry_pending_ = false;
    ReloadLocked();
  });
}

void Scheduler::Add(Engine& engine, std::map<int64_t, std::vector<EntryRef>>& entries, int64_t job_id,
                    const std::string& expression, store::RunType typ, const std::string& full_expression) {
  auto first = expression.find_first_not_of(" \t\n\r\f\v");
  if (first == std::string::npos) return;
  auto last = expression.find_last_not_of(" \t\n\r\f\v");
  std::string trimmed = expression.substr(first, last - first + 1);
  std::shared_ptr<const Schedule> full;
  if (!IsBlank(full_expression)) full = Parse(full_expression);
  base::Zone zone = engine.zone();
  Runner& runner = runner_;
  // The function captures the runner and copies of the rest, not the scheduler or engine, because
  // a firing can still be running after a reload has replaced its engine.
  auto id = engine.Add(trimmed, [&runner, full, zone, job_id, typ](TimePoint scheduled) {
    // The full entry fires in this same minute: the incremental or differential one gives way.
    if (full) {
      TimePoint m = MinuteOf(scheduled, zone);
      if (full->Next(m - std::chrono::seconds(1), zone) == m) return;
    }
    auto st = runner.StartBackup(job_id, typ, store::RunTrigger::kSchedule, "scheduler");
    if (st) return;
    if (runner.IsJobRunningError(st.error())) {
      base::Logf("scheduler: job {} is already running, skipping this {} run", job_id, store::ToString(typ));
    } else {
      base::Logf("scheduler: job {}: {}", job_id, st.error().Message());
    }
  });
  if (!id) {
    base::Logf("scheduler: job {} cron {}: {}", job_id, base::Quote(trimmed), id.error().Message());
    return;
  }
  entries[job_id].push_back(EntryRef{*id, typ});
}

bool Scheduler::AddDrills(Engine& engine, std::map<int64_t, int>& drills) {
  auto list = catalogue_->ListDrills();
  if (!list) {
    base::Logf("scheduler: drills: {}", list.error().Message());
    return false;
  }
  Runner& runner = runner_;
  for (const auto& d : *list) {
    if (!d.enabled || IsBlank(d.schedule)) continue;
    auto first = d.schedule.find_first_not_of(" \t\n\r\f\v");
    auto last = d.schedule.find_last_not_of(" \t\n\r\f\v");
    std::string trimmed = d.schedule.substr(first, last - first + 1);
    int64_t drill_id = d.id;
    auto id = engine.Add(trimmed, [&runner, drill_id](TimePoint) {
      auto st = runner.StartDrill(drill_id, 0, store::RunTrigger::kSchedule, "scheduler");
      if (st) return;
      if (runner.IsDrillRunningError(st.error())) {
        base::Logf("scheduler: drill {} is still running, skipping this run", drill_id);
      } else {
        base::Logf("scheduler: drill {}: {}", drill_id, st.error().Message());
      }
    });
    if (!id) {
      base::Logf("scheduler: drill {} cron {}: {}", drill_id, base::Quote(trimmed), id.error().Message());
      // An expression that does not parse is logged and passed over without failing the load, as a
      // retry would read the same text again.
      continue;
    }
    drills[drill_id] = *id;
  }
  return true;
}

NextFire Scheduler::NextRun(int64_t job_id) {
  std::lock_guard lk(mu_);
  NextFire out;
  if (!cron_) return out;
  auto it = entries_.find(job_id);
  if (it == entries_.end()) return out;
  for (const auto& ref : it->second) {
    TimePoint t = cron_->Next(ref.id);
    if (t == TimePoint{}) continue;
    if (out.at == TimePoint{} || t < out.at) {
      out.at = t;
      out.type = std::string(store::ToString(ref.typ));
    }
  }
  return out;
}

TimePoint Scheduler::NextDrill(int64_t drill_id) {
  std::lock_guard lk(mu_);
  if (!cron_) return TimePoint{};
  auto it = drills_.find(drill_id);
  if (it == drills_.end()) return TimePoint{};
  return cron_->Next(it->second);
}

void Scheduler::Stop() {
  {
    std::lock_guard lk(mu_);
    // Set under the lock, so later calls to Reload and JobChanged return at once and no new retry
    // is scheduled.
    stopped_ = true;
    if (retry_pending_) {
      retry_ctx_->Cancel();
      retry_pending_ = false;
    }
    if (cron_) cron_->Stop();
  }
  // Outside the lock: a retry waking now takes the lock, sees the stop and returns.
  firings_->Wait();
}

}  // namespace brevane::scheduler
