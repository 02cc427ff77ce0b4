// Point-in-time recovery of PostgreSQL through the runner against the harness's primary: a
// pg_basebackup job archiving its WAL continuously, marked rows committed at known times after the
// backup, a restore point between them, the WAL closed and stored; then restores into folders to a
// time, a restore point, an LSN and the latest change. Each restored folder is started with pg_ctl
// as the cluster's OS user and must hold exactly the rows committed before its target.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "internal/execx/execx.h"
#include "internal/pgsql/conn.h"
#include "internal/pgsql/driver.h"
#include "internal/pgsql/physical.h"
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

class PgPitrIT : public pitrfix::PgPitrTest {
 protected:
  void SetUp() override {
    OpenSource("pg-pitr", "brv_pitr",
               "id int PRIMARY KEY, at timestamptz NOT NULL DEFAULT clock_timestamp()");
  }
  static base::TimePoint NextSecond() { return pitrfix::NextSecond(); }
};

TEST_F(PgPitrIT, RestoresToATimeARestorePointAnLSNAndTheLatestChange) {
  // The archiver's slot and the base backup's temporary one live through the whole test.
  testutil::HarnessTurn wal_turn(pgsql::testenv::kWALTurn, testutil::HarnessTurn::Mode::kShared);
  StartArchivingJob("PITR");
  store::Run run = Backup();
  ASSERT_EQ(run.status, store::RunStatus::kSuccess) << run.error << "\n"
                                                    << testutil::ReadFile(f.r->RunLogPath(run.id));

  // Marks 1..4, each in its own second; the restore point (a name that needs escaping) between
  // marks 2 and 3; the LSN right after mark 3's commit.
  const std::string point = "brv'pt\\" + std::to_string(::getpid());
  std::map<int, base::TimePoint> at;
  std::string lsn3;
  for (int k = 1; k <= 4; ++k) {
    at[k] = NextSecond();
    Exec(db_, "INSERT INTO marks (id) VALUES (" + std::to_string(k) + ")");
    if (k == 2) {
      ASSERT_NE(Value(root_, "postgres", "SELECT pg_create_restore_point($1)::text", {point}), "<none>");
    }
    if (k == 3) lsn3 = Value(root_, "postgres", "SELECT pg_current_wal_lsn()::text");
  }
  // The segment holding all of them (as a server check made after the marks names it) is closed
  // and stored.
  CloseAndStore();

  struct Case {
    std::string name;
    engine::PITRTarget target;
    std::string want;
  };
  const std::vector<Case> cases = {
      // Mark 3's second and later are not replayed.
      {"time", {.type = "time", .time = at[3]}, "0,1,2"},
      {"name", {.type = "name", .name = point}, "0,1,2"},
      {"lsn", {.type = "lsn", .lsn = lsn3}, "0,1,2,3"},
      {"latest", {.type = "latest"}, "0,1,2,3,4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RestoreRequest req;
    req.target_dir = (out_ / c.name).string();
    req.pitr = c.target;
    auto started = f.r->StartRestore(run.id, req, 0, "alice");
    ASSERT_TRUE(started.has_value()) << started.error().Message();
    store::Restore rec = Wait(started->id);
    const std::string rlog = testutil::ReadFile(f.r->RestoreLogPath(rec.id));
    ASSERT_EQ(rec.status, store::RestoreStatus::kSuccess) << rec.error << "\n" << rlog;
    EXPECT_NE(rlog.find("Recovery: "), std::string::npos) << rlog;
    EXPECT_EQ(Marks(req.target_dir), c.want) << rlog;
  }

  // Without the server programs of the backup's major (no PostgreSQL 14 here) the folder is left to
  // recover when it is first started: the restore point's name, quote and backslash included, is
  // read back from postgresql.auto.conf.
  {
    store::Run older = run;
    older.meta["pg_major"] = 14;
    ASSERT_TRUE(f.db->UpdateRun(older));
    RestoreRequest req;
    req.target_dir = (out_ / "ready").string();
    req.pitr = engine::PITRTarget{.type = "name", .name = point};
    auto started = f.r->StartRestore(run.id, req, 0, "alice");
    ASSERT_TRUE(started.has_value()) << started.error().Message();
    store::Restore rec = Wait(started->id);
    const std::string rlog = testutil::ReadFile(f.r->RestoreLogPath(rec.id));
    ASSERT_EQ(rec.status, store::RestoreStatus::kSuccess) << rec.error << "\n" << rlog;
    EXPECT_NE(rlog.find("the directory is left ready to recover"), std::string::npos) << rlog;
    EXPECT_TRUE(fs::exists(out_ / "ready" / "recovery.signal"));
    const std::string user = pgsql::RecoveryUser("");
    if (!user.empty()) {
      execx::Cmd chown(PgCtx(), "chown", {"-R", "--", user + ":", req.target_dir});
      ASSERT_TRUE(chown.Run().has_value());
    }
    EXPECT_EQ(Marks(req.target_dir), "0,1,2") << rlog;
    ASSERT_TRUE(f.db->UpdateRun(run));
  }

  // A target outside the archive is refused before anything is restored.
  RestoreRequest late;
  late.target_dir = (out_ / "late").string();
  late.pitr = engine::PITRTarget{.type = "lsn", .lsn = "FF/0"};
  auto refused = f.r->StartRestore(run.id, late, 0, "alice");
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().Message().find("has not been archived yet"), std::string::npos)
      << refused.error().Message();
  EXPECT_FALSE(fs::exists(out_ / "late"));
}

}  // namespace
}  // namespace brevane::runner
