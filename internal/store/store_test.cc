/*
 * Checks the SQLite catalogue store against real files in temporary folders: the schema and its
 * migrations, foreign key effects, settings entries, the audit log, snapshots, and the sealing of
 * secrets under a master key. Tests open a Store through MustOpen, reach its private connection
 * through StoreTestAccess, and then compare what the store's methods report with what plain SQL on
 * that connection shows. Where a file must be prepared at an old version or inspected after a
 * refused open, RawConn opens it without running migrations. WantSchema is shared by the new-file
 * and the old-file tests, so both paths must end in the same tables. The expected version 23 is
 * written out in several tests and has to move together with the schema.
 */
#include "internal/store/store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "internal/secret/secret.h"
#include "internal/store/migrate.h"
#include "internal/store/values_fixture_test.h"
#include "tests/testutil.h"

namespace brevane::store {

// Forwards to private members of Store, so tests can run SQL on the very connection the store uses
// and call its sealing helpers directly. The reference from conn points into the Store, so a test
// that closes or reopens a store has to fetch it again.
struct StoreTestAccess {
  static Conn& conn(Store& s) { return *s.conn_; }
  static std::string Enc(const Store& s, std::string_view p) { return s.Enc(p); }
  // Dec and DecMap have no way to report an error: a value that cannot be opened comes back as an
  // empty string or an empty map. SealingHelpers pins this down case by case.
  static std::string Dec(const Store& s, std::string_view t) { return s.Dec(t); }
  static base::Result<std::string> EncMap(const Store& s, const StringMap& m) { return s.EncMap(m); }
  static StringMap DecMap(const Store& s, std::string_view t) { return s.DecMap(t); }
};

namespace {

using testutil::ReadFile;
using testutil::TempDir;
using testutil::WriteFile;

// The master key tests compare the whole message with this text, so a change of wording in the
// store has to be made here too.
const std::string kWrongKey =
    "the master key (DATA_DIR/master.key or BREVANE_MASTER_KEY) does not match this database: its passwords "
    "and passphrases cannot be decrypted. Put back the master.key that belongs to this database (it was "
    "created next to brevane.db on its first start), then start Brevane again";

using testvals::KeyBox;

// Returns null when the open fails, so callers follow it with ASSERT_TRUE before using the
// pointer. The default box is made anew from the same number at each call, which is why a file
// closed and reopened with the default still has its matching key.
std::unique_ptr<Store> MustOpen(const std::filesystem::path& p,
                                std::shared_ptr<const secret::Box> box = KeyBox(1)) {
  // Expectations are used here instead of assertions because ASSERT macros contain a plain return
  // and compile only in functions that return void. The message after << is evaluated only on
  // failure, so error() is not called on a result that holds a value.
  auto s = Store::Open(p.string(), std::move(box));
  EXPECT_TRUE(s.has_value()) << s.error().Message();
  return s ? std::move(*s) : nullptr;
}

// Runs SQL on a connection and fails the test on error.
void Exec(Conn& c, const std::string& sql) {
  // The text may hold several statements separated by semicolons, as the fixtures rely on. A
  // failed ASSERT leaves this helper but not the test that called it, so the caller carries on
  // with the statements after the call.
  auto st = c.Exec(sql);
  ASSERT_TRUE(st.has_value()) << sql << ": " << st.error().Message();
}

int64_t QueryInt(Conn& c, const std::string& sql) {
  auto st = c.Prepare(sql);
  EXPECT_TRUE(st.has_value()) << sql << ": " << st.error().Message();
  if (!st) return -1;
  auto row = st->Step();
  EXPECT_TRUE(row.has_value() && *row) << sql;
  return (row && *row) ? st->Int(0) : -1;
}

// Unlike QueryInt, a missing row is a normal answer here. The bracketed markers keep a failed
// query, no row, NULL and the empty text apart, so a test can expect "<no row>" or tell '' from
// NULL.
std::string QueryText(Conn& c, const std::string& sql) {
  auto st = c.Prepare(sql);
  EXPECT_TRUE(st.has_value()) << sql;
  if (!st) return "<error>";
  auto row = st->Step();
  // An error while stepping gives the same marker as an empty result.
  if (!row || !*row) return "<no row>";
  return st->IsNull(0) ? "<null>" : st->Text(0);
}

// Collects the first column of each row in the order the query gives, so callers that compare with
// a fixed list need an ORDER BY.
std::vector<std::string> QueryTexts(Conn& c, const std::string& sql) {
  std::vector<std::string> out;
  auto st = c.Prepare(sql);
  EXPECT_TRUE(st.has_value()) << sql;
  if (!st) return out;
  for (;;) {
    auto row = st->Step();
    EXPECT_TRUE(row.has_value());
    // After a step error the rows read so far are still returned; the expectation above has
    // already failed the test.
    if (!row || !*row) break;
    out.push_back(st->Text(0));
  }
  return out;
}

// "name type notnull default pk" for every column, as PRAGMA table_info reports it.
std::vector<std::string> Columns(Conn& c, const std::string& table) {
  std::vector<std::string> out;
  auto st = c.Prepare("PRAGMA table_info(" + table + ")");
  EXPECT_TRUE(st.has_value());
  for (;;) {
    auto row = st->Step();
    if (!row || !*row) break;
    // The space after the name is added even when the type is empty. That is why the columns of
    // the search tables read "username " with a trailing space and "segid  NN PK" with two spaces
    // in WantSchema.
    std::string col = st->Text(1) + " " + st->Text(2);
    if (st->Int(3)) col += " NN";
    // The default is reported as SQL text, quotes included: a column declared TEXT NOT NULL
    // DEFAULT '' becomes "email TEXT NN =''", and a default of 0 becomes " =0".
    if (!st->IsNull(4)) col += " =" + st->Text(4);
    // The pk field is the column's place in the primary key, counted from 1, or 0 outside it. Both
    // columns of job_targets therefore get PK, with values 1 and 2.
    if (st->Int(5)) col += " PK";
    out.push_back(col);
  }
  return out;
}

// Opens the file without going through Store::Open, so no migration runs. Tests use it to build a
// file at a chosen version and to see what a refused open left behind.
std::unique_ptr<Conn> RawConn(const std::filesystem::path& p) {
  auto c = Conn::Open(p.string());
  EXPECT_TRUE(c.has_value());
  return c ? std::move(*c) : nullptr;
}

// ---------------------------------------------------------------------------------------------
// Schema

// The full schema, table by table in creation order, with every column as table_info shows it.
const std::vector<std::pair<std::string, std::vector<std::string>>>& WantSchema() {
  // Built once on the first call and shared by reference afterwards. The order of the tables is
  // part of the check, and so is the order of the columns: ALTER TABLE adds a column at the end,
  // so one that a migration adds to an existing table belongs last in its list.
  static const std::vector<std::pair<std::string, std::vector<std::string>>> schema = {
      {"users",
       {"id INTEGER PK", "username TEXT NN", "email TEXT NN =''", "password_hash TEXT NN",
        "role TEXT NN ='viewer'", "totp_secret TEXT NN =''", "totp_enabled INTEGER NN =0",
        "disabled INTEGER NN =0", "created_at INTEGER NN", "updated_at INTEGER NN", "last_login_at INTEGER",
        "sso_subject TEXT NN =''"}},
      {"sessions",
       {"id TEXT PK", "user_id INTEGER NN", "csrf TEXT NN", "ip TEXT NN =''", "user_agent TEXT NN =''",
        "created_at INTEGER NN", "last_seen_at INTEGER NN", "expires_at INTEGER NN"}},
      {"api_tokens",
       {"id INTEGER PK", "user_id INTEGER NN", "name TEXT NN", "prefix TEXT NN", "token_hash TEXT NN",
        "created_at INTEGER NN", "last_used_at INTEGER", "expires_at INTEGER", "access TEXT NN ='full'"}},
      {"servers",
       {"id INTEGER PK",
        "name TEXT NN",
        "host TEXT NN =''",
        "port INTEGER NN =3306",
        "socket TEXT NN =''",
        "username TEXT NN =''",
        "password TEXT NN =''",
        "tls_mode TEXT NN =''",
        "ca_cert TEXT NN =''",
        "flavor TEXT NN ='auto'",
        "version TEXT NN =''",
        "datadir TEXT NN =''",
        "service_name TEXT NN =''",
        "os_user TEXT NN =''",
        "notes TEXT NN =''",
        "created_at INTEGER NN",
        "updated_at INTEGER NN",
        "restore_username TEXT NN =''",
        "restore_password TEXT NN =''",
        "agent_id INTEGER",
        "wg_peer_id INTEGER",
        "engine TEXT NN ='mysql'",
        "backup_dir TEXT NN =''",
        "backup_dir_local TEXT NN =''"}},
      {"storages",
       {"id INTEGER PK", "name TEXT NN", "type TEXT NN", "config TEXT NN =''", "created_at INTEGER NN",
        "updated_at INTEGER NN", "last_test_at INTEGER", "last_test_ok INTEGER",
        "last_test_msg TEXT NN =''"}},
      {"jobs",
       {"id INTEGER PK",
        "uuid TEXT NN",
        "name TEXT NN",
        "server_id INTEGER NN",
        "method TEXT NN",
        "db_mode TEXT NN ='all'",
        "databases TEXT NN ='[]'",
        "exclude_tables TEXT NN ='[]'",
        "schedule TEXT NN =''",
        "incr_schedule TEXT NN =''",
        "compression TEXT NN ='zstd'",
        "compression_level INTEGER NN =0",
        "encrypt INTEGER NN =0",
        "passphrase TEXT NN =''",
        "threads INTEGER NN =4",
        "options TEXT NN ='{}'",
        "retention TEXT NN ='{}'",
        "enabled INTEGER NN =1",
        "notify_success INTEGER NN =0",
        "notify_failure INTEGER NN =1",
        "timeout_minutes INTEGER NN =0",
        "created_at INTEGER NN",
        "updated_at INTEGER NN"}},
      {"job_targets",
       {"job_id INTEGER NN PK", "storage_id INTEGER NN PK", "retention TEXT NN =''",
        "position INTEGER NN =0"}},
      {"runs",
       {"id INTEGER PK",
        "uuid TEXT NN",
        "job_id INTEGER",
        "job_name TEXT NN =''",
        "job_uuid TEXT NN =''",
        "job_slug TEXT NN =''",
        "server_id INTEGER",
        "server_name TEXT NN =''",
        "method TEXT NN",
        "type TEXT NN ='full'",
        "parent_id INTEGER",
        "base_id INTEGER",
        "parent_uuid TEXT NN =''",
        "base_uuid TEXT NN =''",
        "status TEXT NN",
        "trigger TEXT NN =''",
        "triggered_by TEXT NN =''",
        "started_at INTEGER NN",
        "finished_at INTEGER",
        "size_bytes INTEGER NN =0",
        "raw_bytes INTEGER NN =0",
        "files TEXT NN ='[]'",
        "databases TEXT NN ='[]'",
        "meta TEXT NN ='{}'",
        "error TEXT NN =''",
        "compression TEXT NN =''",
        "encrypted INTEGER NN =0",
        "passphrase TEXT NN =''",
        "dir_name TEXT NN =''",
        "verify_status TEXT NN =''",
        "verified_at INTEGER",
        "verify_msg TEXT NN =''",
        "table_stats TEXT NN =''",
        "drill_status TEXT NN =''",
        "drilled_at INTEGER",
        "drill_msg TEXT NN =''"}},
      {"run_locations",
       {"id INTEGER PK", "run_id INTEGER NN", "storage_id INTEGER", "storage_name TEXT NN =''",
        "storage_type TEXT NN =''", "path TEXT NN", "status TEXT NN", "error TEXT NN =''",
        "size_bytes INTEGER NN =0", "created_at INTEGER NN", "updated_at INTEGER NN"}},
      {"restores",
       {"id INTEGER PK", "run_id INTEGER", "run_uuid TEXT NN =''", "job_name TEXT NN =''", "kind TEXT NN =''",
        "target_server_id INTEGER", "target_server_name TEXT NN =''", "options TEXT NN ='{}'",
        "status TEXT NN", "started_at INTEGER NN", "finished_at INTEGER", "error TEXT NN =''",
        "user_id INTEGER", "username TEXT NN =''"}},
      {"notify_channels",
       {"id INTEGER PK", "name TEXT NN", "type TEXT NN", "config TEXT NN =''", "enabled INTEGER NN =1",
        "on_success INTEGER NN =1", "on_failure INTEGER NN =1", "created_at INTEGER NN",
        "updated_at INTEGER NN"}},
      {"settings", {"key TEXT PK", "value TEXT NN"}},
      {"audit_log",
       {"id INTEGER PK", "ts INTEGER NN", "user_id INTEGER", "username TEXT NN =''", "action TEXT NN",
        "target TEXT NN =''", "details TEXT NN =''", "ip TEXT NN =''"}},
      {"binlog_files", {"id INTEGER PK",           "job_id INTEGER",           "job_uuid TEXT NN =''",
                        "job_name TEXT NN =''",    "server_id INTEGER",        "server_name TEXT NN =''",
                        "file_name TEXT NN",       "seq INTEGER NN =0",        "first_ts INTEGER NN =0",
                        "last_ts INTEGER NN =0",   "size_bytes INTEGER NN =0", "stored_bytes INTEGER NN =0",
                        "sha256 TEXT NN =''",      "raw_sha256 TEXT NN =''",   "compression TEXT NN =''",
                        "encrypted INTEGER NN =0", "passphrase TEXT NN =''",   "path TEXT NN",
                        "created_at INTEGER NN",   "meta TEXT NN =''"}},
      {"binlog_locations",
       {"id INTEGER PK", "binlog_id INTEGER NN", "storage_id INTEGER", "storage_name TEXT NN =''",
        "storage_type TEXT NN =''", "status TEXT NN", "error TEXT NN =''", "updated_at INTEGER NN"}},
      {"agents",
       {"id INTEGER PK", "name TEXT NN", "key_hash TEXT NN", "key_prefix TEXT NN =''",
        "created_at INTEGER NN", "updated_at INTEGER NN", "last_seen_at INTEGER", "last_ip TEXT NN =''",
        "version TEXT NN =''", "hostname TEXT NN =''", "os TEXT NN =''", "auto_update TEXT NN =''",
        "update_result TEXT NN =''"}},
      {"wg_peers",
       {"id INTEGER PK", "name TEXT NN", "public_key TEXT NN", "preshared_key TEXT NN =''", "address TEXT NN",
        "networks TEXT NN ='[]'", "endpoint TEXT NN =''", "created_at INTEGER NN", "updated_at INTEGER NN"}},
      {"drills",
       {"id INTEGER PK", "job_id INTEGER NN", "name TEXT NN =''", "target_server_id INTEGER NN",
        "schedule TEXT NN =''", "enabled INTEGER NN =1", "databases TEXT NN ='[]'",
        "assertions TEXT NN ='[]'", "options TEXT NN ='{}'", "notify_success INTEGER NN =0",
        "notify_failure INTEGER NN =1", "created_at INTEGER NN", "updated_at INTEGER NN"}},
      {"drill_runs", {"id INTEGER PK",          "drill_id INTEGER",         "drill_name TEXT NN =''",
                      "job_id INTEGER",         "job_name TEXT NN =''",     "run_id INTEGER",
                      "run_dir TEXT NN =''",    "target_server_id INTEGER", "target_server_name TEXT NN =''",
                      "status TEXT NN",         "trigger TEXT NN =''",      "triggered_by TEXT NN =''",
                      "started_at INTEGER NN",  "finished_at INTEGER",      "restore_ms INTEGER NN =0",
                      "check_ms INTEGER NN =0", "databases TEXT NN ='[]'",  "checks TEXT NN ='[]'",
                      "summary TEXT NN =''",    "error TEXT NN =''",        "leftover TEXT NN ='[]'"}},
      {"run_buckets",
       {"bucket INTEGER NN PK", "status TEXT NN PK", "type TEXT NN PK", "method TEXT NN PK",
        "runs INTEGER NN =0", "bytes INTEGER NN =0"}},
      {"run_totals",
       {"status TEXT NN PK", "type TEXT NN PK", "method TEXT NN PK", "runs INTEGER NN =0",
        "stored_bytes INTEGER NN =0"}},
      {"storage_copy_counts", {"storage_id INTEGER PK", "copies INTEGER NN =0", "bytes INTEGER NN =0"}},
      {"storage_run_buckets", {"storage_id INTEGER NN PK", "bucket INTEGER NN PK", "runs INTEGER NN =0"}},
      {"storage_kind_buckets",
       {"storage_id INTEGER NN PK", "bucket INTEGER NN PK", "status TEXT NN PK", "type TEXT NN PK",
        "method TEXT NN PK", "runs INTEGER NN =0"}},
      // The audit search's trigram index over audit_log and the tables SQLite keeps it in.
      {"audit_search", {"username ", "action ", "target ", "details "}},
      {"audit_search_data", {"id INTEGER PK", "block BLOB"}},
      {"audit_search_idx", {"segid  NN PK", "term  NN PK", "pgno "}},
      {"audit_search_docsize", {"id INTEGER PK", "sz BLOB"}},
      {"audit_search_config", {"k  NN PK", "v "}},
      {"audit_count", {"id INTEGER PK", "entries INTEGER NN =0"}},
      // The run list search's trigram index over the runs' uuids and folders, without the sizes of
      // its columns.
      {"run_search", {"uuid ", "dir_name "}},
      {"run_search_data", {"id INTEGER PK", "block BLOB"}},
      {"run_search_idx", {"segid  NN PK", "term  NN PK", "pgno "}},
      {"run_search_config", {"k  NN PK", "v "}},
      // How many runs hold each pair of job and server names, per job, for the search by names.
      {"run_names",
       {"job INTEGER NN PK", "job_name TEXT NN PK", "server_name TEXT NN PK", "runs INTEGER NN"}},
      // Each job's newest runs of each kind, kept by triggers.
      {"job_newest",
       {"job_id INTEGER PK", "started_id INTEGER", "finished_id INTEGER", "good_id INTEGER",
        "good_full_id INTEGER", "good_incremental_id INTEGER", "good_differential_id INTEGER",
        "verified_id INTEGER"}},
      // The count of changes to what the job list shows.
      {"jobs_version", {"id INTEGER PK", "version INTEGER NN"}},
      // The changes of what the run search reads and of the runs' places in the list.
      {"run_search_log",
       {"seq INTEGER PK", "sign INTEGER NN", "run_id INTEGER NN", "started_at INTEGER", "uuid TEXT",
        "dir_name TEXT", "job_name TEXT", "server_name TEXT"}},
  };
  return schema;
}

// Compares a freshly created file with the expected schema piece by piece: tables, columns,
// indexes, triggers, the view, index columns, foreign keys and connection settings. The lists are
// exact, so an extra object fails the test just as a missing one does.
TEST(StoreSchemaTest, NewFileGetsTheWholeSchema) {
  TempDir dir;
  auto s = MustOpen(dir / "brevane.db");
  ASSERT_TRUE(s);
  Conn& c = StoreTestAccess::conn(*s);

  EXPECT_EQ(QueryInt(c, "PRAGMA user_version"), 23);
  std::vector<std::string> want_tables;
  // Only the names are taken here; the columns are compared table by table further down, so that a
  // difference names the table it is in.
  for (const auto& [t, cols] : WantSchema()) want_tables.push_back(t);
  // Rowid order in sqlite_master follows creation here, which ties the list to the order in which
  // migrations create things. Names beginning with sqlite_ belong to SQLite itself, such as
  // sqlite_sequence. The virtual search tables and the tables behind them do have type 'table' and
  // are listed.
  EXPECT_EQ(QueryTexts(c,
                       "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%' "
                       "ORDER BY rowid"),
            want_tables);
  // Guards the expected list itself: a table added to the schema needs both an entry in WantSchema
  // and a new count here.
  ASSERT_EQ(want_tables.size(), 38u);
  for (const auto& [t, cols] : WantSchema()) EXPECT_EQ(Columns(c, t), cols) << t;

  // The name filter also drops the sqlite_autoindex entries that SQLite makes for primary keys and
  // UNIQUE constraints, leaving the indexes that the migrations create by name.
  EXPECT_EQ(QueryTexts(c,
                       "SELECT name || ' ' || tbl_name FROM sqlite_master WHERE type='index' AND "
                       "name NOT LIKE 'sqlite_%' ORDER BY rowid"),
            (std::vector<std::string>{"sessions_user sessions",
                                      "runs_job runs",
                                      "runs_started runs",
                                      "run_locations_run run_locations",
                                      "audit_ts audit_log",
                                      "binlog_files_job binlog_files",
                                      "binlog_locations_file binlog_locations",
                                      "drills_job drills",
                                      "drill_runs_drill drill_runs",
                                      "drill_runs_run drill_runs",
                                      "users_sso users",
                                      "runs_parent runs",
                                      "restores_run restores",
                                      "runs_base runs",
                                      "runs_good runs",
                                      "runs_verified runs",
                                      "runs_list runs",
                                      "runs_status runs",
                                      "runs_finished runs",
                                      "run_locations_ok run_locations",
                                      "runs_day runs",
                                      "runs_server runs",
                                      "run_locations_storage run_locations",
                                      "drill_runs_job drill_runs"}));
  // The triggers that keep the rollups of runs, the audit's and the run list's search indexes, the
  // run list's counts of names and the jobs' newest runs.
  EXPECT_EQ(
      QueryTexts(c, "SELECT name || ' ' || tbl_name FROM sqlite_master WHERE type='trigger' ORDER BY rowid"),
      (std::vector<std::string>{"runs_rollup_insert runs",
                                "runs_rollup_delete runs",
                                "runs_rollup_update runs",
                                "run_locations_rollup_insert run_locations",
                                "run_locations_rollup_delete run_locations",
                                "run_locations_rollup_update run_locations",
                                "storages_count_insert storages",
                                "runs_count_delete runs",
                                "runs_count_status runs",
                                "run_locations_count_insert run_locations",
                                "run_locations_count_delete run_locations",
                                "run_locations_count_update run_locations",
                                "storages_count_delete storages",
                                "run_locations_storage_insert run_locations",
                                "run_locations_storage_delete run_locations",
                                "run_locations_storage_update run_locations",
                                "runs_storage_delete runs",
                                "runs_storage_started runs",
                                "run_locations_kind_insert run_locations",
                                "run_locations_kind_delete run_locations",
                                "run_locations_kind_update run_locations",
                                "runs_kind_delete runs",
                                "runs_kind_update runs",
                                "audit_log_search_insert audit_log",
                                "audit_log_search_delete audit_log",
                                "audit_log_search_update audit_log",
                                "audit_log_count_insert audit_log",
                                "audit_log_count_delete audit_log",
                                "runs_search_insert runs",
                                "runs_search_delete runs",
                                "runs_search_update runs",
                                "runs_names_insert runs",
                                "runs_names_delete runs",
                                "runs_names_update runs",
                                "job_newest_refresh_row job_newest_refresh",
                                "job_newest_run_insert runs",
                                "job_newest_run_delete runs",
                                "job_newest_run_update runs",
                                "job_newest_job_insert jobs",
                                "job_newest_job_delete jobs",
                                "job_newest_job_update jobs",
                                "jobs_version_jobs_insert jobs",
                                "jobs_version_jobs_update jobs",
                                "jobs_version_jobs_delete jobs",
                                "jobs_version_job_targets_insert job_targets",
                                "jobs_version_job_targets_update job_targets",
                                "jobs_version_job_targets_delete job_targets",
                                "jobs_version_servers_insert servers",
                                "jobs_version_servers_update servers",
                                "jobs_version_servers_delete servers",
                                "jobs_version_storages_insert storages",
                                "jobs_version_storages_update storages",
                                "jobs_version_storages_delete storages",
                                "run_search_log_insert runs",
                                "run_search_log_delete runs",
                                "run_search_log_update runs",
                                "run_search_log_names_insert run_names",
                                "run_search_log_names_delete run_names",
                                "run_search_log_trim run_search_log"}));
  // The view whose inserts make a job's row of job_newest anew.
  EXPECT_EQ(QueryTexts(c, "SELECT name FROM sqlite_master WHERE type='view' ORDER BY rowid"),
            (std::vector<std::string>{"job_newest_refresh"}));
  // Index columns and the partial index's condition.
  auto index_cols = [&](const std::string& idx) {
    // The order of columns in an index decides which lookups it can serve, so the list is read by
    // seqno. An index that does not exist gives an empty list and fails the comparison.
    return QueryTexts(c, "SELECT name FROM pragma_index_info('" + idx + "') ORDER BY seqno");
  };
  EXPECT_EQ(index_cols("runs_job"), (std::vector<std::string>{"job_id", "started_at"}));
  EXPECT_EQ(index_cols("binlog_files_job"), (std::vector<std::string>{"job_uuid", "id"}));
  EXPECT_EQ(index_cols("drill_runs_run"), (std::vector<std::string>{"run_id", "id"}));
  EXPECT_EQ(index_cols("runs_good"), (std::vector<std::string>{"job_id", "method", "type", "started_at"}));
  EXPECT_EQ(index_cols("runs_verified"), (std::vector<std::string>{"job_id", "verified_at"}));
  EXPECT_EQ(index_cols("runs_list"),
            (std::vector<std::string>{"started_at", "id", "status", "job_id", "method"}));
  EXPECT_EQ(index_cols("runs_status"), (std::vector<std::string>{"status", "started_at"}));
  EXPECT_EQ(index_cols("runs_finished"), (std::vector<std::string>{"status", "finished_at"}));
  EXPECT_EQ(index_cols("run_locations_ok"), (std::vector<std::string>{"status", "run_id", "size_bytes"}));
  EXPECT_EQ(index_cols("runs_day"), (std::vector<std::string>{"started_at", "status", "size_bytes"}));
  EXPECT_EQ(index_cols("runs_server"), (std::vector<std::string>{"server_id", "started_at"}));
  EXPECT_EQ(index_cols("run_locations_storage"), (std::vector<std::string>{"storage_id", "run_id"}));
  EXPECT_EQ(index_cols("drill_runs_job"), (std::vector<std::string>{"job_id", "id"}));
  EXPECT_NE(
      QueryText(c, "SELECT sql FROM sqlite_master WHERE name='users_sso'").find("WHERE sso_subject <> ''"),
      std::string::npos);

  // Foreign keys and their delete actions, as the schema declares them.
  auto fks = [&](const std::string& t) {
    // The words from and table are SQL keywords, so as column names they need the double quotes.
    // Sorting by column keeps the result independent of the order in which SQLite lists the keys.
    // An entry reads like "job_id>jobs CASCADE".
    return QueryTexts(
        c, "SELECT \"from\" || '>' || \"table\" || ' ' || on_delete FROM pragma_foreign_key_list('" + t +
               "') ORDER BY \"from\"");
  };
  EXPECT_EQ(fks("servers"),
            (std::vector<std::string>{"agent_id>agents RESTRICT", "wg_peer_id>wg_peers RESTRICT"}));
  EXPECT_EQ(fks("job_targets"),
            (std::vector<std::string>{"job_id>jobs CASCADE", "storage_id>storages RESTRICT"}));
  EXPECT_EQ(fks("drill_runs"),
            (std::vector<std::string>{"drill_id>drills SET NULL", "job_id>jobs SET NULL",
                                      "run_id>runs SET NULL", "target_server_id>servers SET NULL"}));
  // The audit log has no foreign keys, so its lines outlive the users they name. DeletingAUser
  // checks the same rule with data.
  EXPECT_TRUE(fks("audit_log").empty());

  // The connection's settings.
  EXPECT_EQ(QueryText(c, "PRAGMA journal_mode"), "wal");
  // SQLite keeps foreign_keys, synchronous and busy_timeout per connection and not in the file, so
  // they have to be set at each open. Without foreign_keys the CASCADE, SET NULL and RESTRICT
  // rules checked above would have no effect.
  EXPECT_EQ(QueryInt(c, "PRAGMA foreign_keys"), 1);
  EXPECT_EQ(QueryInt(c, "PRAGMA synchronous"), 1);  // NORMAL
  // The timeout is in milliseconds, so a connection waits up to 15 seconds for a lock held by
  // another before it gives up.
  EXPECT_EQ(QueryInt(c, "PRAGMA busy_timeout"), 15000);

  // Reopening a current file changes nothing.
  ASSERT_TRUE(s->Close().has_value());
  // The earlier connection reference belonged to the store that was just closed, so the version is
  // read through the new one.
  auto again = MustOpen(dir / "brevane.db");
  ASSERT_TRUE(again);
  EXPECT_EQ(QueryInt(StoreTestAccess::conn(*again), "PRAGMA user_version"), 23);
}

// Builds a file at version 5 with a few rows, closes it, and lets Store::Open bring it up to date.
// Both the old rows and the resulting schema are then checked.
TEST(StoreSchemaTest, OldFileMigratesForward) {
  TempDir dir;
  auto path = dir / "brevane.db";
  {
    // The raw connection lives only in this block, so the file is closed before the store opens
    // it.
    auto c = RawConn(path);
    ASSERT_TRUE(Migrate(*c, 5).has_value());
    EXPECT_EQ(QueryInt(*c, "PRAGMA user_version"), 5);
    // Neither drills table exists yet at version 5, which shows that the file really starts from
    // an older schema. The later comparison with WantSchema then proves that the remaining
    // migrations create them.
    EXPECT_EQ(QueryInt(*c, "SELECT COUNT(*) FROM sqlite_master WHERE name IN ('drills','drill_runs')"), 0);
    Exec(*c,
         "INSERT INTO servers(name,host,created_at,updated_at) VALUES('old','db1',1,1);"
         "INSERT INTO users(username,password_hash,created_at,updated_at) VALUES('ann','x',1,1);"
         "INSERT INTO api_tokens(user_id,name,prefix,token_hash,created_at) VALUES(1,'t','p','h',1);"
         "INSERT INTO agents(name,key_hash,created_at,updated_at) VALUES('a1','k',1,1);");
  }
  auto s = MustOpen(path);
  ASSERT_TRUE(s);
  Conn& c = StoreTestAccess::conn(*s);
  EXPECT_EQ(QueryInt(c, "PRAGMA user_version"), 23);
  EXPECT_EQ(QueryText(c, "SELECT engine FROM servers WHERE name='old'"), "mysql");
  EXPECT_EQ(QueryText(c, "SELECT host FROM servers WHERE name='old'"), "db1");
  // The row was written before this column existed, so the value comes from the default of the
  // column that a later migration adds.
  EXPECT_EQ(QueryText(c, "SELECT access FROM api_tokens WHERE name='t'"), "full");
  EXPECT_EQ(QueryText(c, "SELECT sso_subject FROM users WHERE username='ann'"), "");
  // Joining with || gives NULL if either side is NULL, and QueryText would return "<null>". A bare
  // "|" therefore proves that both columns hold the empty text.
  EXPECT_EQ(QueryText(c, "SELECT auto_update || '|' || update_result FROM agents"), "|");
  // The migrated file has the same schema as a new one.
  for (const auto& [t, cols] : WantSchema()) EXPECT_EQ(Columns(c, t), cols) << t;
  // The same number of indexes as the full list in NewFileGetsTheWholeSchema; a new index changes
  // both places.
  EXPECT_EQ(QueryInt(c, "SELECT COUNT(*) FROM sqlite_master WHERE type='index' AND name NOT LIKE 'sqlite_%'"),
            24);
}

// Shows that migrations commit one by one. A file that fails at migration 8 stays at version 7,
// keeps its contents, and goes on from there once the obstacle is removed.
TEST(StoreSchemaTest, FailedMigrationKeepsEarlierOnesAndResumes) {
  TempDir dir;
  auto path = dir / "brevane.db";
  {
    auto c = RawConn(path);
    ASSERT_TRUE(Migrate(*c, 7).has_value());
    // A column that migration 8 adds is already there.
    Exec(*c, "ALTER TABLE binlog_files ADD COLUMN meta TEXT");
  }
  // Calls Store::Open directly because MustOpen would fail the test on the expected error. The
  // same pattern recurs in the other tests of refused opens.
  auto s = Store::Open(path.string(), KeyBox(1));
  ASSERT_FALSE(s.has_value());
  // The message names the step that failed and ends with SQLite's own text, so the number tells a
  // reader which migration to look at.
  EXPECT_EQ(s.error().Message(), "migrate: migration 8: duplicate column name: meta");
  {
    auto c = RawConn(path);
    // The version must still be 7: a higher number would make the next open skip the migration
    // that failed.
    EXPECT_EQ(QueryInt(*c, "PRAGMA user_version"), 7);
    // The access column comes with a migration after 7, so its absence shows that the failed open
    // left no such column behind.
    EXPECT_EQ(QueryText(*c, "SELECT dflt_value FROM pragma_table_info('api_tokens') WHERE name='access'"),
              "<no row>");
    // Once the conflict is gone, the next open resumes at migration 8.
    Exec(*c, "ALTER TABLE binlog_files DROP COLUMN meta");
  }
  auto ok = MustOpen(path);
  ASSERT_TRUE(ok);
  EXPECT_EQ(QueryInt(StoreTestAccess::conn(*ok), "PRAGMA user_version"), 23);
  // An added column goes to the end of the table, so back() is the one that migration 8 made. NOT
  // NULL with a default of '' tells it apart from the plain TEXT column that the test had added
  // and dropped.
  EXPECT_EQ(Columns(StoreTestAccess::conn(*ok), "binlog_files").back(), "meta TEXT NN =''");
}

// Shows that the statements of one migration stand or fall together. A column left over from a
// half-done migration would make the next attempt fail with a duplicate column name, as in the
// test above.
TEST(StoreSchemaTest, MigrationIsOneTransaction) {
  TempDir dir;
  auto path = dir / "brevane.db";
  {
    // Tables and indexes share one namespace in SQLite, so a table named users_sso blocks the
    // index of that name while the column added before it still succeeds.
    auto c = RawConn(path);
    ASSERT_TRUE(Migrate(*c, 9).has_value());
    // Migration 10 adds a column and then an index: make the second statement fail.
    Exec(*c, "CREATE TABLE users_sso(x)");
  }
  auto s = Store::Open(path.string(), KeyBox(1));
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Message(), "migrate: migration 10: there is already a table named users_sso");
  auto c = RawConn(path);
  // The version number is part of the database file and follows the transaction, so it stays at 9
  // when the migration is rolled back.
  EXPECT_EQ(QueryInt(*c, "PRAGMA user_version"), 9);
  // The column of the first statement was rolled back with the rest.
  EXPECT_EQ(QueryInt(*c, "SELECT COUNT(*) FROM pragma_table_info('users') WHERE name='sso_subject'"), 0);
}

TEST(StoreSchemaTest, SimultaneousOpensOfANewFile) {
  // Two programs (the server and an administrative command) may open a new file at once: each
  // migration must run once, and both opens succeed.
  TempDir dir;
  auto path = dir / "brevane.db";
  constexpr int kOpeners = 6;
  // Sized before the threads start, so each thread writes to its own element and nothing is
  // reallocated; no lock is needed. The opened stores stay in the vector to the end of the test,
  // and are closed before dir is destroyed because dir was declared first.
  std::vector<base::Result<std::unique_ptr<Store>>> results(kOpeners);
  {
    // The end of this block destroys the jthreads, which joins them. Only after that are all
    // results written and ready to be read below.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kOpeners; ++i) {
      // The index is captured by value because the loop changes it while threads run; path and
      // results are captured by reference and outlive the threads.
      threads.emplace_back([&, i] { results[i] = Store::Open(path.string(), KeyBox(1)); });
    }
  }
  for (auto& r : results) {
    // If two openers had run the same migration, the second would have met tables or columns that
    // were already there and returned an error here.
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(QueryInt(StoreTestAccess::conn(**r), "PRAGMA user_version"), 23);
  }
}

// A file one version ahead of 23 must be refused without being altered, so that the newer program
// can still use it.
TEST(StoreSchemaTest, NewerFileIsLeftAlone) {
  TempDir dir;
  auto path = dir / "brevane.db";
  {
    // The store is closed at the end of this block, so the next open reads the raised version from
    // the file as a fresh start would.
    auto s = MustOpen(path);
    ASSERT_TRUE(s);
    Exec(StoreTestAccess::conn(*s), "PRAGMA user_version = 24; CREATE TABLE future(x)");
  }
  // Refused (this version does not know that schema), and not changed.
  auto s = Store::Open(path.string(), KeyBox(1));
  ASSERT_FALSE(s.has_value());
  EXPECT_NE(s.error().Message().find("has schema version 24, newer than this version of Brevane knows"),
            std::string::npos)
      << s.error().Message();
  auto c = RawConn(path);
  EXPECT_EQ(QueryInt(*c, "PRAGMA user_version"), 24);
  // Zero here means that the table still exists and is empty. If it were gone, the query would not
  // prepare and QueryInt would return -1.
  EXPECT_EQ(QueryInt(*c, "SELECT COUNT(*) FROM future"), 0);
}

TEST(StoreSchemaTest, FileThatIsNotADatabaseIsNotTouched) {
  TempDir dir;
  auto path = dir / "brevane.db";
  std::string junk;
  // The line is 37 bytes long, so the file holds 7400 bytes, well past the 100-byte header by
  // which SQLite recognises a database. An empty file would not do, because SQLite treats that as
  // a new database.
  for (int i = 0; i < 200; ++i) junk += "this is a text file, not a catalogue\n";
  WriteFile(path, junk);
  auto s = Store::Open(path.string(), KeyBox(1));
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Message(), "catalogue file " + path.string() + ": file is not a database");
  // The content is compared byte for byte, so even a write that touched only the header would
  // show.
  EXPECT_EQ(ReadFile(path), junk);
  // The -wal and -shm files are what SQLite puts beside a database in WAL mode. Neither may be
  // left next to a file that was refused.
  EXPECT_FALSE(std::filesystem::exists(path.string() + "-wal"));
  EXPECT_FALSE(std::filesystem::exists(path.string() + "-shm"));
}

// SQLite creates a missing file but not a missing folder, and the store does not create it either.
// The test looks only for SQLite's phrase inside the message.
TEST(StoreSchemaTest, MissingFolderIsAnError) {
  TempDir dir;
  auto s = Store::Open((dir / "no" / "such" / "brevane.db").string(), KeyBox(1));
  ASSERT_FALSE(s.has_value());
  EXPECT_NE(s.error().Message().find("unable to open database file"), std::string::npos)
      << s.error().Message();
}

// ---------------------------------------------------------------------------------------------
// Foreign keys: what deleting a row does to the rows that point at it.

class StoreForeignKeyTest : public ::testing::Test {
 protected:
  // Runs before each test, so each one starts from its own file with the same rows. Parents are
  // inserted before the rows that point at them, because foreign keys are enforced on every
  // insert.
  void SetUp() override {
    store_ = MustOpen(dir_ / "brevane.db");
    ASSERT_TRUE(store_);
    // The ids are fixed so tests can name rows. Server 1 belongs to the job, server 2 is the
    // drill's target, and server 3 is used only by a restore. Storage 1 is the job's target, while
    // storage 2 only holds copies. This split gives both a server and a storage that may be
    // deleted, and ones that may not.
    Exec(conn(),
         "INSERT INTO users(id,username,password_hash,created_at,updated_at) VALUES(1,'ann','x',1,1);"
         "INSERT INTO sessions(id,user_id,csrf,created_at,last_seen_at,expires_at) VALUES('s1',1,'c',1,1,9);"
         "INSERT INTO api_tokens(user_id,name,prefix,token_hash,created_at) VALUES(1,'t','p','h',1);"
         "INSERT INTO agents(id,name,key_hash,created_at,updated_at) VALUES(1,'ag','k',1,1);"
         "INSERT INTO wg_peers(id,name,public_key,address,created_at,updated_at) "
         "VALUES(1,'wg','pk','10.0.0.2',1,1);"
         "INSERT INTO servers(id,name,created_at,updated_at,agent_id) VALUES(1,'db1',1,1,1);"
         "INSERT INTO servers(id,name,created_at,updated_at,wg_peer_id) VALUES(2,'sandbox',1,1,1);"
         "INSERT INTO servers(id,name,created_at,updated_at) VALUES(3,'spare',1,1);"
         "INSERT INTO storages(id,name,type,created_at,updated_at) VALUES(1,'disk','local',1,1);"
         "INSERT INTO storages(id,name,type,created_at,updated_at) VALUES(2,'cloud','s3',1,1);"
         "INSERT INTO jobs(id,uuid,name,server_id,method,created_at,updated_at) "
         "VALUES(1,'u1','nightly',1,'mysqldump',1,1);"
         "INSERT INTO job_targets(job_id,storage_id) VALUES(1,1);"
         "INSERT INTO runs(id,uuid,job_id,server_id,method,status,started_at) "
         "VALUES(1,'r1',1,1,'mysqldump','success',1);"
         "INSERT INTO run_locations(run_id,storage_id,path,status,created_at,updated_at) "
         "VALUES(1,2,'p','ok',1,1);"
         "INSERT INTO restores(run_id,target_server_id,status,started_at,user_id) VALUES(1,3,'success',1,1);"
         "INSERT INTO binlog_files(id,job_id,server_id,file_name,path,created_at) "
         "VALUES(1,1,1,'b.000001','x',1);"
         "INSERT INTO binlog_locations(binlog_id,storage_id,status,updated_at) VALUES(1,2,'ok',1);"
         "INSERT INTO drills(id,job_id,target_server_id,created_at,updated_at) VALUES(1,1,2,1,1);"
         "INSERT INTO drill_runs(drill_id,job_id,run_id,target_server_id,status,started_at) "
         "VALUES(1,1,1,2,'passed',1);");
    // Written through the store with user id 1, so DeletingAUser has an audit line whose user goes
    // away.
    store_->Audit(1, "ann", "login", "", "", "127.0.0.1");
  }
  Conn& conn() { return StoreTestAccess::conn(*store_); }
  int64_t Count(const std::string& sql) { return QueryInt(conn(), sql); }
  // Runs a delete that the schema must refuse and checks that nothing went.
  void ExpectRefused(const std::string& sql, const std::string& table) {
    // The number of rows is taken before the attempt and compared afterwards, so the helper works
    // whatever the table holds. The table name must be the one the delete is aimed at.
    int64_t before = Count("SELECT COUNT(*) FROM " + table);
    // Calls the connection's own Exec, since the helper of the same name would fail the test on
    // the very error that is expected here.
    auto st = conn().Exec(sql);
    ASSERT_FALSE(st.has_value()) << sql;
    EXPECT_EQ(st.error().Message(), "FOREIGN KEY constraint failed") << sql;
    EXPECT_EQ(Count("SELECT COUNT(*) FROM " + table), before) << sql;
  }

  // Members are destroyed in reverse order, so store_ closes its files before dir_ goes. Swapping
  // the two declarations would turn that round.
  TempDir dir_;
  std::unique_ptr<Store> store_;
};

// Covers three outcomes: sessions and API tokens go with the user, a restore stays with its
// user_id set to NULL, and the audit line keeps the old id 1 because no foreign key ties it to
// users.
TEST_F(StoreForeignKeyTest, DeletingAUser) {
  Exec(conn(), "DELETE FROM users WHERE id=1");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sessions"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM api_tokens"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_log WHERE user_id=1"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM restores WHERE user_id IS NULL"), 1);
}

// The job's plan goes with it, meaning its targets and drills, while its history of runs, log
// files and drill runs stays with job_id set to NULL.
TEST_F(StoreForeignKeyTest, DeletingAJob) {
  Exec(conn(), "DELETE FROM jobs WHERE id=1");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM job_targets"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM drills"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM runs WHERE job_id IS NULL"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM binlog_files WHERE job_id IS NULL"), 1);
  // Two rules meet in this row: deleting the job clears job_id, and the cascade that removes the
  // drill clears drill_id in turn.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM drill_runs WHERE job_id IS NULL AND drill_id IS NULL"), 1);
  // A run's copies depend on the run and not on the job, so they stay as long as the run does.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM run_locations"), 1);
}

// A refused statement is undone as a whole, so these checks can follow one another on the same
// rows without affecting each other.
TEST_F(StoreForeignKeyTest, RestrictedDeletes) {
  ExpectRefused("DELETE FROM servers WHERE id=1", "servers");    // a job's server
  ExpectRefused("DELETE FROM servers WHERE id=2", "servers");    // a drill's sandbox
  ExpectRefused("DELETE FROM storages WHERE id=1", "storages");  // a job's target
  ExpectRefused("DELETE FROM agents WHERE id=1", "agents");
  ExpectRefused("DELETE FROM wg_peers WHERE id=1", "wg_peers");
  // A server that nothing depends on by RESTRICT goes; its restores keep their rows.
  Exec(conn(), "DELETE FROM servers WHERE id=3");
  // Server 3 was only the target of a restore, and that key is set to NULL instead of blocking the
  // delete.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM restores WHERE target_server_id IS NULL"), 1);
  // A reference to a row that does not exist is refused too.
  auto st = conn().Exec(
      "INSERT INTO sessions(id,user_id,csrf,created_at,last_seen_at,expires_at) "
      "VALUES('s2',99,'c',1,1,1)");
  // User 99 does not exist. Without enforcement on the connection this insert would succeed and
  // leave a session without a user.
  EXPECT_FALSE(st.has_value());
}

// Uses storage 2, which no job targets; storage 1 would be refused, as RestrictedDeletes shows.
TEST_F(StoreForeignKeyTest, DeletingAStorageRemovesItsLocations) {
  Exec(conn(), "DELETE FROM storages WHERE id=2");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM run_locations"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM binlog_locations"), 0);
  // Losing the last copy does not remove the run or the log file itself: their rows remain, now
  // without a location.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM runs"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM binlog_files"), 1);
}

// The copies go with the run and the log file, while restores and drill runs are kept with run_id
// set to NULL.
TEST_F(StoreForeignKeyTest, DeletingARunOrALogFile) {
  Exec(conn(), "DELETE FROM runs WHERE id=1; DELETE FROM binlog_files WHERE id=1");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM run_locations"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM binlog_locations"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM restores WHERE run_id IS NULL"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM drill_runs WHERE run_id IS NULL"), 1);
  // Ids are never reused after a delete.
  Exec(conn(), "INSERT INTO runs(uuid,method,status,started_at) VALUES('r2','mysqldump','queued',2)");
  // The runs table was empty before this insert, so a plain rowid would start again at 1. The
  // result 2 shows that the id of the deleted run is not given out again, so an old reference
  // cannot come to mean a new run.
  EXPECT_EQ(Count("SELECT MAX(id) FROM runs"), 2);
}

// ---------------------------------------------------------------------------------------------
// Settings entries, the audit log, snapshots

class StoreTest : public ::testing::Test {
 protected:
  // Starts each test with an empty, fully migrated store under key 1. The storage order of dir_
  // and store_ matters here as well: the store has to close first.
  void SetUp() override {
    store_ = MustOpen(dir_ / "brevane.db");
    ASSERT_TRUE(store_);
  }
  Conn& conn() { return StoreTestAccess::conn(*store_); }
  TempDir dir_;
  std::unique_ptr<Store> store_;
};

// GetKV answers with a found flag and a value, not with a result that can carry an error. The test
// separates the three states a caller may meet: missing, present but empty, and unreadable.
TEST_F(StoreTest, KeyValueEntries) {
  auto missing = store_->GetKV("nope");
  EXPECT_FALSE(missing.found);
  EXPECT_EQ(missing.value, "");

  ASSERT_TRUE(store_->SetKV("fastmode:3", "{\"a\":1}").has_value());
  // The second write to the same key replaces the first; the count below confirms that no second
  // row was added.
  ASSERT_TRUE(store_->SetKV("fastmode:3", "second").has_value());
  auto kv = store_->GetKV("fastmode:3");
  EXPECT_TRUE(kv.found);
  EXPECT_EQ(kv.value, "second");
  EXPECT_EQ(QueryInt(conn(), "SELECT COUNT(*) FROM settings WHERE key='fastmode:3'"), 1);

  // Clearing stores the empty text; the entry still exists.
  ASSERT_TRUE(store_->SetKV("fastmode:3", "").has_value());
  kv = store_->GetKV("fastmode:3");
  EXPECT_TRUE(kv.found);
  EXPECT_EQ(kv.value, "");

  // Keys are exact: no case folding, no pattern matching.
  ASSERT_TRUE(store_->SetKV("app", "x").has_value());
  // A lookup by pattern would find "app" for "a%", and one that ignores case would find it for
  // "APP".
  EXPECT_FALSE(store_->GetKV("APP").found);
  EXPECT_FALSE(store_->GetKV("a%").found);

  // A failed read reads as missing.
  Exec(conn(), "ALTER TABLE settings RENAME TO settings_gone");
  // With the table renamed, both statements fail. The read looks the same as a missing key, while
  // the write returns an error, so a caller who must know about trouble learns it from SetKV and
  // not from GetKV.
  EXPECT_FALSE(store_->GetKV("app").found);
  EXPECT_FALSE(store_->SetKV("app", "y").has_value());
}

TEST_F(StoreTest, AuditLines) {
  // The times before and after frame the writes, since the store stamps the lines itself. The
  // comparison below allows for a second that turns over in between.
  int64_t before = Now();
  store_->Audit(std::nullopt, "", "login_failed", "bob", "bad password", "10.0.0.1");
  store_->Audit(0, "sys", "startup", "", "", "");
  store_->Audit(7, "ann", "job.delete", "nightly", "id=3", "::1");
  int64_t after = Now();

  // The arguments are limit, offset and search text; an empty text filters nothing.
  auto page = store_->ListAudit(10, 0, "");
  ASSERT_TRUE(page.has_value()) << page.error().Message();
  ASSERT_EQ(page->entries.size(), 3u);
  EXPECT_EQ(page->total, 3);
  // The three lines are likely to carry the same second, so the time alone could not put them in
  // order; the latest insert must still come first. The reference points into page, which lives to
  // the end of the test.
  const AuditEntry& newest = page->entries[0];
  EXPECT_EQ(newest.action, "job.delete");
  EXPECT_EQ(newest.user_id, std::optional<int64_t>(7));
  EXPECT_EQ(newest.username, "ann");
  EXPECT_EQ(newest.target, "nightly");
  EXPECT_EQ(newest.details, "id=3");
  EXPECT_EQ(newest.ip, "::1");
  // The entry holds a time point, while Now() gives whole seconds, so the time is cut to seconds
  // before the two are compared.
  int64_t ts = std::chrono::duration_cast<std::chrono::seconds>(newest.ts.time_since_epoch()).count();
  EXPECT_GE(ts, before);
  EXPECT_LE(ts, after);
  // Absent and 0 user ids are both stored as NULL.
  EXPECT_FALSE(page->entries[1].user_id.has_value());
  EXPECT_FALSE(page->entries[2].user_id.has_value());
  EXPECT_EQ(QueryInt(conn(), "SELECT COUNT(*) FROM audit_log WHERE user_id IS NULL"), 2);

  // Entry 1 is the second line written, so it has id 2. It also has no user id, which covers the
  // null case.
  Json j = page->entries[1];
  // The JSON is compared as text, so the order of the keys is part of the check. A missing user id
  // is written as null and the key is not left out.
  EXPECT_EQ(j.dump(), "{\"id\":2,\"ts\":\"" + FormatTime(page->entries[1].ts) +
                          "\",\"user_id\":null,\"username\":\"sys\",\"action\":\"startup\",\"target\":\"\","
                          "\"details\":\"\",\"ip\":\"\"}");
  Json k = newest;
  EXPECT_EQ(k["user_id"], 7);

  // An insert that fails reports nothing and does not disturb the store.
  Exec(conn(), "ALTER TABLE audit_log RENAME TO audit_gone");
  // Audit returns nothing, so a failed insert cannot stop the action being logged. ListAudit
  // reports the same broken table as an error, and PurgeAudit only has to return.
  store_->Audit(1, "x", "y", "", "", "");
  EXPECT_FALSE(store_->ListAudit(10, 0, "").has_value());
  store_->PurgeAudit(Now());
}

TEST_F(StoreTest, ListAuditPagesAndSearch) {
  Exec(conn(),
       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i < 600) "
       "INSERT INTO audit_log(ts,username,action,target,details) "
       "SELECT 1000+i, 'user'||(i%3), 'act'||i, 'tgt'||i, 'n='||(i*10) FROM n");

  struct Case {
    int limit;
    size_t want;
  };
  // Limits from 1 to 500 are taken as they are; anything outside falls back to 100. Note that 501
  // gives 100 and not 500, so a limit that is too large is replaced, not cut down. The total
  // counts all matches and ignores the limit.
  for (Case c : {Case{0, 100}, Case{-5, 100}, Case{501, 100}, Case{500, 500}, Case{1, 1}, Case{37, 37}}) {
    auto page = store_->ListAudit(c.limit, 0, "");
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(page->entries.size(), c.want) << "limit " << c.limit;
    EXPECT_EQ(page->total, 600) << "limit " << c.limit;
  }

  // Newest first, and offset pages on from there.
  auto first = store_->ListAudit(50, 0, "");
  auto second = store_->ListAudit(50, 50, "");
  // Offset 590 leaves 10 of the 600 lines, ids 10 down to 1, although 50 were asked for. The total
  // stays 600 on a page that is not full.
  auto last = store_->ListAudit(50, 590, "");
  ASSERT_TRUE(first && second && last);
  EXPECT_EQ(first->entries.front().id, 600);
  EXPECT_EQ(first->entries.back().id, 551);
  EXPECT_EQ(second->entries.front().id, 550);
  ASSERT_EQ(last->entries.size(), 10u);
  EXPECT_EQ(last->entries.back().id, 1);
  EXPECT_EQ(last->total, 600);

  struct Search {
    std::string text;
    int64_t want_total;
  };
  // The expected counts follow from the generated rows: user2 fits the 200 values of i that leave
  // 2 when divided by 3, and n=5000 fits only i = 500. The value -1 is a placeholder for the case
  // that the loop works out itself.
  std::vector<Search> searches = {
      {"act59", 11},   // act59, act590..act599
      {"ACT59", 11},   // ASCII letters ignore case
      {"user2", 200},  // the user name
      {"tgt600", 1},   // the target
      {"n=5000", 1},   // the details
      {"50%", -1},     // "%" is a wildcard: counted below
      {"act5_0", 10},  // "_" matches one character: act500, act510, ..., act590
      {"nothing like this", 0},
  };
  for (const auto& s : searches) {
    auto page = store_->ListAudit(500, 0, s.text);
    ASSERT_TRUE(page.has_value()) << s.text;
    // The percent sign matches any run of characters, so "50%" finds the same lines as "50". That
    // is 75 here: 16 values of i contain 50, and 60 end in 5 so that i*10 ends in 50, less i =
    // 505, which is in both groups.
    if (s.text == "50%") {
      // Compute the expected count directly: every line whose fields hold "50" anywhere.
      int64_t want = QueryInt(conn(),
                              "SELECT COUNT(*) FROM audit_log WHERE instr(username,'50') OR "
                              "instr(action,'50') OR instr(target,'50') OR instr(details,'50')");
      EXPECT_EQ(page->total, want);
      bool has5000 = false;
      for (const auto& e : page->entries) has5000 = has5000 || e.details == "n=5000";
      EXPECT_TRUE(has5000) << "50% must also match an entry that holds 5000";
      continue;
    }
    EXPECT_EQ(page->total, s.want_total) << s.text;
    // The page can hold at most 500 entries, so its size is the smaller of the total and 500.
    EXPECT_EQ(static_cast<int64_t>(page->entries.size()), std::min<int64_t>(s.want_total, 500)) << s.text;
  }
  // A search whose text would end the statement is only a pattern.
  auto odd = store_->ListAudit(10, 0, "' OR 1=1 --");
  ASSERT_TRUE(odd.has_value());
  // If the text became part of the statement, OR 1=1 would match all 600 lines; as a pattern it
  // matches none.
  EXPECT_EQ(odd->total, 0);

  // Purge removes lines strictly older than the time.
  store_->PurgeAudit(1101);
  EXPECT_EQ(QueryInt(conn(), "SELECT COUNT(*) FROM audit_log"), 500);
  EXPECT_EQ(QueryInt(conn(), "SELECT MIN(ts) FROM audit_log"), 1101);
}

TEST_F(StoreTest, SnapshotReplacesAnExistingFile) {
  ASSERT_TRUE(store_->SetKV("app", "{\"instance_name\":\"prod\"}").has_value());
  auto target = dir_ / "backup" / "brevane.db.bak";
  // The target already exists and holds 5000 bytes that are not a database, so the snapshot can
  // only succeed by replacing it.
  WriteFile(target, std::string(5000, 'x'));

  auto st = store_->Snapshot(target.string());
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  {
    // Opening the copy as a store proves that it is a complete catalogue at the current version.
    // The block closes it again before the next snapshot writes to the same path.
    auto copy = MustOpen(target);
    ASSERT_TRUE(copy);
    auto kv = copy->GetKV("app");
    EXPECT_TRUE(kv.found);
    EXPECT_EQ(kv.value, "{\"instance_name\":\"prod\"}");
    EXPECT_EQ(QueryInt(StoreTestAccess::conn(*copy), "PRAGMA user_version"), 23);
  }
  // A second snapshot over the first works too, and sees later writes.
  ASSERT_TRUE(store_->SetKV("app", "v2").has_value());
  // The first snapshot now stands at the target as a real database, so this covers replacing one
  // copy with the next.
  ASSERT_TRUE(store_->Snapshot(target.string()).has_value());
  auto copy = MustOpen(target);
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->GetKV("app").value, "v2");

  // A folder that does not exist is the statement's error.
  EXPECT_FALSE(store_->Snapshot((dir_ / "missing" / "x.db").string()).has_value());
}

// ---------------------------------------------------------------------------------------------
// Sealing through the store and the master-key check

TEST_F(StoreTest, SealingHelpers) {
  // Walks through the rules for a single value. The empty text stays empty and is not sealed, text
  // without the enc:v1: prefix is returned as it is, and sealed text that cannot be opened,
  // through another key or damage, becomes the empty text.
  std::string sealed = StoreTestAccess::Enc(*store_, "pw");
  EXPECT_TRUE(sealed.starts_with("enc:v1:"));
  EXPECT_EQ(StoreTestAccess::Dec(*store_, sealed), "pw");
  EXPECT_EQ(StoreTestAccess::Enc(*store_, ""), "");
  EXPECT_EQ(StoreTestAccess::Dec(*store_, "plain"), "plain");
  EXPECT_EQ(StoreTestAccess::Dec(*store_, KeyBox(9)->MustEncrypt("pw")), "");
  EXPECT_EQ(StoreTestAccess::Dec(*store_, "enc:v1:"), "");

  // Chosen to exercise the JSON step: one value has a quote and a line break that need escaping,
  // one is empty, and the keys are given out of order. The sealed text holds them sorted as
  // bucket, empty, secret_key.
  StringMap m = {{"bucket", "b"}, {"secret_key", "s\"k\n"}, {"empty", ""}};
  auto sealed_map = StoreTestAccess::EncMap(*store_, m);
  ASSERT_TRUE(sealed_map.has_value());
  EXPECT_TRUE(sealed_map->starts_with("enc:v1:"));
  EXPECT_EQ(store_->Box().Decrypt(*sealed_map).value(),
            "{\"bucket\":\"b\",\"empty\":\"\",\"secret_key\":\"s\\\"k\\n\"}");
  // The empty value survives the round trip; DecMap keeps the key instead of treating it as
  // absent.
  EXPECT_EQ(StoreTestAccess::DecMap(*store_, *sealed_map), m);

  // An empty map is still sealed ("{}"), so the column never looks like "no settings at all".
  auto empty = StoreTestAccess::EncMap(*store_, {});
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->starts_with("enc:v1:"));
  EXPECT_EQ(store_->Box().Decrypt(*empty).value(), "{}");

  // DecMap reads stored settings from different origins and gives an empty map for whatever it
  // cannot use. Plain JSON without the prefix is accepted, and entries whose value is not text are
  // dropped one by one: from a=1, b="x", c=null only b remains.
  struct Case {
    std::string name;
    std::string text;
    StringMap want;
  };
  std::vector<Case> cases = {
      {"empty column", "", {}},
      {"plain JSON from before sealing", "{\"path\":\"/srv\"}", {{"path", "/srv"}}},
      {"other key", KeyBox(9)->MustEncrypt("{\"a\":\"b\"}"), {}},
      {"not JSON", store_->Box().MustEncrypt("garbage"), {}},
      {"not an object", store_->Box().MustEncrypt("[\"a\"]"), {}},
      {"non-text values skipped",
       store_->Box().MustEncrypt("{\"a\":1,\"b\":\"x\",\"c\":null}"),
       {{"b", "x"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(StoreTestAccess::DecMap(*store_, c.text), c.want) << c.name;
}

// On an empty catalogue the first CheckMasterKey passes and stores a sealed marker under
// master_key_check. From then on that entry alone tells whether a key fits, even if no other
// secret was ever saved.
TEST(StoreMasterKeyTest, NewCatalogueWritesTheCheck) {
  TempDir dir;
  auto path = dir / "brevane.db";
  {
    auto s = MustOpen(path, KeyBox(1));
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->CheckMasterKey().has_value());
    auto kv = s->GetKV("master_key_check");
    ASSERT_TRUE(kv.found);
    EXPECT_TRUE(kv.value.starts_with("enc:v1:"));
    auto marker = s->Box().Decrypt(kv.value);
    ASSERT_TRUE(marker.has_value());
    // Looks at the marker's form, seven lowercase letters; EntryDecides shows which text the check
    // accepts.
    EXPECT_EQ(marker->size(), 7u);
    EXPECT_EQ(marker->find_first_not_of("abcdefghijklmnopqrstuvwxyz"), std::string::npos);
    // Later checks only read the entry.
    ASSERT_TRUE(s->CheckMasterKey().has_value());
    // The sealed text is compared, not the marker inside it, so writing the entry again with a
    // different sealed text would be noticed.
    EXPECT_EQ(s->GetKV("master_key_check").value, kv.value);
  }
  {
    // The same key passes again after a restart.
    auto s = MustOpen(path, KeyBox(1));
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->CheckMasterKey().has_value());
  }
  // Another key fails on the entry alone, with no server or job rows to try.
  auto s = MustOpen(path, KeyBox(2));
  // Opening the file succeeds with the wrong key, because Store::Open does not test it. The caller
  // has to run CheckMasterKey before relying on decrypted values; Dec would otherwise give empty
  // passwords without an error.
  ASSERT_TRUE(s);
  auto st = s->CheckMasterKey();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), kWrongKey);
}

// Once the entry exists, its content must be exactly the marker: a longer text, a shorter one, an
// empty value and a damaged one are refused alike.
TEST(StoreMasterKeyTest, EntryDecides) {
  struct Case {
    std::string name;
    // A function and not a string, because the value has to be sealed with the box of the store
    // that is opened later in the loop.
    std::function<std::string(const secret::Box&)> value;
    bool ok;
  };
  std::vector<Case> cases = {
      {"sealed marker", [](const secret::Box& b) { return b.MustEncrypt("brevane"); }, true},
      {"empty value", [](const secret::Box&) { return std::string(); }, false},
      {"sealed other text", [](const secret::Box& b) { return b.MustEncrypt("brevanes"); }, false},
      {"sealed prefix of the marker", [](const secret::Box& b) { return b.MustEncrypt("brevan"); }, false},
      {"damaged", [](const secret::Box&) { return std::string("enc:v1:AAAA"); }, false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto s = MustOpen(dir / "brevane.db", KeyBox(1));
    ASSERT_TRUE(s);
    std::string v = c.value(s->Box());
    ASSERT_TRUE(s->SetKV("master_key_check", v).has_value());
    // Rows that would open do not rescue a bad entry.
    Exec(StoreTestAccess::conn(*s), "INSERT INTO servers(name,password,created_at,updated_at) VALUES('a','" +
                                        s->Box().MustEncrypt("pw") + "',1,1)");
    auto st = s->CheckMasterKey();
    EXPECT_EQ(st.has_value(), c.ok) << c.name;
    if (!st) {
      EXPECT_EQ(st.error().Message(), kWrongKey) << c.name;
    }
    // A failed check must leave the entry as it was. Rewriting it under the present key would make
    // the wrong key pass from then on.
    EXPECT_EQ(s->GetKV("master_key_check").value, v) << c.name << ": the entry is never rewritten";
  }
}

// Covers a catalogue without the check entry. CheckMasterKey then tries the stored server
// passwords and job passphrases, and one sealed value that does not open is enough to refuse the
// key. Plain values from before sealing pass.
TEST(StoreMasterKeyTest, OlderCatalogueIsJudgedByItsSecrets) {
  auto box = KeyBox(1);
  auto other = KeyBox(2);
  struct Case {
    std::string name;
    std::vector<std::string> passwords;
    std::vector<std::string> passphrases;
    bool ok;
  };
  auto sealed = [&](int n, const std::shared_ptr<const secret::Box>& b) {
    std::vector<std::string> v;
    for (int i = 0; i < n; ++i) v.push_back(b->MustEncrypt("pw" + std::to_string(i)));
    return v;
  };
  std::vector<std::string> with_foreign = sealed(3, box);
  // The foreign value goes to the second place, after one that opens, so a check that stopped at
  // the first success would wrongly accept the key.
  with_foreign.insert(with_foreign.begin() + 1, other->MustEncrypt("x"));
  // The value under the other key is number 21, just beyond the 20 that are tried, so the check
  // passes in spite of it. This fixes the limit of the sample as intended behaviour.
  std::vector<std::string> foreign_after_20 = sealed(20, box);
  foreign_after_20.push_back(other->MustEncrypt("x"));
  // The foreign value comes after 25 empty ones. If blanks used up the 20 attempts, it would not
  // be reached and the check would pass.
  std::vector<std::string> blanks_then_foreign(25, "");
  blanks_then_foreign.push_back(other->MustEncrypt("x"));

  std::vector<Case> cases = {
      {"no secrets", {}, {}, true},
      {"all open", sealed(5, box), sealed(5, box), true},
      {"plain values pass", {"hunter2", "plain"}, {"pass phrase"}, true},
      {"a server password under another key", with_foreign, {}, false},
      {"a job passphrase under another key", sealed(2, box), {other->MustEncrypt("x")}, false},
      {"a damaged password", {"enc:v1:AAAAAAAAAAAAAAAAAAAA"}, {}, false},
      {"only the first 20 are tried", foreign_after_20, {}, true},
      {"empty passwords do not count", blanks_then_foreign, {}, false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto s = MustOpen(dir / "brevane.db", box);
    ASSERT_TRUE(s);
    Conn& conn = StoreTestAccess::conn(*s);
    // The jobs inserted below need an existing server because of their foreign key. This one has
    // an empty password, so it does not count among the secrets tried.
    Exec(conn, "INSERT INTO servers(id,name,created_at,updated_at) VALUES(1000,'base',1,1)");
    // The counter runs on through both loops, which keeps names and uuids distinct. In the case
    // with five of each, the servers are s0 to s4 and the jobs u5 to u9.
    int i = 0;
    for (const auto& p : c.passwords) {
      auto st = conn.Prepare("INSERT INTO servers(name,password,created_at,updated_at) VALUES(?,?,1,1)");
      ASSERT_TRUE(st.has_value());
      // The value is bound as a parameter, so a password from the table of cases needs no quoting.
      st->Args("s" + std::to_string(i++), p);
      ASSERT_TRUE(st->Run().has_value());
    }
    for (const auto& p : c.passphrases) {
      auto st = conn.Prepare(
          "INSERT INTO jobs(uuid,name,server_id,method,passphrase,created_at,updated_at) "
          "VALUES(?,?,1000,'m',?,1,1)");
      ASSERT_TRUE(st.has_value());
      st->Args("u" + std::to_string(i), "j" + std::to_string(i), p);
      ++i;
      ASSERT_TRUE(st->Run().has_value());
    }
    auto st = s->CheckMasterKey();
    EXPECT_EQ(st.has_value(), c.ok) << c.name << (st ? "" : ": " + st.error().Message());
    if (!st) {
      EXPECT_EQ(st.error().Message(), kWrongKey) << c.name;
    }
    // The check entry is written only when the check passes.
    EXPECT_EQ(s->GetKV("master_key_check").found, c.ok) << c.name;
  }
}

TEST(StoreMasterKeyTest, QueryErrorIsReturnedAsItIs) {
  TempDir dir;
  auto s = MustOpen(dir / "brevane.db", KeyBox(1));
  ASSERT_TRUE(s);
  Exec(StoreTestAccess::conn(*s), "ALTER TABLE jobs RENAME TO jobs_gone");
  auto st = s->CheckMasterKey();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "no such table: jobs");
  EXPECT_FALSE(s->GetKV("master_key_check").found);
}

// ErrNotFound hands out one shared object, and base::Is with an error as its second argument
// recognises that object, also through Wrap. Callers should test with Is and not by comparing
// messages, because wrapping adds context.
TEST(StoreErrorsTest, NotFoundIsOneRecognisableError) {
  const base::Error& nf = ErrNotFound();
  EXPECT_EQ(nf.Message(), "not found");
  EXPECT_TRUE(base::Is(nf, base::ErrorKind::kNotFound));
  EXPECT_TRUE(base::Is(base::Wrap(nf, "job 3"), ErrNotFound()));
  // Same kind and same text, yet no match: a new error that only looks alike is not the shared
  // one. Code that wants to signal a missing row has to return ErrNotFound() itself.
  EXPECT_FALSE(base::Is(base::Error(base::ErrorKind::kNotFound, "not found"), ErrNotFound()));
  EXPECT_EQ(&ErrNotFound(), &ErrNotFound());
}

}  // namespace
}  // namespace brevane::store
