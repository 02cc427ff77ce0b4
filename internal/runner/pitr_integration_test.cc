// Point-in-time recovery end to end on the harness's MariaDB servers: a job archives the primary's
// binary logs continuously through the real archiver (mariadb-binlog) onto a local storage, a
// mariadb-dump backup records its binlog position, marked rows are then committed at known
// moments, and restores into the second server carried to a time, a GTID, a position and the
// latest change hold exactly the rows committed before the target, per database and under a new
// name; a statement-format change makes such a renamed replay refuse.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "internal/dbconn/mysql.h"
#include "internal/dbconn/mysql_testenv.h"
#include "internal/engine/logarchive.h"
#include "internal/runner/internal.h"
#include "internal/runner/maria_pitr_fixture_test.h"
#include "internal/runner/pitr.h"
#include "internal/runner/restore.h"

namespace brevane::runner {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using dbconn::QuoteName;
using ::testing::HasSubstr;

using testutil::WaitFor;

class PitrIT : public pitrfix::MariaPitrTest {
 protected:
  void SetUp() override { OpenServers("pitr"); }
  static std::string One(dbconn::Querier& p, const std::string& sql, size_t col = 0) {
    return pitrfix::One(p, sql, col);
  }
  // The ids of the marked rows a database on the second server holds, in order.
  std::string Marks(const std::string& db) {
    return One(*admin2_, "SELECT GROUP_CONCAT(id ORDER BY id) FROM " + QuoteName(db) + ".marks");
  }
  store::Job MakeJob(const store::Storage& st) {
    store::Job job = BinlogJob("PITR", st);
    job.compression = "zstd";
    job.encrypt = true;
    job.passphrase = "pitr pass";
    EXPECT_TRUE(f.db->CreateJob(job));
    return job;
  }
  bool Streaming() { return pitrfix::Streaming(*f.r, job_.id); }
  void RotateAndArchive() { pitrfix::RotateAndArchive(*f.r, *f.db, job_); }
  // Commits one marked row in its own transaction; its GTID.
  std::string Mark(int id) {
    Exec(*conn_, fmt::format("INSERT INTO {}.marks VALUES ({}, 'mark {}')", QuoteName(db_), id, id));
    return One(*conn_, "SELECT @@last_gtid");
  }
  static base::TimePoint NextSecond() { return pitrfix::NextSecond(); }
  store::Restore Wait(int64_t id) { return pitrfix::WaitRestore(*f.r, *f.db, id, 300s); }
  // Restores the run into the second server carried to target, under the new name unless it is
  // empty; the record when it ended.
  store::Restore Restore(const store::Run& run, const engine::PITRTarget& target, const std::string& as) {
    RestoreRequest req;
    req.target_server_id = target_.id;
    req.databases = {db_};
    if (!as.empty()) req.rename[db_] = as;
    req.drop_existing = true;
    req.pitr = target;
    made_.push_back(as.empty() ? db_ : as);
    auto started = f.r->StartRestore(run.id, req, 0, "alice");
    EXPECT_TRUE(started) << (started ? "" : started.error().Message());
    if (!started) return {};
    return Wait(started->id);
  }
  using MariaPitrTest::RestoreLog;
  std::string RestoreLog(const store::Restore& r) { return RestoreLog(r.id); }
};

TEST_F(PitrIT, RestoresCarryTheDumpToATimeAGTIDAPositionAndTheLatestChange) {
  // Other tests switch sessions to statement logging on the primary while they hold this turn:
  // such events in the replayed range would rightly make a per-database replay refuse.
  testutil::HarnessTurn turn("binlog-rotation");
  auto local = f.LocalStorage("local");
  job_ = MakeJob(local);
  f.r->SyncArchivers();
  ASSERT_TRUE(f.r->ArchiverStatus(job_.id).second);
  ASSERT_TRUE(WaitFor([&] { return Streaming(); })) << ArchLog();

  store::Run run = f.RunBackup(job_);
  ASSERT_EQ(run.status, store::RunStatus::kSuccess) << run.error;

  // Marks 1..4, each in its own second; t[k] is the start of the second mark k was committed in.
  std::map<int, base::TimePoint> t;
  std::map<int, std::string> gtid;
  std::string pos_file;
  int64_t pos_after3 = 0;
  for (int k = 1; k <= 4; ++k) {
    t[k] = NextSecond();
    gtid[k] = Mark(k);
    if (k == 3) {
      pos_file = One(*conn_, "SHOW MASTER STATUS", 0);
      pos_after3 = std::stoll(One(*conn_, "SHOW MASTER STATUS", 1));
    }
  }
  ASSERT_FALSE(gtid[3].empty());
  RotateAndArchive();

  // The preview names the base and the archived files it replays.
  auto view = f.r->PlanPITR(job_.id, 0, engine::PITRTarget{.type = "time", .time = t[3]});
  ASSERT_TRUE(view) << view.error().Message();
  EXPECT_TRUE(view->ok) << view->error;
  ASSERT_TRUE(view->base.has_value());
  EXPECT_EQ(view->base->id, run.id);
  EXPECT_GE(view->files, 1);
  EXPECT_EQ(view->log, "binlog");

  struct Case {
    std::string name;
    engine::PITRTarget target;
    std::string rename;
    std::string want;
  };
  const std::string n2 = db_ + "_g", n3 = db_ + "_p", n4 = db_ + "_l";
  std::vector<Case> cases = {
      // Mark 3's second and later are not replayed: marks 1 and 2 only; restored under its own name.
      {"time", {.type = "time", .time = t[3]}, "", "0,1,2"},
      // Stops just before the transaction of mark 3.
      {"gtid", {.type = "gtid", .gtid = gtid[3]}, n2, "0,1,2"},
      // The position right after mark 3's commit.
      {"position", {.type = "position", .file = pos_file, .pos = pos_after3}, n3, "0,1,2,3"},
      {"latest", {.type = "latest"}, n4, "0,1,2,3,4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rec = Restore(run, c.target, c.rename);
    ASSERT_EQ(rec.status, store::RestoreStatus::kSuccess) << rec.error << "\n" << RestoreLog(rec);
    EXPECT_EQ(Marks(c.rename.empty() ? db_ : c.rename), c.want) << RestoreLog(rec);
    EXPECT_THAT(RestoreLog(rec), HasSubstr("PITR: recover to"));
    EXPECT_THAT(RestoreLog(rec), HasSubstr("Fetching"));
  }

  // A statement-format change after the backup: a renamed replay could write it into the source
  // database, so the restore refuses it, before the base is restored.
  Exec(*conn_, "SET SESSION binlog_format = 'STATEMENT'");
  Exec(*conn_, fmt::format("INSERT INTO {}.marks VALUES (5, 'statement')", QuoteName(db_)));
  Exec(*conn_, "SET SESSION binlog_format = 'ROW'");
  RotateAndArchive();
  const std::string n5 = db_ + "_s";
  auto refused = Restore(run, engine::PITRTarget{.type = "latest"}, n5);
  EXPECT_EQ(refused.status, store::RestoreStatus::kFailed);
  EXPECT_THAT(refused.error, HasSubstr("PITR: cannot replay database"));
  EXPECT_THAT(refused.error, HasSubstr("nothing was restored"));
  EXPECT_EQ(
      One(*admin2_, "SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = '" + n5 + "'"),
      "0");
  // The source database was not touched by the refused replay.
  EXPECT_EQ(One(*admin_, "SELECT COUNT(*) FROM " + QuoteName(db_) + ".marks"), "6");
}

TEST_F(PitrIT, RefusesTargetsOutsideTheArchiveBeforeTouchingTheTarget) {
  testutil::HarnessTurn turn("binlog-rotation");
  auto local = f.LocalStorage("local");
  job_ = MakeJob(local);
  f.r->SyncArchivers();
  ASSERT_TRUE(WaitFor([&] { return Streaming(); })) << ArchLog();
  store::Run run = f.RunBackup(job_);
  ASSERT_EQ(run.status, store::RunStatus::kSuccess) << run.error;
  Mark(1);
  RotateAndArchive();
  // The archiver stops: the file being received is no longer offered, so a time after the last
  // archived event lies beyond the archive.
  f.r->StopArchiver(job_.id);

  auto before = base::TimePoint(std::chrono::seconds(1000000000));
  const std::string keep = db_ + "_k";
  Exec(*admin2_, "CREATE DATABASE " + QuoteName(keep));
  made_.push_back(keep);
  Exec(*admin2_, "CREATE TABLE " + QuoteName(keep) + ".marks (id INT PRIMARY KEY, label VARCHAR(32))");
  Exec(*admin2_, "INSERT INTO " + QuoteName(keep) + ".marks VALUES (42, 'untouched')");

  struct Case {
    std::string name;
    engine::PITRTarget target;
    std::string error;
  };
  std::vector<Case> cases = {
      {"before the backup", {.type = "time", .time = before}, "PITR: the backup already contains data up to"},
      {"after the archive",
       {.type = "time", .time = std::chrono::system_clock::now()},
       "are only archived up to"},
      {"position outside",
       {.type = "position", .file = "other-bin.000001", .pos = 4},
       "is not in the same sequence"},
      {"bad GTID", {.type = "gtid", .gtid = "nonsense"}, "invalid GTID"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RestoreRequest req;
    req.target_server_id = target_.id;
    req.databases = {db_};
    req.rename[db_] = keep;
    req.drop_existing = true;
    req.pitr = c.target;
    auto started = f.r->StartRestore(run.id, req, 0, "alice");
    ASSERT_FALSE(started);
    EXPECT_THAT(started.error().Message(), HasSubstr(c.error));
    EXPECT_EQ(Marks(keep), "42");
  }
  // A storage missing a planned file: the restore fails before the base is restored.
  auto files = f.db->ListLogFiles(job_.uuid);
  ASSERT_TRUE(files && !files->empty());
  for (const auto& lf : *files) fs::remove(fs::path(local.config["path"]) / lf.path);
  RestoreRequest req;
  req.target_server_id = target_.id;
  req.databases = {db_};
  req.rename[db_] = keep;
  req.drop_existing = true;
  req.pitr = engine::PITRTarget{.type = "latest"};
  auto started = f.r->StartRestore(run.id, req, 0, "alice");
  ASSERT_TRUE(started) << started.error().Message();
  auto rec = Wait(started->id);
  EXPECT_EQ(rec.status, store::RestoreStatus::kFailed);
  EXPECT_THAT(rec.error, HasSubstr("PITR: "));
  EXPECT_THAT(rec.error, HasSubstr("local: "));
  EXPECT_EQ(Marks(keep), "42");
}

}  // namespace
}  // namespace brevane::runner
