// A real mariadb-dump restored under another name keeps the old name wherever it is text: column
// defaults, column and table comments, literals and comments of a routine body; the references
// that qualify with the database follow the new name.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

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
using testtools::RunTool;
using testtools::Sql;
using testtools::Value;

TEST(PortableRename, TextThatNamesTheOldDatabaseStaysAsItIs) {
  store::Server primary = testenv::Root(testenv::Instance::kPrimary);
  BRV_REQUIRE_MARIADB(primary);
  const std::string db = testenv::Unique("ren");
  const std::string copy = db + "_new";
  testtools::DropLater drop({db, copy});
  testutil::TempDir dir;
  const std::string d = QuoteName(db);
  const std::string see = "see " + db + ".orders";
  Sql(primary, {
                   "CREATE DATABASE " + d,
                   "CREATE TABLE " + d + ".orders (id INT PRIMARY KEY, note VARCHAR(80) DEFAULT '" + see +
                       "' COMMENT 'copy of " + db + ".orders') COMMENT 'kept like " + db + ".orders'",
                   "INSERT INTO " + d + ".orders (id) VALUES (1)",
                   "CREATE PROCEDURE " + d + ".tag()\nBEGIN\n  -- marks rows of " + db +
                       ".orders\n  UPDATE " + d + ".orders SET note = 'tagged by\n" + db + ".orders';\nEND",
               });
  auto cnf = WriteCnf(dir.str(), primary, {"client"}, {}, true, true);
  ASSERT_TRUE(cnf.has_value());
  auto dumped = RunTool("mariadb-dump", {"--defaults-extra-file=" + cnf->path, "--routines", db}, cnf->env);
  ASSERT_TRUE(dumped.status.has_value()) << dumped.err;

  Sql(primary, {"CREATE DATABASE " + QuoteName(copy)});
  PortableOpts o;
  o.rename_from = db;
  o.rename_to = copy;
  auto reader = PortableSQL(base::StringReader(dumped.out), o);
  // --comments: the client keeps the comments of routine bodies instead of dropping them.
  auto loaded =
      RunTool("mariadb", {"--defaults-extra-file=" + cnf->path, "--comments", copy}, cnf->env, reader.get());
  ASSERT_TRUE(loaded.status.has_value()) << loaded.err;

  const std::string col =
      "SELECT {} FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = ? AND TABLE_NAME = 'orders' AND "
      "COLUMN_NAME = 'note'";
  for (const char* what : {"COLUMN_DEFAULT", "COLUMN_COMMENT"}) {
    EXPECT_EQ(Value(primary, fmt::format(fmt::runtime(col), what), {copy}),
              Value(primary, fmt::format(fmt::runtime(col), what), {db}))
        << what;
  }
  EXPECT_EQ(Value(primary,
                  "SELECT TABLE_COMMENT FROM information_schema.TABLES WHERE TABLE_SCHEMA = ? AND "
                  "TABLE_NAME = 'orders'",
                  {copy}),
            "kept like " + db + ".orders");
  Sql(primary, {"INSERT INTO " + QuoteName(copy) + ".orders (id) VALUES (2)"});
  EXPECT_EQ(Value(primary, "SELECT note FROM " + QuoteName(copy) + ".orders WHERE id = 2"), see);
  // The procedure changes the new database, and writes the text it was written with.
  Sql(primary, {"CALL " + QuoteName(copy) + ".tag()"});
  EXPECT_EQ(Value(primary, "SELECT note FROM " + QuoteName(copy) + ".orders WHERE id = 1"),
            "tagged by\n" + db + ".orders");
  EXPECT_EQ(Value(primary, "SELECT COUNT(*) FROM " + d + ".orders WHERE note LIKE 'tagged%'"), "0");
  const std::string body = Value(
      primary, "SELECT ROUTINE_DEFINITION FROM information_schema.ROUTINES WHERE ROUTINE_SCHEMA = ?", {copy});
  EXPECT_THAT(body, ::testing::HasSubstr("-- marks rows of " + db + ".orders"));
}

}  // namespace
}  // namespace brevane::mysql
