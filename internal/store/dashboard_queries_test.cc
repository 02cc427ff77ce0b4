// The start page's reads: the batched newest run and newest good run of every job agree with the
// single-job queries they replace, are answered from indexes, and the kept counters and chart
// follow every change of the catalogue.

#include <gtest/gtest.h>

#include <random>

#include "internal/store/record_fixture_test.h"

namespace brevane::store {
namespace {

class DashboardQueriesTest : public recfix::RecordTest {
 protected:
  int64_t AddRunOf(int64_t job, const std::string& method, RunStatus status, int64_t start,
                   const std::string& error = "") {
    Run r = NewRun("d" + std::to_string(++n_), job, start, status);
    r.method = method;
    r.size_bytes = start * 10;
    r.error = error;
    return Create(r);
  }
  std::string Plan(const std::string& sql) {
    std::string out;
    auto st = raw_->Prepare("EXPLAIN QUERY PLAN " + sql);
    EXPECT_TRUE(st.has_value());
    while (st && st->Step().value_or(false)) out += st->Text(3) + "\n";
    return out;
  }
  int n_ = 0;
};

TEST_F(DashboardQueriesTest, NewestStartedAndGoodRunsAgreeWithTheSingleJobQueries) {
  std::vector<Job> jobs;
  for (int i = 0; i < 6; ++i) jobs.push_back(MakeJob("j" + std::to_string(i)));
  std::mt19937 rng(11);
  const RunStatus statuses[] = {RunStatus::kSuccess,  RunStatus::kPartial, RunStatus::kFailed,
                                RunStatus::kCanceled, RunStatus::kQueued,  RunStatus::kRunning,
                                RunStatus::kDeleted};
  for (int i = 0; i < 400; ++i) {
    const Job& j = jobs[rng() % 5];  // the last job has no runs
    AddRunOf(j.id, rng() % 4 ? "mysqldump" : "physical", statuses[rng() % 7],
             1000 + static_cast<int64_t>(rng() % 60), "error " + std::to_string(i));
  }
  // A job whose only run is queued has no newest started run.
  Job waiting = MakeJob("waiting");
  AddRunOf(waiting.id, "mysqldump", RunStatus::kQueued, 5000);
  jobs.push_back(waiting);
  // A job whose method changed counts only the good runs of the new method.
  jobs[0].method = "physical";
  ASSERT_TRUE(store_->UpdateJob(jobs[0]));

  auto started = store_->NewestStartedRuns();
  auto good = store_->NewestGoodRunsOfMethod();
  ASSERT_TRUE(started.has_value()) << started.error().Message();
  ASSERT_TRUE(good.has_value()) << good.error().Message();
  auto pick = [](const std::vector<NewestRun>& rows, int64_t job) -> const NewestRun* {
    for (const auto& r : rows)
      if (r.job_id == job) return &r;
    return nullptr;
  };
  for (const Job& j : jobs) {
    SCOPED_TRACE(j.name);
    auto last = store_->LastRun(j.id);
    const NewestRun* s = pick(*started, j.id);
    ASSERT_EQ(s != nullptr, last.has_value());
    if (last) {
      EXPECT_EQ(s->run_id, last->id);
      EXPECT_EQ(s->status.text(), last->status.text());
      EXPECT_EQ(s->started_at, last->started_at);
      EXPECT_EQ(s->size_bytes, last->size_bytes);
      EXPECT_EQ(s->error, last->error);
    }
    auto ok = store_->LastSuccessfulRun(j.id, j.method);
    const NewestRun* g = pick(*good, j.id);
    ASSERT_EQ(g != nullptr, ok.has_value());
    if (ok) {
      EXPECT_EQ(g->run_id, ok->id);
      EXPECT_EQ(g->started_at, ok->started_at);
    }
  }
  // One seek into a job's runs each, never a scan of the run table.
  for (const char* sub :
       {"SELECT f.id FROM runs f WHERE f.job_id = 1 AND f.status NOT IN ('queued') ORDER BY f.started_at "
        "DESC, "
        "f.id DESC LIMIT 1",
        "SELECT g.id FROM runs g WHERE g.job_id = 1 AND g.method = 'm' AND g.status IN ('success','partial') "
        "ORDER BY g.started_at DESC, g.id DESC LIMIT 1"}) {
    std::string plan = Plan(sub);
    EXPECT_NE(plan.find("USING INDEX runs_job"), std::string::npos) << plan;
  }
}

TEST_F(DashboardQueriesTest, CountersAndChartAreReadFromIndexesAndFollowEveryChange) {
  // The newest success is one seek, the stored bytes and the chart's days come from covering
  // indexes without reading the run rows.
  EXPECT_NE(
      Plan("SELECT COALESCE(MAX(finished_at),0) FROM runs WHERE status='success'").find("runs_finished"),
      std::string::npos);
  std::string bytes = Plan(
      "SELECT COALESCE(SUM(l.size_bytes),0) FROM run_locations l JOIN runs r ON r.id=l.run_id WHERE "
      "l.status='ok' AND r.status IN ('success','partial')");
  EXPECT_NE(bytes.find("COVERING INDEX run_locations_ok"), std::string::npos) << bytes;
  std::string days = Plan(
      "SELECT started_at, status, size_bytes FROM runs WHERE started_at>=1 AND status NOT IN "
      "('queued','running')");
  EXPECT_NE(days.find("COVERING INDEX runs_day"), std::string::npos) << days;

  Job j = MakeJob("kept");
  const int64_t now = Now();
  AddRunOf(j.id, "mysqldump", RunStatus::kSuccess, now - 60);
  Stats first = store_->Stats();
  auto chart = store_->DailyStats(3, base::Zone::UTC());
  EXPECT_EQ(store_->Stats().backups, first.backups);  // asked again while nothing changed
  EXPECT_EQ(first.backups, 1);
  // A run written through the store and one written by another connection both show at once.
  AddRunOf(j.id, "mysqldump", RunStatus::kFailed, now - 30);
  EXPECT_EQ(store_->Stats().runs_24h, 2);
  EXPECT_EQ(store_->DailyStats(3, base::Zone::UTC()).back().failed, chart.back().failed + 1);
  Sql("UPDATE runs SET status='partial' WHERE status='failed'");
  EXPECT_EQ(store_->Stats().backups, 2);
  EXPECT_EQ(store_->Stats().failed_24h, 1);
  // Another length or zone of the chart is not the kept one.
  EXPECT_EQ(store_->DailyStats(5, base::Zone::UTC()).size(), 5u);
}

}  // namespace
}  // namespace brevane::store
