// The connection layer under failure: transactions that are left by an exception, text binds,
// calls after Close and one Store shared by many threads.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "internal/store/catalogue_fixture_test.h"

namespace brevane::store {
namespace {

using testing::CatalogueFileTest;

class ConnTest : public CatalogueFileTest {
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

// A call's outcome for the checks below: empty when it succeeded, else its error.
std::optional<base::Error> ErrorOf(const base::Status& st) {
  if (st) return std::nullopt;
  return st.error();
}
template <class T>
std::optional<base::Error> ErrorOf(const base::Result<T>& r) {
  if (r) return std::nullopt;
  return r.error();
}

TEST_F(ConnTest, CallsAfterCloseAnswerDatabaseIsClosed) {
  int64_t server = AddServer("db");
  int64_t job = AddJob("j", server);
  ASSERT_TRUE(store_->Close());
  ASSERT_TRUE(store_->Close());  // a second Close is no error

  Job jb;
  jb.uuid = "u";
  jb.name = "n";
  jb.server_id = server;
  store::Run run;
  run.uuid = "r";
  LogFile lf;
  lf.job_uuid = "uuid-j";
  lf.file_name = "f";
  lf.path = "p";
  const std::vector<std::pair<std::string, std::function<std::optional<base::Error>()>>> calls = {
      {"GetJob", [&] { return ErrorOf(store_->GetJob(job)); }},
      {"ListJobs", [&] { return ErrorOf(store_->ListJobs()); }},
      {"CreateJob", [&] { return ErrorOf(store_->CreateJob(jb)); }},
      {"CreateRun", [&] { return ErrorOf(store_->CreateRun(run)); }},
      {"ListRuns", [&] { return ErrorOf(store_->ListRuns({})); }},
      {"SetRunStatus", [&] { return ErrorOf(store_->SetRunStatus(1, RunStatus::kFailed, "x")); }},
      {"FinishRestore", [&] { return ErrorOf(store_->FinishRestore(1, RestoreStatus::kFailed, "x")); }},
      {"AddLogFile", [&] { return ErrorOf(store_->AddLogFile(lf)); }},
      {"SetKV", [&] { return ErrorOf(store_->SetKV("k", "v")); }},
      {"Snapshot", [&] { return ErrorOf(store_->Snapshot((dir_ / "copy.db").string())); }},
      {"CheckMasterKey", [&] { return ErrorOf(store_->CheckMasterKey()); }},
      {"ListAudit", [&] { return ErrorOf(store_->ListAudit(10, 0, "")); }},
      {"ListUsers", [&] { return ErrorOf(store_->ListUsers()); }},
      {"ListServers", [&] { return ErrorOf(store_->ListServers()); }},
      {"ListChannels", [&] { return ErrorOf(store_->ListChannels()); }},
      {"ListStorages", [&] { return ErrorOf(store_->ListStorages()); }},
      {"ListDrills", [&] { return ErrorOf(store_->ListDrills(0)); }},
      {"StorageUsage", [&] { return ErrorOf(store_->StorageUsage()); }},
  };
  for (const auto& [name, call] : calls) {
    auto err = call();
    ASSERT_TRUE(err.has_value()) << name;
    EXPECT_TRUE(base::Is(*err, ErrClosed())) << name << ": " << err->Message();
    EXPECT_EQ(err->Message(), "database is closed") << name;
    EXPECT_EQ(err->kind(), base::ErrorKind::kUnavailable) << name;
  }
  // Calls that answer no error read as their documented fallback.
  EXPECT_FALSE(store_->GetKV("k").found);
  EXPECT_FALSE(store_->LastRun(job).has_value());
  EXPECT_FALSE(store_->LocationExists(1, 1));
  store_->Audit(std::nullopt, "u", "a", "t", "d", "ip");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_log"), 0);
}

// One Store used by many threads at once: transactions, paged reads and setters interleave, and a
// Close lands in the middle. Every call either succeeds or answers "database is closed"; nothing
// crashes or uses a freed connection (run under the address sanitizer too).
TEST_F(ConnTest, ManyThreadsWithCloseRacing) {
  int64_t server = AddServer("db");
  int64_t storage = AddStorage("disk");
  int64_t job = AddJob("j", server);
  for (int i = 0; i < 20; ++i) AddRun(1000 + i, "success");
  Restore rs;
  ASSERT_TRUE(store_->CreateRestore(rs));

  constexpr int kThreads = 8;
  constexpr int kOps = 120;
  std::atomic<int> done{0};
  std::atomic<bool> closed{false};
  std::mutex mu;
  std::vector<std::string> bad;
  auto note = [&](const std::string& what, const std::optional<base::Error>& err, bool after_close) {
    if (!err) {
      if (after_close) {
        std::lock_guard<std::mutex> g(mu);
        bad.push_back(what + ": succeeded after Close returned");
      }
      return;
    }
    if (!base::Is(*err, ErrClosed())) {
      std::lock_guard<std::mutex> g(mu);
      bad.push_back(what + ": " + err->Message());
    }
  };
  auto worker = [&](int t) {
    for (int i = 0; i < kOps; ++i) {
      const bool after = closed.load();
      const std::string tag = std::to_string(t) + "-" + std::to_string(i);
      switch ((t + i) % 5) {
        case 0: {
          Job jb;
          jb.uuid = "u-" + tag;
          jb.name = "job-" + tag;
          jb.server_id = server;
          jb.targets = {JobTarget{storage, "", "", std::nullopt}};
          note("CreateJob", ErrorOf(store_->CreateJob(jb)), after);
          break;
        }
        case 1: {
          RunFilter f;
          f.limit = 5;
          f.offset = i % 10;
          note("ListRuns", ErrorOf(store_->ListRuns(f)), after);
          break;
        }
        case 2: {
          store::Run run;
          run.uuid = "run-" + tag;
          run.method = "mysqldump";
          run.job_id = job;
          auto st = store_->CreateRun(run);
          note("CreateRun", ErrorOf(st), after);
          if (st) note("SetRunVerify", ErrorOf(store_->SetRunVerify(run.id, VerifyOutcome::kOk, {})), after);
          break;
        }
        case 3: {
          LogFile lf;
          lf.job_id = job;
          lf.job_uuid = "uuid-j";
          lf.file_name = "bin." + tag;
          lf.path = "p/" + tag;
          LogLocation loc;
          loc.storage_id = storage;
          loc.status = "ok";
          lf.locations = {loc};
          note("AddLogFile", ErrorOf(store_->AddLogFile(lf)), after);
          break;
        }
        default:
          note("FinishRestore", ErrorOf(store_->FinishRestore(rs.id, RestoreStatus::kSuccess, {})), after);
          note("GetRestore", ErrorOf(store_->GetRestore(rs.id)), after);
          (void)store_->LastRun(job);
          break;
      }
      done.fetch_add(1);
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(worker, t);
  std::thread closer([&] {
    while (done.load() < kThreads * kOps / 3) std::this_thread::yield();
    EXPECT_TRUE(store_->Close());
    closed.store(true);
  });
  for (auto& th : threads) th.join();
  closer.join();
  for (const auto& b : bad) ADD_FAILURE() << b;
  // Whatever was committed before Close is in the file, and nothing holds it: another connection
  // writes at once.
  EXPECT_GT(Count("SELECT COUNT(*) FROM jobs"), 1);
  Sql("INSERT INTO settings(key,value) VALUES('after','1')");
  EXPECT_TRUE(base::Is(store_->GetRestore(rs.id).error(), ErrClosed()));
}

}  // namespace
}  // namespace brevane::store
