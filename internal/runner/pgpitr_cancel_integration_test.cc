// A PostgreSQL point-in-time recovery cancelled while its temporary recovery server replays WAL,
// through the runner against the harness's primary: a pg_basebackup job archives its WAL, rows
// are committed after the backup, and a restore into a folder is held at the recovery server's
// first call of its restore command (a gate in front of the real cp, on the search path). Cancelled
// there, the recovery ends "canceled" with no notification, the recovery server and everything it
// started are gone, the folder keeps the extracted backup without the recovery files and the WAL
// folder, and the same recovery into a fresh folder then reaches the latest row.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "internal/pgsql/conn.h"
#include "internal/pgsql/restored_test.h"
#include "internal/pgsql/testenv_test.h"
#include "internal/runner/internal.h"
#include "internal/runner/pg_pitr_fixture_test.h"
#include "internal/runner/restore.h"
#include "tests/testutil.h"

namespace brevane::runner {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testutil::WaitFor;

class PgPitrCancelIT : public pitrfix::PgPitrTest {
 protected:
  void SetUp() override {
    // The gate: the recovery server runs its restore command through the search path, which leads
    // to a script that marks its first call and waits until the test opens the gate, then runs the
    // real cp. The server runs as the cluster's OS user: the folders are open to it.
    ::chmod(gate_.str().c_str(), 0777);
    testutil::WriteFile(gate_ / "bin" / "cp",
                        "#!/bin/sh\n"
                        "touch '" +
                            (gate_ / "reached").string() +
                            "'\n"
                            "while [ ! -e '" +
                            (gate_ / "open").string() +
                            "' ]; do sleep 0.05; done\n"
                            "exec /bin/cp \"$@\"\n");
    ::chmod((gate_ / "bin").c_str(), 0755);
    ::chmod((gate_ / "bin" / "cp").c_str(), 0755);
    const char* path = std::getenv("PATH");
    old_path_ = path != nullptr ? path : "/usr/bin:/bin";
    ::setenv("PATH", ((gate_ / "bin").string() + ":" + old_path_).c_str(), 1);
    OpenSource("pg-pitr-cancel", "brv_pitr_cancel", "id int PRIMARY KEY");
  }
  void TearDown() override {
    PgPitrTest::TearDown();
    if (!old_path_.empty()) ::setenv("PATH", old_path_.c_str(), 1);
  }

  testutil::TempDir gate_;
  std::string old_path_;
};

TEST_F(PgPitrCancelIT, ACancelledWALReplayEndsCanceledAndLeavesTheFolderWithoutRecoveryFiles) {
  // The archiver's slot and the base backup's temporary one live through the whole test.
  testutil::HarnessTurn wal_turn(pgsql::testenv::kWALTurn, testutil::HarnessTurn::Mode::kShared);
  StartArchivingJob("PITR cancel");
  store::Run run = Backup();
  ASSERT_EQ(run.status, store::RunStatus::kSuccess) << run.error << "\n"
                                                    << testutil::ReadFile(f.r->RunLogPath(run.id));

  // Two rows after the backup; the segment holding them is closed and stored.
  Exec(db_, "INSERT INTO marks VALUES (1)");
  Exec(db_, "INSERT INTO marks VALUES (2)");
  CloseAndStore();

  RestoreRequest req;
  req.target_dir = (out_ / "cancelled").string();
  req.pitr = engine::PITRTarget{.type = "latest"};
  const size_t events = f.notes.Events().size();
  auto started = f.r->StartRestore(run.id, req, 0, "alice");
  ASSERT_TRUE(started.has_value()) << started.error().Message();
  const std::string key = fmt::format("restore:{}", started->id);

  // The fixed point: the recovery server runs and waits for its first WAL file.
  ASSERT_TRUE(WaitFor([&] { return fs::exists(gate_ / "reached") || !f.r->Task(key); }, 180s))
      << RestoreLog(started->id);
  ASSERT_TRUE(f.r->Task(key)) << "the recovery ended before its server asked for WAL: "
                              << RestoreLog(started->id);
  EXPECT_FALSE(testutil::ProcessesNaming(req.target_dir, true).empty())
      << "the recovery server should be running";
  EXPECT_TRUE(fs::exists(fs::path(req.target_dir) / "brevane_wal"));
  EXPECT_TRUE(f.r->runInUse(run.id));

  ASSERT_TRUE(f.r->Cancel(key));
  store::Restore rec = Wait(started->id, 60s);
  const std::string log = RestoreLog(rec.id);
  EXPECT_EQ(rec.status, store::RestoreStatus::kCanceled) << rec.error << "\n" << log;
  EXPECT_EQ(rec.error, "Canceled");
  EXPECT_NE(log.find("RESTORE FAILED: Canceled"), std::string::npos) << log;
  EXPECT_EQ(f.notes.Events().size(), events);  // a cancelled restore sends no event
  // The recovery server, its restore command and the script are all gone.
  EXPECT_TRUE(WaitFor([&] { return testutil::ProcessesNaming(req.target_dir, true).empty(); }, 10s))
      << ::testing::PrintToString(testutil::ProcessesNaming(req.target_dir, true));
  // The folder keeps what the restore extracted, without what the recovery run put there; the
  // server was stopped, not killed, so it took its lock file with it.
  EXPECT_TRUE(fs::exists(fs::path(req.target_dir) / "PG_VERSION"));
  for (const char* name : {"brevane-recovery.conf", "brevane-recovery-hba.conf",
                           "brevane-recovery-ident.conf", "brevane_wal", "postmaster.opts", "postmaster.pid"})
    EXPECT_FALSE(fs::exists(fs::path(req.target_dir) / name)) << name;
  EXPECT_FALSE(f.r->runInUse(run.id));

  // The gate opens: the same recovery into a fresh folder reaches the latest row.
  testutil::WriteFile(gate_ / "open", "");
  RestoreRequest again = req;
  again.target_dir = (out_ / "again").string();
  auto second = f.r->StartRestore(run.id, again, 0, "alice");
  ASSERT_TRUE(second.has_value()) << second.error().Message();
  store::Restore done = Wait(second->id, 300s);
  ASSERT_EQ(done.status, store::RestoreStatus::kSuccess) << done.error << "\n" << RestoreLog(done.id);
  EXPECT_EQ(Marks(again.target_dir), "0,1,2");
}

}  // namespace
}  // namespace brevane::runner
