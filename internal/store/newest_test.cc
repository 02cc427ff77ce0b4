// The batched newest-run queries agree with their single-job forms and are answered from indexes.

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "internal/store/record_fixture_test.h"

namespace brevane::store {
namespace {

using recfix::At;

// Adds runs with a chosen method, kind, status and start, and shows SQLite's query plans, so that
// tests can check both which run is picked and which index finds it.
class NewestTest : public recfix::RecordTest {
 protected:
  // The size is set equal to the start, so a returned row can be matched to its run by either
  // value.
  int64_t Add(int64_t job, const std::string& method, RunType type, RunStatus status, int64_t start) {
    Run r = NewRun("r" + std::to_string(++n_), job, start, status);
    r.method = method;
    r.type = type;
    r.size_bytes = start;
    return Create(r);
  }
  // Joins the plan's steps, one per line. Column 3 of EXPLAIN QUERY PLAN holds the readable text
  // that names the index used.
  std::string Plan(const std::string& sql) {
    std::string out;
    auto st = raw_->Prepare("EXPLAIN QUERY PLAN " + sql);
    EXPECT_TRUE(st.has_value());
    while (st && st->Step().value_or(false)) out += st->Text(3) + "\n";
    return out;
  }
  // Numbers the runs so that each gets its own uuid within a test.
  int n_ = 0;
};

// Job a has newer full runs than the one at 100, but the run at 300 failed and the one at 400 used
// another method. Job b checks the tie at 500, and the job without runs must yield no row.
TEST_F(NewestTest, GoodRunsPerKindFollowTheJobsMethodAndTies) {
  Job a = MakeJob("a");
  Job b = MakeJob("b");
  Job never = MakeJob("never");
  int64_t old_full = Add(a.id, "mysqldump", RunType::kFull, RunStatus::kSuccess, 100);
  Add(a.id, "mysqldump", RunType::kFull, RunStatus::kFailed, 300);  // not good
  Add(a.id, "physical", RunType::kFull, RunStatus::kSuccess, 400);  // another method
  int64_t diff = Add(a.id, "mysqldump", RunType::kDifferential, RunStatus::kPartial, 200);
  int64_t tie1 = Add(b.id, "mysqldump", RunType::kFull, RunStatus::kSuccess, 500);
  int64_t tie2 = Add(b.id, "mysqldump", RunType::kFull, RunStatus::kSuccess, 500);  // same start: higher id
  Add(b.id, "mysqldump", RunType::kIncremental, RunStatus::kRunning, 600);
  (void)tie1;

  auto rows = store_->NewestGoodRuns();
  ASSERT_TRUE(rows.has_value()) << rows.error().Message();
  // Rows are ordered by job and then by the kind's text, so 'differential' comes before 'full'.
  // Kinds without a good run have no row.
  struct Want {
    int64_t job;
    RunType type;
    int64_t run;
  } want[] = {
      {a.id, RunType::kDifferential, diff}, {a.id, RunType::kFull, old_full}, {b.id, RunType::kFull, tie2}};
  ASSERT_EQ(rows->size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    EXPECT_EQ((*rows)[i].job_id, want[i].job) << i;
    EXPECT_EQ((*rows)[i].type.value(), want[i].type) << i;
    EXPECT_EQ((*rows)[i].run_id, want[i].run) << i;
  }
  EXPECT_EQ((*rows)[1].started_at, At(100));
  EXPECT_EQ((*rows)[1].size_bytes, 100);
  (void)never;

  // Switching the job's method switches which runs count.
  a.method = "physical";
  ASSERT_TRUE(store_->UpdateJob(a));
  // The update alone must change the choice, as no run was touched. Job a now has just its
  // physical full run at 400, its differential being of the old method, and job b keeps its row:
  // two in all.
  rows = store_->NewestGoodRuns();
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].started_at, At(400));
}

// Over a random catalogue the batched forms pick exactly the runs of the single-job queries.
TEST_F(NewestTest, AgreeWithTheSingleJobQueries) {
  std::vector<Job> jobs;
  for (int i = 0; i < 6; ++i) jobs.push_back(MakeJob("j" + std::to_string(i)));
  // A fixed seed gives the same numbers each time, so a failure can be repeated.
  std::mt19937 rng(7);
  const RunStatus statuses[] = {RunStatus::kSuccess,  RunStatus::kPartial, RunStatus::kFailed,
                                RunStatus::kCanceled, RunStatus::kQueued,  RunStatus::kRunning,
                                RunStatus::kDeleted};
  const RunType types[] = {RunType::kFull, RunType::kIncremental, RunType::kDifferential};
  // With 300 runs in 50 possible start seconds, many starts coincide, which puts the rule of the
  // higher id to the test.
  for (int i = 0; i < 300; ++i) {
    const Job& j = jobs[rng() % 5];  // the last job has no runs
    int64_t id = Add(j.id, rng() % 4 ? "mysqldump" : "physical", types[rng() % 3], statuses[rng() % 7],
                     1000 + static_cast<int64_t>(rng() % 50));
    // About a third of the runs get an outcome with a time. The 20 possible times make ties
    // between verifications likely as well.
    if (rng() % 3 == 0)
      Sql("UPDATE runs SET verify_status='" + std::string(rng() % 2 ? "ok" : "failed") +
          "', verified_at=" + std::to_string(5000 + rng() % 20) + " WHERE id=" + std::to_string(id));
    else if (rng() % 5 == 0)
      Sql("UPDATE runs SET verify_status='ok' WHERE id=" + std::to_string(id));  // no time: not counted
  }
  auto good = store_->NewestGoodRuns();
  auto fin = store_->NewestFinishedRuns();
  auto ver = store_->NewestVerifiedRuns();
  ASSERT_TRUE(good && fin && ver);
  for (const Job& j : jobs) {
    // The newest good run of any kind is the newest of the per-kind rows.
    std::optional<NewestRun> any;
    // Uses the same order as the queries, later start and then higher id, to reduce a job's rows,
    // at most one per kind, to a single run.
    for (const auto& r : *good)
      if (r.job_id == j.id && (!any || r.started_at > any->started_at ||
                               (r.started_at == any->started_at && r.run_id > any->run_id)))
        any = r;
    auto single = store_->LastSuccessfulRun(j.id, j.method);
    // Having no run must agree too: the sixth job has none, so both sides have to come back empty.
    ASSERT_EQ(any.has_value(), single.has_value()) << j.name;
    if (single) {
      EXPECT_EQ(any->run_id, single->id) << j.name;
    }

    // Taking the first match is enough, since these queries give at most one row per job.
    auto pick = [&](const std::vector<NewestRun>& rows) -> std::optional<int64_t> {
      for (const auto& r : rows)
        if (r.job_id == j.id) return r.run_id;
      return std::nullopt;
    };
    auto lf = store_->LastFinishedRun(j.id);
    // An absent run becomes nullopt on both sides, so a job missing from the batch matches a
    // lookup that finds nothing.
    EXPECT_EQ(pick(*fin), lf ? std::optional(lf->id) : std::nullopt) << j.name;
    auto lv = store_->LastVerifiedRun(j.id);
    EXPECT_EQ(pick(*ver), lv ? std::optional(lv->id) : std::nullopt) << j.name;
  }
}

// The batched queries start from the jobs table, so a run whose job is gone cannot appear, even if
// the run itself remains.
TEST_F(NewestTest, RunsOfDeletedJobsAreNotReadAndTheIndexesAnswer) {
  Job gone = MakeJob("gone");
  Add(gone.id, "mysqldump", RunType::kFull, RunStatus::kSuccess, 10);
  ASSERT_TRUE(store_->DeleteJob(gone.id));
  for (auto rows : {store_->NewestGoodRuns(), store_->NewestFinishedRuns(), store_->NewestVerifiedRuns()}) {
    ASSERT_TRUE(rows.has_value());
    EXPECT_TRUE(rows->empty());
  }
  // The subqueries seek the partial indexes (their conditions must stay worded alike).
  EXPECT_NE(Plan("SELECT g.id FROM runs g WHERE g.job_id = 1 AND g.method = 'm' AND g.type = 'full' AND "
                 "g.status IN ('success','partial') ORDER BY g.started_at DESC, g.id DESC LIMIT 1")
                .find("runs_good"),
            std::string::npos);
  // The plan must name runs_verified. SQLite uses a partial index only when the query's conditions
  // imply the index's own, so changing the wording of either one can lose it.
  EXPECT_NE(Plan("SELECT v.id FROM runs v WHERE v.job_id = 1 AND v.verified_at IS NOT NULL AND "
                 "v.verify_status IN ('ok','failed') ORDER BY v.verified_at DESC, v.id DESC LIMIT 1")
                .find("runs_verified"),
            std::string::npos);
}

}  // namespace
}  // namespace brevane::store
