// The weekly digest's figures from a seeded catalogue, and the digest they render to (golden files
// in internal/notify/testdata/).

#include <gtest/gtest.h>

#include "internal/monitor/checker.h"
#include "internal/notify/testing/golden.h"
#include "internal/store/record_fixture_test.h"

namespace brevane::monitor {
namespace {

using namespace std::chrono_literals;
using store::RunStatus;
using store::RunType;

// BuildDigest asks the runner only for its Location, so the other three answers are fixed and
// empty. Berlin is two hours ahead of UTC in May, so a civil hour read in the wrong zone would
// move runs across the window's edges.
class BerlinSource : public Source {
 public:
  std::vector<ArchiverStatus> ArchiverStatuses() override { return {}; }
  bool IsJobRunning(int64_t) override { return false; }
  base::Zone Location() override { return *base::LoadZone("Europe/Berlin"); }
  std::vector<TaskInfo> Tasks() override { return {}; }
};

// Whole seconds, the unit in which the raw SQL of this fixture writes created_at and started_at.
int64_t Unix(TimePoint t) { return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count(); }

class DigestDataTest : public store::recfix::RecordTest {
 protected:
  // The window is the seven days from Monday 4 May 2026 08:00 to Monday 11 May 08:00. The zone
  // must be loaded before the first call of Day, which reads it.
  void SetUp() override {
    RecordTest::SetUp();
    zone_ = *base::LoadZone("Europe/Berlin");
    from_ = Day(4, 8);
    to_ = Day(11, 8);
  }
  // A May 2026 day and hour in Berlin.
  TimePoint Day(int day, int hour, int month = 5) {
    return base::FromCivil(base::CivilTime{2026, month, day, hour, 0, 0, 0}, zone_);
  }
  // Returns the job as read back from the store, because created_at is rewritten behind the
  // store's back and the local copy would still hold the old time.
  store::Job Job(const std::string& name, bool enabled, const std::string& schedule = "0 2 * * *") {
    store::Job j = MakeJob(name);
    j.schedule = schedule;
    j.enabled = enabled;
    EXPECT_TRUE(store_->UpdateJob(j));
    // Created long before the window, so a job without backups is judged from an old time.
    Sql("UPDATE jobs SET created_at=" + std::to_string(Unix(Day(1, 0, 4))) +
        " WHERE id=" + std::to_string(j.id));
    return *store_->GetJob(j.id);
  }
  // Creates a run whose name is unique through the runs_ counter and returns its id, which AddLoc
  // needs to attach copies. A verify result is written afterwards by SQL; an empty one leaves the
  // row as Create made it.
  int64_t Run(const store::Job& j, TimePoint started, RunStatus s, int64_t size,
              const std::string& verify = "", RunType type = RunType::kFull) {
    auto r = NewRun("run-" + std::to_string(++runs_), j.id, 0, s);
    r.started_at = started;
    r.size_bytes = size;
    r.type = type;
    int64_t id = Create(r);
    if (!verify.empty())
      Sql("UPDATE runs SET verify_status='" + verify + "', verified_at=1 WHERE id=" + std::to_string(id));
    return id;
  }
  // Ids follow the order of the calls, and WeekDrills reads the newest id first, so a test must
  // insert its drill runs from oldest to newest.
  void DrillRun(const std::string& drill, const std::string& job, const std::string& status,
                TimePoint started, int64_t restore_ms, const std::string& error = "") {
    Sql("INSERT INTO drill_runs(drill_name,job_name,status,started_at,restore_ms,error) VALUES('" + drill +
        "','" + job + "','" + status + "'," + std::to_string(Unix(started)) + "," +
        std::to_string(restore_ms) + ",'" + error + "')");
  }
  // The checker holds plain pointers to the store and to src_, and its disk callback captures this
  // fixture, so it must not outlive the test. The base URL ends in two slashes to show that the
  // digest's link comes out with just one.
  std::unique_ptr<Checker> Make() {
    auto c = std::make_unique<Checker>();
    Checker& k = *c;
    k.store = store_.get();
    k.runner = &src_;
    k.base_url = [] { return "https://b.example.org//"; };
    k.disk = [this](const std::string& path) -> base::Result<DiskSpace> {
      // Recorded before the answer is chosen, so a path that fails is seen as well and the test
      // can tell exactly which storages reached the disk.
      disk_paths_.push_back(path);
      if (path != "/data") return base::Fail(base::ErrorKind::kUnavailable, "no such volume");
      return DiskSpace{int64_t{40} << 30, int64_t{10} << 30};
    };
    return c;
  }

  base::Zone zone_;
  // Half open, as BuildDigest takes it: a run at from_ belongs to the window, a run at to_ does
  // not.
  TimePoint from_, to_;
  int runs_ = 0;
  BerlinSource src_;
  std::vector<std::string> disk_paths_;
};

TEST_F(DigestDataTest, FiguresFromTheCatalogue) {
  store::Settings settings = store_->GetSettings();
  settings.stale_grace_minutes = 60;
  ASSERT_TRUE(store_->SaveSettings(settings));

  store::Job sales = Job("sales", true);
  // The previous window is equally long, from 27 April 08:00 up to from_. This run is also the
  // newest backup before from_, so its 1000 becomes prev_size.
  Run(sales, Day(28, 2, 4), RunStatus::kSuccess, 1000);  // the previous window
  Run(sales, from_, RunStatus::kSuccess, 1500, "ok");    // exactly at the start: this window
  Run(sales, Day(6, 2), RunStatus::kPartial, 1200);
  Run(sales, Day(7, 2), RunStatus::kDeleted, 1300);
  Run(sales, Day(8, 2), RunStatus::kCanceled, 9999);
  // The failed verification does not stop this run from being the job's last success. Its id is
  // kept for the storage copies added below.
  int64_t newest = Run(sales, Day(10, 2), RunStatus::kSuccess, 2000, "failed");
  Run(sales, to_, RunStatus::kFailed, 8888);  // exactly at the end: the next window
  store::Job hr = Job("HR", true);
  Run(hr, Day(1, 2), RunStatus::kSuccess, 500);  // nothing since: overdue
  Job("archive", false);                         // disabled and idle: left out
  store::Job manual = Job("manual", false);
  Run(manual, Day(5, 12), RunStatus::kFailed, 0);  // disabled but it ran: listed
  store::Job old = Job("old", true);
  Run(old, Day(5, 3), RunStatus::kSuccess, 777);
  Run(old, Day(1, 3), RunStatus::kSuccess, 111);
  // Deleted only once its runs exist, so they stay in the catalogue without a job: the 777 bytes
  // of this window are skipped, while the 111 of the one before are still summed.
  ASSERT_TRUE(store_->DeleteJob(old.id));

  store::Storage local;
  local.name = "local-disk";
  local.type = "local";
  // The blanks around the path are trimmed before the disk is asked, so the callback sees "/data".
  local.config = {{"path", " /data "}};
  ASSERT_TRUE(store_->CreateStorage(local));
  store::Storage blank;
  blank.name = "blank-local";
  blank.type = "local";
  // Trims to an empty path, for which the disk is not asked, and the total stays 0.
  blank.config = {{"path", "  "}};
  ASSERT_TRUE(store_->CreateStorage(blank));
  store::Storage s3;
  s3.name = "offsite";
  s3.type = "s3";
  s3.config = {{"path", "/data"}};  // a remote storage never asks the disk
  ASSERT_TRUE(store_->CreateStorage(s3));
  AddLoc(newest, local.id, store::LocationStatus::kOk, 2000);
  AddLoc(newest, s3.id, store::LocationStatus::kOk, 2100);

  DrillRun("nightly", "sales", "passed", Day(1, 4), 1000);  // before the window: ends the reading
  DrillRun("nightly", "sales", "passed", Day(5, 4), 65000);
  DrillRun("Weekly", "HR", "passed", Day(6, 4), 59500);
  // Drills are grouped by exact name, so if canceled runs counted, this lower-case spelling would
  // add a third entry beside "Weekly".
  DrillRun("weekly", "HR", "canceled", Day(6, 5), 1);
  // The newest run in the window that ended passed or failed, so it gives the last status, the
  // error and the restore time of 7325 seconds, although an older run passed.
  DrillRun("nightly", "sales", "failed", Day(9, 4), 7325000, "restore failed: disk full\ndetails");
  DrillRun("nightly", "sales", "running", Day(10, 4), 0);
  DrillRun("nightly", "sales", "passed", to_, 5);  // the next window

  auto c = Make();
  notify::Digest d = c->BuildDigest(from_, to_);
  EXPECT_EQ(d.from, from_);
  EXPECT_EQ(d.to, to_);
  EXPECT_EQ(d.time, to_);
  EXPECT_EQ(d.zone.name(), "Europe/Berlin");
  EXPECT_EQ(d.url, "https://b.example.org/#/dashboard");
  // Partial and deleted runs count towards the 6000 bytes written. The canceled run's 9999 and the
  // 8888 of the run at to_ do not.
  EXPECT_EQ(d.written, 1500 + 1200 + 1300 + 2000);
  EXPECT_EQ(d.prev_written, 1000 + 500 + 111);  // the deleted job's run counts here only

  ASSERT_EQ(d.jobs.size(), 3u);
  EXPECT_EQ(d.jobs[0].name, "HR");  // by name ignoring case
  EXPECT_EQ(d.jobs[1].name, "manual");
  EXPECT_EQ(d.jobs[2].name, "sales");
  const auto& js = d.jobs[2];
  EXPECT_EQ(js.ok, 3);
  EXPECT_EQ(js.failed, 1);
  EXPECT_EQ(js.verify_ok, 1);
  EXPECT_EQ(js.verify_failed, 1);
  EXPECT_EQ(js.size, 2000);
  EXPECT_EQ(js.prev_size, 1000);
  EXPECT_EQ(js.last_success, Day(10, 2));
  EXPECT_FALSE(js.overdue);
  const auto& jh = d.jobs[0];
  EXPECT_EQ(jh.ok + jh.failed, 0);
  EXPECT_EQ(jh.size, 500);
  // The only backup is older than both ends of the window, so it is the newest one before each and
  // the two sizes agree.
  EXPECT_EQ(jh.prev_size, 500);
  EXPECT_TRUE(jh.overdue);
  EXPECT_FALSE(d.jobs[1].overdue);  // disabled: never overdue
  EXPECT_EQ(d.jobs[1].failed, 1);
  ASSERT_EQ(d.overdue.size(), 1u);
  EXPECT_EQ(d.overdue[0].job, "HR");
  EXPECT_EQ(d.overdue[0].last_success, Day(1, 2));
  // The backup of 1 May 02:00 should have been followed by one on 2 May 02:00. With 13 hours added
  // it is due at 15:00 that day, long before the window's end.
  EXPECT_EQ(d.overdue[0].due, Day(2, 2) + 1h + 12h);  // next run, grace and half the interval

  ASSERT_EQ(d.drills.size(), 2u);
  EXPECT_EQ(d.drills[0].name, "nightly");
  EXPECT_EQ(d.drills[0].passed, 1);
  EXPECT_EQ(d.drills[0].failed, 1);
  EXPECT_EQ(d.drills[0].last_status, "failed");
  EXPECT_EQ(d.drills[0].rto, 7325000ms);
  // Plain byte order would put the capital W ahead of "nightly", so this position shows that case
  // is ignored.
  EXPECT_EQ(d.drills[1].name, "Weekly");
  EXPECT_EQ(d.drills[1].last_error, "");

  ASSERT_EQ(d.storages.size(), 3u);
  // BuildDigest does not sort storages. It keeps the order of StorageUsage, here by name although
  // local-disk was created first.
  EXPECT_EQ(d.storages[0].name, "blank-local");
  EXPECT_EQ(d.storages[0].total, 0);
  EXPECT_EQ(d.storages[1].name, "local-disk");
  EXPECT_EQ(d.storages[1].bytes, 2000);
  EXPECT_EQ(d.storages[1].total, int64_t{40} << 30);
  EXPECT_EQ(d.storages[2].total, 0);
  EXPECT_EQ(disk_paths_, std::vector<std::string>{"/data"});

  // The brand as the notifier reads it from the same catalogue; a stored SVG logo is not used.
  settings.instance_name = " Lab ";
  ASSERT_TRUE(store_->SaveSettings(settings));
  ASSERT_TRUE(store_->SetLogo({"image/svg+xml", "<svg/>", "s"}));
  // The same notifier is asked before and after the PNG is stored, so CurrentBrand has to notice
  // the new logo and not hold on to its first answer.
  notify::Notifier n(store_.get());
  EXPECT_TRUE(n.CurrentBrand().logo.empty());
  std::string png = "\x89PNG\r\n\x1a\nstored logo bytes";
  ASSERT_TRUE(store_->SetLogo({"image/png", png, "p"}));
  // BuildDigest leaves the brand alone, so it has to be set before the digest is rendered.
  d.brand = n.CurrentBrand();
  EXPECT_EQ(d.brand.logo, png);
  notify::testing::ExpectGolden("digest-catalogue.txt", d.Text("db1"));
  notify::testing::ExpectGolden("digest-catalogue.html", d.HTML("db1"));
  // Fixed tokens make the message the same on each run, without which it could not be compared
  // with a golden file.
  auto tokens = [](std::string_view purpose) { return "fixed-" + std::string(purpose); };
  notify::testing::ExpectGolden("digest-catalogue.eml",
                                d.EmailMessage("brevane@example.org", {"ops@example.org"}, "db1", tokens));
}

TEST_F(DigestDataTest, EmptyWeekAndManyDrillPages) {
  Job("idle", true, "");  // no schedule and no maximum age: never overdue
  // 1200 runs one second apart, all within the first 20 minutes of the window. With pages of 500
  // they are read as 500, 500 and 200, and the short third page ends the loop.
  Sql("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM n WHERE i < 1199) "
      "INSERT INTO drill_runs(drill_name,job_name,status,started_at,restore_ms) "
      "SELECT 'd','j','passed'," +
      std::to_string(Unix(from_)) + " + i, 1000 FROM n");
  auto c = Make();
  // Both callbacks are optional: without a base URL the link is empty, and without a disk callback
  // no space is looked up.
  c->base_url = nullptr;
  c->disk = nullptr;
  notify::Digest d = c->BuildDigest(from_, to_);
  ASSERT_EQ(d.jobs.size(), 1u);
  EXPECT_EQ(d.jobs[0].ok + d.jobs[0].failed, 0);
  EXPECT_TRUE(d.overdue.empty());
  EXPECT_EQ(d.url, "");
  ASSERT_EQ(d.drills.size(), 1u);
  EXPECT_EQ(d.drills[0].passed, 1200);  // all three pages were read
  EXPECT_EQ(d.SummaryEvent().title, "No backups ran this week");
}

}  // namespace
}  // namespace brevane::monitor
