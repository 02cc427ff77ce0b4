/*
 * Drives a Manager on a fake runner and a temporary data folder. The window tests call Window
 * directly with fixed instants; the others go through Install, Rollback, Cancel and the status on
 * a shared fixture. A rollback is what reaches the waiting phase here, since it needs only files
 * that a test can write. A run has its own thread, so the tests poll CurrentState for a phase
 * before they check what the run has changed.
 */
#include "internal/update/manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "tests/testutil.h"

namespace brevane::update {
namespace {

using std::chrono::hours;
using std::chrono::minutes;

TimePoint At(const base::Zone& z, int y, int mo, int d, int h, int mi = 0) {
  base::CivilTime c;
  c.year = y;
  c.month = mo;
  c.day = d;
  c.hour = h;
  c.minute = mi;
  return base::FromCivil(c, z);
}

std::string Local(TimePoint t, const base::Zone& z) { return base::FormatRFC3339(t, z); }

TEST(UpdateWindow, HoldsNowOrComesNext) {
  auto utc = base::LoadZone("UTC").value();
  struct Case {
    int now_h, from, to;
    const char* start;
    const char* end;
  };
  // At 04:00 the window 2-5 is open and its start lies in the past; at 06:00 it has closed and the
  // next day's is given. With 22-2 the end belongs to the following day: at 01:00 the window
  // opened the evening before still holds, at 03:00 the next one begins that evening.
  const Case cases[] = {
      {4, 2, 5, "2026-06-10T02:00:00Z", "2026-06-10T05:00:00Z"},
      {6, 2, 5, "2026-06-11T02:00:00Z", "2026-06-11T05:00:00Z"},
      {1, 22, 2, "2026-06-09T22:00:00Z", "2026-06-10T02:00:00Z"},
      {3, 22, 2, "2026-06-10T22:00:00Z", "2026-06-11T02:00:00Z"},
  };
  for (const auto& c : cases) {
    auto [s, e] = Window(At(utc, 2026, 6, 10, c.now_h), c.from, c.to, utc);
    EXPECT_EQ(Local(s, utc), c.start) << c.now_h << " " << c.from << "-" << c.to;
    EXPECT_EQ(Local(e, utc), c.end);
  }
  // Equal hours mean no restriction: the window starts at the given instant, minutes included, and
  // lasts 24 hours.
  TimePoint now = At(utc, 2026, 6, 10, 9, 17);
  auto [s, e] = Window(now, 3, 3, utc);
  EXPECT_EQ(s, now);
  EXPECT_EQ(e, now + hours(24));
}

TEST(UpdateWindow, AStartHourInAClockChangeGapBeginsAfterTheGap) {
  auto berlin = base::LoadZone("Europe/Berlin").value();
  // 29 March 2026: 02:00 to 03:00 does not exist in Berlin; the window 02–05 begins at 03:00 CEST.
  auto [s, e] = Window(At(berlin, 2026, 3, 29, 0, 30), 2, 5, berlin);
  EXPECT_EQ(Local(s, berlin), "2026-03-29T03:00:00+02:00");
  // The length stays 5 - 2 = 3 hours although the start moved, so this window ends at 06:00 CEST.
  EXPECT_EQ(e - s, hours(3));
  auto ny = base::LoadZone("America/New_York").value();
  // 8 March 2026: 02:00 to 03:00 does not exist in New York.
  auto [s2, e2] = Window(At(ny, 2026, 3, 8, 0, 30), 2, 4, ny);
  EXPECT_EQ(Local(s2, ny), "2026-03-08T03:00:00-04:00");
  (void)e2;
}

// A run's thread calls these methods while the test looks on, hence the lock and the atomic flag.
// The tests fill titles without the lock, which works only before a run is started.
class FakeDrain final : public Drainer {
 public:
  std::vector<std::string> ActiveTaskTitles() override {
    std::lock_guard l(mu);
    return titles;
  }
  void SetDraining(bool on) override { draining = on; }
  std::mutex mu;
  std::vector<std::string> titles;
  std::atomic<bool> draining{false};
};

class UpdateManagerTest : public ::testing::Test {
 protected:
  // Leaves server, policy and max_wait unset; a test that needs one assigns it before its first
  // call. The short poll lets a wait notice a change after about 20 ms.
  void SetUp() override {
    m.version = "1.0.0";
    m.data_dir = dir.str();
    m.db_path = (dir / "brevane.db").string();
    m.exe = (dir / "brevane").string();
    m.drain = &drain;
    m.snapshot = [](const std::string&) { return base::Ok(); };
    m.restart = [](Pending) {};
    m.public_keys = {GenerateKey().value().first};
    m.poll = std::chrono::milliseconds(20);
  }
  nlohmann::json Status() { return nlohmann::json::parse(m.StatusJSON()); }
  // The folder and the runner are declared before m so that they are destroyed after it: the
  // destructor of m joins a run that may still use them.
  testutil::TempDir dir;
  FakeDrain drain;
  Manager m;
};

TEST_F(UpdateManagerTest, InstallRefusals) {
  m.server = [] { return std::pair<std::string, std::string>{"", ""}; };
  EXPECT_EQ(m.Install("", false, "ann").error().Message(), "no release server configured");
  EXPECT_EQ(m.Install("http://example-host", false, "ann").error().Message(),
            "the release server must use HTTPS (http://example-host)");
  // These refusals come before a run begins, so the phase must not have left idle.
  EXPECT_EQ(Status()["state"]["phase"], "idle");
  m.container = "docker";
  m.container_label = "Docker";
  EXPECT_EQ(m.Install("https://h/r", false, "ann").error().Message(), ContainerMessage("Docker"));
  EXPECT_NE(ContainerMessage("Docker").find("Brevane runs in a container (Docker): update it"),
            std::string::npos);
  EXPECT_EQ(Status()["rollback"]["reason"], ContainerMessage("Docker"));
  m.container.clear();
  m.public_keys.clear();
  auto off = m.Install("https://h/r", false, "ann");
  ASSERT_FALSE(off);
  EXPECT_NE(off.error().Message().find("trusts no release signing key"), std::string::npos);
}

TEST_F(UpdateManagerTest, TheWaitReportsTheTasksAndACancelEndsIt) {
  drain.titles = {"Backup nightly", "Restore x"};
  // A release server that never answers keeps the run in "checking"; a run from "waiting" on is
  // what this shows, so the wait is reached through a rollback.
  testutil::WriteFile(dir / "brevane", "x");
  // A rollback needs a kept program with its version, a last result that names a successful update
  // to the running 1.0.0, and a snapshot file that exists. One letter of content is enough here.
  ASSERT_TRUE(SavePrevious(m.data_dir, m.exe, "0.9.0"));
  testutil::WriteFile(dir / "snap.db", "s");
  Result last{"update", "success", "0.9.0", "1.0.0", "", (dir / "snap.db").string(), "", {}, false};
  ASSERT_TRUE(SaveResult(m.data_dir, last));
  ASSERT_TRUE(m.Rollback("ann"));
  // The listed tasks never end, so the rollback still holds the single run slot and this install
  // must be turned down.
  EXPECT_TRUE(base::Is(m.Install("https://h/r", false, "bob").error(), ErrInProgress()));
  ASSERT_TRUE(
      testutil::WaitFor([&] { return m.CurrentState().phase == "waiting"; }, std::chrono::seconds(10)));
  State s = m.CurrentState();
  EXPECT_EQ(s.message, "Waiting for 2 running task(s) to finish");
  EXPECT_EQ(s.waiting, drain.titles);
  EXPECT_EQ(s.by, "ann");
  // Draining starts only once the runner is idle; during the wait it must still accept new tasks.
  EXPECT_FALSE(drain.draining);
  EXPECT_TRUE(m.Cancel());
  ASSERT_TRUE(
      testutil::WaitFor([&] { return m.CurrentState().phase == "failed"; }, std::chrono::seconds(10)));
  EXPECT_EQ(m.CurrentState().error, "cancelled");
  EXPECT_FALSE(drain.draining);
  EXPECT_FALSE(m.Cancel());
}

TEST_F(UpdateManagerTest, RollbackGoesAheadOnceIdleAndHandsThePendingRecordOver) {
  testutil::WriteFile(dir / "brevane", "x");
  ASSERT_TRUE(SavePrevious(m.data_dir, m.exe, "0.9.0"));
  testutil::WriteFile(dir / "snap.db", "s");
  ASSERT_TRUE(SaveResult(
      m.data_dir,
      Result{"update", "success", "0.9.0", "1.0.0", "", (dir / "snap.db").string(), "", {}, false}));
  std::optional<Pending> handed;
  std::mutex mu;
  m.restart = [&](Pending p) {
    std::lock_guard l(mu);
    handed = p;
  };
  ASSERT_TRUE(m.Rollback("ann"));
  ASSERT_TRUE(
      testutil::WaitFor([&] { return m.CurrentState().phase == "restarting"; }, std::chrono::seconds(10)));
  std::lock_guard l(mu);
  ASSERT_TRUE(handed.has_value());
  EXPECT_EQ(handed->kind, "rollback");
  EXPECT_EQ(handed->to_version, "0.9.0");
  EXPECT_TRUE(drain.draining);
  // The record must be on disk as well as handed over, because the next start works from the file.
  EXPECT_TRUE(LoadPending(m.data_dir).value().has_value());
  EXPECT_FALSE(m.Cancel());
}

TEST_F(UpdateManagerTest, TheWaitGivesUpAfterItsBudget) {
  drain.titles = {"Backup nightly"};
  testutil::WriteFile(dir / "brevane", "x");
  ASSERT_TRUE(SavePrevious(m.data_dir, m.exe, "0.9.0"));
  testutil::WriteFile(dir / "snap.db", "s");
  ASSERT_TRUE(SaveResult(
      m.data_dir,
      Result{"update", "success", "0.9.0", "1.0.0", "", (dir / "snap.db").string(), "", {}, false}));
  // The task never ends, so the wait runs into this budget; 0 would mean 12 hours.
  m.max_wait = std::chrono::seconds(1);
  ASSERT_TRUE(m.Rollback("ann"));
  ASSERT_TRUE(
      testutil::WaitFor([&] { return m.CurrentState().phase == "failed"; }, std::chrono::seconds(10)));
  EXPECT_EQ(m.CurrentState().error, "tasks were still running after 1s");
  EXPECT_FALSE(drain.draining);
  EXPECT_FALSE(LoadPending(m.data_dir).value().has_value());
}

TEST_F(UpdateManagerTest, AutomaticStatusAndBlocks) {
  m.server = [] { return std::pair<std::string, std::string>{"https://h/r", "env"}; };
  m.policy = [] {
    AutoPolicy p;
    p.install = true;
    p.from_hour = 2;
    p.to_hour = 5;
    p.loc = base::LoadZone("UTC").value();
    return p;
  };
  auto st = Status();
  // The install switch alone is enough for this; check stays false in the policy above.
  EXPECT_EQ(st["auto"]["enabled"], true);
  EXPECT_EQ(st["auto"]["timezone"], "UTC");
  EXPECT_TRUE(st["auto"].contains("next"));
  // Without a key no automatic install can come, so the status must drop the next time and give
  // the reason in blocked.
  m.public_keys.clear();
  st = Status();
  EXPECT_FALSE(st["auto"].contains("next"));
  EXPECT_EQ(
      st["auto"]["blocked"],
      "this build trusts no release signing key, and only signed releases are installed automatically (set "
      "BREVANE_UPDATE_PUBLIC_KEY)");
  EXPECT_EQ(st["signing"]["required"], false);
}

}  // namespace
}  // namespace brevane::update
