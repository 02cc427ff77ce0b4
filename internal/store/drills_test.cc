/*
 * Checks that drills and drill runs written through the store read back correctly, both through
 * the store and through direct SQL. The fixture seeds two servers and two jobs before each test,
 * because foreign keys refuse drills that point at unknown rows, and its helpers build or store
 * records on top of them. States that the store would not write itself, such as damaged JSON or
 * old timestamps, are set with SQL. Several tests end by dropping a table to reach the error
 * paths, so new steps belong before that point. The enumeration texts are tested last and need no
 * database.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/store/catalogue_fixture_test.h"

namespace brevane::store {
namespace {

using testing::At;
using testing::CatalogueFileTest;
using testing::Keys;
using ::testing::ElementsAre;
using testing::Unix;

// Gives each test the servers prod and sandbox and the jobs alpha and beta. Both jobs belong to
// prod, while drills and runs from the helpers target sandbox, so a mix-up of the two servers
// shows.
class DrillsTest : public CatalogueFileTest {
 protected:
  // The base fixture has to be ready before rows can be added, and the servers come before the
  // jobs, which need a server id.
  void SetUp() override {
    CatalogueFileTest::SetUp();
    prod_ = AddServer("prod");
    sandbox_ = AddServer("sandbox");
    job_a_ = AddJob("alpha", prod_);
    job_b_ = AddJob("beta", prod_);
  }

  // Only builds the value; its id stays 0 until CreateDrill stores it. The two notify flags differ
  // on purpose of telling them apart: failure is on, success keeps its default of off.
  Drill MakeDrill(int64_t job, const std::string& name) {
    Drill d;
    d.job_id = job;
    d.name = name;
    d.target_server_id = sandbox_;
    d.enabled = true;
    d.notify_failure = true;
    return d;
  }
  // Uses EXPECT because a fatal ASSERT cannot be used in a function that returns a value. If the
  // insert fails, the returned id is 0.
  int64_t CreateDrill(int64_t job, const std::string& name) {
    Drill d = MakeDrill(job, name);
    EXPECT_TRUE(store_->CreateDrill(d).has_value());
    return d.id;
  }
  // With the default start of 0 the store fills in the current time on insert. The job is alpha
  // for any drill passed in, so tests on beta must set job_id themselves.
  DrillRun MakeRun(int64_t drill, const std::string& status, int64_t started = 0) {
    DrillRun r;
    r.drill_id = drill;
    r.drill_name = "d";
    r.job_id = job_a_;
    r.job_name = "alpha";
    r.target_server_id = sandbox_;
    r.target_server_name = "sandbox";
    r.status = status;
    r.trigger = "manual";
    r.triggered_by = "admin";
    r.started_at = At(started);
    return r;
  }
  // Starts at 1000 rather than 0, which keeps the store from replacing the start time with the
  // current one.
  int64_t CreateRun(int64_t drill, const std::string& status, int64_t started = 1000) {
    DrillRun r = MakeRun(drill, status, started);
    EXPECT_TRUE(store_->CreateDrillRun(r).has_value());
    return r.id;
  }

  int64_t prod_ = 0, sandbox_ = 0, job_a_ = 0, job_b_ = 0;
};

// Follows a drill with each editable field set through the insert, the joined read, the JSON form
// and back from JSON.
TEST_F(DrillsTest, DrillReadsBackWithNamesAndLists) {
  Drill d = MakeDrill(job_a_, "weekly");
  d.schedule = "0 3 * * 0";
  d.databases = {"shop", "crm"};
  d.assertions = {{"orders", "shop", "SELECT COUNT(*) > 0 FROM orders"}};
  // Filled by position: threads, no_binlog, max_rto_minutes, row_counts.
  d.options = {4, true, 30, "estimate"};
  // The reverse of the flags from MakeDrill, so neither value can come from the helper's defaults.
  d.notify_success = true;
  d.notify_failure = false;
  // Taken before the insert, so the comparison holds even when the clock moves on to the next
  // second in between.
  const int64_t before = Now();
  ASSERT_TRUE(store_->CreateDrill(d).has_value());
  ASSERT_GT(d.id, 0);
  EXPECT_GE(Unix(d.created_at), before);
  EXPECT_EQ(d.created_at, d.updated_at);

  auto got = store_->GetDrill(d.id);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->job_id, job_a_);
  // The test never sets this name in d; it can only come from the join with the jobs table.
  EXPECT_EQ(got->job_name, "alpha");
  EXPECT_EQ(got->name, "weekly");
  EXPECT_EQ(got->target_server_id, sandbox_);
  EXPECT_EQ(got->target_server_name, "sandbox");
  EXPECT_EQ(got->schedule, "0 3 * * 0");
  EXPECT_TRUE(got->enabled);
  EXPECT_THAT(got->databases, ElementsAre("shop", "crm"));
  ASSERT_EQ(got->assertions.size(), 1u);
  EXPECT_EQ(got->assertions[0].name, "orders");
  EXPECT_EQ(got->assertions[0].database, "shop");
  EXPECT_EQ(got->assertions[0].sql, "SELECT COUNT(*) > 0 FROM orders");
  EXPECT_EQ(got->options.threads, 4);
  EXPECT_TRUE(got->options.no_binlog);
  EXPECT_EQ(got->options.max_rto_minutes, 30);
  EXPECT_EQ(got->options.row_counts, "estimate");
  EXPECT_TRUE(got->notify_success);
  EXPECT_FALSE(got->notify_failure);
  EXPECT_EQ(got->created_at, d.created_at);

  Json j = *got;
  // ElementsAre compares in order, so this pins the order of the keys as well as their presence.
  EXPECT_THAT(Keys(j),
              ElementsAre("id", "job_id", "job_name", "name", "target_server_id", "target_server_name",
                          "schedule", "enabled", "databases", "assertions", "options", "notify_success",
                          "notify_failure", "created_at", "updated_at"));
  EXPECT_EQ(j["options"].dump(),
            R"({"threads":4,"no_binlog":true,"max_rto_minutes":30,"row_counts":"estimate"})");
  EXPECT_EQ(j["assertions"].dump(),
            R"([{"name":"orders","database":"shop","sql":"SELECT COUNT(*) > 0 FROM orders"}])");

  // The JSON form reads back into an equal drill (the web API decodes requests this way).
  Drill back;
  FromJSON(j.dump(), back);
  EXPECT_EQ(back.name, "weekly");
  EXPECT_EQ(back.options.max_rto_minutes, 30);
  EXPECT_THAT(back.databases, ElementsAre("shop", "crm"));
  EXPECT_EQ(back.assertions.size(), 1u);
  // Times survive the trip through text because the store keeps whole seconds.
  EXPECT_EQ(back.created_at, d.created_at);
}

// Covers empty lists as the store writes them, then columns in forms that it would not write.
TEST_F(DrillsTest, EmptyListsAndOddColumnsReadAsEmptyLists) {
  int64_t id = CreateDrill(job_a_, "plain");
  // Both columns are read in one go: two empty lists give [][], whereas a NULL in either column
  // would make the whole concatenation NULL.
  EXPECT_EQ(Scalar("SELECT databases || assertions FROM drills"), "[][]");
  auto got = store_->GetDrill(id);
  ASSERT_TRUE(got.has_value());
  Json j = *got;
  EXPECT_EQ(j["databases"].dump(), "[]");
  EXPECT_EQ(j["assertions"].dump(), "[]");

  // Columns holding null, damaged JSON or other booleans than 1 still read.
  Sql("UPDATE drills SET databases='null', assertions='[{', options='', enabled=2, notify_failure=1");
  // The lookup must still succeed, as bad list or option text is tolerated when a row is read.
  got = store_->GetDrill(id);
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->databases.empty());
  EXPECT_TRUE(got->assertions.empty());
  EXPECT_FALSE(got->enabled) << "only 1 is true";
  EXPECT_TRUE(got->notify_failure);
  j = *got;
  EXPECT_EQ(j["databases"].dump(), "[]");
}

// Both lookups report a missing row as ErrNotFound, which callers can tell apart from a database
// failure.
TEST_F(DrillsTest, GetDrillMissingIsNotFound) {
  auto got = store_->GetDrill(42);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(got.error(), ErrNotFound()));
  auto run = store_->GetDrillRun(42);
  ASSERT_FALSE(run.has_value());
  EXPECT_TRUE(base::Is(run.error(), ErrNotFound()));
}

// Creates the drills out of order, with beta's first, so that insertion order cannot pass for the
// expected one. Two drills named m in the same job prove that the id breaks ties.
TEST_F(DrillsTest, ListDrillsOrdersByJobNameDrillNameAndId) {
  int64_t b_x = CreateDrill(job_b_, "x");
  int64_t a_z = CreateDrill(job_a_, "z");
  int64_t a_m1 = CreateDrill(job_a_, "m");
  int64_t a_m2 = CreateDrill(job_a_, "m");
  // A drill whose job name cannot be joined sorts first (empty name).
  Sql("PRAGMA foreign_keys=OFF; INSERT INTO drills(job_id,name,target_server_id,created_at,updated_at) "
      "VALUES(999,'ghost'," +
      std::to_string(sandbox_) + ",1,1); PRAGMA foreign_keys=ON");
  // The ghost row went in through SQL and not through CreateDrill, so its id is fetched from the
  // raw connection.
  int64_t ghost = raw_->LastInsertId();

  struct Case {
    int64_t job;
    std::vector<int64_t> want;
  };
  // 0 and -1 both mean no filter. Job 12345 does not exist and gives an empty list, not an error.
  for (const Case& c : {Case{0, {ghost, a_m1, a_m2, a_z, b_x}}, Case{-1, {ghost, a_m1, a_m2, a_z, b_x}},
                        Case{job_a_, {a_m1, a_m2, a_z}}, Case{job_b_, {b_x}}, Case{12345, {}}}) {
    SCOPED_TRACE(c.job);
    auto list = store_->ListDrills(c.job);
    ASSERT_TRUE(list.has_value()) << list.error().Message();
    std::vector<int64_t> ids;
    for (const auto& d : *list) ids.push_back(d.id);
    EXPECT_EQ(ids, c.want);
  }
  auto all = store_->ListDrills(0);
  ASSERT_TRUE(all.has_value());
  // Index 0 is the ghost drill, whose job 999 has no row to join; index 1 is the first drill of
  // alpha.
  EXPECT_EQ((*all)[0].job_name, "");
  EXPECT_EQ((*all)[1].job_name, "alpha");
  EXPECT_EQ((*all)[1].target_server_name, "sandbox");
}

// Changes each editable column, then checks that the creation time survives and that the joined
// names follow the new ids.
TEST_F(DrillsTest, UpdateDrillRewritesEditableColumnsOnly) {
  int64_t id = CreateDrill(job_a_, "weekly");
  // Sets both times far back. Without this the update could fall into the same second as the
  // insert, and a changed updated_at could not be told from an untouched one.
  Sql("UPDATE drills SET created_at=100, updated_at=100");
  Drill d = *store_->GetDrill(id);
  d.job_id = job_b_;
  d.name = "renamed";
  d.target_server_id = prod_;
  d.schedule = "@daily";
  d.enabled = false;
  d.databases = {"one"};
  d.assertions = {{"a", "", "SELECT 1"}};
  d.options.threads = 8;
  d.notify_success = true;
  d.notify_failure = false;
  d.created_at = At(5);  // never written by an update
  ASSERT_TRUE(store_->UpdateDrill(d).has_value());

  auto got = store_->GetDrill(id);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->job_id, job_b_);
  EXPECT_EQ(got->job_name, "beta");
  EXPECT_EQ(got->name, "renamed");
  EXPECT_EQ(got->target_server_name, "prod");
  EXPECT_EQ(got->schedule, "@daily");
  EXPECT_FALSE(got->enabled);
  EXPECT_THAT(got->databases, ElementsAre("one"));
  EXPECT_EQ(got->assertions.size(), 1u);
  EXPECT_EQ(got->options.threads, 8);
  EXPECT_TRUE(got->notify_success);
  EXPECT_FALSE(got->notify_failure);
  // Still the value set by SQL, not the 5 that was passed in d.
  EXPECT_EQ(Unix(got->created_at), 100);
  EXPECT_GT(Unix(got->updated_at), 100);

  Drill missing = d;
  missing.id = 999;
  EXPECT_TRUE(store_->UpdateDrill(missing).has_value()) << "updating a missing id is no error";
}

// Each case breaks one reference and leaves the other valid, so the refusal can only come from the
// one named.
TEST_F(DrillsTest, ForeignKeysRefuseUnknownJobsAndServers) {
  struct Case {
    const char* what;
    int64_t job, server;
  };
  // A 0 in a case stands for the valid id from the fixture.
  for (const Case& c : {Case{"job", 999, 0}, Case{"server", 0, 999}}) {
    SCOPED_TRACE(c.what);
    Drill d = MakeDrill(c.job ? c.job : job_a_, "x");
    if (c.server) d.target_server_id = c.server;
    auto st = store_->CreateDrill(d);
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(base::Is(st.error(), base::ErrorKind::kConflict)) << st.error().Message();
    // CreateDrill assigns the id after a successful insert only, so a refused drill must still
    // carry 0.
    EXPECT_EQ(d.id, 0);
  }
  // The drill id 0 is stored as NULL and breaks no key, which leaves the unknown backup run as the
  // sole reason for the refusal.
  DrillRun r = MakeRun(0, "running");
  r.run_id = 4242;  // no such backup run
  auto st = store_->CreateDrillRun(r);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(r.id, 0);
}

// Follows the use count of the sandbox: 2 after two drills, 1 after one is deleted, 2 again with
// the drill named three, and 0 once job beta is gone together with its two drills.
TEST_F(DrillsTest, DeleteDrillAndServerUse) {
  int64_t d1 = CreateDrill(job_a_, "one");
  CreateDrill(job_b_, "two");
  EXPECT_EQ(store_->DrillsUsingServer(sandbox_), 2);
  EXPECT_EQ(store_->DrillsUsingServer(prod_), 0);
  int64_t run = CreateRun(d1, "passed");

  ASSERT_TRUE(store_->DeleteDrill(d1).has_value());
  EXPECT_EQ(store_->DrillsUsingServer(sandbox_), 1);
  EXPECT_TRUE(base::Is(store_->GetDrill(d1).error(), ErrNotFound()));
  // The run outlives its drill.
  auto r = store_->GetDrillRun(run);
  ASSERT_TRUE(r.has_value());
  // The reference is cleared to NULL when the drill goes, while the copied name checked next
  // remains.
  EXPECT_EQ(r->drill_id, std::nullopt);
  EXPECT_EQ(r->drill_name, "d");

  // Deleting a job takes its drills and keeps their runs; a sandbox in use cannot be deleted.
  int64_t run_b = CreateRun(CreateDrill(job_b_, "three"), "failed");
  // Two drills still target the sandbox here, so the foreign key must refuse the delete.
  EXPECT_FALSE(raw_->Exec("DELETE FROM servers WHERE id=" + std::to_string(sandbox_)).has_value());
  Sql("DELETE FROM jobs WHERE id=" + std::to_string(job_b_));
  EXPECT_EQ(store_->DrillsUsingServer(sandbox_), 0);
  EXPECT_TRUE(store_->GetDrillRun(run_b).has_value());

  Sql("DROP TABLE drills");
  // Without the table the count cannot be prepared, and the method answers 0 instead of an error.
  EXPECT_EQ(store_->DrillsUsingServer(sandbox_), 0);
}

// Takes one run through its life: inserted while running, updated to a failed result, read back,
// turned into JSON, then updated again with its optional parts cleared.
TEST_F(DrillsTest, DrillRunRoundTrip) {
  int64_t drill = CreateDrill(job_a_, "weekly");
  DrillRun r = MakeRun(drill, "running");  // zero start time
  r.run_id = 0;                            // stored as NULL
  r.run_dir = "2024-05-01_0300";
  const int64_t before = Now();
  ASSERT_TRUE(store_->CreateDrillRun(r).has_value());
  ASSERT_GT(r.id, 0);
  // The store wrote the start time it chose back into r, since r came in with zero.
  EXPECT_GE(Unix(r.started_at), before);
  EXPECT_EQ(Scalar("SELECT run_id FROM drill_runs"), "<null>");
  EXPECT_EQ(Scalar("SELECT databases || checks || leftover FROM drill_runs"), "[][][]");
  // The insert leaves this column out, so a running run has no finish time.
  EXPECT_EQ(Scalar("SELECT finished_at FROM drill_runs"), "<null>");

  r.status = "failed";
  // Built from whole seconds, so the value compares equal after it has been stored and read.
  r.finished_at = At(Unix(r.started_at) + 90);
  r.restore_ms = 61000;
  r.check_ms = 1500;
  r.databases = {{"shop", "brv_drill_1_shop", 12, 3400}};
  DrillCheck rows;
  rows.kind = "rows";
  rows.database = "shop";
  rows.name = "Row counts";
  rows.status = "failed";
  rows.expected = "3400";
  rows.actual = "3399";
  // An actual count of -1 marks a table missing from the copy; it has to survive as a negative
  // number and not turn into 0.
  rows.tables = {{"orders", 100, 99}, {"gone", 5, -1}};
  DrillCheck restore;
  restore.kind = "restore";
  restore.name = "Restore";
  restore.status = "ok";
  // The restore check goes first although it was built second; the list must come back in this
  // order.
  r.checks = {restore, rows};
  r.summary = "1 of 2 checks failed";
  r.error = "row counts differ";
  r.leftover = {"brv_drill_1_shop"};
  // Columns fixed at insert never change.
  r.drill_name = "changed";
  r.trigger = "schedule";
  ASSERT_TRUE(store_->UpdateDrillRun(r).has_value());

  auto got = store_->GetDrillRun(r.id);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->drill_id, drill);
  // The update was given the name changed and the trigger schedule, yet the row keeps what the
  // insert wrote.
  EXPECT_EQ(got->drill_name, "d");
  EXPECT_EQ(got->trigger, "manual");
  EXPECT_EQ(got->triggered_by, "admin");
  EXPECT_EQ(got->job_id, job_a_);
  // The 0 set before the insert comes back as an absent id.
  EXPECT_EQ(got->run_id, std::nullopt);
  EXPECT_EQ(got->run_dir, "2024-05-01_0300");
  EXPECT_EQ(got->target_server_id, sandbox_);
  EXPECT_EQ(got->target_server_name, "sandbox");
  EXPECT_EQ(got->status, "failed");
  EXPECT_EQ(got->started_at, r.started_at);
  EXPECT_EQ(got->finished_at, r.finished_at);
  EXPECT_EQ(got->restore_ms, 61000);
  EXPECT_EQ(got->check_ms, 1500);
  ASSERT_EQ(got->databases.size(), 1u);
  EXPECT_EQ(got->databases[0].temp, "brv_drill_1_shop");
  EXPECT_EQ(got->databases[0].tables, 12);
  EXPECT_EQ(got->databases[0].rows, 3400);
  ASSERT_EQ(got->checks.size(), 2u);
  EXPECT_EQ(got->checks[0].kind, "restore");
  // The empty message was left out of the stored JSON and reads back as an empty text.
  EXPECT_EQ(got->checks[1].message, "");
  ASSERT_EQ(got->checks[1].tables.size(), 2u);
  EXPECT_EQ(got->checks[1].tables[1].actual, -1);
  EXPECT_EQ(got->summary, "1 of 2 checks failed");
  EXPECT_EQ(got->error, "row counts differ");
  EXPECT_THAT(got->leftover, ElementsAre("brv_drill_1_shop"));

  Json j = *got;
  EXPECT_THAT(Keys(j), ElementsAre("id", "drill_id", "drill_name", "job_id", "job_name", "run_id", "run_dir",
                                   "target_server_id", "target_server_name", "status", "trigger",
                                   "triggered_by", "started_at", "finished_at", "restore_ms", "check_ms",
                                   "databases", "checks", "summary", "error", "leftover"));
  EXPECT_TRUE(j["run_id"].is_null());
  EXPECT_EQ(j["finished_at"], FormatTime(*r.finished_at));
  // Empty optional parts of a check are left out.
  EXPECT_EQ(j["checks"][0].dump(), R"({"kind":"restore","name":"Restore","status":"ok"})");
  // This check has no message, so that key is absent although the other optional ones are there.
  EXPECT_THAT(Keys(j["checks"][1]),
              ElementsAre("kind", "database", "name", "status", "expected", "actual", "tables"));
  EXPECT_EQ(j["checks"][1]["tables"][1].dump(), R"({"table":"gone","expected":5,"actual":-1})");
  EXPECT_EQ(j["databases"][0].dump(), R"({"name":"shop","temp":"brv_drill_1_shop","tables":12,"rows":3400})");

  // An absent finish time and empty lists are written as NULL and [].
  r.finished_at = std::nullopt;
  r.databases.clear();
  r.checks.clear();
  r.leftover.clear();
  // An update is also able to clear: values written by the first update must not linger.
  ASSERT_TRUE(store_->UpdateDrillRun(r).has_value());
  EXPECT_EQ(Scalar("SELECT finished_at FROM drill_runs"), "<null>");
  EXPECT_EQ(Scalar("SELECT databases || checks || leftover FROM drill_runs"), "[][][]");
  got = store_->GetDrillRun(r.id);
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(Json(*got)["finished_at"].is_null());
}

// The list is overwritten and not extended: two names, then none, leaves [].
TEST_F(DrillsTest, SetDrillLeftoverReplacesTheList) {
  int64_t run = CreateRun(CreateDrill(job_a_, "w"), "running");
  store_->SetDrillLeftover(run, {"brv_a", "brv_b"});
  EXPECT_EQ(Scalar("SELECT leftover FROM drill_runs"), R"(["brv_a","brv_b"])");
  store_->SetDrillLeftover(run, {});
  EXPECT_EQ(Scalar("SELECT leftover FROM drill_runs"), "[]");
  store_->SetDrillLeftover(run + 100, {"x"});  // a missing run: nothing happens, nothing reported
  // The call for the unknown id must not have inserted a row.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM drill_runs"), 1);
}

// Five runs over two drills and two jobs, two of them tied to the same backup run, so each filter
// picks a different subset.
TEST_F(DrillsTest, ListDrillRunsFiltersAndPages) {
  int64_t d1 = CreateDrill(job_a_, "one");
  int64_t d2 = CreateDrill(job_b_, "two");
  int64_t backup = AddRun(1000, "success");
  // d1: 3 runs of job a, the last one on the backup run; d2: 2 runs of job b.
  int64_t r1 = CreateRun(d1, "passed");
  int64_t r2 = CreateRun(d1, "failed");
  // Built by hand because CreateRun has no parameter for the backup run.
  DrillRun on_backup = MakeRun(d1, "passed");
  on_backup.run_id = backup;
  ASSERT_TRUE(store_->CreateDrillRun(on_backup).has_value());
  int64_t r3 = on_backup.id;
  DrillRun b1 = MakeRun(d2, "passed");
  // Replaces the job alpha that MakeRun sets; otherwise the filter by job would find nothing for
  // beta.
  b1.job_id = job_b_;
  ASSERT_TRUE(store_->CreateDrillRun(b1).has_value());
  DrillRun b2 = MakeRun(d2, "running");
  b2.job_id = job_b_;
  b2.run_id = backup;
  ASSERT_TRUE(store_->CreateDrillRun(b2).has_value());

  struct Case {
    DrillRunFilter f;
    std::vector<int64_t> want;
    int64_t total;
  };
  // The five numbers are drill, job, run, limit and offset. Filters combine with AND, so drill d1
  // with job beta matches nothing. A limit of 2 with offset 2 skips the two newest and returns r3
  // and r2, while the total stays 5. An offset of 10 gives an empty page with the same total.
  std::vector<Case> cases = {
      {{0, 0, 0, 0, 0}, {b2.id, b1.id, r3, r2, r1}, 5},
      {{d1, 0, 0, 0, 0}, {r3, r2, r1}, 3},
      {{0, job_b_, 0, 0, 0}, {b2.id, b1.id}, 2},
      {{0, 0, backup, 0, 0}, {b2.id, r3}, 2},
      {{d1, 0, backup, 0, 0}, {r3}, 1},
      {{d1, job_b_, 0, 0, 0}, {}, 0},
      {{-1, -1, -1, 2, 0}, {b2.id, b1.id}, 5},
      {{0, 0, 0, 2, 2}, {r3, r2}, 5},
      {{0, 0, 0, 2, 10}, {}, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.f.drill_id << "/" << c.f.job_id << "/" << c.f.run_id << " limit "
                                      << c.f.limit << " offset " << c.f.offset);
    auto page = store_->ListDrillRuns(c.f);
    ASSERT_TRUE(page.has_value()) << page.error().Message();
    std::vector<int64_t> ids;
    for (const auto& r : page->items) ids.push_back(r.id);
    EXPECT_EQ(ids, c.want);
    EXPECT_EQ(page->total, c.total);
  }
}

// Inserts 520 runs in one statement, more than the largest page allowed, so that each page size
// shows in the number of items.
TEST_F(DrillsTest, ListDrillRunsClampsThePageSize) {
  int64_t drill = CreateDrill(job_a_, "many");
  Sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<520) "
      "INSERT INTO drill_runs(drill_id,status,started_at) SELECT " +
      std::to_string(drill) + ",'passed',i FROM n");
  // 501 is the telling case: it falls back to 50 and is not cut to 500.
  for (auto [limit, want] :
       std::vector<std::pair<int, size_t>>{{0, 50}, {-5, 50}, {501, 50}, {500, 500}, {1, 1}}) {
    SCOPED_TRACE(limit);
    DrillRunFilter f;
    f.limit = limit;
    auto page = store_->ListDrillRuns(f);
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(page->items.size(), want);
    EXPECT_EQ(page->total, 520);
    // The table was empty, so the ids run from 1 to 520 and the newest run comes first at each
    // page size.
    EXPECT_EQ(page->items.front().id, 520);
  }
  Sql("DROP TABLE drill_runs");
  // With the table gone the list reports an error, while LastDrillRun can only answer that there
  // is no run.
  EXPECT_FALSE(store_->ListDrillRuns({}).has_value());
  EXPECT_EQ(store_->LastDrillRun(drill), std::nullopt);
}

TEST_F(DrillsTest, LastDrillRunIsTheDrillsNewest) {
  int64_t d1 = CreateDrill(job_a_, "one");
  int64_t d2 = CreateDrill(job_a_, "two");
  EXPECT_EQ(store_->LastDrillRun(d1), std::nullopt);
  CreateRun(d1, "passed", 5000);
  int64_t newest = CreateRun(d1, "failed", 10);  // the higher id wins, not the later start
  // The other drill now owns the highest id of all, so the lookup fails here if it ignores the
  // drill filter.
  CreateRun(d2, "passed");
  auto last = store_->LastDrillRun(d1);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->id, newest);
  // No drill has id 0: asking for it must not answer another drill's run.
  EXPECT_EQ(store_->LastDrillRun(0), std::nullopt);
}

// Each row gives a state before the call, whether the run is to be returned, and its status
// afterwards.
TEST_F(DrillsTest, InterruptedDrillsRecoversRunsAtStartUp) {
  int64_t drill = CreateDrill(job_a_, "w");
  struct Row {
    const char* status;
    const char* leftover;
    bool returned;
    const char* status_after;
  };
  // A run is returned when it is running or has leftovers. Both spellings of no leftovers, an
  // empty text and [], appear among the rows that must be left out.
  const std::vector<Row> rows = {
      {"running", R"(["brv_1_a","brv_1_b"])", true, "failed"},
      {"running", "[]", true, "failed"},
      {"passed", R"(["brv_3_a"])", true, "passed"},
      {"passed", "[]", false, "passed"},
      {"failed", "", false, "failed"},
      {"canceled", "[]", false, "canceled"},
  };
  std::vector<int64_t> ids;
  for (const auto& r : rows) {
    // The list is patched with SQL afterwards, because the store writes an empty list as [] and
    // would never produce the empty text.
    int64_t id = CreateRun(drill, r.status);
    Sql(std::string("UPDATE drill_runs SET leftover='") + r.leftover + "' WHERE id=" + std::to_string(id));
    ids.push_back(id);
  }
  const int64_t before = Now();
  auto got = store_->InterruptedDrills();

  std::vector<int64_t> want_ids;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].returned) want_ids.push_back(ids[i]);
  }
  std::vector<int64_t> got_ids;
  for (const auto& r : got) got_ids.push_back(r.id);
  EXPECT_EQ(got_ids, want_ids);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].status, "running") << "returned as read, before the update";
  EXPECT_THAT(got[0].leftover, ElementsAre("brv_1_a", "brv_1_b"));
  EXPECT_EQ(got[2].status, "passed");

  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    auto r = store_->GetDrillRun(ids[i]);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, rows[i].status_after);
    if (std::string(rows[i].status) == "running") {
      EXPECT_EQ(r->error, "Interrupted by an application restart");
      ASSERT_TRUE(r->finished_at.has_value());
      EXPECT_GE(Unix(*r->finished_at), before);
    } else {
      // Finished runs must come through untouched: CreateRun gave them no error and no finish
      // time, and the update may not add any.
      EXPECT_EQ(r->error, "");
      EXPECT_EQ(r->finished_at, std::nullopt);
    }
  }
  // Runs with leftovers come back at every start until the list is empty.
  auto again = store_->InterruptedDrills();
  // The first and third rows remain because of their leftovers. The second was running without
  // any, so once marked as failed it no longer matches.
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[0].status, "failed");
  store_->SetDrillLeftover(ids[0], {});
  // Clearing the first row's list leaves only the passed run with brv_3_a.
  EXPECT_EQ(store_->InterruptedDrills().size(), 1u);

  Sql("DROP TABLE drill_runs");
  // A failed read gives an empty list rather than an error.
  EXPECT_TRUE(store_->InterruptedDrills().empty());
}

// Each row that must stay breaks one condition of the purge: still running, started at or after
// the cutoff, or a leftover column that is not plainly empty.
TEST_F(DrillsTest, PurgeDrillRunsDeletesOnlyOldCleanFinishedRuns) {
  int64_t drill = CreateDrill(job_a_, "w");
  const int64_t cutoff = 100000;
  struct Row {
    const char* status;
    int64_t started;
    const char* leftover;
    bool purged;
  };
  // The first row starts one second before the cutoff and goes; the one starting exactly on it
  // stays. A leftover text of null is neither empty nor [], so that run is kept too.
  const std::vector<Row> rows = {
      {"passed", cutoff - 1, "[]", true},    {"failed", 10, "", true},
      {"canceled", 10, "[]", true},          {"running", 10, "[]", false},
      {"passed", cutoff, "[]", false},       {"passed", cutoff + 50, "[]", false},
      {"failed", 10, R"(["brv_x"])", false}, {"failed", 10, "null", false},
  };
  std::vector<int64_t> want;
  std::vector<int64_t> ids;
  for (const auto& r : rows) {
    int64_t id = CreateRun(drill, r.status, r.started);
    Sql(std::string("UPDATE drill_runs SET leftover='") + r.leftover + "' WHERE id=" + std::to_string(id));
    ids.push_back(id);
    if (r.purged) want.push_back(id);
  }
  auto got = store_->PurgeDrillRuns(At(cutoff));
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  // The ids handed back must name exactly the purged runs.
  EXPECT_EQ(*got, want);
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    // Looks at the table itself, so that the returned ids are not taken as proof of the deletes.
    EXPECT_EQ(store_->GetDrillRun(ids[i]).has_value(), !rows[i].purged);
  }
  Sql("DROP TABLE drill_runs");
  // Unlike InterruptedDrills, a purge that cannot read the table reports the error.
  EXPECT_FALSE(store_->PurgeDrillRuns(At(cutoff)).has_value());
}

// Parse gives no value for an unknown text, while ParseOr falls back to the kUnknown of the table.
TEST(DrillEnums, TextsRoundTrip) {
  EXPECT_EQ(ToString(DrillOutcome::kCanceled), "canceled");
  EXPECT_EQ(Parse<DrillOutcome>("passed"), DrillOutcome::kPassed);
  EXPECT_EQ(Parse<DrillOutcome>("interrupted"), std::nullopt);
  EXPECT_EQ(ToString(CheckKind::kIntegrity), "integrity");
  EXPECT_EQ(Parse<CheckKind>("rto"), CheckKind::kRTO);
  EXPECT_EQ(ToString(CheckStatus::kWarning), "warning");
  // The empty text is a real entry for the exact mode, so an unset row_counts option means exact
  // counts.
  EXPECT_EQ(ToString(RowCountMode::kExact), "");
  EXPECT_EQ(Parse<RowCountMode>("estimate"), RowCountMode::kEstimate);
  EXPECT_EQ(ParseOr<RowCountMode>("guess"), RowCountMode::kExact);
}

}  // namespace
}  // namespace brevane::store
