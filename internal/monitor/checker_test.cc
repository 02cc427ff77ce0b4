// The monitor's check with an injected clock over a seeded catalogue.

#include "internal/monitor/checker.h"

#include <gtest/gtest.h>

#include <atomic>

#include "internal/monitor/fake_source_test.h"
#include "internal/monitor/internal.h"
#include "internal/store/record_fixture_test.h"

namespace brevane::monitor {
namespace {

using namespace std::chrono_literals;
using store::RunStatus;

using testing::FakeSource;

// Drives the monitor's check by hand over a seeded catalogue and looks at what comes out. A test
// stores jobs and runs, moves clock_, calls Check, then reads the alerts gathered in events_, the
// log lines, the open incidents and the stored keys. The checkers from Make read time from clock_
// and archiver states from src_, so a change to either is seen by the next pass. Two checkers made
// in one test share only the fixture and its catalogue, which is how a restart is played.
class CheckerTest : public store::recfix::RecordTest {
 protected:
  void SetUp() override {
    RecordTest::SetUp();
    store::Settings s = store_->GetSettings();
    // Weekday 1 is Monday, so the digest slot is Monday 08:00; the digest test sets its clock
    // around that minute.
    s.digest_weekday = 1;
    s.digest_hour = 8;
    ASSERT_TRUE(store_->SaveSettings(s));
  }
  // The checker borrows store_ and src_ and its callbacks capture the fixture, so it must not
  // outlive the test.
  std::unique_ptr<Checker> Make() {
    auto c = std::make_unique<Checker>();
    c->store = store_.get();
    c->runner = &src_;
    c->send = [this](notify::Event e) { events_.push_back(std::move(e)); };
    c->digest = [this](const base::ContextPtr&, TimePoint from, TimePoint to) {
      digests_++;
      window_ = to - from;
    };
    c->base_url = [] { return "https://b.example.org/"; };
    c->now = [this] { return clock_; };
    c->logf = [this](const std::string& l) { log_ += l + "\n"; };
    return c;
  }
  // A "physical" job gets a daily full and an hourly incremental schedule, other methods only the
  // daily one. The job is read back so that callers work with the stored row.
  store::Job Daily(const std::string& name, const std::string& method = "mysqldump") {
    store::Job j = MakeJob(name);
    j.schedule = "0 2 * * *";
    j.method = method;
    if (method == "physical") j.incr_schedule = "0 * * * *";
    EXPECT_TRUE(store_->UpdateJob(j));
    return *store_->GetJob(j.id);
  }
  // Stores a successful run and returns its id. Passing a base makes it a differential resting on
  // that run; the static counter keeps run names distinct across calls.
  int64_t Good(const store::Job& j, TimePoint started, std::optional<int64_t> base = std::nullopt) {
    static int n = 0;
    auto r = NewRun("run-" + std::to_string(++n), j.id, 0, RunStatus::kSuccess);
    r.method = j.method;
    r.started_at = started;
    r.base_id = base;
    if (base) r.type = store::RunType::kDifferential;
    return Create(r);
  }

  FakeSource src_;
  std::vector<notify::Event> events_;
  std::atomic<int> digests_{0};
  TimePoint::duration window_{};
  TimePoint clock_;
  std::string log_;
};

TEST_F(CheckerTest, OneAlertOneRecoveryAcrossARestart) {
  store::Job j = Daily("sales");
  Good(j, j.created_at);
  // A daily job is allowed 1.5 × 24h plus 1h of grace, 37h in all, so 72h after its only good run
  // it is overdue. Three passes must still send one alert.
  clock_ = j.created_at + 72h;
  auto c = Make();
  for (int i = 0; i < 3; ++i) c->Check(base::Background());
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].kind, "stale");
  EXPECT_EQ(events_[0].status, "failed");
  EXPECT_EQ(events_[0].title, "No recent backup: sales");
  EXPECT_EQ(events_[0].url, "https://b.example.org/#/runs?job_id=" + std::to_string(j.id));
  EXPECT_EQ(events_[0].order,
            (std::vector<std::string>{"Server", "Last successful backup", "Expected", "Due by"}));
  ASSERT_EQ(c->Incidents().size(), 1u);
  // Kept for the recovery event, whose "Overdue for" is measured from the incident's since to the
  // clock.
  TimePoint due = c->Incidents()[0].since;
  EXPECT_NE(log_.find("monitor: job sales is overdue"), std::string::npos);

  // A restarted process keeps the incident: no second alert, and the recovery still goes out.
  auto c2 = Make();
  c2->Check(base::Background());
  EXPECT_EQ(events_.size(), 1u);
  clock_ += 1h;
  // The new run starts at the current clock, after the due time, which is what closes the incident
  // on the next pass.
  int64_t run = Good(j, clock_);
  c2->Check(base::Background());
  ASSERT_EQ(events_.size(), 2u);
  EXPECT_EQ(events_[1].status, "recovered");
  EXPECT_EQ(events_[1].title, "Backups are fresh again: sales");
  EXPECT_EQ(events_[1].url, "https://b.example.org/#/runs/" + std::to_string(run));
  EXPECT_EQ(events_[1].fields["Overdue for"], Duration(std::chrono::duration_cast<Nanos>(clock_ - due)));
  EXPECT_TRUE(c2->Incidents().empty());
  // Closing the last incident writes an empty list back, so a later process does not load the old
  // one.
  EXPECT_EQ(store_->GetKV("monitor_incidents").value, "[]");
}

TEST_F(CheckerTest, IncidentsAreKeyedByJobNotTitle) {
  // Two jobs whose names end alike after ": " must not share an incident.
  store::Job a = Daily("x: db");
  store::Job b = Daily("y: db");
  // Neither job has a run, and both are overdue 72h after creation.
  clock_ = a.created_at + 72h;
  auto c = Make();
  c->Check(base::Background());
  EXPECT_EQ(events_.size(), 2u);
  auto in = c->Incidents();
  ASSERT_EQ(in.size(), 2u);
  EXPECT_NE(in[0].job_id, in[1].job_id);
}

TEST_F(CheckerTest, SilentWhenFreshAndSweepsWhatIsNoLongerWatched) {
  store::Job j = Daily("fresh");
  Good(j, j.created_at);
  clock_ = j.created_at + 2h;
  auto c = Make();
  c->Check(base::Background());
  EXPECT_TRUE(events_.empty());
  // A pass that opens nothing leaves the key unwritten.
  EXPECT_FALSE(store_->GetKV("monitor_incidents").found);

  // An incident of a job that no longer exists, left by an earlier process, is swept silently.
  ASSERT_TRUE(store_->SetKV(
      "monitor_incidents",
      R"([{"kind":"stale","job_id":999,"job":"gone","since":"2026-01-01T00:00:00Z","notified":true}])"));
  auto c2 = Make();
  // Incidents reads the stored table by itself, before the first Check.
  EXPECT_EQ(c2->Incidents().size(), 1u);
  c2->Check(base::Background());
  EXPECT_TRUE(c2->Incidents().empty());
  // The stored incident was marked notified, yet no recovery goes out, because its job is gone.
  EXPECT_TRUE(events_.empty());
}

TEST_F(CheckerTest, FailingFullsBehindGoodDifferentialsRaiseTheAlert) {
  store::Job j = Daily("pg", "physical");
  int64_t full = Good(j, j.created_at);
  // The full is 96h old, past the 37h limit for a daily full, and the recent differential must not
  // hide that.
  clock_ = j.created_at + 96h;
  Good(j, clock_ - 30min, full);  // a good differential half an hour ago
  auto c = Make();
  c->Check(base::Background());
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].fields["Expected"],
            "every 24h by the schedule, so within 37h (1.5 × the interval + grace)");
}

// The full a job's newest good run rests on, read for all jobs at once.
TEST_F(CheckerTest, NewestGoodFindsTheFullEachChainRestsOn) {
  store::Job only_full = Daily("only-full", "physical");
  store::Job chained = Daily("chained", "physical");
  store::Job gone_base = Daily("gone-base", "physical");
  TimePoint t0 = only_full.created_at;
  Good(only_full, t0 + 1h);
  int64_t f1 = Good(chained, t0);
  Good(chained, t0 + 2h, f1);
  int64_t old = Good(gone_base, t0 - 5h);
  Good(gone_base, t0 + 3h, old);
  // Deleting the base afterwards must not lose its start: the job is still expected to report t0 -
  // 5h.
  ASSERT_TRUE(store_->SetRunStatus(old, RunStatus::kDeleted, ""));  // its base is no longer good
  auto read = NewestGood(*store_);
  ASSERT_TRUE(read) << read.error().Message();
  auto got = *read;
  struct Want {
    int64_t job;
    TimePoint any, full;
  } want[] = {{only_full.id, t0 + 1h, t0 + 1h}, {chained.id, t0 + 2h, t0}, {gone_base.id, t0 + 3h, t0 - 5h}};
  for (const auto& w : want) {
    ASSERT_TRUE(got[w.job].any.has_value()) << w.job;
    // Times are compared in whole seconds, as the catalogue returns them.
    EXPECT_EQ(got[w.job].any->started_at, std::chrono::floor<std::chrono::seconds>(w.any)) << w.job;
    ASSERT_TRUE(got[w.job].full_start.has_value()) << w.job;
    EXPECT_EQ(*got[w.job].full_start, std::chrono::floor<std::chrono::seconds>(w.full)) << w.job;
  }
}

TEST_F(CheckerTest, LagEdgesOfArchivers) {
  store::Job j = Daily("binlogs");
  Good(j, j.created_at);
  clock_ = j.created_at + 2h;
  // A lag of 1800 s with two files pending; the empty log name is reported as binlog.
  src_.statuses = {{j.id, "binlogs", "db1", "", "streaming", 30 * 60.0, 2, std::nullopt, "", ""}};
  auto c = Make();
  c->Check(base::Background());
  EXPECT_TRUE(events_.empty());  // exactly the threshold is not behind
  // One second over the threshold opens the incident, and 1801 s is still logged as 30m.
  src_.statuses[0].lag_seconds = 30 * 60 + 1;
  c->Check(base::Background());
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].title, "Binlog archiving is behind: binlogs");
  EXPECT_EQ(events_[0].fields["Waiting for upload"], "2 files");
  EXPECT_NE(log_.find("monitor: binlog archiving of job binlogs is 30m behind"), std::string::npos) << log_;
  src_.statuses[0].lag_seconds = 5;
  c->Check(base::Background());
  ASSERT_EQ(events_.size(), 2u);
  EXPECT_EQ(events_[1].title, "Binlog archiving caught up: binlogs");
}

TEST_F(CheckerTest, FirstCheckOnlyRecordsTheDigestSlot) {
  clock_ = base::FromCivil(base::CivilTime{2026, 12, 14, 7, 59, 0, 0}, base::Zone::UTC());  // a Monday
  // At 07:59 the newest slot is Monday a week earlier at 08:00; at 08:00 sharp it is that very
  // minute, since the slot's start counts.
  EXPECT_EQ(Checker::DigestSlot(clock_, 1, 8, base::Zone::UTC()), clock_ + 1min - 7 * 24h);
  EXPECT_EQ(Checker::DigestSlot(clock_ + 1min, 1, 8, base::Zone::UTC()), clock_ + 1min);
  auto c = Make();
  c->Check(base::Background());
  EXPECT_TRUE(store_->GetKV("digest_last_sent").found);
  // Still 07:59, so the slot matches the recorded one and no digest is due.
  c->Check(base::Background());
  clock_ += 1min;
  c->Check(base::Background());
  c->Check(base::Background());
  // The digest is delivered on its own thread, so the test polls for it, for about 30 seconds at
  // most.
  for (int i = 0; i < 6000 && digests_ == 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(digests_, 1);
  EXPECT_EQ(window_, 7 * 24h);
}

}  // namespace
}  // namespace brevane::monitor
