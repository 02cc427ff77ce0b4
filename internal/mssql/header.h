#pragma once
// Backup headers and log sequence numbers: the header of one backup set (Header, stored as JSON in
// a native run's metadata under "mssql" and as the metadata of an archived log backup), read from
// RESTORE HEADERONLY or msdb's backup history; the logical files of a backup (RESTORE
// FILELISTONLY); the marked transactions of a log range; and LSNs as decimal texts of up to 25
// digits, compared as numbers.
//
// Threads: pure values and functions; the readers use the pool's own locking.

#include <chrono>
#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/mssql/conn.h"
#include "internal/store/runs.h"

namespace brevane::mssql {

using TimePoint = std::chrono::system_clock::time_point;

// A marked transaction of a log backup.
struct Mark {
  std::string name{};
  std::string lsn{};
  TimePoint time{};
  bool operator==(const Mark&) const = default;
};

// One backup set.
struct Header {
  std::string database{};
  std::string type{};  // "full", "differential" or "log"
  std::string first_lsn{};
  std::string last_lsn{};
  std::string checkpoint_lsn{};
  std::string database_backup_lsn{};
  std::string differential_base_lsn{};
  std::string differential_base_guid{};
  std::string backup_set_guid{};
  std::string family_guid{};
  // The recovery path the backup ends on (RESTORE HEADERONLY's RecoveryForkID): a restore that
  // brings the database online starts a new one, and log backups chain only within one path.
  std::string recovery_fork_id{};
  std::string recovery_model{};  // "FULL", "BULK-LOGGED" or "SIMPLE"
  bool copy_only = false;
  bool checksums = false;
  bool bulk_logged = false;
  bool damaged = false;
  TimePoint start{};
  TimePoint finish{};
  int64_t size = 0;
  int64_t compressed_size = 0;
  std::vector<Mark> marks{};
  // Log backups: whether msdb's marks of the backup's range were read (nullopt when not recorded,
  // as in files archived before this was kept), and the server's offset from UTC (local time minus
  // UTC, in minutes) read in the pass that took the backup, for the STOPAT times of older servers.
  std::optional<bool> marks_read{};
  std::optional<int> utc_offset_minutes{};
  bool operator==(const Header&) const = default;

  // The recovery model allows log backups ("FULL" or "BULK-LOGGED").
  bool PITR() const;
};
void to_json(nlohmann::ordered_json& j, const Mark& m);
void from_json(const nlohmann::ordered_json& j, Mark& m);
void to_json(nlohmann::ordered_json& j, const Header& h);
void from_json(const nlohmann::ordered_json& j, Header& h);

// One logical file of a backup.
struct FileListEntry {
  std::string logical{};
  std::string physical{};
  std::string type{};  // "D" data, "L" log, …
  int64_t file_id = 0;
};

// The header of the backup file at path (as SQL Server sees it) from RESTORE HEADERONLY; offset is
// the server's local time minus UTC.
base::Result<Header> ReadHeader(const base::ContextPtr& ctx, Pool& pool, std::string_view path,
                                std::chrono::minutes offset);
// The same header from msdb's backup history (the newest set written to that very path).
base::Result<Header> HistoryHeader(const base::ContextPtr& ctx, Pool& pool, std::string_view path,
                                   std::chrono::minutes offset);
// A log backup that msdb's history records, as the log chain's break names it.
struct LoggedElsewhere {
  std::string user{};    // who took it
  std::string device{};  // where it was written
  TimePoint finish{};
  std::string last_lsn{};
};
// The newest log backup of database whose log begins at LSN first, from msdb's history; nullopt
// when the history records none.
base::Result<std::optional<LoggedElsewhere>> LogBackupFrom(const base::ContextPtr& ctx, Pool& pool,
                                                           std::string_view database, std::string_view first,
                                                           std::chrono::minutes offset);
// ReadHeader, falling back to HistoryHeader; the error of ReadHeader when both fail.
base::Result<Header> ReadHeaderOrHistory(const base::ContextPtr& ctx, Pool& pool, std::string_view path,
                                         std::chrono::minutes offset);
// The marked transactions of a database from `from` (included) to `to` (excluded).
base::Result<std::vector<Mark>> Marks(const base::ContextPtr& ctx, Pool& pool, std::string_view database,
                                      std::string_view from, std::string_view to,
                                      std::chrono::minutes offset);
// The logical files of the backup at path.
base::Result<std::vector<FileListEntry>> FileList(const base::ContextPtr& ctx, Pool& pool,
                                                  std::string_view path);

// The "mssql" entry of a run's metadata; nullopt when absent or unreadable.
std::optional<std::map<std::string, Header>> HeadersOf(const store::RunMeta& meta);
// A log backup's metadata as a Header; nullopt unless it has a database and a last LSN.
std::optional<Header> LogHeader(const store::RunMeta& meta);
// The Header's JSON object as metadata.
store::RunMeta HeaderMeta(const Header& header);

// Numeric comparison of two decimal LSN texts: -1, 0 or 1.
int CompareLSN(std::string_view a, std::string_view b);
// An LSN typed by a user, decimal or in the three-part hexadecimal form, as a decimal LSN text.
base::Result<std::string> ParseLSN(std::string_view text);
// The text of a UNIQUEIDENTIFIER's 16 bytes in SQL Server's byte order (upper case, 8-4-4-4-12).
std::string GUIDText(std::span<const std::byte> bytes);

// ---- Reading result rows (shared by the header, file-list and history readers) ----

// One row's values under their column names in lower case.
class RowValues {
 public:
  RowValues(const Rows& rows, size_t row, std::chrono::minutes offset);
  std::string Text(std::string_view column) const;
  int64_t Int(std::string_view column) const;
  TimePoint Time(std::string_view column) const;  // UTC; zero when missing or zero

 private:
  std::map<std::string, const Value*, std::less<>> values_{};
  std::map<std::string, const Column*, std::less<>> columns_{};
  std::chrono::minutes offset_;
};
// The text of a value as the readers take it (GUIDs of UNIQUEIDENTIFIER columns in SQL Server's
// form, bytes as text, numbers and times in their printed form).
std::string ValueText(const Value& value, const Column& column);

}  // namespace brevane::mssql
