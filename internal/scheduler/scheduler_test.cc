#include "internal/scheduler/scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/log.h"
#include "internal/secret/secret.h"
#include "internal/store/store.h"
#include "tests/testutil.h"

namespace brevane::scheduler {
namespace {

using namespace std::chrono_literals;

TimePoint T(const std::string& rfc3339) {
  auto t = base::ParseRFC3339(rfc3339);
  EXPECT_TRUE(t.has_value()) << rfc3339;
  return t ? *t : TimePoint{};
}

// A fake clock that counts how often a sleeper went to sleep, so that a test can wait until the
// engine has handled a moment and sleeps again. The count and the wake time are set together.
class CountingClock final : public base::Clock {
 public:
  explicit CountingClock(TimePoint start) : now_(start) {}
  TimePoint Now() const override {
    std::lock_guard lk(mu_);
    return now_;
  }
  base::Status SleepFor(const base::ContextPtr& ctx, std::chrono::nanoseconds d) const override {
    if (d <= std::chrono::nanoseconds::zero()) return ctx->Err();
    auto id = ctx->OnDone([this] {
      std::lock_guard lk(mu_);
      cv_.notify_all();
    });
    bool by_time;
    {
      std::unique_lock lk(mu_);
      TimePoint wake = now_ + std::chrono::duration_cast<TimePoint::duration>(d);
      ++sleeps_;
      cv_.notify_all();
      cv_.wait(lk, [&] { return ctx->Done() || now_ >= wake; });
      by_time = !ctx->Done();
    }
    ctx->RemoveOnDone(id);
    if (by_time) return base::Ok();
    return ctx->Err();
  }
  uint64_t sleeps() const {
    std::lock_guard lk(mu_);
    return sleeps_;
  }
  bool WaitSleepsAbove(uint64_t n) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 10s, [&] { return sleeps_ > n; });
  }
  // Moves the time; when a sleeper is due to wake, waits until one has gone back to sleep.
  void Advance(std::chrono::nanoseconds d, bool wakes = true) { Set(Now() + d, wakes); }
  void Set(TimePoint t, bool wakes = true) {
    uint64_t before;
    {
      std::lock_guard lk(mu_);
      before = sleeps_;
      now_ = t;
      cv_.notify_all();
    }
    if (wakes) {
      ASSERT_TRUE(WaitSleepsAbove(before));
    }
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  TimePoint now_;
  mutable uint64_t sleeps_ = 0;
};

struct Call {
  std::string what;  // "backup", "drill", "housekeeping"
  int64_t id = 0;
  std::string type;
  std::string trigger;
  std::string by;
};

class FakeRunner final : public Runner {
 public:
  base::Status StartBackup(int64_t job_id, store::RunType type, store::RunTrigger trigger,
                           const std::string& by) override {
    Record({"backup", job_id, std::string(store::ToString(type)), std::string(store::ToString(trigger)), by});
    if (busy_jobs.contains(job_id)) return base::Fail(JobRunning());
    return base::Ok();
  }
  base::Status StartDrill(int64_t drill_id, int64_t run_id, store::RunTrigger trigger,
                          const std::string& by) override {
    Record({"drill", drill_id, std::to_string(run_id), std::string(store::ToString(trigger)), by});
    return base::Ok();
  }
  void Housekeeping() override { Record({"housekeeping", 0, "", "", ""}); }
  bool IsJobRunningError(const base::Error& err) const override { return base::Is(err, JobRunning()); }
  bool IsDrillRunningError(const base::Error&) const override { return false; }

  static const base::Error& JobRunning() {
    static const base::Error e = base::Error::Sentinel(base::ErrorKind::kConflict, "the job is already running");
    return e;
  }
  void Record(Call c) {
    std::lock_guard lk(mu_);
    calls_.push_back(std::move(c));
    cv_.notify_all();
  }
  // Waits (in real time) until n calls arrived (n 0: only a short while); then gives a little
  // time for stray ones. Housekeeping calls are left out unless asked for.
  std::vector<Call> WaitCalls(size_t n, bool housekeeping = false) {
    auto count = [&] {
      size_t k = 0;
      for (const auto& c : calls_) k += (housekeeping || c.what != "housekeeping") ? 1 : 0;
      return k;
    };
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, 10s, [&] { return count() >= n; });
    lk.unlock();
    std::this_thread::sleep_for(50ms);
    lk.lock();
    std::vector<Call> out;
    for (const auto& c : calls_) {
      if (housekeeping || c.what != "housekeeping") out.push_back(c);
    }
    return out;
  }
  std::set<int64_t> busy_jobs;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Call> calls_;
};

std::vector<std::string> Summary(const std::vector<Call>& calls) {
  std::vector<std::string> out;
  for (const auto& c : calls) out.push_back(c.what + (c.id ? ":" + std::to_string(c.id) : "") +
                                            (c.type.empty() ? "" : ":" + c.type));
  return out;
}

class FakeCatalogue final : public Catalogue {
 public:
  std::vector<store::Job> jobs;
  std::vector<store::Drill> drills;
  std::string timezone = "UTC";
  std::atomic<bool> fail_jobs{false};
  std::atomic<bool> fail_drills{false};
  std::atomic<int> job_lists{0};

  base::Result<std::vector<store::Job>> ListJobs() override {
    ++job_lists;
    if (fail_jobs) return base::Fail(base::ErrorKind::kIo, "database is locked");
    std::lock_guard lk(mu);
    return jobs;
  }
  base::Result<std::vector<store::Drill>> ListDrills() override {
    if (fail_drills) return base::Fail(base::ErrorKind::kIo, "no such table: drills");
    std::lock_guard lk(mu);
    return drills;
  }
  store::Settings GetSettings() override {
    store::Settings s;
    std::lock_guard lk(mu);
    s.timezone = timezone;
    return s;
  }
  std::mutex mu;
};

store::Job Job(int64_t id, std::string schedule, std::string incr = "", std::string method = "mysqldump",
               bool enabled = true) {
  store::Job j;
  j.id = id;
  j.name = "job" + std::to_string(id);
  j.schedule = std::move(schedule);
  j.incr_schedule = std::move(incr);
  j.method = std::move(method);
  j.enabled = enabled;
  return j;
}

// Captures the process log.
class LogCapture {
 public:
  LogCapture() {
    old_ = base::SetLogSink([this](std::string_view line) {
      std::lock_guard lk(mu_);
      lines_.emplace_back(line.substr(20));  // after "YYYY/MM/DD hh:mm:ss "
    });
  }
  ~LogCapture() { base::SetLogSink(old_); }
  std::vector<std::string> Lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }
  bool Has(const std::string& text) {
    for (const auto& l : Lines()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  base::LogSink old_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

class SchedulerTest : public ::testing::Test {
 protected:
  void Start(TimePoint now, std::chrono::seconds retry_first = 30s) {
    clock_ = std::make_unique<CountingClock>(now);
    auto cat = std::make_unique<FakeCatalogue>();
    cat_ = cat.get();
    Options opts;
    opts.clock = clock_.get();
    opts.retry_first = retry_first;
    sched_ = std::make_unique<Scheduler>(std::move(cat), runner_, opts);
  }
  void Reload() {
    uint64_t before = clock_->sleeps();
    sched_->Reload();
    ASSERT_TRUE(clock_->WaitSleepsAbove(before));  // the new engine's timer sleeps
  }
  void TearDown() override {
    if (sched_) sched_->Stop();
  }

  FakeRunner runner_;
  std::unique_ptr<CountingClock> clock_;
  FakeCatalogue* cat_ = nullptr;
  std::unique_ptr<Scheduler> sched_;
};

TEST_F(SchedulerTest, EveryMinuteFiresOncePerMinuteAndNeverTwiceInOneMinute) {
  Start(T("2026-12-17T10:00:30Z"));
  cat_->jobs = {Job(1, "* * * * *")};
  Reload();
  EXPECT_EQ(base::FormatRFC3339(sched_->NextRun(1).at, base::Zone::UTC()), "2026-12-17T10:01:00Z");
  EXPECT_EQ(sched_->NextRun(1).type, "full");
  clock_->Advance(20s, false);  // 10:00:50: nothing yet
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
  clock_->Advance(5s, false);  // 10:02:00 once more
  EXPECT_EQ(runner_.WaitCalls(0).size(), 2u);
  clock_->Advance(60s);  // 10:03:00
  EXPECT_EQ(Summary(runner_.WaitCalls(3)),
            (std::vector<std::string>{"backup:1:full", "backup:1:full", "backup:1:full"}));
}

TEST_F(SchedulerTest, DescriptorsAndIntervals) {
  Start(T("2026-12-17T10:00:00Z"));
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
  cat_->jobs = {Job(1, "0 2 * * 0", "0 2 * * *", "physical"), Job(2, "0 2 * * 0", "0 2 * * *", "mssql_native"),
                Job(3, "0 2 * * 0", "0 2 * * *", "mysqldump"), Job(4, "not a cron", "0 2 * * *", "physical")};
  Reload();
  EXPECT_EQ(sched_->NextRun(1).type, "incremental");
  EXPECT_EQ(sched_->NextRun(2).type, "differential");
  EXPECT_EQ(sched_->NextRun(3).type, "full");  // the second schedule of a logical method is ignored
  EXPECT_EQ(base::FormatRFC3339(sched_->NextRun(3).at, base::Zone::UTC()), "2026-12-20T02:00:00Z");
  clock_->Advance(30s);  // Saturday 02:00
  auto sat = Summary(runner_.WaitCalls(3));
  std::sort(sat.begin(), sat.end());
  EXPECT_EQ(sat, (std::vector<std::string>{"backup:1:incremental", "backup:2:differential", "backup:4:incremental"}));
  // On Sunday the full entries fire in the same minute, so only they start (job 4 has no full
  // schedule that parses, so its incremental one never gives way).
  EXPECT_EQ(sched_->NextRun(1).type, "full");
  clock_->Advance(24h);
  auto sun = Summary(runner_.WaitCalls(7));
  sun.erase(sun.begin(), sun.begin() + 3);
  std::sort(sun.begin(), sun.end());
  EXPECT_EQ(sun, (std::vector<std::string>{"backup:1:full", "backup:2:full", "backup:3:full", "backup:4:incremental"}));
}

TEST_F(SchedulerTest, DisabledBlankAndBadSchedulesAndRefusals) {
  LogCapture log;
  Start(T("2026-12-17T10:59:30Z"));
  cat_->jobs = {Job(1, "0 11 * * *", "", "mysqldump", false), Job(2, "  "), Job(3, "61 * * * *"),
                Job(4, "0 11 * * *")};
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
  ASSERT_EQ(Summary(calls), std::vector<std::string>{"drill:7:0"});
  EXPECT_EQ(calls[0].by, "scheduler");
}

// Berlin's clocks go forward on 29 March 2026 at 02:00 (CET, +01:00) to 03:00 (CEST, +02:00).
TEST_F(SchedulerTest, ZoneWithAClockChangeFiresOnceAroundIt) {
  Start(T("2026-03-28T23:00:00Z"));  // Sunday 00:00 in Berlin
  cat_->timezone = "Europe/Berlin";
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
  sched_->Reload();  // fails; the next attempt comes at 10:01:15
  EXPECT_EQ(cat_->job_lists, 2);
  EXPECT_TRUE(log.Has("scheduler: database is locked"));
  EXPECT_EQ(sched_->NextRun(2).at, TimePoint{});
  // The schedule in force still fires.
  clock_->Advance(30s);  // 10:01:00
  EXPECT_EQ(Summary(runner_.WaitCalls(1)), std::vector<std::string>{"backup:1:full"});
  clock_->Advance(15s);  // 10:01:15: the retry fails too; the next one waits twice as long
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
  EXPECT_EQ(calls, (std::vector<std::string>{"backup:1:full", "backup:1:full", "backup:1:full", "backup:2:full"}));
}

TEST_F(SchedulerTest, AFirstLoadThatFailsFiresNothingUntilARetrySucceeds) {
  Start(T("2026-12-17T10:16:50Z"));
  cat_->fail_jobs = true;
  sched_->Reload();  // retry at 10:17:20
  ASSERT_TRUE(clock_->WaitSleepsAbove(0));
  EXPECT_EQ(sched_->NextRun(1).at, TimePoint{});
  clock_->Advance(10s, false);  // 10:17: no engine, no housekeeping
  EXPECT_TRUE(runner_.WaitCalls(0, true).empty());
  cat_->fail_jobs = false;
  clock_->Advance(20s);  // the retry loads and the engine sleeps
  ASSERT_EQ(cat_->job_lists, 2);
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
  auto sched = Scheduler::New(s, runner, opts);
  sched->Reload();
  base::Zone tokyo = *base::LoadZone("Asia/Tokyo");
  EXPECT_EQ(base::FormatRFC3339(sched->NextRun(job.id).at, tokyo), "2026-12-18T03:00:00+09:00");
  EXPECT_EQ(base::FormatRFC3339(sched->NextDrill(d.id), tokyo), "2026-12-21T04:00:00+09:00");
  sched->Stop();
  sched->Reload();  // after Stop nothing is loaded again
}

}  // namespace
}  // namespace brevane::scheduler
