#pragma once
// The engine contract: the interfaces through which the rest of the system drives a database
// engine (Driver and the optional Sandbox, SandboxChecker, Differ, PhysicalRestorer and
// LogArchiver, found on a driver with As<T>), the interfaces the task runner implements for the
// engines (Sink, RestoreSource), and the records that travel through them.
//
// Engines are stateless values shared by every task: all their operations are const and every call
// carries what it needs (the Env, the request record, the catalogue records). State lives in the
// objects they make (log streams, check connections, log checks), which lock their own. A Sink's
// Create and a RestoreSource's Open may be called from several threads at once; each stream they
// give out is used by one thread at a time. The records are plain values; their fields carry empty
// initialisers so that callers may name only the fields they set.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/dbconn/dbconn.h"
#include "internal/engine/env.h"
#include "internal/engine/logarchive.h"
#include "internal/store/drills.h"
#include "internal/store/jobs.h"
#include "internal/store/runs.h"
#include "internal/store/servers.h"

namespace brevane::tasklog {
class Logger;
}

namespace brevane::engine {

class Tools;
// The options of a physical MySQL backup; defined with the MySQL engine.
struct PhysicalOptions;

// The distinguished error an engine's Assert returns for a query without rows; the runner reports
// it as "the query returned no row".
const base::Error& ErrNoRows();

// ---- Backup request and result ----

// What a physical backup run through an agent gives back.
struct RemoteBackup {
  std::map<std::string, std::string> files{};  // checkpoint file name → content
  std::string tool{};                          // the tool's version
};
// Runs a physical MySQL backup on the database host through an agent: the backup stream goes to
// stream, the tool's own output to log.
using RemotePhysical = std::function<base::Result<RemoteBackup>(
    const base::ContextPtr& ctx, const PhysicalOptions& options, base::Writer& stream, base::Writer& log)>;

// The backup request the task runner builds for Backup.
struct BackupSpec {
  store::Server server{};
  std::string flavor{};  // the record's flavour unless empty or "auto", else the detected one
  std::string server_version{};
  dbconn::ServerInfo info{};  // the inspection made just before (with sizes)
  store::Job job{};
  std::vector<dbconn::DBInfo> databases{};  // selected by the job and present on the server
  store::RunType type = store::RunType::kFull;
  std::optional<store::Run> parent{};  // the full run a differential builds on
  std::string incremental_lsn{};       // start of an incremental physical backup
  RemotePhysical remote{};             // set when a physical backup runs through an agent
};

// FileKind values.
inline constexpr std::string_view kFileSQL = "sql";
inline constexpr std::string_view kFileUsers = "users";
inline constexpr std::string_view kFileTar = "tar";
inline constexpr std::string_view kFileXBStream = "xbstream";
inline constexpr std::string_view kFilePGDump = "pgdump";
inline constexpr std::string_view kFilePGBase = "pgbase";
inline constexpr std::string_view kFileManifest = "manifest";
inline constexpr std::string_view kFileBak = "bak";

// The options of one output file.
struct FileOpts {
  std::string kind{};      // FileKind
  std::string database{};  // empty for files of the whole server
  bool compress = true;    // false when the data is already compressed
};

// What a successful Backup returns.
struct Result {
  Meta meta{};                                // merged into the run's meta
  std::vector<store::DBEntry> databases{};    // with their dump file, table and row counts
  std::optional<store::TableStats> tables{};  // row counts per table, when counted

  // Fills tables and the rows of each database entry from counted rows. Nothing happens without
  // counts. Otherwise tables is made anew; an entry whose database the counts lack and which has
  // tables is left alone; every other entry gets its counts (or none) under its name and rows set
  // to their sum.
  void SetRows(const std::optional<store::TableStats>& counts);
};

// Opens one output file of a backup. Everything written passes the backup file chain; the stored
// file is called name plus the chain's extension. Closing the stream records the file; a failed
// close records nothing. Streams may also be Aborters (see Finish). Create may be called from
// several threads at once.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual base::Result<std::unique_ptr<base::WriteCloser>> Create(const std::string& name,
                                                                  const FileOpts& opts) = 0;
};

// ---- Restore request ----

// Compatibility options of a restore.
struct RestoreOpts {
  bool strip_definer = false;
  bool convert_collations = false;
  bool skip_gtid_purged = false;
  bool no_owner = false;
  bool no_privileges = false;
  bool operator==(const RestoreOpts&) const = default;

  // Any option set.
  bool Any() const;
  // For each set option, in this order: "strip DEFINER", "convert collations", "skip GTID_PURGED",
  // "no ownership (--no-owner)", "no privileges (--no-privileges)".
  std::vector<std::string> Labels() const;
};
void to_json(nlohmann::ordered_json& j, const RestoreOpts& o);
void from_json(const nlohmann::ordered_json& j, RestoreOpts& o);

// The done callback of an opened file: true after reading to the end (reads the rest of the stored
// file, closes it and checks its SHA-256), false only closes. Called exactly once.
using DoneFn = std::function<base::Status(bool complete)>;

// A file of the backup being restored, opened and decoded.
struct OpenedFile {
  std::unique_ptr<base::Reader> reader{};
  DoneFn done{};
};

// The backup being restored (implemented by the runner). Open may be called for several files at
// once from the restore's workers.
class RestoreSource {
 public:
  virtual ~RestoreSource() = default;
  // Where the backup is read from: "<storage name> (<path>)".
  virtual std::string Describe() const = 0;
  // The run's files keyed by stored name without ".age", ".zst" and ".gz" (see FilesByKey).
  virtual std::map<std::string, store::BackupFile> Files() const = 0;
  // The decoded content of one file; errors of opening or of the decoders come before any reader.
  virtual base::Result<OpenedFile> Open(const base::ContextPtr& ctx, const store::BackupFile& file) = 0;
  // Opens each file and decodes its first byte, so a wrong passphrase or a missing file fails
  // before the target is changed.
  virtual base::Status Preflight(const base::ContextPtr& ctx,
                                 const std::vector<store::BackupFile>& files) = 0;
  // Reads one file to its end and checks it against its recorded SHA-256 (the error of done(true)
  // of Open; a read error comes as "<stored name>: <error>"). This form decodes the file through
  // Open; a source that can hash the stored bytes without decoding them does that instead.
  virtual base::Status Verify(const base::ContextPtr& ctx, const store::BackupFile& file);
  virtual void SetEstimate(int64_t bytes) = 0;
  // TaskPhase, e.g. "restore".
  virtual void SetPhase(std::string_view phase) = 0;
};

// The key a stored file is looked up by: the name without a final ".age", then ".zst", then ".gz",
// each taken off at most once in that order (so "x.gz.zst" becomes "x", "x.zst.gz" becomes "x.zst").
std::string FileKey(std::string_view stored_name);
// Files keyed by FileKey of their names (a later file with the same key replaces an earlier one).
std::map<std::string, store::BackupFile> FilesByKey(const std::vector<store::BackupFile>& files);

// One earlier run of a restore chain.
struct ChainRun {
  store::Run run{};
  RestoreSource* source = nullptr;  // opened with that run's passphrase (or the request's); non-owning
};

// The restore request the task runner builds for Restore.
struct RestoreSpec {
  store::Run run{};                             // the run being restored (the last of its chain)
  store::Server target{};                       // with the restore account in place when the record has one
  dbconn::ServerInfo info{};                    // the target's inspection (without sizes)
  std::vector<store::DBEntry> databases{};      // in the run's order
  std::map<std::string, std::string> rename{};  // source → target; blank keeps the name
  bool drop_existing = false;
  bool no_binlog = false;
  bool restore_users = false;
  int threads = 0;
  RestoreOpts opts{};
  // Switches the target to fast writes and returns the undo; empty when fast mode is off.
  std::function<std::function<void()>()> fast_mode;
  std::vector<ChainRun> chain{};           // earlier runs of the chain, the full backup first
  std::optional<engine::Replay> replay{};  // the checked logs of a point-in-time recovery

  // The rename entry for name trimmed of white space when that is not empty, else name.
  std::string TargetName(std::string_view name) const;
  // Whether any database of databases gets another name.
  bool Renamed() const;
};

// Where a physical restore is put in place.
struct ApplySpec {
  std::string datadir{};   // the data directory to replace (cleaned)
  std::string service{};   // the database service stopped and started
  std::string data_dir{};  // this program's own data directory, never touched
};

// The request for RestorePhysical.
struct PhysicalSpec {
  store::Run run{};
  std::string dir{};                       // the folder to restore into when nothing is put in place
  std::optional<engine::Replay> replay{};  // logs to recover to a point in time
  std::optional<ApplySpec> apply{};        // present: put the data in place of a data directory
  std::string os_user{};
};

// ---- Self-description of a driver ----

// One backup method of an engine.
struct Method {
  std::string id{};  // MethodID
  std::string title{};
  std::string icon{};
  std::string description{};
  std::string threads{};  // help text of the job's threads setting
  bool physical = false;
  bool incremental = false;
  bool differential = false;
  bool drill = false;
  bool estimates = false;
  bool log_archive = false;
  std::string users{};  // label of the users-and-grants option; empty when none
  std::string users_help{};
  bool operator==(const Method&) const = default;
};
void to_json(nlohmann::ordered_json& j, const Method& m);
void from_json(const nlohmann::ordered_json& j, Method& m);

// Whether a method can run against a server.
struct MethodSupport {
  std::string method{};
  bool ok = false;
  std::string message{};
  bool operator==(const MethodSupport&) const = default;
};
void to_json(nlohmann::ordered_json& j, const MethodSupport& s);
void from_json(const nlohmann::ordered_json& j, MethodSupport& s);

// One check box of the restore form.
struct RestoreOption {
  std::string key{};  // the request field it sets
  std::string label{};
  std::string help{};
  std::string group{};
  bool default_on = false;             // JSON "default": the initial state
  std::vector<std::string> methods{};  // empty means all; left out of JSON when empty
  std::string needs{};                 // left out of JSON when empty
  bool operator==(const RestoreOption&) const = default;
};
void to_json(nlohmann::ordered_json& j, const RestoreOption& o);
void from_json(const nlohmann::ordered_json& j, RestoreOption& o);

// What Compat suggests for restoring a run onto a target.
struct Compatibility {
  std::vector<std::string> warnings{};
  RestoreOpts opts{};
};

// ---- Interfaces ----

// Every engine implements Driver. Operations are const: one value serves all tasks at once.
class Driver {
 public:
  virtual ~Driver() = default;
  Driver() = default;
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  // Runs the job's method and writes every output file through the sink (Create, then Finish).
  virtual base::Result<engine::Result> Backup(const Env& env, const BackupSpec& spec, Sink& sink) const = 0;
  // Validates a target database name ("invalid target database name: %q").
  virtual base::Status CheckName(std::string_view name) const = 0;
  virtual Compatibility Compat(const store::Run& run, const store::Server& target,
                               const dbconn::ServerInfo& info, bool same_server) const = 0;
  virtual int DefaultPort() const = 0;
  // EngineID.
  virtual std::string Engine() const = 0;
  virtual base::Result<dbconn::ServerInfo> Inspect(const base::ContextPtr& ctx, const store::Server& server,
                                                   bool with_sizes) const = 0;
  virtual std::string Label() const = 0;
  // A fixed list; method ids are unique across engines.
  virtual std::vector<engine::Method> Methods() const = 0;
  virtual std::string Product() const = 0;
  virtual base::Status Restore(const Env& env, RestoreSource& source, const RestoreSpec& spec) const = 0;
  virtual std::vector<RestoreOption> RestoreOptions() const = 0;
  // One row per method, in Methods order.
  virtual std::vector<MethodSupport> Support(const store::Server& server, const dbconn::ServerInfo& info,
                                             Tools& tools) const = 0;
};

// The optional interface T of a driver (Sandbox, SandboxChecker, Differ, PhysicalRestorer,
// LogArchiver), or null when the engine does not offer it.
template <class T>
const T* As(const Driver& driver) {
  return dynamic_cast<const T*>(&driver);
}
template <class T>
const T* As(const Driver* driver) {
  return driver ? dynamic_cast<const T*>(driver) : nullptr;
}

// The connection a drill checks restored copies with.
class CheckConn {
 public:
  virtual ~CheckConn() = default;
  virtual base::Status Close() = 0;
  // Exact number of rows.
  virtual base::Result<int64_t> Count(const base::ContextPtr& ctx, const std::string& database,
                                      const std::string& table) = 0;
  // Estimated rows per table.
  virtual base::Result<std::map<std::string, int64_t>> Estimate(const base::ContextPtr& ctx,
                                                                const std::string& database) = 0;
  // The name as the server compares names.
  virtual std::string Fold(std::string_view name) const = 0;
  // Number of tables and views.
  virtual base::Result<int64_t> Objects(const base::ContextPtr& ctx, const std::string& database) = 0;
  // The user tables, in the form of the backup's row-count keys.
  virtual base::Result<std::vector<std::string>> Tables(const base::ContextPtr& ctx,
                                                        const std::string& database) = 0;
};

// What DropDatabases leaves behind.
struct DropOutcome {
  std::vector<std::string> left{};      // names not dropped
  std::vector<std::string> messages{};  // one per failure: "<name>: <error>"
  std::optional<base::Error> error{};   // when it failed as a whole
};

// Optional: restore drills.
class Sandbox {
 public:
  virtual ~Sandbox() = default;
  // Runs a drill assertion read-only with a 600-second statement limit: the first column of the
  // first row (absent for NULL); ErrNoRows without rows; "the query returned no column".
  virtual base::Result<std::optional<std::string>> Assert(const base::ContextPtr& ctx,
                                                          const store::Server& server,
                                                          const std::string& database,
                                                          const std::string& query) const = 0;
  // The engine's own rules for an assertion's text, the very check Assert makes before it runs
  // anything; the web API applies it when a drill is saved. None by default.
  virtual base::Status CheckAssertion(std::string_view query) const {
    (void)query;
    return base::Ok();
  }
  virtual DropOutcome DropDatabases(const base::ContextPtr& ctx, const store::Server& server,
                                    const std::vector<std::string>& names, bool no_binlog,
                                    tasklog::Logger& log) const = 0;
  virtual base::Result<std::unique_ptr<CheckConn>> OpenCheck(const base::ContextPtr& ctx,
                                                             const store::Server& server) const = 0;
  // name cut so that it and the suffix fit the engine's identifier limit, then the suffix.
  virtual std::string TempName(std::string_view name, std::string_view suffix) const = 0;
};

// Optional: extra checks of a drill's restored copies.
class SandboxChecker {
 public:
  virtual ~SandboxChecker() = default;
  virtual std::vector<store::DrillCheck> CheckCopies(const base::ContextPtr& ctx, const store::Server& server,
                                                     const std::vector<store::DrillDB>& databases,
                                                     tasklog::Logger& log) const = 0;
};

// Optional: whether a full run can still be the base of a differential backup.
class Differ {
 public:
  virtual ~Differ() = default;
  virtual base::Status DifferentialBase(const base::ContextPtr& ctx, const store::Server& server,
                                        const store::Run& parent,
                                        const std::vector<dbconn::DBInfo>& databases) const = 0;
};

// Optional: a physical restore the engine performs itself.
class PhysicalRestorer {
 public:
  virtual ~PhysicalRestorer() = default;
  virtual base::Status RestorePhysical(const Env& env, RestoreSource& source,
                                       const PhysicalSpec& spec) const = 0;
};

}  // namespace brevane::engine
