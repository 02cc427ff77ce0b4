#pragma once
// Archived log files: one record per closed transaction-log file of a job with continuous log
// archiving (MySQL binary logs, PostgreSQL WAL segments, SQL Server log backups), with one location
// per storage that received it. Records are keyed by the job's UUID so that a job's archive stays
// readable after the job row is gone. Plain values; the Store methods that read and write them are
// thread-safe like every Store operation.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "internal/store/json.h"

namespace brevane::store {

// One storage that received an archived log file.
struct LogLocation {
  int64_t id = 0;
  int64_t binlog_id = 0;              // the LogFile; deleting the file's row deletes its locations
  std::optional<int64_t> storage_id;  // absent once the storage is deleted (the row goes with it)
  std::string storage_name;
  std::string storage_type;  // StorageKind, copied
  std::string status;        // LocationStatus: the archiver writes "ok" or "failed"
  std::string error;
  TimePoint updated_at{};
};
void to_json(Json& j, const LogLocation& l);

// One archived log file.
struct LogFile {
  int64_t id = 0;  // ids grow in archiving order
  std::optional<int64_t> job_id;
  std::string job_uuid;
  std::string job_name;
  std::optional<int64_t> server_id;
  std::string server_name;
  std::string file_name;  // the file's name in the database server's log
  int64_t seq = 0;
  // Times of the file's first and last events; the zero time (the epoch) means unknown, is
  // stored as 0 and left out of JSON.
  TimePoint first_ts{};
  TimePoint last_ts{};
  int64_t size_bytes = 0;    // as the server wrote it
  int64_t stored_bytes = 0;  // after compression and encryption
  std::string sha256;        // of the stored file
  std::string raw_sha256;    // of the file as the server wrote it
  std::string compression;   // CompressionKind
  bool encrypted = false;
  std::string passphrase;  // sealed in the catalogue, never in JSON
  std::string path;        // relative to a storage's root, the same on every storage
  TimePoint created_at{};
  std::vector<LogLocation> locations;  // in id order; never absent when read
  std::map<std::string, Json> meta;    // facts of the engine's log stream; left out of JSON when empty

  // The first location on the storage whose status is "ok".
  std::optional<LogLocation> OKOn(int64_t storage_id) const;
};
void to_json(Json& j, const LogFile& f);

// A summary of one job's archive.
struct LogStats {
  int files = 0;
  int64_t raw_bytes = 0;
  int64_t stored_bytes = 0;
  std::optional<TimePoint> first;  // the earliest non-zero first-event time
  std::optional<TimePoint> last;   // the latest non-zero last-event time
};
void to_json(Json& j, const LogStats& s);

// One page of a job's archive, newest first, with the count of all the job's files.
struct LogPage {
  std::vector<LogFile> items;
  int64_t total = 0;
};

// A value bound to a placeholder of a log-file query.
using LogQueryArg = std::variant<int64_t, std::string>;

}  // namespace brevane::store
