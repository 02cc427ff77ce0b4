// Restore drills and drill runs (tables drills and drill_runs).

#include <chrono>
#include <string>
#include <utility>

#include "internal/store/record_helpers.h"
#include "internal/store/store.h"

namespace brevane::store {

namespace {

using base::Result;
using base::Status;

using recs::kInterrupted;

// ReadDrill picks these columns by position, so a column added or moved here needs the same change
// there. The LEFT JOINs keep a drill whose job or server row cannot be found; COALESCE then turns
// the missing name into an empty text instead of NULL.
constexpr std::string_view kDrillSelect =
    "SELECT d.id,d.job_id,COALESCE(j.name,''),d.name,d.target_server_id,COALESCE(s.name,''),d.schedule,"
    "d.enabled,d.databases,d.assertions,d.options,d.notify_success,d.notify_failure,d.created_at,d.updated_"
    "at "
    "FROM drills d LEFT JOIN jobs j ON j.id=d.job_id LEFT JOIN servers s ON s.id=d.target_server_id";

// Reads the names stored in the row itself, with no joins, so a run still shows them after its
// drill or job is deleted. The column order is the contract with ReadDrillRun. The word trigger is
// quoted because it is an SQL keyword.
constexpr std::string_view kDrillRunSelect =
    "SELECT id,drill_id,drill_name,job_id,job_name,run_id,run_dir,target_server_id,target_server_name,status,"
    "\"trigger\",triggered_by,started_at,finished_at,restore_ms,check_ms,databases,checks,summary,error,"
    "leftover "
    "FROM drill_runs";

// Builds a drill from the current row of a kDrillSelect statement; the indexes follow that column
// list from 0 to 14.
Drill ReadDrill(const Stmt& st) {
  Drill d;
  d.id = st.Int(0);
  d.job_id = st.Int(1);
  d.job_name = st.Text(2);
  d.name = st.Text(3);
  d.target_server_id = st.Int(4);
  d.target_server_name = st.Text(5);
  d.schedule = st.Text(6);
  d.enabled = st.Bool(7);
  // A list column holding 'null' or damaged JSON leaves the list empty instead of failing the
  // read, so one bad row cannot block the whole listing.
  recs::Decode(st.Text(8), d.databases);
  recs::Decode(st.Text(9), d.assertions);
  FromJSON(st.Text(10), d.options);
  d.notify_success = st.Bool(11);
  d.notify_failure = st.Bool(12);
  d.created_at = st.Time(13);
  d.updated_at = st.Time(14);
  return d;
}

// Builds a run from the current row of a kDrillRunSelect statement, indexes 0 to 20. The four
// references to other tables and the finish time may be NULL and become empty optionals.
DrillRun ReadDrillRun(const Stmt& st) {
  DrillRun r;
  r.id = st.Int(0);
  r.drill_id = st.OptInt(1);
  r.drill_name = st.Text(2);
  r.job_id = st.OptInt(3);
  r.job_name = st.Text(4);
  r.run_id = st.OptInt(5);
  r.run_dir = st.Text(6);
  r.target_server_id = st.OptInt(7);
  r.target_server_name = st.Text(8);
  r.status = st.Text(9);
  r.trigger = st.Text(10);
  r.triggered_by = st.Text(11);
  r.started_at = st.Time(12);
  r.finished_at = st.OptTime(13);
  r.restore_ms = st.Int(14);
  r.check_ms = st.Int(15);
  recs::Decode(st.Text(16), r.databases);
  recs::Decode(st.Text(17), r.checks);
  r.summary = st.Text(18);
  r.error = st.Text(19);
  recs::Decode(st.Text(20), r.leftover);
  return r;
}

// Runs kDrillSelect followed by the given text, which must begin with a space and may hold
// conditions, an order or both. It needs exactly one placeholder when arg is set and none
// otherwise. The text becomes part of the SQL, so values belong in arg.
Result<std::vector<Drill>> QueryDrills(Conn& c, std::string_view where, std::optional<int64_t> arg) {
  std::string sql(kDrillSelect);
  sql += where;
  auto st = BRV_TRY(c.PrepareCached(sql));
  if (arg) st.Bind(1, *arg);
  std::vector<Drill> out;
  for (;;) {
    // False marks the end of the rows, while a failed step returns its error at once and drops the
    // rows gathered so far.
    bool row = BRV_TRY(st.Step());
    if (!row) break;
    out.push_back(ReadDrill(st));
  }
  return out;
}

// Answers one page and the total with two statements that share the same WHERE text and arguments.
// For drill_id 3 and run_id 7 the text is " WHERE drill_id=? AND run_id=?" with arguments 3 and 7,
// and the page query then binds its limit as parameter 3 and its offset as parameter 4.
Result<DrillRunPage> ListRunsLocked(Conn& c, const DrillRunFilter& f) {
  std::string where;
  std::vector<int64_t> args;
  auto add = [&](const char* cond, int64_t v) {
    if (v <= 0) return;
    where += where.empty() ? " WHERE " : " AND ";
    where += cond;
    // Arguments are kept in the order their placeholders were appended, since the binding below
    // goes by position alone.
    args.push_back(v);
  };
  add("drill_id=?", f.drill_id);
  add("job_id=?", f.job_id);
  add("run_id=?", f.run_id);

  DrillRunPage page;
  {
    // Counts before paging, so the total is the same for each page, even one whose offset lies
    // past the last match.
    auto st = BRV_TRY(c.PrepareCached("SELECT COUNT(*) FROM drill_runs" + where));
    // Statement parameters are numbered from 1, the vector from 0.
    for (size_t i = 0; i < args.size(); ++i) st.Bind(static_cast<int>(i + 1), args[i]);
    if (BRV_TRY(st.Step())) page.total = st.Int(0);
  }
  // A limit outside 1 to 500 falls back to 50 and is not cut to the nearest bound: 500 stays 500,
  // but 501 gives 50, as do 0 and -5.
  const int64_t size = recs::ClampLimit(f.limit, 500, 50);
  auto st =
      BRV_TRY(c.PrepareCached(std::string(kDrillRunSelect) + where + " ORDER BY id DESC LIMIT ? OFFSET ?"));
  // Counts on through the filter arguments so that limit and offset land right after them, however
  // many filters are set.
  int i = 0;
  for (int64_t v : args) st.Bind(++i, v);
  st.Bind(++i, size);
  st.Bind(++i, f.offset);
  for (;;) {
    bool row = BRV_TRY(st.Step());
    if (!row) break;
    page.items.push_back(ReadDrillRun(st));
  }
  return page;
}

}  // namespace

// ---- JSON ----

void to_json(Json& j, const DrillAssertion& a) {
  j = Json::object();
  j["name"] = a.name;
  j["database"] = a.database;
  j["sql"] = a.sql;
}
void from_json(const Json& j, DrillAssertion& a) {
  ReadKey(j, "name", a.name);
  ReadKey(j, "database", a.database);
  ReadKey(j, "sql", a.sql);
}

void to_json(Json& j, const DrillOptions& o) {
  j = Json::object();
  j["threads"] = o.threads;
  j["no_binlog"] = o.no_binlog;
  j["max_rto_minutes"] = o.max_rto_minutes;
  j["row_counts"] = o.row_counts;
}
void from_json(const Json& j, DrillOptions& o) {
  ReadKey(j, "threads", o.threads);
  ReadKey(j, "no_binlog", o.no_binlog);
  ReadKey(j, "max_rto_minutes", o.max_rto_minutes);
  ReadKey(j, "row_counts", o.row_counts);
}

// Writes the keys in a fixed order that the tests check. The two joined names are included for
// display, although CreateDrill and UpdateDrill do not store them.
void to_json(Json& j, const Drill& d) {
  j = Json::object();
  j["id"] = d.id;
  j["job_id"] = d.job_id;
  j["job_name"] = d.job_name;
  j["name"] = d.name;
  j["target_server_id"] = d.target_server_id;
  j["target_server_name"] = d.target_server_name;
  j["schedule"] = d.schedule;
  j["enabled"] = d.enabled;
  j["databases"] = d.databases;
  // Starts as an array because a default Json value is null: a drill without assertions must give
  // [] and not null.
  Json as = Json::array();
  for (const auto& a : d.assertions) as.push_back(a);
  j["assertions"] = std::move(as);
  j["options"] = d.options;
  j["notify_success"] = d.notify_success;
  j["notify_failure"] = d.notify_failure;
  j["created_at"] = TimeJson(d.created_at);
  j["updated_at"] = TimeJson(d.updated_at);
}
void from_json(const Json& j, Drill& d) {
  ReadKey(j, "id", d.id);
  ReadKey(j, "job_id", d.job_id);
  ReadKey(j, "job_name", d.job_name);
  ReadKey(j, "name", d.name);
  ReadKey(j, "target_server_id", d.target_server_id);
  ReadKey(j, "target_server_name", d.target_server_name);
  ReadKey(j, "schedule", d.schedule);
  ReadKey(j, "enabled", d.enabled);
  ReadKey(j, "databases", d.databases);
  ReadKey(j, "assertions", d.assertions);
  ReadKey(j, "options", d.options);
  ReadKey(j, "notify_success", d.notify_success);
  ReadKey(j, "notify_failure", d.notify_failure);
  ReadKey(j, "created_at", d.created_at);
  ReadKey(j, "updated_at", d.updated_at);
}

void to_json(Json& j, const DrillDB& d) {
  j = Json::object();
  j["name"] = d.name;
  j["temp"] = d.temp;
  j["tables"] = d.tables;
  j["rows"] = d.rows;
}
void from_json(const Json& j, DrillDB& d) {
  ReadKey(j, "name", d.name);
  ReadKey(j, "temp", d.temp);
  ReadKey(j, "tables", d.tables);
  ReadKey(j, "rows", d.rows);
}

void to_json(Json& j, const DrillTableRow& r) {
  j = Json::object();
  j["table"] = r.table;
  j["expected"] = r.expected;
  j["actual"] = r.actual;
}
void from_json(const Json& j, DrillTableRow& r) {
  ReadKey(j, "table", r.table);
  ReadKey(j, "expected", r.expected);
  ReadKey(j, "actual", r.actual);
}

// Writes kind, name and status in each case and the other keys only when they hold something. A
// passed restore check thus becomes {"kind":"restore","name":"Restore","status":"ok"}. The same
// form is stored in the checks column, where an absent key reads back as an empty field.
void to_json(Json& j, const DrillCheck& c) {
  j = Json::object();
  j["kind"] = c.kind;
  if (!c.database.empty()) j["database"] = c.database;
  j["name"] = c.name;
  j["status"] = c.status;
  if (!c.expected.empty()) j["expected"] = c.expected;
  if (!c.actual.empty()) j["actual"] = c.actual;
  if (!c.message.empty()) j["message"] = c.message;
  if (!c.tables.empty()) {
    Json ts = Json::array();
    for (const auto& t : c.tables) ts.push_back(t);
    j["tables"] = std::move(ts);
  }
}
void from_json(const Json& j, DrillCheck& c) {
  ReadKey(j, "kind", c.kind);
  ReadKey(j, "database", c.database);
  ReadKey(j, "name", c.name);
  ReadKey(j, "status", c.status);
  ReadKey(j, "expected", c.expected);
  ReadKey(j, "actual", c.actual);
  ReadKey(j, "message", c.message);
  ReadKey(j, "tables", c.tables);
}

// Turns a run into JSON for output; runs have no from_json counterpart. Absent ids and an absent
// finish time appear as null, so the full set of keys is present in each run.
void to_json(Json& j, const DrillRun& r) {
  j = Json::object();
  j["id"] = r.id;
  j["drill_id"] = recs::OptJson(r.drill_id);
  j["drill_name"] = r.drill_name;
  j["job_id"] = recs::OptJson(r.job_id);
  j["job_name"] = r.job_name;
  j["run_id"] = recs::OptJson(r.run_id);
  j["run_dir"] = r.run_dir;
  j["target_server_id"] = recs::OptJson(r.target_server_id);
  j["target_server_name"] = r.target_server_name;
  j["status"] = r.status;
  j["trigger"] = r.trigger;
  j["triggered_by"] = r.triggered_by;
  j["started_at"] = TimeJson(r.started_at);
  j["finished_at"] = TimeJson(r.finished_at);
  j["restore_ms"] = r.restore_ms;
  j["check_ms"] = r.check_ms;
  Json dbs = Json::array();
  for (const auto& d : r.databases) dbs.push_back(d);
  j["databases"] = std::move(dbs);
  Json checks = Json::array();
  for (const auto& c : r.checks) checks.push_back(c);
  j["checks"] = std::move(checks);
  j["summary"] = r.summary;
  j["error"] = r.error;
  j["leftover"] = r.leftover;
}

// ---- drills ----

base::Result<std::vector<Drill>> Store::ListDrills(int64_t job_id) {
  auto rd = BRV_TRY(Reading());
  Conn& c = rd.conn();
  // Drills whose job name is missing sort first, as their name counts as empty. The id settles
  // ties between drills of the same name, which keeps the order stable between calls.
  constexpr std::string_view kOrder = " ORDER BY COALESCE(j.name,''), d.name, d.id";
  // Only a positive job_id filters; 0 or less lists the drills of all jobs.
  if (job_id > 0) return QueryDrills(c, std::string(" WHERE d.job_id=?") + std::string(kOrder), job_id);
  return QueryDrills(c, kOrder, std::nullopt);
}

// Uses the list query with an id condition, so a single drill carries the same joined names as a
// listed one. No row becomes ErrNotFound.
base::Result<Drill> Store::GetDrill(int64_t id) {
  auto rd = BRV_TRY(Reading());
  Conn& c = rd.conn();
  auto drills = BRV_TRY(QueryDrills(c, " WHERE d.id=?", id));
  if (drills.empty()) return std::unexpected(ErrNotFound());
  return std::move(drills.front());
}

// Stores a new drill and fills in its id and both times. An unknown job or server is refused by
// the foreign keys as a conflict, and d is then left as it was.
base::Status Store::CreateDrill(Drill& d) {
  auto lk = conn_->Lock();
  // Taken once, so that both time columns and the values handed back in d agree to the second.
  const int64_t t = Now();
  auto st = BRV_TRY(conn_->Prepare(
      "INSERT INTO drills(job_id,name,target_server_id,schedule,enabled,databases,assertions,options,"
      "notify_success,notify_failure,created_at,updated_at) VALUES(?,?,?,?,?,?,?,?,?,?,?,?)"));
  st.Args(d.job_id, d.name, d.target_server_id, d.schedule, d.enabled, ToJSON(d.databases),
          ToJSON(d.assertions), ToJSON(d.options), d.notify_success, d.notify_failure, t, t);
  BRV_TRY(st.Run());
  // Must be read while the lock is still held, because a later insert on the same connection would
  // replace it.
  d.id = conn_->LastInsertId();
  d.created_at = d.updated_at = TimePoint(std::chrono::seconds(t));
  return {};
}

// Rewrites the editable columns and leaves created_at alone, whatever d holds. An id that matches
// no row changes nothing and still counts as success, so callers who need to know must look the
// drill up first.
base::Status Store::UpdateDrill(Drill& d) {
  auto lk = conn_->Lock();
  const int64_t t = Now();
  auto st =
      BRV_TRY(conn_->Prepare("UPDATE drills SET job_id=?, name=?, target_server_id=?, schedule=?, enabled=?, "
                             "databases=?, assertions=?, "
                             "options=?, notify_success=?, notify_failure=?, updated_at=? WHERE id=?"));
  st.Args(d.job_id, d.name, d.target_server_id, d.schedule, d.enabled, ToJSON(d.databases),
          ToJSON(d.assertions), ToJSON(d.options), d.notify_success, d.notify_failure, t, d.id);
  BRV_TRY(st.Run());
  d.updated_at = TimePoint(std::chrono::seconds(t));
  return {};
}

// Removes the definition only. Runs of the drill stay behind with their drill_id set to NULL and
// their copied drill_name intact.
base::Status Store::DeleteDrill(int64_t id) {
  auto lk = conn_->Lock();
  auto st = BRV_TRY(conn_->Prepare("DELETE FROM drills WHERE id=?"));
  st.Args(id);
  return st.Run();
}

// Has no way to report an error: a failed prepare or step also answers 0, the same as a server
// that no drill uses.
int64_t Store::DrillsUsingServer(int64_t server_id) {
  auto lk = conn_->Lock();
  auto st = conn_->Prepare("SELECT COUNT(*) FROM drills WHERE target_server_id=?");
  if (!st) return 0;
  st->Args(server_id);
  auto row = st->Step();
  if (!row || !*row) return 0;
  return st->Int(0);
}

// ---- drill runs ----

base::Status Store::CreateDrillRun(DrillRun& r) {
  auto lk = conn_->Lock();
  // A start time of zero means that the caller set none. The current time is written back into r,
  // so the caller sees the value that is stored.
  if (r.started_at.time_since_epoch().count() == 0) r.started_at = TimePoint(std::chrono::seconds(Now()));
  // The finish time, durations, summary and error are not part of the insert; they stay at the
  // column defaults until UpdateDrillRun writes them.
  auto st = BRV_TRY(conn_->Prepare(
      "INSERT INTO drill_runs(drill_id,drill_name,job_id,job_name,run_id,run_dir,target_server_id,"
      "target_server_name,status,\"trigger\",triggered_by,started_at,databases,checks,leftover) "
      "VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)"));
  // An id of 0 must become NULL here, since the foreign keys would look for a row with id 0 and
  // refuse the run.
  st.Args(recs::IdOrNull(r.drill_id), r.drill_name, recs::IdOrNull(r.job_id), r.job_name,
          recs::IdOrNull(r.run_id), r.run_dir, recs::IdOrNull(r.target_server_id), r.target_server_name,
          r.status, r.trigger, r.triggered_by, r.started_at, ToJSON(r.databases), ToJSON(r.checks),
          ToJSON(r.leftover));
  BRV_TRY(st.Run());
  r.id = conn_->LastInsertId();
  return {};
}

// Writes the progress and outcome of a run. The names, ids, trigger and start time are fixed at
// insert, so changes to them in r are ignored. The lists are replaced whole, which means r has to
// carry the complete lists each time.
base::Status Store::UpdateDrillRun(const DrillRun& r) {
  auto lk = conn_->Lock();
  auto st =
      BRV_TRY(conn_->Prepare("UPDATE drill_runs SET status=?, finished_at=?, restore_ms=?, check_ms=?, "
                             "databases=?, checks=?, summary=?, "
                             "error=?, leftover=? WHERE id=?"));
  st.Args(r.status, r.finished_at, r.restore_ms, r.check_ms, ToJSON(r.databases), ToJSON(r.checks), r.summary,
          r.error, ToJSON(r.leftover), r.id);
  return st.Run();
}

// Replaces the list without touching the rest of the row. An empty list is stored as [], which
// takes a finished run out of InterruptedDrills and opens it to PurgeDrillRuns.
base::Status Store::SetDrillLeftover(int64_t drill_run_id, const std::vector<std::string>& names) {
  auto lk = conn_->Lock();
  auto st = BRV_TRY(conn_->Prepare("UPDATE drill_runs SET leftover=? WHERE id=?"));
  return st.Args(ToJSON(names), drill_run_id).Run();
}

base::Result<DrillRun> Store::GetDrillRun(int64_t id) {
  auto rd = BRV_TRY(Reading());
  Conn& c = rd.conn();
  auto st = BRV_TRY(c.PrepareCached(std::string(kDrillRunSelect) + " WHERE id=?"));
  st.Args(id);
  if (!BRV_TRY(st.Step())) return std::unexpected(ErrNotFound());
  return ReadDrillRun(st);
}

base::Result<DrillRunPage> Store::ListDrillRuns(const DrillRunFilter& f) {
  auto rd = BRV_TRY(Reading());
  Conn& c = rd.conn();
  return ListRunsLocked(c, f);
}

// The newest run is the one with the highest id, not the latest start time. A failed read gives no
// value either, just like a drill that has never run.
std::optional<DrillRun> Store::LastDrillRun(int64_t drill_id) {
  // Without a drill there is no run of it (an unfiltered list would answer another drill's run).
  if (drill_id <= 0) return std::nullopt;
  auto rd = Reading();
  if (!rd) return std::nullopt;
  Conn& c = rd->conn();
  DrillRunFilter f;
  f.drill_id = drill_id;
  f.limit = 1;
  auto page = ListRunsLocked(c, f);
  if (!page || page->items.empty()) return std::nullopt;
  return std::move(page->items.front());
}

// Returns the runs that need attention after a restart, then marks the running ones as failed. The
// read has to come first: the update removes the status it selects by, and callers see the rows as
// they stood before it. One lock covers both steps.
std::vector<DrillRun> Store::InterruptedDrills() {
  auto lk = conn_->Lock();
  std::vector<DrillRun> out;
  {
    auto st =
        conn_->Prepare(std::string(kDrillRunSelect) + " WHERE status='running' OR leftover NOT IN ('','[]')");
    // On a read failure the function leaves before the update, so the running rows keep their
    // status and a later call can still find them.
    if (!st) return {};
    for (;;) {
      auto row = st->Step();
      if (!row) return {};
      if (!*row) break;
      out.push_back(ReadDrillRun(*st));
    }
  }
  // Touches only running rows; a passed run that merely has leftovers keeps its status, error and
  // finish time.
  auto up =
      conn_->Prepare("UPDATE drill_runs SET status='failed', error=?, finished_at=? WHERE status='running'");
  if (up) {
    up->Args(kInterrupted, Now());
    (void)up->Run();
  }
  return out;
}

// Collects the ids first and deletes afterwards, so the table does not change beneath the open
// SELECT.
base::Result<std::vector<int64_t>> Store::PurgeDrillRuns(TimePoint before) {
  auto lk = conn_->Lock();
  std::vector<int64_t> ids;
  {
    // The limit is exclusive: with a cutoff of 100000 a run started at 99999 goes and one started
    // at 100000 stays. Runs with leftovers are kept whatever their age, since their row is the
    // record of databases still to be dropped.
    auto st = BRV_TRY(conn_->Prepare(
        "SELECT id FROM drill_runs WHERE status<>'running' AND started_at < ? AND leftover IN ('','[]')"));
    st.Args(before);
    for (;;) {
      bool row = BRV_TRY(st.Step());
      if (!row) break;
      ids.push_back(st.Int(0));
    }
  }
  for (int64_t id : ids) {
    auto del = conn_->Prepare("DELETE FROM drill_runs WHERE id=?");
    if (!del) continue;
    del->Args(id);
    (void)del->Run();
  }
  return ids;
}

}  // namespace brevane::store
