/*
 * Runs MissedFirings over a table of single jobs in UTC, with now passed in, so no clock, store or
 * running scheduler takes part. A row holds the job, its newest run, the firing last reported, and
 * the count and latest time expected. The loop turns the two optional times into the maps the
 * function takes.
 */
#include <gtest/gtest.h>

#include "internal/base/timeutil.h"
#include "internal/scheduler/scheduler.h"

namespace brevane::scheduler {
namespace {

// Malformed text fails the test but does not end it: the zero time comes back and the remaining
// rows still run.
TimePoint T(const std::string& text) {
  auto t = base::ParseRFC3339(text);
  EXPECT_TRUE(t.has_value()) << text;
  return t ? *t : TimePoint{};
}

store::Job J(int64_t id, const std::string& schedule, const std::string& method = "mysqldump",
             const std::string& incr = "") {
  store::Job j;
  j.id = id;
  j.name = "job " + std::to_string(id);
  j.enabled = true;
  j.schedule = schedule;
  j.method = method;
  j.incr_schedule = incr;
  // The search starts here when a row has no newest run: with a daily 02:00 schedule and a now of
  // 03:00 on 2 December, the firings of the 1st and 2nd count, giving 2.
  j.created_at = T("2026-12-01T00:00:00Z");
  return j;
}

TEST(MissedFirings, Table) {
  struct Case {
    std::string name;
    store::Job job;
    // Left empty, the job has no entry in since. Otherwise the search starts a minute after this
    // time: a run at 02:00:04 moves it to 02:01:04.
    std::optional<std::string> newest_run;
    std::string now;
    int count;
    std::string at;                     // empty: nothing missed
    std::optional<std::string> logged;  // the latest firing reported missed at an earlier start
  };
  store::Job off = J(9, "0 2 * * *");
  off.enabled = false;
  // Where a row has both a newest run and a logged firing, the later bound wins: a run on the 12th
  // and a report for the 14th leave the 15th and 16th, so 2.
  const std::vector<Case> cases = {
      {"the server was down over one nightly firing", J(1, "0 2 * * *"), "2026-12-15T02:00:04Z",
       "2026-12-16T09:00:00Z", 1, "2026-12-16T02:00:00Z", std::nullopt},
      {"down for three nights", J(2, "0 2 * * *"), "2026-12-13T02:00:04Z", "2026-12-16T09:00:00Z", 3,
       "2026-12-16T02:00:00Z", std::nullopt},
      {"the run of the last firing exists", J(3, "0 2 * * *"), "2026-12-16T02:00:30Z", "2026-12-16T09:00:00Z",
       0, "", std::nullopt},
      {"a firing seconds before the scheduler starts is missed", J(4, "0 9 * * *"), "2026-12-15T09:00:02Z",
       "2026-12-16T09:00:30Z", 1, "2026-12-16T09:00:00Z", std::nullopt},
      {"a firing at the very instant the scheduler starts from is missed", J(4, "0 9 * * *"),
       "2026-12-15T09:00:02Z", "2026-12-16T09:00:00Z", 1, "2026-12-16T09:00:00Z", std::nullopt},
      {"a firing after the start is the scheduler's", J(4, "0 9 * * *"), "2026-12-15T09:00:02Z",
       "2026-12-16T08:59:59Z", 0, "", std::nullopt},
      {"a firing reported at an earlier start is not reported again", J(10, "0 2 * * *"),
       "2026-12-14T02:00:04Z", "2026-12-16T09:00:00Z", 0, "", "2026-12-16T02:00:00Z"},
      {"only the firings after the one reported count", J(11, "0 2 * * *"), "2026-12-12T02:00:04Z",
       "2026-12-16T09:00:00Z", 2, "2026-12-16T02:00:00Z", "2026-12-14T02:00:00Z"},
      {"no run yet: counted from the job's creation", J(5, "0 2 * * *"), std::nullopt, "2026-12-02T03:00:00Z",
       2, "2026-12-02T02:00:00Z", std::nullopt},
      {"a disabled job misses nothing", off, "2026-12-10T02:00:00Z", "2026-12-16T09:00:00Z", 0, "",
       std::nullopt},
      {"no schedule", J(6, ""), "2026-12-10T02:00:00Z", "2026-12-16T09:00:00Z", 0, "", std::nullopt},
      {"the incremental schedule of a physical job counts too", J(7, "0 2 * * 0", "physical", "0 */6 * * *"),
       "2026-12-16T06:00:10Z", "2026-12-16T13:00:00Z", 1, "2026-12-16T12:00:00Z", std::nullopt},
      {"an incremental schedule is ignored where the method has none",
       J(8, "0 2 * * 0", "mysqldump", "0 * * * *"), "2026-12-16T06:00:10Z", "2026-12-16T13:00:00Z", 0, "",
       std::nullopt},
  };
  for (const auto& c : cases) {
    std::map<int64_t, TimePoint> since;
    if (c.newest_run) since[c.job.id] = T(*c.newest_run);
    std::map<int64_t, TimePoint> logged;
    if (c.logged) logged[c.job.id] = T(*c.logged);
    auto got = MissedFirings({c.job}, since, T(c.now), base::Zone::UTC(), logged);
    // A job that missed nothing is absent from the result, not present with a count of 0.
    if (c.count == 0) {
      EXPECT_TRUE(got.empty()) << c.name;
      continue;
    }
    // Ends the test on a wrong size, since the checks below index the first element.
    ASSERT_EQ(got.size(), 1u) << c.name;
    EXPECT_EQ(got[0].job_id, c.job.id) << c.name;
    EXPECT_EQ(got[0].count, c.count) << c.name;
    EXPECT_EQ(got[0].at, T(c.at)) << c.name;
  }
}

}  // namespace
}  // namespace brevane::scheduler
