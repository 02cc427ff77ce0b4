#pragma once
// Backup jobs: what to back up, when, how and where to. Plain values; copy them freely between
// threads (the Store serialises every read and write).

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/store/enums.h"
#include "internal/store/json.h"

namespace brevane::store {

// Which databases of the server a job backs up.
enum class JobDBMode { kAll, kInclude, kExclude };
template <>
struct EnumTraits<JobDBMode> {
  static constexpr std::array<std::pair<JobDBMode, std::string_view>, 3> kTable{{
      {JobDBMode::kAll, "all"},
      {JobDBMode::kInclude, "include"},
      {JobDBMode::kExclude, "exclude"},
  }};
  static constexpr JobDBMode kUnknown = JobDBMode::kAll;
};
BRV_STORE_ENUM_JSON(JobDBMode)

// Which stored copies of a new backup are verified.
enum class JobVerifyMode { kOff, kOne, kAll };
template <>
struct EnumTraits<JobVerifyMode> {
  static constexpr std::array<std::pair<JobVerifyMode, std::string_view>, 3> kTable{{
      {JobVerifyMode::kOff, "off"},
      {JobVerifyMode::kOne, "one"},
      {JobVerifyMode::kAll, "all"},
  }};
  static constexpr JobVerifyMode kUnknown = JobVerifyMode::kOff;
};
BRV_STORE_ENUM_JSON(JobVerifyMode)

// A retention rule; 0 switches a part of the rule off.
struct Retention {
  int keep_last = 0;
  int keep_days = 0;
  int keep_daily = 0;
  int keep_weekly = 0;
  int keep_monthly = 0;

  // True when every part is off: retention then deletes nothing.
  bool IsZero() const {
    return keep_last == 0 && keep_days == 0 && keep_daily == 0 && keep_weekly == 0 && keep_monthly == 0;
  }
  bool operator==(const Retention&) const = default;
};
void to_json(Json& j, const Retention& r);
void from_json(const Json& j, Retention& r);

// Engine and runner options of a job, stored whole as one JSON object.
struct JobOptions {
  bool single_file = false;
  bool routines = false;
  bool triggers = false;
  bool events = false;
  bool include_users = false;
  bool record_binlog = false;
  std::string gtid_purged;
  int chunk_rows = 0;
  int long_query_guard = 0;
  std::string lock_mode;
  int ftwrl_wait_timeout = 0;
  bool slave_info = false;
  bool safe_slave_backup = false;
  bool low_priority = false;
  bool stream_upload = false;
  bool verify_after = false;  // the older switch; read through Verify
  std::string verify_mode;    // kept as written so that Verify can fall back; read through Verify
  std::string bwlimit;
  std::string extra_args;
  std::string pre_command;
  std::string post_command;
  bool binlog_archive = false;
  int binlog_rotate_minutes = 0;
  bool copy_only = false;
  std::string native_compression;
  bool verify_only = false;
  int max_age_hours = 0;

  // The verification mode in force: verify_mode when it names a mode, else "all" when the older
  // verify_after switch is on and "off" otherwise.
  JobVerifyMode Verify() const;
};
void to_json(Json& j, const JobOptions& o);
void from_json(const Json& j, JobOptions& o);

// One storage target of a job; the name and type are read from the storage row.
struct JobTarget {
  int64_t storage_id = 0;
  std::string storage_name;
  std::string storage_type;
  std::optional<Retention> retention;  // absent: the job's own rule applies
};
void to_json(Json& j, const JobTarget& t);
void from_json(const Json& j, JobTarget& t);

// One backup job with its targets in their stored order.
struct Job {
  int64_t id = 0;
  std::string uuid;
  std::string name;
  int64_t server_id = 0;
  std::string server_name;  // read only, from the server row
  std::string method;       // MethodID
  EnumField<JobDBMode> db_mode = JobDBMode::kAll;
  std::vector<std::string> databases;
  std::vector<std::string> exclude_tables;
  std::string schedule;
  std::string incr_schedule;
  std::string compression = "zstd";
  int compression_level = 0;
  bool encrypt = false;
  std::string passphrase;  // sealed in the catalogue; never in JSON
  int threads = 4;
  JobOptions options;
  Retention retention;
  std::vector<JobTarget> targets;
  bool enabled = true;
  bool notify_success = false;
  bool notify_failure = true;
  int timeout_minutes = 0;
  TimePoint created_at;
  TimePoint updated_at;
  bool has_passphrase = false;  // filled when read
};
// The JSON form shows has_passphrase and never the passphrase; reading JSON never takes one.
void to_json(Json& j, const Job& job);
void from_json(const Json& j, Job& job);
// The compact text of to_json's value appended to out, byte for byte, without building the value
// (the job list writes thousands); each follows its to_json member for member.
void AppendJSON(std::string& out, const Retention& r);
void AppendJSON(std::string& out, const JobOptions& o);
void AppendJSON(std::string& out, const Job& job);

// One page of the job list and how many jobs match its search.
struct JobPage {
  std::vector<Job> items;
  int64_t total = 0;
};

// The job list as read last, with the count of jobs_version it was read at: while no statement has
// changed a job, its targets or the names it shows, ListJobs answers a copy of it instead of
// reading and decoding every job again (a fleet's 10,000 jobs, each with JSON columns and a sealed
// passphrase, on every change of the runs).
struct JobListCache {
  std::mutex mu;
  int64_t version = 0;
  std::shared_ptr<const std::vector<Job>> jobs;
};

}  // namespace brevane::store
