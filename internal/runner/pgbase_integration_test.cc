// A pg_basebackup job through the runner against the primary cluster of tests/harness/postgres.sh,
// then its physical restore, which the runner hands to the engine with the extraction folder: the
// engine recovers it with a temporary server run as the cluster's OS user.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "internal/pgsql/conn.h"
#include "internal/pgsql/testenv_test.h"
#include "internal/runner/fixture_test.h"
#include "internal/runner/internal.h"
#include "internal/runner/restore.h"
#include "tests/testutil.h"

namespace brevane::runner {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The test drives one physical backup and one restore of it through the runner's background tasks.
// The server row is created before the job and the job before the backup, because each step uses
// the id of the one before. StartBackup and StartRestore return a record whose id is then polled
// in the catalogue until the work ends. The finished run supplies the file list, the metadata and
// the directory name that the restore log must mention.
TEST(PgBaseRunnerIT, BaseBackupJobAndItsRestoreIntoAFolder) {
  if (testutil::RequireEnv("BRV_PG_PORT").empty()) GTEST_SKIP() << "the PostgreSQL harness is not running";
  RunnerFixture f;
  store::Server source;
  source.engine = "postgres";
  source.name = "pg-primary";
  source.host = testutil::RequireEnv("BRV_PG_HOST");
  source.port = std::stoi(testutil::RequireEnv("BRV_PG_PORT"));
  source.username = testutil::RequireEnv("BRV_PG_BACKUP_USER");
  source.password = testutil::RequireEnv("BRV_PG_BACKUP_PASSWORD");
  ASSERT_TRUE(f.db->CreateServer(source));

  auto local = f.LocalStorage("local");
  store::Job job;
  job.uuid = newUUID();
  job.name = "pg base";
  job.server_id = source.id;
  job.method = "pg_basebackup";
  job.db_mode = store::JobDBMode::kAll;
  job.compression = "zstd";
  store::JobTarget t;
  t.storage_id = local.id;
  job.targets.push_back(t);
  ASSERT_TRUE(f.db->CreateJob(job));
  std::optional<store::Run> run;
  {
    // Both turns are shared and last until the closing brace, so they cover the backup and not the
    // restore, which works from the stored files. The run is declared outside the block to outlive
    // them.
    testutil::HarnessTurn turn("pg-cluster-layout", testutil::HarnessTurn::Mode::kShared);
    // pg_basebackup streams through a temporary slot.
    testutil::HarnessTurn wal_turn(pgsql::testenv::kWALTurn, testutil::HarnessTurn::Mode::kShared);
    auto started = f.r->StartBackup(job.id, "full", "manual", "tester");
    ASSERT_TRUE(started) << started.error().Message();
    // Running out of time is not reported by this loop: a run still going after 240 seconds fails
    // the status check below, which prints its log.
    auto end = std::chrono::steady_clock::now() + 240s;
    while (f.r->IsJobRunning(job.id) && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(50ms);
    auto got = f.db->GetRun(started->id);
    ASSERT_TRUE(got);
    run = *got;
  }
  const std::string blog = testutil::ReadFile(f.r->RunLogPath(run->id));
  ASSERT_EQ(run->status, store::RunStatus::kSuccess) << run->error << "\n" << blog;
  std::set<std::string> names;
  for (const auto& file : run->files) names.insert(file.name);
  // The sets must be equal, so an additional file fails the test just as a missing one does.
  EXPECT_EQ(names, (std::set<std::string>{"base.tar.zst", "backup_manifest.zst"}));
  for (const char* key : {"system_id", "start_lsn", "end_lsn", "timeline", "wal_segment_size", "pg_major",
                          "consistent_at", "server_version"})
    EXPECT_TRUE(run->meta.contains(key)) << key;
  EXPECT_EQ(blog.find(source.password), std::string::npos) << "the password stays out of the log";

  // The recovery server runs as the cluster's OS user, which must reach the folder.
  testutil::TempDir out;
  ::chmod(out.str().c_str(), 0755);
  const std::string folder = (out / "restored").string();
  // The parent is registered as a restore root; the test does not create the "restored" folder
  // inside it.
  f.r->restore_roots.push_back(out.str());
  RestoreRequest req;
  req.target_dir = folder;
  auto rs = f.r->StartRestore(run->id, req, 0, "alice");
  ASSERT_TRUE(rs.has_value()) << rs.error().Message();
  store::Restore rec;
  auto end = std::chrono::steady_clock::now() + 240s;
  // A final status is not enough to stop: the restore's task must be gone too, so the log and the
  // folder are read after the work has ended. The deadline is checked after the exit test, so a
  // restore found finished late still counts.
  for (;;) {
    auto got = f.db->GetRestore(rs->id);
    ASSERT_TRUE(got);
    rec = *got;
    if (rec.status != store::RestoreStatus::kRunning && !f.r->Task(fmt::format("restore:{}", rs->id))) break;
    ASSERT_LT(std::chrono::steady_clock::now(), end) << "the restore did not end";
    std::this_thread::sleep_for(50ms);
  }
  const std::string rlog = testutil::ReadFile(f.r->RestoreLogPath(rec.id));
  ASSERT_EQ(rec.status, store::RestoreStatus::kSuccess) << rec.error << "\n" << rlog;
  EXPECT_EQ(rec.kind, store::RestoreKind::kPhysical);
  // The major version is written out in the expected text, so this check and the next one hold for
  // a harness cluster of PostgreSQL 15.
  EXPECT_NE(rlog.find("Data directory: " + folder + " (PostgreSQL 15, backup " + run->dir_name + ")"),
            std::string::npos)
      << rlog;
  EXPECT_NE(rlog.find("Recovering with a temporary PostgreSQL 15"), std::string::npos) << rlog;
  EXPECT_TRUE(fs::exists(fs::path(folder) / "global" / "pg_control"));
  EXPECT_FALSE(fs::exists(fs::path(folder) / "backup_label")) << "recovered: the label is used up";
  EXPECT_FALSE(fs::exists(fs::path(folder) / "brevane-recovery.conf"));
}

}  // namespace
}  // namespace brevane::runner
