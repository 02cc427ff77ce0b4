/*
 * Drives a scheduler through simulated time and checks which backups, drills and housekeeping
 * calls it makes and what it names as the next fire. The fixture tests fill a fake catalogue, load
 * it, move a fake clock and compare the calls the fake runner recorded. The clock may move only
 * once the engine's timer sleeps, so the fixture's Reload and a plain Advance wait for a new
 * sleep; passing false is for a move that wakes no sleeper. The last test takes the same path over
 * a real store and leaves the clock still.
 */
#include "internal/scheduler/scheduler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/log.h"
#include "internal/scheduler/scheduler_fakes_test.h"
#include "internal/secret/secret.h"
#include "internal/store/store.h"
#include "tests/testutil.h"

namespace brevane::scheduler {
namespace {

using namespace std::chrono_literals;

// Follows one entry through three firings, with a reload inside a minute that has fired and a
// clock set back before one. For both to hold, the last fired minute has to outlive the swap of
// engines.
TEST_F(SchedulerTest, EveryMinuteFiresOncePerMinuteAndNeverTwiceInOneMinute) {
  Start(T("2026-12-17T10:00:30Z"));
  cat_->jobs = {Job(1, "* * * * *")};
  Reload();
  EXPECT_EQ(base::FormatRFC3339(sched_->NextRun(1).at, base::Zone::UTC()), "2026-12-17T10:01:00Z");
  EXPECT_EQ(sched_->NextRun(1).type, "full");
  clock_->Advance(20s, false);  // 10:00:50: nothing yet
  // Asking for no calls still pauses for 50 ms of real time, so that a stray firing would show up
  // in the result.
  EXPECT_TRUE(runner_.WaitCalls(0).empty());
  clock_->Advance(10s);  // 10:01:00
  auto calls = runner_.WaitCalls(1);
  ASSERT_EQ(Summary(calls), std::vector<std::string>{"backup:1:full"});
  EXPECT_EQ(calls[0].trigger, "schedule");
  EXPECT_EQ(calls[0].by, "scheduler");
  clock_->Advance(30s, false);  // 10:01:30: the same minute again
  // A reload within the minute that already fired does not fire it again.
  Reload();
  clock_->Advance(20s, false);  // 10:01:50
  EXPECT_EQ(runner_.WaitCalls(0).size(), 1u);
  clock_->Advance(10s);  // 10:02:00
  EXPECT_EQ(runner_.WaitCalls(2).size(), 2u);
  // The wall clock set back into the minute before: neither the engine nor a reload fires 10:02
  // a second time.
  clock_->Set(T("2026-12-17T10:01:55Z"), false);
  Reload();
  // The new engine was built at 10:01:55, yet its first fire has to be 10:03, so this move wakes
  // nobody and waiting for a sleep would run into the 10 s limit.
  clock_->Advance(5s, false);  // 10:02:00 once more
  EXPECT_EQ(runner_.WaitCalls(0).size(), 2u);
  clock_->Advance(60s);  // 10:03:00
  EXPECT_EQ(Summary(runner_.WaitCalls(3)),
            (std::vector<std::string>{"backup:1:full", "backup:1:full", "backup:1:full"}));
}

TEST_F(SchedulerTest, DescriptorsAndIntervals) {
  Start(T("2026-12-17T10:00:00Z"));
  // The blanks around @weekly check that an expression is trimmed. @every 90m counts from the load
  // (10:00 gives 11:30), while the other three fall on clock boundaries: the full hour, midnight
  // and Sunday midnight.
  cat_->jobs = {Job(1, "@hourly"), Job(2, "@every 90m"), Job(3, "@daily"), Job(4, "  @weekly ")};
  Reload();
  auto utc = base::Zone::UTC();
  EXPECT_EQ(base::FormatRFC3339(sched_->NextRun(1).at, utc), "2026-12-17T11:00:00Z");
  EXPECT_EQ(base::FormatRFC3339(sched_->NextRun(2).at, utc), "2026-12-17T11:30:00Z");
  EXPECT_EQ(base::FormatRFC3339(sched_->NextRun(3).at, utc), "2026-12-18T00:00:00Z");
  EXPECT_EQ(base::FormatRFC3339(sched_->NextRun(4).at, utc), "2026-12-20T00:00:00Z");
  clock_->Advance(60min);
  EXPECT_EQ(Summary(runner_.WaitCalls(1)), std::vector<std::string>{"backup:1:full"});
  clock_->Advance(30min);
  EXPECT_EQ(Summary(runner_.WaitCalls(2)), (std::vector<std::string>{"backup:1:full", "backup:2:full"}));
  EXPECT_EQ(base::FormatRFC3339(sched_->NextRun(2).at, utc), "2026-12-17T13:00:00Z");
}

TEST_F(SchedulerTest, IncrementalGivesWayToTheFullBackupOfTheSameMinute) {
  // 2026-12-19 is a Saturday, 2026-12-20 a Sunday.
  Start(T("2026-12-19T01:59:30Z"));
  // All four have a daily second schedule, and the method decides what it means: incremental for
  // physical, differential for mssql_native, nothing for mysqldump. Job 4's full expression does
  // not parse, which must not take its second entry down with it.
  cat_->jobs = {Job(1, "0 2 * * 0", "0 2 * * *", "physical"),
                Job(2, "0 2 * * 0", "0 2 * * *", "mssql_native"),
                Job(3, "0 2 * * 0", "0 2 * * *", "mysqldump"), Job(4, "not a cron", "0 2 * * *", "physical")};
  Reload();
  EXPECT_EQ(sched_->NextRun(1).type, "incremental");
  EXPECT_EQ(sched_->NextRun(2).type, "differential");
  EXPECT_EQ(sched_->NextRun(3).type, "full");  // the second schedule of a logical method is ignored
  EXPECT_EQ(base::FormatRFC3339(sched_->NextRun(3).at, base::Zone::UTC()), "2026-12-20T02:00:00Z");
  clock_->Advance(30s);  // Saturday 02:00
  auto sat = Summary(runner_.WaitCalls(3));
  std::sort(sat.begin(), sat.end());
  EXPECT_EQ(sat, (std::vector<std::string>{"backup:1:incremental", "backup:2:differential",
                                           "backup:4:incremental"}));
  // On Sunday the full entries fire in the same minute, so only they start (job 4 has no full
  // schedule that parses, so its incremental one never gives way).
  EXPECT_EQ(sched_->NextRun(1).type, "full");
  clock_->Advance(24h);
  // Seven is the three Saturday calls plus four from Sunday. The Saturday ones were waited for
  // before the clock moved, so they come first in the record and can be cut off before sorting;
  // calls of one minute arrive in no fixed order.
  auto sun = Summary(runner_.WaitCalls(7));
  sun.erase(sun.begin(), sun.begin() + 3);
  std::sort(sun.begin(), sun.end());
  EXPECT_EQ(sun, (std::vector<std::string>{"backup:1:full", "backup:2:full", "backup:3:full",
                                           "backup:4:incremental"}));
}

TEST_F(SchedulerTest, DisabledBlankAndBadSchedulesAndRefusals) {
  LogCapture log;
  Start(T("2026-12-17T10:59:30Z"));
  cat_->jobs = {Job(1, "0 11 * * *", "", "mysqldump", false), Job(2, "  "), Job(3, "61 * * * *"),
                Job(4, "0 11 * * *")};
  // The fake reads this set without a lock on the firing threads, so it is filled before the load
  // that lets anything fire.
  runner_.busy_jobs = {4};
  Reload();
  EXPECT_EQ(sched_->NextRun(1).at, TimePoint{});
  EXPECT_EQ(sched_->NextRun(1).type, "");
  EXPECT_EQ(sched_->NextRun(2).at, TimePoint{});
  EXPECT_EQ(sched_->NextRun(3).at, TimePoint{});
  EXPECT_EQ(sched_->NextRun(99).at, TimePoint{});
  EXPECT_TRUE(log.Has("scheduler: job 3 cron \"61 * * * *\": minute field: 61 is out of range 0-59"));
  clock_->Advance(30s);
  EXPECT_EQ(Summary(runner_.WaitCalls(1)), std::vector<std::string>{"backup:4:full"});
  EXPECT_TRUE(log.Has("scheduler: job 4 is already running, skipping this full run"));
}

TEST_F(SchedulerTest, HousekeepingAtMinuteSeventeenOfEveryHour) {
  Start(T("2026-12-17T10:16:30Z"));
  Reload();  // no job, no drill
  clock_->Advance(30s);
  EXPECT_EQ(Summary(runner_.WaitCalls(1, true)), std::vector<std::string>{"housekeeping"});
  EXPECT_EQ(base::FormatRFC3339(clock_->Now(), base::Zone::UTC()), "2026-12-17T10:17:00Z");
  // Each step waits for a new sleep, so the loop also needs the engine's timer to wake at least
  // once a minute when no entry is due.
  for (int i = 0; i < 59; ++i) clock_->Advance(1min);  // minute by minute up to 11:16
  EXPECT_EQ(runner_.WaitCalls(0, true).size(), 1u);
  clock_->Advance(1min);  // 11:17
  EXPECT_EQ(Summary(runner_.WaitCalls(2, true)), (std::vector<std::string>{"housekeeping", "housekeeping"}));
}

TEST_F(SchedulerTest, DrillsFireWithTheirOwnEntries) {
  LogCapture log;
  Start(T("2026-12-17T04:59:00Z"));
  store::Drill d1;
  d1.id = 7;
  d1.enabled = true;
  d1.schedule = " 0 5 * * * ";
  store::Drill d2 = d1;
  d2.id = 8;
  d2.enabled = false;
  store::Drill d3 = d1;
  d3.id = 9;
  d3.schedule = "0 5 * *";
  cat_->drills = {d1, d2, d3};
  Reload();
  EXPECT_EQ(base::FormatRFC3339(sched_->NextDrill(7), base::Zone::UTC()), "2026-12-17T05:00:00Z");
  EXPECT_EQ(sched_->NextDrill(8), TimePoint{});
  EXPECT_EQ(sched_->NextDrill(9), TimePoint{});
  EXPECT_TRUE(log.Has("scheduler: drill 9 cron \"0 5 * *\": expected exactly 5 fields, found 4"));
  clock_->Advance(1min);
  auto calls = runner_.WaitCalls(1);
  // For a drill the fake puts the run id where a backup has its type, so the trailing 0 is the run
  // id that leaves the choice of run to the runner.
  ASSERT_EQ(Summary(calls), std::vector<std::string>{"drill:7:0"});
  EXPECT_EQ(calls[0].by, "scheduler");
}

// Berlin's clocks go forward on 29 March 2026 at 02:00 (CET, +01:00) to 03:00 (CEST, +02:00).
TEST_F(SchedulerTest, ZoneWithAClockChangeFiresOnceAroundIt) {
  Start(T("2026-03-28T23:00:00Z"));  // Sunday 00:00 in Berlin
  cat_->timezone = "Europe/Berlin";
  // 02:30 does not exist in Berlin on this day, as 01:59 is followed by 03:00. The firing moves to
  // the jump itself, 03:00 CEST or 01:00 UTC, instead of being dropped.
  cat_->jobs = {Job(1, "30 2 * * *")};
  Reload();
  EXPECT_EQ(sched_->Location().name(), "Europe/Berlin");
  auto utc = base::Zone::UTC();
  EXPECT_EQ(base::FormatRFC3339(sched_->NextRun(1).at, utc), "2026-03-29T01:00:00Z");  // at the jump
  clock_->Set(T("2026-03-29T01:00:00Z"));
  EXPECT_EQ(runner_.WaitCalls(1).size(), 1u);
  for (int i = 0; i < 30; ++i) clock_->Advance(1min);  // to 03:30 CEST: no second firing for 02:30
  EXPECT_EQ(runner_.WaitCalls(0).size(), 1u);
  EXPECT_EQ(base::FormatRFC3339(sched_->NextRun(1).at, utc), "2026-03-30T00:30:00Z");
  // An unknown zone name falls back to local time without a message.
  LogCapture log;
  {
    std::lock_guard lk(cat_->mu);
    cat_->timezone = "Mars/Olympus";
  }
  Reload();
  EXPECT_EQ(sched_->Location().name(), "Local");
  EXPECT_TRUE(log.Lines().empty());
}

TEST_F(SchedulerTest, AFailedJobListingKeepsTheScheduleInForceAndIsRetried) {
  LogCapture log;
  Start(T("2026-12-17T10:00:30Z"), 45s);
  cat_->jobs = {Job(1, "* * * * *")};
  Reload();
  cat_->fail_jobs = true;
  {
    std::lock_guard lk(cat_->mu);
    cat_->jobs = {Job(1, "* * * * *"), Job(2, "* * * * *")};
  }
  // Called on the scheduler itself, not through the fixture, because a failed load swaps in no
  // engine whose sleep could be waited for.
  sched_->Reload();  // fails; the next attempt comes at 10:01:15
  EXPECT_EQ(cat_->job_lists, 2);
  EXPECT_TRUE(log.Has("scheduler: database is locked"));
  EXPECT_EQ(sched_->NextRun(2).at, TimePoint{});
  // The schedule in force still fires.
  clock_->Advance(30s);  // 10:01:00
  EXPECT_EQ(Summary(runner_.WaitCalls(1)), std::vector<std::string>{"backup:1:full"});
  clock_->Advance(15s);  // 10:01:15: the retry fails too; the next one waits twice as long
  // The third listing, after the first load and the failed reload. The delay doubles from 45 s to
  // 90 s, so the next one is due at 10:02:45, even though listing works again before that.
  EXPECT_EQ(cat_->job_lists, 3);
  cat_->fail_jobs = false;
  clock_->Advance(45s);  // 10:02:00
  EXPECT_EQ(runner_.WaitCalls(2).size(), 2u);
  clock_->Advance(45s);  // 10:02:45: the second retry loads both jobs
  EXPECT_EQ(cat_->job_lists, 4);
  EXPECT_EQ(base::FormatRFC3339(sched_->NextRun(2).at, base::Zone::UTC()), "2026-12-17T10:03:00Z");
  clock_->Advance(15s);  // 10:03:00
  auto calls = Summary(runner_.WaitCalls(4));
  std::sort(calls.begin() + 2, calls.end());
  EXPECT_EQ(calls,
            (std::vector<std::string>{"backup:1:full", "backup:1:full", "backup:1:full", "backup:2:full"}));
}

TEST_F(SchedulerTest, AFirstLoadThatFailsFiresNothingUntilARetrySucceeds) {
  Start(T("2026-12-17T10:16:50Z"));
  cat_->fail_jobs = true;
  sched_->Reload();  // retry at 10:17:20
  // The sleeper here is the retry thread, as there is no engine yet. It has to be asleep before
  // the clock moves, or its 30 s might be counted from a later time.
  ASSERT_TRUE(clock_->WaitSleepsAbove(0));
  EXPECT_EQ(sched_->NextRun(1).at, TimePoint{});
  clock_->Advance(10s, false);  // 10:17: no engine, no housekeeping
  EXPECT_TRUE(runner_.WaitCalls(0, true).empty());
  cat_->fail_jobs = false;
  clock_->Advance(20s);  // the retry loads and the engine sleeps
  ASSERT_EQ(cat_->job_lists, 2);
  // Ends at 11:17:20, just past the 11:17 firing. One call is expected, so the 10:17 one that
  // passed without an engine is not made up.
  clock_->Advance(60min);
  EXPECT_EQ(Summary(runner_.WaitCalls(1, true)), std::vector<std::string>{"housekeeping"});
}

TEST_F(SchedulerTest, FailedDrillListingStillSchedulesJobsAndRetries) {
  LogCapture log;
  Start(T("2026-12-17T10:00:30Z"));
  cat_->jobs = {Job(1, "* * * * *")};
  cat_->fail_drills = true;
  Reload();
  EXPECT_TRUE(log.Has("scheduler: drills: no such table: drills"));
  EXPECT_NE(sched_->NextRun(1).at, TimePoint{});
  // 10:01:00 is also when the first retry falls due, 30 s after the load. The exact comparison
  // below shows that loading again at this moment does not fire the minute twice.
  clock_->Advance(30s);
  EXPECT_EQ(Summary(runner_.WaitCalls(1)), std::vector<std::string>{"backup:1:full"});
}

TEST(SchedulerStore, LoadsJobsAndDrillsFromTheCatalogue) {
  testutil::TempDir dir;
  std::array<unsigned char, 32> key{};
  auto st = store::Store::Open((dir / "brevane.db").string(), secret::Box::FromKey(key));
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  auto& s = **st;
  store::Server srv;
  srv.name = "db1";
  ASSERT_TRUE(s.CreateServer(srv).has_value());
  // The order of creation matters: the job carries the id of its server, and the drill those of
  // both.
  store::Job job = Job(0, "0 3 * * *");
  job.name = "nightly";
  job.server_id = srv.id;
  ASSERT_TRUE(s.CreateJob(job).has_value());
  store::Drill d;
  d.job_id = job.id;
  d.name = "weekly drill";
  d.target_server_id = srv.id;
  d.schedule = "0 4 * * 1";
  d.enabled = true;
  auto cd = s.CreateDrill(d);
  ASSERT_TRUE(cd.has_value()) << cd.error().Message();
  store::Settings set = s.GetSettings();
  set.timezone = "Asia/Tokyo";
  ASSERT_TRUE(s.SaveSettings(set).has_value());

  FakeRunner runner;
  CountingClock clock(T("2026-12-17T00:00:00Z"));  // 09:00 in Tokyo, a Thursday
  Options opts;
  opts.clock = &clock;
  // The scheduler keeps a reference to the runner and the pointer to the clock; both are declared
  // before it, so they are destroyed after it.
  auto sched = Scheduler::New(s, runner, opts);
  sched->Reload();
  base::Zone tokyo = *base::LoadZone("Asia/Tokyo");
  // 03:00 has already passed at 09:00 on Thursday, so the job is next due on Friday and the drill,
  // set for Mondays, on the 21st.
  EXPECT_EQ(base::FormatRFC3339(sched->NextRun(job.id).at, tokyo), "2026-12-18T03:00:00+09:00");
  EXPECT_EQ(base::FormatRFC3339(sched->NextDrill(d.id), tokyo), "2026-12-21T04:00:00+09:00");
  sched->Stop();
  sched->Reload();  // after Stop nothing is loaded again
}

}  // namespace
}  // namespace brevane::scheduler
