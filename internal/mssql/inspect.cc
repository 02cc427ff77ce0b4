/*
 * Surveys a SQL Server instance and gathers its version, rights, folders and databases into an
 * Instance, with warnings in plain words. Driver::Inspect opens a pool on master, runs the survey
 * under a time limit, closes the pool and passes on only the ServerInfo part. Single values arrive
 * as plain text, where empty means unknown and often leads to a fallback; a failed database list
 * ends the survey, while a backup folder problem is recorded in the result. The order of steps
 * matters: the platform decides the fallback service account, and that account and the default
 * backup path are needed for the folder check at the end.
 */
#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "internal/mssql/driver.h"
#include "internal/mssql/mssql.h"

namespace brevane::mssql {

namespace {

// Any character that is not a digit makes the whole result 0, as does empty text. The cap keeps
// the next step within int: at most 100000000 * 10 + 9.
int Number(std::string_view s) {
  int n = 0;
  bool any = false;
  for (char c : s) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return 0;
    n = n * 10 + (c - '0');
    any = true;
    if (n > 100000000) return 0;
  }
  return any ? n : 0;
}

// Gives at least one part, even for empty text, so Inspect may use parts[0] without a check. Empty
// parts are kept, which preserves the positions.
std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    const size_t at = s.find(sep, start);
    out.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) break;
    start = at + 1;
  }
  return out;
}

}  // namespace

bool SystemDatabase(std::string_view name) {
  const std::string n = Lower(std::string(name));
  return n == "master" || n == "model" || n == "msdb" || n == "tempdb";
}

// A major version outside the table still gets a usable name: 18 gives "SQL Server (version 18)".
std::string VersionName(int major) {
  static const std::map<int, const char*> kYears = {{10, "2008"}, {11, "2012"}, {12, "2014"}, {13, "2016"},
                                                   {14, "2017"}, {15, "2019"}, {16, "2022"}, {17, "2025"}};
  auto it = kYears.find(major);
  if (it == kYears.end()) return fmt::format("SQL Server (version {})", major);
  return std::string("SQL Server ") + it->second;
}

// Engine edition 2 alone does not decide: version 16 with "Standard Edition" gives true, but "Web
// Edition" or version 10 gives false. The name is compared in lower case.
bool CompressionEdition(int engine_edition, std::string_view edition, int major) {
  if (engine_edition == 3) return true;
  if (engine_edition == 2) return major >= 11 && !Lower(std::string(edition)).starts_with("web");
  return false;
}

// Keeps warnings short: seven names show the first five and " and 2 more".
std::string ListNames(const std::vector<std::string>& names) {
  std::string out;
  const size_t shown = std::min<size_t>(names.size(), 5);
  for (size_t i = 0; i < shown; ++i) {
    if (i) out += ", ";
    out += names[i];
  }
  if (names.size() > 5) out += fmt::format(" and {} more", names.size() - 5);
  return out;
}

base::Result<std::vector<dbconn::DBInfo>> ListDatabases(const base::ContextPtr& ctx, Pool& pool, bool count_tables) {
  // Sizes count pages of 8192 bytes and leave out log files (type 1). The cast to bigint comes
  // before the sum, which could overflow an int on large databases. ISNULL makes an unknown
  // permission count as denied.
  const auto rows = BRV_TRY(Query(
      ctx, pool,
      "SELECT d.name, d.collation_name, d.recovery_model_desc, d.state_desc, d.source_database_id,\n"
      "  CAST(ISNULL(HAS_PERMS_BY_NAME(QUOTENAME(d.name), 'DATABASE', 'BACKUP DATABASE'), 0) AS int),\n"
      "  (SELECT SUM(CAST(mf.size AS bigint)) * 8192 FROM sys.master_files mf WHERE mf.database_id = d.database_id "
      "AND mf.type <> 1)\n"
      "FROM sys.databases d ORDER BY d.name"));
  std::vector<dbconn::DBInfo> out;
  for (const auto& row : rows.rows) {
    // The computed columns have no names, so cells are read by position and all seven must be
    // there.
    if (row.size() < 7) return base::Fail(base::ErrorKind::kInvalid, "the database list has too few columns");
    auto text = [&](size_t i) { return ValueText(row[i], rows.columns[i]); };
    auto integer = [&](size_t i) -> int64_t {
      const Value& v = row[i];
      if (v.kind == Value::Kind::kInt || v.kind == Value::Kind::kBool) return v.i;
      if (v.kind == Value::Kind::kFloat) return static_cast<int64_t>(v.f);
      if (v.kind == Value::Kind::kText) {
        try {
          return std::stoll(Trim(v.s));
        } catch (...) {
          return 0;
        }
      }
      return 0;
    };
    dbconn::DBInfo db;
    db.name = text(0);
    db.collation = text(1);
    db.recovery_model = text(2);
    db.state = text(3);
    db.size_bytes = integer(6);
    // Here "system" means more than the four built-in databases: snapshots, which have a source
    // database, and databases that are not online are also marked, so that later steps pass over
    // them.
    db.system = SystemDatabase(db.name) || !row[4].IsNull() || db.state != "ONLINE";
    // -1 signals that the account may not back up this database. Inspect collects these names and
    // then resets the count to 0; another caller of this function sees the -1.
    if (!db.system && integer(5) == 0) db.tables = -1;
    out.push_back(std::move(db));
  }
  if (count_tables) {
    for (auto& db : out) {
      if (db.system || db.tables < 0 || ctx->Done()) continue;
      // Each database gets its own ten seconds, so a blocked one cannot use up the time of the
      // others. A failed count is not an error; tables keeps its earlier value.
      const auto bounded = base::WithTimeout(ctx, std::chrono::seconds(10));
      if (auto n = QueryInt(bounded, pool,
                            "SELECT COUNT(*) FROM " + QuoteName(db.name) + ".sys.tables WHERE is_ms_shipped = 0")) {
        db.tables = static_cast<int>(*n);
      }
    }
  }
  return out;
}

base::Result<Instance> Inspect(const base::ContextPtr& ctx, Pool& pool, const store::Server& server, bool count_tables) {
  Instance in;
  auto& info = in.info;
  info.engine = "mssql";
  info.flavor = "mssql";
  auto str = [&](const std::string& q, const std::vector<Arg>& args = {}) { return Trim(QueryString(ctx, pool, q, args)); };
  // 1-2. Version.
  info.version = str("SELECT CAST(SERVERPROPERTY('ProductVersion') AS nvarchar(128))");
  // An empty version does not say why. This query is run only for its error, so a broken
  // connection ends the survey here with the real cause.
  if (info.version.empty()) BRV_TRY(Query(ctx, pool, "SELECT @@VERSION"));
  const auto parts = Split(info.version, '.');
  info.major = Number(parts[0]);
  // The build number, third in the version, is stored as minor: "16.0.4135.4" gives major 16 and
  // minor 4135.
  info.minor = parts.size() > 2 ? Number(parts[2]) : 0;
  // 3. The first line of @@VERSION.
  {
    std::string v = QueryString(ctx, pool, "SELECT @@VERSION");
    info.version_comment = Trim(v.substr(0, v.find('\n')));
  }
  // 4-8.
  info.edition = str("SELECT CAST(SERVERPROPERTY('Edition') AS nvarchar(128))");
  if (auto e = QueryInt(ctx, pool, "SELECT CAST(SERVERPROPERTY('EngineEdition') AS int)")) in.engine_edition = static_cast<int>(*e);
  info.platform = str("SELECT host_platform FROM sys.dm_os_host_info");
  // Servers before SQL Server 2017 lack this view and run only on Windows.
  if (info.platform.empty()) info.platform = "Windows";
  info.hostname = str("SELECT CAST(SERVERPROPERTY('ServerName') AS nvarchar(256))");
  info.current_user = str("SELECT SUSER_SNAME()");
  if (auto u = QueryInt(ctx, pool, "SELECT DATEDIFF(SECOND, sqlserver_start_time, SYSDATETIME()) FROM sys.dm_os_sys_info")) {
    info.uptime = *u;
  }
  // Local time minus UTC, the sign RowValues::Time expects: 14:30 local at 12:30 UTC gives 120.
  if (auto o = QueryInt(ctx, pool, "SELECT DATEDIFF(MINUTE, GETUTCDATE(), GETDATE())")) in.offset = std::chrono::minutes(*o);
  if (str("SELECT CAST(SERVERPROPERTY('IsHadrEnabled') AS nvarchar(8))") == "1") {
    info.is_replica =
        str("SELECT TOP 1 role_desc FROM sys.dm_hadr_availability_replica_states WHERE is_local = 1") == "SECONDARY";
  }
  // The parenthesis in the pattern picks the database engine, "SQL Server (…)", and passes over
  // "SQL Server Agent (…)".
  info.service_account =
      str("SELECT TOP 1 service_account FROM sys.dm_server_services WHERE servicename LIKE 'SQL Server (%'");
  if (info.service_account.empty() && info.platform == "Linux") info.service_account = "mssql";
  // 9. Folders.
  in.data_dir = str("SELECT CAST(SERVERPROPERTY('InstanceDefaultDataPath') AS nvarchar(1024))");
  in.log_dir = str("SELECT CAST(SERVERPROPERTY('InstanceDefaultLogPath') AS nvarchar(1024))");
  // Falls back to the folder of master's first data file: "/var/opt/mssql/data/master.mdf" gives
  // "/var/opt/mssql/data". Either kind of slash may separate the parts.
  if (in.data_dir.empty()) {
    const std::string p = str("SELECT physical_name FROM sys.master_files WHERE database_id = 1 AND file_id = 1");
    const size_t sep = p.find_last_of("\\/");
    if (sep != std::string::npos && sep > 0) in.data_dir = p.substr(0, sep);
  }
  if (in.log_dir.empty()) in.log_dir = in.data_dir;
  info.datadir = in.data_dir;
  // 10.
  in.default_backup = str("SELECT CAST(SERVERPROPERTY('InstanceDefaultBackupPath') AS nvarchar(1024))");
  // SERVERPROPERTY answers NULL for a property the server does not know, which arrives as empty
  // text; the instance's registry entry is asked instead. This has to come before ResolveFolder,
  // which takes the path.
  if (in.default_backup.empty()) {
    in.default_backup = str(
        "DECLARE @d nvarchar(1024); EXEC master.dbo.xp_instance_regread N'HKEY_LOCAL_MACHINE', "
        "N'Software\\Microsoft\\MSSQLServer\\MSSQLServer', N'BackupDirectory', @d OUTPUT; SELECT @d");
  }
  // 11-12. Rights.
  in.sysadmin = str("SELECT CAST(IS_SRVROLEMEMBER('sysadmin') AS nvarchar(4))") == "1";
  in.create_db = in.sysadmin || str("SELECT CAST(HAS_PERMS_BY_NAME(NULL, NULL, 'CREATE ANY DATABASE') AS nvarchar(4))") == "1";
  if (in.sysadmin) {
    info.grants = {"sysadmin"};
  } else {
    for (const char* perm : {"CREATE ANY DATABASE", "VIEW SERVER STATE", "VIEW ANY DEFINITION"}) {
      if (str("SELECT CAST(HAS_PERMS_BY_NAME(NULL, NULL, @p1) AS nvarchar(4))", {std::string(perm)}) == "1") {
        info.grants.push_back(perm);
      }
    }
  }
  // 13-14.
  info.backup_compression = CompressionEdition(in.engine_edition, info.edition, info.major);
  if (in.engine_edition == 5 || in.engine_edition == 6 || in.engine_edition == 8 || in.engine_edition == 9 ||
      in.engine_edition == 11) {
    info.warnings.push_back(fmt::format(
        "{} does not write backups to a disk (BACKUP … TO DISK): Brevane backs up SQL Server instances (Windows, "
        "Linux, containers), not Azure SQL Database or Managed Instance.",
        info.edition.empty() ? std::string("This edition") : info.edition));
  }
  // The lower bound leaves out major 0, which stands for an unreadable version and not an old one.
  if (info.major >= 1 && info.major <= 10) {
    info.warnings.push_back(VersionName(info.major) +
                            " is older than SQL Server 2012, the oldest version Brevane is tested with.");
  }
  if (info.is_replica) {
    info.warnings.push_back(
        "This is a secondary replica of an availability group: only copy-only full backups and log backups run "
        "here (turn on \"Copy-only\" in the job).");
  }
  // 15-17. Databases.
  info.databases = BRV_TRY(ListDatabases(ctx, pool, count_tables));
  std::vector<std::string> simple, denied;
  for (auto& db : info.databases) {
    // Added before the skip below, so the total covers system, snapshot and offline databases too.
    info.total_bytes += db.size_bytes;
    if (db.system) continue;
    if (db.recovery_model == "SIMPLE") simple.push_back(db.name);
    if (db.tables < 0) denied.push_back(db.name);
  }
  // Has to follow the loop that fills denied: once -1 becomes 0, a denied database looks like one
  // without tables.
  for (auto& db : info.databases) db.tables = std::max(db.tables, 0);
  if (!denied.empty()) {
    info.warnings.push_back(fmt::format(
        "The account may not back up {}: make it a member of db_backupoperator there (or sysadmin).", ListNames(denied)));
  }
  if (!simple.empty()) {
    info.warnings.push_back(fmt::format(
        "{} use{} the SIMPLE recovery model: full and differential backups work, log backups and point-in-time "
        "recovery need FULL (ALTER DATABASE … SET RECOVERY FULL, then a full backup).",
        ListNames(simple), simple.size() == 1 ? "s" : ""));
  }
  if (!in.create_db) {
    info.warnings.push_back(
        "The account may not create databases: restores need a restore account with CREATE ANY DATABASE (dbcreator) "
        "or sysadmin, and Brevane cannot read the headers of its backup files (log chains are then not checked).");
  }
  // 18-19. The backup folder.
  auto folder = ResolveFolder(server, in.default_backup);
  if (!folder) {
    // A folder problem does not fail the survey; the rest of the answer stays useful, and the
    // message goes into backup_dir_error at the end.
    in.folder_err = folder.error();
  } else {
    in.folder = std::move(*folder);
    info.backup_dir = in.folder.server;
    info.backup_dir_via = in.folder.Via();
    // Three outcomes: an error is kept as the folder's error, a note becomes a warning because
    // nothing was disproved, and an empty note means the check succeeded. in.folder stays set in
    // each case.
    auto note = Probe(ctx, pool, in.folder, info.service_account);
    if (!note) {
      in.folder_err = note.error();
    } else if (!note->empty()) {
      info.warnings.push_back("Brevane could not check that SQL Server reads the backup folder (" + *note +
                              "): the first backup tells.");
    }
  }
  if (in.folder_err) info.backup_dir_error = in.folder_err->Message();
  return in;
}

base::Result<dbconn::ServerInfo> Driver::Inspect(const base::ContextPtr& ctx, const store::Server& server,
                                                 bool with_sizes) const {
  auto pool = BRV_TRY(Open(ctx, server, "master"));
  // The limit starts after the pool is open, so the time spent on Open does not count against it.
  const auto bounded = base::WithTimeout(ctx, std::chrono::seconds(60));
  auto in = mssql::Inspect(bounded, *pool, server, with_sizes);
  // Closed before the result is examined, so success and failure both pass through here.
  pool->Close();
  if (!in) {
    // When this function's own limit ran out and the caller's context is still live, the timeout
    // is reported instead of the error of the query it interrupted.
    if (bounded->Done() && !ctx->Done()) return base::Fail(bounded->Err().error());
    return base::Fail(in.error());
  }
  return std::move(in->info);
}

}  // namespace brevane::mssql
