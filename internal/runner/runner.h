#pragma once
// The task runner: the one object through which the system starts, watches and cancels long work.
// Every backup, copy, verification, restore and drill runs as a task with its own context, phase,
// byte counters and estimate; backups and drills hold an execution slot; pins keep runs and
// archived log files safe from retention and deletion while a task reads them; the drain gate
// stops new work while an update installs.
//
// Threads: every public operation may be called from any thread. The runner's main lock guards the
// registry, the job marks, the slots, the pins and the drain gate; it is held only for map and
// counter updates and never while a task's own lock is held. A Task's lock guards its phase,
// estimate, upload percentage and rate sampling; its byte counters are atomic.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/timeutil.h"
#include "internal/pipeline/pipeline.h"
#include "internal/runner/notify.h"
#include "internal/store/drills.h"
#include "internal/store/jobs.h"
#include "internal/store/logfiles.h"
#include "internal/store/restores.h"
#include "internal/store/runs.h"
#include "internal/store/servers.h"

namespace brevane::store {
class Store;
}
namespace brevane::storage {
class Manager;
class Backend;
}  // namespace brevane::storage
namespace brevane::engine {
class Tools;
class Driver;
struct Env;
struct BackupSpec;
class LogArchiver;
struct LogStatus;
struct PITRTarget;
struct LogBase;
struct LogPlan;
struct Replay;
}  // namespace brevane::engine
namespace brevane::dbconn {
struct ServerInfo;
struct DBInfo;
}  // namespace brevane::dbconn
namespace brevane::tasklog {
class Logger;
}

namespace brevane::runner {

using base::TimePoint;
struct RestoreRequest;
struct TargetCheck;
struct archiver;
struct PITRPlanView;

// "the job is already running"; recognised by identity.
const base::Error& ErrJobRunning();
// "Brevane is installing an update — try again in a minute"; recognised by identity.
const base::Error& ErrDraining();
// "this drill is already running"; recognised by identity.
const base::Error& ErrDrillRunning();

// The progress snapshot of a task.
struct TaskInfo {
  std::string key;
  std::string kind;
  int64_t id = 0;
  int64_t job_id = 0;
  std::string title;
  std::string phase;
  TimePoint started_at{};
  int64_t raw_bytes = 0;
  int64_t out_bytes = 0;
  int64_t estimate_bytes = 0;
  double rate = 0;
  int upload_pct = 0;
  double percent = 0;
};
void to_json(nlohmann::ordered_json& j, const TaskInfo& t);

// One running task. The fixed fields are set at registration; the rest under the task's lock.
class Task {
 public:
  Task(std::string kind, int64_t id, int64_t job_id, std::string title, TimePoint started_at);
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

  const std::string key;  // "<kind>:<id>"
  const std::string kind;
  const int64_t id;
  const int64_t job_id;
  const std::string title;
  const TimePoint started_at;
  pipeline::Counter raw;  // raw bytes processed
  pipeline::Counter out;  // bytes written in stored form

  // Sets the phase and resets the upload percentage to 0.
  void SetPhase(std::string_view phase);
  void SetEstimate(int64_t bytes);
  void SetUploadPct(int percent);
  std::string Phase() const;
  int64_t Estimate() const;
  // The snapshot at now; samples the rate at most once per 2 seconds.
  TaskInfo Info(TimePoint now = std::chrono::system_clock::now());

 private:
  friend class Runner;
  base::ContextPtr ctx_;  // the task's context; cancelled by Cancel and removeTask
  mutable std::mutex mu_;
  std::string phase_ = "queued";
  int64_t estimate_ = 0;
  int upload_pct_ = 0;
  int64_t last_raw_ = 0;
  TimePoint last_at_{};
  double rate_ = 0;
};

// A scheduled backup refused while draining.
struct Deferred {
  int64_t job_id = 0;
  std::string type;  // as requested
  bool operator==(const Deferred&) const = default;
};

// What an import of a storage found and did.
struct ImportResult {
  int found = 0;
  int imported = 0;
  int linked = 0;
  int skipped = 0;
  std::vector<std::string> errors;  // JSON null when empty
  // The runs this import recorded or brought back, none of whose bytes were read: a verification
  // of each is what proves them (offered to the user; JSON "to_verify").
  std::vector<int64_t> to_verify;
};
void to_json(nlohmann::ordered_json& j, const ImportResult& r);

// One retention chain: a full run and the incremental and differential runs based on it.
struct Chain {
  std::optional<store::Run> full;
  std::vector<store::Run> members;  // oldest start first
  int64_t key = 0;
  TimePoint start{};
  TimePoint newest{};
};

// The copy of a run to read from, with its storage's backend.
struct PickedLocation {
  store::RunLocation location;
  std::unique_ptr<storage::Backend> backend;
};

class Runner {
 public:
  // Fills the public fields and the empty registries and makes the root context; starts nothing.
  Runner(store::Store* store, storage::Manager* storage, engine::Tools* tools, Notifier* notifier,
         std::string data_dir, std::string app_version);
  // Cancels the root context and joins every thread the runner started.
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  store::Store* const store;
  storage::Manager* const storage;
  engine::Tools* const tools;
  Notifier* notifier;  // may be null: no notifications
  const std::string data_dir;
  const std::string app_version;
  // The public base URL for links; returns empty text until the server replaces it.
  std::function<std::string()> base_url;
  AgentManager* agents = nullptr;  // set by the server after construction

  // Cancels the root context and waits until every counted task has ended or timeout passed.
  void Shutdown(std::chrono::nanoseconds timeout);

  // ---- tasks ----
  std::vector<TaskInfo> Tasks();
  std::optional<TaskInfo> Task(const std::string& key);
  // Cancels the task's context; false when no task has the key.
  bool Cancel(const std::string& key);
  bool IsJobRunning(int64_t job_id);

  // ---- drain gate ----
  void SetDraining(bool on);
  bool IsDraining();
  std::vector<Deferred> TakeDeferred();
  std::vector<std::string> ActiveTaskTitles();

  // ---- backups ----
  // Admits a run, records it "queued" and starts its task; returns the run as inserted.
  base::Result<store::Run> StartBackup(int64_t job_id, const std::string& type, const std::string& trigger,
                                       const std::string& triggered_by);

  // ---- deletion and verification ----
  // Deletes one copy (location_id > 0) or every copy of a run; cascade deletes dependants first.
  base::Status DeleteRun(const base::ContextPtr& ctx, int64_t run_id, int64_t location_id, bool cascade);
  // Starts a verification task over one copy (location_id > 0) or every available copy.
  base::Status StartVerify(int64_t run_id, int64_t location_id);

  // ---- copies, import and housekeeping (copy.cc, import.cc, housekeeping.cc) ----
  // Starts a task that copies a good run to a storage it is not yet on; an error means nothing
  // was started.
  base::Status StartCopy(int64_t run_id, int64_t storage_id);
  // Removes expired sessions, old unsuccessful runs and finished drills with their logs, audit
  // entries older than a year and stale work folders; runs to its end on the caller's thread and
  // reports nothing.
  void Housekeeping();
  // The time source of housekeeping; the system clock when null (tests put in their own).
  const base::Clock* clock = nullptr;
  // Before an old run's record goes, removes the folders its failed copies may have left on their
  // storages (their removal may have failed when the copy failed); true when none is left. A
  // storage that fails a removal joins down and is not asked again in this pass (housekeeping.cc).
  bool removeLeftovers(const store::Run& run, std::set<int64_t>& down);
  // Tries again to remove every copy recorded as "removing" (a deletion or a failed upload's
  // clean-up that its storage did not carry out), at most kRemovalBatch a pass: one worker per
  // storage, kRecoverWorkers at a time, each removal bounded by recover_limit; a storage that fails
  // one is not asked again in this pass. A record goes once its folder is gone (housekeeping.cc).
  void RetryRemovals();
  static constexpr int kRemovalBatch = 500;
  // Finds the backups lying on a storage and records the runs and copies the catalogue lacks
  // (import.cc); the error only when the storage cannot be searched.
  base::Result<ImportResult> ImportFromStorage(const base::ContextPtr& ctx, int64_t storage_id);

  // ---- restores (restore.h) ----
  // Checks the request against the run, the target server and the engine, records the restore and
  // starts its task; returns the record at once. Every refusal leaves nothing behind.
  base::Result<store::Restore> StartRestore(int64_t run_id, const RestoreRequest& req, int64_t user_id,
                                            const std::string& username);
  // What a restore of the run onto the server would meet; an error only when either cannot be read.
  base::Result<TargetCheck> CheckRestoreTarget(const base::ContextPtr& ctx, int64_t run_id,
                                               int64_t server_id);
  // Puts back the durability settings that fast mode left switched on (start-up).
  void RecoverFastMode();
  // Folders besides the data directory's "restore" folder that physical restores may extract into
  // (set by the server from its configuration before any restore starts).
  std::vector<std::string> restore_roots;

  // ---- point-in-time recovery (pitr.h) ----
  // The preview of a recovery of the run (run_id > 0) or of the job to target; changes nothing.
  // Errors: the record cannot be read, the method archives no logs, the target is refused, the
  // runs cannot be read. No base or no plan is reported inside the view.
  base::Result<PITRPlanView> PlanPITR(int64_t job_id, int64_t run_id, const engine::PITRTarget& target);

  // ---- restore drills (drill.h) ----
  // Checks the drill, its job, its sandbox and the backup run (0 or less: the newest usable one),
  // records the drill run "running" with its temporary names and starts its task.
  base::Result<store::DrillRun> StartDrill(int64_t drill_id, int64_t run_id, const std::string& trigger,
                                           const std::string& triggered_by);
  bool DrillRunning(int64_t drill_id);
  std::string DrillLogPath(int64_t drill_run_id) const;
  // Whether the sandbox is the job's own source server.
  bool DrillOnSource(const store::Job& job, const store::Server& sandbox);
  // The longest an assertion may run (ten minutes; tests may shorten it).
  std::chrono::milliseconds assert_limit{600000};

  // ---- paths and helpers ----
  std::string RunLogPath(int64_t run_id) const;
  std::string RestoreLogPath(int64_t restore_id) const;
  // Renames an existing file at a new record's log path to "<path>.earlier-<n>".
  void setAsideStaleLog(const std::string& path);
  // The settings' time zone; local time when it is empty or unknown. Read anew at each call.
  base::Zone Location();

  // ---- continuous log archiving (archiver.cc, archive_file.cc, log_retention.cc) ----
  // Brings the running archivers in line with the catalogue: jobs that are enabled, archive logs
  // and use a method with a log archiver get one; the rest are stopped and released. Removes the
  // staging folders of deleted jobs.
  void SyncArchivers();
  // Stops and releases one job's archiver, if it runs.
  void StopArchiver(int64_t job_id);
  // One status copy per running archiver, by job name.
  std::vector<engine::LogStatus> ArchiverStatuses();
  // The job's archiver status and true, or an empty status and false.
  std::pair<engine::LogStatus, bool> ArchiverStatus(int64_t job_id);
  // Asks the job's stream to close its current log file now.
  base::Status RotateLog(int64_t job_id);
  // Asks the job's archiver to restart its stream session.
  base::Status RestartArchiver(int64_t job_id);
  // The path of the job's archiver log, whether or not an archiver runs.
  std::string ArchiveLogPath(int64_t job_id);
  // Deletes every archived log file of the job from its storages and the catalogue; the number of
  // files listed and one error naming every copy that could not be deleted.
  base::Result<int> DeleteJobLogs(const base::ContextPtr& ctx, const std::string& job_uuid);
  // The log archiver of a method (the engine registry's unless the test seam is set).
  const engine::LogArchiver* archiverOf(std::string_view method_id) const;
  // Replaces the engine registry's answer of archiverOf (tests with a fake engine).
  std::function<const engine::LogArchiver*(std::string_view method_id)> log_archiver_of;
  // The session loop's first retry wait and its limit (5 s and 120 s; tests may shorten them).
  std::chrono::milliseconds archive_retry_first{5000};
  std::chrono::milliseconds archive_retry_max{120000};
  // The uploader's pass interval (15 s; tests may shorten it).
  std::chrono::milliseconds archive_upload_every{15000};
  // A file that failed to archive waits this long times its failed attempts, at most 30 times (a
  // minute; tests may shorten it).
  std::chrono::milliseconds archive_file_retry{60000};
  // The pacing handed to each live stream (engine::LogHost): its check interval, its stall limit
  // and the length of a minute of a job's rotation interval (5 s, 180 s and 60 s; tests may
  // shorten them).
  std::chrono::milliseconds archive_check_every{5000};
  std::chrono::milliseconds archive_stall_limit{180000};
  std::chrono::milliseconds archive_rotate_minute{60000};
  // Deletes, storage by storage, the job's archived log files older than the oldest backup run
  // still on that storage, except pinned ones and those a running restore uses.
  void applyLogRetention(const base::ContextPtr& ctx, const store::Job& job, tasklog::Logger& log);

  // ---- start-up ----
  void RecoverInterrupted();
  void CleanupStaleWork();

  // ===== Package-internal: used by the runner's own files and tests, not by other packages. =====
  using TaskPtr = std::shared_ptr<runner::Task>;

  // Registers a task and gives it a context derived from the root context.
  std::pair<TaskPtr, base::ContextPtr> addTask(const std::string& kind, int64_t id, int64_t job_id,
                                               const std::string& title);
  void removeTask(const TaskPtr& task);
  // Runs fn on a thread of its own; counted for Shutdown when counted is true.
  void go(std::function<void()> fn, bool counted = true);

  // Waits for an execution slot; the context's error when it ends first.
  base::Status acquire(const base::ContextPtr& ctx);
  void release();
  // How often a waiting task re-reads max_concurrent (2 s; tests may shorten it).
  std::chrono::milliseconds slot_poll{2000};
  // The start-up clean-up of interrupted uploads and housekeeping's removal of what failed copies
  // left: how long one folder's removal may take; and how many storages are cleaned at once.
  std::chrono::milliseconds recover_limit{std::chrono::minutes(5)};
  static constexpr size_t kRecoverWorkers = 4;
  // Called at the durability points of a backup ("streamed" once a streamed copy's files are on its
  // storage, before its manifest; "uploaded" once a copy's files and manifest are on its storage,
  // before the check that reads them back; "copy-ok" after a copy is recorded "ok"; "before-result"
  // before the run's final update); the crash tests stop the process there.
  std::function<void(std::string_view point)> durability_hook;
  // What one unit of a job's timeout_minutes lasts (a minute; tests may shorten it).
  std::chrono::milliseconds timeout_unit{60000};
  // How long an upload to one storage may go without progress before that copy is failed as
  // stalled (kUploadStallLimit; tests may shorten it). Long enough for a slow link or a storage's
  // own pauses, short enough that a dead storage does not hold the execution slot.
  static constexpr std::chrono::milliseconds kUploadStallLimit{std::chrono::minutes(5)};
  std::chrono::milliseconds upload_stall{kUploadStallLimit};

  std::function<void()> useRuns(const std::vector<int64_t>& run_ids);
  bool runInUse(int64_t run_id);
  std::function<void()> useLogFiles(const std::vector<int64_t>& ids);
  bool logFileInUse(int64_t id);

  base::Status beginStart();
  void endStart();

  std::string stagingRoot();
  base::Zone location() { return Location(); }
  std::string link(std::string_view path);

  // Backup road.
  void execBackup(const base::ContextPtr& ctx, const TaskPtr& task, store::Run run, store::Job job);
  // A run whose task body ended by an exception: failed with the reason, its uploads failed.
  void failAbandonedRun(int64_t run_id, const std::string& what);
  void notifyRun(const store::Run& run, const store::Job& job, std::chrono::nanoseconds duration);
  base::Status hook(const base::ContextPtr& ctx, tasklog::Logger& log, const std::string& command,
                    const store::Run& run, const std::string& status, const std::string& type);
  bool chainIntact(const store::Run& run);
  // The base of a differential run, or none with the reason.
  std::pair<std::optional<store::Run>, std::string> differentialBase(
      const base::ContextPtr& ctx, const engine::Driver& driver, const store::Job& job,
      const store::Server& server, const dbconn::ServerInfo& info, const std::vector<dbconn::DBInfo>& dbs);

  // Retention (retention.cc). `for_run` is the run whose backup started the pass: its chain is never
  // deleted by it. A start time later than the clock at the pass ranks as the pass's own time.
  void applyRetention(const base::ContextPtr& ctx, const store::Job& job, tasklog::Logger& log,
                      int64_t for_run = 0);
  // Notes on a run that its start time is ahead of the server's clock (once per run).
  void noteClockAhead(int64_t run_id, TimePoint started, TimePoint now);
  void markDeletedIfEmpty(int64_t run_id);
  // Removes what a copy put on its storage: the whole folder of the run's own upload, and of a copy
  // made after the run ended only the run's files and manifest (then the folder once it is empty).
  base::Status removeCopy(const base::ContextPtr& ctx, storage::Backend& backend, const store::Run& run,
                          const store::RunLocation& loc);
  // Records that a copy's folder is still to be removed; why becomes its error when it has none.
  void markRemoving(store::RunLocation loc, const std::string& why);

  // Verification (verify.cc).
  // Reads back every file of the run's copies (one copy when location_id is set) and records the
  // outcome on the run. A copy whose data is proven damaged or missing is marked failed, and the
  // run's status follows (partial, or failed when no good copy is left).
  // `own`: the backup's own verification, whose outcome the backup's notification tells.
  bool verifyRun(const base::ContextPtr& ctx, const TaskPtr& task, int64_t run_id, int64_t location_id,
                 tasklog::Logger& log, bool own = false);
  // Sends a verification's failure (or, once a failure was sent, its recovery) as the job's
  // notice settings say; failure is empty for a verification that passed.
  void notifyVerify(const store::Run& run, const std::string& failure);
  void recoverStorage(int64_t storage_id, const std::vector<store::RunLocation>& locs);
  // Starts the verification of a good run again whose verification a stop cut off.
  void verifyAgain(int64_t run_id);
  // Fails the run's "ok" copies (location id → the proof) that `found_by` ("verification", "a copy",
  // "a restore", "a drill") read back damaged; the run's status follows.
  void failDamagedCopies(int64_t run_id, const std::map<int64_t, std::string>& damaged, tasklog::Logger& log,
                         const std::string& found_by = "verification");
  base::Status verifyFile(const base::ContextPtr& ctx, const TaskPtr& task, const store::Run& run,
                          const store::RunLocation& location, storage::Backend& backend,
                          const store::BackupFile& file);
  base::Status readBack(const base::ContextPtr& ctx, const TaskPtr& task, const store::Run& run,
                        const store::RunLocation& location, storage::Backend& backend,
                        const store::BackupFile& file);
  base::Result<PickedLocation> pickLocation(const store::Run& run, int64_t location_id);
  int64_t cheapestCopy(int64_t run_id);

  // Point-in-time recovery (pitr.cc). pitrBase normalises target in place.
  base::Result<engine::LogBase> pitrBase(const store::Run& run, engine::PITRTarget& target,
                                         const engine::LogArchiver** la);
  base::Result<engine::LogPlan> planPITR(const engine::LogArchiver& la, const engine::LogBase& base,
                                         const engine::PITRTarget& target);
  bool pitrUsable(const store::Run& run);
  base::Result<engine::Replay> pitrPrepare(const base::ContextPtr& ctx, const TaskPtr& task,
                                           const engine::Env& env, const engine::LogArchiver& la,
                                           const engine::LogPlan& plan, const std::string& work,
                                           const std::string& passphrase);
  base::Status fetchLogFile(const base::ContextPtr& ctx, const TaskPtr& task, const store::LogFile& file,
                            const std::string& path, const std::string& passphrase);
  base::Status fetchLogFileFrom(const base::ContextPtr& ctx, const TaskPtr& task, storage::Backend& backend,
                                const store::LogFile& file, const std::string& path,
                                const std::string& passphrase);
  base::Status pitrApply(const base::ContextPtr& ctx, const TaskPtr& task, const engine::Env& env,
                         const engine::LogArchiver& la, const engine::Replay& replay, const store::Run& run,
                         const store::Server& target, const RestoreRequest& req);

  // Restore road (restore.cc).
  // The log-file pins of one restore: those of the accepted plan and those a re-plan adds.
  struct logPins {
    std::mutex mu;
    std::vector<std::function<void()>> undo;
    void add(std::function<void()> u) {
      std::lock_guard lock(mu);
      undo.push_back(std::move(u));
    }
    void release() {
      std::lock_guard lock(mu);
      for (auto& u : undo) u();
      undo.clear();
    }
  };
  void execRestore(const base::ContextPtr& ctx, const TaskPtr& task, const store::Restore& rec,
                   const store::Run& run, const std::optional<store::Server>& target,
                   const std::shared_ptr<engine::LogPlan>& plan, logPins& pins, const RestoreRequest& req);
  // A restore that succeeded with warnings (a recovery's plan warnings) ends "warning" with them.
  void finishRestore(const base::ContextPtr& ctx, const store::Restore& rec, const store::Run& run,
                     tasklog::Logger& log, std::chrono::steady_clock::time_point started,
                     const std::optional<base::Error>& err, const std::vector<std::string>& warnings = {});

  // Drill road (drill*.cc).
  base::Result<store::Run> drillCandidate(const store::Job& job);
  base::Status drillUsable(const store::Run& run);
  void execDrill(const base::ContextPtr& ctx, const TaskPtr& task, store::DrillRun dr,
                 const store::Drill& drill, const store::Run& run, const store::Server& sandbox);
  base::Result<dbconn::ServerInfo> drillPreflight(const base::ContextPtr& ctx, const store::Server& sandbox,
                                                  const store::DrillRun& dr, tasklog::Logger& log);
  std::optional<store::DrillCheck> dropDrillDatabases(const store::Server& sandbox, store::DrillRun& dr,
                                                      bool no_binlog, tasklog::Logger& log);
  // others: the sandbox's databases that are not copies of this drill (assertions may not name them).
  std::vector<store::DrillCheck> drillChecks(const base::ContextPtr& ctx, tasklog::Logger& log,
                                             const store::Drill& drill, const store::Run& run,
                                             const store::Server& sandbox, store::DrillRun& dr,
                                             const std::vector<std::string>& others);
  store::DrillCheck drillAssert(const base::ContextPtr& ctx, const store::Server& sandbox,
                                const store::DrillRun& dr, const std::string& name,
                                const std::string& database, const std::string& sql,
                                const std::vector<std::string>& others);
  void finishDrill(store::DrillRun& dr, const store::Drill& drill, const store::Run& run,
                   tasklog::Logger& log, std::chrono::steady_clock::time_point started,
                   const std::optional<base::Error>& err, std::vector<store::DrillCheck> checks);
  void recoverDrills();

  // Fast mode (fastmode.cc): the saved values per server id and how many restores use them,
  // under fast_mu (never taken together with mu_).
  struct fastOrig {
    std::string flush;
    std::string sync;
    int count = 0;
  };
  std::mutex fast_mu;
  std::map<int64_t, fastOrig> fast_orig;
  // Target databases being restored into, "<server id>/<lower-case name>" (restore.cc).
  std::mutex restoring_mu;
  std::set<std::string> restoring;

 private:
  struct Wait;  // the counted threads

  base::ContextPtr ctx_;
  std::mutex mu_;
  std::map<std::string, TaskPtr> tasks_;
  std::set<int64_t> job_running_;
  int active_ = 0;
  std::map<int64_t, int> in_use_;
  std::map<int64_t, int> log_use_;
  std::set<int64_t> drills_;
  bool draining_ = false;
  int starting_ = 0;
  std::vector<Deferred> deferred_;

  // Threads started by go(): joined as they finish and in the destructor.
  std::mutex threads_mu_;
  std::condition_variable threads_cv_;
  int counted_ = 0;
  std::map<uint64_t, std::thread> threads_;
  std::vector<uint64_t> finished_;
  uint64_t next_thread_ = 1;
  void reapFinished();

  // The running log archivers by job id, under arch_mu_ (never held with an archiver's own lock).
  friend struct archiver;
  std::mutex arch_mu_;
  std::map<int64_t, std::shared_ptr<archiver>> archivers_;
  std::shared_ptr<archiver> findArchiver(int64_t job_id);
  std::shared_ptr<archiver> startArchiver(const store::Job& job, const engine::LogArchiver* la);
  base::ContextPtr rootContext() const { return ctx_; }
};

// ---- free helpers ----

// The job folder name on every storage: "<slug>-<id>".
std::string JobDir(std::string_view name, int64_t id);
// The slug of a job name: lower case, Vietnamese letters folded, other runs of characters become
// "-", no "-" at either end and no "_" at the start (a job folder must begin with a letter or a
// digit), at most 60 bytes; "job-<id>" when nothing is left.
std::string Slugify(std::string_view name, int64_t id);

// Retention helpers (retention.cc).
std::vector<Chain> buildChains(const std::vector<store::Run>& runs);
std::set<int64_t> keepSet(const std::vector<Chain>& chains, const store::Retention& retention,
                          const base::Zone& zone, TimePoint now);

}  // namespace brevane::runner
