// Row counts of real mariadb-dump output against SELECT COUNT(*) on the dumped server.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "internal/dbconn/mysql.h"
#include "internal/dbconn/mysql_testenv.h"
#include "internal/mysql/optfile.h"
#include "internal/mysql/rowcount.h"
#include "internal/mysql/testtools_test.h"
#include "tests/testutil.h"

namespace brevane::mysql {
namespace {

namespace testenv = dbconn::testenv;
using dbconn::QuoteName;
using testtools::RunTool;
using testtools::Sql;

// Each test gets its own pair of databases. Truth asks the server for the real counts, Dump
// produces the bytes and Count reads them. The tests compare whole maps, so a missing or surplus
// table fails as surely as a wrong number.
class RowCountDumpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = testenv::Root();
    BRV_REQUIRE_MARIADB(root_);
    db_ = testenv::Unique("rc");
    db2_ = db_ + "_two";
    // Both names are handed over before Fill creates anything, so drop_ is in place even when Fill
    // stops halfway at a failed assertion.
    drop_ = std::make_unique<testtools::DropLater>(std::vector<std::string>{db_, db2_});
    Fill();
  }

  void Fill() {
    const std::string d = QuoteName(db_);
    // The trigger is created after plain is filled, so those 5000 rows do not fire it and empty
    // keeps zero rows. The dump only defines the trigger and the procedure; counting the INSERT
    // statements in their bodies would show up as rows of empty. The view is not a base table, so
    // listing it would break the comparison too.
    Sql(root_,
        {
            "CREATE DATABASE " + d,
            "CREATE TABLE " + d + ".plain (id INT PRIMARY KEY, n INT, s VARCHAR(100))",
            "INSERT INTO " + d + ".plain SELECT seq, seq * 7, CONCAT('row ', seq) FROM " + d +
                ".seq_1_to_5000",
            "CREATE TABLE " + d + ".wide (id INT PRIMARY KEY, a VARCHAR(50), b DOUBLE, c DATE)",
            "INSERT INTO " + d +
                ".wide SELECT seq, REPEAT('w', seq % 50), seq / 3, '2024-01-01' + INTERVAL seq % 400 DAY "
                "FROM " +
                d + ".seq_1_to_20000",
            "CREATE TABLE " + d + ".awkward (id INT PRIMARY KEY, t TEXT, b BLOB, j JSON, dt DATETIME)",
            "CREATE TABLE " + d + ".empty (id INT)",
            "CREATE TABLE " + d + ".`we ird``name` (id INT, `col``x` VARCHAR(10))",
            "INSERT INTO " + d + ".`we ird``name` VALUES (1, 'a'), (2, NULL), (3, ')')",
            "CREATE VIEW " + d + ".v AS SELECT id, n FROM " + d + ".plain WHERE id < 10",
            "CREATE TRIGGER " + d + ".tr AFTER INSERT ON " + d +
                ".plain FOR EACH ROW BEGIN\n"
                "  INSERT INTO " +
                d + ".empty VALUES (1), (2), (3);\n  INSERT INTO " + d + ".empty VALUES (4);\nEND",
            "CREATE PROCEDURE " + d + ".p() BEGIN\n  INSERT INTO " + d + ".empty VALUES (9), (9);\nEND",
            "CREATE DATABASE " + QuoteName(db2_),
            "CREATE TABLE " + QuoteName(db2_) + ".other (id INT)",
            "INSERT INTO " + QuoteName(db2_) + ".other VALUES (1), (2), (3), (4)",
        });
    // Read outside their quotes, texts like these would close a tuple, open a comment or end the
    // statement.
    const std::vector<std::string> texts = {
        "),(",
        "it's",
        "a\\b",
        "x;y",
        "/* not a comment */",
        "-- not a comment",
        "# nor this",
        "DELIMITER ;;",
        "line\nbreak",
        "\"dq\"",
        "`bt`",
        "(((",
        ")))",
        "'); DROP TABLE x; --",
        "",
        "tab\there",
        "\\",
        "'",
    };
    auto pool = dbconn::Open(testtools::Ctx(), root_, db_);
    ASSERT_TRUE(pool.has_value());
    for (int i = 0; i < 300; ++i) {
      std::string bytes;
      // The step of 17 is odd, so the 40 bytes of one row all differ, and the start moves by 31
      // from row to row. Row 2 begins 62, 79, 96, and 96 is a backtick.
      for (int k = 0; k < 40; ++k) bytes += static_cast<char>((i * 31 + k * 17) % 256);
      // The explicit length of 10 is needed because the literal begins with a zero byte; without
      // it the string would come out empty.
      bytes += std::string("\0'()\\;\"`*/", 10);
      std::vector<dbconn::Param> params = {i};
      // The columns turn NULL every 7, 5, 3 and 4 rows. These periods share no factor and their
      // product is 420, so of the 300 rows only row 0 has all four NULL.
      if (i % 7 == 0) {
        params.emplace_back(nullptr);
      } else {
        // Row 32 takes text 14, the empty one, and stores "32".
        params.emplace_back(texts[static_cast<size_t>(i) % texts.size()] + std::to_string(i));
      }
      params.emplace_back(i % 5 == 0 ? dbconn::Param(nullptr) : dbconn::Param(bytes));
      params.emplace_back(i % 3 == 0 ? dbconn::Param(nullptr)
                                     : dbconn::Param(R"({"k": "v),(';", "n": [1, 2]})"));
      params.emplace_back(i % 4 == 0 ? dbconn::Param(nullptr) : dbconn::Param("2024-02-03 04:05:06"));
      auto r = (*pool)->Exec(testtools::Ctx(), "INSERT INTO awkward VALUES (?, ?, ?, ?, ?)", params);
      ASSERT_TRUE(r.has_value()) << r.error().Message();
    }
  }

  // The row counts of the base tables of the databases, as the server gives them.
  store::TableStats Truth(const std::vector<std::string>& dbs) {
    store::TableStats out;
    for (const auto& db : dbs) {
      auto tables =
          testtools::Lines(root_, "SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA = '" +
                                      db + "' AND TABLE_TYPE = 'BASE TABLE'");
      for (const auto& t : tables) {
        // COUNT(*) is exact, whereas the row figure in information_schema is only an estimate for
        // InnoDB. An empty table gets an entry of 0, which the counter has to match from CREATE
        // TABLE alone.
        out[db][t] =
            std::stoll(testtools::Value(root_, "SELECT COUNT(*) FROM " + QuoteName(db) + "." + QuoteName(t)));
      }
    }
    return out;
  }

  std::string Dump(const std::vector<std::string>& args) {
    auto cnf = WriteCnf(dir_.str(), root_, {"client"}, {}, true, true);
    EXPECT_TRUE(cnf.has_value());
    // The client accepts --defaults-extra-file only as the first option, so the caller's arguments
    // are appended behind it.
    std::vector<std::string> all = {"--defaults-extra-file=" + cnf->path, "--single-transaction",
                                    "--routines", "--triggers", "--events"};
    all.insert(all.end(), args.begin(), args.end());
    auto r = RunTool("mariadb-dump", all, cnf->env);
    EXPECT_TRUE(r.status.has_value()) << r.err;
    // --compact leaves out the closing comment. In other dumps that comment shows the output was
    // not cut short.
    bool compact = std::find(args.begin(), args.end(), "--compact") != args.end();
    if (!compact) {
      EXPECT_NE(r.out.find("-- Dump completed"), std::string::npos);
    }
    return r.out;
  }

  // piece must be above zero or the loop would not advance. The last piece may be shorter, as
  // substr stops at the end of the dump.
  static store::TableStats Count(const std::string& dump, const std::string& db, RowCounter::Reading reading,
                                 size_t piece) {
    RowCounter c(db, reading);
    for (size_t i = 0; i < dump.size(); i += piece)
      (void)c.Write(base::AsBytes(std::string_view(dump).substr(i, piece)));
    return c.Tables();
  }

  store::Server root_;
  std::string db_, db2_;
  std::unique_ptr<testtools::DropLater> drop_;
  testutil::TempDir dir_;
};

TEST_F(RowCountDumpTest, CountsEqualTheServer) {
  store::TableStats truth = Truth({db_});
  // Guards against comparing two empty maps: the five are plain, wide, awkward, empty and the
  // table with the backtick in its name.
  ASSERT_EQ(truth[db_].size(), 5u);
  ASSERT_EQ(truth[db_]["wide"], 20000);
  struct Case {
    const char* name;
    std::vector<std::string> args;
  };
  // The options change the shape of the statements but not the rows. --skip-extended-insert writes
  // wide as 20000 statements that must add up, and --complete-insert puts a parenthesised column
  // list before VALUES that must not count as a tuple.
  const Case cases[] = {
      {"extended inserts", {}},
      {"small statements", {"--net-buffer-length=4096"}},
      {"one row per insert", {"--skip-extended-insert"}},
      {"column lists, hex blobs", {"--complete-insert", "--hex-blob"}},
      {"insert ignore", {"--insert-ignore"}},
      {"replace", {"--replace"}},
      {"no comments, no locks", {"--compact", "--skip-add-locks"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    args.push_back(db_);
    std::string dump = Dump(args);
    for (auto reading :
         {RowCounter::Reading::kFast, RowCounter::Reading::kBaseline, RowCounter::Reading::kByteByByte}) {
      // 4093 is 63 blocks of 64 bytes plus 61, so full pieces end inside a block, while 65536 is a
      // whole number of blocks. The last size gives the dump in one write.
      for (size_t piece : {size_t{4093}, size_t{65536}, dump.size()}) {
        EXPECT_EQ(Count(dump, db_, reading, piece), truth)
            << "reading " << static_cast<int>(reading) << " piece " << piece;
      }
    }
  }
}

TEST_F(RowCountDumpTest, SeveralDatabasesSwitchWithUse) {
  store::TableStats truth = Truth({db_, db2_});
  std::string dump = Dump({"--databases", db_, db2_});
  // With no default database, tables are counted only if the USE lines that --databases writes are
  // followed; a missed one would drop tables or add them to the wrong database.
  EXPECT_EQ(Count(dump, "", RowCounter::Reading::kFast, 8192), truth);
  EXPECT_EQ(Count(dump, "", RowCounter::Reading::kByteByByte, dump.size()), truth);
}

}  // namespace
}  // namespace brevane::mysql
