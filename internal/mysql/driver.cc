/*
 * Describes the MySQL and MariaDB driver to the engine and routes its operations to the functions
 * that carry them out. The method ids tie the parts together: Methods offers them, Support reports
 * whether the local tools can serve them, Backup dispatches on them and MySQLCompat varies its
 * advice by them. The flavor is settled first, because it decides which tools are looked up and
 * which version rules apply. The helpers at the end work on version text and stored metadata
 * alone, without contacting a server, and the driver methods here keep no state between calls.
 */
#include "internal/mysql/driver.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cctype>
#include <charconv>

#include "internal/base/quote.h"
#include "internal/dbconn/mysql.h"
#include "internal/engine/tools.h"
#include "internal/mysql/backup.h"
#include "internal/mysql/physical.h"
#include "internal/mysql/restore.h"

namespace brevane::mysql {

namespace {

constexpr std::string_view kSpace = " \t\n\r\v\f";

// The result is a view into the argument, so it must not outlive the text it was cut from.
std::string_view TrimSpace(std::string_view s) {
  size_t b = s.find_first_not_of(kSpace);
  // Empty or blank text ends here, which guarantees that the search from the end below finds a
  // character.
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A run of decimal digits as an int; numbers too large for an int read as 0.
int DigitsValue(std::string_view digits) {
  int v = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return 0;
  return v;
}

// Reads a run of at least one digit at s[i], advancing i.
bool ReadDigits(std::string_view s, size_t& i, int& out) {
  size_t b = i;
  while (i < s.size() && IsDigit(s[i])) ++i;
  // On failure i and out stay as they were. A run too large for an int still counts as read, with
  // the value 0.
  if (i == b) return false;
  out = DigitsValue(s.substr(b, i - b));
  return true;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // std::tolower is undefined for negative values other than EOF, and a plain char above 127 can
  // be negative, hence the cast to unsigned char first.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A missing key and a value that is not a string both read as empty, which MySQLCompat takes as
// "not known".
std::string MetaText(const engine::Meta& meta, const std::string& key) {
  auto it = meta.find(key);
  if (it == meta.end() || !it->second.is_string()) return "";
  return it->second.get<std::string>();
}

// "MariaDB <version>" or "MySQL <version>".
std::string Named(bool mariadb, std::string_view version) {
  return fmt::format("{} {}", mariadb ? "MariaDB" : "MySQL", version);
}

// The row is ok only when the dump tool and the client are both found. If both are missing, only
// the dump tool is named, so the client message can first appear once the dump tool is installed.
// The version shown on success is the dump tool's.
engine::MethodSupport DumpSupport(std::string_view flavor, engine::Tools& tools) {
  engine::MethodSupport row{.method = "mysqldump"};
  engine::Tool dump = tools.DumpTool(flavor);
  engine::Tool client = tools.Get(flavor == "mariadb" ? "mariadb" : "mysql");
  if (!dump.found) {
    row.message = fmt::format("Missing {}: {}", dump.name, dump.hint);
  } else if (!client.found) {
    row.message = fmt::format("Missing client {} (needed for restores): {}", client.name, client.hint);
  } else {
    row.ok = true;
    row.message = dump.version;
  }
  return row;
}

// Both programs are needed, one to dump and one to load. A missing loader gives the same message
// as a missing dumper, with the dumper's hint.
engine::MethodSupport MydumperSupport(engine::Tools& tools) {
  engine::MethodSupport row{.method = "mydumper"};
  engine::Tool dumper = tools.Get("mydumper");
  engine::Tool loader = tools.Get("myloader");
  if (dumper.found && loader.found) {
    row.ok = true;
    row.message = dumper.version;
  } else {
    row.message = fmt::format("Missing mydumper/myloader: {}", dumper.hint);
  }
  return row;
}

// The network and tool checks return at the first failure, since nothing after them could be
// judged. The version and datadir checks both run, so one message can report a wrong tool version
// and an unreachable datadir together.
engine::MethodSupport PhysicalSupport(const store::Server& server, const dbconn::ServerInfo& info,
                                      std::string_view flavor, engine::Tools& tools) {
  engine::MethodSupport row{.method = "physical"};
  // An absent peer id and an id of 0 both mean that the server is not reached through WireGuard.
  if (server.wg_peer_id && *server.wg_peer_id > 0) {
    row.message =
        "Not through WireGuard: physical backups copy the datadir, so the backup tool must run on the "
        "database "
        "host — connect through an agent started with --allow-physical, or install Brevane there";
    return row;
  }
  const bool maria = flavor == "mariadb";
  engine::Tool backup = tools.Get(maria ? "mariabackup" : "xtrabackup");
  if (!backup.found) {
    row.message = fmt::format("Missing {}: {}", backup.name, backup.hint);
    return row;
  }
  // The backup tool writes its files as one stream, and this companion unpacks it, so the method
  // needs both.
  engine::Tool stream = tools.Get(maria ? "mbstream" : "xbstream");
  if (!stream.found) {
    row.message = fmt::format("Missing {}: {}", stream.name, stream.hint);
    return row;
  }
  // The version reported by the inspection wins, and the stored one only fills in when that is
  // empty.
  const std::string& server_version = info.version.empty() ? server.version : info.version;
  ToolMatch match = PhysicalToolMatches(flavor, backup.version, server_version);
  row.ok = match.ok;
  // The note brings its own leading dash and space, so it is appended without a separator.
  row.message = backup.version + match.note;
  // Here the stored setting wins over the reported value, the reverse of the version above.
  const std::string& datadir = server.datadir.empty() ? info.datadir : server.datadir;
  struct stat st;
  // With no datadir known from either source the test is skipped and the version verdict stands.
  if (!datadir.empty() && ::stat(datadir.c_str(), &st) != 0) {
    // Overrides a matching tool version: the method copies files, so a path that does not resolve
    // here rules it out.
    row.ok = false;
    row.message += fmt::format(
        " — datadir {} is not accessible from this machine (physical backups must run on the database server "
        "itself, with read access to the datadir, or through an agent started with --allow-physical)",
        datadir);
  }
  return row;
}

}  // namespace

// ---- Identity and self-description ----

std::vector<engine::Method> MySQL::Methods() const {
  // Shared by the two logical methods. The physical method sets neither text, so it offers no
  // separate users file.
  const std::string users = "Users & grants (GRANT)";
  const std::string users_help = "Saved as a separate _users.sql file; restoring it is optional.";
  return {
      engine::Method{
          .id = "mysqldump",
          .title = "mysqldump / mariadb-dump",
          .icon = "file",
          .description =
              "Single-threaded logical backup with --single-transaction (no InnoDB locking). Most "
              "flexible: restore individual databases, rename them, move across versions. Best for "
              "databases under ~50 GB.",
          .threads = "mysqldump: number of databases dumped in parallel",
          .drill = true,
          .log_archive = true,
          .users = users,
          .users_help = users_help,
      },
      engine::Method{
          .id = "mydumper",
          .title = "mydumper / myloader",
          .icon = "zap",
          .description =
              "Multi-threaded logical backup that splits large tables into chunks; parallel restore is "
              "many times faster. Best for large databases that still need logical restores.",
          .threads = "Number of mydumper dump threads",
          .drill = true,
          .log_archive = true,
          .users = users,
          .users_help = users_help,
      },
      engine::Method{
          .id = "physical",
          .title = "Physical (XtraBackup / MariaBackup)",
          .icon = "hdd",
          .description =
              "Copies data files while the database is running (hot backup, no InnoDB locking), with "
              "incremental support. Fastest for very large databases (100 GB–TB); restore is a file "
              "copy. Runs on the database server: Brevane installed there, or an agent started with "
              "--allow-physical.",
          .threads = "Number of files copied in parallel (--parallel)",
          .physical = true,
          .incremental = true,
          .log_archive = true,
      },
  };
}

// The keys convert_collations, strip_definer and skip_gtid_purged have the same names as the
// options MySQLCompat switches on, so a rename has to cover both. Only fast_mode is on by default.
// The methods list ties skip_gtid_purged to mysqldump, the same limit MySQLCompat applies before
// it suggests the option.
std::vector<engine::RestoreOption> MySQL::RestoreOptions() const {
  return {
      engine::RestoreOption{
          .key = "drop_existing",
          .label = "Drop target databases before restoring",
          .help = "DROP DATABASE, then recreate. Unchecked: tables in the dump are recreated (DROP TABLE "
                  "IF EXISTS) but other tables are left untouched.",
          .group = "options"},
      engine::RestoreOption{
          .key = "fast_mode",
          .label = "Fast mode",
          .help = "Temporarily sets innodb_flush_log_at_trx_commit=2 & sync_binlog=0 during the "
                  "restore, then restores them — much faster for large databases.",
          .group = "options",
          .default_on = true},
      engine::RestoreOption{
          .key = "no_binlog",
          .label = "Don't write binlog (sql_log_bin=0)",
          .help = "The restore (including DROP/CREATE DATABASE) is not replicated to replicas. Requires "
                  "SUPER / SYSTEM_VARIABLES_ADMIN — without it the restore stops before changing "
                  "anything.",
          .group = "options"},
      engine::RestoreOption{.key = "restore_users",
                            .label = "Restore users & grants",
                            .help = "Runs _users.sql (CREATE USER IF NOT EXISTS + GRANT).",
                            .group = "options",
                            .needs = "users"},
      engine::RestoreOption{
          .key = "strip_definer",
          .label = "Remove DEFINER from views, routines, triggers and events",
          .help = "They are created with the restore account as definer. Needed when the original "
                  "accounts don't exist on the target, or the restore user lacks SET_USER_ID / SUPER.",
          .group = "compat"},
      engine::RestoreOption{
          .key = "convert_collations",
          .label = "Convert collations the target may not know",
          .help = "MySQL 8 `utf8mb4_0900_*` and MariaDB `*_uca1400_*` → `utf8mb4_unicode_ci` / "
                  "`utf8mb4_bin`; `utf8mb3_*` → `utf8_*`. Needed for MySQL 8 → MariaDB or MySQL 5.7.",
          .group = "compat"},
      engine::RestoreOption{
          .key = "skip_gtid_purged",
          .label = "Skip GTID_PURGED",
          .help = "Drops `SET @@GLOBAL.GTID_PURGED` from the dump: it fails on a server with its own "
                  "GTID history and needs SUPER. Keep it only to build a replica of the source.",
          .group = "compat",
          .methods = {"mysqldump"}},
  };
}

// ---- Operations ----

base::Result<dbconn::ServerInfo> MySQL::Inspect(const base::ContextPtr& ctx, const store::Server& server,
                                                bool with_sizes) const {
  dbconn::ServerInfo info = BRV_TRY(dbconn::Inspect(ctx, server, with_sizes));
  // MariaDB servers get this value too; the flavor field is what tells the two apart.
  info.engine = "mysql";
  return info;
}

base::Result<engine::Result> MySQL::Backup(const engine::Env& env, const engine::BackupSpec& spec,
                                           engine::Sink& sink) const {
  // The ids must match those in Methods letter for letter. An unknown one fails as invalid input
  // before the sink is touched.
  if (spec.job.method == "mysqldump") return Mysqldump(env, spec, sink);
  if (spec.job.method == "mydumper") return Mydumper(env, spec, sink);
  if (spec.job.method == "physical") return Physical(env, spec, sink);
  return base::Fail(base::ErrorKind::kInvalid, "unsupported method: {}", spec.job.method);
}

base::Status MySQL::CheckName(std::string_view name) const {
  // A leading dash would make a command-line client read the name as an option, and a NUL byte
  // would cut it short wherever a C string is expected. The length is counted in bytes: 64 ASCII
  // letters pass, 65 do not.
  if (name.starts_with("-") || name.size() > 64 || name.find('\0') != std::string_view::npos) {
    return base::Fail(base::ErrorKind::kInvalid, "invalid target database name: {}", base::Quote(name));
  }
  return base::Ok();
}

std::vector<engine::MethodSupport> MySQL::Support(const store::Server& server, const dbconn::ServerInfo& info,
                                                  engine::Tools& tools) const {
  // Settled once, so the dump and physical rows judge the same flavor. The mydumper row does not
  // depend on it.
  const std::string flavor = MySQLFlavor(server, info);
  return {DumpSupport(flavor, tools), MydumperSupport(tools), PhysicalSupport(server, info, flavor, tools)};
}

engine::Compatibility MySQL::Compat(const store::Run& run, const store::Server& target,
                                    const dbconn::ServerInfo& info, bool same_server) const {
  // The same precedence as in PhysicalSupport: the inspected version first, the stored one as
  // fallback.
  const std::string& version = info.version.empty() ? target.version : info.version;
  return MySQLCompat(run, MySQLFlavor(target, info), version, same_server);
}

base::Status MySQL::Restore(const engine::Env& env, engine::RestoreSource& source,
                            const engine::RestoreSpec& spec) const {
  return RestoreMySQL(env, source, spec);
}

base::Status MySQL::CheckAssertion(std::string_view query) const {
  // An empty reason means the query is accepted. The reason is passed as an argument and not as
  // the format string, so braces quoted from the query cannot be taken for placeholders.
  if (std::string why = UnsafeAssertion(query); !why.empty())
    return base::Fail(base::ErrorKind::kInvalid, "{}", why);
  return base::Ok();
}

base::Result<std::optional<std::string>> MySQL::Assert(const base::ContextPtr& ctx,
                                                       const store::Server& server,
                                                       const std::string& database,
                                                       const std::string& query) const {
  return MySQLAssert(ctx, server, database, query);
}

engine::DropOutcome MySQL::DropDatabases(const base::ContextPtr& ctx, const store::Server& server,
                                         const std::vector<std::string>& names, bool no_binlog,
                                         tasklog::Logger& log) const {
  return MySQLDropDatabases(ctx, server, names, no_binlog, log);
}

base::Result<std::unique_ptr<engine::CheckConn>> MySQL::OpenCheck(const base::ContextPtr& ctx,
                                                                  const store::Server& server) const {
  return MySQLOpenCheck(ctx, server);
}

std::string MySQL::TempName(std::string_view name, std::string_view suffix) const {
  return MySQLTempName(name, suffix);
}

// ---- Helpers ----

std::string MySQLFlavor(const store::Server& server, const dbconn::ServerInfo& info) {
  // An explicit flavor overrides what the inspection found; only an empty setting or "auto" leaves
  // the choice to detection.
  if (server.flavor.empty() || server.flavor == "auto") return info.flavor;
  return server.flavor;
}

// Finds the first complete three-part number anywhere in the text, which suits tool banners that
// put words before the version. From "xtrabackup version 8.0.35-30" it takes 8, 0 and 35.
VersionParts VerParts(std::string_view text) {
  for (size_t start = 0; start < text.size(); ++start) {
    // A number is tried only from its first digit; otherwise a failed attempt at 10.6 would be
    // repeated as 0.6. In "10.6 build 8.0.35" the tries at 10 and 6 fail for want of a third part,
    // and the scan goes on to 8.0.35.
    if (!IsDigit(text[start]) || (start > 0 && IsDigit(text[start - 1]))) continue;
    size_t i = start;
    // Fresh for each attempt, so digits from a failed one cannot leak into the result.
    VersionParts v;
    if (!ReadDigits(text, i, v.major) || i >= text.size() || text[i] != '.') continue;
    ++i;
    if (!ReadDigits(text, i, v.minor) || i >= text.size() || text[i] != '.') continue;
    ++i;
    if (!ReadDigits(text, i, v.patch)) continue;
    return v;
  }
  return {};
}

// Stricter than VerParts about where the number stands, since it must open the trimmed text, but
// content with two parts. "10.11.6-MariaDB" gives 10 and 11, while "v8.0" and a bare "8" give 0
// and 0.
std::pair<int, int> ParseMajorMinor(std::string_view text) {
  std::string_view s = TrimSpace(text);
  size_t i = 0;
  int major = 0;
  int minor = 0;
  if (!ReadDigits(s, i, major) || i >= s.size() || s[i] != '.') return {0, 0};
  ++i;
  if (!ReadDigits(s, i, minor)) return {0, 0};
  return {major, minor};
}

// Either sign is enough, so a version such as "10.11.6-MariaDB-log" is recognised even when no
// flavor was recorded.
bool IsMariaDB(std::string_view flavor, std::string_view version) {
  return flavor == "mariadb" || Lower(version).find("mariadb") != std::string::npos;
}

ToolMatch PhysicalToolMatches(std::string_view flavor, std::string_view tool_version,
                              std::string_view server_version) {
  const VersionParts s = VerParts(server_version);
  const VersionParts t = VerParts(tool_version);
  if (flavor == "mariadb") {
    // The whole series has to agree: server 10.11.6 with tool 10.6.16 is refused, although both
    // are MariaDB 10.
    if (s.major != t.major || s.minor != t.minor) {
      return {false, fmt::format(" — does NOT match server version {}.{} (mariabackup must match the MariaDB "
                                 "version)",
                                 s.major, s.minor)};
    }
    // A tool behind the server within the series, such as 10.11.4 against 10.11.6, is accepted
    // with a note. An equal or newer patch level passes silently.
    if (t.patch < s.patch) return {true, " — use a mariabackup with the same patch level as the server"};
    return {true, ""};
  }
  // Handled apart because the tool for 5.7 has its own numbering: 2.4 is right here, and the
  // equality rule below would refuse it.
  if (s.major == 5 && s.minor == 7 && (t.major != 2 || t.minor != 4)) {
    return {false, " — MySQL 5.7 requires Percona XtraBackup 2.4"};
  }
  // From version 8 on the tool carries the server's series, so server 8.4.0 with tool 8.0.35 is
  // refused. Patch levels are not compared.
  if (s.major > 7 && (s.major != t.major || s.minor != t.minor)) {
    return {false,
            fmt::format(" — MySQL {}.{} requires XtraBackup {}.{}", s.major, s.minor, s.major, s.minor)};
  }
  // Matching pairs end here, and so do servers older than 5.7, whose tool version is not judged.
  return {true, ""};
}

// Nothing here refuses a restore: findings come back as warnings and as options to switch on.
// Physical backups leave early with warnings only, since those options rewrite SQL text and a
// physical restore copies files.
engine::Compatibility MySQLCompat(const store::Run& run, std::string_view target_flavor,
                                  std::string_view target_version, bool same_server) {
  engine::Compatibility out;
  const std::string source_version = MetaText(run.meta, "server_version");
  const std::string source_flavor = MetaText(run.meta, "flavor");
  const bool source_maria = IsMariaDB(source_flavor, source_version);
  const bool target_maria = IsMariaDB(target_flavor, target_version);
  const auto [smaj, smin] = ParseMajorMinor(source_version);
  const auto [tmaj, tmin] = ParseMajorMinor(target_version);
  const std::string source = Named(source_maria, source_version);
  const std::string target = Named(target_maria, target_version);
  // Version advice needs both sides. When one is unknown it is left out, but the definer and GTID
  // advice further down still applies to logical backups.
  const bool both = !source_version.empty() && !target_version.empty();

  if (run.method == "physical") {
    if (!both) return out;
    if (source_maria == target_maria) {
      // Both directions count, because the target's binaries must start the files as they are: 8.0
      // to 8.4 warns just as 8.4 to 8.0 does, while 8.0.30 to 8.0.36 stays quiet.
      if (smaj != tmaj || smin != tmin) {
        out.warnings.push_back(
            fmt::format("The backup comes from {} but the target runs {}: a physical backup needs the same "
                        "version series "
                        "(the target's binaries will start the restored datadir).",
                        source, target));
      }
    } else {
      out.warnings.push_back(fmt::format(
          "A physical backup of {} cannot be started by {} — use a logical backup to move between MySQL and "
          "MariaDB.",
          source, target));
    }
    return out;
  }

  if (both) {
    if (source_maria != target_maria) {
      out.warnings.push_back(fmt::format(
          "Moving from {} to {}: tables, views and routines usually load once collations are converted, but "
          "engine- or flavor-specific features (JSON columns, sequences, system-versioned tables, auth "
          "plugins "
          "of restored users) may need manual fixes. Point-in-time recovery cannot replay binlogs across "
          "MySQL "
          "and MariaDB.",
          source, target));
      // Set in both directions, since each family has collation names that the other may not know.
      out.opts.convert_collations = true;
    } else if (tmaj < smaj || (tmaj == smaj && tmin < smin)) {
      // Only an older target warns: 10.11 to 10.6 does because 6 is below 11, while 10.6 to 10.11
      // says nothing.
      out.warnings.push_back(
          fmt::format("The target ({}) is older than the source ({}): syntax or features of the newer "
                      "version may fail to "
                      "load.",
                      target, source));
      // The utf8mb4_0900 collations arrived with MySQL 8.0, so 8.0 to 5.7 needs the conversion,
      // while 8.4 to 8.0 gets the warning alone.
      if (!source_maria && smaj > 7 && tmaj < 8) out.opts.convert_collations = true;
    }
  }
  // On another server the accounts named as definers may not exist. On the same one they are
  // expected to, so the original definers are kept.
  if (!same_server) out.opts.strip_definer = true;
  // All three conditions are needed: a recorded GTID, a mysqldump backup and a MySQL source, as
  // MariaDB's own GTID scheme has no GTID_PURGED. The advice does not depend on same_server,
  // because the source itself already has a GTID history.
  if (!MetaText(run.meta, "gtid").empty() && run.method == "mysqldump" && !source_maria) {
    out.warnings.push_back(
        "The dump sets GTID_PURGED: this fails on a server that already has a GTID history and needs SUPER. "
        "Skip it unless you are building a replica of the source.");
    out.opts.skip_gtid_purged = true;
  }
  return out;
}

}  // namespace brevane::mysql
