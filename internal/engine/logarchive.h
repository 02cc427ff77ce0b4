#pragma once
// Continuous log archiving and point-in-time recovery: the optional engine interface LogArchiver,
// the per-job receiver LogStream, the recovery check LogCheck, the records that pass between them
// and the task runner, and the rules every engine shares (target normalisation and wording, the
// archive lag, whether the file being received is complete, the consistency time of a backup, meta
// numbers, the coverage error).
//
// The records' fields carry empty initialisers so that callers may name only the fields they set.
//
// Threads: the records are plain values. A LogStream is used by the archiver's session thread,
// its uploader and recovery tasks at once and locks its own state; a LogCheck belongs to one
// recovery task. The LogHost callbacks may be called from any thread. WakeQueue is thread-safe.
// The free functions are pure and safe from any thread.

#include <any>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/timeutil.h"
#include "internal/engine/env.h"
#include "internal/store/jobs.h"
#include "internal/store/logfiles.h"
#include "internal/store/runs.h"
#include "internal/store/servers.h"

namespace brevane::store {
class Store;
}
namespace brevane::tasklog {
class Logger;
}

namespace brevane::engine {

class Tools;

// Engine facts kept with a run or an archived log file: any JSON value under a name.
using Meta = store::RunMeta;

// ArchiverState values.
inline constexpr std::string_view kArchiverStreaming = "streaming";
inline constexpr std::string_view kArchiverRetrying = "retrying";
inline constexpr std::string_view kArchiverStopped = "stopped";

// PITRTargetType values.
inline constexpr std::string_view kTargetLatest = "latest";
inline constexpr std::string_view kTargetTime = "time";
inline constexpr std::string_view kTargetGTID = "gtid";
inline constexpr std::string_view kTargetPosition = "position";
inline constexpr std::string_view kTargetLSN = "lsn";
inline constexpr std::string_view kTargetMark = "mark";
inline constexpr std::string_view kTargetName = "name";

// "has not been archived": a planner wraps it when the log in which a backup ends is missing.
const base::Error& ErrNotArchived();
// "no new data although the server kept writing — reconnecting": a log stream ends its session
// with it when the server is ahead but nothing new arrives.
const base::Error& ErrNoNewData();

// The wording and abilities of an engine's logs.
struct LogInfo {
  std::string name{};                  // what the log is called ("binlog", "WAL")
  std::string file{};                  // one file ("binlog", "WAL segment")
  std::string files{};                 // plural ("binlogs")
  std::string prefix{};                // of the archiver's staging folder and log file ("binlog", "wal")
  std::vector<std::string> targets{};  // the accepted PITRTargetType values, in the order offered
  std::string close{};                 // the statement that closes the current log ("FLUSH BINARY LOGS")
  bool recovery = false;               // the engine's restore applies the logs itself
  bool operator==(const LogInfo&) const = default;
};
void to_json(nlohmann::ordered_json& j, const LogInfo& i);
void from_json(const nlohmann::ordered_json& j, LogInfo& i);

// The live status of one job's log archiver, kept by the runner and edited by the stream.
struct LogStatus {
  int64_t job_id = 0;
  std::string job_name{};
  std::string server_name{};
  std::string log{};    // the engine's log name (name of LogInfo)
  std::string state{};  // ArchiverState
  std::string error{};  // empty when healthy
  std::optional<base::TimePoint> error_at{};
  std::optional<base::TimePoint> next_try{};
  std::optional<base::TimePoint> since{};  // when the current session started streaming
  int64_t restarts = 0;
  std::string current_file{};  // the log file being received
  int64_t received_bytes = 0;
  std::optional<base::TimePoint> received_at{};
  std::string server_position{};
  std::optional<base::TimePoint> checked_at{};  // when the server position was last read
  int64_t lag_bytes = 0;
  int64_t lag_seconds = 0;
  int64_t pending_files = 0;  // received files waiting for upload
  int64_t pending_bytes = 0;
  std::string upload_error{};
  std::string last_archived{};
  std::optional<base::TimePoint> archived_at{};
  std::optional<base::TimePoint> archived_until{};
  std::optional<base::TimePoint> rotated_at{};
  base::TimePoint started_at{};
  std::optional<base::TimePoint> caught_up_at{};
  std::optional<base::TimePoint> pending_since{};
  int64_t archive_lag_seconds = 0;  // worked out from ArchiveLagAt when the status is read
  std::string slot{};               // PostgreSQL; left out of JSON when empty
  int64_t slot_retained_bytes = 0;  // left out of JSON when 0
  // A break in the archive that recovery cannot cross (logs the server dropped before they were
  // archived), in words; empty while the archive is whole. It lasts until a base backup that started
  // after it has succeeded. Both are left out of JSON while gap is empty.
  std::string gap{};
  std::optional<base::TimePoint> gap_at{};  // when the break was found

  // How far the archive is behind at now: zero while streaming with no byte lag and a server check
  // less than two minutes old, else the time since the later of started_at and caught_up_at; at
  // least the age of pending_since while files wait for upload; never negative.
  std::chrono::nanoseconds ArchiveLagAt(base::TimePoint now) const;
  // Whether the file name being received held everything the server had written when last checked:
  // streaming, no byte lag, current_file == name, a check time set and, when max_age is above 0,
  // younger than max_age at now.
  bool Level(std::string_view name, std::chrono::nanoseconds max_age,
             base::TimePoint now = std::chrono::system_clock::now()) const;
};
void to_json(nlohmann::ordered_json& j, const LogStatus& s);
void from_json(const nlohmann::ordered_json& j, LogStatus& s);

// The log file being received. Zero times mean no event yet.
struct LogCurrent {
  std::string name{};  // empty when none
  int64_t size = 0;    // bytes received
  bool events = false;
  base::TimePoint first{};
  base::TimePoint last{};
  Meta meta{};
  LogStatus status{};  // the archiver's status at that moment
};

// A received file sealed for archiving.
struct LogFileInfo {
  std::string name{};  // the archived file name; empty means the name Seal was given
  int64_t seq = 0;
  base::TimePoint first{};
  base::TimePoint last{};
  int64_t size = 0;   // leading bytes of the local file that are archived; the rest is dropped
  bool skip = false;  // nothing worth storing: the runner deletes the file without storing it
  Meta meta{};        // stored with the archived file
};

// A copy of the partial file being received, made for a recovery.
struct LogSnapshot {
  std::string name{};
  int64_t size = 0;
  base::TimePoint last{};
  bool caught_up = false;  // the stream had everything the server had when last checked
  base::TimePoint checked_at{};
  Meta meta{};
};

// A recovery target. Which fields a type uses: "time" time; "gtid" gtid; "position" file and pos;
// "lsn" lsn; "mark" and "name" name; "latest" none.
struct PITRTarget {
  std::string type{};  // PITRTargetType
  std::optional<base::TimePoint> time{};
  std::string file{};
  int64_t pos = 0;
  std::string gtid{};
  std::string lsn{};
  std::string name{};
  bool operator==(const PITRTarget&) const = default;

  // The target in words for logs and messages, times as "2006-01-02 15:04:05" in zone.
  std::string Describe(const base::Zone& zone) const;
};
// Every key but "type" is left out when empty (zero).
void to_json(nlohmann::ordered_json& j, const PITRTarget& t);
void from_json(const nlohmann::ordered_json& j, PITRTarget& t);

// The backup a recovery starts from.
struct LogBase {
  store::Run run{};
  std::string from{};  // the start position in words
  base::TimePoint consistent_at{};
  std::any state{};  // the engine's own, opaque to the runner
};

// The input of Plan.
struct PlanInput {
  LogBase base{};
  std::vector<store::LogFile> files{};  // archived files with an "ok" copy, by ascending id
  LogCurrent current{};                 // the file being received when the job's archiver runs; else empty
  PITRTarget target{};
  brevane::base::Zone loc{};  // for messages
};

// The chosen recovery.
struct LogPlan {
  PITRTarget target{};
  LogBase base{};
  std::vector<store::LogFile> files{};  // to fetch, in order
  std::string partial{};                // the file being received that must be included; empty if none
  brevane::base::TimePoint coverage{};  // the time the logs reach
  int64_t bytes = 0;                    // size to fetch
  std::vector<std::string> warnings{};
  // Why a recovery to the latest point would stop short: later archived, pending or received logs
  // that the chain cannot reach, or a chain that ends in a file that was never closed. Each is
  // also one of the warnings. Empty when the logs are whole.
  std::vector<std::string> gaps{};
  std::any state{};

  // The catalogue ids of files, in their order.
  std::vector<int64_t> FileIDs() const;
};

// A fetched log.
struct LocalLog {
  std::string name{};
  std::string path{};                    // the local file
  std::optional<store::LogFile> file{};  // absent for the partial file being received
};

// Logs checked and ready to apply.
struct Replay {
  LogPlan plan{};
  std::vector<LocalLog> files{};  // in apply order
  std::string stop{};             // the stop point in words
  std::any state{};
};

// The request for Replay of LogArchiver.
struct ReplaySpec {
  store::Run run{};        // the restored base run
  store::Server target{};  // the server the logs are applied to
  std::vector<store::DBEntry> databases{};
  std::map<std::string, std::string> rename{};  // source → target; blank keeps the name
  bool no_binlog = false;
  // Switches the target to fast writes and returns the undo; empty when fast mode is off.
  std::function<std::function<void()>()> fast_mode;
  std::function<void(int64_t)> progress;  // bytes applied (adds to the task's counter)
  std::function<void(int64_t)> estimate;  // total bytes to apply
};

// A one-slot wake-up queue: Post never blocks and drops the wake-up when one is already waiting;
// Take and Wait consume it. Thread-safe.
class WakeQueue {
 public:
  WakeQueue() = default;
  WakeQueue(const WakeQueue&) = delete;
  WakeQueue& operator=(const WakeQueue&) = delete;

  // True when the wake-up was added, false when one was already waiting.
  bool Post();
  // Consumes a waiting wake-up; false when there was none.
  bool Take();
  // Waits until a wake-up is waiting (and consumes it), ctx ends or timeout passes; true when one
  // was consumed. A null ctx never ends.
  bool Wait(const base::ContextPtr& ctx, std::chrono::nanoseconds timeout);
  bool Pending() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;
};

// What the task runner gives an engine's log stream. The pointers are non-owning and outlive the
// stream; the callbacks may be called from any thread.
struct LogHost {
  int64_t job_id = 0;
  std::string job_uuid{};          // archived logs are keyed by it
  std::string dir{};               // the job's staging folder for received logs
  tasklog::Logger* log = nullptr;  // the archiver's own task log
  Tools* tools = nullptr;
  brevane::store::Store* store = nullptr;
  base::Zone location{};  // the settings' time zone
  // Applies the change to the archiver's live status under the archiver's lock.
  std::function<void(const std::function<void(LogStatus&)>&)> update;
  // A copy of the live status with archive_lag_seconds worked out now.
  std::function<LogStatus()> status;
  // Wakes the runner's uploader at once (dropped when a wake-up already waits); never blocks.
  std::function<void()> kick;
  // Reports a break in the archive: what is missing, in words ("binlogs x → y are missing (purged
  // on the server before they were archived)"). The runner keeps it in the status (gap, gap_at),
  // notifies once and clears it when a later base backup covers the archive again. Null in hosts
  // that do not track it.
  std::function<void(const std::string&)> gap;
  // The pacing of a live stream (the binlog and WAL streams): how often the receiver is checked,
  // how long its received end may stand still while the server is ahead before the session ends,
  // and how long one minute of the job's rotation interval lasts. The defaults are the operating
  // values; tests shorten them so that they wait seconds, not minutes.
  std::chrono::milliseconds check_every{5000};
  std::chrono::milliseconds stall_limit{180000};
  std::chrono::milliseconds rotate_minute{60000};
};

// One job's live log receiver, made by NewStream. Session runs on the archiver's thread while the
// uploader and recovery tasks call the other operations; implementations lock their own state.
class LogStream {
 public:
  virtual ~LogStream() = default;
  LogStream() = default;
  LogStream(const LogStream&) = delete;
  LogStream& operator=(const LogStream&) = delete;

  // The file (as listed by Closed) was stored on every target or skipped: forget it and delete
  // the local copy unless the engine still needs it to resume.
  virtual void Archived(const std::string& name) = 0;
  // Names relative to the host's dir ("/" as separator) of complete files to store, in order.
  virtual std::vector<std::string> Closed() = 0;
  // The file being received, with the archiver's status.
  virtual LogCurrent Current() = 0;
  // Archiving of the job stops for good: give back what the stream holds on the server.
  virtual void Release(const base::ContextPtr& ctx, const store::Server& server, tasklog::Logger& log) = 0;
  // Checks a closed file before it is stored and describes it.
  virtual base::Result<LogFileInfo> Seal(const base::ContextPtr& ctx, const store::Job& job,
                                         const std::string& name) = 0;
  // Receives logs into the host's dir until ctx ends (no error) or something fails (that error);
  // every wake-up on rotate closes the current log at once.
  virtual base::Status Session(const base::ContextPtr& ctx, const store::Job& job,
                               const store::Server& server, WakeQueue& rotate) = 0;
  // Copies the file being received to path (creating its folder) for a recovery.
  virtual base::Result<LogSnapshot> Snapshot(const std::string& path) = 0;
};

// The check of a plan's fetched files, used by one recovery task.
class LogCheck {
 public:
  virtual ~LogCheck() = default;
  LogCheck() = default;
  LogCheck(const LogCheck&) = delete;
  LogCheck& operator=(const LogCheck&) = delete;

  // Checks one fetched file, in plan order; true when the stop point was found and later files
  // are not needed. The partial file being received comes last, without its LogFile.
  virtual base::Result<bool> Add(const LocalLog& log) = 0;
  // The logs ready to apply, with the stop point in words.
  virtual base::Result<Replay> Finish() = 0;
};

// Optional engine interface: continuous log archiving and point-in-time recovery. Found on a driver
// with As<LogArchiver>. Stateless like the driver itself.
class LogArchiver {
 public:
  virtual ~LogArchiver() = default;

  // Whether run can start a recovery to target, and from where.
  virtual base::Result<LogBase> Base(const store::Run& run, const PITRTarget& target) const = 0;
  // Validates and normalises, in place, a target of the engine's own types (other than "latest"
  // and "time"); an unknown type gives "invalid recovery target type: %q".
  virtual base::Status CheckTarget(PITRTarget& target) const = 0;
  // Fixed wording.
  virtual engine::LogInfo LogInfo() const = 0;
  virtual std::unique_ptr<LogCheck> NewCheck(const Env& env, const LogPlan& plan) const = 0;
  // Called once when the runner starts the job's archiver; nothing runs until Session.
  virtual std::unique_ptr<LogStream> NewStream(const LogHost& host) const = 0;
  virtual base::Result<LogPlan> Plan(const PlanInput& input) const = 0;
  // Applies checked logs to a restored server (engines whose restore applies the logs itself
  // always fail).
  virtual base::Status Replay(const Env& env, const engine::Replay& replay, const ReplaySpec& spec) const = 0;
  // Whether Replay can apply these checked logs as spec asks, read from the fetched files alone,
  // so that a recovery that cannot be completed is refused before the base is restored. Engines
  // whose restore applies the logs itself have nothing to check.
  virtual base::Status CheckReplay(const engine::Replay& replay, const ReplaySpec& spec) const {
    (void)replay;
    (void)spec;
    return base::Ok();
  }
};

// Checks target against the archiver's engine and normalises it in place: a type the engine does
// not list gives "invalid recovery target type: %q"; "time" needs a time ("no recovery time
// selected") no more than 60 seconds after now ("the recovery time is in the future") and keeps
// only type and time; "latest" keeps only its type; every other type goes to CheckTarget.
base::Status NormalizeTarget(const LogArchiver& archiver, PITRTarget& target,
                             base::TimePoint now = std::chrono::system_clock::now());

// The time a backup's data is consistent at: its meta "consistent_at" (Unix seconds) when above 0,
// else its finish time, else its start time.
base::TimePoint ConsistentAt(const store::Run& run);

// The integer under key: integers as they are, real numbers truncated toward zero, texts parsed as
// base-10 integers; absent for anything else, a text that does not parse or a value out of range.
std::optional<int64_t> MetaInt(const Meta& meta, std::string_view key);

// "<files> are only archived up to <time> — pick an earlier time, close the current <file> now and
// wait for the upload, or choose 'Latest'", with the time as "2006-01-02 15:04:05" in zone.
base::Error CoverageError(base::TimePoint reached, const base::Zone& zone, const engine::LogInfo& info);

}  // namespace brevane::engine
