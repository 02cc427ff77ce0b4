#pragma once
// The SQL Server engine's log archiving, point-in-time planning, restore and drill code that its
// own files share and its tests reach: the log stream of one archiving job (log backups on a timer,
// staged with JSON header sidecars), the per-database log chains of a recovery plan and the state
// it hands to the restore, the restore of one database (staging, file placement, RESTORE statements
// with their stop clauses) and the drill's assertion check. Engine internals: the rest of the system
// reaches them only through the Driver.
//
// Threads: the log stream locks its own state (see logStream in logarchive.cc); everything else
// here is a plain value or a pure function, or works on one task's own connection.

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/dbconn/dbconn.h"
#include "internal/engine/engine.h"
#include "internal/mssql/header.h"
#include "internal/mssql/mssql.h"
#include "internal/store/jobs.h"
#include "internal/store/logfiles.h"

namespace brevane::mssql {

// The text with the ASCII letters in lower case (how this engine compares names and paths).
std::string AsciiLower(std::string_view s);

// ---- Log archiving ----

// The fixed wording of SQL Server log backups.
engine::LogInfo TrnInfo();
// The log stream of one archiving job.
std::unique_ptr<engine::LogStream> NewLogStream(const engine::LogHost& host);

// What the job's database selection leaves out, so that the pass can warn about it.
struct Skipped {
  std::string name;
  std::string why;  // "not on the server", "OFFLINE", …
};
// The job's databases that get log backups, in the job's order for "include", else in the
// listing's order: "include" takes each listed name the server has ONLINE (never tempdb; system
// databases named explicitly are taken); "all" and "exclude" take every database that is not a
// system database and not excluded. skipped (may be null) gets the included names left out.
std::vector<dbconn::DBInfo> JobDatabases(const store::Job& job, const std::vector<dbconn::DBInfo>& listed,
                                         std::vector<Skipped>* skipped = nullptr);

// A staged log backup's name: "%08d-<safe database name>.trn".
std::string StagedName(int64_t seq, std::string_view database);
// The sequence number of a staged name ("^(\d{8,})-.+\.trn$"), or nullopt.
std::optional<int64_t> StagedSeq(std::string_view name);
// The next sequence number: one more than the larger of last_archived and the highest staged
// sequence number among the regular files of dir.
int64_t NextSeq(const std::string& dir, int64_t last_archived);

// ---- Point-in-time planning ----

// What planning hands to the restore through the LogPlan's and the Replay's state.
struct ReplayState {
  engine::PITRTarget target;
  std::map<std::string, std::vector<int64_t>> ids;             // per database, planned file ids
  std::map<std::string, std::vector<engine::LocalLog>> files;  // per database, fetched files
  std::map<std::string, std::string> problems;                 // per database, why it cannot reach
  // Per database, the position among its planned files of the log backup that holds the stop
  // point (a time target also plans the one after it, so it need not be the last).
  std::map<std::string, size_t> holders;
};
// The state of a plan or replay made by this engine, or null.
const ReplayState* ReplayStateOf(const std::any& state);

// The log backups of one database that follow its base backup, and why the chain breaks (empty
// when it does not).
struct Chain {
  std::vector<store::LogFile> files;
  std::string broken;
};
Chain ChainOf(const Header& base, const std::vector<store::LogFile>& files);
// The files of chain up to the first that reaches target, and whether one does ("latest" takes the
// whole chain as reached). An LSN is reached by the file with first ≤ LSN < last; a mark counts
// only at or after from (the base backup's LastLSN). A time target also takes the file after the
// one that reaches it, when there is one.
struct Reach {
  std::vector<store::LogFile> files;
  bool reached = false;
  std::optional<base::TimePoint> covered{};  // the last time of the file that reaches the target
  std::optional<size_t> holder{};            // the position in files of the file that reaches it
};
Reach Reaches(const std::vector<store::LogFile>& chain, const engine::PITRTarget& target,
              std::string_view from = {});

// ---- Restore: file placement and stop clauses ----

// The physical path on the target server of each logical file of the full backup (logical name as
// the backup lists it → path). existing (lower-case logical name → path) holds the files of the
// database being replaced, null when it does not exist. The chosen paths go into taken (lower case).
std::map<std::string, std::string> PlaceFiles(const std::vector<FileListEntry>& list, std::string_view target,
                                              std::string_view data_dir, std::string_view log_dir,
                                              const std::map<std::string, std::string>* existing,
                                              std::set<std::string>& taken);

// Converts an instant into the server's local wall-clock time "2024-03-01T14:05:09.250", or says
// why it cannot.
using LocalTimeFn = std::function<base::Result<std::string>(base::TimePoint)>;
// The instant at a fixed offset from UTC, formatted as STOPAT takes it.
std::string ServerLocal(base::TimePoint t, std::chrono::minutes offset);
// The stop option of a point-in-time target ("STOPAT = N'…'" or "STOPATMARK = N'…'"), empty for
// other types; a time goes through local.
base::Result<std::string> StopClause(const LocalTimeFn& local, const engine::PITRTarget& target);

// One file restored for one database.
struct StagedFile {
  std::optional<store::Run> part;        // the run it comes from; none for a log backup
  engine::RestoreSource* src = nullptr;  // that run's source
  store::BackupFile file;                // the run's file record
  std::optional<engine::LocalLog> log;   // the fetched log backup
  std::optional<Header> hdr;             // as recorded, or as read from the file
  std::string name;                      // in the target's backup folder while it is there
  std::string kind;                      // "full", "differential" or "log"

  // "log backup <name>", or "<kind> backup #<run> (<stored name>)".
  std::string Label() const;
};

// One database of a restore.
struct DBRestore {
  store::DBEntry source;
  std::string target;
  bool exists = false;
  std::vector<StagedFile> files;  // full, differential, then log backups in chain order
  std::optional<engine::PITRTarget> stop;
  std::optional<size_t> holder;                 // position in files of the log backup holding the stop
  std::map<std::string, std::string> existing;  // lower-case logical name → physical path

  std::optional<std::string> clause;  // the stop clause, once made

  int64_t Bytes() const;
  // Makes the stop clause of every RESTORE LOG (the same for each): before anything is downloaded,
  // so that a stop time that no offset from UTC fits is refused first.
  base::Status PrepareStop(const engine::Env& env, Pool& pool, const Instance& inst);
  // Removes every staged file still in the folder.
  void Cleanup(const Folder& folder);
  // Restores the staged files (RESTORE statements, file placement, orphan report).
  base::Status Restore(const engine::Env& env, Pool& pool, const Instance& inst);
};

// The lower-case physical paths of every file of every database but target.
std::set<std::string> TakenFiles(const base::ContextPtr& ctx, Pool& pool, const std::string& target);
// Writes notes about users without a login and an owner that is not a login.
void ReportOrphans(const base::ContextPtr& ctx, Pool& pool, const std::string& target,
                   const std::function<void(const std::string&)>& print);
// The offset from UTC that the server applied at a stop time inside files[holder], for servers
// that cannot convert times by their zone's rules: the offset recorded by the pass that took that
// log backup, provided the backup before it recorded the same one. A change between the two lies
// somewhere inside the holding backup, so no offset is right for the whole range; a stop time less
// than the change's size after clocks went back (in an earlier backup) has a local time that
// occurred twice, and SQL Server stops at its first occurrence. Both are errors that name the log
// backup where the change lies and offer the LSN and mark targets. nullopt when the holding backup
// records none (archived before offsets were recorded).
base::Result<std::optional<std::chrono::minutes>> RecordedOffset(const std::vector<StagedFile>& files,
                                                                 size_t holder, base::TimePoint target);
LocalTimeFn ServerClock(const base::ContextPtr& ctx, Pool& pool, std::chrono::minutes now_offset,
                        base::Result<std::optional<std::chrono::minutes>> recorded, tasklog::Logger* log);

// ---- Drills ----

// The number of UTF-16 code units of a UTF-8 text, as SQL Server counts nvarchar lengths.
size_t UTF16Units(std::string_view text);

// Why an assertion text is not exactly one SELECT statement (a query that reads only); empty when
// it is one. Comments, string literals and quoted names are skipped; a trailing ";" is allowed.
std::string SelectOnlyProblem(std::string_view query);

}  // namespace brevane::mssql
