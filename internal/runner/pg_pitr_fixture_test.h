#pragma once
// The setting of the PostgreSQL point-in-time recovery tests on the harness's primary: its
// superuser registered as the source (closing the current segment on request needs
// pg_switch_wal()), a fresh database with a marks table holding row 0 as the backup will, quick
// archiver timings, a folder the recovery server can reach, and a pg_basebackup job that archives
// the cluster's WAL.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "internal/pgsql/conn.h"
#include "internal/pgsql/restored_test.h"
#include "internal/pgsql/testenv_test.h"
#include "internal/runner/fixture_test.h"
#include "internal/runner/internal.h"
#include "internal/runner/pitr_fixture_test.h"
#include "tests/testutil.h"

namespace brevane::runner::pitrfix {

class PgPitrTest : public ::testing::Test {
 protected:
  static base::ContextPtr PgCtx() { return base::WithTimeout(base::Background(), std::chrono::seconds(120)); }

  // Registers the superuser as name and makes the database db (marks has the given columns); the
  // test is skipped when the harness is not running. Callers return when IsSkipped() or
  // HasFatalFailure() afterwards.
  void OpenSource(const std::string& name, const std::string& db, const std::string& marks_columns) {
    if (testutil::RequireEnv("BRV_PG_PORT").empty()) GTEST_SKIP() << "the PostgreSQL harness is not running";
    root_.engine = "postgres";
    root_.host = testutil::RequireEnv("BRV_PG_HOST");
    root_.port = std::stoi(testutil::RequireEnv("BRV_PG_PORT"));
    root_.username = testutil::RequireEnv("BRV_PG_ROOT_USER");
    root_.password = testutil::RequireEnv("BRV_PG_ROOT_PASSWORD");
    root_.name = name + "-" + std::to_string(::getpid());
    ASSERT_TRUE(f.db->CreateServer(root_));
    db_ = db + "_" + std::to_string(::getpid());
    Exec("postgres", "DROP DATABASE IF EXISTS " + db_ + " WITH (FORCE)");
    Exec("postgres", "CREATE DATABASE " + db_);
    Exec(db_, "CREATE TABLE marks (" + marks_columns + ")");
    Exec(db_, "INSERT INTO marks (id) VALUES (0)");
    Tune();
  }
  // Quick archiver timings; the recovery server and pg_ctl run as the cluster's OS user, which
  // must reach the folders.
  void Tune() {
    QuickArchiving(*f.r);
    ::chmod(out_.str().c_str(), 0755);
    f.r->restore_roots.push_back(out_.str());
  }
  // job_: a pg_basebackup of the cluster onto a local storage, compressed with zstd, that archives
  // its WAL; in the catalogue, its archiver started and streaming.
  void StartArchivingJob(const std::string& name) {
    auto local = f.LocalStorage("local");
    job_.uuid = newUUID();
    job_.name = name + " " + db_;
    job_.server_id = root_.id;
    job_.method = "pg_basebackup";
    job_.compression = "zstd";
    job_.options.binlog_archive = true;
    store::JobTarget t;
    t.storage_id = local.id;
    job_.targets.push_back(t);
    ASSERT_TRUE(f.db->CreateJob(job_));
    f.r->SyncArchivers();
    ASSERT_TRUE(f.r->ArchiverStatus(job_.id).second);
    ASSERT_TRUE(testutil::WaitFor([&] { return Streaming(); })) << ArchLog();
  }
  // A backup by job_ while no test changes the cluster's layout.
  store::Run Backup() {
    testutil::HarnessTurn turn("pg-cluster-layout", testutil::HarnessTurn::Mode::kShared);
    return f.RunBackup(job_);
  }
  // Stops the archiver, drops its slot and the database.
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
    auto c = pgsql::Connect(PgCtx(), root_, db);
    ASSERT_TRUE(c.has_value()) << c.error().Message();
    auto st = (*c)->Exec(PgCtx(), sql);
    ASSERT_TRUE(st.has_value()) << sql << ": " << st.error().Message();
  }
  // The first column of the query's first row on server s, or a marked text saying why there is none.
  static std::string Value(const store::Server& s, const std::string& db, const std::string& q,
                           const std::vector<std::string>& params = {}) {
    auto c = pgsql::Connect(PgCtx(), s, db);
    if (!c) return "<error: " + c.error().Message() + ">";
    auto r = (*c)->Query(PgCtx(), q, params);
    if (!r) return "<error: " + r.error().Message() + ">";
    if (r->rows.empty()) return "<none>";
    return r->rows[0][0].value_or("<null>");
  }
  engine::LogStatus Status() { return f.r->ArchiverStatus(job_.id).first; }
  bool Streaming() {
    auto s = Status();
    return s.state == "streaming" && s.checked_at.has_value() && s.lag_bytes == 0 && !s.current_file.empty();
  }
  std::string ArchLog() { return f.r ? pitrfix::ArchLog(*f.r, job_.id) : std::string(); }
  // Closes the segment holding what was written so far (as a server check made after this call
  // names it) and waits until it is stored.
  void CloseAndStore() {
    const auto written = std::chrono::system_clock::now();
    ASSERT_TRUE(testutil::WaitFor([&] {
      auto s = Status();
      return Streaming() && s.checked_at && *s.checked_at > written;
    })) << ArchLog();
    RotateAndArchive(*f.r, *f.db, job_);
  }
  std::string RestoreLog(int64_t id) { return testutil::ReadFile(f.r->RestoreLogPath(id)); }
  store::Restore Wait(int64_t id, std::chrono::seconds most = std::chrono::seconds(300)) {
    return WaitRestore(*f.r, *f.db, id, most);
  }
  // The marked rows of a restored folder, started with pg_ctl as the cluster's OS user. A server
  // started on a folder left to recover accepts reading sessions while it still replays: the rows
  // count once it has promoted.
  std::string Marks(const std::string& folder) {
    pgsql::testenv::RestoredServer started(folder, root_);
    const store::Server& s = started.Server();
    EXPECT_TRUE(
        testutil::WaitFor([&] { return Value(s, "postgres", "SELECT pg_is_in_recovery()::text") == "false"; },
                          std::chrono::seconds(120)))
        << started.Log();
    return Value(s, db_, "SELECT string_agg(id::text, ',' ORDER BY id) FROM marks");
  }

  RunnerFixture f;
  testutil::TempDir out_;
  store::Server root_;  // the superuser, registered as the job's source
  std::string db_;
  store::Job job_;
};

}  // namespace brevane::runner::pitrfix
