// Replays of real binary logs of the harness's primary MariaDB server into its second server.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/base/quote.h"
#include "internal/binlog/binlog.h"
#include "internal/mysql/replay.h"
#include "internal/mysql/restore_fixture_test.h"

namespace brevane::mysql {
namespace {

namespace fs = std::filesystem;
using testing_mysql::MariaDBTest;
using testing_mysql::Unique;

class ReplayTest : public MariaDBTest {
 protected:
  // Runs statements on the primary in one session and returns the replay steps that cover them:
  // the binary logs from just before the first statement to the rotation after the last, copied
  // out of the server's folder while no other test can rotate or purge them.
  std::vector<BinlogStep> Record(const std::vector<std::string>& statements) {
    std::vector<BinlogStep> steps;
    fs::path dir = fs::path(testutil::RequireEnv("BRV_MARIADB_BINLOG")).parent_path();
    testutil::HarnessTurn turn("binlog-rotation");
    auto pool = dbconn::Open(base::Background(), primary_, "");
    EXPECT_TRUE(pool) << pool.error().Message();
    if (!pool) return steps;
    auto conn = (*pool)->Acquire(base::Background());
    EXPECT_TRUE(conn);
    if (!conn) return steps;
    struct Where {
      std::string file;
      int64_t pos = 0;
    };
    auto status = [&] {
      auto r = (*conn)->Query(base::Background(), "SHOW MASTER STATUS");
      EXPECT_TRUE(r && !r->rows.empty());
      return Where{*r->rows[0][0], std::stoll(*r->rows[0][1])};
    };
    Where start = status();
    for (const auto& s : statements) {
      auto r = (*conn)->Exec(base::Background(), s);
      EXPECT_TRUE(r) << s << ": " << r.error().Message();
    }
    EXPECT_TRUE((*conn)->Exec(base::Background(), "FLUSH BINARY LOGS"));
    Where end = status();
    auto first = binlog::SplitName(start.file), last = binlog::SplitName(end.file);
    EXPECT_TRUE(first && last);
    if (!first || !last) return steps;
    for (int64_t n = first->seq; n < last->seq; n++) {
      std::string name = fmt::format("{}.{:06d}", first->base, n);
      fs::copy_file(dir / name, files_ / name);
      steps.push_back(BinlogStep{.file = (files_ / name).string(), .start_pos = n == first->seq ? start.pos : 0});
    }
    return steps;
  }

  // Rows and a checksum over them, to compare a table on two servers.
  static std::string Digest(const store::Server& s, const std::string& db) {
    return Value(s, fmt::format("SELECT CONCAT(COUNT(*), '/', COALESCE(SUM(CRC32(CONCAT(id, ':', v))), 0)) FROM {}.t",
                                dbconn::QuoteName(db)));
  }

  // A workload on database db: created, filled, changed in transactions and in a second file.
  std::vector<std::string> Workload(const std::string& db) {
    std::string q = dbconn::QuoteName(db);
    std::vector<std::string> s = {"CREATE DATABASE " + q, "USE " + q,
                                  "CREATE TABLE t (id INT PRIMARY KEY, v VARCHAR(200)) ENGINE=InnoDB"};
    for (int i = 0; i < 40; i++) s.push_back(fmt::format("INSERT INTO t VALUES ({}, REPEAT('{}', {}))", i, char('a' + i % 26), 1 + i * 4));
    s.push_back("START TRANSACTION");
    s.push_back("UPDATE t SET v = CONCAT(v, '-u') WHERE id % 3 = 0");
    s.push_back("DELETE FROM t WHERE id > 35");
    s.push_back("COMMIT");
    s.push_back("FLUSH BINARY LOGS");
    s.push_back("INSERT INTO t SELECT id + 100, CONCAT('copy ', v) FROM t WHERE id < 10");
    s.push_back("ALTER TABLE t ADD INDEX (v)");
    return s;
  }

  engine::Env Env() { return MakeEnv(work_.str()); }

  testutil::TempDir files_, work_;
};

TEST_F(ReplayTest, OneDatabaseWithItsRows) {
  std::string a = Unique("brv_replay");
  Cleanup(primary_, a);
  Cleanup(second_, a);
  auto steps = Record(Workload(a));
  ASSERT_GE(steps.size(), 2u);
  for (auto& s : steps) s.database = a;
  std::vector<size_t> done;
  auto st = ApplyBinlogs(Env(), second_, steps,
                         ReplayOptions{.tool = "mariadb-binlog", .flavor = "mariadb", .no_binlog = true,
                                       .on_step = [&](size_t i) { done.push_back(i); }});
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(Digest(second_, a), Digest(primary_, a));
  EXPECT_EQ(Rows(second_, a, "t"), "46");
  std::vector<size_t> want(steps.size());
  for (size_t i = 0; i < want.size(); i++) want[i] = i;
  EXPECT_EQ(done, want);
  EXPECT_TRUE(Logged("$ ")) << LogText();
}

TEST_F(ReplayTest, RenamedRowLogs) {
  std::string a = Unique("brv_replay_src");
  std::string b = Unique("brv_replay_dst");
  Cleanup(primary_, a);
  Cleanup(second_, a);
  Cleanup(second_, b);
  auto work = Workload(a);
  work.push_back("CREATE DATABASE " + dbconn::QuoteName(Unique("brv_replay_other")));
  std::string other = work.back().substr(std::string("CREATE DATABASE ").size());
  work.push_back("DROP DATABASE " + other);
  auto steps = Record(work);
  ASSERT_GE(steps.size(), 2u);
  for (auto& s : steps) {
    s.database = a;
    s.target_db = b;
  }
  auto st = ApplyBinlogs(Env(), second_, steps,
                         ReplayOptions{.tool = "mariadb-binlog", .flavor = "mariadb", .skip_gtids = true});
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(Digest(second_, b), Digest(primary_, a));
  EXPECT_FALSE(DatabaseExists(second_, a));
  // The original name is untouched on the primary and its rows are the same.
  EXPECT_EQ(Rows(primary_, a, "t"), "46");
}

TEST_F(ReplayTest, StatementLogsRefusedForOneDatabase) {
  std::string a = Unique("brv_replay_stmt");
  std::string b = Unique("brv_replay_stmt_dst");
  Cleanup(primary_, a);
  Cleanup(second_, a);
  Cleanup(second_, b);
  std::string q = dbconn::QuoteName(a);
  auto steps = Record({"CREATE DATABASE " + q, "USE " + q, "CREATE TABLE t (id INT PRIMARY KEY, v TEXT)",
                       "INSERT INTO t VALUES (1, 'row')", "SET SESSION binlog_format = 'STATEMENT'",
                       "INSERT INTO t VALUES (2, 'statement')", "SET SESSION binlog_format = 'ROW'"});
  ASSERT_FALSE(steps.empty());
  for (std::string target : {b, std::string()}) {
    auto each = steps;
    for (auto& s : each) {
      s.database = a;
      s.target_db = target;
    }
    auto st = ApplyBinlogs(Env(), second_, each, ReplayOptions{.tool = "mariadb-binlog", .flavor = "mariadb"});
    ASSERT_FALSE(st);
    const std::string msg = st.error().Message();
    EXPECT_NE(msg.find("cannot replay database " + base::Quote(a)), std::string::npos) << msg;
    EXPECT_NE(msg.find("INSERT INTO t VALUES (2, 'statement')"), std::string::npos) << msg;
    EXPECT_NE(msg.find("only row-format logs"), std::string::npos) << msg;
    EXPECT_TRUE(base::Is(st.error(), base::ErrorKind::kInvalid));
  }
  // Refused before anything reached the target.
  EXPECT_FALSE(DatabaseExists(second_, a));
  EXPECT_FALSE(DatabaseExists(second_, b));
  EXPECT_FALSE(Logged("[mariadb-binlog]")) << LogText();
}

// DDL that names the database in front of a table, in row-format logs: replayed under the same
// name it is applied when the database is its default one; renamed, or with another default
// database, the replay is refused.
TEST_F(ReplayTest, QualifiedDDL) {
  std::string a = Unique("brv_replay_qual");
  std::string b = Unique("brv_replay_qual_dst");
  Cleanup(primary_, a);
  Cleanup(second_, a);
  Cleanup(second_, b);
  std::string q = dbconn::QuoteName(a);
  auto own_default = Record({"CREATE DATABASE " + q, "USE " + q, "CREATE TABLE t (id INT PRIMARY KEY)",
                             "ALTER TABLE " + q + ".t ADD c INT", "INSERT INTO t VALUES (1, 2)"});
  ASSERT_FALSE(own_default.empty());
  auto renamed = own_default;
  for (auto& s : renamed) {
    s.database = a;
    s.target_db = b;
  }
  auto st = ApplyBinlogs(Env(), second_, renamed, ReplayOptions{.tool = "mariadb-binlog", .flavor = "mariadb"});
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("ALTER TABLE " + q + ".t ADD c INT"), std::string::npos) << st.error().Message();
  EXPECT_NE(st.error().Message().find("under the name " + base::Quote(b)), std::string::npos) << st.error().Message();
  EXPECT_FALSE(DatabaseExists(second_, b));
  for (auto& s : own_default) s.database = a;
  st = ApplyBinlogs(Env(), second_, own_default, ReplayOptions{.tool = "mariadb-binlog", .flavor = "mariadb"});
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(Value(second_, "SELECT c FROM " + q + ".t WHERE id = 1"), "2");

  // From a session whose default database is another one the utility would drop the statement.
  std::string other = Unique("brv_replay_qual_other");
  Cleanup(primary_, other);
  auto foreign = Record({"CREATE DATABASE " + dbconn::QuoteName(other), "USE " + dbconn::QuoteName(other),
                         "CREATE TABLE " + q + ".t2 (id INT PRIMARY KEY)"});
  ASSERT_FALSE(foreign.empty());
  for (auto& s : foreign) s.database = a;
  st = ApplyBinlogs(Env(), second_, foreign, ReplayOptions{.tool = "mariadb-binlog", .flavor = "mariadb"});
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("CREATE TABLE " + q + ".t2"), std::string::npos) << st.error().Message();
  EXPECT_NE(st.error().Message().find("would be lost"), std::string::npos) << st.error().Message();
}

TEST_F(ReplayTest, FailuresNameTheStepOrTheClient) {
  // A step whose file is not there: the utility's error with the file's name; the client still
  // received the end of its input and was waited for.
  auto st = ApplyBinlogs(Env(), second_, {BinlogStep{.file = (files_ / "missing-bin.000001").string()}},
                         ReplayOptions{.tool = "mariadb-binlog", .flavor = "mariadb"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message().rfind("mariadb-binlog missing-bin.000001: exit status 1", 0), 0u)
      << st.error().Message();
  // The client fails on a statement: its error comes first, with its last lines.
  std::string a = Unique("brv_replay_twice");
  Cleanup(primary_, a);
  Cleanup(second_, a);
  auto steps = Record(Workload(a));
  ASSERT_FALSE(steps.empty());
  for (auto& s : steps) s.database = a;
  ASSERT_TRUE(ApplyBinlogs(Env(), second_, steps, ReplayOptions{.tool = "mariadb-binlog", .flavor = "mariadb"}));
  st = ApplyBinlogs(Env(), second_, steps, ReplayOptions{.tool = "mariadb-binlog", .flavor = "mariadb"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message().rfind("mariadb: exit status 1: ", 0), 0u) << st.error().Message();
  EXPECT_NE(st.error().Message().find("ERROR 1007"), std::string::npos) << st.error().Message();
  // A tool that is not there.
  st = ApplyBinlogs(Env(), second_, steps, ReplayOptions{.tool = "no-such-binlog-tool", .flavor = "mariadb"});
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), engine::ErrMissingTool())) << st.error().Message();
}

}  // namespace
}  // namespace brevane::mysql
