#pragma once
// Restore drills: a drill restores one backup run of a job into temporary databases on a sandbox
// server, checks the copies, drops them and records the outcome as a drill run. Drill runs copy
// the names of their drill, job and sandbox so that they outlive them. Plain values; the Store
// methods that read and write them are thread-safe like every Store operation.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/store/enums.h"
#include "internal/store/json.h"

namespace brevane::store {

// Values written into drill records. The records keep them as text (ToString gives it); a text
// that names no value reads as kUnknown of the enumeration's table through ParseOr.
enum class DrillOutcome { kRunning, kPassed, kFailed, kCanceled };
template <>
struct EnumTraits<DrillOutcome> {
  static constexpr std::array<std::pair<DrillOutcome, std::string_view>, 4> kTable{{
      {DrillOutcome::kRunning, "running"},
      {DrillOutcome::kPassed, "passed"},
      {DrillOutcome::kFailed, "failed"},
      {DrillOutcome::kCanceled, "canceled"},
  }};
  static constexpr DrillOutcome kUnknown = DrillOutcome::kFailed;
};

enum class CheckKind { kRestore, kRTO, kTables, kRows, kSQL, kCleanup, kIntegrity };
template <>
struct EnumTraits<CheckKind> {
  static constexpr std::array<std::pair<CheckKind, std::string_view>, 7> kTable{{
      {CheckKind::kRestore, "restore"},
      {CheckKind::kRTO, "rto"},
      {CheckKind::kTables, "tables"},
      {CheckKind::kRows, "rows"},
      {CheckKind::kSQL, "sql"},
      {CheckKind::kCleanup, "cleanup"},
      {CheckKind::kIntegrity, "integrity"},
  }};
  static constexpr CheckKind kUnknown = CheckKind::kRestore;
};

enum class CheckStatus { kOk, kWarning, kFailed };
template <>
struct EnumTraits<CheckStatus> {
  static constexpr std::array<std::pair<CheckStatus, std::string_view>, 3> kTable{{
      {CheckStatus::kOk, "ok"},
      {CheckStatus::kWarning, "warning"},
      {CheckStatus::kFailed, "failed"},
  }};
  static constexpr CheckStatus kUnknown = CheckStatus::kFailed;
};

// Row counts of a drill: exact (empty text) or the engine's estimates.
enum class RowCountMode { kExact, kEstimate };
template <>
struct EnumTraits<RowCountMode> {
  static constexpr std::array<std::pair<RowCountMode, std::string_view>, 2> kTable{{
      {RowCountMode::kExact, ""},
      {RowCountMode::kEstimate, "estimate"},
  }};
  static constexpr RowCountMode kUnknown = RowCountMode::kExact;
};

// An SQL assertion run on the temporary copies: it passes when the first column of the first row
// is true (not NULL, not blank, not "false" in any case, not a number equal to 0).
struct DrillAssertion {
  std::string name;
  std::string database;  // a database of the drill, or empty
  std::string sql;       // one SELECT (or WITH ... SELECT) query
};
void to_json(Json& j, const DrillAssertion& a);
void from_json(const Json& j, DrillAssertion& a);

struct DrillOptions {
  int threads = 0;          // restore threads, 0 for none
  bool no_binlog = false;   // keep the restore out of the sandbox's binary log
  int max_rto_minutes = 0;  // longest restore time allowed, 0 means no limit
  std::string row_counts;   // RowCountMode: empty (exact) or "estimate"
};
void to_json(Json& j, const DrillOptions& o);
void from_json(const Json& j, DrillOptions& o);

// One drill definition (table drills). The store checks nothing of its content: the web API
// validates a drill before storing it.
struct Drill {
  int64_t id = 0;
  int64_t job_id = 0;
  std::string job_name;  // read only: the job's current name, empty when gone
  std::string name;
  int64_t target_server_id = 0;    // the sandbox server
  std::string target_server_name;  // read only: the sandbox's current name, empty when gone
  std::string schedule;            // cron; empty runs the drill only by hand
  bool enabled = false;
  std::vector<std::string> databases;  // empty means every database in the backup
  std::vector<DrillAssertion> assertions;
  DrillOptions options;
  bool notify_success = false;
  bool notify_failure = false;
  TimePoint created_at{};
  TimePoint updated_at{};
};
void to_json(Json& j, const Drill& d);
void from_json(const Json& j, Drill& d);

// A database restored by a drill run and what the checks found in its copy.
struct DrillDB {
  std::string name;  // the database's name in the backup
  std::string temp;  // its temporary copy on the sandbox
  int tables = 0;
  int64_t rows = 0;
};
void to_json(Json& j, const DrillDB& d);
void from_json(const Json& j, DrillDB& d);

struct DrillTableRow {
  std::string table;
  int64_t expected = 0;  // rows in the backup
  int64_t actual = 0;    // rows in the copy, -1 when the table is missing
};
void to_json(Json& j, const DrillTableRow& r);
void from_json(const Json& j, DrillTableRow& r);

// One check result of a drill run; empty optional texts and lists are left out of JSON.
struct DrillCheck {
  std::string kind;  // CheckKind
  std::string database;
  std::string name;
  std::string status;  // CheckStatus
  std::string expected;
  std::string actual;
  std::string message;
  std::vector<DrillTableRow> tables;
};
void to_json(Json& j, const DrillCheck& c);
void from_json(const Json& j, DrillCheck& c);

// One drill run (table drill_runs). Its id is also the id of its task and names its task log.
struct DrillRun {
  int64_t id = 0;
  std::optional<int64_t> drill_id;  // absent once the drill is deleted
  std::string drill_name;
  std::optional<int64_t> job_id;
  std::string job_name;
  std::optional<int64_t> run_id;  // the backup run restored
  std::string run_dir;
  std::optional<int64_t> target_server_id;
  std::string target_server_name;
  std::string status;        // DrillOutcome
  std::string trigger;       // "schedule" or "manual"
  std::string triggered_by;  // "scheduler" or the user name
  TimePoint started_at{};
  std::optional<TimePoint> finished_at;  // absent while running
  int64_t restore_ms = 0;
  int64_t check_ms = 0;
  std::vector<DrillDB> databases;
  std::vector<DrillCheck> checks;  // in the order they ran
  std::string summary;
  std::string error;
  std::vector<std::string> leftover;  // temporary databases that may still exist on the sandbox
};
void to_json(Json& j, const DrillRun& r);

// The filter of ListDrillRuns: an id of 0 or less does not filter.
struct DrillRunFilter {
  int64_t drill_id = 0;
  int64_t job_id = 0;
  int64_t run_id = 0;
  int limit = 0;  // 1 to 500, otherwise 50
  int64_t offset = 0;
};

// One page of drill runs, newest first, with the count of all runs that match the filter.
struct DrillRunPage {
  std::vector<DrillRun> items;
  int64_t total = 0;
};

}  // namespace brevane::store
