#pragma once
// The update folder of a data directory and what carries an update across a restart: the pending
// record, the last outcome, the kept previous program file and the catalogue snapshots; the
// program-file swap, the catalogue restore, the test run of a new program file, and the start-up
// record that confirms a new version or puts the previous one back.
//
// None of these functions locks anything: at most one install or rollback runs at a time (the
// data folder's lock and the update manager's phase), and the start-up functions run before any
// other task.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace brevane::update {

using TimePoint = std::chrono::system_clock::time_point;

// A scheduled backup postponed by the update.
struct Deferred {
  int64_t job_id = 0;
  std::string type;
};

// An update or rollback that crosses a restart (pending.json).
struct Pending {
  std::string kind;  // "update" or "rollback"
  std::string from_version;
  std::string to_version;
  std::string exe;
  std::string new_exe;
  std::string previous;
  std::string snapshot;
  std::string db_path;
  std::string by;
  TimePoint started_at{};
  int64_t attempts = 0;
  std::vector<Deferred> deferred;
  // Set once a rollback has begun to swap the program file and put the catalogue back: a start
  // that finds it finishes those steps before anything else. Names the version being put back.
  std::string rolling_back_to;
  // The snapshot of the catalogue taken just before a rollback replaced it.
  std::string before_rollback;
  // For a rollback that needs no confirmation (the automatic one and the offline one): the message
  // of the result recorded once it is complete.
  std::string result_message;
  // For an update to an older version: the catalogue snapshot taken before that version was
  // updated, put back when the program file is swapped (the older version cannot read the newer
  // catalogue).
  std::string downgrade_snapshot;
  // An install of an older version than the one it replaced (recorded as such once confirmed).
  bool older_install = false;
};

// An update run in progress.
struct State {
  std::string phase;
  std::string kind;
  std::string target;
  std::string message;
  int64_t done = 0;
  int64_t total = 0;
  std::vector<std::string> waiting;
  std::string error;
  std::string by;
  TimePoint started_at{};
  // For a refused install of an older version: what installing it anyway would lose, and since
  // when (the caller may confirm that loss and start it again).
  std::string loss;
};

// The outcome of the last update or rollback (last.json).
struct Result {
  std::string kind;
  std::string status;  // "success", "failed", "rolled_back"
  std::string from_version;
  std::string to_version;
  std::string message;
  std::string snapshot;
  std::string by;
  TimePoint finished_at{};
  bool notified = false;
};

std::string EncodePending(const Pending& p);
base::Result<Pending> DecodePending(std::string_view json);
std::string EncodeResult(const Result& r);
base::Result<Result> DecodeResult(std::string_view json);
std::string EncodeState(const State& s);
// RFC 3339 with the fraction of the second, in UTC; the zero time as 0001-01-01T00:00:00Z.
std::string FormatStamp(TimePoint t);

// The update folder: <data dir>/update.
std::string Dir(const std::string& data_dir);
// The kept previous program file and its version text (empty when the copy is missing).
std::string PreviousExe(const std::string& data_dir);
std::string PreviousVersion(const std::string& data_dir);

base::Result<std::optional<Pending>> LoadPending(const std::string& data_dir);
base::Status SavePending(const std::string& data_dir, const Pending& p);
void ClearPending(const std::string& data_dir);
// The record of an install that backs the catalogue up (update/backing-up.json), written before
// the snapshot is taken and removed once the pending record is written or the attempt has failed.
base::Status MarkBackingUp(const std::string& data_dir, const Pending& p);
void ClearBackingUp(const std::string& data_dir);
// At start: removes the half-written state files and snapshots an ended process left and, when a
// backup for an install was interrupted before its pending record was written, its snapshot, and
// records the attempt as failed in last.json.
void FinishInterruptedBackup(const std::string& data_dir);
std::optional<Result> LoadResult(const std::string& data_dir);
// Stamps finished_at with now when unset.
base::Status SaveResult(const std::string& data_dir, Result r);
// The last result once: when not yet announced (marked so either way) and finished within 24 hours.
std::optional<Result> TakeResultToAnnounce(const std::string& data_dir, TimePoint now);

// The new-file path beside the program file: ".new" before the extension of its last element.
std::string NewPath(const std::string& exe);
// Removes exe + ".old" and NewPath(exe), ignoring failures.
void Cleanup(const std::string& exe);
// Puts new_path in the place of exe. The old file stays as exe + ".old" (a second name of it, made
// before the swap), and exe names a whole program file at every moment: the swap is one rename.
base::Status ReplaceBinary(const std::string& exe, const std::string& new_path);
// Copies src to dst through dst + ".tmp", flushed, with the permissions given.
base::Status CopyFile(const std::string& src, const std::string& dst, uint32_t mode);
// Keeps a copy of the running program file as the previous version.
base::Status SavePrevious(const std::string& data_dir, const std::string& exe, const std::string& version);
// Whether a file can be created (and is removed again) at the path.
base::Status Writable(const std::string& path);
// Keeps the newest `keep` snapshots of the update folder.
void PruneSnapshots(const std::string& data_dir, int keep);
// The snapshot name of a version at a time: "brevane-<version>-<YYYYMMDD-hhmmss>.db" (local time),
// with "-before-rollback" before ".db" when asked.
std::string SnapshotName(const std::string& version, TimePoint t, bool before_rollback = false);

// The newest catalogue snapshot taken before an update away from the version (empty when none).
std::string SnapshotOf(const std::string& data_dir, const std::string& version);
// Why an update to an older version cannot be installed (empty when it can): it needs the
// snapshot of that version's catalogue.
std::string DowngradeProblem(const std::string& data_dir, const std::string& running,
                             const std::string& target);

// What installing an older version does to the catalogue: the older program keeps the current
// catalogue when it reads its schema (the schema version of the snapshot taken when that version
// was updated says what it reads); otherwise the snapshot is put back, and loss says what is lost
// and since when.
struct OlderInstall {
  bool keeps_catalogue = false;
  std::string snapshot;
  std::string loss;
};
// Fails with DowngradeProblem's text when no snapshot of the older version is kept.
base::Result<OlderInstall> PlanOlderInstall(const std::string& data_dir, const std::string& db_path,
                                            const std::string& running, const std::string& target);
// The schema version of a catalogue file (SQLite's user_version).
base::Result<int> SchemaVersion(const std::string& db_path);
// The message of the result of a confirmed install of an older version.
std::string OlderInstallMessage(const Pending& p);

// A consistent copy of a closed (or open) catalogue file, through path + ".tmp" and a rename.
base::Status SnapshotDB(const std::string& db_path, const std::string& path);
// Puts a snapshot back onto a closed catalogue file with SQLite's backup interface: one write
// transaction of the catalogue itself, so that a failure or a crash leaves it either as it was or
// as the snapshot, never between, and its journal stays its own.
base::Status RestoreDB(const std::string& db_path, const std::string& snapshot);
// Whether the snapshot file is there.
base::Status CheckSnapshot(const std::string& snapshot);

// Runs after the old server has stopped: for an update, swaps the program file; for a rollback,
// swaps the program file and then puts the snapshot back (Pending::rolling_back_to marks the
// steps, so that a crash between them is finished by the next start).
base::Status Apply(const std::string& data_dir, Pending p);

// Test-runs a program file: "<path> version" within 30 seconds must print the product name and
// exactly the expected version.
base::Status Probe(const base::ContextPtr& ctx, const std::string& path, const std::string& version);
// Every test run of a downloaded program file goes through it (tests replace it).
using ProbeFn = std::function<base::Status(const base::ContextPtr&, const std::string&, const std::string&)>;
ProbeFn& ProbeHook();

// Called at each step of the swap and of the rollbacks with the step's name; tests use it to end
// the process at that point. Empty in the program.
using StepFn = std::function<void(std::string_view step)>;
StepFn& StepHook();

// The start-up record: counts starts of a new version, confirms it or puts the previous one back.
class Boot {
 public:
  // Tidies the program folder, finishes a rollback a crash interrupted, reads the pending record
  // and counts this start. Never fails; problems leave the boot inactive.
  static Boot Start(const std::string& data_dir, const std::string& version, const std::string& exe);

  bool Active() const { return pending_.has_value() && !done_; }
  int64_t Attempts() const { return pending_ ? pending_->attempts : 0; }
  std::string Target() const { return pending_ ? pending_->to_version : std::string(); }
  bool GaveUp() const { return Active() && Attempts() > 3; }
  // True when the start found a rollback to finish that swapped the program file: the process
  // runs the wrong version and must start the program file again.
  bool RestartNeeded() const { return restart_; }
  // A problem met while finishing an interrupted rollback (empty when none).
  const std::string& Problem() const { return problem_; }

  // Confirms the pending update or rollback; the postponed backups, once.
  std::vector<Deferred> Healthy();
  // Gives the pending update up: the previous program file and its catalogue are put back. The
  // flag asks the caller to start the program file again.
  base::Result<bool> Fail(const std::string& reason);
  // Runs on_expire on a thread of its own when neither Healthy nor Fail has been called within
  // limit: a new version that hangs before it confirms its start ends itself there, so that the
  // service manager starts it again and, after its third failed start, the previous version.
  void Watch(std::chrono::milliseconds limit, std::function<void()> on_expire);

 private:
  struct WatchState;
  void Settle();
  std::string data_dir_, version_, exe_;
  std::optional<Pending> pending_;
  std::shared_ptr<WatchState> watch_;
  bool done_ = false;
  bool restart_ = false;
  std::string problem_;
};

// Carries out the steps of a rollback that a record names (idempotent, so that an interrupted one
// is finished by running it again): the program file of the version rolled back to takes the
// place of exe unless the running version already is that one (restart set then), the catalogue
// is kept as before_rollback and the snapshot put back. The record is saved before each step that
// cannot be undone.
base::Status RollBackSteps(const std::string& data_dir, Pending& p, const std::string& running_version,
                           const std::string& source_exe, bool* restart);

}  // namespace brevane::update
