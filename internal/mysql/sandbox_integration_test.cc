// The drill sandbox against the MariaDB servers of the test harness: a backup restored under
// temporary names on the server with lower_case_table_names=1, checked, asserted on and dropped.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/mysql/restore.h"
#include "internal/mysql/restore_fixture_test.h"

namespace brevane::mysql {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;
using testing_mysql::MariaDBTest;
using testing_mysql::Unique;

class MySQLSandboxTest : public MariaDBTest {};

TEST_F(MySQLSandboxTest, DrillCopiesAreRestoredUnderTempNamesCheckedAndDropped) {
  const std::string db = Unique("sb_Shop");
  Cleanup(primary_, db);
  Sql(primary_, {"CREATE DATABASE " + dbconn::QuoteName(db),
                 "CREATE TABLE " + dbconn::QuoteName(db) + ".Orders (id INT PRIMARY KEY, total INT)",
                 "CREATE TABLE " + dbconn::QuoteName(db) + ".`odd``name` (a INT)",
                 "CREATE VIEW " + dbconn::QuoteName(db) + ".v_orders AS SELECT id FROM " +
                     dbconn::QuoteName(db) + ".Orders",
                 "INSERT INTO " + dbconn::QuoteName(db) + ".Orders VALUES (1, 10), (2, 20), (3, NULL)",
                 "INSERT INTO " + dbconn::QuoteName(db) + ".`odd``name` VALUES (7), (8)"});
  Backup b;
  ASSERT_NO_FATAL_FAILURE(MakeBackup(b, {db}, BackupOptions()));

  // The drill's copy on the sandbox server.
  const std::string copy = MySQLTempName(db, "__drill_42");
  Cleanup(lower_, copy);
  engine::RestoreSpec spec = SpecFor(b, lower_);
  spec.rename = {{db, copy}};
  spec.drop_existing = true;
  auto st = Restore(b, spec);
  ASSERT_TRUE(st) << st.error().Message() << "\n" << LogText();

  auto check = MySQLOpenCheck(base::Background(), lower_);
  ASSERT_TRUE(check) << check.error().Message();
  engine::CheckConn& c = **check;
  // The server folds names: the copy's database and tables are found under their folded names.
  EXPECT_EQ(c.Fold("Orders"), "orders");
  const std::string folded = c.Fold(copy);
  auto tables = c.Tables(base::Background(), folded);
  ASSERT_TRUE(tables) << tables.error().Message();
  EXPECT_THAT(*tables, UnorderedElementsAre("orders", "odd`name"));
  auto objects = c.Objects(base::Background(), folded);
  ASSERT_TRUE(objects) << objects.error().Message();
  EXPECT_EQ(*objects, 3);
  auto orders = c.Count(base::Background(), folded, "orders");
  ASSERT_TRUE(orders) << orders.error().Message();
  EXPECT_EQ(*orders, 3);
  auto odd = c.Count(base::Background(), folded, "odd`name");
  ASSERT_TRUE(odd) << odd.error().Message();
  EXPECT_EQ(*odd, 2);
  auto missing = c.Count(base::Background(), folded, "nope");
  ASSERT_FALSE(missing);
  auto estimate = c.Estimate(base::Background(), folded);
  ASSERT_FALSE(estimate);
  EXPECT_EQ(estimate.error().Message(), "row estimates are not available for this server");
  ASSERT_TRUE(c.Close());

  // Assertions run in the copy.
  struct Case {
    std::string query;
    std::optional<std::string> want;
    std::string error;
  } cases[] = {
      {"SELECT SUM(total) FROM Orders", "30", ""},
      {"SELECT total FROM orders WHERE id = 3", std::nullopt, ""},
      {"SELECT id FROM orders WHERE id > 100", std::nullopt, "no-rows"},
      {"DO 1", std::nullopt, "the query returned no column"},
      {"SELECT id, total FROM orders ORDER BY id", "1", ""},
      // Writes and schema changes are refused: the assertion's account may only read (the
      // read-only session behind it is shown with an account that may write below).
      {"DELETE FROM orders", std::nullopt, "DELETE command denied"},
      {"DROP TABLE orders", std::nullopt, "READ ONLY"},
      {"SELECT nonsense FROM orders", std::nullopt, "Unknown column"},
  };
  for (const Case& k : cases) {
    auto got = MySQLAssert(base::Background(), lower_, copy, k.query);
    if (k.error.empty()) {
      ASSERT_TRUE(got) << k.query << ": " << got.error().Message();
      EXPECT_EQ(*got, k.want) << k.query;
    } else if (k.error == "no-rows") {
      ASSERT_FALSE(got) << k.query;
      EXPECT_TRUE(got.error().Is(engine::ErrNoRows())) << got.error().Message();
    } else {
      ASSERT_FALSE(got) << k.query;
      EXPECT_THAT(got.error().Message(), HasSubstr(k.error)) << k.query;
    }
  }
  EXPECT_EQ(Rows(lower_, copy, "orders"), "3");

  // The clean-up drops exactly the named databases; one that is gone already is no failure.
  const std::string other = MySQLTempName(db, "__drill_43");
  Cleanup(lower_, other);
  Sql(lower_, {"CREATE DATABASE " + dbconn::QuoteName(other)});
  auto out = MySQLDropDatabases(base::Background(), lower_, {copy, Unique("sb_gone")}, true, *log_);
  EXPECT_FALSE(out.error);
  EXPECT_TRUE(out.left.empty());
  EXPECT_TRUE(out.messages.empty());
  EXPECT_FALSE(DatabaseExists(lower_, folded));
  EXPECT_TRUE(DatabaseExists(lower_, c.Fold(other)));
  EXPECT_TRUE(Logged("DROP DATABASE IF EXISTS " + dbconn::QuoteName(copy)));
  EXPECT_FALSE(Logged("WARNING: could not disable the binary log"));
}

TEST_F(MySQLSandboxTest, FoldKeepsNamesOnACaseSensitiveServer) {
  auto check = MySQLOpenCheck(base::Background(), primary_);
  ASSERT_TRUE(check) << check.error().Message();
  EXPECT_EQ((*check)->Fold("Orders"), "Orders");
  ASSERT_TRUE((*check)->Close());
}

// The server itself confines an assertion to its copy: it runs as an account that may only read
// that database, made for the assertion and dropped after it, out of the binary log; an account
// left by a crash goes with the copy's clean-up; a sandbox account that may not make accounts
// still runs its assertions as itself.
TEST_F(MySQLSandboxTest, AssertionsRunAsAnAccountThatReadsOnlyTheCopy) {
  const std::string copy = Unique("sb_copy");
  const std::string other = Unique("sb_other");
  Cleanup(second_, copy);
  Cleanup(second_, other);
  Sql(second_, {"CREATE DATABASE " + dbconn::QuoteName(copy), "CREATE DATABASE " + dbconn::QuoteName(other),
                "CREATE TABLE " + dbconn::QuoteName(copy) + ".t (id INT)",
                "INSERT INTO " + dbconn::QuoteName(copy) + ".t VALUES (1), (2)",
                "CREATE TABLE " + dbconn::QuoteName(other) + ".secret (v INT)",
                "INSERT INTO " + dbconn::QuoteName(other) + ".secret VALUES (42)"});
  const std::string reader = DrillReaderName(copy);
  auto accounts = [&] { return Value(second_, "SELECT COUNT(*) FROM mysql.user WHERE User=?", {reader}); };
  auto binlog_before = Value(second_, "SELECT @@log_bin");
  struct Case {
    std::string query, want, error;
  } cases[] = {
      {"SELECT COUNT(*) FROM t", "2", ""},
      {"SELECT CURRENT_USER() LIKE 'brv\\_drill\\_%'", "1", ""},
      // Names that text checks alone might let through are refused by the server.
      {"SELECT v FROM " + dbconn::QuoteName(other) + ".secret", "", "command denied"},
      {"SELECT COUNT(*) FROM mysql.user", "", "command denied"},
      {"SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME NOT IN ('information_schema', " +
           dbconn::QuoteString(copy) + ")",
       "0", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto got = MySQLAssert(base::Background(), second_, copy, c.query);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      ASSERT_TRUE(got->has_value());
      EXPECT_EQ(**got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_THAT(got.error().Message(), HasSubstr(c.error));
    }
    EXPECT_EQ(accounts(), "0") << "the reading account outlived its assertion";
  }

  // Left behind by a crash: dropped with the copy.
  const std::string host = Value(second_, "SELECT SUBSTRING_INDEX(CURRENT_USER(), '@', -1)");
  Sql(second_, {"SET SESSION sql_log_bin=0", "CREATE USER " + dbconn::QuoteString(reader) + "@" +
                                                 dbconn::QuoteString(host) + " IDENTIFIED BY 'x'"});
  ASSERT_EQ(accounts(), "1");
  auto out = MySQLDropDatabases(base::Background(), second_, {copy}, true, *log_);
  EXPECT_TRUE(out.left.empty());
  EXPECT_EQ(accounts(), "0");

  // A sandbox account without the right to make accounts runs the assertion itself, in a
  // read-only session: what it could write it cannot write there.
  Sql(second_, {"CREATE DATABASE " + dbconn::QuoteName(copy), "CREATE TABLE " + dbconn::QuoteName(copy) + ".t (id INT)",
                "INSERT INTO " + dbconn::QuoteName(copy) + ".t VALUES (5)"});
  const std::string user_name = Unique("sb_reader");
  const std::string user = "'" + user_name + "'@'%'";
  CleanupUser(second_, user);
  Sql(second_, {"CREATE USER " + user + " IDENTIFIED BY 'r pw'",
                "GRANT SELECT, DELETE, DROP ON " + dbconn::QuoteName(copy) + ".* TO " + user});
  store::Server limited = second_;
  limited.username = user_name;
  limited.password = "r pw";
  auto got = MySQLAssert(base::Background(), limited, copy, "SELECT MAX(id) FROM t");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(**got, "5");
  for (const char* write : {"DELETE FROM t", "DROP TABLE t"}) {
    auto refused = MySQLAssert(base::Background(), limited, copy, write);
    ASSERT_FALSE(refused) << write;
    EXPECT_THAT(refused.error().Message(), HasSubstr("READ ONLY")) << write;
  }
  EXPECT_EQ(Rows(second_, copy, "t"), "1");
  EXPECT_EQ(binlog_before, Value(second_, "SELECT @@log_bin"));
}

TEST_F(MySQLSandboxTest, DropsRunWhereTheBinaryLogCannotBeSwitchedOffAndFailuresAreReported) {
  const std::string odd = Unique("sb_we`ird");
  const std::string plain = Unique("sb_plain");
  const std::string protected_db = Unique("sb_protected");
  Cleanup(second_, odd);
  Cleanup(second_, plain);
  Cleanup(second_, protected_db);
  Sql(second_, {"CREATE DATABASE " + dbconn::QuoteName(odd), "CREATE DATABASE " + dbconn::QuoteName(plain),
                "CREATE DATABASE " + dbconn::QuoteName(protected_db)});
  // An account that may drop the drill databases but not switch off binary logging.
  const std::string user_name = Unique("sb_dropper");
  const std::string user = "'" + user_name + "'@'%'";
  const std::string password = "drop pw #1";
  CleanupUser(second_, user);
  Sql(second_, {"CREATE USER " + user + " IDENTIFIED BY '" + password + "'",
                "GRANT DROP ON `sb\\_we``ird%`.* TO " + user, "GRANT DROP ON `sb\\_plain%`.* TO " + user});
  store::Server limited = second_;
  limited.username = user_name;
  limited.password = password;

  auto out = MySQLDropDatabases(base::Background(), limited, {odd, protected_db, plain}, true, *log_);
  EXPECT_FALSE(out.error);
  EXPECT_THAT(out.left, ElementsAre(protected_db));
  ASSERT_EQ(out.messages.size(), 1u);
  EXPECT_THAT(out.messages[0], HasSubstr(protected_db + ": Error 1044"));
  EXPECT_FALSE(DatabaseExists(second_, odd));
  EXPECT_FALSE(DatabaseExists(second_, plain));
  EXPECT_TRUE(DatabaseExists(second_, protected_db));
  const std::string text = LogText();
  size_t warning = text.find("WARNING: could not disable the binary log for the cleanup: ");
  size_t first_drop = text.find("DROP DATABASE IF EXISTS " + dbconn::QuoteName(odd));
  ASSERT_NE(warning, std::string::npos) << text;
  ASSERT_NE(first_drop, std::string::npos) << text;
  EXPECT_LT(warning, first_drop);

  // A server that cannot be reached leaves every name behind with the error.
  store::Server nowhere = second_;
  nowhere.port = 1;
  auto none = MySQLDropDatabases(base::Background(), nowhere, {odd, plain}, false, *log_);
  ASSERT_TRUE(none.error);
  EXPECT_THAT(none.left, ElementsAre(odd, plain));
}

}  // namespace
}  // namespace brevane::mysql
