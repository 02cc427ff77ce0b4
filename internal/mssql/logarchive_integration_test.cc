// SQL Server log archiving against the stand-in, through the real client: log backups taken on a
// rotate request and staged as "%08d-<db>.trn" with their ".json" header sidecars, the warnings
// about databases that get none, and a log backup whose header cannot be read staying in the
// backup folder until a later pass stages it, so that the chain has no gap.

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "internal/mssql/logarchive_fixture_test.h"

namespace brevane::mssql {
namespace {

namespace fs = std::filesystem;
namespace si = mssqlstandin;

TEST_F(LogArchiveTest, RotateRequestsStageLogBackupsWithSidecars) {
  start();
  // A new stream of a job without archived files takes its first pass at once.
  ASSERT_TRUE(testutil::WaitFor([&] { return stream_->Closed().size() == 1; }, std::chrono::seconds(20)));
  srv_->Write("Sales", 3);
  srv_->MarkTransaction("Sales", "deploy 7");
  rotate_.Post();
  ASSERT_TRUE(testutil::WaitFor([&] { return stream_->Closed().size() == 2; }, std::chrono::seconds(20)));
  ASSERT_TRUE(stop()) << result_.error().Message();

  auto closed = stream_->Closed();
  EXPECT_EQ(closed, (std::vector<std::string>{"00000001-Sales.trn", "00000002-Sales.trn"}));
  auto h1 = sidecar(closed[0]), h2 = sidecar(closed[1]);
  EXPECT_EQ(h1.database, "Sales");
  EXPECT_EQ(h1.type, "log");
  EXPECT_EQ(h2.first_lsn, h1.last_lsn);
  EXPECT_TRUE(breaks_.empty());  // each continues the one before
  ASSERT_EQ(h2.marks.size(), 1u);
  EXPECT_EQ(h2.marks[0].name, "deploy 7");
  auto mode = fs::status(root_ / "staging" / (closed[0] + ".json")).permissions();
  EXPECT_EQ(mode & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(filesIn(root_ / "backup").empty());  // nothing left behind in SQL Server's folder

  // The statement exactly as the engine writes it (the Developer edition compresses).
  const RE2 stmt("BACKUP LOG \\[Sales\\] TO DISK = N'" + RE2::QuoteMeta((root_ / "backup").string()) +
                 "/brevane-[0-9a-f]{12}-Sales\\.trn' WITH CHECKSUM, FORMAT, INIT, SKIP, COMPRESSION");
  int backups = 0;
  for (const auto& t : srv_->Texts()) {
    if (t.starts_with("BACKUP")) {
      EXPECT_TRUE(RE2::FullMatch(t, stmt)) << t;
      ++backups;
    }
  }
  EXPECT_EQ(backups, 2);

  auto text = logText();
  EXPECT_NE(
      text.find("WARNING: Simple uses the SIMPLE recovery model: no log backups (ALTER DATABASE [Simple] SET "
                "RECOVERY FULL, then a full backup)"),
      std::string::npos);
  EXPECT_NE(text.find("WARNING: Arch is OFFLINE"), std::string::npos);
  EXPECT_NE(text.find("WARNING: Gone is not on the server"), std::string::npos);
  EXPECT_NE(text.find("Log backups every 1h0m0s into "), std::string::npos);
  auto st = host_.status();
  EXPECT_EQ(st.state, "streaming");
  EXPECT_EQ(st.current_file, "00000002-Sales.trn");
  EXPECT_EQ(st.server_position, "1 database(s)");
  EXPECT_TRUE(st.checked_at.has_value());
  // Listed databases went without log backups: the pass does not count as caught up.
  EXPECT_FALSE(st.caught_up_at.has_value());
  EXPECT_GE(kicks_, 2);

  auto info = stream_->Seal(base::Background(), job_, closed[0]);
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->seq, 1);
  EXPECT_EQ(info->first, h1.start);
  EXPECT_EQ(LogHeader(info->meta), h1);
}

TEST_F(LogArchiveTest, UnreadableHeaderKeepsTheLogBackupUntilALaterPass) {
  job_.databases = {"Sales"};
  // The first log backup's header cannot be read, from the file nor from msdb's history.
  srv_->OnPattern(
          "RESTORE HEADERONLY FROM DISK = N'.*-Sales\\.trn'",
          si::Reply::Error(3203,
                           "Read on \"x\" failed: 1117(The request could not be performed because of an "
                           "I/O device error.)"))
      .times = 1;
  srv_->OnPattern("SELECT TOP 1 bs\\.database_name.*",
                  si::Reply::Error(229, "The SELECT permission was denied on the object 'backupset'."))
      .times = 1;
  start();
  auto st = awaitEnd();
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("Sales: reading the log backup's header: "), std::string::npos)
      << st.error().Message();
  EXPECT_NE(st.error().Message().find("stays in the backup folder and is staged on the next pass"),
            std::string::npos);
  EXPECT_TRUE(stream_->Closed().empty());
  auto kept = filesIn(root_ / "backup");
  ASSERT_EQ(kept.size(), 1u);  // the log was truncated by this backup: it must not be lost
  EXPECT_TRUE(kept[0].starts_with("brevane-"));
  bool noted = false;
  for (const auto& n : filesIn(root_ / "staging")) noted = noted || n == "held-" + kept[0] + ".json";
  EXPECT_TRUE(noted);

  // A new stream (as after a restart) finds the note; the held backup is staged first, then the
  // next one, and the two continue each other.
  stream_ = d_.NewStream(host_);
  srv_->Write("Sales", 2);
  start();
  ASSERT_TRUE(testutil::WaitFor([&] { return stream_->Closed().size() == 2; }, std::chrono::seconds(20)));
  ASSERT_TRUE(stop()) << result_.error().Message();
  auto closed = stream_->Closed();
  ASSERT_EQ(closed.size(), 2u);
  auto h1 = sidecar(closed[0]), h2 = sidecar(closed[1]);
  EXPECT_EQ(h2.first_lsn, h1.last_lsn);
  EXPECT_TRUE(filesIn(root_ / "backup").empty());
  for (const auto& n : filesIn(root_ / "staging")) EXPECT_FALSE(n.starts_with("held-")) << n;
}

TEST_F(LogArchiveTest, FullRecoveryWithoutFullBackupFailsWithAdvice) {
  srv_->Update("Sales", [](si::Database& d) { d.chain_lsn = 0; });
  job_.databases = {"Sales"};
  start();
  auto st = awaitEnd();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "Sales: SQL Server has no full backup of this database since its log chain began: run a full "
            "backup first");
  EXPECT_TRUE(filesIn(root_ / "backup").empty());
  EXPECT_NE(logText().find("ERROR: Sales: SQL Server has no full backup"), std::string::npos);
}

// A maintenance plan's BACKUP LOG between two passes takes part of the log: the next log backup
// does not continue the last one archived, and the archive gets its gap at once (one notice, which
// names the other backup from msdb's history), not at restore time.
TEST_F(LogArchiveTest, ALogBackupTakenElsewhereIsTheArchivesGapOnce) {
  start();
  ASSERT_TRUE(testutil::WaitFor([&] { return stream_->Closed().size() == 1; }, std::chrono::seconds(20)));
  srv_->Write("Sales", 2);
  store::Server other = server_;
  other.username = "maint_plan";
  auto pool = Open(base::Background(), other, "master");
  ASSERT_TRUE(pool) << pool.error().Message();
  std::string elsewhere = (root_ / "backup" / "nightly.trn").string();
  ASSERT_TRUE(Exec(base::Background(), **pool,
                   "BACKUP LOG [Sales] TO DISK = " + Unicode(elsewhere) + " WITH CHECKSUM"));
  (*pool)->Close();
  srv_->Write("Sales", 1);
  rotate_.Post();
  ASSERT_TRUE(testutil::WaitFor([&] { return stream_->Closed().size() == 2; }, std::chrono::seconds(20)));
  rotate_.Post();
  ASSERT_TRUE(testutil::WaitFor([&] { return stream_->Closed().size() == 3; }, std::chrono::seconds(20)));
  ASSERT_TRUE(stop()) << result_.error().Message();

  auto closed = stream_->Closed();
  auto h1 = sidecar(closed[0]), h2 = sidecar(closed[1]);
  ASSERT_NE(h2.first_lsn, h1.last_lsn);
  std::lock_guard lock(mu_);
  ASSERT_EQ(breaks_.size(), 1u) << logText();
  const RE2 want(
      RE2::QuoteMeta("the log backup of Sales begins at LSN " + h2.first_lsn +
                     ", but the last one archived "
                     "ended at LSN " +
                     h1.last_lsn +
                     ": a log backup taken outside Brevane holds the log between (msdb's backup history "
                     "shows it: taken by maint_plan to " +
                     elsewhere + ", finished ") +
      "\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2} UTC" +
      RE2::QuoteMeta(") \xe2\x80\x94 the log chain of Sales is broken there; give other log backups "
                     "COPY_ONLY, and run a full backup of Sales to restart point-in-time recovery"));
  EXPECT_TRUE(RE2::FullMatch(breaks_[0], want)) << breaks_[0];
  EXPECT_NE(logText().find("ERROR: the log backup of Sales begins at LSN"), std::string::npos);
}

// A copy-only job leaves the server's backups as they were: its log archiving takes no log backup
// (one would truncate the log under the server's own chain) and says why.
TEST_F(LogArchiveTest, ACopyOnlyJobTakesNoLogBackups) {
  job_.options.copy_only = true;
  start();
  ASSERT_TRUE(testutil::WaitFor([&] { return ended_.load(); }, std::chrono::seconds(20)));
  auto st = awaitEnd();
  ASSERT_FALSE(st);
  EXPECT_EQ(
      st.error().Message(),
      "a copy-only job takes no log backups: they would truncate the log and break the log chain of the "
      "server's own backups \xe2\x80\x94 turn off log archiving, or turn off copy-only");
  for (const auto& t : srv_->Texts()) EXPECT_FALSE(t.starts_with("BACKUP LOG")) << t;
}

}  // namespace
}  // namespace brevane::mssql
