#pragma once
// The catalogue: one SQLite file holding every record of the system. Store is the only way in.
// Thread-safe: every write, and every read not served by the readers, takes the single writing
// connection for its duration (see db.h), so those run one after another; the reads the web API
// makes most (runs, jobs, drills, storages, servers, the dashboard's figures) run side by side on
// a small pool of read-only connections, each inside one read transaction.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/base/error.h"
#include "internal/store/db.h"
#include "internal/store/json.h"
// Record headers (one per group of tables) are included here.
// -- record includes --
#include "internal/store/agents.h"
#include "internal/store/digest.h"
#include "internal/store/drills.h"
#include "internal/store/jobs.h"
#include "internal/store/logfiles.h"
#include "internal/store/monitor.h"
#include "internal/store/newest.h"
#include "internal/store/restores.h"
#include "internal/store/runs.h"
#include "internal/store/servers.h"
#include "internal/store/settings.h"
#include "internal/store/stats.h"
#include "internal/store/users.h"

namespace brevane::secret {
class Box;
}

namespace brevane::store {

class RunListCache;

// The catalogue's not-found error ("not found"); recognised with base::Is(err, ErrNotFound()).
const base::Error& ErrNotFound();

// One line of the audit log.
struct AuditEntry {
  int64_t id = 0;
  TimePoint ts;
  std::optional<int64_t> user_id;
  std::string username;
  std::string action;
  std::string target;
  std::string details;
  std::string ip;
};
void to_json(Json& j, const AuditEntry& e);

class Store {
 public:
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // -- core --
  // Opens or creates the catalogue file and brings its schema up to date.
  static base::Result<std::unique_ptr<Store>> Open(const std::string& path,
                                                   std::shared_ptr<const secret::Box> box);
  // Waits for the call in progress, then closes the file. Every later call answers
  // ErrClosed() ("database is closed") where it returns an error, and its documented fallback
  // (none, false, zeros) where it returns none. Closing twice is no error.
  base::Status Close();
  // A compact consistent copy of the whole catalogue at path.
  base::Status Snapshot(const std::string& path);
  const secret::Box& Box() const { return *box_; }
  // Proves at start-up that the master key belongs to this catalogue.
  base::Status CheckMasterKey();
  // A number that moves whenever a row of users, sessions or api_tokens is written through this
  // catalogue (a write rolled back later included), so that a holder of copies of those rows can
  // tell they may be stale. Writes by other processes do not move it.
  uint64_t AccountsVersion() const { return accounts_version_->load(); }
  // Named settings entries: a missing entry or a failed read gives found = false.
  struct KV {
    std::string value;
    bool found = false;
  };
  KV GetKV(const std::string& key);
  base::Status SetKV(const std::string& key, const std::string& value);
  // The audit log; Audit never reports failure.
  void Audit(std::optional<int64_t> user_id, const std::string& username, const std::string& action,
             const std::string& target, const std::string& details, const std::string& ip);
  struct AuditPage {
    std::vector<AuditEntry> entries;
    int64_t total = 0;
  };
  base::Result<AuditPage> ListAudit(int limit, int64_t offset, const std::string& search);
  void PurgeAudit(int64_t before_unix);

  // -- records: settings, branding, single sign-on --
  // The stored run-time settings over their defaults; never fails (defaults when the entry is
  // missing or unreadable). max_concurrent, session_hours and default_threads of 0 or less read
  // as 2, 12 and 4.
  Settings GetSettings();
  // Stores the whole record as the entry "app"; validation is the caller's.
  base::Status SaveSettings(const Settings& s);
  // The custom logo; absent when the entry is missing, empty, undecodable or has no image bytes.
  std::optional<Logo> GetLogo();
  base::Status SetLogo(const Logo& logo);
  // Removes the logo entry (no error when there is none).
  base::Status DeleteLogo();
  // The single sign-on settings over their defaults with the client secret opened; never fails
  // (a secret that cannot be opened reads as empty).
  SSOConfig GetSSO();
  // Seals the client secret and stores the entry "sso"; a sealing error stores nothing.
  base::Status SaveSSO(const SSOConfig& c);
  // The account bound to an OpenID Connect subject; ErrNotFound for the empty subject or none.
  base::Result<User> GetUserBySSOSubject(const std::string& subject);
  // Every account whose e-mail matches, blanks around it and ASCII case ignored, in id order; an
  // empty address gives an empty list.
  base::Result<std::vector<User>> FindUsersByEmail(const std::string& email);

  // -- records: servers, storages, notification channels --
  // Lists are in name order (servers and storages ignoring case, channels by bytes); a row that
  // fails to read ends the list with its error. Single reads give ErrNotFound for a missing id.
  // Secrets are sealed on every write (a sealing error writes nothing) and opened on every read
  // (a value that cannot be opened reads as empty). Name clashes fail with SQLite's UNIQUE error
  // (kind kExists); deleting a row still referenced fails with its FOREIGN KEY error (kConflict).
  base::Result<std::vector<Server>> ListServers();
  base::Result<Server> GetServer(int64_t id);
  // Sets s.id; the times in the row are now, the record's are left alone.
  base::Status CreateServer(Server& s);
  base::Status UpdateServer(const Server& s);
  // Stores the detected version, and the data directory only where none is set.
  base::Status UpdateServerDetected(int64_t id, const std::string& version, const std::string& datadir);
  base::Status DeleteServer(int64_t id);
  // The number of jobs that back up the server.
  base::Result<int64_t> ServerInUse(int64_t id);
  base::Result<std::vector<Storage>> ListStorages();
  base::Result<Storage> GetStorage(int64_t id);
  // Sets s.id, s.created_at and s.updated_at.
  base::Status CreateStorage(Storage& s);
  // Writes name, type and config; sets s.updated_at.
  base::Status UpdateStorage(Storage& s);
  // Replaces only the config (a backend refreshing its token); updated_at is kept.
  base::Status UpdateStorageConfig(int64_t id, const StringMap& config);
  // Records the outcome of a storage test now.
  base::Status UpdateStorageTest(int64_t id, bool ok, const std::string& message);
  base::Status DeleteStorage(int64_t id);
  // The names of the jobs that target the storage, once per target row.
  base::Result<std::vector<std::string>> StorageInUse(int64_t id);
  // StorageInUse of every storage that a job targets, by storage id, in one read of two small
  // indexes instead of every job's row once per storage.
  base::Result<std::unordered_map<int64_t, std::vector<std::string>>> StoragesInUse();
  base::Result<std::vector<NotifyChannel>> ListChannels();
  base::Result<NotifyChannel> GetChannel(int64_t id);
  // Inserts when c.id is 0 (setting it), else updates that id; the record's times are left alone.
  base::Status SaveChannel(NotifyChannel& c);
  base::Status DeleteChannel(int64_t id);

  // -- records: jobs --
  // Every job with its server name and targets, by name ignoring case.
  base::Result<std::vector<Job>> ListJobs();
  // The jobs of ListJobs whose name or server's name holds needle (ASCII letters in lower case
  // match either case; empty matches every job), from offset on, at most limit of them, and how
  // many match: only those on the page are read whole.
  base::Result<JobPage> ListJobsPage(const std::string& needle, int64_t limit, int64_t offset);
  // One job with its targets; ErrNotFound when no job has the id.
  base::Result<Job> GetJob(int64_t id);
  // Seals the passphrase and inserts the job and its targets in one transaction; sets the id and
  // times. A duplicate name (ignoring case), a storage named twice or a missing server or storage
  // rolls everything back.
  base::Status CreateJob(Job& job);
  // Rewrites the job row (uuid and created_at stay) and replaces its targets in one transaction.
  base::Status UpdateJob(const Job& job);
  base::Status SetJobEnabled(int64_t id, bool enabled);
  // Deletes the job with its targets and drills; its runs and archived logs stay without a job.
  base::Status DeleteJob(int64_t id);

  // -- records: runs and stored copies --
  // Seals the passphrase and inserts the run; sets the id (and started_at when zero).
  base::Status CreateRun(Run& run);
  // Rewrites the changeable columns of the run with the record's id (no error for a missing id).
  base::Status UpdateRun(const Run& run);
  // Sets the status, and the error when the text is not empty.
  base::Status SetRunStatus(int64_t id, RunStatus status, std::string_view error);
  // Stores a verification state or a drill outcome ("passed"/"failed") with the current time.
  base::Status SetRunVerify(int64_t id, VerifyOutcome outcome, std::string_view message);
  base::Status SetRunDrill(int64_t id, std::string_view outcome, std::string_view message);
  // Stores the row counts; no map stores none.
  base::Status SetRunTables(int64_t id, const std::optional<TableStats>& stats);
  // The row counts, absent when none were stored; ErrNotFound for a missing run.
  base::Result<std::optional<TableStats>> RunTables(int64_t id);
  // One run with its locations; ErrNotFound when there is none.
  base::Result<Run> GetRun(int64_t id);
  base::Result<Run> GetRunByUUID(std::string_view uuid);
  // One page of runs, newest first, and the count of all matching runs.
  base::Result<RunPage> ListRuns(const RunFilter& filter);
  // The page as render makes it into text. While the catalogue's content stays the same (no commit
  // by any connection since), the same filter and page get the text kept from the last call
  // without reading or rendering again, so render must depend on the page alone. Texts over
  // 512 KiB are not kept.
  // form names the render, so that two renders of the same page are kept apart.
  base::Result<std::string> ListRunsText(const RunFilter& filter,
                                         const std::function<std::string(const RunPage&)>& render,
                                         std::string_view form = {});
  // The job's newest run that is not queued; absent when none or the query fails.
  std::optional<Run> LastRun(int64_t job_id);
  // The job's newest good run of that method; absent when none or the query fails.
  std::optional<Run> LastSuccessfulRun(int64_t job_id, std::string_view method);
  // The job's good runs, newest first.
  base::Result<std::vector<Run>> RetentionCandidates(int64_t job_id);
  // The same runs in the same order with only what retention decides by and works on: id, job id,
  // method, type, parent and base ids, status, start and end, the verification's outcome and every
  // copy whole; the rest of each run is left empty (no files, databases, meta, passphrase, names).
  base::Result<std::vector<Run>> RetentionRuns(int64_t job_id);
  // The good runs carrying the job UUID, newest first.
  base::Result<std::vector<Run>> RunsByJobUUID(std::string_view job_uuid);
  // A full run and the good runs based on it, oldest first.
  base::Result<std::vector<Run>> ChainOf(int64_t run_id);
  // Live runs (not deleted, failed or canceled) whose parent or base is the run, oldest first.
  base::Result<std::vector<Run>> Dependents(int64_t run_id);
  // The ids of Dependents(run_id), in its order, without reading the runs.
  base::Result<std::vector<int64_t>> DependentIds(int64_t run_id);
  // The run with the id and its parents, oldest first, in one statement: what following parent_id
  // from run to run finds, at most `most` runs, ending at a run without a parent or at a parent
  // that is not there (empty when the first run is not there).
  base::Result<std::vector<RunLink>> ParentLinks(int64_t id, int most);
  // Deletes the run row and its locations.
  base::Status DeleteRunRow(int64_t id);
  // Start-up recovery, in one transaction: closes the copies, runs, verifications and restores
  // that a previous process left unfinished; answers the copies whose upload was cut off (id, run
  // id, storage id, path). A run left queued or running becomes "partial" only when it has an "ok"
  // copy and its files were written, "failed" otherwise. On an error nothing is changed.
  base::Result<std::vector<RunLocation>> MarkInterrupted();
  // Ids of failed, canceled or deleted runs started before the time.
  base::Result<std::vector<int64_t>> OldFinishedRuns(TimePoint before);
  // Inserts a copy; sets id, created_at and updated_at.
  base::Status AddLocation(RunLocation& loc);
  // Stores status, error, size and path of the copy with the record's id.
  base::Status UpdateLocation(const RunLocation& loc);
  base::Status DeleteLocation(int64_t id);
  // Marks the run's copies still uploading as failed.
  base::Status FailUploadingLocations(int64_t run_id, std::string_view error);
  // The copies whose folder is still to be removed ("removing"), oldest record first, at most limit.
  base::Result<std::vector<RunLocation>> PendingRemovals(int limit);
  // Whether the run has an "ok" copy on the storage; a failing query answers false.
  bool LocationExists(int64_t run_id, int64_t storage_id);
  // Runs selected by a where clause (beginning with " WHERE") and an order clause appended to the
  // full column list, each with its locations. Both clauses must be literal SQL of the caller:
  // values go in args only.
  base::Result<std::vector<Run>> QueryRuns(std::string_view where, const std::vector<RunQueryArg>& args,
                                           std::string_view order);

 private:
  // The shared run query and its single-run form for callers that already hold the connection.
  base::Result<std::vector<Run>> QueryRunsLocked(Conn& c, std::string_view where,
                                                 const std::vector<RunQueryArg>& args,
                                                 std::string_view order);
  base::Result<Run> QueryOneRunLocked(Conn& c, std::string_view where, const std::vector<RunQueryArg>& args,
                                      std::string_view order);
  // The runs of the ids given (a page of a run list), newest first.
  base::Result<std::vector<Run>> RunsByIdLocked(Conn& c, const std::vector<RunQueryArg>& ids);
  base::Result<RunPage> ListRunsIn(const ReadLease& rd, const RunFilter& filter);

 public:
  // -- records: restores --
  // Inserts the record; sets the id (and started_at when zero).
  base::Status CreateRestore(Restore& r);
  // Stores the final status, the error text and the current time.
  base::Status FinishRestore(int64_t id, RestoreStatus status, std::string_view error);
  base::Status SetRestoreStatus(int64_t id, RestoreStatus status);
  // One record; ErrNotFound when no row has the id.
  base::Result<Restore> GetRestore(int64_t id);
  // One page, newest first (a limit outside 1..500 means 50), and the count of all records.
  base::Result<RestorePage> ListRestores(int limit, int64_t offset);

  // -- records: archived log files --
  // Seals the passphrase, then inserts the file and all its locations in one transaction; sets the
  // ids, binlog_id, created_at and updated_at. On failure nothing is stored.
  base::Status AddLogFile(LogFile& f);
  // Updates status and error of the location with id above 0, or inserts it (setting its id);
  // sets updated_at either way.
  base::Status SaveLogLocation(LogLocation& l);
  base::Status DeleteLogLocation(int64_t id);
  // Deletes the file's row (and its remaining locations) unless one of its locations is "ok".
  base::Status DeleteLogIfOrphan(int64_t file_id);
  // All the job's files, oldest first, with their locations.
  base::Result<std::vector<LogFile>> ListLogFiles(const std::string& job_uuid);
  // One page of the job's files, newest first; a limit outside 1..1000 means 100.
  base::Result<LogPage> ListLogPage(const std::string& job_uuid, int limit, int64_t offset);
  // The newest file of the job with that name and first-event time (the zero time matches 0);
  // ErrNotFound when none.
  base::Result<LogFile> FindLogFile(const std::string& job_uuid, const std::string& file_name,
                                    TimePoint first_ts);
  // The job's newest file; absent when none or the query fails.
  std::optional<LogFile> LastLogFile(const std::string& job_uuid);
  // Whether any file is stored under the path; a failing query answers false.
  bool LogPathUsed(const std::string& path);
  // The job's summary; a failing query gives zeros.
  store::LogStats LogStats(const std::string& job_uuid);
  // Files selected by a where clause and an order clause appended to the full column list, each
  // with its locations. Both clauses must be literal SQL of the caller: values go in args only.
  base::Result<std::vector<LogFile>> QueryLogFiles(std::string_view where,
                                                   const std::vector<LogQueryArg>& args,
                                                   std::string_view order);

  // -- records: drills and drill runs --
  // Every drill, or the job's when job_id > 0, by job name, drill name and id.
  base::Result<std::vector<Drill>> ListDrills(int64_t job_id);
  // ErrNotFound when no drill has the id.
  base::Result<Drill> GetDrill(int64_t id);
  // Inserts; sets id and both times.
  base::Status CreateDrill(Drill& d);
  // Rewrites the editable columns and updated_at; a missing id is no error.
  base::Status UpdateDrill(Drill& d);
  base::Status DeleteDrill(int64_t id);
  // Drills whose sandbox is the server; 0 when the query fails.
  int64_t DrillsUsingServer(int64_t server_id);
  // Inserts; a zero started_at becomes now; sets id.
  base::Status CreateDrillRun(DrillRun& r);
  // Stores the outcome columns (status, finish, durations, lists, summary, error) of the run.
  base::Status UpdateDrillRun(const DrillRun& r);
  // Replaces the run's leftover list.
  base::Status SetDrillLeftover(int64_t drill_run_id, const std::vector<std::string>& names);
  // ErrNotFound when no run has the id.
  base::Result<DrillRun> GetDrillRun(int64_t id);
  // One page of runs, newest first; a limit outside 1..500 means 50.
  base::Result<DrillRunPage> ListDrillRuns(const DrillRunFilter& f);
  // The drill's newest run; absent when none or the query fails.
  std::optional<DrillRun> LastDrillRun(int64_t drill_id);
  // Start-up recovery: the runs left running or with leftover databases, as they were read; then
  // every run still running becomes "failed" with the restart error.
  std::vector<DrillRun> InterruptedDrills();
  // Deletes finished runs started before the cut-off that left nothing behind; their ids.
  base::Result<std::vector<int64_t>> PurgeDrillRuns(TimePoint before);

  // -- records: users, sessions, API tokens --
  // Single reads give ErrNotFound for a missing row; a TOTP secret that cannot be opened reads as
  // empty.
  base::Result<int64_t> CountUsers();
  // Accounts with role "admin" that are not disabled.
  base::Result<int64_t> CountAdmins();
  // Every account by user name, ignoring case.
  base::Result<std::vector<User>> ListUsers();
  base::Result<User> GetUser(int64_t id);
  // Matches without regard to ASCII letter case.
  base::Result<User> GetUserByName(const std::string& username);
  // Seals the TOTP secret and inserts; sets u.id, u.created_at and u.updated_at. A user name that
  // exists in any letter case fails with SQLite's UNIQUE error.
  base::Status CreateUser(User& u);
  // Rewrites every column but id, created_at and last_login_at; updated_at becomes now.
  base::Status UpdateUser(const User& u);
  base::Status TouchLogin(int64_t user_id);
  // Deletes the account with its sessions and tokens.
  base::Status DeleteUser(int64_t id);
  base::Status CreateSession(const Session& s);
  // By the token's hash; expiry is not checked here.
  base::Result<Session> GetSession(const std::string& id);
  base::Status TouchSession(const std::string& id, TimePoint last_seen, TimePoint expires);
  base::Status DeleteSession(const std::string& id);
  // Deletes the user's sessions except keep_id (empty keeps none).
  base::Status DeleteUserSessions(int64_t user_id, const std::string& keep_id);
  base::Status DeleteUserTokens(int64_t user_id);
  // Deletes every session that expired before the current second.
  base::Status PurgeSessions();
  // Access other than "full" or "manage" becomes "read"; sets t.id, t.access and t.created_at.
  base::Status CreateToken(APIToken& t);
  // The user's tokens, newest first.
  base::Result<std::vector<APIToken>> ListTokens(int64_t user_id);
  // Expiry is not checked here.
  base::Result<APIToken> GetTokenByHash(const std::string& hash);
  base::Status TouchToken(int64_t token_id);
  // Deletes the token only when it belongs to the user; deleting nothing is no error.
  base::Status DeleteToken(int64_t user_id, int64_t token_id);

  // -- records: agents and WireGuard --
  // Lists are by name ignoring case; single reads give ErrNotFound for a missing row. Keys that
  // cannot be opened read as empty. Name clashes fail with SQLite's UNIQUE error.
  base::Result<std::vector<Agent>> ListAgents();
  base::Result<Agent> GetAgent(int64_t id);
  base::Result<Agent> AgentByKeyHash(const std::string& hash);
  // Inserts name, key hash and prefix; sets a.id, a.created_at and a.updated_at.
  base::Status CreateAgent(Agent& a);
  // Replaces the key (rotation).
  base::Status SetAgentKey(int64_t id, const std::string& hash, const std::string& prefix);
  base::Status RenameAgent(int64_t id, const std::string& name);
  base::Status SetAgentAutoUpdate(int64_t id, const std::string& mode);
  // Stores the last self-update outcome; updated_at is kept.
  base::Status SetAgentUpdateResult(int64_t id, const std::string& result);
  // Records a connection; updated_at is kept.
  base::Status AgentSeen(int64_t id, TimePoint at, const std::string& ip, const std::string& version,
                         const std::string& hostname, const std::string& os);
  base::Status DeleteAgent(int64_t id);
  // Names of the servers reached through the agent, by name ignoring case.
  base::Result<std::vector<std::string>> AgentServers(int64_t agent_id);
  // The endpoint settings with the private key opened; the zero record when none are stored.
  WireGuard GetWireGuard();
  // Seals the private key and stores the settings entry; a sealing error stores nothing.
  base::Status SaveWireGuard(const WireGuard& w);
  base::Result<std::vector<WGPeer>> ListWGPeers();
  base::Result<WGPeer> GetWGPeer(int64_t id);
  // Seals the preshared key and inserts; sets p.id, p.created_at and p.updated_at.
  base::Status CreateWGPeer(WGPeer& p);
  // Changes name and networks only.
  base::Status UpdateWGPeer(const WGPeer& p);
  // Replaces both keys, the preshared key sealed.
  base::Status SetWGPeerKeys(int64_t id, const std::string& public_key, const std::string& preshared_key);
  // Records where the peer was last seen; updated_at is kept.
  base::Status SetWGPeerEndpoint(int64_t id, const std::string& endpoint);
  base::Status DeleteWGPeer(int64_t id);
  // Names of the servers reached through the peer, by name ignoring case.
  base::Result<std::vector<std::string>> WGPeerServers(int64_t peer_id);

  // -- queries: monitoring, dashboard --
  // What each storage holds, in storage-name order.
  base::Result<std::vector<StorageUse>> StorageUsage();
  // Finished runs that started in [from, to), oldest first.
  base::Result<std::vector<Run>> RunsBetween(TimePoint from, TimePoint to);
  // The job's newest finished run; absent when none or the query fails.
  std::optional<Run> LastFinishedRun(int64_t job_id);
  // The job's newest full run with data (good or deleted) started before the time.
  std::optional<Run> LastFullBefore(int64_t job_id, TimePoint before);
  // The job's most recently verified run ("ok" or "failed"), by verification time.
  std::optional<Run> LastVerifiedRun(int64_t job_id);
  // Finished runs per status text; statuses without runs are absent.
  base::Result<std::map<std::string, int64_t>> RunCounts();
  // The batched forms of LastSuccessfulRun (per job and kind: full, incremental, differential),
  // LastFinishedRun and LastVerifiedRun: one statement for all jobs, one row per job (and kind)
  // that has such a run, by job id. Runs of deleted jobs are not read.
  base::Result<std::vector<NewestRun>> NewestGoodRuns();
  base::Result<std::vector<NewestRun>> NewestFinishedRuns();
  base::Result<std::vector<NewestRun>> NewestVerifiedRuns();
  // The same for LastRun (the newest run that is not queued, with its error) and for
  // LastSuccessfulRun with each job's current method, whatever the kind: the dashboard's rows.
  base::Result<std::vector<NewestRun>> NewestStartedRuns();
  base::Result<std::vector<NewestRun>> NewestGoodRunsOfMethod();
  // Makes this thread's reads share one reader and one read transaction until the scope ends (see
  // ReadScope): for an operation that makes many reads and no write.
  [[nodiscard]] ReadScope ReadTogether() { return ReadScope(*readers_); }
  // A number that moves whenever the catalogue's content changes (the readers' epoch); 0 when no
  // reader could be had.
  uint64_t ContentEpoch();
  // The newest drill run of every job that has one, the run that ListDrillRuns with the job and a
  // limit of 1 answers, by job id; only its id, job id, status, start, summary and error are read.
  base::Result<std::vector<DrillRun>> NewestDrillRunsOfJobs();
  // The dashboard's counters; a failing query leaves its counters at 0.
  store::Stats Stats();
  // One entry per calendar day in the zone (absent: the local zone), oldest first, ending today.
  std::vector<DayStat> DailyStats(int days, const std::optional<base::Zone>& zone = std::nullopt);

  // -- queries: weekly digest --
  // The finished runs that started in [from, to), counted per job (deleted jobs' runs under 0),
  // by job id.
  base::Result<std::vector<JobWeek>> WeekByJob(TimePoint from, TimePoint to);
  // Per job, by id: its newest good run of its method and the full that run rests on, and the
  // sizes of its newest full backups with data started before each time.
  base::Result<std::vector<JobBackups>> BackupsByJob(TimePoint before, TimePoint before_prev);

 private:
  // -- private --
  Store(std::unique_ptr<Conn> conn, const std::string& path, std::shared_ptr<const secret::Box> box);

  // A connection for one read operation (a reader, or the writer when none can be opened).
  base::Result<ReadLease> Reading() { return readers_->Acquire(); }

  // Sealing shorthands for one column: Dec reads a text that cannot be opened as empty.
  std::string Enc(std::string_view plain) const;  // a random-source failure ends the program
  std::string Dec(std::string_view text) const;
  // A whole map of text values as one sealed JSON column; DecMap never fails (empty map).
  base::Result<std::string> EncMap(const StringMap& m) const;
  StringMap DecMap(std::string_view text) const;

  // Lets the package's own tests reach the connection and the sealing helpers.
  friend struct StoreTestAccess;
  // The guarded account changes of users_admin.h run inside the connection's lock.
  friend struct UsersAdmin;

  std::unique_ptr<Conn> conn_;
  std::unique_ptr<ReadPool> readers_;
  // Counts and positions of the run list, valid for one epoch of the readers.
  std::unique_ptr<RunListCache> run_list_;
  // The dashboard's counters and chart, valid for one epoch of the readers.
  std::unique_ptr<StatsCache> stats_cache_ = std::make_unique<StatsCache>();
  // The job list, valid while jobs_version holds.
  std::unique_ptr<JobListCache> job_list_ = std::make_unique<JobListCache>();
  std::shared_ptr<const secret::Box> box_;
  // Moved by the connection's update hook; boxed so that the hook's pointer stays put.
  std::unique_ptr<std::atomic<uint64_t>> accounts_version_ = std::make_unique<std::atomic<uint64_t>>(0);
};

}  // namespace brevane::store
