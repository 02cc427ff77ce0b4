// A single job's change reaches the running schedule without reading the other jobs: a job that
// is added, changed, paused, resumed or deleted is due at the right moment and at no other.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "internal/scheduler/scheduler.h"
#include "internal/scheduler/scheduler_fakes_test.h"
#include "internal/secret/secret.h"
#include "internal/store/store.h"
#include "tests/testutil.h"

namespace brevane::scheduler {
namespace {

std::string At(TimePoint t) { return t == TimePoint{} ? "" : base::FormatRFC3339(t, base::Zone::UTC()); }

// Sets the job with the id in the list (added when missing; with an empty schedule: taken out).
void Put(std::vector<store::Job>& jobs, store::Job j) {
  auto it = std::find_if(jobs.begin(), jobs.end(), [&](const store::Job& x) { return x.id == j.id; });
  if (it != jobs.end()) jobs.erase(it);
  if (!j.schedule.empty()) jobs.push_back(std::move(j));
}

struct ChangeCase {
  std::string name;
  std::vector<store::Job> before;
  std::string change_at;  // when the change is made
  store::Job after;       // the job as it is then (an empty schedule: deleted)
  std::string next;       // the job's next fire right after the change; empty: none
  std::string next_type;
  std::string until;                 // the clock runs on to here
  std::vector<std::string> firings;  // the job's firings from the change to then
  size_t fired_before = 0;           // the job's firings before the change
};

void PrintTo(const ChangeCase& c, std::ostream* os) { *os << c.name; }

class JobChangeTest : public SchedulerTest, public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(JobChangeTest, TheChangedJobIsDueAtTheRightMoment) {
  const ChangeCase& c = GetParam();
  const TimePoint start = T("2026-12-17T10:00:30Z");
  Start(start);
  cat_->jobs = c.before;
  cat_->jobs.push_back(Job(99, "* * * * *"));  // another job, firing every minute throughout
  Reload();
  const int lists = cat_->job_lists;

  // Up to the change: let the minutes before it fire.
  const TimePoint change = T(c.change_at);
  while (clock_->Now() + 60s <= change) clock_->Advance(60s);
  clock_->Set(change, false);
  // Firings run on threads of their own and can be recorded after the timer sleeps again: wait
  // for those of the minutes before the change, or a late one would count as fired after it.
  const auto minutes_before =
      std::chrono::floor<std::chrono::minutes>(change) - std::chrono::floor<std::chrono::minutes>(start);
  const size_t before = static_cast<size_t>(minutes_before.count()) + c.fired_before;
  ASSERT_EQ(runner_.WaitCalls(before).size(), before);
  {
    std::lock_guard lk(cat_->mu);
    Put(cat_->jobs, c.after);
  }
  sched_->JobChanged(c.after.id);
  EXPECT_EQ(At(sched_->NextRun(c.after.id).at), c.next);
  EXPECT_EQ(sched_->NextRun(c.after.id).type, c.next_type);
  EXPECT_EQ(At(sched_->NextRun(99).at), At(std::chrono::ceil<std::chrono::minutes>(change + 1s)))
      << "the other job keeps its schedule";

  const TimePoint until = T(c.until);
  // The minutes that begin after the change, up to and with until.
  const int minutes = static_cast<int>(
      (std::chrono::floor<std::chrono::minutes>(until) - std::chrono::floor<std::chrono::minutes>(change))
          .count());
  for (int i = 0; i < minutes; ++i) {
    const TimePoint next_minute = std::chrono::floor<std::chrono::minutes>(clock_->Now()) + 60s;
    clock_->Set(std::min(until, next_minute));
  }
  auto calls = runner_.WaitCalls(before + static_cast<size_t>(minutes) + c.firings.size());
  std::vector<std::string> fired;
  for (size_t i = before; i < calls.size(); ++i) {
    if (calls[i].id == c.after.id) fired.push_back(calls[i].type);
  }
  EXPECT_EQ(fired, c.firings);
  // Job 99 fired once in each minute after the change.
  EXPECT_EQ(static_cast<int>(std::count_if(calls.begin() + static_cast<long>(before), calls.end(),
                                           [](const Call& x) { return x.id == 99; })),
            minutes);
  EXPECT_EQ(cat_->job_lists, lists) << "no job but the changed one is read";
  EXPECT_EQ(cat_->job_reads, 1);
}

store::Job Off(store::Job j) {
  j.enabled = false;
  return j;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JobChangeTest,
    ::testing::Values(ChangeCase{"Added",
                                 {},
                                 "2026-12-17T10:00:40Z",
                                 Job(1, "2 10 * * *"),
                                 "2026-12-17T10:02:00Z",
                                 "full",
                                 "2026-12-17T10:04:00Z",
                                 {"full"}},
                      ChangeCase{"ScheduleMovedEarlier",
                                 {Job(1, "5 10 * * *")},
                                 "2026-12-17T10:00:40Z",
                                 Job(1, "3 10 * * *"),
                                 "2026-12-17T10:03:00Z",
                                 "full",
                                 "2026-12-17T10:06:00Z",
                                 {"full"}},
                      ChangeCase{"ScheduleMovedLater",
                                 {Job(1, "2 10 * * *")},
                                 "2026-12-17T10:00:40Z",
                                 Job(1, "4 10 * * *"),
                                 "2026-12-17T10:04:00Z",
                                 "full",
                                 "2026-12-17T10:05:00Z",
                                 {"full"}},
                      ChangeCase{"Paused",
                                 {Job(1, "2 10 * * *")},
                                 "2026-12-17T10:00:40Z",
                                 Off(Job(1, "2 10 * * *")),
                                 "",
                                 "",
                                 "2026-12-17T10:04:00Z",
                                 {}},
                      ChangeCase{"Resumed",
                                 {Off(Job(1, "2 10 * * *"))},
                                 "2026-12-17T10:00:40Z",
                                 Job(1, "2 10 * * *"),
                                 "2026-12-17T10:02:00Z",
                                 "full",
                                 "2026-12-17T10:04:00Z",
                                 {"full"}},
                      ChangeCase{"Deleted",
                                 {Job(1, "2 10 * * *")},
                                 "2026-12-17T10:00:40Z",
                                 Job(1, ""),
                                 "",
                                 "",
                                 "2026-12-17T10:04:00Z",
                                 {}},
                      // Changed within the minute that has just fired: that minute does not fire again.
                      ChangeCase{"ChangedInTheMinuteThatFired",
                                 {Job(1, "1 10 * * *")},
                                 "2026-12-17T10:01:30Z",
                                 Job(1, "1,2 10 * * *"),
                                 "2026-12-17T10:02:00Z",
                                 "full",
                                 "2026-12-17T10:04:00Z",
                                 {"full"},
                                 1},
                      // A schedule whose time passed a moment ago waits for its next day.
                      ChangeCase{"ChangedToATimeThatJustPassed",
                                 {Job(1, "5 10 * * *")},
                                 "2026-12-17T10:02:30Z",
                                 Job(1, "2 10 * * *"),
                                 "2026-12-18T10:02:00Z",
                                 "full",
                                 "2026-12-17T10:06:00Z",
                                 {}},
                      ChangeCase{"IncrementalScheduleAdded",
                                 {Job(1, "0 11 * * *", "", "physical")},
                                 "2026-12-17T10:00:40Z",
                                 Job(1, "0 11 * * *", "*/2 * * * *", "physical"),
                                 "2026-12-17T10:02:00Z",
                                 "incremental",
                                 "2026-12-17T10:05:00Z",
                                 {"incremental", "incremental"}},
                      ChangeCase{"IncrementalScheduleDropped",
                                 {Job(1, "0 11 * * *", "*/2 * * * *", "physical")},
                                 "2026-12-17T10:00:40Z",
                                 Job(1, "0 11 * * *", "", "physical"),
                                 "2026-12-17T11:00:00Z",
                                 "full",
                                 "2026-12-17T10:05:00Z",
                                 {}}),
    [](const ::testing::TestParamInfo<ChangeCase>& i) { return i.param.name; });

// The scheduler fixture under a suite name of this file's own.
class JobChangeLoad : public SchedulerTest {};

TEST_F(JobChangeLoad, AJobThatCannotBeReadReloadsEverythingAndRetries) {
  LogCapture log;
  Start(T("2026-12-17T10:00:30Z"));
  cat_->jobs = {Job(1, "2 10 * * *")};
  Reload();
  cat_->fail_jobs = true;
  const uint64_t sleeps = clock_->sleeps();
  sched_->JobChanged(1);
  EXPECT_TRUE(log.Has("scheduler: job 1: database is locked")) << ::testing::PrintToString(log.Lines());
  // The retry waits on its own thread: the clock moves only once it sleeps, or a retry that read
  // the time before the move would wait 30 s past it.
  ASSERT_TRUE(clock_->WaitSleepsAbove(sleeps));
  // The schedule in force keeps firing.
  EXPECT_EQ(At(sched_->NextRun(1).at), "2026-12-17T10:02:00Z");
  // The retry of the whole load after 30 s picks up the change.
  {
    std::lock_guard lk(cat_->mu);
    cat_->jobs = {Job(1, "3 10 * * *")};
  }
  cat_->fail_jobs = false;
  clock_->Advance(30s);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (At(sched_->NextRun(1).at) != "2026-12-17T10:03:00Z" && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(At(sched_->NextRun(1).at), "2026-12-17T10:03:00Z");
}

TEST_F(JobChangeLoad, AChangeBeforeTheFirstLoadLoadsEverything) {
  Start(T("2026-12-17T10:00:30Z"));
  cat_->jobs = {Job(1, "2 10 * * *"), Job(2, "3 10 * * *")};
  sched_->JobChanged(1);
  EXPECT_EQ(At(sched_->NextRun(1).at), "2026-12-17T10:02:00Z");
  EXPECT_EQ(At(sched_->NextRun(2).at), "2026-12-17T10:03:00Z");
  sched_->Stop();
  sched_->JobChanged(2);  // after Stop nothing is loaded again
  EXPECT_EQ(cat_->job_reads, 0);
}

TEST(SchedulerStoreChange, ReadsTheChangedJobFromTheCatalogue) {
  testutil::TempDir dir;
  std::array<unsigned char, 32> key{};
  auto st = store::Store::Open((dir / "brevane.db").string(), secret::Box::FromKey(key));
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  auto& s = **st;
  store::Server srv;
  srv.name = "db1";
  ASSERT_TRUE(s.CreateServer(srv).has_value());
  store::Job job = Job(0, "0 3 * * *");
  job.name = "nightly";
  job.uuid = "uuid-nightly";
  job.server_id = srv.id;
  ASSERT_TRUE(s.CreateJob(job).has_value());

  FakeRunner runner;
  CountingClock clock(T("2026-12-17T00:00:00Z"));
  Options opts;
  opts.clock = &clock;
  auto sched = Scheduler::New(s, runner, opts);
  sched->Reload();
  EXPECT_EQ(At(sched->NextRun(job.id).at), "2026-12-17T03:00:00Z");

  store::Job other = Job(0, "30 1 * * *");
  other.name = "early";
  other.uuid = "uuid-early";
  other.server_id = srv.id;
  ASSERT_TRUE(s.CreateJob(other).has_value());
  sched->JobChanged(other.id);
  EXPECT_EQ(At(sched->NextRun(other.id).at), "2026-12-17T01:30:00Z");

  job.schedule = "0 2 * * *";
  ASSERT_TRUE(s.UpdateJob(job).has_value());
  sched->JobChanged(job.id);
  EXPECT_EQ(At(sched->NextRun(job.id).at), "2026-12-17T02:00:00Z");

  ASSERT_TRUE(s.DeleteJob(job.id).has_value());
  sched->JobChanged(job.id);
  EXPECT_EQ(At(sched->NextRun(job.id).at), "");
  EXPECT_EQ(At(sched->NextRun(other.id).at), "2026-12-17T01:30:00Z");
  sched->Stop();
}

}  // namespace
}  // namespace brevane::scheduler
