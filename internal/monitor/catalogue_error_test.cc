// A catalogue whose runs cannot be read is no evidence that backups are missing: the check skips
// its pass (no "No recent backup", no "fresh again" later), the metrics leave the freshness
// verdict out and the digest judges no job overdue.

#include <gtest/gtest.h>

#include "internal/monitor/checker.h"
#include "internal/monitor/fake_source_test.h"
#include "internal/monitor/internal.h"
#include "internal/notify/digest.h"
#include "internal/store/record_fixture_test.h"

namespace brevane::monitor {
namespace {

using namespace std::chrono_literals;
using store::RunStatus;

class CatalogueErrorTest : public store::recfix::RecordTest {
 protected:
  std::unique_ptr<Checker> Make() {
    auto c = std::make_unique<Checker>();
    c->store = store_.get();
    c->runner = &src_;
    c->send = [this](notify::Event e) { events_.push_back(std::move(e)); };
    c->base_url = [] { return "https://b.example.org/"; };
    c->now = [this] { return clock_; };
    c->logf = [this](const std::string& l) { log_ += l + "\n"; };
    return c;
  }
  store::Job Daily(const std::string& name) {
    store::Job j = MakeJob(name);
    j.schedule = "0 2 * * *";
    j.method = "mysqldump";
    EXPECT_TRUE(store_->UpdateJob(j));
    return *store_->GetJob(j.id);
  }
  void Good(const store::Job& j, TimePoint started) {
    static int n = 0;
    auto r = NewRun("cat-run-" + std::to_string(++n), j.id, 0, RunStatus::kSuccess);
    r.method = j.method;
    r.started_at = started;
    Create(r);
  }
  // The runs table goes away (and comes back) under the store, as a damaged or locked-out
  // catalogue would make every query of runs fail.
  void BreakRuns() { ASSERT_TRUE(raw_->Exec("ALTER TABLE runs RENAME TO runs_away")); }
  void MendRuns() { ASSERT_TRUE(raw_->Exec("ALTER TABLE runs_away RENAME TO runs")); }

  testing::FakeSource src_;
  std::vector<notify::Event> events_;
  TimePoint clock_;
  std::string log_;
};

TEST_F(CatalogueErrorTest, AFailedRunsQuerySkipsThePassAndRaisesNothing) {
  store::Job fresh = Daily("fresh");
  store::Job late = Daily("late");
  clock_ = fresh.created_at + 72h;
  Good(fresh, clock_ - 2h);
  Good(late, fresh.created_at);
  auto c = Make();
  c->Check(base::Background());
  ASSERT_EQ(events_.size(), 1u);  // "late" is overdue; "fresh" is not
  EXPECT_EQ(events_[0].title, "No recent backup: late");
  ASSERT_EQ(c->Incidents().size(), 1u);

  BreakRuns();
  for (int i = 0; i < 3; ++i) c->Check(base::Background());
  EXPECT_EQ(events_.size(), 1u) << "no alert for the fresh job and no recovery for the late one";
  EXPECT_NE(log_.find("skipping this check"), std::string::npos) << log_;
  ASSERT_EQ(c->Incidents().size(), 1u);
  EXPECT_EQ(c->Incidents()[0].job, "late");

  // The metrics leave the freshness verdict out instead of calling every job stale.
  const std::string text = c->Metrics(MetricSources{}).Text();
  EXPECT_EQ(text.find("brevane_job_stale{"), std::string::npos) << text;

  MendRuns();
  c->Check(base::Background());
  EXPECT_EQ(events_.size(), 1u);
  EXPECT_EQ(c->Incidents().size(), 1u);
  const std::string mended = c->Metrics(MetricSources{}).Text();
  EXPECT_NE(mended.find("brevane_job_stale{job=\"fresh\""), std::string::npos) << mended;
}

TEST_F(CatalogueErrorTest, TheDigestJudgesNoJobOverdueWhenTheBackupsCannotBeRead) {
  store::Job late = Daily("late");
  clock_ = late.created_at + 72h;
  Good(late, late.created_at);
  auto c = Make();
  notify::Digest whole = c->BuildDigest(clock_ - 168h, clock_);
  ASSERT_EQ(whole.overdue.size(), 1u);
  BreakRuns();
  notify::Digest d = c->BuildDigest(clock_ - 168h, clock_);
  EXPECT_TRUE(d.overdue.empty());
  for (const auto& j : d.jobs) EXPECT_FALSE(j.overdue) << j.name;
  EXPECT_NE(log_.find("no job is judged overdue"), std::string::npos) << log_;
  MendRuns();
}

}  // namespace
}  // namespace brevane::monitor
