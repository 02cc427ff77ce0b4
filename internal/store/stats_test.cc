#include <cctz/civil_time.h>
#include <cctz/time_zone.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "internal/store/catalogue_fixture_test.h"

namespace brevane::store {
namespace {

using testing::CatalogueFileTest;

base::Zone Zone(const std::string& name) {
  auto z = base::LoadZone(name);
  EXPECT_TRUE(z.has_value()) << name;
  return z ? *z : base::Zone::UTC();
}

cctz::civil_day Today(const cctz::time_zone& tz) {
  return cctz::civil_day(cctz::convert(std::chrono::system_clock::now(), tz));
}

std::string DayText(const cctz::civil_day& d) {
  return fmt::format("{:04d}-{:02d}-{:02d}", d.year(), d.month(), d.day());
}

// Unix seconds of a civil time in the zone.
int64_t UnixAt(const cctz::civil_second& cs, const cctz::time_zone& tz) {
  return cctz::convert(cs, tz).time_since_epoch().count();
}

class StatsTest : public CatalogueFileTest {
 protected:
  // DailyStats as seen from one calendar day: a call that straddles midnight in the zone is
  // repeated (at most a few times) so the expectations and the result share one "today".
  std::vector<DayStat> DailyOnOneDay(int days, const std::optional<base::Zone>& zone,
                                     const cctz::time_zone& tz, cctz::civil_day& today) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      today = Today(tz);
      auto out = store_->DailyStats(days, zone);
      if (Today(tz) == today) return out;
    }
    ADD_FAILURE() << "the day kept changing";
    return {};
  }
};

TEST_F(StatsTest, EmptyCatalogueGivesZeros) {
  store::Stats s = store_->Stats();
  Json j = s;
  EXPECT_EQ(
      j.dump(),
      R"({"jobs":0,"jobs_enabled":0,"servers":0,"storages":0,"runs_24h":0,"success_24h":0,"failed_24h":0,)"
      R"("backups":0,"stored_bytes":0,"last_success_at":0})");

  const base::Zone zone = Zone("Asia/Tokyo");
  const cctz::time_zone& tz = zone.tz();
  cctz::civil_day today;
  auto days = DailyOnOneDay(14, zone, tz, today);
  ASSERT_EQ(days.size(), 14u);
  for (int i = 0; i < 14; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(days[static_cast<size_t>(i)].day, DayText(today - (13 - i)));
    EXPECT_EQ(days[static_cast<size_t>(i)].success, 0);
    EXPECT_EQ(days[static_cast<size_t>(i)].failed, 0);
    EXPECT_EQ(days[static_cast<size_t>(i)].bytes, 0);
  }
  Json dj = days.back();
  EXPECT_EQ(dj.dump(), fmt::format(R"({{"day":"{}","success":0,"failed":0,"bytes":0}})", DayText(today)));
  EXPECT_TRUE(store_->DailyStats(0, zone).empty());
  EXPECT_TRUE(store_->DailyStats(-3, zone).empty());
}

TEST_F(StatsTest, CountersOverTheWholeCatalogue) {
  const int64_t now = Now();
  const int64_t h = 3600;
  int64_t server = AddServer("db");
  AddServer("db2");
  AddJob("a", server, true);
  AddJob("b", server, false);
  AddJob("c", server, true);
  int64_t disk = AddStorage("disk");
  int64_t remote = AddStorage("remote");

  int64_t ok_two = AddRun(now - 2 * h, "success", 100, now - h);  // in 24h, success
  AddRunLocation(ok_two, disk, "ok", 100);
  AddRunLocation(ok_two, remote, "ok", 100);                          // counts twice
  int64_t partial = AddRun(now - 3 * h, "partial", 70, now - 2 * h);  // in 24h, failed_24h
  AddRunLocation(partial, disk, "ok", 70);
  AddRunLocation(partial, remote, "failed", 70);                      // not stored
  int64_t failed = AddRun(now - 4 * h, "failed", 0, now - 3 * h);     // in 24h, failed_24h
  AddRunLocation(failed, disk, "ok", 999);                            // a failed run's copy never counts
  AddRun(now - 5 * h, "canceled", 0, now - 4 * h);                    // in runs_24h only
  int64_t deleted = AddRun(now - 6 * h, "deleted", 50, now - 5 * h);  // in runs_24h only
  AddRunLocation(deleted, disk, "ok", 50);                            // a deleted run's copy never counts
  AddRun(now - 10 * h, "running");                                    // never counted
  AddRun(now - h, "queued");                                          // never counted
  int64_t old = AddRun(now - 25 * h, "success", 10, now - h + 30);    // outside 24h by start time
  AddRunLocation(old, disk, "ok", 10);
  int64_t uploading = AddRun(now - 30 * h, "success", 5, now - 29 * h);
  AddRunLocation(uploading, disk, "uploading", 5);

  store::Stats s = store_->Stats();
  EXPECT_EQ(s.jobs, 3);
  EXPECT_EQ(s.jobs_enabled, 2);
  EXPECT_EQ(s.servers, 2);
  EXPECT_EQ(s.storages, 2);
  EXPECT_EQ(s.runs_24h, 5);
  EXPECT_EQ(s.success_24h, 1);
  EXPECT_EQ(s.failed_24h, 2);
  EXPECT_EQ(s.backups, 4);  // ok_two, partial, old, uploading
  EXPECT_EQ(s.stored_bytes, 100 + 100 + 70 + 10);
  EXPECT_EQ(s.last_success_at, now - h + 30);  // the latest finish, not the latest start

  // A failing statement leaves only its own counters at zero: the kept totals answer the stored
  // backups and their bytes.
  Sql("PRAGMA foreign_keys=OFF; DROP TABLE run_totals");
  s = store_->Stats();
  EXPECT_EQ(s.stored_bytes, 0);
  EXPECT_EQ(s.backups, 0);
  EXPECT_EQ(s.jobs, 3);
  EXPECT_EQ(s.runs_24h, 5);
}

TEST_F(StatsTest, DailyStatsCountsByStartDay) {
  const base::Zone zone = Zone("Australia/Sydney");
  const cctz::time_zone& tz = zone.tz();
  const cctz::civil_day today = Today(tz);
  const cctz::civil_day d2 = today - 2;
  auto at = [&](const cctz::civil_day& d, int hh, int mm) {
    return UnixAt(cctz::civil_second(d.year(), d.month(), d.day(), hh, mm, 0), tz);
  };
  AddRun(at(d2, 10, 0), "success", 100, at(today, 1, 0));  // counts on its start day
  AddRun(at(d2, 11, 0), "deleted", 40);                    // a deleted run is a success here
  AddRun(at(d2, 12, 0), "partial", 100);                   // failed, with bytes
  AddRun(at(d2, 13, 0), "failed", 77);                     // failed, no bytes
  AddRun(at(d2, 14, 0), "canceled", 500);                  // nothing
  AddRun(at(d2, 15, 0), "running", 500);                   // nothing
  AddRun(at(d2, 16, 0), "queued", 500);                    // nothing
  AddRun(at(today - 3, 23, 59), "success", 1000);          // before the window
  AddRun(at(today + 2, 0, 0), "success", 1000);            // a start after today is skipped

  cctz::civil_day seen;
  auto days = DailyOnOneDay(3, zone, tz, seen);
  ASSERT_EQ(seen, today) << "the test ran across midnight";
  ASSERT_EQ(days.size(), 3u);
  EXPECT_EQ(days[0].day, DayText(d2));
  EXPECT_EQ(days[0].success, 2);
  EXPECT_EQ(days[0].failed, 2);
  EXPECT_EQ(days[0].bytes, 240);
  for (size_t i = 1; i < 3; ++i) {
    EXPECT_EQ(days[i].success + days[i].failed, 0) << days[i].day;
    EXPECT_EQ(days[i].bytes, 0);
  }
}

TEST_F(StatsTest, DailyStatsUsesTheZonesDayBoundaries) {
  // Tokyo is UTC+9 all year: a run at 23:30 UTC lies on the next Tokyo date.
  const base::Zone tokyo_zone = Zone("Asia/Tokyo");
  const cctz::time_zone& tokyo = tokyo_zone.tz();
  const cctz::time_zone utc = cctz::utc_time_zone();
  const cctz::civil_day today = Today(tokyo);
  const cctz::civil_day yesterday = today - 1;
  // 23:30 UTC on the day before yesterday (Tokyo's calendar) is 08:30 yesterday in Tokyo.
  const cctz::civil_day utc_date = yesterday - 1;
  const int64_t late_utc =
      UnixAt(cctz::civil_second(utc_date.year(), utc_date.month(), utc_date.day(), 23, 30, 0), utc);
  ASSERT_EQ(cctz::civil_day(cctz::convert(std::chrono::system_clock::from_time_t(late_utc), tokyo)),
            yesterday);
  AddRun(late_utc, "success", 10);
  // The last second before Tokyo midnight and the midnight itself fall on either side of it.
  const int64_t midnight =
      UnixAt(cctz::civil_second(yesterday.year(), yesterday.month(), yesterday.day()), tokyo);
  AddRun(midnight - 1, "failed");
  AddRun(midnight, "partial", 5);

  cctz::civil_day seen;
  auto days = DailyOnOneDay(3, tokyo_zone, tokyo, seen);
  ASSERT_EQ(seen, today) << "the test ran across midnight";
  ASSERT_EQ(days.size(), 3u);
  EXPECT_EQ(days[0].day, DayText(today - 2));
  EXPECT_EQ(days[0].success, 0);
  EXPECT_EQ(days[0].failed, 1);  // midnight - 1
  EXPECT_EQ(days[1].day, DayText(yesterday));
  EXPECT_EQ(days[1].success, 1);  // the 23:30 UTC run
  EXPECT_EQ(days[1].failed, 1);   // midnight
  EXPECT_EQ(days[1].bytes, 15);

  // One day covers today only, from the zone's midnight: none of these runs.
  auto one = store_->DailyStats(1, tokyo_zone);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].success + one[0].failed, 0);
}

TEST_F(StatsTest, DailyStatsWithoutZoneUsesTheLocalZone) {
  ASSERT_EQ(setenv("TZ", "Asia/Tokyo", 1), 0);
  tzset();
  const base::Zone tokyo_zone = Zone("Asia/Tokyo");
  const cctz::time_zone& tokyo = tokyo_zone.tz();
  const cctz::civil_day today = Today(tokyo);
  const cctz::civil_day yesterday = today - 1;
  const int64_t midnight =
      UnixAt(cctz::civil_second(yesterday.year(), yesterday.month(), yesterday.day()), tokyo);
  AddRun(midnight - 60, "success", 1);  // 23:59 Tokyo the day before yesterday; 14:59 UTC

  cctz::civil_day seen;
  auto local = DailyOnOneDay(3, std::nullopt, tokyo, seen);
  ASSERT_EQ(seen, today) << "the test ran across midnight";
  ASSERT_EQ(local.size(), 3u);
  EXPECT_EQ(local[2].day, DayText(seen));
  EXPECT_EQ(local[0].success, 1);
  EXPECT_EQ(local[1].success, 0);
  unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace brevane::store
