// Housekeeping over a real catalogue with an injected clock: which old runs and logs go, which stay.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/runner/fixture_test.h"
#include "internal/runner/internal.h"

namespace brevane::runner {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using store::RunStatus;

class HousekeepingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    f.SetSettings([](store::Settings& s) {
      s.history_days = 90;
      s.timezone = "UTC";
    });
    f.r->clock = &clock;
    st = f.LocalStorage("local");
  }
  // A run that started days ago (and minutes more), with a log and the given number of copies.
  int64_t Add(RunStatus status, int days, int copies, std::chrono::minutes extra = 0min) {
    store::Run r;
    r.uuid = newUUID();
    r.job_name = "hk";
    r.job_slug = "hk-1";
    r.method = "mysqldump";
    r.status = status;
    r.started_at = clock.Now() - std::chrono::hours(24) * days - extra;
    r.dir_name = "run-" + std::to_string(++n);
    EXPECT_TRUE(f.db->CreateRun(r));
    for (int i = 0; i < copies; ++i) {
      store::RunLocation l;
      l.run_id = r.id;
      l.storage_id = st.id;
      l.storage_name = st.name;
      l.storage_type = st.type;
      l.path = r.RelDir();
      l.status = store::LocationStatus::kOk;
      EXPECT_TRUE(f.db->AddLocation(l));
    }
    fs::create_directories(fs::path(f.r->RunLogPath(r.id)).parent_path());
    testutil::WriteFile(f.r->RunLogPath(r.id), "log");
    return r.id;
  }
  bool Kept(int64_t id) { return f.db->GetRun(id).has_value(); }

  RunnerFixture f;
  base::FakeClock clock{
      base::TimePoint(std::chrono::sys_days(std::chrono::year_month_day(
                          std::chrono::year(2026), std::chrono::month(6), std::chrono::day(15))) +
                      10h)};
  store::Storage st;
  int n = 0;
};

TEST_F(HousekeepingTest, OldUnsuccessfulRunsGoAtTheCutoff) {
  struct Case {
    const char* name;
    RunStatus status;
    int days;
    int copies;
    std::chrono::minutes extra;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"failed, 91 days, with a copy", RunStatus::kFailed, 91, 1, 0min, false},
      {"failed, a minute past 90 days", RunStatus::kFailed, 90, 0, 1min, false},
      {"failed, 89 days", RunStatus::kFailed, 89, 1, 0min, true},
      {"canceled, 91 days, with a copy", RunStatus::kCanceled, 91, 1, 0min, false},
      {"deleted, 91 days, no copy left", RunStatus::kDeleted, 91, 0, 0min, false},
      {"deleted, 91 days, one copy left", RunStatus::kDeleted, 91, 1, 0min, true},
      {"success, 400 days", RunStatus::kSuccess, 400, 1, 0min, true},
      {"partial, 400 days", RunStatus::kPartial, 400, 1, 0min, true},
  };
  std::vector<int64_t> ids;
  for (const auto& c : cases) ids.push_back(Add(c.status, c.days, c.copies, c.extra));
  f.r->Housekeeping();
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(Kept(ids[i]), cases[i].kept) << cases[i].name;
    EXPECT_EQ(fs::exists(f.r->RunLogPath(ids[i])), cases[i].kept) << cases[i].name;
  }

  // The deleted run's last copy goes: the next pass removes the run and its log.
  auto deleted = f.db->GetRun(ids[5]);
  ASSERT_TRUE(deleted);
  ASSERT_TRUE(f.db->DeleteLocation(deleted->locations.at(0).id));
  f.r->Housekeeping();
  EXPECT_FALSE(Kept(ids[5]));

  // A day later the 89-day-old failed run is 90 days old and still stays; two days later it goes.
  clock.Advance(24h);
  f.r->Housekeeping();
  EXPECT_TRUE(Kept(ids[2]));
  clock.Advance(24h);
  f.r->Housekeeping();
  EXPECT_FALSE(Kept(ids[2]));
}

TEST_F(HousekeepingTest, HistoryDaysZeroKeepsEverything) {
  f.SetSettings([](store::Settings& s) { s.history_days = 0; });
  int64_t failed = Add(RunStatus::kFailed, 3000, 0);
  fs::path stale = fs::path(f.r->stagingRoot()) / "work-restore-99";
  fs::create_directories(stale);
  f.r->Housekeeping();
  EXPECT_TRUE(Kept(failed));
  EXPECT_FALSE(fs::exists(stale));  // stale work folders go on every pass
}

}  // namespace
}  // namespace brevane::runner
