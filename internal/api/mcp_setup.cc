// The setup tools of the MCP endpoint: storages, storage types, schedule previews and storage
// tests, and the create and update tools of servers, storages, jobs and drills. No tool takes or
// returns a secret: where one is missing, the answer links the web UI page where the user enters
// it. Every change goes through the web API's own routes with the caller's token.

#include <arpa/inet.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <set>

#include "internal/api/mcp.h"
#include "internal/drivers/drivers.h"
#include "internal/storage/types.h"

namespace brevane::api {

namespace {

// Builds the list of setup tools, each a schema with a handler, and the helpers that the handlers
// share. A handler checks its arguments, sends its requests to the web routes through McpCall and
// cuts the answer down to what the assistant needs. Create handlers for jobs and drills lay the
// arguments over a set of defaults. Update handlers take the id out of the arguments, read the
// record, lay the change over it, read it again to compare updated_at and then PUT the result.
// Links to the web UI are built from the address that McpOrigin accepts.
base::Error McpSetupError(std::string msg) { return base::Error(base::ErrorKind::kInvalid, std::move(msg)); }

// ---- schema builders ----

Json SString(std::string desc) { return Json{{"type", "string"}, {"description", std::move(desc)}}; }
Json SBool(std::string desc) { return Json{{"type", "boolean"}, {"description", std::move(desc)}}; }
Json SID(std::string desc) {
  return Json{{"type", "integer"}, {"minimum", 1}, {"description", std::move(desc)}};
}
// The bounds tell the client what to send. ArgsObject looks at member names and not at ranges, so
// a number outside them goes on to the route as given.
Json SCount(int64_t min, int64_t max, std::string desc) {
  return Json{{"type", "integer"}, {"minimum", min}, {"maximum", max}, {"description", std::move(desc)}};
}
Json SEnum(std::vector<std::string> values, std::string desc) {
  return Json{{"type", "string"}, {"enum", values}, {"description", std::move(desc)}};
}
Json SStrings(std::string desc) {
  return Json{{"type", "array"}, {"items", {{"type", "string"}}}, {"description", std::move(desc)}};
}
// additionalProperties false announces to the client the rule that SchemaKeys enforces on the
// arguments. The required list is left out when it is empty.
Json SObject(Json props, std::vector<std::string> required = {}) {
  Json o = Json::object();
  o["type"] = "object";
  o["properties"] = std::move(props);
  o["additionalProperties"] = false;
  if (!required.empty()) o["required"] = required;
  return o;
}
// Describes a group of optional settings, such as options or retention. Having "properties" is
// what makes ArgsObject treat a member as a group that changes key by key.
Json SObj(Json props, std::string desc) {
  Json o = SObject(std::move(props));
  o["description"] = std::move(desc);
  return o;
}

// Joins the methods of all drivers in one list, in driver order. The enum therefore also offers
// methods of other engines than the server's; which of them fit is not decided here.
std::vector<std::string> SetupMethods() {
  std::vector<std::string> out;
  for (const engine::Driver* d : drivers::All())
    for (const engine::Method& m : d->Methods()) out.push_back(m.id);
  return out;
}
std::vector<std::string> SetupEngines() {
  std::vector<std::string> out;
  for (const engine::Driver* d : drivers::All()) out.push_back(std::string(d->Engine()));
  return out;
}

// Used for the job's own retention and for that of a single target, so both take the same five
// keys. Zero is allowed and turns a rule off.
Json RetentionSchema(std::string desc) {
  Json p = Json::object();
  for (const auto& [k, d] : std::initializer_list<std::pair<const char*, const char*>>{
           {"keep_last", "Keep the newest N backups."},
           {"keep_days", "Keep every backup of the last N days."},
           {"keep_daily", "Keep the last backup of each of the last N days."},
           {"keep_weekly", "The same per week."},
           {"keep_monthly", "The same per month."}})
    p[k] = Json{{"type", "integer"}, {"minimum", 0}, {"description", d}};
  return SObj(std::move(p), std::move(desc));
}

// Shared by create_job and update_job, which differ in what a given retention does: create
// replaces the default with it, update merges it. The suffix tells the client which applies. A
// setting not listed here, such as encrypt or the pre and post commands, is refused as an unknown
// argument unless the caller adds it, as create_job does with encrypt.
Json JobProps(const std::string& retention_suffix) {
  Json o = Json::object();
  o["verify_mode"] =
      SEnum({"off", "one", "all"},
            "After each backup: off, one (read back the cheapest copy; default) or all copies.");
  o["binlog_archive"] = SBool(
      "Archive the server's log continuously (MySQL binlogs, PostgreSQL WAL, SQL Server log backups) for "
      "point-in-time recovery; methods that support it.");
  o["binlog_rotate_minutes"] =
      SCount(0, 1440,
             "Close the current archived log file after N minutes (default 15; 0: never). SQL Server: a log "
             "backup every N minutes (0: 15).");
  o["copy_only"] = SBool(
      "SQL Server: COPY_ONLY backups, which leave the server's own backup chain alone (full backups only).");
  o["native_compression"] =
      SEnum({"", "on", "off"},
            "SQL Server: BACKUP ... WITH COMPRESSION: empty (when the edition has it; default), on or off.");
  o["verify_only"] =
      SBool("SQL Server: RESTORE VERIFYONLY on the server before Brevane reads each file (default on).");
  o["max_age_hours"] =
      SCount(0, 8784,
             "Alert when the newest successful backup is older than this (0: worked out from the schedule).");
  o["routines"] = SBool("MySQL logical: stored procedures and functions (default on).");
  o["triggers"] = SBool("MySQL logical: triggers (default on).");
  o["events"] = SBool("MySQL logical: scheduled events (default on).");
  o["include_users"] = SBool("Back up users and grants (PostgreSQL: roles) separately (default on).");
  o["single_file"] = SBool("mysqldump: one file for all databases instead of one per database.");
  o["record_binlog"] = SBool("mysqldump: record the binlog position of the dump.");
  o["chunk_rows"] = SCount(0, 1073741824, "mydumper: split tables into chunks of N rows (default 500000).");
  o["long_query_guard"] =
      SCount(0, 86400, "mydumper: wait at most N seconds for long queries before the dump (default 60).");
  o["lock_mode"] = SString("mydumper --sync-thread-lock-mode (empty: AUTO).");
  o["ftwrl_wait_timeout"] = SCount(0, 86400, "physical: seconds to wait for the backup lock (default 60).");
  o["slave_info"] = SBool("physical: record the replication source position.");
  o["safe_slave_backup"] = SBool("physical: stop the replica's SQL thread while backing up.");
  o["low_priority"] = SBool("Run the backup tools at low CPU and disk priority (default on).");
  o["stream_upload"] = SBool("Stream straight to the storages instead of writing a local file first.");
  o["bwlimit"] = SString("Upload bandwidth limit, e.g. 10M (empty: none).");

  // Built with SObject and not SObj because storage_id is required. The schema becomes the items
  // of targets, so SchemaKeys also checks the names inside each target.
  Json target =
      SObject(Json{{"storage_id", SID("Storage id from list_storages.")},
                   {"retention", RetentionSchema("Retention on this storage instead of the job's.")}},
              {"storage_id"});
  Json p = Json::object();
  p["name"] = SString("Job name, unique.");
  p["server_id"] = SID("Database server to back up (list_servers).");
  p["method"] =
      SEnum(SetupMethods(),
            "Backup method of the server's engine: mysqldump, mydumper or physical (XtraBackup / "
            "MariaBackup) for MySQL and MariaDB; pg_dump or pg_basebackup for PostgreSQL; mssql_native "
            "(BACKUP DATABASE) for SQL Server. get_server with check_connection tells which work.");
  p["db_mode"] =
      SEnum({"all", "include", "exclude"},
            "all: every database but the system ones (default); include: only databases; exclude: all "
            "but databases.");
  p["databases"] = SStrings("Database names for db_mode include or exclude.");
  p["exclude_tables"] = SStrings("Tables to leave out, as database.table.");
  p["schedule"] = SString(
      "When full backups run: a cron expression (minute hour day-of-month month day-of-week, in Brevane's "
      "time "
      "zone; default 0 2 * * *, daily at 02:00), or empty for no schedule (run_backup only). Check it with "
      "preview_schedule.");
  p["incr_schedule"] = SString(
      "Incremental backups, for methods that have them (physical), or differential backups (mssql_native): a "
      "cron expression, or empty for none.");
  p["compression"] = SEnum({"zstd", "gzip", "none"}, "zstd (default), gzip or none.");
  p["compression_level"] = SCount(0, 22, "Compression level (0: the default).");
  p["threads"] = SCount(1, 64, "Parallel threads (default 4).");
  p["options"] =
      SObj(std::move(o),
           "Method options; only the ones given change. Pre/post commands and extra tool arguments are "
           "set in the web UI.");
  p["retention"] = RetentionSchema(
      "How many backups to keep on every storage (all 0: keep every backup). Applied after each backup: "
      "lowering it removes older backups then. " +
      retention_suffix);
  // As an array, targets is replaced whole by Overlay. A client that wants to add one storage has
  // to send the present ones too, which is why the description says so.
  Json targets = Json::object();
  targets["type"] = "array";
  targets["minItems"] = 1;
  targets["items"] = std::move(target);
  targets["description"] =
      "Storages each backup is written to (list_storages): the whole list, it replaces the current one. Each "
      "may keep its own number of backups.";
  p["targets"] = std::move(targets);
  p["enabled"] = SBool("Back up on the schedule (false: paused; run_backup still works).");
  p["notify_success"] = SBool("Notify after successful backups (default off).");
  p["notify_failure"] = SBool("Notify after failed backups (default on).");
  p["timeout_minutes"] = SCount(0, 10080, "Cancel a backup that runs longer (0: no limit).");
  return p;
}

// Shared by create_server and update_server. It names no password, restore password or CA
// certificate, so a client that sends one gets the unknown argument error instead of having it
// passed on.
Json ServerProps() {
  Json p = Json::object();
  p["engine"] =
      SEnum(SetupEngines(),
            "mysql (MySQL, MariaDB, Percona Server; default), postgres (PostgreSQL) or mssql (Microsoft "
            "SQL Server).");
  p["name"] = SString("Server name, unique.");
  p["host"] = SString(
      "Host name or IP address (or socket). SQL Server: host\\INSTANCE for a named instance found by the SQL "
      "Server Browser (then no port).");
  p["port"] = SCount(1, 65535, "Port (default 3306 for MySQL, 5432 for PostgreSQL, 1433 for SQL Server).");
  p["socket"] = SString("Unix socket path instead of host and port, for a database on the Brevane host.");
  p["username"] = SString("Database user that Brevane backs up with.");
  p["tls_mode"] =
      SEnum({"disabled", "required", "verify"},
            "TLS to the database: disabled, required or verify (the certificate against the system's "
            "CAs; a CA certificate of its own is added in the web UI).");
  p["flavor"] = SEnum({"auto", "mysql", "mariadb", "percona"},
                      "MySQL only: auto (default; detected), mysql, mariadb or percona.");
  p["datadir"] = SString("Data directory, for physical backups and restores on this host.");
  p["service_name"] = SString(
      "Service name of the database (e.g. mysql, mariadb, postgresql@16-main), for physical restores.");
  p["os_user"] = SString("Operating system user that owns the data directory (e.g. mysql).");
  p["notes"] = SString("Free notes.");
  p["restore_username"] = SString("Another database user for restores (empty: the backup user).");
  p["agent_id"] = SID(
      "Reach the server through this agent (the server connects out to Brevane; agents are set up in the web "
      "UI).");
  p["wg_peer_id"] = SID("Reach the server through this WireGuard peer (set up in the web UI).");
  p["backup_dir"] = SString(
      "SQL Server only: the folder SQL Server writes its backups to, as SQL Server names it on its own host "
      "(D:\\Backup\\Brevane, \\\\nas\\sql, /var/opt/mssql/brevane; empty: the instance's default backup "
      "folder). Its service account needs Modify permission there.");
  p["backup_dir_local"] = SString(
      "SQL Server only: the same folder as Brevane opens it (empty: the same path, i.e. Brevane runs on the "
      "SQL "
      "Server host, or the server is reached through an agent started with --allow-mssql-dir, which moves "
      "the "
      "files; otherwise the share or mount on the Brevane host).");
  return p;
}

Json DrillProps() {
  Json assertion = SObject(
      Json{{"name", SString("What it checks.")},
           {"database", SString("Database whose restored copy it runs in.")},
           {"sql", SString("One SELECT (or WITH … SELECT) query on one line, e.g. SELECT COUNT(*) > 0 FROM "
                           "orders.")}},
      {"sql"});
  // row_counts offers the word "exact", which the drill record stores as an empty string;
  // DrillBody translates it before the request is sent.
  Json opts = Json::object();
  opts["threads"] = SCount(0, 32, "Restore threads (default 2).");
  opts["no_binlog"] = SBool("MySQL: keep the drill out of the sandbox's binary log.");
  opts["max_rto_minutes"] = SCount(0, 100000, "Fail when the restore takes longer (0: no limit).");
  opts["row_counts"] =
      SEnum({"exact", "estimate"},
            "exact (COUNT(*); default) or estimate (the server's statistics, for big tables).");
  Json p = Json::object();
  p["name"] = SString("Drill name.");
  p["job_id"] = SID("Job whose backups the drill restores (list_jobs).");
  p["target_server_id"] =
      SID("Sandbox server the backup is restored into, under temporary database names that are dropped "
          "afterwards "
          "(list_servers); same engine as the job's server.");
  p["schedule"] = SString(
      "When the drill runs: a cron expression (default 0 5 * * 0, Sundays at 05:00), or empty for no "
      "schedule (start_drill only).");
  p["enabled"] = SBool("Run on the schedule (default true).");
  p["databases"] = SStrings("Only these databases of the backup (default: all).");
  // Like a job's targets, the assertions are an array and so are replaced whole: changing one of
  // three means sending all three.
  Json as = Json::object();
  as["type"] = "array";
  as["maxItems"] = 50;
  as["items"] = std::move(assertion);
  as["description"] =
      "SQL checks on the restored copy: the whole list, it replaces the current one. Each passes when the "
      "first "
      "column of its first row is true.";
  p["assertions"] = std::move(as);
  p["options"] = SObj(std::move(opts), "Drill options; only the ones given change.");
  p["notify_success"] = SBool("Notify when the drill passes (default off).");
  p["notify_failure"] = SBool("Notify when it fails (default on).");
  return p;
}

std::vector<std::string> StorageTypeNames() {
  std::vector<std::string> out;
  for (const auto& t : storage::Types()) out.push_back(t.type);
  return out;
}

// An unknown type is shown under its own name, so an error text can be made from whatever the
// caller passed.
std::string TypeLabel(const std::string& type) {
  const storage::TypeDef* t = storage::GetType(type);
  return t == nullptr ? type : t->label;
}

// Has no "properties" on purpose: the valid keys depend on the storage type, which a fixed schema
// cannot tell. SchemaKeys therefore lets all names in config pass, and StorageConfigArgs checks
// them against the type's fields.
Json StorageConfigSchema(std::string desc) {
  return Json{
      {"type", "object"}, {"additionalProperties", {{"type", "string"}}}, {"description", std::move(desc)}};
}

// ---- argument objects ----

// Refuses member names the schema's properties lack, at any depth.
base::Status SchemaKeys(const std::string& prefix, const Json& value, const Json& schema) {
  // A schema without properties puts no limit on names, so the check goes no deeper there. Values
  // of a wrong kind also pass, since this function judges names alone.
  if (value.is_object() && schema.is_object() && schema.contains("properties") &&
      schema["properties"].is_object()) {
    const Json& props = schema["properties"];
    for (auto it = value.begin(); it != value.end(); ++it) {
      auto p = props.find(it.key());
      if (p == props.end() || !p->is_object())
        return base::Fail(McpSetupError(
            fmt::format("unknown argument {}{}: leave it out (the tool's input schema lists what it takes)",
                        prefix, it.key())));
      // The prefix grows with the depth, so the error gives the full path: {"options":
      // {"pre_command": "x"}} is refused as options.pre_command.
      BRV_TRY(SchemaKeys(prefix + it.key() + ".", it.value(), *p));
    }
    return {};
  }
  if (value.is_array()) {
    const Json* items = schema.is_object() && schema.contains("items") && schema["items"].is_object()
                            ? &schema["items"]
                            : nullptr;
    std::string base = prefix;
    // The prefix arrives with its dot, "targets.", which must go before the index is added: an
    // unknown member x of the first target is then reported as targets[0].x and not as
    // targets.[0].x.
    if (base.ends_with('.')) base.pop_back();
    for (size_t i = 0; i < value.size(); ++i)
      BRV_TRY(SchemaKeys(fmt::format("{}[{}].", base, i), value[i], items != nullptr ? *items : Json()));
  }
  return {};
}

// Returns a copy of the arguments, which the handler is free to change: it takes the id out and
// lays the rest over a record. Required members are not checked here, nor are the types of plain
// values.
base::Result<Json> ArgsObject(const Json& raw, const Json& schema) {
  if (!raw.is_object()) return base::Fail(McpSetupError("invalid arguments: a JSON object is expected"));
  BRV_TRY(SchemaKeys("", raw, schema));
  // A group of settings (options, retention) changes key by key: null or any other value in its
  // place would replace the whole group, and with it what MCP cannot express (pre/post commands,
  // extra tool arguments) and every setting not given.
  auto props = schema.find("properties");
  // Looks at top-level members alone. A retention inside a target needs no such guard, because the
  // list of targets is replaced whole and nothing in it is merged.
  for (auto it = raw.begin(); props != schema.end() && it != raw.end(); ++it) {
    auto p = props->find(it.key());
    if (p != props->end() && p->is_object() && p->contains("properties") && !it->is_object())
      return base::Fail(McpSetupError(
          fmt::format("{} must be an object of the settings to change (those not given stay), not {}",
                      it.key(), it->type_name())));
  }
  return raw;
}

// Reads the record's id and removes it from args, so that what is left holds settings and can be
// laid over the request body. A missing id, a string, a fraction such as 3.0, zero and negative
// numbers are all refused with the same message.
base::Result<int64_t> TakeID(Json& args, const std::string& name) {
  std::string text;
  if (auto it = args.find(name); it != args.end()) {
    if (it->is_number_integer()) text = it->dump();
    args.erase(name);
  }
  int64_t id = 0;
  // Parsing the digits again catches ids beyond the signed range: 18446744073709551615 is a valid
  // JSON integer, and reading it straight as int64_t would give -1, while from_chars reports it as
  // out of range.
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (text.empty() || ec != std::errc() || p != text.data() + text.size() || id <= 0)
    return base::Fail(McpSetupError(name + " must be a positive number"));
  return id;
}

// Merges given into dst. Where both sides hold an object the merge goes down into it; anything
// else, arrays and null included, replaces the old value. With options {"threads": 2, "no_binlog":
// false} and a given {"threads": 4}, the result has 4 threads and still has no_binlog.
void Overlay(Json& dst, const Json& given) {
  for (auto it = given.begin(); it != given.end(); ++it) {
    if (it->is_object() && dst.contains(it.key()) && dst[it.key()].is_object())
      Overlay(dst[it.key()], *it);
    else
      dst[it.key()] = *it;
  }
}

// Cuts a record as read down to the names a write takes, which drops members such as id and
// updated_at. Nulls are left out but empty strings stay, since an empty schedule is a setting of
// its own. If the record is no object the result is empty.
Json InputOf(const Json& record, std::initializer_list<const char*> names) {
  Json out = Json::object();
  if (!record.is_object()) return out;
  for (const char* n : names) {
    auto it = record.find(n);
    if (it != record.end() && !it->is_null()) out[n] = *it;
  }
  return out;
}

// The members update_job carries over from the stored job into the PUT body. A setting that is
// missing here would be left out of that body unless the caller gave it, so a new job setting has
// to be added here and in JobDefaults, which has the same names. encrypt is carried over although
// update_job does not take it; the passphrase is not.
constexpr std::initializer_list<const char*> kJobInputKeys = {
    "name",           "server_id",      "method",         "db_mode",        "databases",
    "exclude_tables", "schedule",       "incr_schedule",  "compression",    "compression_level",
    "encrypt",        "threads",        "options",        "retention",      "targets",
    "enabled",        "notify_success", "notify_failure", "timeout_minutes"};
// ca_cert is listed though ServerProps does not offer it: the stored certificate has to go back
// with the rest of the record. The password members are absent, so the body update_server sends
// does not mention them.
constexpr std::initializer_list<const char*> kServerInputKeys = {"engine",       "name",
                                                                 "host",         "port",
                                                                 "socket",       "username",
                                                                 "tls_mode",     "ca_cert",
                                                                 "flavor",       "datadir",
                                                                 "service_name", "os_user",
                                                                 "notes",        "restore_username",
                                                                 "agent_id",     "wg_peer_id",
                                                                 "backup_dir",   "backup_dir_local"};
// Holds the same names as DrillDefaults; a new drill setting belongs in both.
constexpr std::initializer_list<const char*> kDrillInputKeys = {
    "name",      "job_id",     "target_server_id", "schedule",       "enabled",
    "databases", "assertions", "options",          "notify_success", "notify_failure"};

// The body create_job starts from, before the arguments are laid over it. The descriptions in
// JobProps repeat many of these values in words (4 threads, 500000 rows, 15 minutes), so a change
// here needs the text changed too. The empty name, server id 0 and empty target list are
// placeholders for arguments the schema requires.
Json JobDefaults() {
  Json options = {{"single_file", false},
                  {"routines", true},
                  {"triggers", true},
                  {"events", true},
                  {"include_users", true},
                  {"record_binlog", false},
                  {"gtid_purged", "OFF"},
                  {"chunk_rows", 500000},
                  {"long_query_guard", 60},
                  {"lock_mode", ""},
                  {"ftwrl_wait_timeout", 60},
                  {"slave_info", false},
                  {"safe_slave_backup", false},
                  {"low_priority", true},
                  {"stream_upload", false},
                  {"verify_mode", "one"},
                  {"bwlimit", ""},
                  {"binlog_archive", false},
                  {"binlog_rotate_minutes", 15},
                  {"max_age_hours", 0},
                  {"copy_only", false},
                  {"native_compression", ""},
                  {"verify_only", true}};
  Json j = Json::object();
  j["name"] = "";
  j["server_id"] = 0;
  j["method"] = "mysqldump";
  j["db_mode"] = "all";
  j["databases"] = Json::array();
  j["exclude_tables"] = Json::array();
  j["schedule"] = "0 2 * * *";
  j["incr_schedule"] = "";
  j["compression"] = "zstd";
  j["compression_level"] = 0;
  j["encrypt"] = false;
  j["threads"] = 4;
  j["options"] = std::move(options);
  // Applies when the caller gives no retention. Otherwise create_job empties this object first, so
  // these numbers do not mix with the given ones.
  j["retention"] = {
      {"keep_last", 7}, {"keep_days", 0}, {"keep_daily", 0}, {"keep_weekly", 0}, {"keep_monthly", 0}};
  j["targets"] = Json::array();
  j["enabled"] = true;
  j["notify_success"] = false;
  j["notify_failure"] = true;
  j["timeout_minutes"] = 0;
  return j;
}

// The body create_drill starts from. The ids of 0 are placeholders for required arguments, and the
// empty row_counts means exact counting.
Json DrillDefaults() {
  Json j = Json::object();
  j["name"] = "";
  j["job_id"] = 0;
  j["target_server_id"] = 0;
  j["schedule"] = "0 5 * * 0";
  j["enabled"] = true;
  j["databases"] = Json::array();
  j["assertions"] = Json::array();
  j["options"] = {{"threads", 2}, {"no_binlog", false}, {"max_rto_minutes", 0}, {"row_counts", ""}};
  j["notify_success"] = false;
  j["notify_failure"] = true;
  return j;
}

// Has to run after Overlay, on the finished body, because "exact" comes in with the caller's
// options. Other values, such as "estimate", stay as they are, and a body without options is left
// alone.
void DrillBody(Json& body) {
  if (body.contains("options") && body["options"].is_object()) {
    Json& o = body["options"];
    if (o.contains("row_counts") && o["row_counts"] == "exact") o["row_counts"] = "";
  }
}

// Finds the id in an answer that nests the record under "job". It gives 0 when there is none, so
// create_job still forms a link, to /jobs/0/edit, instead of failing after the job was made.
int64_t JobIDOf(const Json& view) {
  if (!view.is_object() || !view.contains("job") || !view["job"].is_object()) return 0;
  const Json& id = view["job"].contains("id") ? view["job"]["id"] : Json();
  return id.is_number_integer() ? id.get<int64_t>() : 0;
}

// Picks members for an answer. Unlike InputOf it also drops empty strings, which would tell the
// reader nothing. False, 0 and empty arrays stay, so a last_test_ok of false is still reported.
Json Pick(const Json& o, std::initializer_list<const char*> names) {
  Json out = Json::object();
  if (!o.is_object()) return out;
  for (const char* n : names) {
    auto it = o.find(n);
    if (it == o.end() || it->is_null() || (it->is_string() && it->get_ref<const std::string&>().empty()))
      continue;
    out[n] = *it;
  }
  return out;
}

// Gives the id as digits for use in a link, or an empty text when the record has no integer id;
// the caller decides what to put in its place.
std::string IDText(const Json& v, const char* key) {
  if (!v.is_object() || !v.contains(key) || !v[key].is_number_integer()) return "";
  return v[key].dump();
}

// ---- storages ----

base::Result<storage::Settings> StorageConfigArgs(const std::string& type, const Json& config) {
  // An empty type, which the handlers pass when the argument or the record has none, ends here too
  // unless the table knows it.
  const storage::TypeDef* t = storage::GetType(type);
  if (t == nullptr)
    return base::Fail(McpSetupError(fmt::format("unknown storage type \"{}\" (list_storage_types)", type)));
  storage::Settings out;
  // Null stands for a config that was not given: no settings, and no error. update_storage relies
  // on this for a plain rename.
  if (config.is_null()) return out;
  if (!config.is_object()) return base::Fail(McpSetupError("config must be an object of settings"));
  for (auto it = config.begin(); it != config.end(); ++it) {
    const storage::Field* f = nullptr;
    for (const auto& fd : t->fields)
      if (fd.key == it.key()) {
        f = &fd;
        break;
      }
    if (f == nullptr) {
      // The settings offered in the error leave out the secret ones, since naming them would
      // invite the client to send what the next check refuses.
      std::vector<std::string> keys;
      for (const auto& fd : t->fields)
        if (!fd.secret) keys.push_back(fd.key);
      return base::Fail(McpSetupError(fmt::format("a {} storage has no setting \"{}\"; its settings: {}",
                                                  t->label, it.key(), fmt::join(keys, ", "))));
    }
    // Decided by the field before its value is looked at, so an empty or null secret is refused as
    // well.
    if (f->secret)
      return base::Fail(
          McpSetupError(fmt::format("{} ({}) is a secret, and secrets never go through MCP: leave it out, "
                                    "the user enters it in the web UI "
                                    "(the answer gives finish_url)",
                                    f->key, f->label)));
    const Json& v = it.value();
    // Settings are stored as text, so plain values are converted: 22 becomes "22" and true becomes
    // "true". Null, arrays and nested objects have no such form and are refused.
    if (v.is_string())
      out[it.key()] = v.get<std::string>();
    else if (v.is_number())
      out[it.key()] = v.dump();
    else if (v.is_boolean())
      out[it.key()] = v.get<bool>() ? "true" : "false";
    else
      return base::Fail(
          McpSetupError(fmt::format("config.{} must be a string, a number or true/false", it.key())));
  }
  return out;
}

// Turns the storage route's view into an answer that names secrets by label and says whether each
// is set, without their values. Shared by get_storage, create_storage and update_storage, so the
// three answers look alike.
Json StorageAnswer(McpCall& c, const Json& view) {
  Json out = Pick(view, {"id", "name", "type", "type_label", "describe", "config_error", "last_test_at",
                         "last_test_ok", "last_test_msg", "in_use"});
  std::string type = view.is_object() && view.contains("type") && view["type"].is_string()
                         ? view["type"].get<std::string>()
                         : std::string();
  Json secrets_not_set = Json::array();
  // Without a config in the view nothing can be said about secrets: the three members below are
  // left out and the next step is just the storage test.
  if (view.is_object() && view.contains("config") && !view["config"].is_null()) {
    storage::Settings cfg;
    // A value that is not a string is taken as empty. It then does not show up among the settings,
    // and a secret of that kind counts as not set.
    if (view["config"].is_object())
      for (auto it = view["config"].begin(); it != view["config"].end(); ++it)
        cfg[it.key()] = it->is_string() ? it->get<std::string>() : std::string();
    // Two lookups with different jobs: SecretKeys gives the names to hide from settings, while
    // SecretFields, which also takes the present configuration, gives the fields to report as set
    // or not set.
    const std::set<std::string> secret = storage::SecretKeys(type);
    Json settings = Json::object();
    for (const auto& [k, v] : cfg)
      if (!secret.contains(k) && !v.empty()) settings[k] = v;
    Json set = Json::array();
    for (const auto& f : storage::SecretFields(type, cfg)) {
      auto it = cfg.find(f.key);
      if (it != cfg.end() && !it->second.empty())
        set.push_back(f.label);
      else
        secrets_not_set.push_back(f.label);
    }
    out["settings"] = std::move(settings);
    out["secrets_set"] = std::move(set);
    // Copied and not moved, because the list is read again below to write the next step.
    out["secrets_not_set"] = secrets_not_set;
  }
  std::string id = IDText(view, "id");
  // With no id in the view the link still names a storage to edit, number 0, so finish_url is
  // present in all cases.
  c.Finish(out, "/storages?edit=" + (id.empty() ? std::string("0") : id));
  if (!secrets_not_set.empty()) {
    std::vector<std::string> labels;
    for (const auto& l : secrets_not_set) labels.push_back(l.get<std::string>());
    out["next_step"] = fmt::format(
        "Secrets not set: {} (enter those this storage needs; an OAuth storage is authorized with its "
        "button). "
        "They never go through MCP: ask the user to open finish_url and enter them, then check the storage "
        "with "
        "test_storage.",
        fmt::join(labels, ", "));
  } else {
    out["next_step"] = "Check the storage with test_storage.";
  }
  return out;
}

// A refusal that asks for a secret again points to the web UI form, where the user makes the change.
base::Error MoveError(McpCall& c, const base::Error& err, const std::string& page) {
  // The refusal is recognized by this word in its message, so the routes' wording and this test
  // have to change together. Other errors go back as they came.
  if (err.Message().find("re-enter") == std::string::npos) return err;
  return McpSetupError(
      fmt::format("{}. Secrets never go through MCP, so the user makes this change in the web UI: {}",
                  err.Message(), c.LinkText(page)));
}

// Another client may change the record between the read and the write: the write goes ahead only
// while the record's updated_at is still the one the change was laid over.
base::Status StillUnchanged(McpCall& c, const std::string& path, const Json& read, const char* member) {
  // With a member name, the record sits inside the view (a job under "job", a drill under
  // "drill"); with nullptr the view is the record. The conditional yields a temporary copy, which
  // the reference keeps alive to the end of the function.
  const Json& before =
      member == nullptr ? read : (read.is_object() && read.contains(member) ? read[member] : Json());
  // A second read of the same path. Handlers call this as the last step before the PUT, to keep
  // the time between check and write short.
  Json now = BRV_TRY(c.Get(path));
  const Json& after =
      member == nullptr ? now : (now.is_object() && now.contains(member) ? now[member] : Json());
  // The stamps are compared as JSON text, so no date is parsed. When neither record has updated_at
  // both give an empty text and the write goes ahead.
  auto stamp = [](const Json& v) {
    return v.is_object() && v.contains("updated_at") ? v["updated_at"].dump() : std::string();
  };
  if (stamp(before) != stamp(after))
    return base::Fail(
        base::Error(base::ErrorKind::kConflict,
                    "the record was changed by someone else while this change was prepared (updated_at "
                    "moved): read it again and repeat the change"));
  return {};
}

// Fills a tool record from positional arguments. The three flags in a row are write, destructive
// and manage, in that order, and the calls pass bare true and false, so swapping two of them still
// compiles. memo is not among them; a tool that wants it sets it after being added.
McpTool SetupTool(std::string name, std::string title, std::string route, bool write, bool destructive,
                  bool manage, std::string desc, Json schema,
                  std::function<base::Result<Json>(McpCall&, const Json&)> run) {
  McpTool t;
  t.name = std::move(name);
  t.title = std::move(title);
  t.route = std::move(route);
  t.write = write;
  t.destructive = destructive;
  t.manage = manage;
  t.description = std::move(desc);
  t.schema = std::move(schema);
  t.run = std::move(run);
  return t;
}

// A fixed record of at most one member: unknown members and wrong types are refused.
base::Result<Json> FixedArgs(const Json& args, const char* name, bool integer) {
  // A null name means that the tool takes no arguments, so whatever member is present gets
  // refused. A missing member passes: the handler then reads it as 0 or as an empty string.
  for (auto it = args.begin(); it != args.end(); ++it) {
    if (name == nullptr || it.key() != name)
      return base::Fail(McpSetupError(fmt::format("invalid arguments: unknown field \"{}\"", it.key())));
    // Null counts as not given, whatever type the member should have.
    if (it->is_null()) continue;
    if (integer && !it->is_number_integer())
      return base::Fail(McpSetupError(
          fmt::format("invalid arguments: {} must be an integer, not {}", name, it->type_name())));
    if (!integer && !it->is_string())
      return base::Fail(McpSetupError(
          fmt::format("invalid arguments: {} must be a string, not {}", name, it->type_name())));
  }
  return args;
}

// Gives 0 for a missing or null member. An id of 0 goes on to McpIDPath, whose error ends the
// call.
int64_t IntOf(const Json& args, const char* name) {
  return args.contains(name) && args[name].is_number_integer() ? args[name].get<int64_t>() : 0;
}

// Text for the assistant, returned as next_step. create_server adds it to all its answers, because
// the request it sends cannot hold a password.
const char* kServerNextStep =
    "No password is set: passwords never go through MCP. If the account needs one, ask the user to open "
    "finish_url "
    "and enter it (and the restore user's, if any); then check the server with get_server and "
    "check_connection.";
// Added when the caller asked for encryption. It describes what create_job did in that case: the
// job was saved disabled and without encryption, until the user supplies the passphrase.
const char* kJobNextStep =
    "The job is paused and not encrypted yet: the passphrase never goes through MCP. Ask the user to open "
    "finish_url, turn on encryption with a passphrase they keep safe (backups cannot be restored without it) "
    "and "
    "enable the job.";
const char* kDrillNote =
    "The sandbox is the job's own server: the drill restores there under temporary database names and drops "
    "them "
    "afterwards.";

// Shared answer of the two drill tools. The note is added when the view says that the drill
// restores into the server it was backed up from, so that the assistant can tell the user about
// it.
Json BriefDrill(const Json& view) {
  Json out = Pick(view, {"drill", "running", "last_run", "next_at", "problem"});
  if (view.is_object() && view.contains("same_server") && view["same_server"] == true)
    out["note"] = kDrillNote;
  return out;
}

}  // namespace

// Gives the scheme and host for links, or an empty string when no address can be vouched for. A
// configured base URL wins. Otherwise the request's host is used if it is localhost, a loopback
// address, this machine's name or the host in the listen address.
std::string McpOrigin(Web& web, const Request& r) {
  if (std::string base = web.BaseURL(); !base.empty()) return base;
  // Without a base URL the Host header is the only name the caller used: it counts only when it
  // names this server, since the link reaches the user through the assistant.
  std::string host = r.host;
  std::string name = host;
  if (name.starts_with("[")) {
    // For "[::1]:8080" the bracket closes at position 4, so the three characters from position 1
    // are taken: "::1". Without a closing bracket the rest of the text is used.
    name = name.substr(1, name.find(']') == std::string::npos ? std::string::npos : name.find(']') - 1);
  } else if (std::count(name.begin(), name.end(), ':') == 1) {
    // Exactly one colon means host and port. An IPv6 address without brackets has more than one
    // and is kept whole, as cutting it at the first colon would destroy it.
    name = name.substr(0, name.find(':'));
  }
  name = ToLower(name);
  if (name.empty()) return "";
  bool ours = name == "localhost";
  in_addr v4{};
  in6_addr v6{};
  if (::inet_pton(AF_INET, name.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127) ours = true;
  if (::inet_pton(AF_INET6, name.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6)) ours = true;
  char hn[256] = {0};
  // The length passed is one less than the buffer, which starts out zeroed, so the name ends with
  // a zero even if the system cut it short.
  if (!ours && ::gethostname(hn, sizeof hn - 1) == 0 && hn[0] != 0) {
    std::string me = ToLower(hn);
    // On a machine called backup, both "backup" and "backup.example" match. The dot in the prefix
    // keeps "backup2" from matching.
    ours = name == me || name.starts_with(me + ".");
  }
  if (!ours) {
    std::string listen = web.s.cfg.listen;
    std::string lh = listen.starts_with("[") ? listen.substr(1, listen.find(']') - 1)
                                             : listen.substr(0, listen.rfind(':'));
    ours = !lh.empty() && ToLower(lh) == name;
  }
  if (!ours) return "";
  // Uses the host as it was sent, with its port: the lowercased name without a port served for the
  // comparison alone.
  return std::string(web.IsHTTPS(r) ? "https" : "http") + "://" + host;
}

// Tells whether a record is a storage or a channel, judged by a type name together with a config
// or settings member. Storage types are tried first; channel types come through a hook that may
// not be set. Null means that the record has no known settings type.
const storage::TypeDef* McpSettingsType(const Json& record) {
  auto type = record.find("type");
  if (type == record.end() || !type->is_string()) return nullptr;
  if (!record.contains("config") && !record.contains("settings")) return nullptr;
  const std::string& name = type->get_ref<const std::string&>();
  if (const storage::TypeDef* t = storage::GetType(name)) return t;
  return storage::ChannelTypeHook ? storage::ChannelTypeHook(name) : nullptr;
}

Json McpRedactSettings(const storage::TypeDef& type, const Json& settings) {
  Json out = Json::object();
  for (auto it = settings.begin(); it != settings.end(); ++it) {
    // A key the type does not list stays false here and still goes through McpRedact, which judges
    // it by name and value.
    bool secret = false;
    for (const storage::Field& f : type.fields)
      if (f.key == it.key()) secret = f.secret;
    // An empty secret, or the marker that the stored one is kept, says only whether one is set.
    const bool hidden = it->is_string() && (it->get_ref<const std::string&>().empty() ||
                                            it->get_ref<const std::string&>() == storage::SecretUnchanged);
    // A secret with a value is replaced whole, whatever its JSON type. Null, an empty string and
    // the unchanged marker go on to McpRedact with the ordinary settings, so the reader can still
    // tell a missing secret from a stored one.
    out[it.key()] = secret && !hidden && !it->is_null() ? Json("[redacted]") : McpRedact(it.key(), *it);
  }
  return out;
}

std::string McpCall::Origin() { return McpOrigin(web_, r_); }

std::string McpCall::WebURL(std::string_view page) { return Origin() + "/#" + std::string(page); }

// Adds the link to an answer, with a note when it has no host in front and the user has to
// complete it.
void McpCall::Finish(Json& answer, std::string_view page) {
  answer["finish_url"] = WebURL(page);
  if (Origin().empty()) answer["link_note"] = std::string(kMcpNoBaseURL);
}

// The same rule as Finish for running text, such as an error message, where the note can only
// follow the link in brackets.
std::string McpCall::LinkText(std::string_view page) {
  std::string link = WebURL(page);
  return Origin().empty() ? link + " (" + std::string(kMcpNoBaseURL) + ")" : link;
}

// The handlers run after this function has returned, so those that need their schema capture a
// copy of it. The same schema is shown to the client and used by ArgsObject, which keeps the
// announced and the accepted names alike.
std::vector<McpTool> McpSetupTools(Web&) {
  std::vector<McpTool> t;
  const char* kManageNeed = " Needs the operator role and a token with Manage access.";
  auto storage_id_schema = [] {
    return SObject(Json{{"storage_id", SID("Storage id from list_storages.")}}, {"storage_id"});
  };

  t.push_back(SetupTool("list_storages", "List storages", "GET /api/storages", false, false, false,
                        "Where backups are stored: local folders, S3, Google Drive, OneDrive, SFTP and the "
                        "others, with the result of "
                        "their last test and the jobs that use them. The id is what jobs' targets take.",
                        SObject(Json::object()), [](McpCall& c, const Json& args) -> base::Result<Json> {
                          BRV_TRY(FixedArgs(args, nullptr, false));
                          Json list = BRV_TRY(c.Get("/api/storages"));
                          Json out = Json::array();
                          // An answer that is not an array gives an empty list instead of an
                          // error.
                          if (list.is_array())
                            for (const auto& s : list)
                              out.push_back(
                                  Pick(s, {"id", "name", "type", "type_label", "describe", "config_error",
                                           "last_test_at", "last_test_ok", "last_test_msg", "in_use"}));
                          return Json{{"storages", std::move(out)}};
                        }));
  t.back().memo = true;  // made from the answer alone (get_storage's links depend on the address)

  t.push_back(SetupTool("get_storage", "Get a storage", "GET /api/storages/{id}", false, false, false,
                        "One storage with its settings (secrets never: secrets_set and secrets_not_set name "
                        "them) and the result of "
                        "its last test.",
                        storage_id_schema(), [](McpCall& c, const Json& args) -> base::Result<Json> {
                          BRV_TRY(FixedArgs(args, "storage_id", true));
                          std::string path =
                              BRV_TRY(McpIDPath("/api/storages/%d", IntOf(args, "storage_id")));
                          Json view = BRV_TRY(c.Get(path));
                          Json out = StorageAnswer(c, view);
                          // StorageAnswer adds a next step for the tools that write; a plain read
                          // drops it and keeps finish_url and the lists of secrets.
                          out.erase("next_step");
                          return out;
                        }));

  t.push_back(SetupTool(
      "list_storage_types", "List storage types", "GET /api/storage-types", false, false, false,
      "The kinds of storage Brevane writes to and the settings of each (for create_storage): key, label, "
      "whether "
      "required, default, choices, and show_if (the setting applies only when another has one of these "
      "values). "
      "Settings marked secret are entered by the user in the web UI, never over MCP. local and rclone "
      "storages "
      "need the admin role.",
      SObject(Json::object()), [](McpCall& c, const Json& args) -> base::Result<Json> {
        BRV_TRY(FixedArgs(args, nullptr, false));
        Json ans = BRV_TRY(c.Get("/api/storage-types"));
        Json types = Json::array();
        if (ans.is_object() && ans.contains("types") && ans["types"].is_array())
          for (const auto& ty : ans["types"]) {
            Json o = Pick(ty, {"type", "label", "description", "oauth"});
            Json fields = Json::array();
            if (ty.is_object() && ty.contains("fields") && ty["fields"].is_array())
              for (const auto& f : ty["fields"]) {
                // Pick drops empty texts, such as a missing help or default, but keeps a false for
                // required and secret, so the client sees both flags for each field.
                Json fo =
                    Pick(f, {"key", "label", "type", "required", "default", "help", "secret", "show_if"});
                if (f.is_object() && f.contains("options") && f["options"].is_array() &&
                    !f["options"].empty()) {
                  Json choices = Json::array();
                  // Choices are reduced to their values and do not pass through Pick, so an empty
                  // string that is a valid choice stays in the list.
                  for (const auto& opt : f["options"])
                    choices.push_back(opt.is_object() && opt.contains("value") ? opt["value"] : Json());
                  fo["choices"] = std::move(choices);
                }
                fields.push_back(std::move(fo));
              }
            o["fields"] = std::move(fields);
            types.push_back(std::move(o));
          }
        return Json{{"types", std::move(types)}};
      }));
  t.back().memo = true;

  t.push_back(SetupTool(
      "preview_schedule", "Preview a schedule", "POST /api/cron/preview", false, false, false,
      "Check a cron expression for a job or drill schedule and show its next five times in Brevane's time "
      "zone; "
      "changes nothing.",
      SObject(
          Json{{"expr",
                SString("Cron expression (minute hour day-of-month month day-of-week), e.g. 30 1 * * 1-5.")}},
          {"expr"}),
      [](McpCall& c, const Json& args) -> base::Result<Json> {
        BRV_TRY(FixedArgs(args, "expr", false));
        // A missing or null expression is sent as an empty string, and the route's verdict on it
        // becomes the tool's answer.
        std::string expr =
            args.contains("expr") && args["expr"].is_string() ? args["expr"].get<std::string>() : "";
        return c.Do("POST", "/api/cron/preview", Json{{"expr", expr}});
      }));

  // Marked as a write because the test puts a file on the storage, though the stored record is not
  // edited; it is therefore not a manage tool.
  t.push_back(SetupTool("test_storage", "Test a storage", "POST /api/storages/{id}/test", true, false, false,
                        "Check a storage's settings and credentials now: write, read back and delete a small "
                        "test file. Returns ok, "
                        "or the error. Needs the operator role and a token with full access.",
                        storage_id_schema(), [](McpCall& c, const Json& args) -> base::Result<Json> {
                          BRV_TRY(FixedArgs(args, "storage_id", true));
                          std::string path =
                              BRV_TRY(McpIDPath("/api/storages/%d/test", IntOf(args, "storage_id")));
                          return c.Do("POST", path, Json::object());
                        }));

  Json create_server = SObject(ServerProps(), {"name", "username"});
  t.push_back(SetupTool(
      "create_server", "Add a database server", "POST /api/servers", true, false, true,
      std::string(
          "Add a database server to back up (or to restore drills into). No password is taken: when the "
          "account needs one, the user enters it at finish_url in the web UI; then get_server with "
          "check_connection shows the version, databases, missing privileges and which backup methods "
          "work.") +
          kManageNeed,
      create_server, [create_server](McpCall& c, const Json& raw) -> base::Result<Json> {
        Json args = BRV_TRY(ArgsObject(raw, create_server));
        Json ans = BRV_TRY(c.Do("POST", "/api/servers", args));
        Json server = BriefServer(ans);
        server.erase("created_at");
        server.erase("updated_at");
        Json out = Json{{"server", std::move(server)}};
        c.Finish(out, "/servers?edit=" + IDText(ans, "id"));
        out["next_step"] = kServerNextStep;
        return out;
      }));

  Json update_server_props = ServerProps();
  // Added to a copy of the shared properties, since create_server has no id to take. It is the one
  // required member: leaving out the others means they stay.
  update_server_props["server_id"] = SID("Server id from list_servers.");
  Json update_server = SObject(update_server_props, {"server_id"});
  t.push_back(SetupTool(
      "update_server", "Change a database server", "PUT /api/servers/{id}", true, false, true,
      std::string(
          "Change a database server's settings; only the ones given change. Moving a server with a saved "
          "password to another host, port, socket or user, or weakening its TLS, needs the password again: "
          "that change is made in the web UI.") +
          kManageNeed,
      update_server, [update_server](McpCall& c, const Json& raw) -> base::Result<Json> {
        Json args = BRV_TRY(ArgsObject(raw, update_server));
        int64_t id = BRV_TRY(TakeID(args, "server_id"));
        std::string path = fmt::format("/api/servers/{}", id);
        Json current = BRV_TRY(c.Get(path));
        // The body is the stored record cut to its input names, with the change on top. With a
        // stored host a and port 3306 and a given port of 3307, the PUT carries host a and port
        // 3307. TakeID has already removed server_id, so it does not end up in the body.
        Json body = InputOf(current, kServerInputKeys);
        Overlay(body, args);
        BRV_TRY(StillUnchanged(c, path, current, nullptr));
        auto ans = c.Do("PUT", path, body);
        // The result is kept instead of using BRV_TRY, so that a refusal asking for the password
        // again can be turned into a link to this server's form.
        if (!ans) return base::Fail(MoveError(c, ans.error(), fmt::format("/servers?edit={}", id)));
        return Json{{"server", BriefServer(*ans)}};
      }));

  Json create_storage = SObject(
      Json{{"name", SString("Storage name, unique.")},
           {"type", SEnum(StorageTypeNames(), "Storage type (list_storage_types).")},
           {"config",
            StorageConfigSchema("Settings of the storage type (list_storage_types), by key: every setting "
                                "that is not secret. Secrets (passwords, keys, tokens) are refused: the "
                                "user enters them in the web UI.")}},
      {"name", "type"});
  t.push_back(SetupTool(
      "create_storage", "Add a storage", "POST /api/storages", true, false, true,
      std::string(
          "Add a storage that backups are written to, with its settings from list_storage_types. Secrets "
          "(access keys, passwords, OAuth tokens) are never taken: the answer lists the ones not set and "
          "finish_url, where the user enters them. Then test_storage. local and rclone storages need the "
          "admin role.") +
          kManageNeed,
      create_storage, [create_storage](McpCall& c, const Json& raw) -> base::Result<Json> {
        Json args = BRV_TRY(ArgsObject(raw, create_storage));
        std::string type =
            args.contains("type") && args["type"].is_string() ? args["type"].get<std::string>() : "";
        storage::Settings cfg =
            BRV_TRY(StorageConfigArgs(type, args.contains("config") ? args["config"] : Json()));
        // A required secret cannot be supplied here, so the request is not sent at all. No record
        // exists yet, so the link goes to the list of storages and not to an edit form.
        for (const auto& f : storage::SecretFields(type, cfg))
          if (f.required) {
            return base::Fail(McpSetupError(
                fmt::format("a {} storage cannot be saved without {}, a secret that never goes through MCP: "
                            "ask the user to add it in the web UI: {}",
                            TypeLabel(type), f.label, c.LinkText("/storages"))));
          }
        Json config = Json::object();
        for (const auto& [k, v] : cfg) config[k] = v;
        Json body =
            Json{{"name", args.contains("name") ? args["name"] : Json()}, {"type", type}, {"config", config}};
        Json ans = BRV_TRY(c.Do("POST", "/api/storages", body));
        return StorageAnswer(c, ans);
      }));

  Json update_storage = SObject(
      Json{{"storage_id", SID("Storage id from list_storages.")},
           {"name", SString("New name.")},
           {"config",
            StorageConfigSchema("Settings to change, by key; the others stay. Secrets are refused.")}},
      {"storage_id"});
  t.push_back(SetupTool(
      "update_storage", "Change a storage", "PUT /api/storages/{id}", true, false, true,
      std::string(
          "Rename a storage or change its settings; only the ones given change and saved secrets stay. "
          "Pointing a storage with saved secrets at another host, endpoint, account or user needs the "
          "secrets again: that change is made in the web UI.") +
          kManageNeed,
      update_storage, [update_storage](McpCall& c, const Json& raw) -> base::Result<Json> {
        Json args = BRV_TRY(ArgsObject(raw, update_storage));
        int64_t id = BRV_TRY(TakeID(args, "storage_id"));
        std::string path = fmt::format("/api/storages/{}", id);
        Json view = BRV_TRY(c.Get(path));
        // The type comes from the stored record, since the tool does not take one; the given
        // settings are checked against that type.
        std::string type = view.is_object() && view.contains("type") && view["type"].is_string()
                               ? view["type"].get<std::string>()
                               : std::string();
        storage::Settings given =
            BRV_TRY(StorageConfigArgs(type, args.contains("config") ? args["config"] : Json()));
        // The config as read is the base, so whatever stands in its secret fields goes back as it
        // came. The given settings cannot overwrite those, because StorageConfigArgs has refused
        // secret keys.
        Json config = view.is_object() && view.contains("config") && view["config"].is_object()
                          ? view["config"]
                          : Json::object();
        for (const auto& [k, v] : given) config[k] = v;
        // A name that is missing, null or not a string keeps the present one, so changing a
        // setting does not need the name repeated.
        Json name = args.contains("name") && args["name"].is_string()
                        ? args["name"]
                        : (view.contains("name") ? view["name"] : Json());
        BRV_TRY(StillUnchanged(c, path, view, nullptr));
        auto ans = c.Do("PUT", path, Json{{"name", name}, {"type", type}, {"config", config}});
        if (!ans) return base::Fail(MoveError(c, ans.error(), fmt::format("/storages?edit={}", id)));
        return StorageAnswer(c, *ans);
      }));

  Json create_job_props = JobProps("Default keep_last 7; a retention given replaces it.");
  create_job_props["encrypt"] = SBool(
      "Encrypt the backups (age). The passphrase never goes through MCP: with true the job is created paused "
      "and "
      "unencrypted, and the user turns encryption on with a passphrase and enables the job at finish_url. "
      "Default "
      "false.");
  Json create_job = SObject(create_job_props, {"name", "server_id", "method", "targets"});
  t.push_back(SetupTool(
      "create_job", "Create a backup job", "POST /api/jobs", true, false, true,
      std::string(
          "Create a backup job: which server, method, databases, when (cron), where to (storages) and how "
          "many to keep. Settings not given are those of the web UI's new-job form (daily at 02:00, zstd, "
          "keep 7, verify one copy, notify on failure). The job backs up on its schedule from now on unless "
          "enabled is false; run_backup starts one now. Pre/post commands, extra tool arguments and the "
          "encryption passphrase are set in the web UI (finish_url).") +
          kManageNeed,
      create_job, [create_job](McpCall& c, const Json& raw) -> base::Result<Json> {
        Json args = BRV_TRY(ArgsObject(raw, create_job));
        const bool encrypt = args.contains("encrypt") && args["encrypt"] == true;
        // Taken out whether true or false, so that Overlay cannot turn encryption on without a
        // passphrase; the body keeps the default of false.
        args.erase("encrypt");
        Json body = JobDefaults();
        // Overlay would merge the given rules into the default: {"keep_weekly": 4} would also keep
        // the newest 7. Emptying the object first makes the given retention the whole of it.
        if (args.contains("retention")) body["retention"] = Json::object();
        Overlay(body, args);
        // Has to come after Overlay, so that it wins over an enabled true from the caller.
        // Otherwise the job would begin writing unencrypted backups on its schedule although
        // encryption was asked for.
        if (encrypt) body["enabled"] = false;
        Json ans = BRV_TRY(c.Do("POST", "/api/jobs", body));
        Json out = BriefJob(ans);
        c.Finish(out, fmt::format("/jobs/{}/edit", JobIDOf(ans)));
        if (encrypt) out["next_step"] = kJobNextStep;
        return out;
      }));

  Json update_job_props = JobProps("The keys given change, the others stay.");
  update_job_props["job_id"] = SID("Job id from list_jobs.");
  Json update_job = SObject(update_job_props, {"job_id"});
  t.push_back(SetupTool(
      "update_job", "Change a backup job", "PUT /api/jobs/{id}", true, true, true,
      std::string(
          "Change a backup job; only the settings given change (options and retention key by key; targets is "
          "the whole list). enabled false pauses it. Lowering retention removes older backups after the "
          "next backup. Encryption, the passphrase, pre/post commands and extra tool arguments are changed "
          "in the web UI.") +
          kManageNeed,
      update_job, [update_job](McpCall& c, const Json& raw) -> base::Result<Json> {
        Json args = BRV_TRY(ArgsObject(raw, update_job));
        int64_t id = BRV_TRY(TakeID(args, "job_id"));
        std::string path = fmt::format("/api/jobs/{}", id);
        Json view = BRV_TRY(c.Get(path));
        // The job route nests the record under "job", beside other members of the view. The same
        // name is passed to StillUnchanged, so both look at the same updated_at.
        Json body = InputOf(view.is_object() && view.contains("job") ? view["job"] : Json(), kJobInputKeys);
        Overlay(body, args);
        BRV_TRY(StillUnchanged(c, path, view, "job"));
        Json ans = BRV_TRY(c.Do("PUT", path, body));
        std::vector<std::string> changed;
        // Lists the top-level settings that were given, even if a value equals the old one; a
        // change to options.bwlimit shows as "options". job_id is absent because TakeID removed
        // it.
        for (auto it = args.begin(); it != args.end(); ++it) changed.push_back(it.key());
        std::sort(changed.begin(), changed.end());
        Json out = BriefJob(ans);
        out["changed"] = changed;
        return out;
      }));

  Json create_drill = SObject(DrillProps(), {"name", "job_id", "target_server_id"});
  t.push_back(SetupTool(
      "create_drill", "Create a restore drill", "POST /api/drills", true, false, true,
      std::string(
          "Create a restore drill: on a schedule, restore a job's newest backup into a sandbox server under "
          "temporary names, check tables, row counts and SQL assertions, then drop the copies. Settings not "
          "given are those of the web UI's form (Sundays at 05:00, notify on failure). start_drill runs it "
          "now.") +
          kManageNeed,
      create_drill, [create_drill](McpCall& c, const Json& raw) -> base::Result<Json> {
        Json args = BRV_TRY(ArgsObject(raw, create_drill));
        Json body = DrillDefaults();
        Overlay(body, args);
        // Follows Overlay, as an "exact" from the caller is not in the body before that.
        DrillBody(body);
        Json ans = BRV_TRY(c.Do("POST", "/api/drills", body));
        return BriefDrill(ans);
      }));

  Json update_drill_props = DrillProps();
  // As with the other update tools, the id is added to the shared properties and is the one
  // required member.
  update_drill_props["drill_id"] = SID("Drill id from list_drills.");
  Json update_drill = SObject(update_drill_props, {"drill_id"});
  t.push_back(SetupTool(
      "update_drill", "Change a restore drill", "PUT /api/drills/{id}", true, false, true,
      std::string(
          "Change a restore drill; only the settings given change (options key by key; assertions is the "
          "whole list). enabled false pauses it.") +
          kManageNeed,
      update_drill, [update_drill](McpCall& c, const Json& raw) -> base::Result<Json> {
        Json args = BRV_TRY(ArgsObject(raw, update_drill));
        int64_t id = BRV_TRY(TakeID(args, "drill_id"));
        std::string path = fmt::format("/api/drills/{}", id);
        Json view = BRV_TRY(c.Get(path));
        // The drill record sits under "drill" in the view. Its options are merged key by key,
        // while a given list of databases or assertions takes the place of the stored one.
        Json body =
            InputOf(view.is_object() && view.contains("drill") ? view["drill"] : Json(), kDrillInputKeys);
        Overlay(body, args);
        DrillBody(body);
        BRV_TRY(StillUnchanged(c, path, view, "drill"));
        Json ans = BRV_TRY(c.Do("PUT", path, body));
        return BriefDrill(ans);
      }));
  return t;
}

}  // namespace brevane::api
