// Backup jobs over JSON: list, read, create, update, delete, run now, switch the schedule, and the
// cron preview. ApplyJob is the one place where a job body is checked and normalised.

#include <fmt/format.h>
#include <openssl/rand.h>

#include <nlohmann/json.hpp>

#include "internal/api/internal.h"
#include "internal/base/log.h"
#include "internal/drivers/drivers.h"
#include "internal/engine/args.h"
#include "internal/execx/execx.h"
#include "internal/monitor/monitor.h"
#include "internal/mssql/driver.h"
#include "internal/runner/runner.h"
#include "internal/scheduler/cron.h"
#include "internal/scheduler/scheduler.h"
#include "internal/store/drills.h"
#include "internal/store/json_text.h"

namespace brevane::api {

namespace {

// Turns job requests into stored jobs and keeps the scheduler and the log archivers in step with
// them. A create or update body passes through typed readers into ApplyJob, which fills a job in
// memory; the handler then saves it, tells the scheduler, syncs the archivers, reads the job back
// and answers with its view. Readers leave their target alone when a key is absent or null, so the
// defaults set beforehand decide what an omission means. The runner and the scheduler may be null,
// and handlers check for that before using them. The unpaged and paged lists share builds keyed by
// the catalogue's content epoch.
base::Error Unmarshal(const Json& v, std::string_view key, std::string_view want) {
  return JSONTypeError(v, key, want);
}

// The value of a key, matched exactly first and then without regard to letter case; null when
// absent.
const Json* Find(const Json& obj, std::string_view key) {
  // Anything but an object has no keys, so callers may pass a value of unknown shape and get null
  // back.
  if (!obj.is_object()) return nullptr;
  if (auto it = obj.find(std::string(key)); it != obj.end()) return &*it;
  // The slower pass runs only when the exact key is missing, so "Name" is accepted for "name", but
  // an exact "name" wins when both are present.
  const std::string want = ToLower(key);
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (ToLower(it.key()) == want) return &it.value();
  }
  return nullptr;
}

// Reads an optional string. Absent and null both succeed without touching out, so the caller's
// initial value is the default; a value of another type is an error and is not converted.
base::Status GetText(const Json& obj, std::string_view key, std::string& out) {
  const Json* v = Find(obj, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) return base::Fail(Unmarshal(*v, key, "string"));
  out = v->get<std::string>();
  return {};
}

// Follows the same rule as GetText: no value keeps the default. Only true and false are accepted,
// so 1 or "true" is a type error.
base::Status GetBool(const Json& obj, std::string_view key, bool& out) {
  const Json* v = Find(obj, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_boolean()) return base::Fail(Unmarshal(*v, key, "bool"));
  out = v->get<bool>();
  return {};
}

// Shared by the int and int64_t fields; the range check follows the type of the variable passed
// in. With a 32-bit int, 3000000000 is refused, while server_id, an int64_t, would take it.
template <class Int>
base::Status GetInt(const Json& obj, std::string_view key, Int& out) {
  const Json* v = Find(obj, key);
  if (v == nullptr || v->is_null()) return {};
  // A number written with a fraction or exponent is held as floating point, so even 3.0 is refused
  // here.
  if (!v->is_number_integer() && !v->is_number_unsigned()) return base::Fail(Unmarshal(*v, key, "int"));
  // This must come before the signed read. A value above the int64_t range would turn negative
  // there: 18446744073709551615 would become -1 and pass the range check below.
  if (v->is_number_unsigned() && v->get<uint64_t>() > uint64_t(std::numeric_limits<Int>::max()))
    return base::Fail(Unmarshal(*v, key, "int"));
  int64_t n = v->get<int64_t>();
  if (n < int64_t(std::numeric_limits<Int>::min()) || n > int64_t(std::numeric_limits<Int>::max()))
    return base::Fail(Unmarshal(*v, key, "int"));
  out = static_cast<Int>(n);
  return {};
}

// Replaces the whole list when an array is given, so an empty array clears it, while absent or
// null keeps what was there. A failure on a later element leaves out partly filled; ApplyJob then
// returns without using it.
base::Status GetTextList(const Json& obj, std::string_view key, std::vector<std::string>& out) {
  const Json* v = Find(obj, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_array()) return base::Fail(Unmarshal(*v, key, "list"));
  out.clear();
  for (const Json& e : *v) {
    if (!e.is_string()) return base::Fail(Unmarshal(e, key, "string"));
    out.push_back(e.get<std::string>());
  }
  return {};
}

// Fills only the limits that are present. The key argument serves just the error for a value that
// is not an object; the errors inside name the limit itself.
base::Status ReadRetention(const Json& obj, std::string_view key, store::Retention& out) {
  if (!obj.is_object()) return base::Fail(Unmarshal(obj, key, "object"));
  BRV_TRY(GetInt(obj, "keep_last", out.keep_last));
  BRV_TRY(GetInt(obj, "keep_days", out.keep_days));
  BRV_TRY(GetInt(obj, "keep_daily", out.keep_daily));
  BRV_TRY(GetInt(obj, "keep_weekly", out.keep_weekly));
  BRV_TRY(GetInt(obj, "keep_monthly", out.keep_monthly));
  return {};
}

// Reads the options through tables of key and destination, one table per type. A new option has to
// be added to the table of its type, or the value sent by the client is ignored without an error.
// Nothing is judged here: ranges and permissions are left to ApplyJob.
base::Status ReadOptions(const Json& obj, store::JobOptions& o) {
  if (!obj.is_object()) return base::Fail(Unmarshal(obj, "options", "object"));
  for (auto [key, dst] :
       std::initializer_list<std::pair<const char*, bool*>>{{"single_file", &o.single_file},
                                                            {"routines", &o.routines},
                                                            {"triggers", &o.triggers},
                                                            {"events", &o.events},
                                                            {"include_users", &o.include_users},
                                                            {"record_binlog", &o.record_binlog},
                                                            {"slave_info", &o.slave_info},
                                                            {"safe_slave_backup", &o.safe_slave_backup},
                                                            {"low_priority", &o.low_priority},
                                                            {"stream_upload", &o.stream_upload},
                                                            {"verify_after", &o.verify_after},
                                                            {"binlog_archive", &o.binlog_archive},
                                                            {"copy_only", &o.copy_only},
                                                            {"verify_only", &o.verify_only}})
    BRV_TRY(GetBool(obj, key, *dst));
  for (auto [key, dst] : std::initializer_list<std::pair<const char*, std::string*>>{
           {"gtid_purged", &o.gtid_purged},
           {"lock_mode", &o.lock_mode},
           {"verify_mode", &o.verify_mode},
           {"bwlimit", &o.bwlimit},
           {"extra_args", &o.extra_args},
           {"pre_command", &o.pre_command},
           {"post_command", &o.post_command},
           {"native_compression", &o.native_compression}})
    BRV_TRY(GetText(obj, key, *dst));
  for (auto [key, dst] : std::initializer_list<std::pair<const char*, int*>>{
           {"chunk_rows", &o.chunk_rows},
           {"long_query_guard", &o.long_query_guard},
           {"ftwrl_wait_timeout", &o.ftwrl_wait_timeout},
           {"binlog_rotate_minutes", &o.binlog_rotate_minutes},
           {"max_age_hours", &o.max_age_hours}})
    BRV_TRY(GetInt(obj, key, *dst));
  return {};
}

// Makes a random UUID in the usual lower-case 8-4-4-4-12 form. It throws if the random source
// fails, so a job never gets an identifier built from unfilled bytes.
std::string NewUUID() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("random source failed");
  // The upper half of byte 6 holds the UUID version, 4 for random: 0xab becomes 0x4b. The top two
  // bits of byte 8 hold the variant, so 0xff becomes 0xbf there.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  std::string hex;
  for (int i = 0; i < 16; ++i) {
    // A dash goes before bytes 4, 6, 8 and 10; as each byte gives two digits, the groups come out
    // as 8, 4, 4, 4 and 12.
    if (i == 4 || i == 6 || i == 8 || i == 10) hex += '-';
    hex += fmt::format("{:02x}", b[i]);
  }
  return hex;
}

// Supplies the product name for the mismatch message when no driver was found for the server. An
// engine not listed here is called MySQL.
std::string ProductOf(std::string_view engine) {
  if (engine == "postgres") return "PostgreSQL";
  if (engine == "mssql") return "SQL Server";
  return "MySQL";
}

// A request without authentication info counts as not an admin, so the admin-only checks in
// ApplyJob apply to it.
bool IsAdmin(const Request& r) {
  const AuthInfo* a = AuthFrom(r);
  return a != nullptr && a->user.role == "admin";
}

// Empty when the request carries no authentication info; JobRun passes the name on to the run it
// starts.
std::string CallerName(const Request& r) {
  const AuthInfo* a = AuthFrom(r);
  return a == nullptr ? std::string() : a->user.username;
}

// Recognises a broken uniqueness rule by the word UNIQUE in the store's message, with case
// mattering. If that wording changes, a duplicate job name is no longer answered with the 400 that
// explains it.
bool IsUnique(const base::Error& e) { return e.Message().find("UNIQUE") != std::string::npos; }

}  // namespace

// Trims each entry, drops blanks and repeats, and keeps the first-seen order: " a", "b", "", "a"
// gives "a", "b". Comparison is by exact text, so "A" and "a" both stay.
std::vector<std::string> CleanList(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  for (const auto& e : in) {
    std::string t = TrimSpace(e);
    if (t.empty() || std::find(out.begin(), out.end(), t) != out.end()) continue;
    out.push_back(std::move(t));
  }
  return out;
}

base::Zone Web::SettingsZone() { return ZoneOf(s.store->GetSettings()); }

// A blank or unloadable time zone name falls back to the machine's local zone, so callers get a
// usable zone without handling an error.
base::Zone Web::ZoneOf(const store::Settings& settings) {
  const std::string& tz = settings.timezone;
  if (!TrimSpace(tz).empty()) {
    if (auto z = base::LoadZone(TrimSpace(tz))) return *z;
  }
  return base::Zone::Local();
}

// Does nothing when there is no scheduler and reports success in either case, which is why callers
// drop the result. Call it after the store has been changed.
base::Status Web::ReloadSchedules(int64_t job_id) {
  if (s.sched != nullptr) s.sched->JobChanged(job_id);
  return {};
}

// Fills job from the body as a full replacement, not a patch: leaving out "enabled" in an update
// switches the job off. The passphrase is the exception, as a missing one keeps the stored one.
// The job passed in also supplies the old values for the admin check. Fields are set as the checks
// go, so after an error job may be half changed and must not be saved.
base::Status Web::ApplyJob(const Json& body, store::Job& job, bool admin) {
  // Every key is read (and its type checked) before anything is judged.
  std::string name, method, db_mode, schedule, incr_schedule, compression, passphrase;
  int64_t server_id = 0;
  int compression_level = 0, threads = 0, timeout_minutes = 0;
  bool encrypt = false, enabled = false, notify_success = false, notify_failure = false;
  std::vector<std::string> databases, exclude_tables;
  store::JobOptions options;
  store::Retention retention;
  // The optional tells a target with its own retention from one without; a plain Retention could
  // not show the difference.
  struct TargetIn {
    int64_t storage_id = 0;
    std::optional<store::Retention> retention;
  };
  std::vector<TargetIn> targets;
  BRV_TRY(GetText(body, "name", name));
  BRV_TRY(GetInt(body, "server_id", server_id));
  BRV_TRY(GetText(body, "method", method));
  BRV_TRY(GetText(body, "db_mode", db_mode));
  BRV_TRY(GetTextList(body, "databases", databases));
  BRV_TRY(GetTextList(body, "exclude_tables", exclude_tables));
  BRV_TRY(GetText(body, "schedule", schedule));
  BRV_TRY(GetText(body, "incr_schedule", incr_schedule));
  BRV_TRY(GetText(body, "compression", compression));
  BRV_TRY(GetInt(body, "compression_level", compression_level));
  BRV_TRY(GetBool(body, "encrypt", encrypt));
  BRV_TRY(GetText(body, "passphrase", passphrase));
  BRV_TRY(GetInt(body, "threads", threads));
  // An absent or null "options" leaves the JobOptions defaults in place, not the options the
  // stored job had.
  if (const Json* o = Find(body, "options"); o != nullptr && !o->is_null()) BRV_TRY(ReadOptions(*o, options));
  if (const Json* o = Find(body, "retention"); o != nullptr && !o->is_null())
    BRV_TRY(ReadRetention(*o, "retention", retention));
  if (const Json* t = Find(body, "targets"); t != nullptr && !t->is_null()) {
    if (!t->is_array()) return base::Fail(Unmarshal(*t, "targets", "list"));
    for (const Json& e : *t) {
      if (!e.is_object()) return base::Fail(Unmarshal(e, "targets", "object"));
      TargetIn in;
      BRV_TRY(GetInt(e, "storage_id", in.storage_id));
      if (const Json* rr = Find(e, "retention"); rr != nullptr && !rr->is_null()) {
        store::Retention ret;
        BRV_TRY(ReadRetention(*rr, "retention", ret));
        in.retention = ret;
      }
      targets.push_back(in);
    }
  }
  BRV_TRY(GetBool(body, "enabled", enabled));
  BRV_TRY(GetBool(body, "notify_success", notify_success));
  BRV_TRY(GetBool(body, "notify_failure", notify_failure));
  BRV_TRY(GetInt(body, "timeout_minutes", timeout_minutes));

  // Id 0 marks a job that has not been saved yet. It matters for the default verification mode
  // further down.
  const bool is_new = job.id == 0;
  // 1. Name.
  job.name = TrimSpace(name);
  if (job.name.empty()) return base::Fail(HttpError(400, "job name is required"));
  BRV_TRY(CheckName(job.name, "job name"));
  // 2. Server.
  auto server = s.store->GetServer(server_id);
  if (!server) {
    // An unknown server is the caller's mistake and gives a 400; other store errors are passed on
    // as they are.
    if (base::Is(server.error(), store::ErrNotFound()))
      return base::Fail(HttpError(400, "server does not exist"));
    return base::Fail(server.error());
  }
  job.server_id = server_id;
  // 3. Method.
  drivers::MethodMatch m = drivers::Method(method);
  if (!m.found) return base::Fail(HttpError(400, "invalid backup method"));
  const engine::Driver* server_driver = drivers::ForServer(*server);
  // Drivers are compared by pointer, so the method and the server must resolve to the same driver
  // object. The server's driver may be null, which also ends here, and the message then falls back
  // to ProductOf.
  if (server_driver != m.driver) {
    std::string server_engine = server->engine.empty() ? "mysql" : server->engine;
    return base::Fail(HttpError(
        400, fmt::format("{} backs up {} servers, and {} is a {} server", m.method.title, m.driver->Product(),
                         server->name, server_driver ? server_driver->Product() : ProductOf(server_engine))));
  }
  // 4. Physical backups need the tool on the database host.
  if (method == "physical" && server->wg_peer_id && *server->wg_peer_id > 0)
    return base::Fail(HttpError(
        400,
        fmt::format(
            "server {} is reached through WireGuard: physical backups need the backup tool on the database "
            "host — connect through an agent started with --allow-physical, or use mysqldump or mydumper",
            server->name)));
  // 5. Method and database mode.
  job.method = method;
  if (db_mode == "include") {
    job.db_mode = store::JobDBMode::kInclude;
  } else if (db_mode == "exclude") {
    job.db_mode = store::JobDBMode::kExclude;
  } else {
    job.db_mode = store::JobDBMode::kAll;
  }
  job.databases = CleanList(databases);
  job.exclude_tables = CleanList(exclude_tables);
  // A physical method takes the whole server, so any selection the client sent is dropped. Doing
  // this before the next checks means that "include" with an empty list is no error for such a
  // method.
  if (m.method.physical) {
    job.db_mode = store::JobDBMode::kAll;
    job.databases.clear();
    job.exclude_tables.clear();
  }
  // 6, 7.
  if (job.db_mode == store::JobDBMode::kInclude && job.databases.empty())
    return base::Fail(HttpError(400, "no databases selected"));
  for (const auto& t : job.exclude_tables) {
    // A single missing dot rejects the job: "orders" is refused, "shop.orders" passes.
    if (t.find('.') == std::string::npos)
      return base::Fail(HttpError(400, fmt::format("excluded tables must be in database.table form: {}", t)));
  }
  // 8. Schedules.
  if (auto st = scheduler::Validate(schedule); !st)
    return base::Fail(HttpError(400, fmt::format("full schedule: {}", st.error().Message())));
  if (auto st = scheduler::Validate(incr_schedule); !st)
    return base::Fail(HttpError(400, fmt::format("incremental schedule: {}", st.error().Message())));
  job.schedule = TrimSpace(schedule);
  job.incr_schedule = TrimSpace(incr_schedule);
  // The second schedule is cleared only after it was validated, so a malformed one is refused even
  // for a method that would not use it.
  if (!m.method.incremental && !m.method.differential) job.incr_schedule.clear();
  // 9. Compression.
  std::string comp = ToLower(compression);
  // The short and long spellings, in any letter case, are stored under one name: "", "ZST" and
  // "zstd" all become "zstd". A word outside both groups is stored as "none".
  if (comp.empty() || comp == "zst" || comp == "zstd") {
    job.compression = "zstd";
  } else if (comp == "gz" || comp == "gzip") {
    job.compression = "gzip";
  } else {
    job.compression = "none";
  }
  job.compression_level = compression_level;
  job.encrypt = encrypt;
  // 10, 11. Passphrase.
  if (!passphrase.empty()) {
    // Only a non-empty passphrase gets this far. An empty one means no change, so an edit need not
    // send the secret again.
    if (passphrase.size() < 8)
      return base::Fail(HttpError(400, "the encryption passphrase must be at least 8 characters"));
    job.passphrase = passphrase;
    job.has_passphrase = true;
  }
  // has_passphrase lets an update of a job that already has one pass without it. JobCreate starts
  // with it false, so a new encrypted job must bring its own.
  if (job.encrypt && job.passphrase.empty() && !job.has_passphrase)
    return base::Fail(HttpError(400, "a passphrase is required when encryption is enabled"));
  // 12. Threads.
  job.threads = threads > 0 ? threads : s.store->GetSettings().default_threads;
  // The cap comes after the default is filled in, so it covers the settings value too: with no
  // threads given and a default of 100, the job gets 64.
  if (job.threads > 64) job.threads = 64;
  // 13. Commands and extra tool arguments belong to admins. The arguments are compared exactly:
  // moving their blanks would re-split an admin's arguments into different ones.
  if (!admin &&
      (options.pre_command != job.options.pre_command || options.post_command != job.options.post_command ||
       options.extra_args != job.options.extra_args))
    return base::Fail(HttpError(403, "only admins can set pre/post commands and extra tool arguments"));
  // Arguments that would make the tool write or load files are refused for every caller.
  if (auto st = engine::CheckExtraArgs(method, options.extra_args); !st)
    return base::Fail(HttpError(400, st.error().Message()));
  // A physical backup behind an agent runs on the database host, which takes only its allow list.
  if (method == "physical" && server->agent_id.value_or(0) > 0 && !options.extra_args.empty()) {
    if (auto st = engine::CheckAgentPhysicalArgs(execx::SplitArgs(options.extra_args)); !st)
      return base::Fail(HttpError(400, st.error().Message()));
  }
  // 14. Options whole.
  job.options = options;
  // From here on changes go into the job's own copy. The copy had to wait until now because the
  // admin check above compares the incoming options with the job's previous ones.
  store::JobOptions& o = job.options;
  // 15. Verification mode.
  if (!o.verify_mode.empty() && o.verify_mode != "off" && o.verify_mode != "one" && o.verify_mode != "all")
    return base::Fail(HttpError(400, "invalid verify mode (off, one or all)"));
  // A new job that says nothing about verification gets "one". An existing job in the same
  // position gets "off" from the next line, so an edit does not switch verification on by itself.
  if (is_new && o.verify_mode.empty() && !o.verify_after) o.verify_mode = "one";
  if (o.verify_mode.empty()) o.verify_mode = o.verify_after ? "all" : "off";
  // The older flag is derived from the mode, which wins when they disagree: mode "off" with
  // verify_after true ends as false. A blank mode with the flag true became "all" just above, so
  // the flag stays true.
  o.verify_after = o.verify_mode != "off";
  // 16. Log archiving.
  if (!m.method.log_archive) o.binlog_archive = false;
  // Archiving with mysqldump forces the binlog position to be recorded, even if the client sent
  // false. It follows the line above so that a method without log archiving does not trigger it.
  if (o.binlog_archive && method == "mysqldump") o.record_binlog = true;
  // 17.
  if (o.binlog_rotate_minutes < 1) o.binlog_rotate_minutes = 0;
  // The upper limit is one day in minutes; values below 1 were set to 0 above, so the stored value
  // lies between 0 and 1440.
  if (o.binlog_rotate_minutes > 1440) o.binlog_rotate_minutes = 1440;
  // 18. SQL Server options.
  if (method != "mssql_native") {
    // These options belong to mssql_native alone. Clearing them keeps leftovers from an earlier
    // method from being stored when a job changes method.
    o.copy_only = false;
    o.verify_only = false;
    o.native_compression.clear();
  } else {
    if (auto st = mssql::CheckWithOptions(o.extra_args); !st)
      return base::Fail(HttpError(400, st.error().Message()));
    if (!o.native_compression.empty() && o.native_compression != "on" && o.native_compression != "off")
      return base::Fail(
          HttpError(400, "invalid native compression (empty for the edition's default, on or off)"));
    // In SQL Server a copy-only full backup cannot be the base of a differential one, so a second
    // schedule would have nothing to build on.
    if (o.copy_only) job.incr_schedule.clear();
  }
  // 19.
  if (o.max_age_hours < 1) o.max_age_hours = 0;
  // The cap equals 366 days of 24 hours. Anything below 1 is stored as 0.
  if (o.max_age_hours > 8784) o.max_age_hours = 8784;
  // 20.
  job.retention = retention;
  // 21. Targets.
  if (targets.empty()) return base::Fail(HttpError(400, "select at least one target storage"));
  std::vector<store::JobTarget> out;
  for (const TargetIn& t : targets) {
    bool seen = false;
    // The first mention of a storage wins, along with its retention: ids 3, 5, 3 give two targets,
    // and the retention sent with the second 3 is ignored.
    for (const auto& o2 : out) seen = seen || o2.storage_id == t.storage_id;
    if (seen) continue;
    auto st = s.store->GetStorage(t.storage_id);
    if (!st) {
      if (base::Is(st.error(), store::ErrNotFound()))
        return base::Fail(HttpError(400, fmt::format("storage #{} does not exist", t.storage_id)));
      return base::Fail(st.error());
    }
    store::JobTarget jt;
    jt.storage_id = t.storage_id;
    // A retention with nothing set is stored as no retention at all, so the two ways of leaving it
    // out look the same afterwards.
    if (t.retention && !t.retention->IsZero()) jt.retention = t.retention;
    out.push_back(jt);
  }
  // The targets are replaced only once every storage was found, in the order the client sent them.
  job.targets = std::move(out);
  // 22.
  job.enabled = enabled;
  job.notify_success = notify_success;
  job.notify_failure = notify_failure;
  job.timeout_minutes = timeout_minutes;
  return {};
}

// Answers with a bare array when the request is not paged and with an object of items and total
// when it is. Both texts are made by builders that shared may run once for several waiting
// requests, so a builder must depend only on what its key holds.
base::Status Web::JobsList(ResponseWriter& w, Request& r) {
  const ListQuery lq = BRV_TRY(ParseListQuery(r));
  if (!lq.paged) {
    // Requests that come while the list of this content of the catalogue is being made get that
    // one.
    auto text =
        BRV_TRY(shared.Get(SharedBuilds::Key("jobs", s.store->ContentEpoch()), [&] { return JobViews(); }));
    w.Header().Set("Content-Type", "application/json; charset=utf-8");
    w.Header().Set("Cache-Control", "no-store");
    WriteShared(w, std::move(text));
    return {};
  }
  // A page of the matching jobs: only the jobs on it are read whole and get their view (and its
  // run queries), written as text (the same bytes as the JSON object of items and total); requests
  // for the same page that come while it is being made for this content of the catalogue get
  // that one.
  auto make = [&]() -> base::Result<std::string> {
    auto page = BRV_TRY(s.store->ListJobsPage(lq.needle, lq.limit, lq.offset));
    std::string out = "{\"items\":[";
    // Reserves about 1.5 KB per view to avoid repeated regrowth; the string still grows if views
    // are longer.
    out.reserve(page.items.size() * 1536 + 32);
    for (size_t i = 0; i < page.items.size(); ++i) {
      if (i > 0) out += ',';
      AppendJobView(out, page.items[i]);
    }
    out += "],\"total\":";
    store::AppendJSONInt(out, page.total);
    out += "}\n";
    return out;
  };
  // The search text goes last because it is free text: whatever spaces or digits it holds, the
  // limit and offset before it stay unambiguous, as in "jobs-page 50 100 db 7".
  const std::string key = fmt::format("jobs-page {} {} ", lq.limit, lq.offset) + lq.needle;
  auto text = BRV_TRY(shared.Get(SharedBuilds::Key(key, s.store->ContentEpoch()), make));
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  w.Header().Set("Cache-Control", "no-store");
  WriteShared(w, std::move(text));
  return {};
}

base::Status Web::JobGet(ResponseWriter& w, Request& r) {
  int64_t id = BRV_TRY(PathID(r, "id"));
  // The job, its newest run and its newest drill run from one reader and one snapshot.
  auto together = s.store->ReadTogether();
  // JobView does its own store reads, so the together object must live until the view is built for
  // them to share the snapshot.
  store::Job job = BRV_TRY(s.store->GetJob(id));
  WriteJSON(w, 200, JobView(job));
  return {};
}

// Builds the job from a blank one, saves it, and only then informs the scheduler and the
// archivers, since both need the id and the stored state.
base::Status Web::JobCreate(ResponseWriter& w, Request& r) {
  Json body = BRV_TRY(ReadJSONObject(w, r));
  store::Job job;
  // The uuid is set once here; ApplyJob does not touch it, so updates keep it. JobDelete uses it
  // to find the job's archived logs.
  job.uuid = NewUUID();
  job.has_passphrase = false;
  job.passphrase.clear();
  BRV_TRY(ApplyJob(body, job, IsAdmin(r)));
  if (auto st = s.store->CreateJob(job); !st) {
    // There is no lookup of the name beforehand: the store's own uniqueness rule decides, which
    // also covers two creates arriving at once.
    if (IsUnique(st.error())) return base::Fail(HttpError(400, "a job with this name already exists"));
    return base::Fail(st.error());
  }
  (void)ReloadSchedules(job.id);
  if (s.runner != nullptr) s.runner->SyncArchivers();
  // The answer and the audit entry are built from the stored row rather than from the job in
  // memory.
  store::Job stored = BRV_TRY(s.store->GetJob(job.id));
  Audit(r, "job_create", "job:" + stored.name, stored.method);
  WriteJSON(w, 200, JobView(stored));
  return {};
}

base::Status Web::JobUpdate(ResponseWriter& w, Request& r) {
  int64_t id = BRV_TRY(PathID(r, "id"));
  Json body = BRV_TRY(ReadJSONObject(w, r));
  // ApplyJob needs the stored job as its starting point: it carries the id, the uuid, the
  // passphrase and the admin-set options that the new ones are compared with.
  store::Job job = BRV_TRY(s.store->GetJob(id));
  BRV_TRY(ApplyJob(body, job, IsAdmin(r)));
  if (auto st = s.store->UpdateJob(job); !st) {
    if (IsUnique(st.error())) return base::Fail(HttpError(400, "a job with this name already exists"));
    return base::Fail(st.error());
  }
  (void)ReloadSchedules(job.id);
  if (s.runner != nullptr) s.runner->SyncArchivers();
  store::Job stored = BRV_TRY(s.store->GetJob(job.id));
  Audit(r, "job_update", "job:" + stored.name, "");
  WriteJSON(w, 200, JobView(stored));
  return {};
}

// Runs in a fixed order: refuse if running, switch the schedule off, look again, optionally delete
// backups and logs, then delete the job itself. Failures in the optional part are collected and
// reported, and do not stop the job's deletion.
base::Status Web::JobDelete(ResponseWriter& w, Request& r) {
  int64_t id = BRV_TRY(PathID(r, "id"));
  store::Job job = BRV_TRY(s.store->GetJob(id));
  auto running = [&] { return s.runner != nullptr && s.runner->IsJobRunning(job.id); };
  if (running()) return base::Fail(HttpError(400, "the job is running — cancel it first"));
  // The schedule must not start the job while it is being deleted: switch it off and take it out
  // of the scheduler first, then look again (a firing may have begun in between).
  if (job.enabled) {
    // Only the store is changed; the local job.enabled stays true and serves as the memory of the
    // former state when the schedule has to be switched back on.
    BRV_TRY(s.store->SetJobEnabled(job.id, false));
    (void)ReloadSchedules(job.id);
  }
  if (running()) {
    if (job.enabled) {
      (void)s.store->SetJobEnabled(job.id, true);
      (void)ReloadSchedules(job.id);
    }
    return base::Fail(HttpError(400, "the job is running — cancel it first"));
  }
  int deleted_backups = 0, deleted_binlogs = 0;
  std::vector<std::string> errors;
  if (r.url.Query().Get("delete_backups") == "1") {
    if (s.runner == nullptr) return base::Fail(HttpError(503, "the task runner is not running"));
    // One limit of fifteen minutes covers all run and log deletions together, not each one.
    base::ContextPtr ctx = base::WithTimeout(r.Context(), std::chrono::minutes(15));
    std::vector<store::Run> runs;
    // All runs are gathered before the first is deleted, so deletions cannot shift the offsets of
    // later pages. With 2500 runs the offsets are 0, 1000 and 2000, and the empty page at 3000
    // ends the loop.
    for (int64_t offset = 0;; offset += 1000) {
      store::RunFilter f;
      f.job_id = job.id;
      f.limit = 1000;
      f.offset = offset;
      auto page = s.store->ListRuns(f);
      if (!page || page->items.empty()) break;
      for (auto& run : page->items) runs.push_back(std::move(run));
    }
    for (auto it = runs.rbegin(); it != runs.rend(); ++it) {
      // Runs already marked deleted still appear in the list; skipping them keeps them out of the
      // count.
      if (it->status == store::RunStatus::kDeleted) continue;
      if (auto st = s.runner->DeleteRun(ctx, it->id, 0, true); st) {
        ++deleted_backups;
      } else {
        // One failed run does not end the loop. Its message goes into the answer, and the
        // remaining runs are still tried.
        errors.push_back(st.error().Message());
      }
    }
    // The archived logs go with the backups; the archiver stops first so that nothing new lands.
    s.runner->StopArchiver(job.id);
    if (auto n = s.runner->DeleteJobLogs(ctx, job.uuid); n) {
      deleted_binlogs = *n;
    } else {
      errors.push_back(n.error().Message());
    }
  }
  // If the job cannot be removed, a schedule that was on is switched back on. Backups deleted
  // above are not brought back.
  if (auto st = s.store->DeleteJob(job.id); !st) {
    if (job.enabled) {
      (void)s.store->SetJobEnabled(job.id, true);
      (void)ReloadSchedules(job.id);
    }
    return base::Fail(st.error());
  }
  (void)ReloadSchedules(job.id);
  if (s.runner != nullptr) s.runner->SyncArchivers();
  Audit(r, "job_delete", "job:" + job.name,
        fmt::format("deleted_backups={} deleted_binlogs={}", deleted_backups, deleted_binlogs));
  Json out = Json::object();
  out["ok"] = true;
  out["deleted_backups"] = deleted_backups;
  out["deleted_binlogs"] = deleted_binlogs;
  // The key is always present: null when nothing failed, otherwise the list of messages.
  out["errors"] = errors.empty() ? Json() : Json(errors);
  WriteJSON(w, 200, out);
  return {};
}

base::Status Web::JobRun(ResponseWriter& w, Request& r) {
  int64_t id = BRV_TRY(PathID(r, "id"));
  std::string type;
  // The body is optional. If it cannot be read, or its type is absent or not a string, the error
  // is ignored and a full backup is started.
  if (auto body = ReadJSONObject(w, r)) {
    if (const Json* t = Find(*body, "type"); t != nullptr && t->is_string()) type = t->get<std::string>();
  }
  if (s.runner == nullptr) return base::Fail(HttpError(503, "the task runner is not running"));
  auto run = s.runner->StartBackup(id, type.empty() ? "full" : type, "manual", CallerName(r));
  if (!run) {
    // A run already in progress is a conflict and gets a 409, so a client can tell it from other
    // failures.
    if (base::Is(run.error(), runner::ErrJobRunning()))
      return base::Fail(HttpError(409, "the job is already running"));
    return base::Fail(run.error());
  }
  Audit(r, "job_run", "job:" + run->job_name, std::string(run->type.text()));
  WriteJSON(w, 200, Json(*run));
  return {};
}

// Flips the stored state instead of taking a wanted one, so sending the request twice returns to
// the start. The new state is in the answer.
base::Status Web::JobToggle(ResponseWriter& w, Request& r) {
  int64_t id = BRV_TRY(PathID(r, "id"));
  store::Job job = BRV_TRY(s.store->GetJob(id));
  bool next = !job.enabled;
  BRV_TRY(s.store->SetJobEnabled(job.id, next));
  (void)ReloadSchedules(job.id);
  if (s.runner != nullptr) s.runner->SyncArchivers();
  Audit(r, "job_toggle", "job:" + job.name, fmt::format("enabled={}", next));
  WriteJSON(w, 200, Json{{"enabled", next}});
  return {};
}

// A bad expression is a normal answer here, not a failed request: status 200 with valid false and
// the parser's message.
base::Status Web::CronPreview(ResponseWriter& w, Request& r) {
  std::string expr;
  BRV_TRY(ReadJSON(w, r, {{"expr", &expr}}));
  // A blank expression means no schedule. It is valid, has no next fires, and the answer leaves
  // out the two age fields.
  if (TrimSpace(expr).empty()) {
    WriteJSON(w, 200, Json{{"valid", true}, {"next", Json::array()}});
    return {};
  }
  if (auto st = scheduler::Validate(expr); !st) {
    WriteJSON(w, 200, Json{{"valid", false}, {"error", st.error().Message()}});
    return {};
  }
  base::Zone zone = SettingsZone();
  // The time is taken once so that the fire times and the age window are worked out from the same
  // moment.
  TimePoint now = Now();
  auto grace = std::chrono::minutes(s.store->GetSettings().stale_grace_minutes);
  Json next = Json::array();
  // Asks for the next five fires, reckoned and written in the settings' zone, so the client sees
  // them with that zone's offset.
  for (TimePoint t : scheduler::Next(expr, 5, zone, now)) next.push_back(base::FormatRFC3339(t, zone));
  auto window = monitor::AutoWindow(TrimSpace(expr), now, &zone, grace);
  Json out = Json::object();
  out["valid"] = true;
  out["next"] = next;
  // Both durations are sent in whole seconds; a grace of 90 minutes goes out as 5400.
  out["max_age_seconds"] = std::chrono::duration_cast<std::chrono::seconds>(window).count();
  out["grace_seconds"] = std::chrono::duration_cast<std::chrono::seconds>(grace).count();
  WriteJSON(w, 200, out);
  return {};
}

}  // namespace brevane::api
