// Log archiving by an account that may not read backup headers (RESTORE HEADERONLY needs CREATE
// DATABASE, msdb's history needs SELECT there): a log backup taken then could never be staged, so
// the session fails naming the rights, and does not start when the inspection already shows them
// missing, instead of taking one log backup and waiting for ever while the log grows.

#include <gtest/gtest.h>

#include "internal/mssql/logarchive_fixture_test.h"

namespace brevane::mssql {
namespace {

namespace si = mssqlstandin;

class LogRightsTest : public LogArchiveTest {
 protected:
  // The fixture's server again, with these rights.
  void restart(bool create_databases, bool read_msdb, const si::Instance& facts) {
    EXPECT_EQ(srv_->UnexpectedReport(), "");
    srv_->Stop();
    si::Options o;
    o.backup_dir_local = (root_ / "backup").string();
    o.may_create_databases = create_databases;
    o.may_read_msdb = read_msdb;
    srv_ = std::make_unique<si::Server>(o);
    si::Database sales{.name = "Sales"};
    sales.chain_lsn = sales.lsn;
    srv_->AddDatabase(sales);
    srv_->On("SELECT 1", si::Reply::Scalar("1", si::Type::kInt));
    si::ScriptInspection(*srv_, facts);
    srv_->Start();
    server_ = StandinRecord(srv_->port(), "standin", o.backup_dir_local);
    job_.databases = {"Sales"};
  }
  int logBackups() {
    int n = 0;
    for (const auto& t : srv_->Texts()) n += t.starts_with("BACKUP LOG") ? 1 : 0;
    return n;
  }
};

const std::string kDenied =
    "sa may not read backup headers: RESTORE HEADERONLY needs the CREATE DATABASE permission (GRANT CREATE "
    "ANY DATABASE TO [sa] in master), and msdb's backup history needs SELECT on msdb.dbo.backupset and "
    "msdb.dbo.backupmediafamily \xe2\x80\x94 with neither, no log backup can be staged and log archiving "
    "stops";

TEST_F(LogRightsTest, ARightTheInspectionShowsMissingStopsTheSessionBeforeAnyLogBackup) {
  restart(false, false, si::Instance{.sysadmin = false});
  start();
  ASSERT_TRUE(testutil::WaitFor([&] { return ended_.load(); }, std::chrono::seconds(20)));
  auto st = awaitEnd();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), kDenied);
  EXPECT_EQ(logBackups(), 0);

  // msdb's history alone is enough to stage log backups.
  restart(false, true, si::Instance{.sysadmin = false});
  start();
  ASSERT_TRUE(testutil::WaitFor([&] { return stream_->Closed().size() == 1; }, std::chrono::seconds(20)))
      << logText();
  ASSERT_TRUE(stop()) << result_.error().Message();
}

TEST_F(LogRightsTest, AHeaderRefusedForWantOfRightsFailsTheSessionAndTakesNoMoreLogBackups) {
  // The inspection counts the account as sysadmin, yet the server refuses both readers.
  restart(false, false, si::Instance{});
  start();
  ASSERT_TRUE(testutil::WaitFor([&] { return ended_.load(); }, std::chrono::seconds(20)));
  auto st = awaitEnd();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with(kDenied + " (brevane-")) << st.error().Message();
  EXPECT_NE(st.error().Message().find("stays in the backup folder): CREATE DATABASE permission denied"),
            std::string::npos)
      << st.error().Message();
  EXPECT_EQ(st.error().Message().find("staged on the next pass"), std::string::npos);
  EXPECT_EQ(logBackups(), 1);
  // The log backup is kept, and the next session's pass stops on it before it takes another one.
  EXPECT_EQ(filesIn(root_ / "backup").size(), 1u);
  rotate_.Post();
  start();
  ASSERT_TRUE(testutil::WaitFor([&] { return ended_.load(); }, std::chrono::seconds(20)));
  auto again = awaitEnd();
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Message().starts_with(kDenied)) << again.error().Message();
  EXPECT_EQ(logBackups(), 1);
}

}  // namespace
}  // namespace brevane::mssql
