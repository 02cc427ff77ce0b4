// Recoveries that cannot give what they promise are refused before the target is touched, on the
// harness's MariaDB servers through the real archiver: a per-database replay blocked by a DDL
// statement that names the database is refused before the base is restored, and "latest" over
// binary logs purged before they were archived is refused unless the request accepts the gap,
// and then ends as a warning, never as a plain success.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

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
using dbconn::testenv::Instance;
using ::testing::HasSubstr;
using testutil::WaitFor;

class PitrGapIT : public pitrfix::MariaPitrTest {
 protected:
  // The source server and a fresh database on it with one row, the target the second server, and
  // a backup of it by a job that archives the source's binary logs.
  void Open(Instance source) {
    OpenServers("gap", source);
    if (IsSkipped() || HasFatalFailure()) return;
    job_ = BinlogJob("Gap", f.LocalStorage("local"));
    ASSERT_TRUE(f.db->CreateJob(job_));
    f.r->SyncArchivers();
    ASSERT_TRUE(WaitFor([&] { return pitrfix::Streaming(*f.r, job_.id); })) << ArchLog();
    run_ = f.RunBackup(job_);
    ASSERT_EQ(run_.status, store::RunStatus::kSuccess) << run_.error;
  }
  void Mark(int id) {
    Exec(*conn_,
         fmt::format("INSERT INTO {}.marks (id, label) VALUES ({}, 'mark {}')", QuoteName(db_), id, id));
  }
  bool Exists(const std::string& db) {
    return pitrfix::One(*admin2_, "SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = '" +
                                      db + "'") == "1";
  }
  RestoreRequest Latest(const std::string& as) {
    RestoreRequest req;
    req.target_server_id = target_.id;
    req.databases = {db_};
    req.rename[db_] = as;
    req.pitr = engine::PITRTarget{.type = "latest"};
    made_.push_back(as);
    return req;
  }

  store::Run run_;
};

TEST_F(PitrGapIT, AReplayBlockedByAQualifiedStatementIsRefusedBeforeTheBaseIsRestored) {
  testutil::HarnessTurn turn("binlog-rotation");
  Open(Instance::kPrimary);
  if (IsSkipped() || HasFatalFailure()) return;
  Mark(1);
  // No default database: the statement names the database in front of the table.
  Exec(*conn_, "ALTER TABLE " + QuoteName(db_) + ".marks ADD COLUMN extra INT");
  Mark(2);
  pitrfix::RotateAndArchive(*f.r, *f.db, job_);

  const std::string as = db_ + "_r";
  auto started = f.r->StartRestore(run_.id, Latest(as), 0, "alice");
  ASSERT_TRUE(started) << started.error().Message();
  auto rec = pitrfix::WaitRestore(*f.r, *f.db, started->id, 300s);
  EXPECT_EQ(rec.status, store::RestoreStatus::kFailed) << RestoreLog(rec.id);
  EXPECT_THAT(rec.error, HasSubstr("PITR: cannot replay database"));
  EXPECT_THAT(rec.error, HasSubstr("ALTER TABLE"));
  EXPECT_THAT(rec.error, HasSubstr("nothing was restored: choose a recovery point before that statement"));
  EXPECT_FALSE(Exists(as)) << "the base was not restored" << RestoreLog(rec.id);
}

// PURGE changes the server's whole log: done on the drill server, alone.
TEST_F(PitrGapIT, LatestOverPurgedBinlogsIsRefusedUnlessTheGapIsAccepted) {
  testutil::HarnessTurn turn("binlog-lower-case");
  Open(Instance::kLowerCase);
  if (IsSkipped() || HasFatalFailure()) return;
  Mark(1);
  pitrfix::RotateAndArchive(*f.r, *f.db, job_);
  const auto before2 = std::chrono::system_clock::now();
  Mark(2);
  // Received: the archiver has looked at the server since the commit and lags nothing.
  ASSERT_TRUE(WaitFor([&] {
    auto s = f.r->ArchiverStatus(job_.id).first;
    return pitrfix::Streaming(*f.r, job_.id) && s.checked_at && *s.checked_at > before2 + 1s;
  })) << ArchLog();
  const std::string received = f.r->ArchiverStatus(job_.id).first.current_file;
  f.r->StopArchiver(job_.id);

  // The file being received and the next one are purged before they are archived (the stopped
  // client's dump thread must be gone first, or the server keeps the file it reads).
  auto endDumps = [&] {
    auto p = admin_->Query(base::Background(),
                           "SELECT ID FROM information_schema.PROCESSLIST WHERE COMMAND LIKE 'Binlog Dump%'");
    if (p)
      for (const auto& r : p->rows) (void)admin_->Exec(base::Background(), "KILL " + r[0].value_or("0"));
    return WaitFor([&] {
      return pitrfix::One(
                 *admin_,
                 "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE COMMAND LIKE 'Binlog Dump%'") ==
             "0";
    });
  };
  ASSERT_TRUE(endDumps());
  Mark(3);
  Exec(*admin_, "FLUSH BINARY LOGS");
  Exec(*admin_, "FLUSH BINARY LOGS");
  const std::string newest = pitrfix::One(*admin_, "SHOW MASTER STATUS");
  // The server keeps a file until its transactions are checkpointed: purge until it is gone.
  ASSERT_TRUE(WaitFor(
      [&] {
        (void)admin_->Exec(base::Background(), "PURGE BINARY LOGS TO '" + newest + "'");
        auto left = admin_->Query(base::Background(), "SHOW BINARY LOGS");
        if (!left) return false;
        for (const auto& r : left->rows)
          if (r[0] == std::optional<std::string>(received)) return false;
        return true;
      },
      60s));
  f.r->SyncArchivers();
  ASSERT_TRUE(WaitFor([&] { return pitrfix::Streaming(*f.r, job_.id); })) << ArchLog();
  Mark(4);
  pitrfix::RotateAndArchive(*f.r, *f.db, job_);
  // The part received of the purged file is archived, marked as cut off.
  auto files = f.db->ListLogFiles(job_.uuid).value();
  bool marked = false;
  for (const auto& lf : files)
    if (lf.file_name == received) marked = lf.meta.contains("incomplete") && lf.meta.at("incomplete") == true;
  EXPECT_TRUE(marked) << ArchLog();

  // Refused as it stands: the chain ends in the cut file, before logs that exist.
  const std::string as = db_ + "_l";
  auto refused = f.r->StartRestore(run_.id, Latest(as), 0, "alice");
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Message(), ::testing::StartsWith("PITR: "));
  EXPECT_THAT(refused.error().Message(), HasSubstr("binlog " + received + " was archived without its end"));
  EXPECT_THAT(refused.error().Message(), HasSubstr("accept the gap (accept_gap)"));
  EXPECT_FALSE(Exists(as));

  // Accepted: restored up to the gap, recorded as a warning with the gap in its record and log.
  RestoreRequest req = Latest(as);
  req.accept_gap = true;
  auto started = f.r->StartRestore(run_.id, req, 0, "alice");
  ASSERT_TRUE(started) << started.error().Message();
  auto rec = pitrfix::WaitRestore(*f.r, *f.db, started->id, 300s);
  EXPECT_EQ(rec.status, store::RestoreStatus::kWarning) << rec.error << "\n" << RestoreLog(rec.id);
  EXPECT_THAT(rec.error, HasSubstr("was archived without its end"));
  EXPECT_THAT(RestoreLog(rec.id), HasSubstr("WARNING: binlog " + received));
  EXPECT_THAT(RestoreLog(rec.id), HasSubstr("RESTORE FINISHED WITH WARNINGS"));
  EXPECT_EQ(pitrfix::One(*admin2_, "SELECT GROUP_CONCAT(id ORDER BY id) FROM " + QuoteName(as) + ".marks"),
            "0,1,2");
}

}  // namespace
}  // namespace brevane::runner
