/*
 * Checks the row counter on hand-written dumps and on generated ones, and the folder count on
 * small mydumper folders. The hand-written cases form one table, run under the three readings in a
 * single write and then under the fast reading in small pieces, so state lost between two writes
 * shows as a wrong count. Generated dumps have no answer written down: the byte-by-byte reading
 * supplies it, and the bulk readings must match. The generators start from fixed seeds, so a
 * failing round comes back on the next run.
 */
#include "internal/mysql/rowcount.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/io.h"
#include "internal/pipeline/pipeline.h"
#include "tests/testutil.h"

namespace brevane::mysql {
namespace {

using namespace std::string_literals;

// A piece of 0 means one single write, which also keeps the loop below from running with a step of
// zero. Since the result comes from Tables, a statement without its closing semicolon is counted
// as well.
store::TableStats Count(const std::string& sql, const std::string& db = "shop", size_t piece = 0,
                        RowCounter::Reading reading = RowCounter::Reading::kFast) {
  RowCounter c(db, reading);
  if (piece == 0) {
    EXPECT_TRUE(c.Write(base::AsBytes(sql)).has_value());
  } else {
    for (size_t i = 0; i < sql.size(); i += piece)
      EXPECT_TRUE(c.Write(base::AsBytes(std::string_view(sql).substr(i, piece))).has_value());
  }
  return c.Tables();
}

// sql is a std::string because one case contains a zero byte. db stands last and has a default, so
// that a case can leave it out; the one without a default database sets it to empty.
struct Case {
  const char* name;
  std::string sql;
  store::TableStats want;
  std::string db = "shop";
};

// Some expected counts follow the counter's rules and not the server's. In the update clause case
// the two tuples and the parenthesis of VALUES(b) give 3. In the cut-off case the third tuple
// counts from its opening parenthesis, though its text never ends. Two dashes start a comment only
// before a blank, so "--x" and the INSERT after it form one statement that does not begin with
// INSERT, and nothing is counted.
std::vector<Case> Cases() {
  return {
      {"two tuples", "INSERT INTO `t` VALUES (1,'a'),(2,'b');\n", {{"shop", {{"t", 2}}}}},
      {"column list", "INSERT INTO `t` (`id`,`name`) VALUES (1,'a'),(2,'b');\n", {{"shop", {{"t", 2}}}}},
      {"quoted specials",
       "INSERT INTO t VALUES (1,'),(;x'),(2,'it\\'s (a) ; test'),(3,\"dq ),( \\\" "
       "\"),(4,'\\\\'),(5,'a''b');\n",
       {{"shop", {{"t", 5}}}}},
      {"backslash in a backtick name",
       "INSERT INTO `we\\ird` VALUES (1),(2);\n",
       {{"shop", {{"we\\ird", 2}}}}},
      {"backtick doubled", "INSERT INTO `a``b` VALUES (1);\n", {{"shop", {{"a`b", 1}}}}},
      {"two statements add up",
       "INSERT INTO t VALUES (1);\nINSERT INTO t VALUES (2),(3);\n",
       {{"shop", {{"t", 3}}}}},
      {"nested parentheses",
       "INSERT INTO t VALUES (1,POINT(1,2),(3)),(2,NULL,(4));\n",
       {{"shop", {{"t", 2}}}}},
      {"line comments",
       "-- INSERT INTO x VALUES (1);\n# INSERT INTO y VALUES (1);\nINSERT INTO t VALUES (1);\n",
       {{"shop", {{"t", 1}}}}},
      {"dash dash without blank belongs to the statement", "--x\nINSERT INTO t VALUES (1);\n", {}},
      {"block and versioned comments",
       "/*!40101 SET NAMES utf8mb4 */;\n/* INSERT INTO x VALUES (1),(2); */\n"
       "/*!50001 INSERT INTO y VALUES (1) */;\nINSERT /* c */ INTO t VALUES (1),(2);\n",
       {{"shop", {{"t", 2}}}}},
      {"comment inside values", "INSERT INTO t VALUES (1),/* (9),(9) */(2);\n", {{"shop", {{"t", 2}}}}},
      {"delimiter block",
       "DELIMITER ;;\nCREATE TRIGGER tr BEFORE INSERT ON t FOR EACH ROW BEGIN\n"
       "  INSERT INTO log VALUES (1),(2);\nEND ;;\nDELIMITER ;\nINSERT INTO t VALUES (1);\n",
       {{"shop", {{"t", 1}}}}},
      {"use switches the database",
       "USE `other`;\nINSERT INTO t VALUES (1);\nUSE db2;\nINSERT INTO u VALUES (1),(2);\n",
       {{"other", {{"t", 1}}}, {"db2", {{"u", 2}}}}},
      {"qualified name",
       "INSERT INTO `x`.`t` VALUES (1),(2);\nINSERT INTO t VALUES (1);\n",
       {{"x", {{"t", 2}}}, {"shop", {{"t", 1}}}}},
      {"create table registers with zero rows",
       "CREATE TABLE IF NOT EXISTS `empty` (\n  `id` int(11) NOT NULL,\n  PRIMARY KEY (`id`)\n) "
       "ENGINE=InnoDB;\n"
       "CREATE TABLE `full` (a int);\nINSERT INTO `full` VALUES (1);\n",
       {{"shop", {{"empty", 0}, {"full", 1}}}}},
      {"create or replace, qualified", "CREATE OR REPLACE TABLE `d`.`t` (a int);\n", {{"d", {{"t", 0}}}}},
      {"create table without parentheses", "CREATE TABLE t2 LIKE t1;\n", {{"shop", {{"t2", 0}}}}},
      {"modifiers",
       "INSERT LOW_PRIORITY IGNORE INTO t VALUES (1),(2);\nREPLACE INTO t VALUE (3);\n",
       {{"shop", {{"t", 3}}}}},
      {"update clause adds one per parenthesis",
       "INSERT INTO t VALUES (1,2),(3,4) ON DUPLICATE KEY UPDATE b=VALUES(b);\n",
       {{"shop", {{"t", 3}}}}},
      {"lower-case values", "insert into t (a) values (1),(2);\n", {{"shop", {{"t", 2}}}}},
      {"no default database",
       "INSERT INTO t VALUES (1);\nINSERT INTO d.t VALUES (1);\n",
       {{"d", {{"t", 1}}}},
       ""},
      {"select inserts count nothing", "INSERT INTO t SELECT * FROM u;\n", {}},
      {"binary and control bytes",
       "INSERT INTO t VALUES (1,_binary '\x00\xff\x28\x29\x3b\\'\x27\x27'),(2,0x28293B);\n"s,
       {{"shop", {{"t", 2}}}}},
      {"crlf lines",
       "INSERT INTO t VALUES (1),\r\n(2);\r\nINSERT INTO u VALUES (1);\r\n",
       {{"shop", {{"t", 2}, {"u", 1}}}}},
      {"cut off inside an insert", "INSERT INTO t VALUES (1),(2),(3,'abc", {{"shop", {{"t", 3}}}}},
  };
}

TEST(RowCounter, Cases) {
  // EXPECT keeps the loop going after a mismatch, so one run shows which cases and which readings
  // disagree.
  for (const auto& c : Cases()) {
    EXPECT_EQ(Count(c.sql, c.db), c.want) << c.name;
    EXPECT_EQ(Count(c.sql, c.db, 0, RowCounter::Reading::kByteByByte), c.want) << c.name << " (byte by byte)";
    EXPECT_EQ(Count(c.sql, c.db, 0, RowCounter::Reading::kBaseline), c.want) << c.name << " (baseline)";
  }
}

TEST(RowCounter, SameCountsWhateverTheWriteSizes) {
  for (const auto& c : Cases()) {
    for (size_t piece : {1, 2, 3, 7, 16, 31, 33}) {
      EXPECT_EQ(Count(c.sql, c.db, piece), c.want) << c.name << " in pieces of " << piece;
    }
  }
}

TEST(RowCounter, LongHeadIsNotCounted) {
  // The 13 characters of "INSERT INTO t" and 1100 blanks make 1113, which is past the limit, so
  // VALUES never gets into the kept head and the two tuples are not counted. The semicolon still
  // ends the statement, and u starts with a fresh head.
  std::string sql =
      "INSERT INTO t" + std::string(1100, ' ') + "x VALUES (1),(2);\nINSERT INTO u VALUES (1);\n";
  // Blanks are pushed too, so the head reaches 1024 bytes before its first parenthesis.
  EXPECT_EQ(Count(sql), (store::TableStats{{"shop", {{"u", 1}}}}));
  // The text of a comment does not use up the head: 2000 bytes of it come before VALUES and the
  // row still counts.
  std::string comment = "INSERT INTO t /*" + std::string(2000, 'x') + "*/ VALUES (1);\n";
  EXPECT_EQ(Count(comment), (store::TableStats{{"shop", {{"t", 1}}}}));
}

TEST(RowCounter, LongQuotedValuesAcrossWrites) {
  std::string big(300000, 'q');
  // Taken for code, the semicolon at 2000 would end the statement inside the first value and lose
  // the second tuple.
  big[1000] = '(';
  big[2000] = ';';
  big[3000] = ')';
  // The escaped quote in the middle of the second value must not end it; the same three special
  // bytes follow once more behind it.
  std::string sql = "INSERT INTO t VALUES (1,'" + big + "'),(2,'" + big + "\\'" + big + "');\n";
  // The sizes other than 0 are far shorter than one value, so many writes begin and end inside the
  // quotes and depend on the state carried over.
  for (size_t piece : {size_t{0}, size_t{4096}, size_t{65536}, size_t{999}}) {
    EXPECT_EQ(Count(sql, "shop", piece), (store::TableStats{{"shop", {{"t", 2}}}})) << piece;
  }
}

TEST(RowCounter, TablesFlushesTheStatementInProgress) {
  RowCounter c("db");
  ASSERT_TRUE(c.Write(base::AsBytes("INSERT INTO t VALUES (1),(2)")).has_value());
  // Tables ends the open statement but keeps the totals.
  EXPECT_EQ(c.Tables(), (store::TableStats{{"db", {{"t", 2}}}}));
  // The counted statement is over; its later tuples are not added.
  ASSERT_TRUE(c.Write(base::AsBytes(",(3);\nINSERT INTO t VALUES (4);\n")).has_value());
  // 2 from before plus the row 4 makes 3. Counting the leftover tuple would give 4, and clearing
  // the totals would give 1.
  EXPECT_EQ(c.Tables(), (store::TableStats{{"db", {{"t", 3}}}}));
}

TEST(RowCounter, MaskVariantsAgree) {
  // A thousand whole blocks, because the comparison looks at whole 64-byte blocks only.
  std::string data(64 * 1000, '\0');
  uint64_t x = 12345;
  for (char& c : data) {
    // A linear congruential generator modulo 2^64. Its low bits repeat after short periods, so the
    // values below are taken from the high ones.
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    // Mostly the bytes that matter, so every bit position sees each of them.
    static constexpr char kAlphabet[] = "'\\();\"`*ab\x80\xff\x27\x2a";
    // The top four bits are below 12 in 12 of 16 cases, so three quarters of the bytes come from
    // the alphabet and the rest can be any value. The 14 leaves out the literal's closing zero
    // byte. 0x27 and 0x2a are the quote and the asterisk again, which makes these two twice as
    // likely.
    c = (x >> 60) < 12 ? kAlphabet[(x >> 33) % 14] : static_cast<char>(x >> 40);
  }
  EXPECT_TRUE(RowCountMaskVariantsAgree(std::as_bytes(std::span(data.data(), data.size()))));
}

// Random dumps: the bulk reading, in one write and in writes of many sizes, gives the counts of the
// reference reading one byte at a time.
TEST(RowCounter, RandomDumpsMatchTheReference) {
  uint64_t x = 99;
  auto next = [&] {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    return x >> 33;
  };
  // Lone quotes, backslashes and comment halves leave a state open for whatever follows; the
  // longer pieces are well-formed and close what they open.
  static constexpr const char* kPieces[] = {"'",
                                            "\\",
                                            "\\\\",
                                            "(",
                                            ")",
                                            ",",
                                            "\"",
                                            "`",
                                            "*",
                                            "/",
                                            ";",
                                            "a",
                                            "1",
                                            "\n",
                                            " ",
                                            "'x\\'y'",
                                            "/*c*/",
                                            "-- c\n",
                                            "#c\n",
                                            "),(",
                                            "'ab\\\\'",
                                            "\"q\\\"q\"",
                                            "`n``m`",
                                            "(1,'2')",
                                            "USE `d2`;\n",
                                            "DELIMITER ;;\n",
                                            "DELIMITER ;\n",
                                            "CREATE TABLE `c` (a int);\n",
                                            "INSERT INTO v VALUES ",
                                            "/*!40000 x */",
                                            "\r\n"};
  constexpr size_t kKinds = sizeof(kPieces) / sizeof(kPieces[0]);
  for (int round = 0; round < 300; ++round) {
    std::string sql;
    // A quote left open in one statement can swallow the next ones. That does no harm, as the
    // expected counts are those of the reference reading and not the number of tuples written
    // here.
    for (int s = 0; s < 4; ++s) {
      sql += next() % 2 ? "INSERT INTO `t` VALUES (" : "INSERT INTO u (a) VALUES (";
      int n = static_cast<int>(next() % 400);
      // Long plain stretches too, so whole blocks are read the quick way.
      for (int i = 0; i < n; ++i) {
        // About one piece in eight gets a run of up to 149 plain bytes in front of it; a run of
        // 127 or more covers at least one aligned block completely.
        if (next() % 8 == 0) sql += std::string(next() % 150, 'z');
        sql += kPieces[next() % kKinds];
      }
      sql += ");\n";
    }
    store::TableStats want = Count(sql, "shop", 0, RowCounter::Reading::kByteByByte);
    // ASSERT ends the test at the first mismatch, so the long dump is printed once and not for
    // each size that follows.
    ASSERT_EQ(Count(sql), want) << "round " << round << "\n" << sql;
    ASSERT_EQ(Count(sql, "shop", 0, RowCounter::Reading::kBaseline), want) << "round " << round << "\n"
                                                                           << sql;
    // The step grows with the size: 1, 2, 3, 4, 6, 8, 11 and so on up to 289. That makes 21 sizes,
    // close together where writes are shorter than a block and some beyond four blocks.
    for (size_t piece = 1; piece <= 300; piece += 1 + piece / 4) {
      ASSERT_EQ(Count(sql, "shop", piece), want) << "round " << round << " piece " << piece << "\n" << sql;
      ASSERT_EQ(Count(sql, "shop", piece, RowCounter::Reading::kBaseline), want)
          << "round " << round << " piece " << piece << "\n"
          << sql;
    }
  }
}

// Writes a file of a mydumper folder, compressed by its name's ending through the backup chain.
void WriteDumpFile(const testutil::TempDir& dir, const std::string& name, const std::string& content) {
  // The assertions in here leave only this helper, not the calling test, which goes on and then
  // fails on its counts as well.
  auto w = base::FileWriter::Create((dir / name).string());
  ASSERT_TRUE(w.has_value());
  pipeline::ChainOptions o;
  o.compression = pipeline::DetectFromName(name).compression;
  auto chain = pipeline::NewWriteChain(**w, o);
  ASSERT_TRUE(chain.has_value());
  ASSERT_TRUE((*chain)->Write(base::AsBytes(content)).has_value());
  // The chain is closed before the file, because a compressor writes its last bytes into the file
  // only when it ends.
  ASSERT_TRUE((*chain)->Close().has_value());
  ASSERT_TRUE((*w)->Close().has_value());
}

TEST(MydumperTableStats, CountsTablesAndChunks) {
  testutil::TempDir dir;
  WriteDumpFile(dir, "metadata", "Started dump at: 2024-01-01 00:00:00\n");
  WriteDumpFile(dir, "shop-schema-create.sql", "CREATE DATABASE `shop`;\n");
  WriteDumpFile(dir, "shop.orders-schema.sql.zst", "CREATE TABLE `orders` (id int);\n");
  // The two chunks of orders use different compressions and must add up: 2 rows here and 1 in the
  // next file make 3.
  WriteDumpFile(dir, "shop.orders.00000.sql.zst", "INSERT INTO `orders` VALUES (1),(2);\n");
  WriteDumpFile(dir, "shop.orders.00001.sql.gz", "INSERT INTO `orders` VALUES (3);\n");
  WriteDumpFile(dir, "shop.empty-schema.sql", "CREATE TABLE `empty` (id int);\n");
  // The view has a table schema file like a real table. The view file next to it marks the name as
  // a view, so v must be missing from the result.
  WriteDumpFile(dir, "shop.v-schema.sql", "CREATE TABLE `v` (id int);\n");
  WriteDumpFile(dir, "shop.v-schema-view.sql", "CREATE VIEW `v` AS SELECT 1;\n");
  // Trigger files are not data: were this one read, a table named nothing would appear with one
  // row.
  WriteDumpFile(dir, "shop.orders-schema-triggers.sql", "INSERT INTO nothing VALUES (1);\n");
  // This name starts with "shop." as well as "shop.eu.", and the longer database name has to win;
  // otherwise the rows would be added to shop.
  WriteDumpFile(dir, "shop.eu.items-schema.sql", "CREATE TABLE `items` (id int);\n");
  WriteDumpFile(dir, "shop.eu.items.sql", "INSERT INTO `items` VALUES (1),(2),(3),(4);\n");
  // A folder whose name ends like a data file must be passed over, not opened.
  std::filesystem::create_directory(dir / "shop.sub.sql");
  auto stats = MydumperTableStats(dir.str(), {"shop", "shop.eu"});
  ASSERT_TRUE(stats.has_value()) << stats.error().Message();
  ASSERT_TRUE(stats->has_value());
  store::TableStats want = {{"shop", {{"orders", 3}, {"empty", 0}}}, {"shop.eu", {{"items", 4}}}};
  EXPECT_EQ(**stats, want);
}

// The first two dumps give a result without statistics, which is no error; the last two cannot be
// read and must give one.
TEST(MydumperTableStats, UncountableDumps) {
  {
    testutil::TempDir dir;
    WriteDumpFile(dir, "shop.t-schema.sql", "CREATE TABLE `t` (id int);\n");
    // One data file in a form that cannot be counted is enough to withhold the statistics of the
    // whole folder, even though the schema file alone would give t zero rows.
    WriteDumpFile(dir, "shop.t.00000.tsv", "1\ta\n");
    auto stats = MydumperTableStats(dir.str(), {"shop"});
    ASSERT_TRUE(stats.has_value());
    EXPECT_FALSE(stats->has_value());
  }
  {
    testutil::TempDir dir;
    // The file is countable, but its name starts with none of the databases asked for, so its rows
    // belong to no known one.
    WriteDumpFile(dir, "other.t.sql", "INSERT INTO t VALUES (1);\n");
    auto stats = MydumperTableStats(dir.str(), {"shop"});
    ASSERT_TRUE(stats.has_value());
    EXPECT_FALSE(stats->has_value());
  }
  {
    auto stats = MydumperTableStats("/nonexistent/brevane/folder", {"shop"});
    EXPECT_FALSE(stats.has_value());
  }
  {
    testutil::TempDir dir;
    // Written directly and not through the chain, so the content does not match the ending and
    // decoding fails.
    testutil::WriteFile(dir / "shop.t.sql.zst", "this is not zstd data");
    auto stats = MydumperTableStats(dir.str(), {"shop"});
    ASSERT_FALSE(stats.has_value());
    // The message must lead with the file's name, as a folder can hold many files and the
    // decoder's own error need not say which one failed.
    EXPECT_TRUE(stats.error().Message().starts_with("shop.t.sql.zst: ")) << stats.error().Message();
  }
}

}  // namespace
}  // namespace brevane::mysql
