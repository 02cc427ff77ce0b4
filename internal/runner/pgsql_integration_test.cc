// PostgreSQL jobs through the runner against the clusters of tests/harness/postgres.sh: a pg_dump
// backup into local storage by the non-superuser account, then a restore onto the second cluster
// under new names with its roles; drills of a pg_dump run on the second cluster, with exact and
// estimated row counts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "internal/pgsql/conn.h"
#include "internal/pgsql/driver.h"
#include "internal/runner/fixture_test.h"
#include "internal/runner/internal.h"
#include "internal/runner/restore.h"
#include "tests/testutil.h"

namespace brevane::runner {
namespace {

using namespace std::chrono_literals;

// The helpers turn environment variables into server records and run SQL directly on the clusters,
// past the runner, so that results can be checked independently of what the runner reports.
// PgServers registers the two servers in a fresh catalogue, and both tests build on it: one
// through PgRunnerIT, which adds source databases, the other directly with a database of its own.
// Each test creates a job, starts a backup and polls until the job stops. It then feeds the
// finished run to a restore or to a series of drills, and compares the copies with row counts
// known from the inserted data.
store::Server PG(const char* user, const char* pass, const char* port) {
  store::Server s;
  s.engine = "postgres";
  s.host = testutil::RequireEnv("BRV_PG_HOST");
  std::string p = testutil::RequireEnv(port);
  // An unset port becomes 0 because std::stoi throws on an empty string. SetUp checks the first
  // cluster's port before calling this, but not the second's.
  s.port = p.empty() ? 0 : std::stoi(p);
  s.username = testutil::RequireEnv(user);
  s.password = testutil::RequireEnv(pass);
  return s;
}

// Each call starts a new 120 second limit, so connecting and querying do not share one.
base::ContextPtr Ctx() { return base::WithTimeout(base::Background(), 120s); }

// Failures come back as marked text instead of ending the test: a comparison with the expected
// value then fails and shows the reason. Just the first column of the first row is read, and SQL
// NULL becomes "<null>".
std::string Value(const store::Server& s, const std::string& db, const std::string& q) {
  auto c = pgsql::Connect(Ctx(), s, db);
  if (!c) return "<error: " + c.error().Message() + ">";
  auto r = (*c)->Query(Ctx(), q);
  if (!r) return "<error: " + r.error().Message() + ">";
  if (r->rows.empty()) return "<none>";
  return r->rows[0][0].value_or("<null>");
}

// The statements go one at a time over a single connection, since PostgreSQL refuses CREATE
// DATABASE and DROP DATABASE inside a transaction block, which several statements sent as one
// string would form. The first failure skips the rest, but ASSERT_TRUE leaves just this function:
// the caller carries on unless it checks for a fatal failure.
void Sql(const store::Server& s, const std::string& db, const std::vector<std::string>& stmts) {
  auto c = pgsql::Connect(Ctx(), s, db);
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  for (const auto& q : stmts) ASSERT_TRUE((*c)->Exec(Ctx(), q).has_value()) << q;
}

// The two clusters as catalogue servers: the first as the backup account sees it, the second as
// its superuser (restore target and drill sandbox).
class PgServers : public ::testing::Test {
 protected:
  RunnerFixture f;
  // source and target get catalogue ids in SetUp. root is never registered: it serves direct SQL
  // on the first cluster, and its empty host tells TearDown that SetUp stopped before filling it.
  store::Server source, target, root;

  void SetUp() override {
    if (testutil::RequireEnv("BRV_PG_PORT").empty()) GTEST_SKIP() << "the PostgreSQL harness is not running";
    root = PG("BRV_PG_ROOT_USER", "BRV_PG_ROOT_PASSWORD", "BRV_PG_PORT");
    source = PG("BRV_PG_BACKUP_USER", "BRV_PG_BACKUP_PASSWORD", "BRV_PG_PORT");
    source.name = "pg-primary";
    ASSERT_TRUE(f.db->CreateServer(source));
    target = PG("BRV_PG_ROOT_USER", "BRV_PG_ROOT_PASSWORD", "BRV_PG2_PORT");
    target.name = "pg-second";
    ASSERT_TRUE(f.db->CreateServer(target));
    f.r->slot_poll = 100ms;
  }
};

class PgRunnerIT : public PgServers {
 protected:
  void SetUp() override {
    PgServers::SetUp();
    // A skip or a failed assertion in the base SetUp returns from that function alone, so without
    // this check the SQL below would run against servers that were never set up.
    if (IsSkipped() || HasFatalFailure()) return;
    // The two names differ only in a dot against an underscore, so a backup that replaced the dot
    // in its file names would make them collide. The dot is also why the SQL quotes them.
    for (const std::string db : {"rn.x", "rn_x"}) {
      Sql(root, "postgres",
          {"DROP DATABASE IF EXISTS \"" + db + "\" WITH (FORCE)", "CREATE DATABASE \"" + db + "\""});
      // Upper partition bounds are exclusive: values 0 to 499 go to m_a (500 rows) and 500 to 4999
      // to m_b (4500 rows), 5000 in all. The large object gets an id chosen by the server, so the
      // grant loops over the catalogue to find it; the backup account is no superuser and needs
      // that grant to read it.
      Sql(root, db,
          {"CREATE TABLE m (d int, v text) PARTITION BY RANGE (d)",
           "CREATE TABLE m_a PARTITION OF m FOR VALUES FROM (0) TO (500)",
           "CREATE TABLE m_b PARTITION OF m FOR VALUES FROM (500) TO (5000)",
           "INSERT INTO m SELECT g, md5(g::text) FROM generate_series(0, 4999) g",
           "SELECT lo_from_bytea(0, 'blob')",
           "DO $$DECLARE o oid; BEGIN FOR o IN SELECT oid FROM pg_largeobject_metadata LOOP "
           "EXECUTE format('GRANT SELECT ON LARGE OBJECT %s TO brv_pg_backup', o); END LOOP; END$$"});
    }
  }
  void TearDown() override {
    // GoogleTest calls TearDown even when SetUp skipped the test, and then there is no server to
    // connect to.
    if (root.host.empty()) return;
    for (const std::string db : {"rn.x", "rn_x"})
      Sql(root, "postgres", {"DROP DATABASE IF EXISTS \"" + db + "\" WITH (FORCE)"});
    for (const std::string db : {"rn_r1", "rn_r2"})
      Sql(target, "postgres", {"DROP DATABASE IF EXISTS \"" + db + "\" WITH (FORCE)"});
  }
};

TEST_F(PgRunnerIT, PgDumpJobBacksUpAndRestoresUnderNewNames) {
  auto local = f.LocalStorage("local");
  store::Job job;
  job.uuid = newUUID();
  job.name = "pg job";
  job.server_id = source.id;
  job.method = "pg_dump";
  job.db_mode = store::JobDBMode::kInclude;
  job.databases = {"rn.x", "rn_x"};
  job.compression = "zstd";
  job.threads = 2;
  job.options.include_users = true;
  store::JobTarget t;
  t.storage_id = local.id;
  job.targets.push_back(t);
  ASSERT_TRUE(f.db->CreateJob(job));
  auto started = f.r->StartBackup(job.id, "full", "manual", "tester");
  ASSERT_TRUE(started) << started.error().Message();
  auto end = std::chrono::steady_clock::now() + 180s;
  while (f.r->IsJobRunning(job.id) && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(50ms);
  auto run = f.db->GetRun(started->id);
  ASSERT_TRUE(run);
  std::string log = testutil::ReadFile(f.r->RunLogPath(run->id));
  ASSERT_EQ(run->status, store::RunStatus::kSuccess) << run->error << "\n" << log;
  std::set<std::string> names;
  for (const auto& file : run->files) names.insert(file.name);
  // One archive per database, the dot kept in its name, plus the file of global objects that goes
  // with include_users.
  EXPECT_EQ(names, (std::set<std::string>{"rn.x.pgdump.tar.zst", "rn_x.pgdump.tar.zst", "_globals.sql.zst"}));
  ASSERT_EQ(run->databases.size(), 2u);
  // The recorded count must cover both partitions once, 500 + 4500 = 5000; counting the parent and
  // its partitions together would give 10000.
  for (const auto& d : run->databases) {
    EXPECT_EQ(d.rows, 5000) << d.name;
    EXPECT_EQ(std::to_string(d.rows), Value(root, d.name, "SELECT count(*) FROM m"));
  }
  EXPECT_EQ(run->meta.at("pg_dump_major"), 15);
  EXPECT_EQ(log.find(source.password), std::string::npos) << "the password stays out of the log";

  RestoreRequest req;
  req.target_server_id = target.id;
  req.databases = {"rn.x", "rn_x"};
  req.rename = {{"rn.x", "rn_r1"}, {"rn_x", "rn_r2"}};
  // SetUp clears the source databases but not rn_r1 and rn_r2 on the second cluster, so copies
  // left by an interrupted test may still be there.
  req.drop_existing = true;
  req.restore_users = true;
  req.threads = 2;
  auto rs = f.r->StartRestore(run->id, req, 0, "alice");
  ASSERT_TRUE(rs) << rs.error().Message();
  store::Restore rec;
  end = std::chrono::steady_clock::now() + 180s;
  for (;;) {
    auto got = f.db->GetRestore(rs->id);
    ASSERT_TRUE(got);
    rec = *got;
    if (rec.status != store::RestoreStatus::kRunning && !f.r->Task(fmt::format("restore:{}", rs->id))) break;
    ASSERT_LT(std::chrono::steady_clock::now(), end) << "the restore did not end";
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(rec.status, store::RestoreStatus::kSuccess) << rec.error << "\n"
                                                        << testutil::ReadFile(f.r->RestoreLogPath(rec.id));
  EXPECT_EQ(Value(target, "rn_r1", "SELECT count(*) FROM m"), "5000");
  // pg_largeobject_metadata belongs to the connected database, which holds a single large object,
  // so its content can be read without knowing its id.
  EXPECT_EQ(Value(target, "rn_r2", "SELECT convert_from(lo_get(oid), 'UTF8') FROM pg_largeobject_metadata"),
            "blob");
}

// Drills of one pg_dump run on the second cluster (a superuser there, so assertions run as a
// reading role of their own). The backup's recorded row counts are then set off by hand, as a
// backup of a table that changed while it was dumped would record them: estimates within 10 %
// pass, further away they warn, and exact counts fail on any difference. Every drill drops its
// copy.
TEST_F(PgServers, DrillsOfAPgDumpRunCheckRowsAndDropTheirCopies) {
  const std::string db = "dr_pg_" + std::to_string(getpid());
  Sql(root, "postgres", {"DROP DATABASE IF EXISTS " + db + " WITH (FORCE)", "CREATE DATABASE " + db});
  // The destructor drops the source database on every way out of the test, including the early
  // return of a failed ASSERT. PgServers has no TearDown that would do it.
  struct DropSource {
    store::Server root;
    std::string db;
    ~DropSource() { Sql(root, "postgres", {"DROP DATABASE IF EXISTS " + db + " WITH (FORCE)"}); }
  } drop_source{root, db};
  // The grant comes last because ON ALL TABLES covers the tables that exist when it runs, not
  // later ones.
  Sql(root, db,
      {"CREATE TABLE big (id int PRIMARY KEY, v text)", "CREATE TABLE small (id int)",
       "INSERT INTO big SELECT g, md5(g::text) FROM generate_series(1, 1000) g",
       "INSERT INTO small SELECT generate_series(1, 300)",
       "GRANT SELECT ON ALL TABLES IN SCHEMA public TO " + source.username});
  auto local = f.LocalStorage("local");
  store::Job job;
  job.uuid = newUUID();
  job.name = "pg drills";
  job.server_id = source.id;
  job.method = "pg_dump";
  job.db_mode = store::JobDBMode::kInclude;
  job.databases = {db};
  job.compression = "zstd";
  store::JobTarget t;
  t.storage_id = local.id;
  job.targets.push_back(t);
  ASSERT_TRUE(f.db->CreateJob(job));
  auto started = f.r->StartBackup(job.id, "full", "manual", "tester");
  ASSERT_TRUE(started) << started.error().Message();
  auto end = std::chrono::steady_clock::now() + 180s;
  while (f.r->IsJobRunning(job.id) && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(50ms);
  auto run = f.db->GetRun(started->id);
  ASSERT_TRUE(run);
  ASSERT_EQ(run->status, store::RunStatus::kSuccess) << run->error << "\n"
                                                     << testutil::ReadFile(f.r->RunLogPath(run->id));
  auto recorded = f.db->RunTables(run->id);
  // Two levels are checked, the call's result and the optional inside it, hence the double
  // dereference below. Table names carry their schema.
  ASSERT_TRUE(recorded && recorded->has_value());
  ASSERT_EQ((**recorded)[db], (std::map<std::string, int64_t>{{"public.big", 1000}, {"public.small", 300}}));

  // The copy always holds 1000 rows in big, and recorded_big is what the catalogue claims. At 1090
  // the gap is 90, under 10 % of either count; at 1120 and 880 it is 120, over 10 % of either. The
  // last case records fewer rows than the copy has, so the tolerance is tried in both directions.
  // An empty mode asks for exact counts, where 1001 against 1000 already fails.
  struct Case {
    std::string name, mode;
    int64_t recorded_big;
    std::string rows_status, rows_name;
    bool foreign_assertion = false;  // one more assertion, reading what the drill may not
  } cases[] = {
      {"exact counts, as recorded", "", 1000, "ok", "Row counts"},
      {"exact counts, one row off", "", 1001, "failed", "Row counts"},
      {"estimates, as recorded", "estimate", 1000, "ok", "Row counts (estimated)"},
      {"estimates, 9 % away", "estimate", 1090, "ok", "Row counts (estimated)"},
      {"estimates, 12 % away", "estimate", 1120, "warning", "Row counts (estimated)"},
      {"estimates, 12 % the other way", "estimate", 880, "warning", "Row counts (estimated)", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case overwrites the counts left by the one before, and must do so before its drill
    // starts. small stays at its true 300, so big is the one table that can differ.
    ASSERT_TRUE(f.db->SetRunTables(
        run->id, store::TableStats{{db, {{"public.big", c.recorded_big}, {"public.small", 300}}}}));
    store::Drill d;
    d.job_id = job.id;
    d.name = "pg drill " + c.name;
    d.target_server_id = target.id;
    d.options.row_counts = c.mode;
    // This compares the copy with the true 1000, not with recorded_big, so it passes in each case,
    // even where the row check fails.
    d.assertions = {{"all rows", db, "SELECT count(*) = 1000 FROM big"}};
    if (c.foreign_assertion)
      d.assertions.push_back({"the cluster's passwords", db, "SELECT count(*) FROM pg_authid"});
    ASSERT_TRUE(f.db->CreateDrill(d));
    auto dr0 = f.r->StartDrill(d.id, run->id, "manual", "alice");
    ASSERT_TRUE(dr0) << dr0.error().Message();
    store::DrillRun dr;
    end = std::chrono::steady_clock::now() + 300s;
    for (;;) {
      auto got = f.db->GetDrillRun(dr0->id);
      ASSERT_TRUE(got);
      dr = *got;
      if (dr.status != "running" && !f.r->Task(fmt::format("drill:{}", dr.id))) break;
      ASSERT_LT(std::chrono::steady_clock::now(), end) << "the drill did not end";
      std::this_thread::sleep_for(50ms);
    }
    const std::string log = testutil::ReadFile(f.r->DrillLogPath(dr.id));
    std::map<std::string, const store::DrillCheck*> by;
    // The map holds pointers into dr.checks, so dr must stay unchanged while it is used. Looking
    // up a missing key with [] would insert a null pointer, which is why a count() assertion
    // precedes the lookups.
    for (const auto& check : dr.checks) by[check.kind + ":" + check.name] = &check;
    ASSERT_TRUE(by.count("restore:Restore") || !dr.checks.empty()) << log;
    ASSERT_EQ(dr.databases.size(), 1u) << log;
    // For example, drill run 7 of database dr_pg_4321 restores into dr_pg_4321__drill_7.
    EXPECT_EQ(dr.databases[0].temp, db + "__drill_" + std::to_string(dr.id));
    EXPECT_EQ(dr.databases[0].tables, 2);
    ASSERT_TRUE(by.count("rows:" + c.rows_name)) << log;
    const store::DrillCheck& rows = *by["rows:" + c.rows_name];
    EXPECT_EQ(rows.status, c.rows_status) << rows.message << "\n" << log;
    // 1000 + 300 rows as found in the copy, whatever was recorded and in either counting mode.
    EXPECT_EQ(dr.databases[0].rows, 1300) << log;
    if (c.rows_status != "ok") {
      // The check lists the differing table alone; small matches and is left out.
      ASSERT_EQ(rows.tables.size(), 1u);
      EXPECT_EQ(rows.tables[0].table, "public.big");
      EXPECT_EQ(rows.tables[0].expected, c.recorded_big);
      EXPECT_EQ(rows.tables[0].actual, 1000);
    }
    ASSERT_TRUE(by.count("sql:all rows")) << log;
    EXPECT_EQ(by["sql:all rows"]->status, "ok") << by["sql:all rows"]->message;
    EXPECT_EQ(by["sql:all rows"]->actual, "true");
    if (c.foreign_assertion) {
      // The assertion's reading role may not read the cluster's catalogue of passwords.
      ASSERT_TRUE(by.count("sql:the cluster's passwords")) << log;
      EXPECT_EQ(by["sql:the cluster's passwords"]->status, "failed");
      EXPECT_THAT(by["sql:the cluster's passwords"]->message, ::testing::HasSubstr("permission denied"));
    }
    // A row count warning does not fail a drill: the 1120 case still passes. The 880 case warns as
    // well, but fails because of its refused assertion.
    const bool fails = c.rows_status == "failed" || c.foreign_assertion;
    EXPECT_EQ(dr.status, fails ? "failed" : "passed") << dr.error;
    EXPECT_TRUE(dr.leftover.empty());
    // The cluster itself is asked whether the copy is gone, besides the drill's own list of
    // leftovers, and this holds for failed drills too.
    EXPECT_EQ(Value(target, "postgres",
                    "SELECT count(*) FROM pg_database WHERE datname = '" + dr.databases[0].temp + "'"),
              "0");
  }
}

}  // namespace
}  // namespace brevane::runner
