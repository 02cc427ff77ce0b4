// The connection layer under failure: transactions that are left by an exception, text binds,
// calls after Close and one Store shared by many threads.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "internal/store/catalogue_fixture_test.h"

namespace brevane::store {
namespace {

using testing::CatalogueTest;

class ConnTest : public CatalogueTest {
 protected:
  // A third connection: the one whose transactions are under test.
  std::unique_ptr<Conn> OpenConn() {
    auto c = Conn::Open(path_);
    EXPECT_TRUE(c.has_value()) << c.error().Message();
    if (!c) return nullptr;
    EXPECT_TRUE((*c)->Exec("PRAGMA busy_timeout = 15000"));
    return std::move(*c);
  }
};

TEST_F(ConnTest, ThrowInsideATransactionRollsBack) {
  auto c = OpenConn();
  ASSERT_NE(c, nullptr);
  EXPECT_THROW(
      {
        (void)c->Transaction([&]() -> base::Status {
          EXPECT_TRUE(c->Exec("INSERT INTO settings(key,value) VALUES('inside','1')"));
          throw std::runtime_error("boom");
        });
      },
      std::runtime_error);
  // The row of the abandoned transaction is gone, and a plain write is committed at once: a second
  // connection sees it.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM settings WHERE key='inside'"), "0");
  ASSERT_TRUE(c->Exec("INSERT INTO settings(key,value) VALUES('plain','2')"));
  EXPECT_EQ(Scalar("SELECT value FROM settings WHERE key='plain'"), "2");
  // And the next transaction starts and commits.
  auto st = c->Transaction([&]() -> base::Status {
    return c->Exec("INSERT INTO settings(key,value) VALUES('next','3')");
  });
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(Scalar("SELECT value FROM settings WHERE key='next'"), "3");
}

TEST_F(ConnTest, FailedBodyAndFailedCommitRollBack) {
  auto c = OpenConn();
  ASSERT_NE(c, nullptr);
  auto failed = c->Transaction([&]() -> base::Status {
    BRV_TRY(c->Exec("INSERT INTO settings(key,value) VALUES('a','1')"));
    return base::Fail(base::ErrorKind::kInvalid, "no");
  });
  EXPECT_FALSE(failed);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM settings WHERE key='a'"), "0");
  // A deferred foreign-key violation fails the COMMIT itself; the transaction must not stay open.
  ASSERT_TRUE(c->Exec("PRAGMA foreign_keys = ON"));
  auto commit = c->Transaction([&]() -> base::Status {
    BRV_TRY(c->Exec("PRAGMA defer_foreign_keys = ON"));
    return c->Exec("INSERT INTO sessions(id,user_id,created_at,last_seen_at,expires_at) VALUES('s',999,1,1,1)");
  });
  EXPECT_FALSE(commit);
  ASSERT_TRUE(c->Exec("INSERT INTO settings(key,value) VALUES('b','2')"));
  EXPECT_EQ(Scalar("SELECT value FROM settings WHERE key='b'"), "2");
}

// A log file whose metadata holds invalid UTF-8 is stored with U+FFFD in its place; it used to
// throw out of the transaction and leave the connection inside it.
TEST_F(ConnTest, InvalidUtf8InLogMetaIsReplacedNotThrown) {
  int64_t server = AddServer("db");
  int64_t job = AddJob("j", server);
  LogFile f;
  f.job_id = job;
  f.job_uuid = "uuid-j";
  f.file_name = "mysql-bin.000001";
  f.path = "p/1";
  f.meta["gtid"] = std::string("0-1-\xff\xfe", 6);
  base::Status st;
  ASSERT_NO_THROW(st = store_->AddLogFile(f));
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(Scalar("SELECT meta FROM binlog_files WHERE id=" + std::to_string(f.id)),
            "{\"gtid\":\"0-1-\xEF\xBF\xBD\xEF\xBF\xBD\"}");
  // The store's connection is not left inside a transaction: its next writes reach the file.
  ASSERT_TRUE(store_->SetKV("after", "x"));
  EXPECT_EQ(Scalar("SELECT value FROM settings WHERE key='after'"), "x");
  LogFile g = f;
  g.path = "p/2";
  ASSERT_TRUE(store_->AddLogFile(g));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM binlog_files"), 2);
}

TEST_F(ConnTest, EmptyViewBindsAsEmptyTextAndBindsAreChecked) {
  auto c = OpenConn();
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(c->Exec("CREATE TABLE t(v TEXT)"));
  {
    auto st = c->Prepare("INSERT INTO t(v) VALUES(?)");
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->Args(std::string_view()).Run());
  }
  EXPECT_EQ(Scalar("SELECT typeof(v) || ':' || length(v) FROM t"), "text:0");
  // A parameter number the statement does not have is an error, not a bind quietly dropped.
  auto st = c->Prepare("UPDATE t SET v=?");
  ASSERT_TRUE(st);
  auto r = st->Args(std::string("a"), std::string("b")).Run();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("out of range"), std::string::npos) << r.error().Message();
  EXPECT_EQ(Scalar("SELECT v FROM t"), "");
}

// Empty views handed to the setters store empty text; they used to bind NULL into NOT NULL columns,
// so the write was dropped and the record kept its old state.
TEST_F(ConnTest, SettersTakeEmptyViews) {
  int64_t server = AddServer("db");
  int64_t storage = AddStorage("disk");
  store::Run run;
  run.uuid = "r1";
  run.method = "mysqldump";
  run.status = RunStatus::kRunning;
  ASSERT_TRUE(store_->CreateRun(run));
  RunLocation loc;
  loc.run_id = run.id;
  loc.storage_id = storage;
  loc.path = "p";
  ASSERT_TRUE(store_->AddLocation(loc));
  Restore rs;
  rs.run_id = run.id;
  rs.target_server_id = server;
  ASSERT_TRUE(store_->CreateRestore(rs));
  const std::string id = std::to_string(run.id);

  EXPECT_TRUE(store_->FinishRestore(rs.id, RestoreStatus::kSuccess, {}));
  EXPECT_EQ(Scalar("SELECT status || '|' || error || '|' || (finished_at IS NOT NULL) FROM restores"),
            "success||1");
  EXPECT_TRUE(store_->SetRunVerify(run.id, VerifyOutcome::kOk, {}));
  EXPECT_EQ(Scalar("SELECT verify_status || '|' || verify_msg || '|' || (verified_at IS NOT NULL) FROM runs"),
            "ok||1");
  EXPECT_TRUE(store_->SetRunDrill(run.id, "passed", {}));
  EXPECT_EQ(Scalar("SELECT drill_status || '|' || drill_msg FROM runs"), "passed|");
  EXPECT_TRUE(store_->SetRunDrill(run.id, {}, {}));
  EXPECT_EQ(Scalar("SELECT drill_status || '|' || (drilled_at IS NOT NULL) FROM runs"), "|1");
  EXPECT_TRUE(store_->FailUploadingLocations(run.id, {}));
  EXPECT_EQ(Scalar("SELECT status || '|' || error FROM run_locations"), "failed|");
  Sql("UPDATE runs SET error='kept' WHERE id=" + id);
  EXPECT_TRUE(store_->SetRunStatus(run.id, RunStatus::kFailed, {}));
  EXPECT_EQ(Scalar("SELECT status || '|' || error FROM runs"), "failed|kept");
  EXPECT_TRUE(store_->SetRestoreStatus(rs.id, RestoreStatus::kFailed));
  EXPECT_EQ(Scalar("SELECT status FROM restores"), "failed");
}

// A setter whose statement fails says so.
TEST_F(ConnTest, SettersReportTheirErrors) {
  Sql("CREATE TRIGGER refuse BEFORE UPDATE ON restores BEGIN SELECT RAISE(ABORT, 'refused'); END");
  Restore rs;
  ASSERT_TRUE(store_->CreateRestore(rs));
  auto st = store_->FinishRestore(rs.id, RestoreStatus::kFailed, "x");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "refused");
}

}  // namespace
}  // namespace brevane::store
