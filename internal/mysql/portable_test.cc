/*
 * Runs small dumps through the rewriting functions and compares the complete result with the
 * expected text, so a byte changed in the wrong place fails as surely as a missed rewrite. Most
 * stream tests go through Rewrite, which wraps a string in a reader, hands it to PortableSQL and
 * collects the output with Drain in reads of a chosen size. The folder tests write schema and data
 * files into a temporary directory, let WriteStored compress them by their ending, and then look
 * at which files changed, vanished or stayed. No server is needed.
 */
#include "internal/mysql/portable.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/base/io.h"
#include "internal/pipeline/pipeline.h"
#include "tests/testutil.h"

namespace brevane::mysql {
namespace {

// Both names stay empty, so no rename is in force until a test sets them.
PortableOpts All() {
  PortableOpts o;
  o.strip_definer = true;
  o.convert_collations = true;
  o.skip_gtid_purged = true;
  return o;
}

// Reads everything of r with reads of the given size.
std::string Drain(base::Reader& r, size_t piece = 4096) {
  std::string out;
  std::vector<std::byte> buf(piece);
  while (true) {
    auto n = r.Read(buf);
    // The message is read only on failure, because a result that holds a value has no error to ask
    // for.
    EXPECT_TRUE(n.has_value()) << (n ? "" : n.error().Message());
    // A read of 0 bytes is the end of the input. A failed read ends the loop too, and the text
    // gathered so far is still returned for the comparison.
    if (!n || *n == 0) break;
    // Only the first *n bytes belong to this read; what lies behind them in the buffer is left
    // from earlier ones.
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  return out;
}

std::string Rewrite(const std::string& in, const PortableOpts& o, size_t piece = 4096) {
  auto r = PortableSQL(base::StringReader(in), o);
  return Drain(*r, piece);
}

TEST(PortableOpts, AnyLabelsAndJSON) {
  PortableOpts none;
  EXPECT_FALSE(none.Any());
  EXPECT_TRUE(none.Labels().empty());
  PortableOpts self;
  // Two equal names or a single one must not count as a rename, otherwise a stream would be
  // wrapped and searched for nothing.
  self.rename_from = self.rename_to = "shop";
  EXPECT_FALSE(self.Renames());
  EXPECT_FALSE(self.Any());
  PortableOpts half;
  half.rename_from = "shop";
  EXPECT_FALSE(half.Any());
  half.rename_from.clear();
  half.rename_to = "shop";
  EXPECT_FALSE(half.Any());

  PortableOpts o = All();
  o.rename_from = "shop";
  o.rename_to = "shop_copy";
  EXPECT_TRUE(o.Renames());
  EXPECT_EQ(o.Labels(), (std::vector<std::string>{"strip DEFINER", "convert collations", "skip GTID_PURGED",
                                                  "names of shop → shop_copy"}));
  nlohmann::ordered_json j = o;
  // The names are left out of the JSON, so an object read back from it has the switches but no
  // rename.
  EXPECT_EQ(j.dump(), R"({"strip_definer":true,"convert_collations":true,"skip_gtid_purged":true})");
  PortableOpts back = j.get<PortableOpts>();
  EXPECT_TRUE(back.strip_definer && back.convert_collations && back.skip_gtid_purged);
  EXPECT_TRUE(back.rename_from.empty());

  engine::RestoreOpts ro;
  ro.strip_definer = true;
  // These two have no counterpart in PortableOpts. They are set to show that they turn on none of
  // its switches.
  ro.no_owner = true;
  ro.no_privileges = true;
  PortableOpts p = Portable(ro);
  EXPECT_TRUE(p.strip_definer);
  EXPECT_FALSE(p.convert_collations || p.skip_gtid_purged || p.Renames());
}

TEST(PortableSQL, NothingInForceReturnsTheInput) {
  auto in = base::StringReader("anything");
  base::Reader* raw = in.get();
  auto out = PortableSQL(std::move(in), PortableOpts{});
  // Comparing the addresses proves that no wrapper was put around the input; the pointer has to be
  // taken before the move.
  EXPECT_EQ(out.get(), raw);
}

TEST(PortableSQL, Lines) {
  // Each of these turns on one rewrite, so a case shows that rewrite alone, and lines meant for
  // another switch must come through unchanged.
  PortableOpts definer;
  definer.strip_definer = true;
  PortableOpts coll;
  coll.convert_collations = true;
  PortableOpts gtid;
  gtid.skip_gtid_purged = true;
  PortableOpts rename;
  rename.rename_from = "shop";
  rename.rename_to = "shop_copy";
  struct Case {
    const char* name;
    PortableOpts o;
    std::string in, want;
  };
  // Some rules the cases fix: a line is an insert only if INSERT starts in its first column, so
  // the indented one loses the DEFINER inside its literal. The blank after a removed clause goes
  // with it, but one before it stays. Of the collations, ai_ci and as_ci become unicode_ci, as_cs
  // and bin become bin, and utf8mb3 without an underscore stays. A GTID statement runs to a line
  // ending in a semicolon, trailing blanks and CR allowed, and takes everything between with it.
  const Case cases[] = {
      {"trigger definer", definer,
       "/*!50003 CREATE*/ /*!50017 DEFINER=`root`@`localhost`*/ /*!50003 TRIGGER t BEFORE INSERT ON x */;;\n",
       "/*!50003 CREATE*/ /*!50017 */ /*!50003 TRIGGER t BEFORE INSERT ON x */;;\n"},
      {"view definer keeps SQL SECURITY", definer, "/*!50013 DEFINER=`app`@`%` SQL SECURITY DEFINER */\n",
       "/*!50013 SQL SECURITY DEFINER */\n"},
      {"quoted and bare definers", definer,
       "CREATE DEFINER='o\\'neil'@'10.%' PROCEDURE p() BEGIN END; CREATE DEFINER=app.x@host-1 FUNCTION f\n",
       "CREATE PROCEDURE p() BEGIN END; CREATE FUNCTION f\n"},
      {"doubled backticks in a definer", definer, "CREATE DEFINER = `we``ird`@`h``h` VIEW v\n",
       "CREATE VIEW v\n"},
      {"definer in an insert stays", definer, "INSERT INTO t VALUES ('DEFINER=`x`@`y` ');\n",
       "INSERT INTO t VALUES ('DEFINER=`x`@`y` ');\n"},
      {"indented insert is rewritten", definer, "  INSERT INTO t VALUES ('DEFINER=`x`@`y` ');\n",
       "  INSERT INTO t VALUES ('');\n"},
      {"mysql 8 collations", coll,
       "CREATE TABLE t (a text COLLATE utf8mb4_0900_ai_ci, b text COLLATE utf8mb4_0900_as_cs, "
       "c text COLLATE utf8mb4_0900_bin) DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_0900_ai_ci;\n",
       "CREATE TABLE t (a text COLLATE utf8mb4_unicode_ci, b text COLLATE utf8mb4_bin, "
       "c text COLLATE utf8mb4_bin) DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;\n"},
      {"mariadb uca1400 and utf8mb3", coll,
       "a utf8mb3_uca1400_ai_ci b utf8mb4_uca1400_as_ci c utf8mb3_general_ci d utf8mb3_bin e utf8mb3 f "
       "utf8mb3_unicode_520_ci\n",
       "a utf8_unicode_ci b utf8mb4_unicode_ci c utf8_general_ci d utf8_bin e utf8mb3 f "
       "utf8_unicode_520_ci\n"},
      {"capitals keep the charset's case", coll, "COLLATE=UTF8MB4_0900_AI_CI;\n",
       "COLLATE=UTF8MB4_unicode_ci;\n"},
      {"no word boundary, no change", coll, "xutf8mb4_0900_ai_ci\n", "xutf8mb4_0900_ai_ci\n"},
      {"collation in an insert stays", coll, "INSERT INTO t VALUES ('utf8mb4_0900_ai_ci');\n",
       "INSERT INTO t VALUES ('utf8mb4_0900_ai_ci');\n"},
      {"gtid one line", gtid, "SET @@GLOBAL.GTID_PURGED=/*!80000 '+'*/ 'uuid:1-5';\nSELECT 1;\n",
       "-- SET @@GLOBAL.GTID_PURGED skipped by Brevane\nSELECT 1;\n"},
      {"gtid over three lines", gtid,
       "SET @@GLOBAL.GTID_PURGED=/*!80000 '+'*/ 'a:1-5,\nb:1-9,\nc:1-2';\nINSERT INTO t VALUES (1);\n",
       "-- SET @@GLOBAL.GTID_PURGED skipped by Brevane\nINSERT INTO t VALUES (1);\n"},
      {"gtid with trailing blanks and CR", gtid, "SET @@GLOBAL.GTID_PURGED='x:1';  \r\nSELECT 2;\n",
       "-- SET @@GLOBAL.GTID_PURGED skipped by Brevane\nSELECT 2;\n"},
      {"insert inside a skipped gtid statement is dropped", gtid,
       "SET @@GLOBAL.GTID_PURGED='a:1,\nINSERT INTO t VALUES (1),\nb:2';\nSELECT 3;\n",
       "-- SET @@GLOBAL.GTID_PURGED skipped by Brevane\nSELECT 3;\n"},
      {"session binlog lines dropped", gtid,
       "SET @MYSQLDUMP_TEMP_LOG_BIN = @@SESSION.SQL_LOG_BIN;\nSET @@SESSION.SQL_LOG_BIN= 0;\nSELECT 4;\n"
       "SET @@SESSION.SQL_LOG_BIN = @MYSQLDUMP_TEMP_LOG_BIN;\n",
       "SELECT 4;\n"},
      {"gtid lines pass without the switch", definer,
       "SET @@GLOBAL.GTID_PURGED='x:1';\nSET @@SESSION.SQL_LOG_BIN= 0;\n",
       "SET @@GLOBAL.GTID_PURGED='x:1';\nSET @@SESSION.SQL_LOG_BIN= 0;\n"},
      {"rename qualified names", rename,
       "CREATE VIEW `shop`.`v` AS SELECT `shop`.`orders`.`id` FROM shop.orders JOIN myshop.x JOIN "
       "`shop_old`.t WHERE n = 'shop.orders' AND `shop`=1;\n",
       "CREATE VIEW `shop_copy`.`v` AS SELECT `shop_copy`.`orders`.`id` FROM `shop_copy`.orders JOIN "
       "myshop.x JOIN "
       "`shop_old`.t WHERE n = 'shop.orders' AND `shop`=1;\n"},
      {"rename leaves USE alone", rename, "USE `shop`;\nCREATE DATABASE shop;\n",
       "USE `shop`;\nCREATE DATABASE shop;\n"},
      {"rename at the start of a line", rename, "shop.f();\n", "`shop_copy`.f();\n"},
      {"inserts are not renamed", rename, "INSERT INTO `shop`.`t` VALUES (1);\n",
       "INSERT INTO `shop`.`t` VALUES (1);\n"},
      {"no final newline", definer, "CREATE DEFINER=`a`@`b` VIEW v", "CREATE VIEW v"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Rewrite(c.in, c.o), c.want) << c.name;
    // With three bytes per read almost every output line is handed out in pieces, so the reader
    // must remember how far it got between calls.
    EXPECT_EQ(Rewrite(c.in, c.o, 3), c.want) << c.name << " (small reads)";
  }
}

// An INSERT line that does not end its statement makes the lines after it data as well, until one
// ends in a semicolon. The semicolon inside the literal of row 4 is not at the end of its line and
// closes nothing.
TEST(PortableSQL, RowsOnLinesOfTheirOwnAreData) {
  PortableOpts o = All();
  o.rename_from = "shop";
  o.rename_to = "shop_copy";
  const std::string rows =
      "INSERT INTO `t` VALUES\n(1,'DEFINER=`x`@`y` '),\n(2,'utf8mb4_0900_ai_ci'),\n(3,'`shop`.x shop.y'),\n"
      "(4,'SET @@GLOBAL.GTID_PURGED=1;');\n";
  // The CREATE line after the rows shows that the data state ends with the statement; if it
  // lasted, this line would pass unchanged.
  EXPECT_EQ(Rewrite(rows + "CREATE DEFINER=`a`@`b` VIEW `shop`.v\n", o),
            rows + "CREATE VIEW `shop_copy`.v\n");
  EXPECT_EQ(Rewrite(rows + "CREATE DEFINER=`a`@`b` VIEW `shop`.v\n", o, 5),
            rows + "CREATE VIEW `shop_copy`.v\n");
  // A row longer than the read buffer, and the statement's end right after it.
  const std::string big = "INSERT INTO t VALUES\n(1,'" + std::string(70000, 'x') +
                          " DEFINER=`a`@`b` '),\n(2,'" + std::string(65536 - 6, 'y') + "');\n";
  // The first row is longer than the 64 KiB buffer and holds a clause that must stay. In the
  // second, 4 bytes of opening, 65530 letters and the two characters after them make 65536, so a
  // buffer filled from the start of the row stops just before the semicolon. Missing it there
  // would leave the CREATE line treated as data.
  EXPECT_EQ(Rewrite(big + "CREATE DEFINER=`a`@`b` VIEW w\n", o), big + "CREATE VIEW w\n");
  // Here 4 + 65529 + 3 = 65536, so the semicolon is the last byte that fits and the newline comes
  // alone in the next read. The end of the statement must be recognised across that gap.
  const std::string exact = "INSERT INTO t VALUES\n(1,'" + std::string(65536 - 7, 'z') + "');\n";
  EXPECT_EQ(Rewrite(exact + "CREATE DEFINER=`a`@`b` VIEW w\n", o), exact + "CREATE VIEW w\n");
}

TEST(PortableSQL, LongLines) {
  PortableOpts o;
  o.strip_definer = true;
  // A long insert passes unchanged, though it holds a DEFINER clause.
  std::string insert = "INSERT INTO t VALUES ('DEFINER=`a`@`b` " + std::string(200000, 'x') + "');\n";
  // The line is several buffers long, so its later parts do not begin with INSERT. They still have
  // to be taken as the same insert, and the next line as a new one.
  EXPECT_EQ(Rewrite(insert + "CREATE DEFINER=`a`@`b` VIEW v\n", o), insert + "CREATE VIEW v\n");
  // A long other line is rewritten whole.
  std::string tail(100000, 'y');
  std::string line = "CREATE DEFINER=`a`@`b` VIEW v AS SELECT '" + tail + "' DEFINER=`c`@`d` x\n";
  // The second clause lies 100000 bytes into the line, beyond one buffer, so it is removed only if
  // the line is gathered whole before it is rewritten.
  EXPECT_EQ(Rewrite(line, o), "CREATE VIEW v AS SELECT '" + tail + "' x\n");
  // Beyond 16 MiB it passes unchanged.
  std::string huge = "CREATE DEFINER=`a`@`b` VIEW v AS SELECT '" + std::string(17u << 20, 'z') + "'\n";
  // 17 MiB is over the 16 MiB limit, so this line keeps its clause. The short line after it must
  // be rewritten again, which shows that the pass-through ends with the long line.
  std::string out = Rewrite(huge + "CREATE DEFINER=`a`@`b` VIEW w\n", o, 1 << 20);
  // Length, start and end together pin down the result without a failed comparison printing 17
  // MiB.
  EXPECT_EQ(out.size(), huge.size() + std::string("CREATE VIEW w\n").size());
  EXPECT_TRUE(out.starts_with("CREATE DEFINER=`a`@`b` VIEW v"));
  EXPECT_TRUE(out.ends_with("'\nCREATE VIEW w\n"));
}

// A reader that gives its data, then fails.
class FailingReader final : public base::Reader {
 public:
  explicit FailingReader(std::string data) : data_(std::move(data)) {}
  base::Result<size_t> Read(std::span<std::byte> buf) override {
    // Once the data is used up each read fails and none returns 0, so the stream has no regular
    // end that could hide the error.
    if (data_.empty()) return base::Fail(base::ErrorKind::kIo, "disk on fire");
    // A small buffer takes just a part; the rest stays in data_ for the next read.
    size_t n = std::min(buf.size(), data_.size());
    memcpy(buf.data(), data_.data(), n);
    data_.erase(0, n);
    return n;
  }

 private:
  std::string data_;
};

TEST(PortableSQL, InputErrorComesAfterTheBytesBeforeIt) {
  // The last piece has no newline, so the rewriter is still waiting for the rest of that line when
  // the input fails. It has to give those bytes out before it reports the error.
  FailingReader in("CREATE DEFINER=`a`@`b` VIEW v;\nhalf a li");
  PortableOpts o;
  o.strip_definer = true;
  // This overload does not own its input, so the FailingReader is declared first and outlives r.
  auto r = PortableSQL(in, o);
  std::string got;
  std::vector<std::byte> buf(7);
  while (true) {
    auto n = r->Read(buf);
    if (!n) {
      EXPECT_EQ(n.error().Message(), "disk on fire");
      break;
    }
    ASSERT_NE(*n, 0u) << "the error must not read as a clean end";
    got.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  EXPECT_EQ(got, "CREATE VIEW v;\nhalf a li");
}

TEST(SchemaRenamer, Cases) {
  // An empty std::function tests as false, which is how a caller learns that there is nothing to
  // rename.
  EXPECT_FALSE(SchemaRenamer("", "x"));
  EXPECT_FALSE(SchemaRenamer("x", ""));
  EXPECT_FALSE(SchemaRenamer("x", "x"));
  // The old name contains a dot, so a bare shop.eu.t could just as well mean table eu in database
  // shop; only the quoted form is unambiguous. The backtick in the new name is doubled to stay
  // valid inside the quotes.
  auto r = SchemaRenamer("shop.eu", "we`ird");
  ASSERT_TRUE(r);
  // Not a plain identifier: only the quoted form is renamed.
  EXPECT_EQ(r("SELECT `shop.eu`.t, shop.eu.t FROM x"), "SELECT `we``ird`.t, shop.eu.t FROM x");
  // A dollar sign is allowed in an unquoted name, so the bare form is renamed here. Both it and
  // the backslash must be taken literally, not as pattern or replacement syntax. The name after @
  // is a user variable and stays.
  auto s = SchemaRenamer("a$b", "c\\d");
  ASSERT_TRUE(s);
  EXPECT_EQ(s("x a$b.t,(a$b.u) @a$b.v"), "x `c\\d`.t,(`c\\d`.u) @a$b.v");
}

TEST(ConvertCollations, DatabaseCollation) {
  // The function also takes a bare collation name, not only a line of SQL, and returns a name it
  // has no mapping for as it came.
  EXPECT_EQ(ConvertCollations("utf8mb4_0900_ai_ci"), "utf8mb4_unicode_ci");
  EXPECT_EQ(ConvertCollations("utf8mb3_general_ci"), "utf8_general_ci");
  EXPECT_EQ(ConvertCollations("latin1_swedish_ci"), "latin1_swedish_ci");
  EXPECT_EQ(ConvertCollations(""), "");
}

// Writes a file, compressed by its name's ending.
void WriteStored(const std::filesystem::path& p, const std::string& content) {
  auto w = base::FileWriter::Create(p.string());
  ASSERT_TRUE(w.has_value());
  pipeline::ChainOptions o;
  // The ending decides the compression, so .zst and .gz names get really compressed content and
  // .sql names plain text.
  o.compression = pipeline::DetectFromName(p.filename().string()).compression;
  auto chain = pipeline::NewWriteChain(**w, o);
  ASSERT_TRUE(chain.has_value());
  ASSERT_TRUE((*chain)->Write(base::AsBytes(content)).has_value());
  // The chain is closed before the file, since a compressor writes its last block on closing and
  // needs the file still open for it.
  ASSERT_TRUE((*chain)->Close().has_value());
  ASSERT_TRUE((*w)->Close().has_value());
}

TEST(RewriteMydumperSchemas, RewritesSchemaFilesOnly) {
  testutil::TempDir dir;
  const std::string definer = "CREATE DEFINER=`root`@`%` VIEW v AS SELECT 1;\n";
  WriteStored(dir / "shop-schema-create.sql", "CREATE DATABASE `shop` COLLATE utf8mb4_0900_ai_ci;\n");
  WriteStored(dir / "shop.t-schema.sql.zst", "CREATE TABLE t (a text COLLATE utf8mb4_0900_ai_ci);\n");
  WriteStored(dir / "shop.v-schema-view.sql.gz", definer);
  WriteStored(dir / "shop.t-schema-triggers.sql", definer);
  WriteStored(dir / "shop.t.00000.sql.zst", "INSERT INTO t VALUES ('utf8mb4_0900_ai_ci');\n");
  // This line is no insert, so the stream rewrite would change it. That it survives shows that
  // data files are told apart by their names and not by their content.
  WriteStored(dir / "shop.t.00001.sql", "  not an insert utf8mb4_0900_ai_ci\n");
  auto data_before = testutil::ReadFile(dir / "shop.t.00000.sql.zst");

  // This call comes first, while all the files are still in their original state: without a switch
  // the walk must report 0.
  EXPECT_EQ(RewriteMydumperSchemas(dir.str(), PortableOpts{}).value(), 0);
  auto n = RewriteMydumperSchemas(dir.str(), All());
  ASSERT_TRUE(n.has_value()) << n.error().Message();
  // The four are the database creation, table, view and trigger files; the two data files are not
  // counted.
  EXPECT_EQ(*n, 4);
  EXPECT_EQ(testutil::ReadFile(dir / "shop-schema-create.sql"),
            "CREATE DATABASE `shop` COLLATE utf8mb4_unicode_ci;\n");
  // The rewritten file is plain, so its name loses the compression ending and the old compressed
  // file has to go. Otherwise the folder would hold the table's schema twice.
  EXPECT_FALSE(std::filesystem::exists(dir / "shop.t-schema.sql.zst"));
  EXPECT_EQ(testutil::ReadFile(dir / "shop.t-schema.sql"),
            "CREATE TABLE t (a text COLLATE utf8mb4_unicode_ci);\n");
  EXPECT_EQ(testutil::ReadFile(dir / "shop.v-schema-view.sql"), "CREATE VIEW v AS SELECT 1;\n");
  EXPECT_EQ(testutil::ReadFile(dir / "shop.t-schema-triggers.sql"), "CREATE VIEW v AS SELECT 1;\n");
  // The compressed bytes are compared, so even unpacking and repacking the same content could show
  // up.
  EXPECT_EQ(testutil::ReadFile(dir / "shop.t.00000.sql.zst"), data_before);
  EXPECT_EQ(testutil::ReadFile(dir / "shop.t.00001.sql"), "  not an insert utf8mb4_0900_ai_ci\n");
  struct stat st;
  ASSERT_EQ(stat((dir / "shop.t-schema.sql").c_str(), &st), 0);
  // A temporary name left behind would mean that a rewrite was not carried through to its rename.
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    EXPECT_FALSE(e.path().string().ends_with(".brevane-tmp")) << e.path();
}

TEST(RewriteMydumperSchemas, FailureLeavesTheOldFile) {
  testutil::TempDir dir;
  testutil::WriteFile(dir / "shop.a-schema.sql", "CREATE DEFINER=`x`@`y` VIEW a;\n");
  // The ending promises zstd but the content is none, so decompression fails in the middle of the
  // walk.
  testutil::WriteFile(dir / "shop.b-schema.sql.zst", "not zstd at all");
  testutil::WriteFile(dir / "shop.c-schema.sql", "CREATE DEFINER=`x`@`y` VIEW c;\n");
  auto n = RewriteMydumperSchemas(dir.str(), All());
  ASSERT_FALSE(n.has_value());
  // The file before the broken one is done and the one after it is untouched, so the files are
  // visited in name order and the walk stops at the first failure. What was already rewritten is
  // not rolled back.
  EXPECT_EQ(testutil::ReadFile(dir / "shop.a-schema.sql"), "CREATE VIEW a;\n");
  EXPECT_EQ(testutil::ReadFile(dir / "shop.b-schema.sql.zst"), "not zstd at all");
  EXPECT_FALSE(std::filesystem::exists(dir / "shop.b-schema.sql"));
  EXPECT_FALSE(std::filesystem::exists(dir / "shop.b-schema.sql.brevane-tmp"));
  EXPECT_EQ(testutil::ReadFile(dir / "shop.c-schema.sql"), "CREATE DEFINER=`x`@`y` VIEW c;\n");
}

TEST(RenameMydumperSchemas, LongestSourceWins) {
  testutil::TempDir dir;
  const std::string body = "CREATE VIEW `shop`.`v` AS SELECT * FROM `shop.eu`.`orders`, shop.x;\n";
  testutil::WriteFile(dir / "shop-schema-create.sql", "CREATE DATABASE `shop`;\n");
  testutil::WriteFile(dir / "shop.eu-schema-create.sql", "CREATE DATABASE `shop.eu`;\n");
  testutil::WriteFile(dir / "shop.eu.orders-schema.sql", body);
  testutil::WriteFile(dir / "shop.orders-schema.sql", body);
  testutil::WriteFile(dir / "shop-schema-post.sql", body);
  testutil::WriteFile(dir / "other.t-schema.sql", body);
  testutil::WriteFile(dir / "shop.orders.00000.sql", body);
  // The blanks around shop2 are trimmed off, and a target of blanks alone renames nothing, so the
  // file of the database other is left out.
  auto n = RenameMydumperSchemas(dir.str(), {{"shop", "shop_eu"}, {"shop.eu", " shop2 "}, {"other", "  "}});
  ASSERT_TRUE(n.has_value()) << n.error().Message();
  // Counted are the two table files and shop-schema-post.sql. Both creation files, the data file
  // and the file of other are not.
  EXPECT_EQ(*n, 3);
  // The name starts with shop as well as shop.eu, and the longer one claims the file. Each file
  // gets the rename of its own database only, so the references to shop in it stay.
  EXPECT_EQ(testutil::ReadFile(dir / "shop.eu.orders-schema.sql"),
            "CREATE VIEW `shop`.`v` AS SELECT * FROM `shop2`.`orders`, shop.x;\n");
  // The reverse case: shop is renamed in both its quoted and bare form, while the quoted shop.eu
  // is a different name and stays.
  EXPECT_EQ(testutil::ReadFile(dir / "shop.orders-schema.sql"),
            "CREATE VIEW `shop_eu`.`v` AS SELECT * FROM `shop.eu`.`orders`, `shop_eu`.x;\n");
  EXPECT_EQ(testutil::ReadFile(dir / "shop-schema-post.sql"),
            "CREATE VIEW `shop_eu`.`v` AS SELECT * FROM `shop.eu`.`orders`, `shop_eu`.x;\n");
  EXPECT_EQ(testutil::ReadFile(dir / "shop-schema-create.sql"), "CREATE DATABASE `shop`;\n");
  EXPECT_EQ(testutil::ReadFile(dir / "other.t-schema.sql"), body);
  EXPECT_EQ(testutil::ReadFile(dir / "shop.orders.00000.sql"), body);
  // An unchanged and an empty target leave no rename to do, so no file is rewritten although
  // several names start with shop.
  EXPECT_EQ(RenameMydumperSchemas(dir.str(), {{"shop", "shop"}, {"x", ""}}).value(), 0);
}

}  // namespace
}  // namespace brevane::mysql
