// Log backups whose fate is unclear: one that vanished from the backup folder before it was staged
// (the chain breaks there, reported once, and log backups go on), one whose BACKUP LOG finished on
// the server while the client lost the answer (kept and staged, no gap), and one whose statement
// was cancelled before SQL Server finished it (nothing was truncated, so it is dropped quietly).

#include <gtest/gtest.h>

#include "internal/mssql/logarchive_fixture_test.h"

namespace brevane::mssql {
namespace {

std::vector<std::string> heldNotes(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& n : filesIn(dir))
    if (n.starts_with("held-")) out.push_back(n);
  return out;
}

TEST_F(LogArchiveTest, AHeldLogBackupThatDisappearedBreaksTheChainOnce) {
  job_.databases = {"Sales"};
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
  ASSERT_FALSE(awaitEnd());
  auto kept = filesIn(root_ / "backup");
  ASSERT_EQ(kept.size(), 1u);
  ASSERT_EQ(heldNotes(root_ / "staging").size(), 1u);

  // Someone removes the file from SQL Server's folder before the next pass.
  fs::remove(root_ / "backup" / kept[0]);
  stream_ = d_.NewStream(host_);
  srv_->Write("Sales", 2);
  start();
  ASSERT_TRUE(testutil::WaitFor([&] { return stream_->Closed().size() == 1; }, std::chrono::seconds(20)))
      << logText();
  rotate_.Post();
  ASSERT_TRUE(testutil::WaitFor([&] { return stream_->Closed().size() == 2; }, std::chrono::seconds(20)))
      << logText();
  ASSERT_TRUE(stop()) << result_.error().Message();

  ASSERT_EQ(breaks_.size(), 1u);
  EXPECT_EQ(breaks_[0],
            "the log backup " + kept[0] +
                " of Sales disappeared from the backup folder before it was archived: the log chain of "
                "Sales is broken there — run a full backup of Sales to restart point-in-time recovery");
  EXPECT_TRUE(heldNotes(root_ / "staging").empty());
  EXPECT_NE(logText().find("ERROR: the log backup " + kept[0] + " of Sales disappeared"), std::string::npos);
}

TEST_F(LogArchiveTest, ABackupLogWhoseAnswerWasLostIsKeptAndStaged) {
  job_.databases = {"Sales"};
  srv_->DropAfterNextBackup();
  start();
  auto st = awaitEnd();
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("BACKUP LOG failed without an answer from SQL Server"),
            std::string::npos)
      << st.error().Message();
  // SQL Server finished it and truncated the log: the file is the only copy of that part.
  auto kept = filesIn(root_ / "backup");
  ASSERT_EQ(kept.size(), 1u);
  ASSERT_EQ(heldNotes(root_ / "staging").size(), 1u);

  stream_ = d_.NewStream(host_);
  srv_->Write("Sales", 2);
  start();
  ASSERT_TRUE(testutil::WaitFor([&] { return stream_->Closed().size() == 2; }, std::chrono::seconds(20)))
      << logText();
  ASSERT_TRUE(stop()) << result_.error().Message();
  auto closed = stream_->Closed();
  auto h1 = sidecar(closed[0]), h2 = sidecar(closed[1]);
  EXPECT_EQ(h2.first_lsn, h1.last_lsn);  // no gap
  EXPECT_TRUE(filesIn(root_ / "backup").empty());
  EXPECT_TRUE(heldNotes(root_ / "staging").empty());
  EXPECT_TRUE(breaks_.empty());
}

TEST_F(LogArchiveTest, ACancelledBackupLogThatNeverFinishedIsDropped) {
  job_.databases = {"Sales"};
  const auto start_lsn = std::to_string(srv_->GetDatabase("Sales")->chain_lsn);
  srv_->SetBackupPause(std::chrono::milliseconds(2000));
  start();
  ASSERT_TRUE(testutil::WaitFor(
      [&] {
        for (const auto& t : srv_->Texts())
          if (t.starts_with("BACKUP LOG")) return true;
        return false;
      },
      std::chrono::seconds(20)));
  ASSERT_TRUE(stop());
  ASSERT_EQ(heldNotes(root_ / "staging").size(), 1u);

  srv_->SetBackupPause(std::chrono::milliseconds(0));
  stream_ = d_.NewStream(host_);
  start();
  ASSERT_TRUE(testutil::WaitFor([&] { return stream_->Closed().size() == 1; }, std::chrono::seconds(20)))
      << logText();
  ASSERT_TRUE(stop()) << result_.error().Message();
  // The interrupted backup truncated nothing: the next one starts where the chain stood.
  EXPECT_EQ(sidecar(stream_->Closed()[0]).first_lsn, start_lsn);
  EXPECT_TRUE(heldNotes(root_ / "staging").empty());
  EXPECT_TRUE(filesIn(root_ / "backup").empty());
  EXPECT_TRUE(breaks_.empty());
  EXPECT_NE(logText().find("the interrupted BACKUP LOG did not complete"), std::string::npos) << logText();
}

}  // namespace
}  // namespace brevane::mssql
