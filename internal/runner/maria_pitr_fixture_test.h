#pragma once
// The setting of the point-in-time recovery tests on the harness's MariaDB servers: a source
// server with a fresh database whose marks table holds row 0 as the backup will, the second
// server as the target, both registered in the catalogue, and a job that dumps that database and
// archives the source's binary logs.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/dbconn/mysql.h"
#include "internal/dbconn/mysql_testenv.h"
#include "internal/runner/fixture_test.h"
#include "internal/runner/internal.h"
#include "internal/runner/pitr_fixture_test.h"

namespace brevane::runner::pitrfix {

class MariaPitrTest : public ::testing::Test {
 protected:
  // Opens the servers and makes the database (named after prefix); the test is skipped when the
  // harness is not running. Callers return when IsSkipped() or HasFatalFailure() afterwards.
  void OpenServers(const std::string& prefix,
                   dbconn::testenv::Instance source = dbconn::testenv::Instance::kPrimary) {
    using dbconn::QuoteName;
    root_ = dbconn::testenv::Root(source);
    second_ = dbconn::testenv::Root(dbconn::testenv::Instance::kSecond);
    if (root_.name.empty() || second_.name.empty()) GTEST_SKIP() << "the MariaDB harness is not running";
    admin_ = OpenPool(root_);
    admin2_ = OpenPool(second_);
    ASSERT_TRUE(admin_ && admin2_);
    auto conn = admin_->Acquire(base::Background());
    ASSERT_TRUE(conn.has_value()) << conn.error().Message();
    conn_ = std::move(*conn);
    db_ = dbconn::testenv::Unique(prefix);
    Exec(*admin_, "CREATE DATABASE " + QuoteName(db_));
    Exec(*admin_, "CREATE TABLE " + QuoteName(db_) + ".marks (id INT PRIMARY KEY, label VARCHAR(32))");
    Exec(*admin_, "INSERT INTO " + QuoteName(db_) + ".marks VALUES (0, 'in the backup')");
    source_ = root_;
    source_.id = 0;
    source_.name = "src-" + db_;
    ASSERT_TRUE(f.db->CreateServer(source_));
    target_ = second_;
    target_.id = 0;
    target_.name = "dst-" + db_;
    ASSERT_TRUE(f.db->CreateServer(target_));
    QuickArchiving(*f.r);
  }

  // A mariadb-dump job of the database onto st that archives the source's binary logs and
  // records the dump's position in them; not yet in the catalogue.
  store::Job BinlogJob(const std::string& name, const store::Storage& st) const {
    store::Job job;
    job.uuid = newUUID();
    job.name = name + " " + db_;
    job.server_id = source_.id;
    job.method = "mysqldump";
    job.db_mode = store::JobDBMode::kInclude;
    job.databases = {db_};
    job.options.binlog_archive = true;
    job.options.record_binlog = true;
    store::JobTarget t;
    t.storage_id = st.id;
    job.targets.push_back(t);
    return job;
  }

  // Stops the job's archiver and drops what the test made on both servers.
  void TearDown() override {
    using dbconn::QuoteName;
    conn_.reset();
    if (f.r && job_.id) f.r->StopArchiver(job_.id);
    if (admin_) (void)admin_->Exec(base::Background(), "DROP DATABASE IF EXISTS " + QuoteName(db_));
    if (admin2_) {
      made_.push_back(db_);
      for (const auto& n : made_)
        (void)admin2_->Exec(base::Background(), "DROP DATABASE IF EXISTS " + QuoteName(n));
    }
  }

  static std::unique_ptr<dbconn::Pool> OpenPool(const store::Server& s) {
    auto pool = dbconn::Open(base::Background(), s, "");
    EXPECT_TRUE(pool.has_value()) << pool.error().Message();
    return pool ? std::move(*pool) : nullptr;
  }
  static void Exec(dbconn::Querier& p, const std::string& sql) {
    auto r = p.Exec(base::Background(), sql);
    ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().Message();
  }
  std::string ArchLog() { return pitrfix::ArchLog(*f.r, job_.id); }
  std::string RestoreLog(int64_t id) { return testutil::ReadFile(f.r->RestoreLogPath(id)); }

  RunnerFixture f;
  store::Server root_, second_, source_, target_;
  std::unique_ptr<dbconn::Pool> admin_, admin2_;
  std::unique_ptr<dbconn::Conn> conn_;  // one connection to the source, for sessions that span statements
  std::string db_;
  store::Job job_;
  std::vector<std::string> made_;  // databases the test made on the target, dropped at the end
};

}  // namespace brevane::runner::pitrfix
