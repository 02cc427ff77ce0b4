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
#include "internal/runner/fixture_test.h"
#include "internal/runner/internal.h"
#include "internal/runner/restore.h"
#include "tests/testutil.h"
#include "internal/pgsql/testenv_test.h"

namespace brevane::runner {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testutil::WaitFor;

base::ContextPtr Ctx() { return base::WithTimeout(base::Background(), 120s); }

std::string Value(const store::Server& s, const std::string& db, const std::string& q,
                  const std::vector<std::string>& params = {}) {
  auto c = pgsql::Connect(Ctx(), s, db);
  if (!c) return "<error: " + c.error().Message() + ">";
  auto r = (*c)->Query(Ctx(), q, params);
  if (!r) return "<error: " + r.error().Message() + ">";
  if (r->rows.empty()) return "<none>";
  return r->rows[0][0].value_or("<null>");
}

class PgPitrIT : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testutil::RequireEnv("BRV_PG_PORT").empty()) GTEST_SKIP() << "the PostgreSQL harness is not running";
    auto make = [](const char* user, const char* pass) {
      store::Server s;
      s.engine = "postgres";
      s.host = testutil::RequireEnv("BRV_PG_HOST");
      s.port = std::stoi(testutil::RequireEnv("BRV_PG_PORT"));
      s.username = testutil::RequireEnv(user);
      s.password = testutil::RequireEnv(pass);
      return s;
    };
    root_ = make("BRV_PG_ROOT_USER", "BRV_PG_ROOT_PASSWORD");
    // The superuser: closing the current segment on request needs pg_switch_wal().
    source_ = make("BRV_PG_ROOT_USER", "BRV_PG_ROOT_PASSWORD");
    source_.name = "pg-pitr-" + std::to_string(::getpid());
    ASSERT_TRUE(f.db->CreateServer(source_));
    db_ = "brv_pitr_" + std::to_string(::getpid());
    Exec("postgres", "DROP DATABASE IF EXISTS " + db_ + " WITH (FORCE)");
    Exec("postgres", "CREATE DATABASE " + db_);
    Exec(db_, "CREATE TABLE marks (id int PRIMARY KEY, at timestamptz NOT NULL DEFAULT clock_timestamp())");
    Exec(db_, "INSERT INTO marks (id) VALUES (0)");
    f.r->archive_upload_every = 200ms;
    f.r->archive_file_retry = 300ms;
    f.r->slot_poll = 100ms;
    // The recovery server and pg_ctl run as the cluster's OS user, which must reach the folders.
    ::chmod(out_.str().c_str(), 0755);
    f.r->restore_roots.push_back(out_.str());
  }
  void TearDown() override {
    if (root_.host.empty()) return;
    if (job_.id) {
      f.r->StopArchiver(job_.id);
      job_.options.binlog_archive = false;
      (void)f.db->UpdateJob(job_);
      f.r->SyncArchivers();  // drops the job's slot
    }
    Exec("postgres", "DROP DATABASE IF EXISTS " + db_ + " WITH (FORCE)");
  }
  void Exec(const std::string& db, const std::string& sql) {
    auto c = pgsql::Connect(Ctx(), root_, db);
    ASSERT_TRUE(c.has_value()) << c.error().Message();
    auto st = (*c)->Exec(Ctx(), sql);
    ASSERT_TRUE(st.has_value()) << sql << ": " << st.error().Message();
  }
  bool Streaming() {
    auto s = f.r->ArchiverStatus(job_.id).first;
    return s.state == "streaming" && s.checked_at.has_value() && s.lag_bytes == 0 && !s.current_file.empty();
  }
  std::string ArchLog() { return testutil::ReadFile(f.r->ArchiveLogPath(job_.id)); }
  // Waits until the clock is in a new second; that second's start.
  static base::TimePoint NextSecond() {
    auto next = std::chrono::ceil<std::chrono::seconds>(std::chrono::system_clock::now() + 10ms);
    std::this_thread::sleep_until(next + 50ms);
    return next;
  }
  store::Restore Wait(int64_t id) {
    auto end = std::chrono::steady_clock::now() + 300s;
    for (;;) {
      auto got = f.db->GetRestore(id);
      EXPECT_TRUE(got);
      if (!got) return {};
      if (got->status != store::RestoreStatus::kRunning && !f.r->Task(fmt::format("restore:{}", id))) return *got;
      if (std::chrono::steady_clock::now() > end) {
        ADD_FAILURE() << "restore #" << id << " did not end";
        return *got;
      }
      std::this_thread::sleep_for(50ms);
    }
  }
  // The marked rows of the restored folder, started with pg_ctl as the cluster's OS user.
  std::string Marks(const std::string& folder) {
    pgsql::testenv::RestoredServer started(folder, root_);
    const store::Server& s = started.Server();
    // A server started on a folder left to recover accepts reading sessions while it still replays:
    // the rows count once it has promoted.
    EXPECT_TRUE(WaitFor([&] { return Value(s, "postgres", "SELECT pg_is_in_recovery()::text") == "false"; }, 120s))
        << started.Log();
    return Value(s, db_, "SELECT string_agg(id::text, ',' ORDER BY id) FROM marks");
  }

  RunnerFixture f;
  testutil::TempDir out_;
  store::Server root_, source_;
  std::string db_;
  store::Job job_;
};

TEST_F(PgPitrIT, RestoresToATimeARestorePointAnLSNAndTheLatestChange) {
  // The archiver's slot and the base backup's temporary one live through the whole test.
  testutil::HarnessTurn wal_turn(pgsql::testenv::kWALTurn, testutil::HarnessTurn::Mode::kShared);
  auto local = f.LocalStorage("local");
  job_.uuid = newUUID();
  job_.name = "PITR " + db_;
  job_.server_id = source_.id;
  job_.method = "pg_basebackup";
  job_.compression = "zstd";
  job_.options.binlog_archive = true;
  store::JobTarget t;
  t.storage_id = local.id;
  job_.targets.push_back(t);
  ASSERT_TRUE(f.db->CreateJob(job_));
  f.r->SyncArchivers();
  ASSERT_TRUE(f.r->ArchiverStatus(job_.id).second);
  ASSERT_TRUE(WaitFor([&] { return Streaming(); })) << ArchLog();

  store::Run run;
  {
    testutil::HarnessTurn turn("pg-cluster-layout", testutil::HarnessTurn::Mode::kShared);
    run = f.RunBackup(job_);
  }
  ASSERT_EQ(run.status, store::RunStatus::kSuccess) << run.error << "\n" << testutil::ReadFile(f.r->RunLogPath(run.id));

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
      execx::Cmd chown(Ctx(), "chown", {"-R", "--", user + ":", req.target_dir});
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
