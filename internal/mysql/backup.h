#pragma once
// Logical backups of MySQL and MariaDB servers: mysqldump (or mariadb-dump) streamed into the sink
// as one consistent file or one file per database, and mydumper into a work folder packed as one
// tar file; both with the binary-log position the data is consistent at, row counts per table and,
// on request, the accounts and grants. Also the start positions a backup run offers to binary-log
// archiving and point-in-time recovery.
//
// Threads: the functions keep no shared state and may run for several tasks at once. Inside one
// mysqldump backup the per-database dumps run on Parallel's workers; they share only the result's
// row counts, behind one lock.

#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/engine/engine.h"
#include "internal/engine/env.h"
#include "internal/store/runs.h"
#include "internal/store/servers.h"

namespace brevane::mysql {

// The result's entries of the dumped databases, with what the inspection knows of them.
std::vector<store::DBEntry> DumpEntries(const std::vector<dbconn::DBInfo>& databases);

// Removes a file (an option file holding a password) when it goes out of scope, so the secret
// does not wait for the removal of the task's work folder.
class RemoveOnExit {
 public:
  explicit RemoveOnExit(std::string path) : path_(std::move(path)) {}
  ~RemoveOnExit();
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;

 private:
  std::string path_;
};

// ---- mysqldump ----

// The backup method "mysqldump".
base::Result<engine::Result> Mysqldump(const engine::Env& env, const engine::BackupSpec& spec,
                                       engine::Sink& sink);

// The arguments every dump of the backup starts with: the option file, the fixed consistency and
// format options, the job's switches and the options the tool's help offers, then the job's extra
// arguments split as a shell would (never through a shell).
std::vector<std::string> MysqldumpArgs(const engine::Env& env, std::string_view tool,
                                       const std::string& cnf_path, const engine::BackupSpec& spec);

// Adds "binlog_file", "binlog_pos" and "gtid" found in a dump's head to meta.
void ParseBinlogHeader(std::string_view head, engine::Meta& meta);

// ParseBinlogHeader of the head, then the "gtid" of the dump's last bytes when the head had none:
// MariaDB's mysqldump prints its GTID position after the data.
void ParseDumpEnds(std::string_view head, std::string_view tail, engine::Meta& meta);

// Writes the server's accounts and grants as "_users.sql".
base::Status DumpUsers(const engine::Env& env, const engine::BackupSpec& spec, engine::Sink& sink);

// ---- mydumper ----

// The backup method "mydumper".
base::Result<engine::Result> Mydumper(const engine::Env& env, const engine::BackupSpec& spec,
                                      engine::Sink& sink);

// The TLS arguments of a mydumper-family program (mydumper, myloader) for the record's TLS mode,
// as far as its help text offers them; in mode "verify" the CA goes to "mydumper-ca.pem" in dir.
std::vector<std::string> MydumperTLSArgs(std::string_view help, const store::Server& server,
                                         const std::string& dir);

// The --regex filter: names beginning with one of the databases and a dot, without the excluded
// "database.table" entries.
std::string MydumperRegex(const std::vector<std::string>& databases,
                          const std::vector<std::string>& exclude_tables);

// The compression argument for the job's compression name; empty when none is given.
std::string MydumperCompressArg(std::string_view help, std::string_view compression);

// Stores "binlog_file", "binlog_pos" and "gtid" found in mydumper's metadata text into meta.
void ParseMydumperMetadata(std::string_view text, engine::Meta& meta);

// ---- Start positions of a backup ----

// A position in a binary log.
struct BinlogPos {
  std::string file;
  int64_t pos = 0;
  bool operator==(const BinlogPos&) const = default;
  // "<file>:<pos>".
  std::string String() const;
};

// Where a run's data is consistent in the binary log: the empty key for the whole backup, one key
// per database of a per-database mysqldump backup.
std::map<std::string, BinlogPos> RunStarts(const store::Run& run);

// The order of two positions (-1, 0 or 1): by sequence number, then by offset. Positions are
// comparable only when both names split into a base name and a sequence number and the base names
// are the same byte for byte.
struct PosOrder {
  int order = 0;
  bool comparable = false;
};
PosOrder PosCompare(const BinlogPos& a, const BinlogPos& b);

// The earliest and the latest position of a start map; nullopt for an empty map. The first entry
// visited (in key order) is both ends at first; an entry not comparable with an end changes it not.
struct PosRange {
  BinlogPos earliest;
  BinlogPos latest;
};
std::optional<PosRange> StartRange(const std::map<std::string, BinlogPos>& starts);

// JSON {"file": ..., "pos": ...}.
void to_json(nlohmann::ordered_json& j, const BinlogPos& p);
void from_json(const nlohmann::ordered_json& j, BinlogPos& p);

}  // namespace brevane::mysql
