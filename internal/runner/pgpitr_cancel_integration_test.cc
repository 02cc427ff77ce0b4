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
#include "internal/runner/fixture_test.h"
#include "internal/runner/internal.h"
#include "internal/runner/restore.h"
#include "tests/testutil.h"

namespace brevane::runner {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testutil::WaitFor;

base::ContextPtr PgCancelCtx() { return base::WithTimeout(base::Background(), 120s); }

std::string PgCancelValue(const store::Server& s, const std::string& db, const std::string& q) {
  auto c = pgsql::Connect(PgCancelCtx(), s, db);
  if (!c) return "<error: " + c.error().Message() + ">";
  auto r = (*c)->Query(PgCancelCtx(), q, {});
  if (!r) return "<error: " + r.error().Message() + ">";
  if (r->rows.empty()) return "<none>";
  return r->rows[0][0].value_or("<null>");
}

class PgPitrCancelIT : public ::testing::Test {
 protected:
  void SetUp() override {
    h_ = pgsql::testenv::Load();
    if (!h_.ok) GTEST_SKIP() << "the PostgreSQL harness is not running";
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

    source_ = h_.root;  // closing the current segment on request needs pg_switch_wal()
    source_.name = "pg-pitr-cancel-" + std::to_string(::getpid());
    ASSERT_TRUE(f.db->CreateServer(source_));
    db_ = "brv_pitr_cancel_" + std::to_string(::getpid());
    Exec("postgres", "DROP DATABASE IF EXISTS " + db_ + " WITH (FORCE)");
    Exec("postgres", "CREATE DATABASE " + db_);
    Exec(db_, "CREATE TABLE marks (id int PRIMARY KEY)");
    Exec(db_, "INSERT INTO marks VALUES (0)");
    f.r->archive_upload_every = 200ms;
    f.r->archive_file_retry = 300ms;
    f.r->slot_poll = 100ms;
    ::chmod(out_.str().c_str(), 0755);
    f.r->restore_roots.push_back(out_.str());
  }
  void TearDown() override {
    if (!h_.ok) return;
    if (job_.id) {
      f.r->StopArchiver(job_.id);
      job_.options.binlog_archive = false;
      (void)f.db->UpdateJob(job_);
      f.r->SyncArchivers();  // drops the job's slot
    }
    Exec("postgres", "DROP DATABASE IF EXISTS " + db_ + " WITH (FORCE)");
    ::setenv("PATH", old_path_.c_str(), 1);
  }
  void Exec(const std::string& db, const std::string& sql) {
    auto c = pgsql::Connect(PgCancelCtx(), h_.root, db);
    ASSERT_TRUE(c.has_value()) << c.error().Message();
    auto st = (*c)->Exec(PgCancelCtx(), sql);
    ASSERT_TRUE(st.has_value()) << sql << ": " << st.error().Message();
  }
  bool Streaming() {
    auto s = f.r->ArchiverStatus(job_.id).first;
    return s.state == "streaming" && s.checked_at.has_value() && s.lag_bytes == 0 && !s.current_file.empty();
  }
  std::string ArchLog() { return testutil::ReadFile(f.r->ArchiveLogPath(job_.id)); }
  std::string RestoreLog(int64_t id) { return testutil::ReadFile(f.r->RestoreLogPath(id)); }
  store::Restore Wait(int64_t id, std::chrono::seconds most) {
    auto end = std::chrono::steady_clock::now() + most;
    for (;;) {
      auto got = f.db->GetRestore(id);
      EXPECT_TRUE(got);
      if (!got) return {};
      if (got->status != store::RestoreStatus::kRunning && !f.r->Task(fmt::format("restore:{}", id)))
        return *got;
      if (std::chrono::steady_clock::now() > end) {
        ADD_FAILURE() << "restore #" << id << " did not end";
        return *got;
      }
      std::this_thread::sleep_for(50ms);
    }
  }

  RunnerFixture f;
  testutil::TempDir out_, gate_;
  pgsql::testenv::Harness h_;
  store::Server source_;
  std::string db_, old_path_;
  store::Job job_;
};

TEST_F(PgPitrCancelIT, ACancelledWALReplayEndsCanceledAndLeavesTheFolderWithoutRecoveryFiles) {
  // The archiver's slot and the base backup's temporary one live through the whole test.
  testutil::HarnessTurn wal_turn(pgsql::testenv::kWALTurn, testutil::HarnessTurn::Mode::kShared);
  auto local = f.LocalStorage("local");
  job_.uuid = newUUID();
  job_.name = "PITR cancel " + db_;
  job_.server_id = source_.id;
  job_.method = "pg_basebackup";
  job_.compression = "zstd";
  job_.options.binlog_archive = true;
  store::JobTarget t;
  t.storage_id = local.id;
  job_.targets.push_back(t);
  ASSERT_TRUE(f.db->CreateJob(job_));
  f.r->SyncArchivers();
  ASSERT_TRUE(WaitFor([&] { return Streaming(); })) << ArchLog();
  store::Run run;
  {
    testutil::HarnessTurn turn("pg-cluster-layout", testutil::HarnessTurn::Mode::kShared);
    run = f.RunBackup(job_);
  }
  ASSERT_EQ(run.status, store::RunStatus::kSuccess) << run.error << "\n"
                                                    << testutil::ReadFile(f.r->RunLogPath(run.id));

  // Two rows after the backup; the segment holding them is closed and stored.
  Exec(db_, "INSERT INTO marks VALUES (1)");
  Exec(db_, "INSERT INTO marks VALUES (2)");
  const auto marked = std::chrono::system_clock::now();
  ASSERT_TRUE(WaitFor([&] {
    auto s = f.r->ArchiverStatus(job_.id).first;
    return Streaming() && s.checked_at && *s.checked_at > marked;
  })) << ArchLog();
  const std::string cur = f.r->ArchiverStatus(job_.id).first.current_file;
  ASSERT_TRUE(f.r->RotateLog(job_.id));
  ASSERT_TRUE(WaitFor([&] {
    auto l = f.db->ListLogFiles(job_.uuid);
    if (!l) return false;
    for (const auto& r : *l)
      if (r.file_name == cur && !r.locations.empty() && r.locations[0].status == "ok") return true;
    return false;
  })) << ArchLog();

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
  pgsql::testenv::RestoredServer restored(again.target_dir, h_.root);
  const store::Server& s = restored.Server();
  EXPECT_TRUE(WaitFor(
      [&] { return PgCancelValue(s, "postgres", "SELECT pg_is_in_recovery()::text") == "false"; }, 120s))
      << restored.Log();
  EXPECT_EQ(PgCancelValue(s, db_, "SELECT string_agg(id::text, ',' ORDER BY id) FROM marks"), "0,1,2");
}

}  // namespace
}  // namespace brevane::runner
