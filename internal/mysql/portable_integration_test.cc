// Portable rewrites of real mariadb-dump output, loaded into the second harness server with the
// real client.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/io.h"
#include "internal/dbconn/mysql.h"
#include "internal/dbconn/mysql_testenv.h"
#include "internal/mysql/optfile.h"
#include "internal/mysql/portable.h"
#include "internal/mysql/testtools_test.h"
#include "tests/testutil.h"

namespace brevane::mysql {
namespace {

namespace testenv = dbconn::testenv;
using dbconn::QuoteName;
using ::testing::HasSubstr;
using testtools::Lines;
using testtools::RunTool;
using testtools::Sql;
using testtools::Value;

// Replaces every occurrence of from in s.
std::string ReplaceAll(std::string s, const std::string& from, const std::string& to) {
  // Searching on from at + to.size() steps over the text just put in, so a replacement that
  // contains the searched text is not replaced again. The searched text must not be empty: it
  // would match at every position and the loop would not end.
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

// Each test builds db_ on the primary server, dumps it and loads the dump into copy_ on the second
// one. ghost_ is the account named in the DEFINER clauses; it is created on the primary only, so
// the second server cannot resolve it.
class PortableLoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    primary_ = testenv::Root(testenv::Instance::kPrimary);
    second_ = testenv::Root(testenv::Instance::kSecond);
    BRV_REQUIRE_MARIADB(primary_);
    BRV_REQUIRE_MARIADB(second_);
    db_ = testenv::Unique("port");
    copy_ = db_ + "_copy";
    ghost_ = testenv::Unique("ghost");
    drop_ = std::make_unique<testtools::DropLater>(std::vector<std::string>{db_, copy_});
  }
  void TearDown() override {
    // GoogleTest runs TearDown even when SetUp ended early, and then primary_ may have no name and
    // there is nothing to connect to. The outcome of the drop is ignored, as cleanup must not
    // decide a test.
    if (!primary_.name.empty()) {
      auto pool = dbconn::Open(testtools::Ctx(), primary_, "");
      if (pool) (void)(*pool)->Exec(testtools::Ctx(), "DROP USER IF EXISTS ?@'%'", {ghost_});
    }
  }

  std::string Dump(const store::Server& s, const std::string& db) {
    // The tools accept --defaults-extra-file only as their first argument. Routines are not dumped
    // unless asked for. The database is given without --databases, so the dump holds no CREATE
    // DATABASE or USE and Load can choose where it goes.
    auto cnf = WriteCnf(dir_.str(), s, {"client"}, {}, true, true);
    EXPECT_TRUE(cnf.has_value());
    auto r = RunTool(
        "mariadb-dump",
        {"--defaults-extra-file=" + cnf->path, "--single-transaction", "--routines", "--triggers", db},
        cnf->env);
    EXPECT_TRUE(r.status.has_value()) << r.err;
    return r.out;
  }

  // Loads SQL through the rewriting reader into a database of the second server with the client.
  testtools::ToolRun Load(const store::Server& target, const std::string& db, const std::string& sql,
                          const PortableOpts& o) {
    auto cnf = WriteCnf(dir_.str(), target, {"client"}, {}, true, true);
    EXPECT_TRUE(cnf.has_value());
    auto reader = PortableSQL(base::StringReader(sql), o);
    // The database argument makes unqualified names land in db, while the reader supplies the
    // client's input. The result goes back unchecked because some callers expect the load to fail.
    return RunTool("mariadb", {"--defaults-extra-file=" + cnf->path, db}, cnf->env, reader.get());
  }

  store::Server primary_, second_;
  std::string db_, copy_, ghost_;
  std::unique_ptr<testtools::DropLater> drop_;
  testutil::TempDir dir_;
};

TEST_F(PortableLoadTest, RewrittenDumpLoadsUnderAnotherNameOnAnotherServer) {
  const std::string d = QuoteName(db_);
  const std::string ghost = dbconn::QuoteString(ghost_) + "@'%'";
  // The table gets 3000 generated rows and three special ones, 3003 in all. They go in before the
  // trigger exists, so audit is still empty when dumped. The view keeps totals above 8000: 2667 *
  // 3 = 8001 is the first, which leaves 334 rows, 2667 to 3000.
  Sql(primary_,
      {
          "CREATE USER " + ghost,
          "GRANT ALL ON " + d + ".* TO " + ghost,
          "CREATE DATABASE " + d + " CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci",
          "CREATE TABLE " + d +
              ".orders (id INT PRIMARY KEY, note VARCHAR(60) COLLATE utf8mb4_unicode_ci, "
              "total INT) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci",
          "CREATE TABLE " + d + ".audit (id INT AUTO_INCREMENT PRIMARY KEY, order_id INT)",
          "INSERT INTO " + d + ".orders SELECT seq, CONCAT('n', seq), seq * 3 FROM " + d + ".seq_1_to_3000",
          // Values that look like what the rewrites change stay as they are.
          "INSERT INTO " + d +
              ".orders VALUES (5000, 'DEFINER=`x`@`y` ', 1), "
              "(5001, 'utf8mb4_0900_ai_ci', 2), (5002, '" +
              db_ + ".orders', 3)",
          "CREATE DEFINER=" + ghost + " VIEW " + d + ".big AS SELECT o.id, o.total FROM " + d +
              ".orders o WHERE o.total > 8000",
          "CREATE DEFINER=" + ghost + " TRIGGER " + d + ".orders_ai AFTER INSERT ON " + d +
              ".orders FOR EACH ROW INSERT INTO " + d + ".audit (order_id) VALUES (NEW.id)",
          "CREATE DEFINER=" + ghost + " PROCEDURE " + d +
              ".touch(IN x INT) SQL SECURITY DEFINER "
              "UPDATE " +
              d + ".orders SET total = total + 1 WHERE id = x",
      });
  std::string dump = Dump(primary_, db_);
  // Without this check the test could pass on a dump that has no DEFINER clause to strip.
  ASSERT_THAT(dump, HasSubstr("DEFINER=`" + ghost_ + "`@`%`"));
  // As if it came from a MySQL 8.0 server with its own GTID history.
  dump = ReplaceAll(dump, "utf8mb4_unicode_ci", "utf8mb4_0900_ai_ci");
  // The statement runs over two lines, so dropping it has to go on to the line that ends in a
  // semicolon; removing just the first would leave a broken statement at the top of the dump.
  dump =
      "SET @@GLOBAL.GTID_PURGED=/*!80000 '+'*/ '3e11fa47-71ca-11e1-9e33-c80aa9429562:1-5,\n"
      "3e11fa47-71ca-11e1-9e33-c80aa9429563:1-9';\n" +
      dump;

  Sql(second_, {"CREATE DATABASE " + QuoteName(copy_)});
  // Unchanged, the dump does not load there.
  auto raw = Load(second_, copy_, dump, PortableOpts{});
  // The client stops at its first error, so this shows that the dump needs rewriting, not which of
  // the rewrites it needs.
  EXPECT_FALSE(raw.status.has_value());
  // The failed load may have created some objects already, so the next one starts from an empty
  // database.
  Sql(second_, {"DROP DATABASE " + QuoteName(copy_), "CREATE DATABASE " + QuoteName(copy_)});

  PortableOpts o;
  o.strip_definer = true;
  o.convert_collations = true;
  o.skip_gtid_purged = true;
  o.rename_from = db_;
  o.rename_to = copy_;
  auto r = Load(second_, copy_, dump, o);
  ASSERT_TRUE(r.status.has_value()) << r.err;

  const std::string c = QuoteName(copy_);
  EXPECT_EQ(Value(second_, "SELECT COUNT(*) FROM " + c + ".orders"), "3003");
  EXPECT_EQ(Value(second_, "SELECT SUM(total) FROM " + c + ".orders"),
            Value(primary_, "SELECT SUM(total) FROM " + d + ".orders"));
  // The three special rows travel in insert lines, which pass untouched: the literal keeps its
  // DEFINER text, trailing blank included, and the other two keep the collation name and the old
  // database name.
  EXPECT_EQ(Value(second_, "SELECT note FROM " + c + ".orders WHERE id = 5000"), "DEFINER=`x`@`y` ");
  EXPECT_EQ(Value(second_, "SELECT note FROM " + c + ".orders WHERE id = 5001"), "utf8mb4_0900_ai_ci");
  EXPECT_EQ(Value(second_, "SELECT note FROM " + c + ".orders WHERE id = 5002"), db_ + ".orders");
  // The dump now says utf8mb4_0900_ai_ci, which maps to utf8mb4_unicode_ci, the collation the
  // table was created with.
  EXPECT_EQ(Value(second_,
                  "SELECT TABLE_COLLATION FROM information_schema.TABLES WHERE TABLE_SCHEMA = ? AND "
                  "TABLE_NAME = 'orders'",
                  {copy_}),
            "utf8mb4_unicode_ci");
  // The objects belong to the loading account and point at the new name.
  const std::string me = second_.username + "@%";
  // A CREATE without a DEFINER clause makes the account that runs it the definer, and
  // information_schema shows that as user@host without quotes.
  EXPECT_EQ(Value(second_, "SELECT DEFINER FROM information_schema.VIEWS WHERE TABLE_SCHEMA = ?", {copy_}),
            me);
  EXPECT_EQ(
      Value(second_, "SELECT DEFINER FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA = ?", {copy_}),
      me);
  EXPECT_EQ(
      Value(second_, "SELECT DEFINER FROM information_schema.ROUTINES WHERE ROUTINE_SCHEMA = ?", {copy_}),
      me);
  EXPECT_THAT(
      Value(second_, "SELECT VIEW_DEFINITION FROM information_schema.VIEWS WHERE TABLE_SCHEMA = ?", {copy_}),
      HasSubstr("`" + copy_ + "`"));
  // The view runs with its definer's rights, so counting its rows also proves that the definer
  // exists on this server.
  EXPECT_EQ(Value(second_, "SELECT COUNT(*) FROM " + c + ".big"),
            Value(primary_, "SELECT COUNT(*) FROM " + d + ".big"));
  // The insert sets total to 1 and fires the trigger once; the procedure then raises total to 2.
  // Its UPDATE does not fire an insert trigger, so audit holds one row for 9000.
  Sql(second_, {"INSERT INTO " + c + ".orders VALUES (9000, 'new', 1)", "CALL " + c + ".touch(9000)"});
  EXPECT_EQ(Value(second_, "SELECT total FROM " + c + ".orders WHERE id = 9000"), "2");
  EXPECT_EQ(Value(second_, "SELECT COUNT(*) FROM " + c + ".audit WHERE order_id = 9000"), "1");
}

// Creating an object for another account takes a privilege beyond the rights on the database, so a
// plain loader can load the dump only once the clauses are gone.
TEST_F(PortableLoadTest, StrippedDefinersLoadWithoutSuperPrivilege) {
  const std::string d = QuoteName(db_);
  const std::string ghost = dbconn::QuoteString(ghost_) + "@'%'";
  Sql(primary_, {
                    "CREATE USER " + ghost,
                    "CREATE DATABASE " + d,
                    "CREATE TABLE " + d + ".t (id INT PRIMARY KEY)",
                    "INSERT INTO " + d + ".t VALUES (1), (2), (3)",
                    "CREATE DEFINER=" + ghost + " VIEW " + d + ".tv AS SELECT id FROM " + d + ".t",
                    "CREATE DEFINER=" + ghost + " PROCEDURE " + d + ".tp() SELECT COUNT(*) FROM " + d + ".t",
                });
  std::string dump = Dump(primary_, db_);

  // A loader that may do anything in its database but act as no one else.
  std::string loader = testenv::Unique("loader");
  // In an option file a # starts a comment, so this password reaches the client whole only if
  // WriteCnf quotes it.
  Sql(second_, {"CREATE USER " + dbconn::QuoteString(loader) + "@'%' IDENTIFIED BY 'l p#1'",
                "GRANT ALL ON " + QuoteName(copy_) + ".* TO " + dbconn::QuoteString(loader) + "@'%'",
                "CREATE DATABASE " + QuoteName(copy_)});
  store::Server as_loader = second_;
  as_loader.username = loader;
  as_loader.password = "l p#1";
  PortableOpts rename;
  // Both loads rename, since the loader has no rights on the old database. That leaves
  // strip_definer as the one difference between the refused and the accepted load.
  rename.rename_from = db_;
  rename.rename_to = copy_;
  auto refused = Load(as_loader, copy_, dump, rename);
  EXPECT_FALSE(refused.status.has_value());
  // The message ties the failure to privileges rather than to a syntax error or a lost connection.
  EXPECT_THAT(refused.err, HasSubstr("denied"));

  // Dropping the database does not revoke the loader's grant on it, so the grant also covers the
  // new one.
  Sql(second_, {"DROP DATABASE " + QuoteName(copy_), "CREATE DATABASE " + QuoteName(copy_)});
  PortableOpts o = rename;
  o.strip_definer = true;
  auto r = Load(as_loader, copy_, dump, o);
  EXPECT_TRUE(r.status.has_value()) << r.err;
  EXPECT_EQ(Value(second_, "SELECT COUNT(*) FROM " + QuoteName(copy_) + ".tv"), "3");
  EXPECT_EQ(
      Value(second_, "SELECT DEFINER FROM information_schema.ROUTINES WHERE ROUTINE_SCHEMA = ?", {copy_}),
      loader + "@%");
  // The account goes last, because the view and the procedure it now defines run with its rights.
  Sql(second_, {"DROP USER " + dbconn::QuoteString(loader) + "@'%'"});
}

}  // namespace
}  // namespace brevane::mysql
