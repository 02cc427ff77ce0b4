// A point-in-time recovery cancelled while it replays binary logs, on the harness's MariaDB
// servers: the real archiver stores the primary's binary logs, a mariadb-dump backup is restored
// into the second server with fast mode, and the replay is held at a known transaction by a table
// lock the test holds on the target. Cancelled there, the recovery ends "canceled" with no
// notification, its programs are gone, fast mode is put back, the target keeps exactly the
// transactions replayed before the lock (the one in flight never commits), and the same recovery
// then runs to the end.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "internal/dbconn/mysql.h"
#include "internal/dbconn/mysql_testenv.h"
#include "internal/runner/internal.h"
#include "internal/runner/maria_pitr_fixture_test.h"
#include "internal/runner/restore.h"

namespace brevane::runner {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using dbconn::QuoteName;
using ::testing::HasSubstr;
using testutil::WaitFor;

class PitrCancelIT : public pitrfix::MariaPitrTest {
 protected:
  void SetUp() override { OpenServers("pitr_cancel"); }
  std::string OnTarget(const std::string& sql) { return pitrfix::One(*admin2_, sql); }
  std::string Durability() {
    return OnTarget("SELECT CONCAT(@@GLOBAL.innodb_flush_log_at_trx_commit, '/', @@GLOBAL.sync_binlog)");
  }
};

TEST_F(PitrCancelIT, ACancelledReplayEndsCanceledStopsItsProgramsAndTheNextRecoveryWorks) {
  // Statement-logged sessions of other tests would make the per-database replay refuse; the
  // durability variables of the target are global to it.
  testutil::HarnessTurn binlog_turn("binlog-rotation");
  testutil::HarnessTurn fast_turn("restore-fastmode");
  job_ = BinlogJob("PITR cancel", f.LocalStorage("local"));
  job_.compression = "zstd";
  ASSERT_TRUE(f.db->CreateJob(job_));
  f.r->SyncArchivers();
  ASSERT_TRUE(WaitFor([&] { return pitrfix::Streaming(*f.r, job_.id); })) << pitrfix::ArchLog(*f.r, job_.id);
  store::Run run = f.RunBackup(job_);
  ASSERT_EQ(run.status, store::RunStatus::kSuccess) << run.error;

  // After the backup: mark 1, then a write to a table the backup does not hold, then mark 2, all
  // with the database as the default one, as a per-database replay needs.
  const std::string q = QuoteName(db_);
  auto src = admin_->Acquire(base::Background());
  ASSERT_TRUE(src.has_value()) << src.error().Message();
  for (const std::string& sql : {"USE " + q, std::string("INSERT INTO marks VALUES (1, 'before the gate')"),
                                 std::string("CREATE TABLE IF NOT EXISTS gate (id INT PRIMARY KEY)"),
                                 std::string("INSERT INTO gate VALUES (1)"),
                                 std::string("INSERT INTO marks VALUES (2, 'after the gate')")})
    Exec(**src, sql);
  pitrfix::RotateAndArchive(*f.r, *f.db, job_);

  // The target already holds the database with that table, locked by the test: the base restore
  // (which replaces only the backup's tables) passes, the replay waits at the gate.
  Exec(*admin2_, "CREATE DATABASE " + q);
  Exec(*admin2_, "CREATE TABLE " + q + ".gate (id INT PRIMARY KEY)");
  // A read lock: writes to the table wait for it, while the creation of the database and the
  // restore of the other tables do not.
  auto locker = admin2_->Acquire(base::Background());
  ASSERT_TRUE(locker.has_value()) << locker.error().Message();
  Exec(**locker, "LOCK TABLES " + q + ".gate READ");
  struct Unlock {
    dbconn::Conn& c;
    ~Unlock() { (void)c.Exec(base::Background(), "UNLOCK TABLES"); }
  } unlock{**locker};
  const std::string locker_id = pitrfix::One(**locker, "SELECT CONNECTION_ID()");

  const std::string durability = Durability();
  Exec(*admin2_, "SET GLOBAL innodb_flush_log_at_trx_commit = 1");
  Exec(*admin2_, "SET GLOBAL sync_binlog = 1");
  struct PutBack {
    dbconn::Pool& p;
    std::string flush, sync;
    ~PutBack() {
      (void)p.Exec(base::Background(), "SET GLOBAL innodb_flush_log_at_trx_commit = " + flush);
      (void)p.Exec(base::Background(), "SET GLOBAL sync_binlog = " + sync);
    }
  } put_back{*admin2_, durability.substr(0, durability.find('/')),
             durability.substr(durability.find('/') + 1)};

  RestoreRequest req;
  req.target_server_id = target_.id;
  req.databases = {db_};
  req.fast_mode = true;
  req.pitr = engine::PITRTarget{.type = "latest"};
  const size_t events = f.notes.Events().size();
  auto started = f.r->StartRestore(run.id, req, 0, "alice");
  ASSERT_TRUE(started) << started.error().Message();
  const std::string key = fmt::format("restore:{}", started->id);
  const std::string work =
      (fs::path(f.r->stagingRoot()) / fmt::format("work-restore-{}", started->id)).string();

  // The fixed point: the replay's session waits for the test's lock.
  const std::string waiting = fmt::format(
      "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = '{}' AND ID <> {} AND STATE LIKE "
      "'Waiting for table%'",
      db_, locker_id);
  ASSERT_TRUE(WaitFor([&] { return OnTarget(waiting) == "1" || !f.r->Task(key); }, 180s))
      << RestoreLog(started->id);
  ASSERT_TRUE(f.r->Task(key)) << "the recovery ended before it reached the gate: " << RestoreLog(started->id);
  EXPECT_EQ(f.r->Task(key)->phase, "binlog_apply");
  EXPECT_EQ(Durability(), "2/0");
  EXPECT_FALSE(testutil::ProcessesNaming(work).empty()) << "the replay's client should be running";
  auto plan = f.db->ListLogFiles(job_.uuid);
  ASSERT_TRUE(plan && !plan->empty());
  EXPECT_TRUE(f.r->runInUse(run.id));

  ASSERT_TRUE(f.r->Cancel(key));
  store::Restore rec = pitrfix::WaitRestore(*f.r, *f.db, started->id, 60s);
  const std::string log = RestoreLog(rec.id);
  EXPECT_EQ(rec.status, store::RestoreStatus::kCanceled) << rec.error << "\n" << log;
  EXPECT_EQ(rec.error, "Canceled");
  EXPECT_THAT(log, HasSubstr("RESTORE FAILED: Canceled"));
  EXPECT_EQ(f.notes.Events().size(), events);  // a cancelled restore sends no event
  // No program of the recovery outlives it, and its work folder (the option file with the
  // password, the fetched logs) is gone.
  EXPECT_TRUE(testutil::ProcessesNaming(work).empty())
      << ::testing::PrintToString(testutil::ProcessesNaming(work));
  EXPECT_FALSE(fs::exists(work));
  // Fast mode is put back although the task was cancelled; nothing stays pinned.
  EXPECT_EQ(Durability(), "1/1");
  EXPECT_EQ(f.db->GetKV(fmt::format("fastmode:{}", target_.id)).value, "");
  EXPECT_FALSE(f.r->runInUse(run.id));
  for (const auto& lf : *plan) EXPECT_FALSE(f.r->logFileInUse(lf.id)) << lf.file_name;

  // Once the lock goes, the session of the killed client ends and what it had in flight never
  // commits: the target holds the base and the transactions replayed before the gate.
  Exec(**locker, "UNLOCK TABLES");
  EXPECT_TRUE(WaitFor([&] {
    return OnTarget(
               fmt::format("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = '{}' AND ID <> {}",
                           db_, locker_id)) == "0";
  }));
  EXPECT_EQ(OnTarget("SELECT GROUP_CONCAT(id ORDER BY id) FROM " + q + ".marks"), "0,1");
  EXPECT_EQ(OnTarget("SELECT COUNT(*) FROM " + q + ".gate"), "0");

  // The same recovery again runs to the end.
  req.fast_mode = false;
  auto again = f.r->StartRestore(run.id, req, 0, "alice");
  ASSERT_TRUE(again) << again.error().Message();
  store::Restore done = pitrfix::WaitRestore(*f.r, *f.db, again->id, 300s);
  ASSERT_EQ(done.status, store::RestoreStatus::kSuccess) << done.error << "\n" << RestoreLog(done.id);
  EXPECT_EQ(OnTarget("SELECT GROUP_CONCAT(id ORDER BY id) FROM " + q + ".marks"), "0,1,2");
  EXPECT_EQ(OnTarget("SELECT GROUP_CONCAT(id) FROM " + q + ".gate"), "1");
}

}  // namespace
}  // namespace brevane::runner
