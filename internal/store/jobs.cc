/*
 * Converts backup jobs to and from JSON and keeps them in the jobs and job_targets tables. A read
 * scans the job row, opens the sealed passphrase and then attaches the targets with a second
 * query, so a Job is complete only after all three steps. Creating or updating seals the
 * passphrase first, then writes the row and its targets in one transaction under the connection
 * lock. The databases, options and retention columns hold JSON that is read back through the same
 * conversions, so renaming a key also affects rows already stored. The full list is kept in memory
 * under a version count.
 */
#include <unordered_map>

#include "internal/secret/secret.h"
#include "internal/store/json_text.h"
#include "internal/store/record_helpers.h"
#include "internal/store/store.h"

namespace brevane::store {

using base::Result;
using base::Status;

// ---- JSON ----

void to_json(Json& j, const Retention& r) {
  // Assigning a fresh object drops whatever j held. AppendJSON writes these members in the same
  // order, so a new member belongs at the same place in both, and in from_json.
  j = Json::object();
  j["keep_last"] = r.keep_last;
  j["keep_days"] = r.keep_days;
  j["keep_daily"] = r.keep_daily;
  j["keep_weekly"] = r.keep_weekly;
  j["keep_monthly"] = r.keep_monthly;
}

// The keys must stay equal to those written by to_json, because ScanJob reads the stored retention
// column back through this function.
void from_json(const Json& j, Retention& r) {
  ReadKey(j, "keep_last", r.keep_last);
  ReadKey(j, "keep_days", r.keep_days);
  ReadKey(j, "keep_daily", r.keep_daily);
  ReadKey(j, "keep_weekly", r.keep_weekly);
  ReadKey(j, "keep_monthly", r.keep_monthly);
}

// A verify_mode that names a mode wins over the older switch: "off" with verify_after set gives
// kOff. Text that names no mode, such as "some", falls through to the switch and gives kAll when
// it is on.
JobVerifyMode JobOptions::Verify() const {
  if (auto m = Parse<JobVerifyMode>(verify_mode)) return *m;
  return verify_after ? JobVerifyMode::kAll : JobVerifyMode::kOff;
}

void to_json(Json& j, const JobOptions& o) {
  j = Json::object();
  j["single_file"] = o.single_file;
  j["routines"] = o.routines;
  j["triggers"] = o.triggers;
  j["events"] = o.events;
  j["include_users"] = o.include_users;
  j["record_binlog"] = o.record_binlog;
  j["gtid_purged"] = o.gtid_purged;
  j["chunk_rows"] = o.chunk_rows;
  j["long_query_guard"] = o.long_query_guard;
  j["lock_mode"] = o.lock_mode;
  j["ftwrl_wait_timeout"] = o.ftwrl_wait_timeout;
  j["slave_info"] = o.slave_info;
  j["safe_slave_backup"] = o.safe_slave_backup;
  j["low_priority"] = o.low_priority;
  j["stream_upload"] = o.stream_upload;
  j["verify_after"] = o.verify_after;
  j["verify_mode"] = o.verify_mode;
  j["bwlimit"] = o.bwlimit;
  j["extra_args"] = o.extra_args;
  j["pre_command"] = o.pre_command;
  j["post_command"] = o.post_command;
  j["binlog_archive"] = o.binlog_archive;
  j["binlog_rotate_minutes"] = o.binlog_rotate_minutes;
  j["copy_only"] = o.copy_only;
  j["native_compression"] = o.native_compression;
  j["verify_only"] = o.verify_only;
  j["max_age_hours"] = o.max_age_hours;
}

// All options share one JSON column, so a new option needs no new column, but it does need a line
// here, in to_json and in AppendJSON.
void from_json(const Json& j, JobOptions& o) {
  ReadKey(j, "single_file", o.single_file);
  ReadKey(j, "routines", o.routines);
  ReadKey(j, "triggers", o.triggers);
  ReadKey(j, "events", o.events);
  ReadKey(j, "include_users", o.include_users);
  ReadKey(j, "record_binlog", o.record_binlog);
  ReadKey(j, "gtid_purged", o.gtid_purged);
  ReadKey(j, "chunk_rows", o.chunk_rows);
  ReadKey(j, "long_query_guard", o.long_query_guard);
  ReadKey(j, "lock_mode", o.lock_mode);
  ReadKey(j, "ftwrl_wait_timeout", o.ftwrl_wait_timeout);
  ReadKey(j, "slave_info", o.slave_info);
  ReadKey(j, "safe_slave_backup", o.safe_slave_backup);
  ReadKey(j, "low_priority", o.low_priority);
  ReadKey(j, "stream_upload", o.stream_upload);
  ReadKey(j, "verify_after", o.verify_after);
  ReadKey(j, "verify_mode", o.verify_mode);
  ReadKey(j, "bwlimit", o.bwlimit);
  ReadKey(j, "extra_args", o.extra_args);
  ReadKey(j, "pre_command", o.pre_command);
  ReadKey(j, "post_command", o.post_command);
  ReadKey(j, "binlog_archive", o.binlog_archive);
  ReadKey(j, "binlog_rotate_minutes", o.binlog_rotate_minutes);
  ReadKey(j, "copy_only", o.copy_only);
  ReadKey(j, "native_compression", o.native_compression);
  ReadKey(j, "verify_only", o.verify_only);
  ReadKey(j, "max_age_hours", o.max_age_hours);
}

void to_json(Json& j, const JobTarget& t) {
  j = Json::object();
  j["storage_id"] = t.storage_id;
  j["storage_name"] = t.storage_name;
  j["storage_type"] = t.storage_type;
  // A target without its own rule is written as null, not left out; from_json turns that null back
  // into an absent rule.
  j["retention"] = t.retention ? Json(*t.retention) : Json(nullptr);
}

void from_json(const Json& j, JobTarget& t) {
  ReadKey(j, "storage_id", t.storage_id);
  ReadKey(j, "storage_name", t.storage_name);
  ReadKey(j, "storage_type", t.storage_type);
  if (j.is_object()) {
    auto it = j.find("retention");
    // There are three outcomes: an object replaces the rule, null removes it, and a missing key or
    // a value of another type leaves the rule t already had.
    if (it != j.end()) {
      if (it->is_object()) {
        // Parsing starts from a zeroed rule, so nothing of the rule t held before is mixed into
        // the new one.
        Retention r;
        from_json(*it, r);
        t.retention = r;
      } else if (it->is_null()) {
        t.retention.reset();
      }
    }
  }
}

void to_json(Json& j, const Job& job) {
  j = Json::object();
  j["id"] = job.id;
  j["uuid"] = job.uuid;
  j["name"] = job.name;
  j["server_id"] = job.server_id;
  j["server_name"] = job.server_name;
  j["method"] = job.method;
  j["db_mode"] = job.db_mode;
  j["databases"] = job.databases;
  j["exclude_tables"] = job.exclude_tables;
  j["schedule"] = job.schedule;
  j["incr_schedule"] = job.incr_schedule;
  j["compression"] = job.compression;
  j["compression_level"] = job.compression_level;
  j["encrypt"] = job.encrypt;
  j["threads"] = job.threads;
  j["options"] = job.options;
  j["retention"] = job.retention;
  j["targets"] = job.targets;
  j["enabled"] = job.enabled;
  j["notify_success"] = job.notify_success;
  j["notify_failure"] = job.notify_failure;
  j["timeout_minutes"] = job.timeout_minutes;
  j["created_at"] = TimeJson(job.created_at);
  j["updated_at"] = TimeJson(job.updated_at);
  j["has_passphrase"] = job.has_passphrase;
}

void AppendJSON(std::string& out, const Retention& r) {
  out += "{\"keep_last\":";
  AppendJSONInt(out, r.keep_last);
  out += ",\"keep_days\":";
  AppendJSONInt(out, r.keep_days);
  out += ",\"keep_daily\":";
  AppendJSONInt(out, r.keep_daily);
  out += ",\"keep_weekly\":";
  AppendJSONInt(out, r.keep_weekly);
  out += ",\"keep_monthly\":";
  AppendJSONInt(out, r.keep_monthly);
  out += '}';
}

void AppendJSON(std::string& out, const JobOptions& o) {
  // Writes the comma before a member, not after it, so the last member needs no special case. Only
  // this helper can leave the comma out, so the first member of the object has to be a bool passed
  // with first set.
  auto b = [&](std::string_view key, bool v, bool first = false) {
    if (!first) out += ',';
    AppendJSONKey(out, key);
    AppendJSONBool(out, v);
  };
  auto i = [&](std::string_view key, int64_t v) {
    out += ',';
    AppendJSONKey(out, key);
    AppendJSONInt(out, v);
  };
  auto s = [&](std::string_view key, const std::string& v) {
    out += ',';
    AppendJSONKey(out, key);
    AppendJSONString(out, v);
  };
  out += '{';
  // Passing true here leaves out the comma after the opening brace. The calls below follow the
  // order of to_json, and moving one would change the text.
  b("single_file", o.single_file, true);
  b("routines", o.routines);
  b("triggers", o.triggers);
  b("events", o.events);
  b("include_users", o.include_users);
  b("record_binlog", o.record_binlog);
  s("gtid_purged", o.gtid_purged);
  i("chunk_rows", o.chunk_rows);
  i("long_query_guard", o.long_query_guard);
  s("lock_mode", o.lock_mode);
  i("ftwrl_wait_timeout", o.ftwrl_wait_timeout);
  b("slave_info", o.slave_info);
  b("safe_slave_backup", o.safe_slave_backup);
  b("low_priority", o.low_priority);
  b("stream_upload", o.stream_upload);
  b("verify_after", o.verify_after);
  s("verify_mode", o.verify_mode);
  s("bwlimit", o.bwlimit);
  s("extra_args", o.extra_args);
  s("pre_command", o.pre_command);
  s("post_command", o.post_command);
  b("binlog_archive", o.binlog_archive);
  i("binlog_rotate_minutes", o.binlog_rotate_minutes);
  b("copy_only", o.copy_only);
  s("native_compression", o.native_compression);
  b("verify_only", o.verify_only);
  i("max_age_hours", o.max_age_hours);
  out += '}';
}

namespace {

// An empty vector gives [], and two entries a and b give ["a","b"]; each entry goes through
// AppendJSONString rather than being copied raw.
void AppendJSONStrings(std::string& out, const std::vector<std::string>& v) {
  out += '[';
  for (size_t k = 0; k < v.size(); ++k) {
    if (k > 0) out += ',';
    AppendJSONString(out, v[k]);
  }
  out += ']';
}

}  // namespace

// The fixed keys are literals that carry their own commas and colons, so inserting a member means
// keeping the punctuation of its neighbours right. The order is that of to_json.
void AppendJSON(std::string& out, const Job& job) {
  out += "{\"id\":";
  AppendJSONInt(out, job.id);
  out += ",\"uuid\":";
  AppendJSONString(out, job.uuid);
  out += ",\"name\":";
  AppendJSONString(out, job.name);
  out += ",\"server_id\":";
  AppendJSONInt(out, job.server_id);
  out += ",\"server_name\":";
  AppendJSONString(out, job.server_name);
  out += ",\"method\":";
  AppendJSONString(out, job.method);
  out += ",\"db_mode\":";
  AppendJSONString(out, job.db_mode.text());
  out += ",\"databases\":";
  AppendJSONStrings(out, job.databases);
  out += ",\"exclude_tables\":";
  AppendJSONStrings(out, job.exclude_tables);
  out += ",\"schedule\":";
  AppendJSONString(out, job.schedule);
  out += ",\"incr_schedule\":";
  AppendJSONString(out, job.incr_schedule);
  out += ",\"compression\":";
  AppendJSONString(out, job.compression);
  out += ",\"compression_level\":";
  AppendJSONInt(out, job.compression_level);
  out += ",\"encrypt\":";
  AppendJSONBool(out, job.encrypt);
  out += ",\"threads\":";
  AppendJSONInt(out, job.threads);
  out += ",\"options\":";
  AppendJSON(out, job.options);
  out += ",\"retention\":";
  AppendJSON(out, job.retention);
  out += ",\"targets\":[";
  // Targets are written out in place, and these members must match to_json for JobTarget.
  for (size_t k = 0; k < job.targets.size(); ++k) {
    const JobTarget& t = job.targets[k];
    if (k > 0) out += ',';
    out += "{\"storage_id\":";
    AppendJSONInt(out, t.storage_id);
    out += ",\"storage_name\":";
    AppendJSONString(out, t.storage_name);
    out += ",\"storage_type\":";
    AppendJSONString(out, t.storage_type);
    out += ",\"retention\":";
    if (t.retention)
      AppendJSON(out, *t.retention);
    else
      out += "null";
    out += '}';
  }
  // The literal first closes the targets array, which is why this key starts with a bracket.
  out += "],\"enabled\":";
  AppendJSONBool(out, job.enabled);
  out += ",\"notify_success\":";
  AppendJSONBool(out, job.notify_success);
  out += ",\"notify_failure\":";
  AppendJSONBool(out, job.notify_failure);
  out += ",\"timeout_minutes\":";
  AppendJSONInt(out, job.timeout_minutes);
  out += ",\"created_at\":";
  AppendJSONTime(out, job.created_at);
  out += ",\"updated_at\":";
  AppendJSONTime(out, job.updated_at);
  out += ",\"has_passphrase\":";
  AppendJSONBool(out, job.has_passphrase);
  out += '}';
}

// has_passphrase is written by to_json but not read here, and neither is a passphrase, so both
// keep the values job had before the call. A caller that goes on to UpdateJob must have the
// passphrase in job already.
void from_json(const Json& j, Job& job) {
  ReadKey(j, "id", job.id);
  ReadKey(j, "uuid", job.uuid);
  ReadKey(j, "name", job.name);
  ReadKey(j, "server_id", job.server_id);
  ReadKey(j, "server_name", job.server_name);
  ReadKey(j, "method", job.method);
  ReadKey(j, "db_mode", job.db_mode);
  ReadKey(j, "databases", job.databases);
  ReadKey(j, "exclude_tables", job.exclude_tables);
  ReadKey(j, "schedule", job.schedule);
  ReadKey(j, "incr_schedule", job.incr_schedule);
  ReadKey(j, "compression", job.compression);
  ReadKey(j, "compression_level", job.compression_level);
  ReadKey(j, "encrypt", job.encrypt);
  ReadKey(j, "threads", job.threads);
  ReadKey(j, "options", job.options);
  ReadKey(j, "retention", job.retention);
  ReadKey(j, "targets", job.targets);
  ReadKey(j, "enabled", job.enabled);
  ReadKey(j, "notify_success", job.notify_success);
  ReadKey(j, "notify_failure", job.notify_failure);
  ReadKey(j, "timeout_minutes", job.timeout_minutes);
  ReadKey(j, "created_at", job.created_at);
  ReadKey(j, "updated_at", job.updated_at);
}

// ---- catalogue ----

namespace {

// ScanJob reads these columns by position, 0 for j.id up to 23 for j.updated_at, so a column added
// in the middle shifts the numbers after it. The left join keeps a job whose server row is
// missing, with an empty server name. The text ends after the join so that callers can append
// WHERE, ORDER BY or LIMIT, using the aliases j and s.
constexpr std::string_view kJobSelect =
    "SELECT j.id,j.uuid,j.name,j.server_id,COALESCE(s.name,''),j.method,j.db_mode,j.databases,"
    "j.exclude_tables,j.schedule,j.incr_schedule,j.compression,j.compression_level,j.encrypt,j.passphrase,"
    "j.threads,j.options,j.retention,j.enabled,j.notify_success,j.notify_failure,j.timeout_minutes,"
    "j.created_at,j.updated_at FROM jobs j LEFT JOIN servers s ON s.id=j.server_id";

// One row of kJobSelect; the passphrase column is left sealed for the caller to open.
Job ScanJob(const Stmt& st) {
  // The targets stay empty and has_passphrase stays false here; the caller fills both in after
  // opening the passphrase.
  Job j;
  j.id = st.Int(0);
  j.uuid = st.Text(1);
  j.name = st.Text(2);
  j.server_id = st.Int(3);
  j.server_name = st.Text(4);
  j.method = st.Text(5);
  j.db_mode = recs::ReadEnum<JobDBMode>(st, 6);
  FromJSON(st.Text(7), j.databases);
  FromJSON(st.Text(8), j.exclude_tables);
  j.schedule = st.Text(9);
  j.incr_schedule = st.Text(10);
  j.compression = st.Text(11);
  j.compression_level = static_cast<int>(st.Int(12));
  j.encrypt = st.Bool(13);
  j.passphrase = st.Text(14);
  j.threads = static_cast<int>(st.Int(15));
  j.options = JobOptions{};
  FromJSON(st.Text(16), j.options);
  j.retention = Retention{};
  FromJSON(st.Text(17), j.retention);
  j.enabled = st.Bool(18);
  j.notify_success = st.Bool(19);
  j.notify_failure = st.Bool(20);
  j.timeout_minutes = static_cast<int>(st.Int(21));
  j.created_at = st.Time(22);
  j.updated_at = st.Time(23);
  return j;
}

// Fills the targets of the given jobs (each starts empty), in their stored order. With only_job
// above 0 the query reads that job's rows alone.
Status LoadTargets(Conn& c, std::vector<Job*> jobs, int64_t only_job) {
  // Maps each job id to the caller's object, so that rows can be handed out in one pass. The
  // pointers must stay valid for the whole call. If an id were given twice, only the last object
  // would receive targets.
  std::unordered_map<int64_t, Job*> by_id;
  for (Job* j : jobs) {
    j->targets.clear();
    by_id[j->id] = j;
  }
  // Without jobs there is nothing to fill, so no query is run.
  if (by_id.empty()) return {};
  // The inner join supplies the storage's name and type, and it leaves out a target whose storage
  // row does not exist.
  std::string sql =
      "SELECT t.job_id,t.storage_id,st.name,st.type,t.retention FROM job_targets t "
      "JOIN storages st ON st.id=t.storage_id";
  if (only_job > 0) sql += " WHERE t.job_id=?";
  // Rows are appended as they arrive, so sorting by position is what gives each job its stored
  // target order.
  sql += " ORDER BY t.job_id,t.position";
  auto st = BRV_TRY(c.PrepareCached(sql));
  if (only_job > 0) st.Args(only_job);
  for (;;) {
    // A failed step returns its error from the function, while a false step means that the rows
    // are used up.
    if (!BRV_TRY(st.Step())) break;
    auto it = by_id.find(st.Int(0));
    // With only_job at 0 the query reads the targets of all jobs, so rows of jobs that the caller
    // did not pass are skipped.
    if (it == by_id.end()) continue;
    JobTarget t;
    t.storage_id = st.Int(1);
    t.storage_name = st.Text(2);
    t.storage_type = st.Text(3);
    std::string ret = st.Text(4);
    // SaveTargets stores an empty string for a target without its own rule. That text and "null"
    // both leave the rule absent, which differs from a present rule whose parts are all 0.
    if (!ret.empty() && ret != "null") {
      Retention r;
      FromJSON(ret, r);
      t.retention = r;
    }
    it->second->targets.push_back(std::move(t));
  }
  return {};
}

// Replaces the job's targets; runs inside the caller's transaction.
Status SaveTargets(Conn& c, int64_t job_id, const std::vector<JobTarget>& targets) {
  // Old rows go first, so removed targets disappear and reordered ones get new positions. Outside
  // a transaction, a failed insert would leave the job with part of its targets.
  auto del = BRV_TRY(c.Prepare("DELETE FROM job_targets WHERE job_id=?"));
  BRV_TRY(del.Args(job_id).Run());
  auto ins =
      BRV_TRY(c.Prepare("INSERT INTO job_targets(job_id,storage_id,retention,position) VALUES(?,?,?,?)"));
  // The position comes from the place in the vector: storages 5 and 3, in that order, are stored
  // at positions 0 and 1.
  int64_t pos = 0;
  for (const auto& t : targets) {
    // SQLite requires a statement that has been stepped to be reset before it takes new values,
    // and this one is reused for each target.
    BRV_TRY(ins.Reset());
    std::string ret = t.retention ? ToJSON(*t.retention) : std::string();
    BRV_TRY(ins.Args(job_id, t.storage_id, ret, pos).Run());
    ++pos;
  }
  return {};
}

}  // namespace

// Answers from the kept list when its version equals the one in the database; otherwise reads all
// jobs by name, opens their passphrases, loads the targets with one query and keeps a copy for the
// next call.
Result<std::vector<Job>> Store::ListJobs() {
  auto rd = BRV_TRY(Reading());
  Conn& c = rd.conn();
  // The count of changes to what the list shows, read before the list: the list kept under a count
  // is at least as new as the count, and any later change moves the count, so a kept list is never
  // older than what its count claims.
  int64_t version = 0;
  {
    auto st = BRV_TRY(c.PrepareCached("SELECT version FROM jobs_version WHERE id=1"));
    if (BRV_TRY(st.Step())) version = st.Int(0);
  }
  // Version 0 is also what remains when the jobs_version row is missing. The kept list is then
  // neither used nor replaced, since nothing would show that it had gone stale.
  if (version > 0) {
    std::lock_guard lk(job_list_->mu);
    // The test is for equality, so if a slower reader has stored a list under an older count, the
    // next call simply reads again. The returned copy is made while the mutex is held.
    if (job_list_->jobs && job_list_->version == version) return *job_list_->jobs;
  }
  std::vector<Job> jobs;
  {
    auto st = BRV_TRY(c.PrepareCached(std::string(kJobSelect) + " ORDER BY j.name"));
    for (;;) {
      if (!BRV_TRY(st.Step())) break;
      jobs.push_back(ScanJob(st));
    }
  }
  // Pointers into jobs are taken only now that the vector has stopped growing, because a push_back
  // could move the elements and leave them dangling.
  std::vector<Job*> ptrs;
  ptrs.reserve(jobs.size());
  for (auto& j : jobs) {
    j.passphrase = Dec(j.passphrase);
    j.has_passphrase = !j.passphrase.empty();
    ptrs.push_back(&j);
  }
  // Passing 0 loads the targets of the whole list with one query instead of one query per job.
  BRV_TRY(LoadTargets(c, std::move(ptrs), 0));
  if (version > 0) {
    // The list is copied before the mutex is taken, so other callers do not wait for the copying.
    auto kept = std::make_shared<const std::vector<Job>>(jobs);
    std::lock_guard lk(job_list_->mu);
    job_list_->version = version;
    job_list_->jobs = std::move(kept);
  }
  return jobs;
}

// Counts the matches first, then reads one slice of them. With 12 matches, limit 5 and offset 10
// give the last two jobs and a total of 12. The needle must already be in ASCII lower case, since
// only the names are lowered here.
Result<JobPage> Store::ListJobsPage(const std::string& needle, int64_t limit, int64_t offset) {
  auto rd = BRV_TRY(Reading());
  Conn& c = rd.conn();
  // lower() changes only ASCII letters, byte for byte as the search text was lowered; instr over
  // blobs finds bytes, as a search of the text does.
  constexpr std::string_view kMatch =
      " WHERE instr(CAST(lower(j.name) AS BLOB), CAST(?1 AS BLOB)) > 0"
      " OR instr(CAST(lower(COALESCE(s.name,'')) AS BLOB), CAST(?1 AS BLOB)) > 0";
  JobPage page;
  {
    // An empty needle matches all jobs, so the count can do without the join and the search.
    auto st = BRV_TRY(c.PrepareCached(needle.empty() ? std::string("SELECT COUNT(*) FROM jobs")
                                                     : "SELECT COUNT(*) FROM jobs j LEFT JOIN servers s ON "
                                                       "s.id=j.server_id" +
                                                           std::string(kMatch)));
    if (!needle.empty()) st.Args(needle);
    if (BRV_TRY(st.Step())) page.total = st.Int(0);
  }
  // A page past the end still reports the total. Stopping at a limit of 0 or less also matters
  // because SQLite takes a negative LIMIT as no limit at all.
  if (limit <= 0 || offset >= page.total) return page;
  {
    auto st = BRV_TRY(c.PrepareCached(std::string(kJobSelect) + (needle.empty() ? "" : std::string(kMatch)) +
                                      " ORDER BY j.name LIMIT ?2 OFFSET ?3"));
    // The numbered placeholders keep limit and offset at 2 and 3 even when the search clause, the
    // only user of ?1, is left out. The same three arguments therefore fit both forms.
    st.Args(needle, limit, offset);
    for (;;) {
      if (!BRV_TRY(st.Step())) break;
      page.items.push_back(ScanJob(st));
    }
  }
  for (auto& j : page.items) {
    j.passphrase = Dec(j.passphrase);
    j.has_passphrase = !j.passphrase.empty();
    // Each job on the page gets its own narrow query, so the targets of jobs outside the page are
    // not read.
    BRV_TRY(LoadTargets(c, {&j}, j.id));
  }
  return page;
}

Result<Job> Store::GetJob(int64_t id) {
  auto rd = BRV_TRY(Reading());
  Conn& c = rd.conn();
  Job job;
  {
    auto st = BRV_TRY(c.PrepareCached(std::string(kJobSelect) + " WHERE j.id=?"));
    st.Args(id);
    // No row means that the id is unknown, which callers see as ErrNotFound and not as an empty
    // Job.
    if (!BRV_TRY(st.Step())) return base::Fail(ErrNotFound());
    job = ScanJob(st);
  }
  job.passphrase = Dec(job.passphrase);
  job.has_passphrase = !job.passphrase.empty();
  BRV_TRY(LoadTargets(c, {&job}, job.id));
  return job;
}

// Sealing comes before the lock and the transaction, so a failure there leaves the database
// untouched.
Status Store::CreateJob(Job& job) {
  auto sealed = BRV_TRY(box_->Encrypt(job.passphrase));
  auto lk = conn_->Lock();
  int64_t now = Now();
  int64_t new_id = 0;
  BRV_TRY(conn_->Transaction([&]() -> Status {
    auto st = BRV_TRY(conn_->Prepare(
        "INSERT INTO jobs(uuid,name,server_id,method,db_mode,databases,exclude_tables,schedule,incr_schedule,"
        "compression,compression_level,encrypt,passphrase,threads,options,retention,enabled,notify_success,"
        "notify_failure,timeout_minutes,created_at,updated_at) "
        "VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)"));
    st.Args(job.uuid, job.name, job.server_id, job.method, ToString(job.db_mode), ToJSON(job.databases),
            ToJSON(job.exclude_tables), job.schedule, job.incr_schedule, job.compression,
            job.compression_level, job.encrypt, sealed, job.threads, ToJSON(job.options),
            ToJSON(job.retention), job.enabled, job.notify_success, job.notify_failure, job.timeout_minutes,
            now, now);
    BRV_TRY(st.Run());
    // The id has to be read before SaveTargets, whose own inserts into job_targets would replace
    // the last insert id.
    new_id = conn_->LastInsertId();
    return SaveTargets(*conn_, new_id, job.targets);
  }));
  // The caller's job is changed only after the transaction has succeeded, so a failed create
  // leaves its id and times as they were.
  job.id = new_id;
  job.created_at = job.updated_at = TimePoint(std::chrono::seconds(now));
  return {};
}

// Writes the whole row apart from uuid and created_at, and replaces all targets. The passphrase is
// sealed again from job, so a job passed with an empty one overwrites the stored one; start from a
// Job that was read from the store.
Status Store::UpdateJob(const Job& job) {
  auto sealed = BRV_TRY(box_->Encrypt(job.passphrase));
  auto lk = conn_->Lock();
  return conn_->Transaction([&]() -> Status {
    auto st = BRV_TRY(conn_->Prepare(
        "UPDATE jobs SET name=?,server_id=?,method=?,db_mode=?,databases=?,exclude_tables=?,schedule=?,"
        "incr_schedule=?,compression=?,compression_level=?,encrypt=?,passphrase=?,threads=?,options=?,"
        "retention=?,enabled=?,notify_success=?,notify_failure=?,timeout_minutes=?,updated_at=? WHERE id=?"));
    st.Args(job.name, job.server_id, job.method, ToString(job.db_mode), ToJSON(job.databases),
            ToJSON(job.exclude_tables), job.schedule, job.incr_schedule, job.compression,
            job.compression_level, job.encrypt, sealed, job.threads, ToJSON(job.options),
            ToJSON(job.retention), job.enabled, job.notify_success, job.notify_failure, job.timeout_minutes,
            Now(), job.id);
    BRV_TRY(st.Run());
    // Runs inside the same transaction as the UPDATE, so a failure here also takes back the
    // changed row.
    return SaveTargets(*conn_, job.id, job.targets);
  });
}

// Touches just the flag and updated_at, so a job can be switched without its passphrase or targets
// being read and written again.
Status Store::SetJobEnabled(int64_t id, bool enabled) {
  auto lk = conn_->Lock();
  auto st = BRV_TRY(conn_->Prepare("UPDATE jobs SET enabled=?, updated_at=? WHERE id=?"));
  return st.Args(enabled, Now(), id).Run();
}

Status Store::DeleteJob(int64_t id) {
  auto lk = conn_->Lock();
  auto st = BRV_TRY(conn_->Prepare("DELETE FROM jobs WHERE id=?"));
  return st.Args(id).Run();
}

}  // namespace brevane::store
