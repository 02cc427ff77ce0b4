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
#include "internal/runner/fixture_test.h"
#include "internal/runner/internal.h"
#include "internal/runner/pitr_fixture_test.h"
#include "internal/runner/restore.h"
#include "tests/testutil.h"

namespace brevane::runner {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testutil::WaitFor;

class PgWalGapIT : public ::testing::Test {
 protected:
  static base::ContextPtr GapCtx() { return base::WithTimeout(base::Background(), 120s); }

  void SetUp() override {
    if (testutil::RequireEnv("BRV_PG_PORT").empty()) GTEST_SKIP() << "the PostgreSQL harness is not running";
    root_.engine = "postgres";
    root_.host = testutil::RequireEnv("BRV_PG_HOST");
    root_.port = std::stoi(testutil::RequireEnv("BRV_PG_PORT"));
    root_.username = testutil::RequireEnv("BRV_PG_ROOT_USER");
    root_.password = testutil::RequireEnv("BRV_PG_ROOT_PASSWORD");
    root_.name = "pg-gap-" + std::to_string(::getpid());
    ASSERT_TRUE(f.db->CreateServer(root_));
    db_ = "brv_walgap_" + std::to_string(::getpid());
    Exec("postgres", "DROP DATABASE IF EXISTS " + db_ + " WITH (FORCE)");
    Exec("postgres", "CREATE DATABASE " + db_);
    Exec(db_, "CREATE TABLE marks (id int PRIMARY KEY, pad text)");
    Exec(db_, "INSERT INTO marks (id) VALUES (0)");
    Tune();
  }
  // Quick archiver timings; the recovery server runs as the cluster's OS user, which must reach
  // the folders.
  void Tune() {
    f.r->archive_upload_every = 200ms;
    f.r->archive_file_retry = 300ms;
    f.r->archive_retry_first = 300ms;
    f.r->archive_check_every = 1s;
    f.r->slot_poll = 100ms;
    ::chmod(out_.str().c_str(), 0755);
    f.r->restore_roots.push_back(out_.str());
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
    f.r->SyncArchivers();
  }
  void TearDown() override {
    if (root_.host.empty()) return;
    if (job_.id && f.r) {
      f.r->StopArchiver(job_.id);
      job_.options.binlog_archive = false;
      (void)f.db->UpdateJob(job_);
      f.r->SyncArchivers();  // drops the job's slot
    }
    Exec("postgres", "DROP DATABASE IF EXISTS " + db_ + " WITH (FORCE)");
  }
  void Exec(const std::string& db, const std::string& sql) {
    auto c = pgsql::Connect(GapCtx(), root_, db);
    ASSERT_TRUE(c.has_value()) << c.error().Message();
    auto st = (*c)->Exec(GapCtx(), sql);
    ASSERT_TRUE(st.has_value()) << sql << ": " << st.error().Message();
  }
  std::string Value(const store::Server& s, const std::string& db, const std::string& q,
                    const std::vector<std::string>& params = {}) {
    auto c = pgsql::Connect(GapCtx(), s, db);
    if (!c) return "<error: " + c.error().Message() + ">";
    auto r = (*c)->Query(GapCtx(), q, params);
    if (!r) return "<error: " + r.error().Message() + ">";
    if (r->rows.empty()) return "<none>";
    return r->rows[0][0].value_or("<null>");
  }
  void Mark(int id) { Exec(db_, "INSERT INTO marks (id) VALUES (" + std::to_string(id) + ")"); }
  std::string ArchLog() { return f.r ? pitrfix::ArchLog(*f.r, job_.id) : std::string(); }
  engine::LogStatus Status() { return f.r->ArchiverStatus(job_.id).first; }
  bool Streaming() {
    auto s = Status();
    return s.state == "streaming" && s.checked_at.has_value() && s.lag_bytes == 0 && !s.current_file.empty();
  }
  size_t GapNotices() {
    size_t n = 0;
    for (const auto& e : f.notes.Events())
      if (e.title.find("archive has a GAP") != std::string::npos) ++n;
    return n;
  }
  store::Run Backup() {
    testutil::HarnessTurn turn("pg-cluster-layout", testutil::HarnessTurn::Mode::kShared);
    return f.RunBackup(job_);
  }
  RestoreRequest Latest(const std::string& name) {
    RestoreRequest req;
    req.target_dir = (out_ / name).string();
    req.pitr = engine::PITRTarget{.type = "latest"};
    return req;
  }
  // The marked rows of a restored folder, started as the cluster's OS user once it has promoted.
  std::string Marks(const std::string& folder) {
    pgsql::testenv::RestoredServer started(folder, root_);
    const store::Server& s = started.Server();
    EXPECT_TRUE(
        WaitFor([&] { return Value(s, "postgres", "SELECT pg_is_in_recovery()::text") == "false"; }, 120s))
        << started.Log();
    return Value(s, db_, "SELECT string_agg(id::text, ',' ORDER BY id) FROM marks");
  }

  RunnerFixture f;
  testutil::TempDir out_;
  store::Server root_;
  std::string db_;
  store::Job job_;
};

TEST_F(PgWalGapIT, ALostSlotIsOneGapThatLatestRecoveryMustAcceptAndANewBaseBackupCloses) {
  // The server-wide max_slot_wal_keep_size would cut other tests' slots too: the turn alone.
  testutil::HarnessTurn wal_turn(pgsql::testenv::kWALTurn);
  auto local = f.LocalStorage("local");
  job_.uuid = newUUID();
  job_.name = "Gap " + db_;
  job_.server_id = root_.id;
  job_.method = "pg_basebackup";
  job_.compression = "zstd";
  job_.options.binlog_archive = true;
  store::JobTarget t;
  t.storage_id = local.id;
  job_.targets.push_back(t);
  ASSERT_TRUE(f.db->CreateJob(job_));
  const std::string slot = pgsql::SlotName(job_.id, job_.uuid);
  f.r->SyncArchivers();
  ASSERT_TRUE(WaitFor([&] { return Streaming(); })) << ArchLog();
  store::Run run = Backup();
  ASSERT_EQ(run.status, store::RunStatus::kSuccess) << run.error << "\n"
                                                    << testutil::ReadFile(f.r->RunLogPath(run.id));

  // Mark 1 is archived before the gap.
  Mark(1);
  const auto marked = std::chrono::system_clock::now();
  ASSERT_TRUE(WaitFor([&] {
    auto s = Status();
    return Streaming() && s.checked_at && *s.checked_at > marked;
  })) << ArchLog();
  pitrfix::RotateAndArchive(*f.r, *f.db, job_);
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
  const auto after = std::chrono::system_clock::now();
  ASSERT_TRUE(WaitFor([&] {
    auto s = Status();
    return Streaming() && s.checked_at && *s.checked_at > after;
  })) << ArchLog();
  pitrfix::RotateAndArchive(*f.r, *f.db, job_);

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
