// A firing missed while the server was not running raises the job's overdue alert at the first
// check, and a good backup after it ends the alert.

#include <gtest/gtest.h>

#include "internal/monitor/checker.h"
#include "internal/monitor/fake_source_test.h"
#include "internal/scheduler/cron.h"
#include "internal/store/record_fixture_test.h"

namespace brevane::monitor {
namespace {

using namespace std::chrono_literals;

class MissedTest : public store::recfix::RecordTest {
 protected:
  std::unique_ptr<Checker> Make() {
    auto c = std::make_unique<Checker>();
    c->store = store_.get();
    c->runner = &src_;
    c->send = [this](notify::Event e) { events_.push_back(std::move(e)); };
    c->digest = [](const base::ContextPtr&, TimePoint, TimePoint) {};
    c->base_url = [] { return "https://b.example.org/"; };
    c->now = [this] { return clock_; };
    c->logf = [](const std::string&) {};
    return c;
  }
  int64_t Good(const store::Job& j, TimePoint started) {
    auto r = NewRun("run-" + std::to_string(++runs_), j.id, 0, store::RunStatus::kSuccess);
    r.method = j.method;
    r.started_at = started;
    return Create(r);
  }

  testing::FakeSource src_;
  std::vector<notify::Event> events_;
  TimePoint clock_;
  int runs_ = 0;
};

TEST_F(MissedTest, AMissedFiringRaisesTheAlertAtOnce) {
  store::Job j = MakeJob("nightly");
  j.schedule = "0 2 * * *";
  j.method = "mysqldump";
  ASSERT_TRUE(store_->UpdateJob(j));
  j = *store_->GetJob(j.id);
  Good(j, j.created_at + 1h);
  const TimePoint night = scheduler::Parse("0 2 * * *")->Next(j.created_at + 1h + 1min, src_.Location());
  clock_ = night + 2h;  // within the freshness rule's grace: not overdue by the rule alone

  auto quiet = Make();
  quiet->Check(base::Background());
  EXPECT_TRUE(events_.empty());

  auto c = Make();
  c->NoteMissed(j.id, night);
  c->Check(base::Background());
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].kind, "stale");
  EXPECT_EQ(events_[0].title, "No recent backup: nightly");

  // The next good backup after the missed firing ends it.
  clock_ += 1h;
  Good(j, clock_);
  c->Check(base::Background());
  ASSERT_EQ(events_.size(), 2u);
  EXPECT_EQ(events_[1].status, "recovered");
  c->Check(base::Background());
  EXPECT_EQ(events_.size(), 2u);
}

}  // namespace
}  // namespace brevane::monitor
