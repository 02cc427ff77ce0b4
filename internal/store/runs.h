#pragma once
// Backup runs and their stored copies. Plain values; copy them freely between threads (the Store
// serialises every read and write).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "internal/store/enums.h"
#include "internal/store/json.h"

namespace brevane::store {

enum class RunStatus { kQueued, kRunning, kSuccess, kPartial, kFailed, kCanceled, kDeleted };
template <>
struct EnumTraits<RunStatus> {
  static constexpr std::array<std::pair<RunStatus, std::string_view>, 7> kTable{{
      {RunStatus::kQueued, "queued"},
      {RunStatus::kRunning, "running"},
      {RunStatus::kSuccess, "success"},
      {RunStatus::kPartial, "partial"},
      {RunStatus::kFailed, "failed"},
      {RunStatus::kCanceled, "canceled"},
      {RunStatus::kDeleted, "deleted"},
  }};
  // A status this program does not know counts as neither good nor unfinished.
  static constexpr RunStatus kUnknown = RunStatus::kFailed;
};
BRV_STORE_ENUM_JSON(RunStatus)

// Finished: neither queued nor running.
constexpr bool IsFinished(RunStatus s) { return s != RunStatus::kQueued && s != RunStatus::kRunning; }
// Good: the backup is stored (on every target or on some).
constexpr bool IsGood(RunStatus s) { return s == RunStatus::kSuccess || s == RunStatus::kPartial; }

enum class RunType { kFull, kIncremental, kDifferential };
template <>
struct EnumTraits<RunType> {
  static constexpr std::array<std::pair<RunType, std::string_view>, 3> kTable{{
      {RunType::kFull, "full"},
      {RunType::kIncremental, "incremental"},
      {RunType::kDifferential, "differential"},
  }};
  static constexpr RunType kUnknown = RunType::kFull;
};
BRV_STORE_ENUM_JSON(RunType)

enum class RunTrigger { kSchedule, kManual, kImport };
template <>
struct EnumTraits<RunTrigger> {
  static constexpr std::array<std::pair<RunTrigger, std::string_view>, 3> kTable{{
      {RunTrigger::kSchedule, "schedule"},
      {RunTrigger::kManual, "manual"},
      {RunTrigger::kImport, "import"},
  }};
  static constexpr RunTrigger kUnknown = RunTrigger::kManual;
};
BRV_STORE_ENUM_JSON(RunTrigger)

// Outcome of a verification; kNone (empty text) means never verified.
enum class VerifyOutcome { kNone, kRunning, kOk, kFailed };
template <>
struct EnumTraits<VerifyOutcome> {
  static constexpr std::array<std::pair<VerifyOutcome, std::string_view>, 4> kTable{{
      {VerifyOutcome::kNone, ""},
      {VerifyOutcome::kRunning, "running"},
      {VerifyOutcome::kOk, "ok"},
      {VerifyOutcome::kFailed, "failed"},
  }};
  static constexpr VerifyOutcome kUnknown = VerifyOutcome::kNone;
};
BRV_STORE_ENUM_JSON(VerifyOutcome)

// State of a stored copy: written while "uploading", then "ok" or "failed". A copy whose folder
// must go but could not be removed (a deletion or a failed upload's clean-up that the storage did
// not carry out) is "removing": never restorable, and its record stays, so that housekeeping can
// try again, until the folder is gone. An older program reads the text as "failed".
enum class LocationStatus { kUploading, kOk, kFailed, kRemoving };
template <>
struct EnumTraits<LocationStatus> {
  static constexpr std::array<std::pair<LocationStatus, std::string_view>, 4> kTable{{
      {LocationStatus::kUploading, "uploading"},
      {LocationStatus::kOk, "ok"},
      {LocationStatus::kFailed, "failed"},
      {LocationStatus::kRemoving, "removing"},
  }};
  static constexpr LocationStatus kUnknown = LocationStatus::kFailed;
};
BRV_STORE_ENUM_JSON(LocationStatus)

// One file of a backup, as stored (with its compression and encryption endings).
struct BackupFile {
  std::string name;
  int64_t size = 0;  // stored bytes
  std::string sha256;
  std::string kind;      // FileKind
  std::string database;  // omitted from JSON when empty
  int64_t raw_size = 0;  // bytes before compression and encryption; omitted from JSON when 0
  bool operator==(const BackupFile&) const = default;
};
void to_json(Json& j, const BackupFile& f);
void from_json(const Json& j, BackupFile& f);

// One database of a backup.
struct DBEntry {
  std::string name;
  std::string charset;
  std::string collation;
  int64_t size_bytes = 0;
  std::string file;  // omitted from JSON when empty
  int tables = 0;
  std::string binlog_file;  // omitted when empty
  int64_t binlog_pos = 0;   // omitted when 0
  int64_t rows = 0;         // omitted when 0
  bool operator==(const DBEntry&) const = default;
};
void to_json(Json& j, const DBEntry& d);
void from_json(const Json& j, DBEntry& d);

// Row counts of a backup: database → table → rows.
using TableStats = std::map<std::string, std::map<std::string, int64_t>>;

// Facts an engine reported about a backup; values are any JSON.
using RunMeta = std::map<std::string, Json>;

// One stored copy of a run on one storage.
struct RunLocation {
  int64_t id = 0;
  int64_t run_id = 0;
  std::optional<int64_t> storage_id;
  std::string storage_name;
  std::string storage_type;
  std::string path;
  EnumField<LocationStatus> status = LocationStatus::kUploading;
  std::string error;
  int64_t size_bytes = 0;
  TimePoint created_at;
  TimePoint updated_at;
};
void to_json(Json& j, const RunLocation& l);
void from_json(const Json& j, RunLocation& l);

// One backup run with its stored copies (in the order of their ids).
struct Run {
  int64_t id = 0;
  std::string uuid;
  std::optional<int64_t> job_id;
  std::string job_name;
  std::string job_uuid;
  std::string job_slug;
  std::optional<int64_t> server_id;
  std::string server_name;
  std::string method;  // MethodID
  EnumField<RunType> type = RunType::kFull;
  std::optional<int64_t> parent_id;
  std::optional<int64_t> base_id;
  std::string parent_uuid;
  std::string base_uuid;
  EnumField<RunStatus> status = RunStatus::kQueued;
  EnumField<RunTrigger> trigger = RunTrigger::kManual;
  std::string triggered_by;
  TimePoint started_at;  // the zero time becomes the current time on insert
  std::optional<TimePoint> finished_at;
  int64_t size_bytes = 0;
  int64_t raw_bytes = 0;
  std::vector<BackupFile> files;
  std::vector<DBEntry> databases;
  RunMeta meta;
  std::string error;
  std::string compression;
  bool encrypted = false;
  std::string passphrase;  // sealed in the catalogue; never in JSON
  std::string dir_name;
  EnumField<VerifyOutcome> verify_status = VerifyOutcome::kNone;
  std::optional<TimePoint> verified_at;
  std::string verify_msg;
  std::string drill_status;  // DrillOutcome of the latest drill: "passed", "failed" or empty
  std::optional<TimePoint> drilled_at;
  std::string drill_msg;
  std::vector<RunLocation> locations;
  bool has_passphrase = false;  // filled when read

  // The run's folder relative to a storage's root; also the path of its copies.
  std::string RelDir() const { return job_slug + "/" + dir_name; }
};
// The JSON form shows has_passphrase and never the passphrase; reading JSON never takes one.
void to_json(Json& j, const Run& r);
void from_json(const Json& j, Run& r);
// Appends the text of Json(r).dump() as the web layer writes it (invalid UTF-8 replaced), byte for
// byte, without building the JSON value first: the run list writes pages of these.
void AppendJSON(std::string& out, const Run& r);

// The filter of ListRuns.
struct RunFilter {
  int64_t job_id = 0;  // 0 or less: every job
  std::string status;  // a RunStatus text matched exactly; empty: any
  std::string method;  // empty: any
  std::string search;  // matched anywhere in job name, server name, uuid, folder name
  TimePoint since;     // the zero time: no lower bound
  int limit = 0;       // 1..1000, anything else means 50
  int64_t offset = 0;
  bool only_live = false;  // leave out "deleted" runs
  // Filters of the run list's page, each matched after those above and left out when unset.
  int64_t server_id = 0;   // 0 or less: every server
  int64_t storage_id = 0;  // 0 or less: any storage; else the runs with a copy on that storage
  std::string type;        // a RunType text matched exactly; empty: any
  TimePoint until;         // the zero time: no upper bound; else runs started before it
};

// One page of runs and the number of all runs that match the filter.
struct RunPage {
  std::vector<Run> items;
  int64_t total = 0;
};

// What a run's page shows of each run of its chain: the run's id, type, folder name and status as
// stored.
struct RunLink {
  int64_t id = 0;
  std::string type;
  std::string dir_name;
  std::string status;
};

// A parameter of the shared run query.
using RunQueryArg = std::variant<int64_t, std::string>;

}  // namespace brevane::store
