#pragma once
// The scheduler fires the backup jobs' and restore drills' cron entries and the hourly
// housekeeping. It holds only the entries of the last successful load and the changes of single
// jobs since; a load that cannot list the jobs leaves the schedule in force running and tries
// again. Thread-safe: Reload, JobChanged, NextRun, NextDrill and Stop serialise on one lock;
// firings run on threads of their own and never take it.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/timeutil.h"
#include "internal/scheduler/cron.h"
#include "internal/store/drills.h"
#include "internal/store/jobs.h"
#include "internal/store/runs.h"
#include "internal/store/settings.h"

namespace brevane::store {
class Store;
}

namespace brevane::scheduler {

class Engine;
class Firings;

// What the scheduler needs of the task runner.
class Runner {
 public:
  virtual ~Runner() = default;
  // Starts a backup of the job in the background; refuses when the job is already running.
  virtual base::Status StartBackup(int64_t job_id, store::RunType type, store::RunTrigger trigger,
                                   const std::string& triggered_by) = 0;
  // Starts a drill in the background (run id 0: the runner picks the run).
  virtual base::Status StartDrill(int64_t drill_id, int64_t run_id, store::RunTrigger trigger,
                                  const std::string& triggered_by) = 0;
  // Runs housekeeping to its end on the calling thread.
  virtual void Housekeeping() = 0;
  // Whether a refusal is the runner's "the job is already running" / "this drill is already running".
  virtual bool IsJobRunningError(const base::Error& err) const = 0;
  virtual bool IsDrillRunningError(const base::Error& err) const = 0;
};

// What the scheduler reads of the catalogue.
class Catalogue {
 public:
  virtual ~Catalogue() = default;
  virtual base::Result<std::vector<store::Job>> ListJobs() = 0;
  // One job; an error of kind kNotFound when there is none. The default looks through ListJobs.
  virtual base::Result<store::Job> GetJob(int64_t id);
  // Every drill of every job.
  virtual base::Result<std::vector<store::Drill>> ListDrills() = 0;
  virtual store::Settings GetSettings() = 0;
};

// The catalogue served by a Store (not owned; it must outlive the result).
std::unique_ptr<Catalogue> StoreCatalogue(store::Store& store);

struct Options {
  const base::Clock* clock = &base::SystemClock();
  // After a load that could not list the jobs or drills, the next attempt comes after retry_first,
  // then after twice as long each time, at most retry_max.
  std::chrono::seconds retry_first{30};
  std::chrono::seconds retry_max{300};
};

// The next fire of a job: the zero time and an empty type when there is none.
struct NextFire {
  TimePoint at{};
  std::string type;  // "full", "incremental", "differential" or empty
};

// A scheduled firing of a job that passed with no run made for it.
struct Missed {
  int64_t job_id = 0;
  std::string job_name;
  TimePoint at{};  // the latest such firing
  int count = 0;   // how many firings passed (counted up to kMaxCounted)
  static constexpr int kMaxCounted = 1000;
};

// The firings of enabled jobs' schedules (the full one, and the incremental or differential one
// where the method has it) that fell more than a minute after since[job id] (the job's newest run,
// or its creation), after logged[job id] (the latest firing already reported missed) and not after
// now (the instant the scheduler starts from: every later firing is its own): at start-up, the
// firings the server missed while it was not running. One entry per job, oldest job id first.
std::vector<Missed> MissedFirings(const std::vector<store::Job>& jobs,
                                  const std::map<int64_t, TimePoint>& since, TimePoint now,
                                  const base::Zone& zone, const std::map<int64_t, TimePoint>& logged = {});
// The catalogue key under which the latest missed firing reported for a job is kept (its Unix
// seconds), so that a firing is reported missed once, not at every start until a run happens.
std::string MissedKey(int64_t job_id);

class Scheduler {
 public:
  // The expression of the housekeeping entry.
  static constexpr std::string_view kHousekeeping = "17 * * * *";

  // A scheduler over the store; nothing fires until Reload.
  static std::unique_ptr<Scheduler> New(store::Store& store, Runner& runner, Options opts = {});
  Scheduler(std::unique_ptr<Catalogue> catalogue, Runner& runner, Options opts = {});
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Builds a new engine from the catalogue and swaps it in; failures are logged (see above).
  void Reload();
  // Reads one job again after it was created, changed, switched on or off, or deleted, and puts
  // its entries in place of the ones it had, without reading the other jobs: its next fire is the
  // first one of its schedule after now (and after every minute that already fired). A job that
  // cannot be read (other than missing) is logged and the whole schedule is loaded again, with the
  // retries of a failed load. Before the first load it loads everything.
  void JobChanged(int64_t job_id);
  NextFire NextRun(int64_t job_id);
  TimePoint NextDrill(int64_t drill_id);
  // Stops the engine and waits until every firing still running has returned; later Reloads do
  // nothing.
  void Stop();

  // The zone the engine in force runs in (UTC before the first load).
  base::Zone Location();
  // The instant the first engine started from: every firing after it is the scheduler's. The zero
  // time before a load swapped one in.
  TimePoint FirstFrom();

 private:
  struct EntryRef {
    int id;
    store::RunType typ;
  };
  base::Zone LoadLocation();
  void Add(Engine& engine, std::map<int64_t, std::vector<EntryRef>>& entries, int64_t job_id,
           const std::string& expression, store::RunType typ, const std::string& full_expression);
  // The entries of an enabled job: its full schedule and the second one its method has.
  void AddJob(Engine& engine, std::map<int64_t, std::vector<EntryRef>>& entries, const store::Job& job);
  bool AddDrills(Engine& engine, std::map<int64_t, int>& drills);
  void ReloadLocked();
  void ScheduleRetryLocked();

  std::mutex mu_;
  std::unique_ptr<Catalogue> catalogue_;
  Runner& runner_;
  Options opts_;
  std::shared_ptr<Firings> firings_;
  std::unique_ptr<Engine> cron_;
  base::Zone loc_;
  std::map<int64_t, std::vector<EntryRef>> entries_;
  std::map<int64_t, int> drills_;
  bool stopped_ = false;
  TimePoint first_from_{};

  // The retry after a failed load: a waiting thread among the firings, ended by retry_ctx_.
  std::chrono::seconds retry_delay_{0};
  bool retry_pending_ = false;
  base::ContextPtr retry_ctx_;
};

}  // namespace brevane::scheduler
