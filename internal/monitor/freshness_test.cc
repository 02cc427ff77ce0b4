/*
 * Checks when a job counts as overdue, to the nanosecond around the due time. The freshness cases
 * start from one enabled daily job, change its schedule, method or maximum age, and hand it to
 * Check with a fixed present time and an hour's grace. All times are built in UTC within May 2026,
 * so neither the machine's clock nor its zone matters. The last test covers the automatic window
 * and the duration texts on their own.
 */
#include <gtest/gtest.h>

#include "internal/monitor/monitor.h"
#include "internal/store/jobs.h"

namespace brevane::monitor {
namespace {

using namespace std::chrono_literals;

base::Zone UTC() { return base::Zone::UTC(); }
TimePoint At(int day, int hour, int minute = 0) {
  return base::FromCivil(base::CivilTime{2026, 5, day, hour, minute, 0, 0}, base::Zone::UTC());
}

store::Job Daily() {
  store::Job j;
  j.enabled = true;
  j.method = "logical";
  j.schedule = "0 2 * * *";
  j.created_at = At(1, 0);
  return j;
}

TEST(FreshnessTest, DailyScheduleWithGrace) {
  auto z = UTC();
  auto f = Check(Daily(), At(1, 2), At(2, 15), &z, 60min);
  ASSERT_TRUE(f.tracked);
  EXPECT_EQ(f.due, At(2, 15));
  EXPECT_FALSE(f.overdue);
  EXPECT_TRUE(Check(Daily(), At(1, 2), At(2, 15) + 1ns, &z, 60min).overdue);
  EXPECT_EQ(f.Expected(), "every 24h by the schedule, so within 37h (1.5 × the interval + grace)");
}

TEST(FreshnessTest, MaxAgeDisabledAndUntracked) {
  auto z = UTC();
  store::Job j = Daily();
  j.options.max_age_hours = 30;
  // 30 hours after 1 May 01:00 is 2 May 07:00; the grace passed in is not added to a maximum age.
  auto f = Check(j, At(1, 1), At(2, 7), &z, 60min);
  EXPECT_TRUE(f.max_age);
  EXPECT_EQ(f.due, At(2, 7));
  EXPECT_FALSE(f.overdue);
  EXPECT_TRUE(Check(j, At(1, 1), At(2, 7) + 1ns, &z, 60min).overdue);
  EXPECT_EQ(f.Expected(), "within 30h (max age set on the job)");
  j.enabled = false;
  EXPECT_FALSE(Check(j, At(1, 1), At(9, 0), &z, 60min).tracked);
  store::Job none = Daily();
  none.schedule = "not cron";
  EXPECT_FALSE(Check(none, std::nullopt, At(9, 0), &z, 60min).tracked);
  // Never backed up: judged from the creation time.
  EXPECT_EQ(Check(Daily(), std::nullopt, At(1, 0), &z, 60min).due, At(1, 15));
}

TEST(FreshnessTest, IncrementalScheduleOnlyForPhysical) {
  auto z = UTC();
  store::Job j = Daily();
  j.incr_schedule = "0 * * * *";
  EXPECT_EQ(Check(j, At(1, 2), At(1, 3), &z, 60min).interval, 24h);
  j.method = "physical";
  auto f = Check(j, At(1, 2), At(1, 3), &z, 60min);
  // The hourly schedule falls due at 04:30 on 1 May, ahead of the daily one at 15:00 the next day,
  // so its interval is reported.
  EXPECT_EQ(f.interval, 1h);
  EXPECT_EQ(f.due, At(1, 3) + 90min);
}

// Fulls failing behind good differentials: the full schedule counts from the newest full.
TEST(FreshnessTest, FailingFullsBehindGoodDifferentialsStillGoStale) {
  auto z = UTC();
  store::Job j = Daily();
  j.method = "physical";
  j.incr_schedule = "0 * * * *";
  // Counted from the differential alone, the job would be fine until 12:30 on day 5.
  LastBackups last{At(5, 10), At(1, 2), true};  // a differential an hour ago, the last full on day 1
  auto f = Check(j, last, At(5, 11), &z, 60min);
  EXPECT_TRUE(f.overdue);
  EXPECT_EQ(f.due, At(2, 15));
  EXPECT_EQ(f.interval, 24h);
  last.full = At(5, 2);
  // With a full at 02:00 on day 5 the daily schedule is due on day 6 at 15:00, so neither schedule
  // has run out at 11:00.
  EXPECT_FALSE(Check(j, last, At(5, 11), &z, 60min).overdue);
}

TEST(FreshnessTest, AutoWindowAndDuration) {
  auto z = UTC();
  // One and a half times 15 minutes is 22.5, plus the hour of grace.
  EXPECT_EQ(AutoWindow("*/15 * * * *", At(1, 0), &z, 60min), 82min + 30s);
  EXPECT_EQ(AutoWindow("bad", At(1, 0), &z, 60min), 0ns);
  struct Case {
    Nanos d;
    std::string want;
  } cases[] = {{59400ms, "59s"}, {59500ms, "1m"}, {90s, "1m"},  {3660s, "1h01m"}, {7200s, "2h"},
               {47h + 59min, "47h59m"}, {48h, "2d"}, {49h + 30min, "2d1h"}, {-5s, "0s"}};
  for (const auto& c : cases) EXPECT_EQ(Duration(c.d), c.want) << c.d.count();
}

}  // namespace
}  // namespace brevane::monitor
