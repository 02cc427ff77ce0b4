// The kept rollups of runs (run_buckets, run_totals, storage_run_buckets, storage_kind_buckets, job_newest)
// agree with a full count (or search) of the runs and their copies after every kind of write that adds,
// changes or removes a run or a copy, whoever writes it, and the dashboard's counters and chart read from them
// give what counting every run gives.

#include <cctz/civil_time.h>
#include <cctz/time_zone.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "internal/store/migrate.h"
#include "internal/store/record_fixture_test.h"
#include "internal/store/run_search_check_test.h"

namespace brevane::store {
namespace {

// Every row of a query as one text, a line a row, its `columns` first columns joined by "|".
std::string RowsText(Conn& c, const std::string& sql, int columns) {
  auto st = c.Prepare(sql);
  if (!st) return "<error: " + st.error().Message() + ">";
  std::string out;
  for (;;) {
    auto row = st->Step();
    if (!row) return "<error: " + row.error().Message() + ">";
    if (!*row) break;
    for (int i = 0; i < columns; ++i) out += (i ? "|" : "") + st->Text(i);
    out += "\n";
  }
  return out;
}

class RollupsTest : public recfix::RecordTest {
 protected:
  void SetUp() override {
    RecordTest::SetUp();
    job_ = MakeJob("roll");
    disk_ = AddStorage("disk");
    remote_ = AddStorage("remote", "s3");
  }

  // What the rollups must hold, counted from the runs and copies themselves, beside what they hold.
  void ExpectRollupsMatch(const std::string& after) {
    SCOPED_TRACE(after);
    EXPECT_EQ(
        RowsText(
            *raw_,
            "SELECT bucket,status,type,method,runs,bytes FROM run_buckets ORDER BY bucket,status,type,method",
            6),
        RowsText(
            *raw_,
            "SELECT started_at - ((started_at % 900) + 900) % 900 AS b, status, type, method, COUNT(*), "
            "SUM(size_bytes) FROM runs GROUP BY b, status, type, method ORDER BY b, status, type, method",
            6));
    EXPECT_EQ(
        RowsText(*raw_,
                 "SELECT status,type,method,runs,stored_bytes FROM run_totals ORDER BY status,type,method",
                 5),
        RowsText(*raw_,
                 "SELECT r.status, r.type, r.method, COUNT(*), (SELECT COALESCE(SUM(l.size_bytes),0) FROM "
                 "run_locations l JOIN runs x ON x.id=l.run_id WHERE l.status='ok' AND x.status=r.status AND "
                 "x.type=r.type AND x.method=r.method) FROM runs r GROUP BY r.status, r.type, r.method "
                 "ORDER BY r.status, r.type, r.method",
                 5));
    // Per storage and quarter hour, the runs with any copy there.
    EXPECT_EQ(
        RowsText(*raw_, "SELECT storage_id,bucket,runs FROM storage_run_buckets ORDER BY storage_id,bucket",
                 3),
        RowsText(*raw_,
                 "SELECT s.storage_id, r.started_at - ((r.started_at % 900) + 900) % 900 AS b, COUNT(*) "
                 "FROM (SELECT DISTINCT storage_id, run_id FROM run_locations WHERE storage_id IS NOT "
                 "NULL) s JOIN runs r ON r.id=s.run_id GROUP BY s.storage_id, b ORDER BY s.storage_id, b",
                 3));
    // The same per status, type and method of the runs.
    EXPECT_EQ(
        RowsText(*raw_,
                 "SELECT storage_id,bucket,status,type,method,runs FROM storage_kind_buckets ORDER BY "
                 "storage_id,bucket,status,type,method",
                 6),
        RowsText(*raw_,
                 "SELECT s.storage_id, r.started_at - ((r.started_at % 900) + 900) % 900 AS b, r.status, "
                 "r.type, r.method, COUNT(*) FROM (SELECT DISTINCT storage_id, run_id FROM run_locations "
                 "WHERE storage_id IS NOT NULL) s JOIN runs r ON r.id=s.run_id GROUP BY s.storage_id, b, "
                 "r.status, r.type, r.method ORDER BY s.storage_id, b, r.status, r.type, r.method",
                 6));
    // Per job (0 for none) and pair of names as the runs keep them, how many runs hold it.
    EXPECT_EQ(
        RowsText(*raw_,
                 "SELECT job,job_name,server_name,runs FROM run_names ORDER BY job,job_name,server_name", 4),
        RowsText(*raw_,
                 "SELECT IFNULL(job_id,0) AS j, job_name, server_name, COUNT(*) FROM runs GROUP BY j, "
                 "job_name, server_name ORDER BY j, job_name, server_name",
                 4));
    // Each job's newest runs (not queued, finished, good of the job's method of any kind and of each
    // kind, verified), as searching every run of the job picks them.
    EXPECT_EQ(RowsText(*raw_,
                       "SELECT job_id, started_id, finished_id, good_id, good_full_id, good_incremental_id, "
                       "good_differential_id, verified_id FROM job_newest ORDER BY job_id",
                       8),
              RowsText(*raw_, std::string("SELECT j.id, ") + kSearchedNewest + " FROM jobs j ORDER BY j.id", 8));
    ExpectStatsAsCounted();
  }

  // The newest runs of job j, each found by a search of all runs.
  static constexpr const char* kSearchedNewest =
      "(SELECT id FROM runs WHERE job_id=j.id AND status<>'queued' ORDER BY started_at DESC, id DESC LIMIT 1), "
      "(SELECT id FROM runs WHERE job_id=j.id AND status NOT IN ('queued','running') "
      "ORDER BY started_at DESC, id DESC LIMIT 1), "
      "(SELECT id FROM runs WHERE job_id=j.id AND method=j.method AND status IN ('success','partial') "
      "ORDER BY started_at DESC, id DESC LIMIT 1), "
      "(SELECT id FROM runs WHERE job_id=j.id AND method=j.method AND type='full' AND status IN "
      "('success','partial') ORDER BY started_at DESC, id DESC LIMIT 1), "
      "(SELECT id FROM runs WHERE job_id=j.id AND method=j.method AND type='incremental' AND status IN "
      "('success','partial') ORDER BY started_at DESC, id DESC LIMIT 1), "
      "(SELECT id FROM runs WHERE job_id=j.id AND method=j.method AND type='differential' AND status IN "
      "('success','partial') ORDER BY started_at DESC, id DESC LIMIT 1), "
      "(SELECT id FROM runs WHERE job_id=j.id AND verified_at IS NOT NULL AND verify_status IN ('ok','failed') "
      "ORDER BY verified_at DESC, id DESC LIMIT 1)";

  // The dashboard's figures as counting every run gives them.
  void ExpectStatsAsCounted() {
    // A commit from the test's own connection moves the readers' epoch, so nothing kept is reused.
    Sql("INSERT OR REPLACE INTO settings(key,value) VALUES('rollup_test_tick','" + std::to_string(++tick_) +
        "')");
    const Stats s = store_->Stats();
    const int64_t cutoff = std::stoll(Scalar("SELECT CAST(strftime('%s','now') AS INTEGER) - 86400"));
    // The cut-off is taken inside Stats a moment later than here; no run starts near it.
    EXPECT_EQ(s.runs_24h,
              Count(fmt::format(
                  "SELECT COUNT(*) FROM runs WHERE started_at>={} AND status NOT IN ('queued','running')",
                  cutoff)));
    EXPECT_EQ(
        s.success_24h,
        Count(fmt::format("SELECT COUNT(*) FROM runs WHERE started_at>={} AND status='success'", cutoff)));
    EXPECT_EQ(
        s.failed_24h,
        Count(fmt::format("SELECT COUNT(*) FROM runs WHERE started_at>={} AND status IN ('failed','partial')",
                          cutoff)));
    EXPECT_EQ(s.backups, Count("SELECT COUNT(*) FROM runs WHERE status IN ('success','partial')"));
    EXPECT_EQ(s.stored_bytes,
              Count("SELECT COALESCE(SUM(l.size_bytes),0) FROM run_locations l JOIN runs r ON r.id=l.run_id "
                    "WHERE l.status='ok' AND r.status IN ('success','partial')"));
    for (const char* zone : {"UTC", "Asia/Kathmandu", "America/St_Johns", "Pacific/Chatham"}) {
      auto z = base::LoadZone(zone);
      ASSERT_TRUE(z.has_value()) << zone;
      EXPECT_EQ(Json(store_->DailyStats(14, *z)).dump(), Json(CountedDays(14, z->tz())).dump()) << zone;
    }
  }

  // The chart counted row by row over every run, as the dashboard did before the rollups.
  std::vector<DayStat> CountedDays(int days, const cctz::time_zone& tz) {
    const auto now = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
    const cctz::civil_day first = cctz::civil_day(cctz::convert(now, tz)) - (days - 1);
    const int64_t start = cctz::convert(cctz::civil_second(first), tz).time_since_epoch().count();
    std::vector<DayStat> out(static_cast<size_t>(days));
    for (int i = 0; i < days; ++i) {
      const auto d = first + i;
      out[static_cast<size_t>(i)].day = fmt::format("{:04d}-{:02d}-{:02d}", d.year(), d.month(), d.day());
    }
    auto st = raw_->Prepare(
        "SELECT started_at, status, size_bytes FROM runs WHERE started_at>=? AND status NOT IN "
        "('queued','running')");
    EXPECT_TRUE(st.has_value());
    st->Args(start);
    while (st->Step().value_or(false)) {
      const std::chrono::system_clock::time_point t{std::chrono::seconds(st->Int(0))};
      const auto idx = cctz::civil_day(cctz::convert(t, tz)) - first;
      if (idx < 0 || idx >= days) continue;
      DayStat& d = out[static_cast<size_t>(idx)];
      const std::string status = st->Text(1);
      if (status == "success" || status == "deleted") {
        d.success++;
        d.bytes += st->Int(2);
      } else if (status == "partial") {
        d.failed++;
        d.bytes += st->Int(2);
      } else if (status == "failed") {
        d.failed++;
      }
    }
    return out;
  }

  // A run of the job started `ago` seconds before now.
  int64_t AddRun(RunStatus status, int64_t ago, int64_t size, RunType type = RunType::kFull) {
    Run r = NewRun(fmt::format("roll-{}", ++n_), job_.id, Now() - ago, status);
    r.type = type;
    r.size_bytes = size;
    return Create(r);
  }

  // A mix of runs over three weeks on both storages, some of them at odd seconds of quarter hours
  // and around local midnights.
  void Seed() {
    std::mt19937 rng(5);
    const RunStatus statuses[] = {RunStatus::kSuccess, RunStatus::kSuccess,  RunStatus::kPartial,
                                  RunStatus::kFailed,  RunStatus::kCanceled, RunStatus::kDeleted,
                                  RunStatus::kRunning, RunStatus::kQueued};
    for (int i = 0; i < 300; ++i) {
      const RunStatus st = statuses[rng() % 8];
      // Away from the 24-hour cut-off by more than the moment between the test's count and Stats.
      int64_t ago = static_cast<int64_t>(rng() % (21 * 86400));
      if (ago > 86400 - 60 && ago < 86400 + 60) ago += 120;
      const int64_t id = AddRun(st, ago, 1000 + static_cast<int64_t>(rng() % 5000),
                                rng() % 3 ? RunType::kIncremental : RunType::kFull);
      if (st == RunStatus::kSuccess || st == RunStatus::kPartial) {
        AddLoc(id, disk_, LocationStatus::kOk, 100 + static_cast<int64_t>(rng() % 900));
        AddLoc(id, remote_, rng() % 4 ? LocationStatus::kOk : LocationStatus::kFailed,
               100 + static_cast<int64_t>(rng() % 900));
      }
      if (st == RunStatus::kRunning) AddLoc(id, disk_, LocationStatus::kUploading, 50);
      if (i % 9 == 4) {
        EXPECT_TRUE(store_->SetRunVerify(id, i % 2 ? VerifyOutcome::kOk : VerifyOutcome::kFailed, ""));
      }
    }
    // A second job with runs of its own, older than the first job's (the cases pick the newest runs
    // of a status), some of another method, and pairs at the same second (the higher id is the newer).
    other_ = MakeJob("other");
    for (int i = 0; i < 12; ++i) {
      Run r = NewRun(fmt::format("second-{}", i), other_.id, Now() - 22 * 86400 - 3600 * (i % 6),
                     i % 4 == 3 ? RunStatus::kFailed : RunStatus::kSuccess);
      r.type = i % 3 ? RunType::kIncremental : RunType::kFull;
      if (i % 5 == 2) r.method = "physical";
      Create(r);
    }
  }

  Job job_, other_;
  int64_t disk_ = 0, remote_ = 0;
  int n_ = 0, tick_ = 0;
};

class RollupsAfterWrite;
struct WriteCase {
  const char* name;
  std::function<void(RollupsAfterWrite&, Store&)> write;
};

void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.name; }

class RollupsAfterWrite : public RollupsTest, public ::testing::WithParamInterface<WriteCase> {
 public:
  // Fixture helpers made reachable from the cases' functions.
  using RollupsTest::AddLoc;
  using RollupsTest::ExpectRollupsMatch;
  using RollupsTest::MakeJob;
  using RollupsTest::disk_;
  using RollupsTest::job_;
  using RollupsTest::NewRun;
  using RollupsTest::other_;
  using RollupsTest::raw_;
  using RollupsTest::remote_;
  using RollupsTest::Sql;
  using RollupsTest::store_;
};

TEST_P(RollupsAfterWrite, RollupsEqualAFullCount) {
  Seed();
  ExpectRollupsMatch("the seeded runs");
  GetParam().write(*this, *store_);
  ExpectRollupsMatch(GetParam().name);
}

// The run list's search index is kept by the same writes: every search answers what a LIKE over the
// runs answers after each of them, alone and beside a status and a storage.
TEST_P(RollupsAfterWrite, TheRunSearchAnswersAsALikeSearchDoes) {
  Seed();
  GetParam().write(*this, *store_);
  const int64_t disk = disk_;
  runsearch::ExpectAnswersOfLike(
      *store_, *raw_, GetParam().name,
      {{"no other filter", nullptr, ""},
       {"a status", [](RunFilter& f) { f.status = "success"; }, "status='success'"},
       {"a storage", [disk](RunFilter& f) { f.storage_id = disk; },
        fmt::format("id IN (SELECT run_id FROM run_locations WHERE storage_id={})", disk)}});
}

// The newest run with the status, as the store reads it.
Run NewestWith(Store& s, const std::string& status) {
  RunFilter f;
  f.status = status;
  f.limit = 1;
  auto page = s.ListRuns(f);
  EXPECT_TRUE(page.has_value() && !page->items.empty()) << status;
  return page && !page->items.empty() ? page->items.front() : Run{};
}

const WriteCase kWrites[] = {
    {"a backup finishes",
     [](RollupsAfterWrite& f, Store& s) {
       Run r = NewestWith(s, "running");
       r.status = RunStatus::kSuccess;
       r.size_bytes = 777;
       r.finished_at = TimePoint(std::chrono::seconds(Now()));
       ASSERT_TRUE(s.UpdateRun(r));
       f.AddLoc(r.id, f.remote_, LocationStatus::kOk, 333);
     }},
    {"a run's start, size, type and method change",
     [](RollupsAfterWrite&, Store& s) {
       Run r = NewestWith(s, "success");
       r.started_at -= std::chrono::hours(30);
       r.size_bytes += 12345;
       r.type = RunType::kDifferential;
       r.method = "physical";
       ASSERT_TRUE(s.UpdateRun(r));
     }},
    {"a stored run's status, type and method change, by the store and by hand",
     [](RollupsAfterWrite& f, Store& s) {
       Run r = NewestWith(s, "partial");
       ASSERT_FALSE(r.locations.empty());
       r.status = RunStatus::kSuccess;
       r.type = RunType::kIncremental;
       r.method = "mysqldump";
       ASSERT_TRUE(s.UpdateRun(r));
       f.Sql("UPDATE runs SET method='physical', type='full' WHERE status='success' AND id%4=1");
       f.Sql("UPDATE runs SET status='deleted' WHERE status='success' AND id%3=2");
       // Types that name none of the three, on each side of them in the text's order.
       f.Sql("UPDATE runs SET type = CASE id%5 WHEN 0 THEN 'Full' WHEN 1 THEN 'dump' WHEN 2 THEN 'full-copy' "
             "ELSE 'log' END WHERE status IN ('success','partial') AND id%2=0");
     }},
    {"a run's names, uuid, folder and id change, by the store and by hand",
     [](RollupsAfterWrite& f, Store& s) {
       Run r = NewestWith(s, "success");
       r.job_name = "renamed-shop";
       r.server_name = "db-eu-2";
       r.dir_name = "full-20260101T000000Z";
       ASSERT_TRUE(s.UpdateRun(r));
       f.Sql("UPDATE runs SET job_name='ZOË', uuid=uuid || '-x', dir_name='路径/备份' WHERE id%7=0");
       f.Sql("UPDATE runs SET server_name='o''brien' WHERE id%5=1");
       // Runs without copies may change their id.
       f.Sql("UPDATE runs SET id=id+100000 WHERE id%11=3 AND id NOT IN (SELECT run_id FROM run_locations)");
       f.Sql("UPDATE runs SET job_name=job_name WHERE id%2=0");
     }},
    {"a status is set",
     [](RollupsAfterWrite&, Store& s) {
       ASSERT_TRUE(s.SetRunStatus(NewestWith(s, "partial").id, RunStatus::kFailed, "broken"));
       ASSERT_TRUE(s.SetRunStatus(NewestWith(s, "queued").id, RunStatus::kCanceled, ""));
     }},
    {"a copy fails, changes size, is added and removed",
     [](RollupsAfterWrite& f, Store& s) {
       Run r = NewestWith(s, "success");
       ASSERT_FALSE(r.locations.empty());
       RunLocation l = r.locations.front();
       l.status = LocationStatus::kFailed;
       ASSERT_TRUE(s.UpdateLocation(l));
       l.status = LocationStatus::kOk;
       l.size_bytes = 4242;
       ASSERT_TRUE(s.UpdateLocation(l));
       f.AddLoc(r.id, f.disk_, LocationStatus::kOk, 99);
       ASSERT_TRUE(s.DeleteLocation(r.locations.back().id));
       ASSERT_TRUE(s.FailUploadingLocations(NewestWith(s, "running").id, "gone"));
     }},
    {"copies move between storages and runs, and a run holds two copies on one storage",
     [](RollupsAfterWrite& f, Store& s) {
       Run r = NewestWith(s, "success");
       ASSERT_EQ(r.locations.size(), 2u);
       // A second copy on the same storage, then the first one there removed: the run stays on it.
       const int64_t twin = f.AddLoc(r.id, f.disk_, LocationStatus::kFailed, 5);
       ASSERT_TRUE(s.DeleteLocation(r.locations.front().id));
       // Its other copy moves onto that storage too, then to an older run, then nowhere.
       f.Sql(
           fmt::format("UPDATE run_locations SET storage_id={} WHERE id={}", f.disk_, r.locations.back().id));
       Run old = NewestWith(s, "failed");
       f.Sql(fmt::format("UPDATE run_locations SET run_id={} WHERE id={}", old.id, twin));
       f.Sql(fmt::format("UPDATE run_locations SET storage_id=NULL WHERE id={}", r.locations.back().id));
       // Every copy of one storage moves to the other.
       f.Sql(fmt::format("UPDATE run_locations SET storage_id={} WHERE storage_id={}", f.remote_, f.disk_));
     }},
    {"retention removes every copy and marks the run deleted",
     [](RollupsAfterWrite&, Store& s) {
       Run r = NewestWith(s, "success");
       for (const auto& l : r.locations) ASSERT_TRUE(s.DeleteLocation(l.id));
       auto again = s.GetRun(r.id);
       ASSERT_TRUE(again.has_value());
       again->status = RunStatus::kDeleted;
       ASSERT_TRUE(s.UpdateRun(*again));
     }},
    {"a run's row is deleted with its copies",
     [](RollupsAfterWrite&, Store& s) {
       ASSERT_TRUE(s.DeleteRunRow(NewestWith(s, "success").id));
       ASSERT_TRUE(s.DeleteRunRow(NewestWith(s, "failed").id));
       ASSERT_TRUE(s.DeleteRunRow(NewestWith(s, "partial").id));
     }},
    {"housekeeping removes old finished runs",
     [](RollupsAfterWrite&, Store& s) {
       auto ids = s.OldFinishedRuns(TimePoint(std::chrono::seconds(Now() - 7 * 86400)));
       ASSERT_TRUE(ids.has_value());
       ASSERT_FALSE(ids->empty());
       for (int64_t id : *ids) ASSERT_TRUE(s.DeleteRunRow(id));
     }},
    {"interrupted runs are recovered at start-up",
     [](RollupsAfterWrite&, Store& s) { ASSERT_TRUE(s.MarkInterrupted()); }},
    {"an import adds runs with their copies",
     [](RollupsAfterWrite& f, Store& s) {
       for (int i = 0; i < 5; ++i) {
         Run r = RollupsAfterWrite::NewRun(fmt::format("imported-{}", i), std::nullopt,
                                           Now() - i * 86400 - 17, RunStatus::kSuccess);
         r.size_bytes = 5000 + i;
         ASSERT_TRUE(s.CreateRun(r));
         f.AddLoc(r.id, f.disk_, LocationStatus::kOk, 600 + i);
       }
     }},
    {"a storage is deleted with the copies on it",
     [](RollupsAfterWrite& f, Store&) { f.Sql(fmt::format("DELETE FROM storages WHERE id={}", f.remote_)); }},
    {"the job is deleted and its runs stay as history",
     [](RollupsAfterWrite& f, Store& s) { ASSERT_TRUE(s.DeleteJob(f.job_.id)); }},
    {"another program writes runs and copies, without foreign keys",
     [](RollupsAfterWrite& f, Store&) {
       f.Sql("PRAGMA foreign_keys = OFF");
       f.Sql(
           "INSERT INTO runs(uuid,method,type,status,started_at,size_bytes) "
           "VALUES('other-1','physical','full',"
           "'success',CAST(strftime('%s','now') AS INTEGER)-3600,900)");
       f.Sql(
           "INSERT INTO run_locations(run_id,storage_id,path,status,size_bytes,created_at,updated_at) "
           "SELECT id,NULL,'x','ok',77,1,1 FROM runs WHERE uuid='other-1'");
       f.Sql(
           "UPDATE runs SET status='partial', started_at=started_at-86400 WHERE status='success' AND id%3=0");
       // Without the cascade the copies stay behind their run, and count for no run.
       f.Sql("DELETE FROM runs WHERE status='partial' AND id%2=0");
       f.Sql("UPDATE run_locations SET size_bytes=size_bytes+1 WHERE status='ok'");
       f.Sql("DELETE FROM run_locations WHERE id%5=0");
       f.Sql("PRAGMA foreign_keys = ON");
     }},
    {"runs are verified, and a verification is taken back",
     [](RollupsAfterWrite& f, Store& s) {
       Run old = NewestWith(s, "failed");
       ASSERT_TRUE(s.SetRunVerify(old.id, VerifyOutcome::kOk, ""));
       ASSERT_TRUE(s.SetRunVerify(NewestWith(s, "success").id, VerifyOutcome::kFailed, "bad"));
       f.Sql("UPDATE runs SET verified_at=verified_at+86400 WHERE id%4=0 AND verified_at IS NOT NULL");
       f.Sql(fmt::format("UPDATE runs SET verify_status='none', verified_at=NULL WHERE id={}", old.id));
     }},
    {"a job's method changes, and back",
     [](RollupsAfterWrite& f, Store& s) {
       for (const char* method : {"physical", "mysqldump", "physical"}) {
         auto j = s.GetJob(f.other_.id);
         ASSERT_TRUE(j.has_value());
         j->method = method;
         ASSERT_TRUE(s.UpdateJob(*j));
       }
     }},
    {"runs move to another job, a job is made and one loses its runs",
     [](RollupsAfterWrite& f, Store&) {
       f.Sql(fmt::format("UPDATE runs SET job_id={} WHERE job_id={} AND id%4=0", f.other_.id, f.job_.id));
       const Job third = f.MakeJob("third");
       f.Sql(fmt::format("UPDATE runs SET job_id={} WHERE job_id={} AND id%5=0", third.id, f.job_.id));
       f.Sql(fmt::format("UPDATE runs SET job_id=NULL WHERE job_id={} AND id%5=1", f.job_.id));
       // A job without runs may change its id.
       f.MakeJob("fourth");
       f.Sql("UPDATE jobs SET id=id+1000 WHERE name='fourth'");
     }},
    {"a job's first run is queued and starts",
     [](RollupsAfterWrite& f, Store& s) {
       Job j = f.MakeJob("fresh");
       Run r = RollupsAfterWrite::NewRun("fresh-1", j.id, Now() - 5, RunStatus::kQueued);
       ASSERT_TRUE(s.CreateRun(r));
       f.ExpectRollupsMatch("queued");
       ASSERT_TRUE(s.SetRunStatus(r.id, RunStatus::kRunning, ""));
     }},
    {"a transaction that is rolled back",
     [](RollupsAfterWrite& f, Store&) {
       f.Sql("BEGIN; DELETE FROM runs WHERE id%2=1; UPDATE run_locations SET status='failed'; ROLLBACK");
     }},
};

INSTANTIATE_TEST_SUITE_P(Writes, RollupsAfterWrite, ::testing::ValuesIn(kWrites),
                         [](const ::testing::TestParamInfo<WriteCase>& info) {
                           std::string name;
                           for (const char* p = info.param.name; *p; ++p)
                             name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           return name;
                         });

// A catalogue written before the rollups existed gets them from its rows when it is opened.
TEST_F(RollupsTest, TheMigrationBuildsTheRollupsFromExistingRows) {
  store_.reset();
  raw_.reset();
  testutil::TempDir old_dir;
  const std::string old_path = (old_dir / "brevane.db").string();
  {
    auto c = Conn::Open(old_path);
    ASSERT_TRUE(c.has_value());
    // Version 12 is the last without the rollups.
    ASSERT_TRUE(Migrate(**c, 12));
    ASSERT_TRUE(
        (*c)->Exec("INSERT INTO servers(name,created_at,updated_at) VALUES('s',1,1);"
                   "INSERT INTO storages(name,type,created_at,updated_at) VALUES('d','local',1,1);"
                   "INSERT INTO jobs(uuid,name,server_id,method,created_at,updated_at) "
                   "VALUES('u','j',1,'physical',1,1)"));
    std::mt19937 rng(9);
    const char* statuses[] = {"success", "partial", "failed", "deleted", "canceled", "running"};
    for (int i = 0; i < 200; ++i) {
      const char* status = statuses[rng() % 6];
      ASSERT_TRUE((*c)->Exec(
          fmt::format("INSERT INTO runs(uuid,job_id,method,type,status,started_at,size_bytes) "
                      "VALUES('m{}',1,'physical','{}',"
                      "'{}',CAST(strftime('%s','now') AS INTEGER)-{},{})",
                      i, i % 5 ? "incremental" : "full", status, rng() % (20 * 86400), 100 + rng() % 1000)));
      ASSERT_TRUE((*c)->Exec(fmt::format(
          "INSERT INTO run_locations(run_id,storage_id,path,status,size_bytes,created_at,updated_at) "
          "VALUES(last_insert_rowid(),1,'p','{}',{},1,1)",
          rng() % 4 ? "ok" : "failed", 10 + rng() % 100)));
    }
  }
  auto s = Store::Open(old_path, recfix::KeyBox(3));
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  store_ = std::move(*s);
  auto raw = Conn::Open(old_path);
  ASSERT_TRUE(raw.has_value());
  raw_ = std::move(*raw);
  ASSERT_TRUE(raw_->Exec("PRAGMA busy_timeout = 15000; PRAGMA foreign_keys = ON"));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM run_buckets") > 0, true);
  ExpectRollupsMatch("the migration");
}

}  // namespace
}  // namespace brevane::store
