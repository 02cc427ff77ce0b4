#pragma once
// A SQL Server stand-in for tests: a TDS 7.4 server on loopback that answers from scripted tables.
//
// No SQL Server can run on the build hosts, so the engine's tests talk to this server through the
// real client library instead. It speaks the wire protocol (PRELOGIN with encryption negotiation
// and TLS carried inside TDS packets, LOGIN7, SQL batches, RPC requests with parameters, the
// result and message tokens, attention), answers every statement from the rules a test gives it,
// and keeps a small model of databases and their backups so that BACKUP writes files into the
// backup folder and RESTORE HEADERONLY, FILELISTONLY, VERIFYONLY and the msdb history read them
// back. A statement that no rule and no built-in answers fails on the wire and is kept in
// `Unexpected()`, which a test checks at its end.
//
// The header holds only standard-library types; OpenSSL and the wire code stay in the .cc files.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace brevane::mssqlstandin {

// Column types as the server sends them. Values are given and kept as text (see `Value`).
enum class Type {
  kInt,        // int: decimal text
  kBigInt,     // bigint: decimal text
  kSmallInt,   // smallint
  kTinyInt,    // tinyint
  kBit,        // bit: "1"/"0" (also "true"/"false")
  kNVarChar,   // nvarchar(4000): UTF-8 text, sent as UTF-16
  kDateTime,   // datetime: "YYYY-MM-DD HH:MM:SS[.fff]" (the server's local time, no zone)
  kGuid,       // uniqueidentifier: "6F9619FF-8B86-D011-B42D-00C04FC964FF", sent in SQL Server's byte order
  kNumeric,    // numeric(25,0): decimal text of up to 25 digits (LSNs)
  kFloat,      // float
  kVarBinary,  // varbinary(8000): the text's bytes
};

// A value in its text form; no value is NULL.
using Value = std::optional<std::string>;

struct Column {
  std::string name{};
  Type type = Type::kNVarChar;
};

struct ResultSet {
  std::vector<Column> columns{};
  std::vector<std::vector<Value>> rows{};
};

// A server message. Severity 10 and below travels as an informational message (INFO token),
// above as an error (ERROR token), as SQL Server does.
struct Message {
  int number = 0;
  int severity = 0;
  int state = 1;
  std::string text{};
};

// A wait inside an answer, during which the client may cancel (attention).
struct Pause {
  std::chrono::milliseconds length{0};
};

using Item = std::variant<ResultSet, Message, Pause>;

// What the server answers to one request: result sets, messages and pauses in order. `rows` is
// the affected-row count reported at the end (none: no count).
struct Reply {
  std::vector<Item> items{};
  std::optional<int64_t> rows{};

  Reply& Add(Item item) {
    items.push_back(std::move(item));
    return *this;
  }
  bool Failed() const;  // holds a message of severity above 10

  static Reply Ok() { return {}; }
  static Reply Rows(ResultSet set) { return Reply{}.Add(std::move(set)); }
  // One column, one row: the usual answer to a SELECT of one value.
  static Reply Scalar(Value value, Type type = Type::kNVarChar, std::string column = "");
  static Reply Error(int number, std::string text, int severity = 16, int state = 1);
};

// One request as the server read it.
struct Param {
  std::string name{};  // "@p1"; empty for a positional one
  Value value{};       // the value in text form (numbers in decimal, strings as UTF-8)
  bool output = false;
};

struct Call {
  std::string text{};           // the statement (the batch, or the statement of sp_executesql)
  std::vector<Param> params{};  // the values of an RPC request (without the statement and declarations)
  std::string procedure{};      // the RPC's procedure ("sp_executesql"); empty for a batch
  std::string database{};       // the session's database when the request arrived
  std::string user{};           // the session's login
  int session = 0;              // the session's number (see `Sessions()`)
  bool cancelled = false;       // the client sent an attention while it was being answered
  bool expected = false;        // a rule or a built-in answered it
};

// A rule of the script: which statements it answers and how.
struct Rule {
  std::string text{};    // exact statement text (white-space runs compared as one blank)
  bool pattern = false;  // `text` is an RE2 pattern matched against the whole (collapsed) statement
  std::optional<std::vector<Value>> params{};  // when set, the parameter values must be exactly these
  int times = -1;                              // how often it may answer (-1: any number of times)
  std::function<Reply(const Call&)> answer;    // computes the answer; else `reply` is given
  Reply reply{};
  int used = 0;
};

enum class Encryption {
  kNotSupported,  // the server has no certificate: ENCRYPT_NOT_SUP to everyone
  kOff,           // encryption on request, else the login packet only (SQL Server's default)
  kRequired,      // "force encryption": every session encrypted; a client without TLS is refused
};

// One session as it logged in.
struct SessionInfo {
  int id = 0;
  std::string user{}, database{}, app{}, host{};
  int client_encryption =
      -1;                  // what the client asked for in PRELOGIN: 0 off, 1 on, 2 not supported, 3 required
  bool tls_login = false;  // the login packet travelled inside TLS
  bool tls = false;        // the whole session is encrypted
  bool logged_in = false;
  std::string failure{};  // why the login was refused
};

struct Login {
  std::string user{};
  std::string password{};
};

// Backup header as the stand-in writes it into its backup files and reads it back.
struct Mark {
  std::string name{};
  std::string lsn{};   // decimal LSN
  std::string time{};  // server local time "YYYY-MM-DD HH:MM:SS.fff"
};

struct FileEntry {
  std::string logical{};
  std::string physical{};
  std::string type = "D";  // "D" data, "L" log, "S" FILESTREAM/full-text …
  int64_t file_id = 1;
  int64_t size = 8 * 1024 * 1024;
};

struct BackupHeader {
  std::string database{};
  int type = 1;  // HEADERONLY BackupType: 1 full, 2 log, 5 differential (4 file/filegroup …)
  std::string first_lsn{}, last_lsn{}, checkpoint_lsn{}, database_backup_lsn{};
  std::string differential_base_lsn{}, differential_base_guid{};
  std::string backup_set_guid{}, family_guid{};
  std::string recovery_model = "FULL";  // as HEADERONLY writes it: FULL, BULK-LOGGED, SIMPLE
  bool copy_only = false, checksums = true, bulk_logged = false, damaged = false;
  bool compressed = false;
  std::string start{}, finish{};  // server local time "YYYY-MM-DD HH:MM:SS.fff"
  std::string log_from{};         // a log backup: the time its log starts (the previous backup's time)
  int64_t size = 0, compressed_size = 0;
  std::string name{};           // NAME = option
  std::vector<Mark> marks{};    // marked transactions in [first_lsn, last_lsn)
  std::vector<Mark> commits{};  // a log backup: the commit records in [first_lsn, last_lsn) (no names)
  std::string fork_guid{};      // RecoveryForkID: the recovery path the backup belongs to
  std::string fork_point{};     // ForkPointLSN: where that path left its parent (empty: none)
  std::vector<FileEntry> files{};
};

// The stand-in's own backup file: one header line of JSON after a magic line, then filler bytes.
// A file that does not start with the magic line is "not a backup" (error 3241).
bool WriteBackupFile(const std::string& path, const BackupHeader& header, int64_t payload_bytes);
std::optional<BackupHeader> ReadBackupFile(const std::string& path);

// A database of the model.
struct Database {
  std::string name{};
  std::string recovery = "FULL";   // FULL, BULK_LOGGED, SIMPLE (sys.databases' spelling)
  std::string state = "ONLINE";    // ONLINE, OFFLINE, RESTORING, …
  std::string create_date{};       // server local time
  std::vector<FileEntry> files{};  // empty: <name> (D, id 1) and <name>_log (L, id 2) in the data folder
  int64_t size = 8 * 1024 * 1024;  // bytes of data written into a full backup (filler)
  // Log state, kept by the model.
  uint64_t lsn = 37000000012800001ULL;
  uint64_t chain_lsn = 0;   // where the next log backup starts; 0: no log chain (4214)
  std::string base_guid{};  // backup set of the differential base; empty: none (3035)
  std::string base_lsn{};   // its checkpoint LSN
  std::string family_guid{};
  std::string last_full_lsn{};       // checkpoint LSN of the last full backup (database_backup_lsn)
  std::string log_from{};            // time the current log chain segment starts
  std::vector<Mark> marks{};         // marked transactions not yet past a log backup
  std::vector<Mark> commits{};       // commit records not yet past a log backup (LSN, local time)
  std::vector<Mark> mark_history{};  // msdb.dbo.logmarkhistory
  // The recovery path: a restore that brings the database online starts a new one, and a log
  // backup of another path cannot be restored onto it. Empty: set by AddDatabase.
  std::string fork_guid{};
  std::string fork_point{};     // the LSN where the current recovery path began (empty: the first)
  std::string restored_lsn{};   // during a restore sequence: where the next log must start
  std::string restored_time{};  // the local time the database is rolled forward to (a later STOPAT only)
  std::string restored_base{};  // backup set of the restored full backup
  bool single_user = false;
};

struct Options {
  Encryption encryption = Encryption::kOff;
  std::string host_name = "localhost";  // the certificate names it and 127.0.0.1
  std::vector<Login> logins{};          // empty: any user and password log in
  std::string server_name = "STANDIN";  // @@SERVERNAME, in messages
  std::string version = "16.0.4135.4";
  // The backup folder: the path SQL Server uses and where that is on this host. When
  // `backup_dir_server` is empty it is `backup_dir_local` itself.
  std::string backup_dir_server{};
  std::string backup_dir_local{};
  std::string data_dir = "/var/opt/mssql/data";
  std::string log_dir = "/var/opt/mssql/data";
  int utc_offset_minutes = 0;  // server local time minus UTC (when `time_zone` is empty)
  // The server's time zone (an IANA name such as "Europe/Berlin"): local times then follow its
  // rules, daylight-saving changes included, and `utc_offset_minutes` is not used.
  std::string time_zone{};
  bool may_create_databases = true;      // false: RESTORE HEADERONLY/FILELISTONLY fail with 262
  bool may_read_msdb = true;             // false: msdb's backup history and marks fail with 229
  int backup_payload_bytes = 64 * 1024;  // filler written into each backup file
};

class Server {
 public:
  explicit Server(Options options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on 127.0.0.1 (port 0: any free port) and serves on threads of its own until Stop.
  void Start(int port = 0);
  void Stop();
  int port() const;
  // Answers SQL Server Browser requests (UDP port 1434 of `address`) for the named instance with
  // this server's port, until Stop. The port is the same for every process on the host, so this
  // first waits for a host-wide lock (/tmp/brv-mssql-browser.lock) that Stop releases. False when
  // the port cannot be bound.
  bool StartBrowser(const std::string& instance, const std::string& address = "127.0.0.1");
  int BrowserRequests() const;  // requests answered
  // PEM of the certificate authority that signed the server's certificate (empty without TLS).
  std::string CACertPEM() const;
  std::string CACertFile() const;  // the same, written into a file of the server's own

  // Script. Rules are tried in the order added, before the built-in answers.
  Rule& On(std::string text, Reply reply);
  Rule& On(std::string text, std::function<Reply(const Call&)> answer);
  Rule& OnPattern(std::string pattern, Reply reply);
  Rule& OnPattern(std::string pattern, std::function<Reply(const Call&)> answer);
  // Rules only: the built-in answers (BACKUP, RESTORE, msdb, sys.databases state) are off.
  void DisableBuiltins();

  // Journal.
  std::vector<Call> Calls() const;
  std::vector<Call> Unexpected() const;
  std::vector<std::string> Texts() const;  // the statement texts of every call, in order
  // One line per unexpected statement; empty when everything was answered.
  std::string UnexpectedReport() const;
  void ClearJournal();
  int Connections() const;                    // sessions that logged in
  std::vector<SessionInfo> Sessions() const;  // every session that sent a login, in order
  int Cancels() const;                        // attentions received

  // Model.
  Database& AddDatabase(Database db);
  std::optional<Database> GetDatabase(const std::string& name) const;
  std::vector<std::string> DatabaseNames() const;  // the model's databases
  // Changes a database under the server's lock (the model is shared with the sessions).
  void Update(const std::string& name, const std::function<void(Database&)>& change);
  // Log records of one committed transaction: the LSN moves on, and its commit record carries
  // the server's local time (what STOPAT compares against).
  void Write(const std::string& name, int records = 1);
  void MarkTransaction(const std::string& name, const std::string& mark);
  void SetRecovery(const std::string& name, const std::string& model);
  // The next backup of `database` gets these changes to its header before the file is written.
  void TweakNextBackup(const std::string& database, std::function<void(BackupHeader&)> tweak);
  // BACKUP statements wait this long between their progress lines (a chance to cancel them).
  void SetBackupPause(std::chrono::milliseconds pause);
  // Backups into the folder fail with this operating-system error (5 access denied, 112 disk full,
  // 3 path not found; 0 turns it off).
  void FailBackupDevice(int os_error);
  // The next BACKUP finishes (file, history, the log truncated) and the connection then breaks
  // before the client gets the answer, as when the network fails at the end of a long backup.
  void DropAfterNextBackup();
  // The server's clock (UTC); by default the system clock.
  void SetClock(std::function<std::chrono::system_clock::time_point()> now);
  std::string LocalTime(std::chrono::system_clock::time_point t) const;  // server local text
  std::string LocalNow() const;
  std::chrono::system_clock::time_point Now() const;  // the server's clock
  // The server's local time minus UTC at an instant, in minutes.
  int UtcOffsetMinutes(std::chrono::system_clock::time_point t) const;
  // Maps a path as SQL Server sees it to this host ("" when it is outside the backup folder).
  std::string LocalPath(const std::string& server_path) const;
  const Options& options() const;

  struct State;

 private:
  std::unique_ptr<State> s_{};
};

// Helpers for T-SQL texts as the engine writes them.
std::string Bracket(const std::string& name);   // [name] with "]" doubled
std::string NLiteral(const std::string& text);  // N'text' with "'" doubled

}  // namespace brevane::mssqlstandin
