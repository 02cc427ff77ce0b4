/*
 * Turns an Instance and the server's Options into rules on a Server, so that a client inspecting
 * the instance gets answers that agree with each other. Most replies are worked out once, when
 * ScriptInspection runs, so later changes to the Instance do not reach them. The UTC offset, the
 * database list, the table count and the differential base come from callbacks that run when a
 * query arrives; apart from the table count they read the server's clock or model at that moment.
 * The session code takes the first rule that matches, so the order of adding matters.
 */
#include "tests/mssqlstandin/inspection.h"

#include <re2/re2.h>

#include <algorithm>

namespace brevane::mssqlstandin {

// A run of blanks is only remembered and written as \s* before the next other character, so
// trailing blanks vanish. Other characters are quoted one by one: "a.b  c" becomes "a\.b\s*c".
std::string LooseText(const std::string& text) {
  std::string out;
  bool blank = false;
  for (char c : text) {
    if (c == ' ' || c == '\n' || c == '\t') {
      blank = true;
      continue;
    }
    if (blank) out += "\\s*";
    blank = false;
    out += RE2::QuoteMeta(std::string(1, c));
  }
  return out;
}

// rfind with position 0 is a starts-with test: "16.0.4135.4" gives 2022, "15." gives 2019, and any
// other version falls to 2017.
std::string VersionBanner(const std::string& version, const Instance& facts) {
  std::string year = version.rfind("16.", 0) == 0 ? "2022" : version.rfind("15.", 0) == 0 ? "2019" : "2017";
  return "Microsoft SQL Server " + year + " (RTM-CU12) (KB5033663) - " + version + " (X64) \n\tJan 15 2024 " +
         "00:00:00 \n\tCopyright (C) 2022 Microsoft Corporation\n\t" + facts.edition + " on " + facts.platform +
         " (Debian GNU/Linux 12 (bookworm)) <X64>";
}

namespace {

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// An empty setting becomes an empty Value, which goes out as NULL rather than as an empty string.
Value Text(const std::string& s) { return s.empty() ? Value{} : Value{s}; }

}  // namespace

void ScriptInspection(Server& server, const Instance& f) {
  const Options& o = server.options();
  auto scalar = [&](const std::string& q, Value v, Type t = Type::kNVarChar) { server.On(q, Reply::Scalar(v, t)); };
  scalar("SELECT CAST(SERVERPROPERTY('ProductVersion') AS nvarchar(128))", o.version);
  scalar("SELECT @@VERSION", VersionBanner(o.version, f));
  scalar("SELECT CAST(SERVERPROPERTY('Edition') AS nvarchar(128))", f.edition);
  scalar("SELECT CAST(SERVERPROPERTY('EngineEdition') AS int)", std::to_string(f.engine_edition), Type::kInt);
  scalar("SELECT host_platform FROM sys.dm_os_host_info", f.platform);
  scalar("SELECT CAST(SERVERPROPERTY('ServerName') AS nvarchar(256))", o.server_name);
  scalar("SELECT SUSER_SNAME()", f.user);
  scalar("SELECT DATEDIFF(SECOND, sqlserver_start_time, SYSDATETIME()) FROM sys.dm_os_sys_info",
         std::to_string(f.uptime_seconds), Type::kInt);
  // The offset is computed per call, so a clock set after scripting, or a change to summer time,
  // shows in the answer. The rule belongs to the server it points to, so the pointer lives long
  // enough.
  Server* clock = &server;
  server.On("SELECT DATEDIFF(MINUTE, GETUTCDATE(), GETDATE())", [clock](const Call&) {
    return Reply::Scalar(std::to_string(clock->UtcOffsetMinutes(clock->Now())), Type::kInt);
  });
  scalar("SELECT CAST(SERVERPROPERTY('IsHadrEnabled') AS nvarchar(8))", f.hadr ? "1" : "0");
  scalar("SELECT TOP 1 role_desc FROM sys.dm_hadr_availability_replica_states WHERE is_local = 1", f.replica_role);
  scalar("SELECT TOP 1 service_account FROM sys.dm_server_services WHERE servicename LIKE 'SQL Server (%'",
         f.service_account);
  scalar("SELECT CAST(SERVERPROPERTY('InstanceDefaultDataPath') AS nvarchar(1024))", Text(o.data_dir));
  scalar("SELECT CAST(SERVERPROPERTY('InstanceDefaultLogPath') AS nvarchar(1024))", Text(o.log_dir));
  scalar("SELECT physical_name FROM sys.master_files WHERE database_id = 1 AND file_id = 1",
         o.data_dir + "/master.mdf");
  // One value answers both the property and the registry query, so the two ways of finding the
  // folder cannot disagree.
  Value backup = f.default_backup_path ? Text(o.backup_dir_server) : Value{};
  scalar("SELECT CAST(SERVERPROPERTY('InstanceDefaultBackupPath') AS nvarchar(1024))", backup);
  scalar("DECLARE @d nvarchar(1024); EXEC master.dbo.xp_instance_regread N'HKEY_LOCAL_MACHINE', "
         "N'Software\\Microsoft\\MSSQLServer\\MSSQLServer', N'BackupDirectory', @d OUTPUT; SELECT @d",
         backup);
  scalar("SELECT CAST(IS_SRVROLEMEMBER('sysadmin') AS nvarchar(4))", f.sysadmin ? "1" : "0");
  bool create = f.sysadmin || f.grants.count("CREATE ANY DATABASE");
  scalar("SELECT CAST(HAS_PERMS_BY_NAME(NULL, NULL, 'CREATE ANY DATABASE') AS nvarchar(4))", create ? "1" : "0");
  // These three rules share one text and differ only in the value required for @p1. Another
  // permission name matches none of them.
  for (const char* perm : {"CREATE ANY DATABASE", "VIEW SERVER STATE", "VIEW ANY DEFINITION"}) {
    bool has = f.sysadmin || f.grants.count(perm);
    server.On("SELECT CAST(HAS_PERMS_BY_NAME(NULL, NULL, @p1) AS nvarchar(4))", Reply::Scalar(has ? "1" : "0"))
        .params = std::vector<Value>{std::string(perm)};
  }

  // The database list, from the model, with the system databases first in name order.
  Server* srv = &server;
  // The callbacks run long after this call returns, when f may be gone (the default argument is a
  // temporary), so they capture a copy.
  Instance facts = f;
  server.OnPattern(
      LooseText("SELECT d.name, d.collation_name, d.recovery_model_desc, d.state_desc, d.source_database_id, "
                "CAST(ISNULL(HAS_PERMS_BY_NAME(QUOTENAME(d.name), 'DATABASE', 'BACKUP DATABASE'), 0) AS int), "
                "(SELECT SUM(CAST(mf.size AS bigint)) * 8192 FROM sys.master_files mf WHERE mf.database_id = "
                "d.database_id AND mf.type <> 1) FROM sys.databases d ORDER BY d.name"),
      [srv, facts](const Call&) {
        ResultSet rs;
        // The columns follow the query's select list, and the rows below must hold their seven
        // values in the same order.
        rs.columns = {{"name", Type::kNVarChar},       {"collation_name", Type::kNVarChar},
                      {"recovery_model_desc", Type::kNVarChar}, {"state_desc", Type::kNVarChar},
                      {"source_database_id", Type::kInt}, {"", Type::kInt},
                      {"", Type::kBigInt}};
        std::vector<std::vector<Value>> rows;
        for (const char* sys : {"master", "model", "msdb", "tempdb"}) {
          rows.push_back({std::string(sys), std::string("SQL_Latin1_General_CP1_CI_AS"),
                          std::string(std::string(sys) == "model" ? "FULL" : "SIMPLE"), std::string("ONLINE"),
                          Value{}, std::string("1"), std::string("8388608")});
        }
        for (const auto& name : srv->DatabaseNames()) {
          auto db = srv->GetDatabase(name);
          // The names and the databases are fetched in separate calls, so a database may have gone
          // in between.
          if (!db) continue;
          int64_t pages = 0;
          for (const auto& file : db->files) {
            // Log files are left out, as in the query's type <> 1, and sizes are cut to whole
            // 8192-byte pages: 20000 bytes count as 2 pages, reported as 16384.
            if (file.type != "L") pages += file.size / 8192;
          }
          bool right = !facts.no_backup_right.count(db->name);
          rows.push_back({db->name, std::string("SQL_Latin1_General_CP1_CI_AS"), db->recovery, db->state, Value{},
                          std::string(right ? "1" : "0"), std::to_string(pages * 8192)});
        }
        // System and user databases are sorted together without regard to case, so "Sales" lands
        // between "msdb" and "tempdb". Dereferencing the first value relies on each row having a
        // name.
        std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return Lower(*a[0]) < Lower(*b[0]); });
        rs.rows = std::move(rows);
        return Reply::Rows(std::move(rs));
      });
  server.OnPattern(R"(SELECT COUNT\(\*\) FROM \[((?:[^\]]|\]\])+)\]\.sys\.tables WHERE is_ms_shipped = 0)",
                   [facts](const Call& call) {
                     std::string name;
                     // The rule was matched against the text with its blanks collapsed, but
                     // call.text is as the client sent it, hence the optional leading blanks.
                     // Doubled brackets are then undone: "a]]b" names the database "a]b".
                     RE2::FullMatch(call.text, R"(\s*SELECT COUNT\(\*\) FROM \[((?:[^\]]|\]\])+)\].*)", &name);
                     RE2::GlobalReplace(&name, R"(\]\])", "]");
                     auto it = facts.tables.find(name);
                     return Reply::Scalar(std::to_string(it == facts.tables.end() ? 0 : it->second), Type::kInt);
                   });
  // The current differential base of a database, from the model.
  server.OnPattern(
      R"(SELECT CAST\(differential_base_guid AS nvarchar\(64\)\) FROM \[((?:[^\]]|\]\])+)\]\.sys\.database_files WHERE file_id = 1)",
      [srv](const Call& call) {
        std::string name;
        RE2::PartialMatch(call.text, R"(FROM \[((?:[^\]]|\]\])+)\]\.sys)", &name);
        RE2::GlobalReplace(&name, R"(\]\])", "]");
        auto db = srv->GetDatabase(name);
        // An unknown database is an error, while a known one without a base GUID answers NULL.
        if (!db) return Reply::Error(208, "Invalid object name '" + name + ".sys.database_files'.");
        return Reply::Scalar(Text(db->base_guid));
      });
}

}  // namespace brevane::mssqlstandin
