// A run's dependents are found through indexes, and the newest drill run of every job agrees with
// the drill run list of each job.

#include <gtest/gtest.h>

#include <map>

#include "internal/store/record_fixture_test.h"

namespace brevane::store {
namespace {

// Runs two store readers against real rows and checks the outcome from a second side: the
// dependents of a run together with SQLite's query plan, and the newest drill runs together with
// the per-job list. PlanOf and AddDrillRun go through raw SQL.
class JobNewestReadersTest : public recfix::RecordTest {
 protected:
  // Column 3 of EXPLAIN QUERY PLAN is the readable detail, joined here one step per line. The
  // explained query itself is not run, so the ids in it need not exist.
  std::string PlanOf(const std::string& sql) {
    std::string out;
    auto st = raw_->Prepare("EXPLAIN QUERY PLAN " + sql);
    EXPECT_TRUE(st.has_value());
    while (st && st->Step().value_or(false)) out += st->Text(3) + "\n";
    return out;
  }
  int64_t AddDrillRun(int64_t job_id, const std::string& status, int64_t started,
                      const std::string& summary) {
    // The status and summary are pasted between quotes, so neither may contain a single quote.
    // Only "failed" gets an error text.
    Sql("INSERT INTO drill_runs(job_id,job_name,status,started_at,summary,error) VALUES(" +
        std::to_string(job_id) + ",'j','" + status + "'," + std::to_string(started) + ",'" + summary + "','" +
        (status == "failed" ? "restore failed" : "") + "')");
    return raw_->LastInsertId();
  }
};

TEST_F(JobNewestReadersTest, DependentsAreFoundThroughIndexesNotAScanOfEveryRun) {
  Job j = MakeJob("chain");
  Run full = NewRun("full", j.id, 100, RunStatus::kSuccess);
  full.method = "physical";
  const int64_t full_id = Create(full);
  int64_t parent = full_id;
  std::vector<int64_t> incrementals;
  for (int i = 1; i <= 3; ++i) {
    Run r = NewRun("incr" + std::to_string(i), j.id, 100 + i * 10, RunStatus::kSuccess);
    r.method = "physical";
    r.type = RunType::kIncremental;
    // Builds the chain full, incr1, incr2, incr3: each parent is the run before, while the base
    // stays the full run.
    r.parent_id = parent;
    r.base_id = full_id;
    parent = Create(r);
    incrementals.push_back(parent);
  }
  // What the run page shows: the runs that build on the first incremental.
  auto deps = store_->Dependents(incrementals[0]);
  ASSERT_TRUE(deps.has_value()) << deps.error().Message();
  // incr3 is absent because its parent is incr2 and its base is the full run.
  EXPECT_EQ(Ids(*deps), (std::vector<int64_t>{incrementals[1]}));
  auto of_full = store_->Dependents(full_id);
  ASSERT_TRUE(of_full.has_value());
  EXPECT_EQ(Ids(*of_full), incrementals);

  const std::string plan = PlanOf(
      "SELECT id FROM runs WHERE (parent_id=1 OR base_id=1) AND id<>1 AND status NOT IN "
      "('deleted','failed','canceled') ORDER BY started_at ASC, id ASC");
  EXPECT_NE(plan.find("runs_parent"), std::string::npos) << plan;
  EXPECT_NE(plan.find("runs_base"), std::string::npos) << plan;
  // SQLite reports a walk through a whole table as SCAN and an index lookup as SEARCH.
  EXPECT_EQ(plan.find("SCAN runs"), std::string::npos) << plan;
}

TEST_F(JobNewestReadersTest, NewestDrillRunOfEveryJobIsTheOneTheListShowsFirst) {
  Job a = MakeJob("a");
  Job b = MakeJob("b");
  Job none = MakeJob("none");
  AddDrillRun(a.id, "success", 100, "old");
  AddDrillRun(b.id, "failed", 300, "b only");
  // The list orders by id: a later id with an earlier start still comes first.
  const int64_t a_newest = AddDrillRun(a.id, "running", 50, "newest id");
  // This row has the highest id and the latest start but no job, so it must not appear in the
  // result.
  Sql("INSERT INTO drill_runs(job_id,job_name,status,started_at) VALUES(NULL,'gone','success',500)");

  auto rows = store_->NewestDrillRunsOfJobs();
  ASSERT_TRUE(rows.has_value()) << rows.error().Message();
  std::map<int64_t, DrillRun> by_job;
  for (const auto& d : *rows) {
    ASSERT_TRUE(d.job_id.has_value());
    by_job[*d.job_id] = d;
  }
  EXPECT_EQ(by_job.size(), 2u);
  EXPECT_EQ(by_job[a.id].id, a_newest);
  for (const Job* j : {&a, &b, &none}) {
    DrillRunFilter f;
    f.job_id = j->id;
    f.limit = 1;
    auto page = store_->ListDrillRuns(f);
    ASSERT_TRUE(page.has_value());
    // The job "none" takes this branch: an empty list must mean no entry in the map.
    if (page->items.empty()) {
      EXPECT_FALSE(by_job.contains(j->id)) << j->name;
      continue;
    }
    const DrillRun& want = page->items.front();
    ASSERT_TRUE(by_job.contains(j->id)) << j->name;
    const DrillRun& got = by_job[j->id];
    EXPECT_EQ(got.id, want.id) << j->name;
    EXPECT_EQ(got.status, want.status) << j->name;
    EXPECT_EQ(got.started_at, want.started_at) << j->name;
    EXPECT_EQ(got.summary, want.summary) << j->name;
    EXPECT_EQ(got.error, want.error) << j->name;
  }
}

}  // namespace
}  // namespace brevane::store
