// A gap in a PostgreSQL WAL archive, made for real on the harness's primary: the archiver is
// stopped, the server writes on and then gives up on the job's replication slot
// (max_slot_wal_keep_size), so WAL that was never archived is removed. The next session reports
// the gap once (one notification, kept when the stream starts again), a recovery to the latest
// point is refused unless the request accepts the gap and then ends as a warning holding what lies
// before the gap and nothing after it, and a new base backup closes the gap.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "internal/pgsql/conn.h"
#include "internal/pgsql/driver.h"
#include "internal/pgsql/restored_test.h"
#include "internal/pgsql/testenv_test.h"
#include "internal/pgsql/walstream.h"
#include "internal/runner/internal.h"
#include "internal/runner/pg_pitr_fixture_test.h"
#include "internal/runner/pitr_fixture_test.h"
#include "internal/runner/restore.h"
#include "tests/testutil.h"

namespace brevane::runner {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testutil::WaitFor;

class PgWalGapIT : public pitrfix::PgPitrTest {
 protected:
  void SetUp() override {
    OpenSource("pg-gap", "brv_walgap", "id int PRIMARY KEY, pad text");
    if (IsSkipped() || HasFatalFailure()) return;
    Quicker();
  }
  // Retries and checks of the archiver quicker still: the gap shows on a check.
  void Quicker() {
    f.r->archive_retry_first = 300ms;
    f.r->archive_check_every = 1s;
  }
  // The server stops (its archiver ends and keeps the slot), and starts again later.
  void StopServer() {
    f.r->Shutdown(std::chrono::seconds(60));
    f.r.reset();
  }
  void StartServer() {
    f.r = std::make_unique<Runner>(f.db.get(), f.mgr.get(), &f.tools, &f.notes,
                                   (f.dir.path() / "data").string(), "1.11.1");
    Tune();
    Quicker();
    f.r->SyncArchivers();
  }
  void Mark(int id) { Exec(db_, "INSERT INTO marks (id) VALUES (" + std::to_string(id) + ")"); }
  size_t GapNotices() {
    size_t n = 0;
    for (const auto& e : f.notes.Events())
      if (e.title.find("archive has a GAP") != std::string::npos) ++n;
    return n;
  }
  RestoreRequest Latest(const std::string& name) {
    RestoreRequest req;
    req.target_dir = (out_ / name).string();
    req.pitr = engine::PITRTarget{.type = "latest"};
    return req;
  }
};

TEST_F(PgWalGapIT, ALostSlotIsOneGapThatLatestRecoveryMustAcceptAndANewBaseBackupCloses) {
  // The server-wide max_slot_wal_keep_size would cut other tests' slots too: the turn alone.
  testutil::HarnessTurn wal_turn(pgsql::testenv::kWALTurn);
  StartArchivingJob("Gap");
  const std::string slot = pgsql::SlotName(job_.id, job_.uuid);
  store::Run run = Backup();
  ASSERT_EQ(run.status, store::RunStatus::kSuccess) << run.error << "\n"
                                                    << testutil::ReadFile(f.r->RunLogPath(run.id));

  // Mark 1 is archived before the gap.
  Mark(1);
  CloseAndStore();
  ASSERT_TRUE(Status().gap.empty()) << ArchLog();
  EXPECT_EQ(GapNotices(), 0u);

  // Brevane is down; mark 2 is written and the server then removes the WAL the slot still held.
  StopServer();
  const std::string slot_state =
      "SELECT active::text || ' ' || coalesce(active_pid::text, '-') FROM pg_replication_slots WHERE "
      "slot_name = $1";
  ASSERT_TRUE(WaitFor([&] { return Value(root_, "postgres", slot_state, {slot}) == "false -"; }))
      << Value(root_, "postgres", slot_state, {slot}) << "\n"
      << ArchLog();
  Mark(2);
  Exec("postgres", "ALTER SYSTEM SET max_slot_wal_keep_size = '1MB'");
  Exec("postgres", "SELECT pg_reload_conf()");
  const bool lost = WaitFor(
      [&] {
        for (int i = 0; i < 3; ++i) {
          Exec(db_,
               "INSERT INTO marks (id, pad) SELECT -g, repeat(md5(g::text), 20) FROM generate_series(1, 200) "
               "g");
          Exec(db_, "DELETE FROM marks WHERE id < 0");
          Exec("postgres", "SELECT pg_switch_wal()");
        }
        Exec("postgres", "CHECKPOINT");
        return Value(root_, "postgres", "SELECT wal_status FROM pg_replication_slots WHERE slot_name = $1",
                     {slot}) == "lost";
      },
      60s);
  Exec("postgres", "ALTER SYSTEM RESET max_slot_wal_keep_size");
  Exec("postgres", "SELECT pg_reload_conf()");
  ASSERT_TRUE(lost) << Value(root_, "postgres",
                             "SELECT wal_status FROM pg_replication_slots WHERE slot_name = $1", {slot});

  // Brevane starts again and its archiver finds the lost slot: the gap is a lasting state,
  // notified once.
  StartServer();
  ASSERT_TRUE(WaitFor([&] { return !Status().gap.empty(); })) << ArchLog();
  // Both findings of the session name the gap; the status holds the latest.
  EXPECT_THAT(Status().gap, ::testing::AnyOf(HasSubstr("removed WAL that replication slot " + slot),
                                             HasSubstr("the server no longer has the WAL from")));
  EXPECT_THAT(ArchLog(), HasSubstr("WARNING: the server removed WAL that replication slot " + slot));
  ASSERT_TRUE(WaitFor([&] { return Streaming(); })) << ArchLog();
  ASSERT_TRUE(WaitFor([&] { return GapNotices() >= 1; })) << ArchLog();
  ASSERT_TRUE(f.r->RestartArchiver(job_.id));
  ASSERT_TRUE(WaitFor([&] { return Streaming(); })) << ArchLog();
  EXPECT_FALSE(Status().gap.empty());
  EXPECT_EQ(GapNotices(), 1u);

  // Mark 3 is archived after the gap.
  Mark(3);
  CloseAndStore();

  // Refused as asked: "latest" would stop at the gap and look complete.
  auto refused = f.r->StartRestore(run.id, Latest("plain"), 0, "alice");
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().Message(), ::testing::StartsWith("PITR: "));
  EXPECT_THAT(refused.error().Message(), HasSubstr("accept the gap (accept_gap)"));
  EXPECT_FALSE(fs::exists(out_ / "plain"));

  // Accepted: recovered up to the gap and recorded as a warning.
  RestoreRequest req = Latest("accepted");
  req.accept_gap = true;
  auto started = f.r->StartRestore(run.id, req, 0, "alice");
  ASSERT_TRUE(started.has_value()) << started.error().Message();
  store::Restore rec = pitrfix::WaitRestore(*f.r, *f.db, started->id, 300s);
  const std::string rlog = testutil::ReadFile(f.r->RestoreLogPath(rec.id));
  ASSERT_EQ(rec.status, store::RestoreStatus::kWarning) << rec.error << "\n" << rlog;
  EXPECT_FALSE(rec.error.empty());
  EXPECT_THAT(rlog, HasSubstr("RESTORE FINISHED WITH WARNINGS"));
  const std::string marks = Marks(req.target_dir);
  EXPECT_TRUE(marks.starts_with("0,1")) << marks << "\n" << rlog;
  EXPECT_THAT(marks, ::testing::Not(HasSubstr("3"))) << rlog;

  // A new base backup covers the archive again.
  store::Run again = Backup();
  ASSERT_EQ(again.status, store::RunStatus::kSuccess) << again.error;
  EXPECT_TRUE(WaitFor([&] { return Status().gap.empty(); })) << ArchLog();
  EXPECT_TRUE(WaitFor([&] {
    return ArchLog().find("the WAL archive is whole again from it on") != std::string::npos;
  })) << ArchLog();
  EXPECT_EQ(GapNotices(), 1u);
}

}  // namespace
}  // namespace brevane::runner
