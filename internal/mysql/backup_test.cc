// The pure parts of the logical MySQL backups: command lines, the parsing of dump heads and
// mydumper metadata, the mydumper filter and the start positions of a run.

#include "internal/mysql/backup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>

#include "internal/engine/tools.h"
#include "internal/mysql/backup_fakes_test.h"
#include "tests/testutil.h"

namespace brevane::mysql {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsSupersetOf;
using ::testing::Not;
namespace fs = std::filesystem;
using fakes::ScopedEnv;

// ---- Dump heads ----

TEST(ParseDumpEndsTest, MariaDBPrintsItsGTIDAfterTheData) {
  // MASTER_USE_GTID=slave_pos mentions a GTID but gives no value, so it must not be taken for one.
  // The filler stands for table data and makes the head longer than 64 KiB.
  const std::string head =
      "-- CHANGE MASTER TO MASTER_USE_GTID=slave_pos;\n"
      "-- CHANGE MASTER TO MASTER_LOG_FILE='mysql-bin.000001', MASTER_LOG_POS=7698137;\n" +
      std::string(70000, 'x');
  const std::string tail =
      "UNLOCK TABLES;\n\n-- The deferred gtid setting for slave corresponding to the master-data "
      "CHANGE-MASTER "
      "follows\n\n-- Preferably use GTID to start replication from GTID position:\n\n"
      "-- SET GLOBAL gtid_slave_pos='0-1-1039,1-2-7';\n/*!40103 SET TIME_ZONE=@OLD_TIME_ZONE */;\n";
  engine::Meta meta;
  ParseDumpEnds(head, tail, meta);
  // The results of both ends meet in one meta: the GTID comes from the tail, the file and position
  // from the head.
  EXPECT_EQ(meta["gtid"], "0-1-1039,1-2-7");
  EXPECT_EQ(meta["binlog_file"], "mysql-bin.000001");
  EXPECT_EQ(meta["binlog_pos"], 7698137);
  // The head's GTID wins; a tail position is never taken.
  engine::Meta own;
  ParseDumpEnds("SET @@GLOBAL.GTID_PURGED='u:1-3';\n",
                "MASTER_LOG_FILE='m.9', MASTER_LOG_POS=4; gtid_slave_pos='0-1-2';", own);
  EXPECT_EQ(own["gtid"], "u:1-3");
  EXPECT_FALSE(own.contains("binlog_file"));
}

TEST(ParseBinlogHeaderTest, PositionsAndGTIDs) {
  // An unset optional means that the key must be missing from the metadata, not that it is present
  // and empty.
  struct Case {
    std::string what;
    std::string head;
    std::optional<std::string> file;
    std::optional<int64_t> pos;
    std::optional<std::string> gtid;
  };
  // File and position count only as a pair, in the MASTER or SOURCE spelling, and may be split by
  // a line break. 'broken' has no position behind it, so m.000002 at 4 is taken, and the later
  // m.000009 is ignored. A GTID set over two lines is joined without the blanks, and the '+' in
  // the version comment is not part of it. 99999999999999999999 exceeds the largest signed 64-bit
  // number, 9223372036854775807, so that position is dropped while its file stays.
  const std::vector<Case> cases = {
      {"mysql 8.0.23 and later",
       "--\n-- CHANGE REPLICATION SOURCE TO SOURCE_LOG_FILE='binlog.000042', SOURCE_LOG_POS=157;\n",
       "binlog.000042", 157, std::nullopt},
      {"mariadb with --gtid",
       "-- GTID to start replication from\n\n-- SET GLOBAL gtid_slave_pos='0-1-17';\n\n"
       "-- CHANGE MASTER TO MASTER_LOG_FILE='mysql-bin.000003',\n   MASTER_LOG_POS=1234;\n",
       "mysql-bin.000003", 1234, "0-1-17"},
      {"gtid purged over two lines",
       "SET @@GLOBAL.GTID_PURGED=/*!80000 '+'*/ '3e11fa47-71ca-11e1-9e33-c80aa9429562:1-5,\n"
       "  b1a2c3d4-0000-11e1-9e33-c80aa9429562:1-3';\n",
       std::nullopt, std::nullopt,
       "3e11fa47-71ca-11e1-9e33-c80aa9429562:1-5,b1a2c3d4-0000-11e1-9e33-c80aa9429562:1-3"},
      {"gtid purged of mysql 5.7 without a version comment", "SET @@GLOBAL.GTID_PURGED='uuid:1-9';\n",
       std::nullopt, std::nullopt, "uuid:1-9"},
      {"gtid purged wins over gtid_slave_pos",
       "gtid_slave_pos='0-1-1';\nSET @@GLOBAL.GTID_PURGED=/*!80000 '+'*/ 'u:1';\n", std::nullopt,
       std::nullopt, "u:1"},
      {"a position too large for 64 bits keeps only the file",
       "MASTER_LOG_FILE='m.000001', MASTER_LOG_POS=99999999999999999999;", "m.000001", std::nullopt,
       std::nullopt},
      {"the first complete position counts",
       "MASTER_LOG_FILE='broken', garbage\nMASTER_LOG_FILE='m.000002', MASTER_LOG_POS=4;\n"
       "SOURCE_LOG_FILE='m.000009', SOURCE_LOG_POS=9;",
       "m.000002", 4, std::nullopt},
      {"nothing recorded", "-- MySQL dump 10.13\nCREATE TABLE `t` (id int);\n", std::nullopt, std::nullopt,
       std::nullopt},
  };
  for (const auto& c : cases) {
    engine::Meta meta;
    ParseBinlogHeader(c.head, meta);
    // Turns a missing key into an unset optional, so one comparison covers both value and absence.
    // A value that isn't a string would make get throw.
    auto text = [&](const char* key) -> std::optional<std::string> {
      auto it = meta.find(key);
      if (it == meta.end()) return std::nullopt;
      return it->second.get<std::string>();
    };
    EXPECT_EQ(text("binlog_file"), c.file) << c.what;
    EXPECT_EQ(text("gtid"), c.gtid) << c.what;
    auto pos = meta.find("binlog_pos");
    if (c.pos) {
      ASSERT_NE(pos, meta.end()) << c.what;
      // The position must be stored as a JSON integer; the text "157" would not do here, although
      // RunStarts can read such a text.
      EXPECT_TRUE(pos->second.is_number_integer()) << c.what;
      EXPECT_EQ(pos->second.get<int64_t>(), *c.pos) << c.what;
    } else {
      EXPECT_EQ(pos, meta.end()) << c.what;
    }
  }
}

// ---- mydumper metadata ----

TEST(ParseMydumperMetadataTest, Formats) {
  struct Case {
    std::string what;
    std::string text;
    std::optional<std::string> file;
    std::optional<int64_t> pos;
    std::optional<std::string> gtid;
  };
  // Three families of keys lead to the same metadata: Log and Pos, File and Position, and the
  // SOURCE_LOG names. Blanks and quotes around a value are removed, so '77' becomes 77. A key with
  // nothing behind it may take its value from the next line. "Pos: x" is no number and is passed
  // over, so the later "Position: 12" supplies it. A key must begin its line, and an empty GTID
  // leaves the key out.
  const std::vector<Case> cases = {
      {"mydumper 0.10",
       "Started dump at: 2024-05-01 10:00:00\nSHOW MASTER STATUS:\n\tLog: mysql-bin.000007\n\tPos: 154\n"
       "\tGTID:0-1-42\n\nFinished dump at: 2024-05-01 10:00:01\n",
       "mysql-bin.000007", 154, "0-1-42"},
      {"empty gtid on the last line",
       "SHOW MASTER STATUS:\n\tLog: binlog.000002\n\tPos: 154\n\tGTID:", "binlog.000002", 154, std::nullopt},
      {"ini style of newer versions",
       "[config]\nquote_character = BACKTICK\n\n[source]\nFile = binlog.000011\nPosition = 893\n"
       "Executed_Gtid_Set = 'a-b-c:1-20'\n",
       "binlog.000011", 893, "a-b-c:1-20"},
      {"quoted values", "SOURCE_LOG_FILE = 'b.000001'\nSOURCE_LOG_POS = '77'\n", "b.000001", 77,
       std::nullopt},
      {"a value taken from the next line", "Log:\n   mysql-bin.000003\nPos: x\nPosition: 12\n",
       "mysql-bin.000003", 12, std::nullopt},
      {"keys inside a line do not count", "note Log: x.000001 Pos: 5\n", std::nullopt, std::nullopt,
       std::nullopt},
  };
  for (const auto& c : cases) {
    engine::Meta meta;
    ParseMydumperMetadata(c.text, meta);
    auto text = [&](const char* key) -> std::optional<std::string> {
      auto it = meta.find(key);
      if (it == meta.end()) return std::nullopt;
      return it->second.get<std::string>();
    };
    EXPECT_EQ(text("binlog_file"), c.file) << c.what;
    EXPECT_EQ(text("gtid"), c.gtid) << c.what;
    auto pos = meta.find("binlog_pos");
    // As with the dump heads, a position that was not found must leave no key at all, rather than
    // a zero.
    if (c.pos) {
      ASSERT_NE(pos, meta.end()) << c.what;
      EXPECT_EQ(pos->second.get<int64_t>(), *c.pos) << c.what;
    } else {
      EXPECT_EQ(pos, meta.end()) << c.what;
    }
  }
}

// ---- mydumper command-line pieces ----

TEST(MydumperRegexTest, Filters) {
  // Two lookaheads at the start decide on database.table. shop.orders passes: it begins with a
  // wanted database and isn't excluded. shop.audit_log meets the second lookahead and is refused,
  // while shop.audit_log2 passes because of the $. shopping.x fails the first, since a dot must
  // follow shop.
  EXPECT_EQ(MydumperRegex({"shop", "crm"}, {"shop.audit_log"}),
            R"(^(?=(?:shop|crm)\.)(?!(?:shop\.audit_log$)))");
  // Names are taken literally, so every regex character is escaped and a.b can't match axb.
  // Without exclusions the second lookahead is left out altogether; an empty one would match
  // everywhere and refuse every table.
  EXPECT_EQ(MydumperRegex({"a.b", "x+y(z)|[1]{2}^$*?\\"}, {}),
            R"(^(?=(?:a\.b|x\+y\(z\)\|\[1\]\{2\}\^\$\*\?\\)\.))");
  // Entries without a dot or with an empty side are ignored; blanks are trimmed; the first dot splits.
  EXPECT_EQ(MydumperRegex({"db"}, {"nodot", ".t", "db.", "  db.t1  ", "db.t.x"}),
            R"(^(?=(?:db)\.)(?!(?:db\.t1$|db\.t\.x$)))");
}

TEST(MydumperCompressArgTest, ByHelpText) {
  // Three kinds of help text: a plain switch without values, one that lists both methods, and one
  // that offers gzip only.
  const std::string kOld = "  -c, --compress              Compress output files\n";
  const std::string kNew =
      "  -c, --compress              Compress output files using: /usr/bin/gzip and "
      "/usr/bin/zstd. Options: GZIP and ZSTD. Default: GZIP\n";
  const std::string kGzipOnly = "  -c, --compress   Compress output files. Options: GZIP\n";
  struct Case {
    std::string help, compression, want;
  };
  // The help text decides the form. Without a list of methods only the bare switch can be given.
  // With a list, an empty setting means zstd, short names such as gz are understood, and the value
  // is spelled as the help text has it: gzip for kNew, GZIP for kGzipOnly. A wish for zstd falls
  // back to gzip where nothing else is offered. "none" and the unknown lz4 give no argument, hence
  // an uncompressed dump.
  const std::vector<Case> cases = {
      {kOld, "zstd", "--compress"},
      {kOld, "none", ""},
      {kNew, "", "--compress=zstd"},
      {kNew, "ZSTD", "--compress=zstd"},
      {kNew, "gz", "--compress=gzip"},
      {kGzipOnly, "zst", "--compress=GZIP"},
      {"no compression here", "zstd", ""},
      {kNew, "lz4", ""},
      // Only whole words count.
      {"--compress  uses zstdmt or gzipped files", "zstd", "--compress"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MydumperCompressArg(c.help, c.compression), c.want) << c.compression << " / " << c.help;
  }
}

TEST(MydumperTLSArgsTest, ByModeAndHelp) {
  testutil::TempDir dir;
  const std::string kSSLMode = "--ssl-mode  Desired security state\n--ca  The path name to the CA file\n";
  const std::string kSSL =
      "--ssl   Connect using SSL\n--ca   The path name to the certificate authority file\n";
  // One server object is changed step by step below, so each expectation depends on the mode and
  // CA set last above it.
  store::Server s;
  s.ca_cert = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
  const std::string ca = (dir.path() / "mydumper-ca.pem").string();

  s.tls_mode = "verify";
  // The call also has a side effect: it writes the CA into the given folder under a fixed name,
  // because the tool takes a path and not the certificate itself. The checks that follow read that
  // file.
  EXPECT_THAT(MydumperTLSArgs(kSSLMode, s, dir.str()),
              ElementsAre("--ssl-mode=VERIFY_IDENTITY", "--ca=" + ca));
  EXPECT_EQ(testutil::ReadFile(ca), s.ca_cert);
  struct stat st;
  ASSERT_EQ(::stat(ca.c_str(), &st), 0);
  // The mask removes the file type bits. What remains must be exactly read and write for the
  // owner.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_THAT(MydumperTLSArgs(kSSL, s, dir.str()), ElementsAre("--ssl", "--ca=" + ca));
  s.tls_mode = "required";
  // ca_cert is still set here, yet no --ca appears: the CA is passed on only when the certificate
  // is to be verified.
  EXPECT_THAT(MydumperTLSArgs(kSSLMode, s, dir.str()), ElementsAre("--ssl-mode=REQUIRED"));
  EXPECT_THAT(MydumperTLSArgs(kSSL, s, dir.str()), ElementsAre("--ssl"));
  s.tls_mode = "disabled";
  EXPECT_THAT(MydumperTLSArgs(kSSLMode, s, dir.str()), ElementsAre("--ssl-mode=DISABLED"));
  // A tool that knows only --ssl is told "disabled" by leaving the switch out, as there is no
  // value to pass.
  EXPECT_THAT(MydumperTLSArgs(kSSL, s, dir.str()), ElementsAre());
  s.tls_mode = "";
  // An empty mode adds nothing and leaves the choice to the tool's own default, unlike "disabled",
  // which is spelled out.
  EXPECT_THAT(MydumperTLSArgs(kSSLMode, s, dir.str()), ElementsAre());
  // A blank CA gives only the mode; a folder that cannot hold the file leaves the CA out quietly.
  s.tls_mode = "verify";
  s.ca_cert = "  \n";
  EXPECT_THAT(MydumperTLSArgs(kSSLMode, s, dir.str()), ElementsAre("--ssl-mode=VERIFY_IDENTITY"));
  s.ca_cert = "PEM";
  EXPECT_THAT(MydumperTLSArgs(kSSLMode, s, (dir.path() / "missing" / "folder").string()),
              ElementsAre("--ssl-mode=VERIFY_IDENTITY"));
}

// ---- mysqldump arguments by tool ----

store::JobOptions Opts(bool routines, bool triggers, bool events, bool record_binlog,
                       std::string gtid_purged) {
  store::JobOptions o;
  o.routines = routines;
  o.triggers = triggers;
  o.events = events;
  o.record_binlog = record_binlog;
  o.gtid_purged = std::move(gtid_purged);
  return o;
}

// present and absent are compared with whole arguments. --set-gtid-purged=AUTO therefore doesn't
// count as --gtid, and the two can be checked independently.
struct ArgsCase {
  std::string what;
  std::string tool_help;  // a fake's help text; empty: the installed mariadb-dump
  std::string flavor;
  store::JobOptions options;
  std::vector<std::string> present;
  std::vector<std::string> absent;
};

TEST(MysqldumpArgsTest, ByToolAndJob) {
  // These seven must follow the option file directly and in this order, whatever the tool and the
  // job.
  const std::vector<std::string> kFixed = {"--single-transaction",
                                           "--quick",
                                           "--skip-lock-tables",
                                           "--hex-blob",
                                           "--default-character-set=utf8mb4",
                                           "--max-allowed-packet=1G",
                                           "--no-tablespaces"};
  // Together the cases show what each choice depends on. --source-data replaces --master-data
  // where the tool's help knows it. --gtid needs the MariaDB tool and a MariaDB server, so the
  // last case, with the same tool but flavor mysql, goes without it. The GTID setting ignores
  // case, and a value other than auto or on becomes OFF. --triggers has an explicit opposite,
  // while routines and events are simply left out.
  const std::vector<ArgsCase> cases = {
      {"mysql 8.0, binlog recorded, gtid auto",
       fakes::kMySQL80Help,
       "mysql",
       Opts(false, true, false, true, "auto"),
       {"--triggers", "--column-statistics=0", "--set-gtid-purged=AUTO", "--source-data=2"},
       {"--master-data=2", "--gtid", "--routines", "--events", "--skip-triggers"}},
      {"mysql 5.7, gtid on, everything on",
       fakes::kMySQL57Help,
       "mysql",
       Opts(true, true, true, true, "On"),
       {"--routines", "--triggers", "--events", "--set-gtid-purged=ON", "--master-data=2"},
       {"--column-statistics=0", "--source-data=2", "--gtid"}},
      {"mysql 8.0, gtid empty or other, binlog off",
       fakes::kMySQL80Help,
       "mysql",
       Opts(false, false, false, false, "commented"),
       {"--skip-triggers", "--set-gtid-purged=OFF"},
       {"--source-data=2", "--master-data=2", "--triggers"}},
      {"mariadb, binlog recorded",
       "",
       "mariadb",
       Opts(false, false, false, true, "auto"),
       {"--master-data=2", "--gtid", "--skip-triggers"},
       {"--source-data=2", "--column-statistics=0", "--set-gtid-purged=AUTO", "--set-gtid-purged=OFF"}},
      {"mariadb tool on a server said to be mysql",
       "",
       "mysql",
       Opts(false, false, false, true, ""),
       {"--master-data=2"},
       {"--gtid"}},
  };
  for (const auto& c : cases) {
    // Built anew for each case and before the tools are looked up, so that one case's fake isn't
    // found in the next.
    fakes::FakeToolDir dir;
    std::string tool = "mariadb-dump";
    if (!c.tool_help.empty()) {
      tool = "mysqldump";
      // The version is the same for every fake, the 5.7 case included. Only the help text differs,
      // so it must be the help that decides which options are used.
      dir.Add(tool, fakes::kMySQL80Version, c.tool_help);
    }
    auto tools = engine::NewTools(nullptr);
    // Cases without a help text rely on an installed mariadb-dump and fail here if there is none.
    ASSERT_TRUE(tools->Get(tool).found) << tool;
    engine::Env env;
    env.tools = tools.get();
    engine::BackupSpec spec;
    spec.flavor = c.flavor;
    spec.job.options = c.options;
    auto args = MysqldumpArgs(env, tool, "/work/conn.cnf", spec);
    ASSERT_FALSE(args.empty());
    // MySQL and MariaDB clients accept this option only as the very first argument.
    EXPECT_EQ(args[0], "--defaults-extra-file=/work/conn.cnf") << c.what;
    EXPECT_THAT(std::vector<std::string>(args.begin() + 1, args.begin() + 8),
                ElementsAre(kFixed[0], kFixed[1], kFixed[2], kFixed[3], kFixed[4], kFixed[5], kFixed[6]))
        << c.what;
    // Order and further arguments don't matter here; only the fixed block above is tied to its
    // places.
    EXPECT_THAT(args, IsSupersetOf(c.present)) << c.what;
    for (const auto& a : c.absent) EXPECT_THAT(args, Not(Contains(a))) << c.what;
    // Nothing switches routines or events off explicitly.
    EXPECT_THAT(args, Not(Contains("--skip-routines"))) << c.what;
    EXPECT_THAT(args, Not(Contains("--skip-events"))) << c.what;
  }
}

TEST(MysqldumpArgsTest, ExtraArgumentsComeLastAndStaySeparate) {
  fakes::FakeToolDir dir;
  dir.Add("mysqldump", fakes::kMySQL80Version, fakes::kMySQL80Help);
  auto tools = engine::NewTools(nullptr);
  engine::Env env;
  env.tools = tools.get();
  engine::BackupSpec spec;
  // The text is split into words as a shell would do it, but no shell runs it. Quotes hold a word
  // together and then vanish, so the semicolon stays inside the --where value. $(touch /tmp/x) is
  // not executed and falls apart into two ordinary words at the blank.
  spec.job.options.extra_args = "--where='id > 5; DROP TABLE x' --skip-extended-insert $(touch /tmp/x)";
  auto args = MysqldumpArgs(env, "mysqldump", "/w/c.cnf", spec);
  // Needed before end() - 4 may be formed. The four words come last, where a client lets a later
  // option override an earlier one.
  ASSERT_GE(args.size(), 4u);
  EXPECT_THAT(std::vector<std::string>(args.end() - 4, args.end()),
              ElementsAre("--where=id > 5; DROP TABLE x", "--skip-extended-insert", "$(touch", "/tmp/x)"));
}

// ---- Start positions ----

TEST(RunStartsTest, WholeBackupAndPerDatabase) {
  auto db = [](std::string name, std::string file, int64_t pos) {
    store::DBEntry e;
    e.name = std::move(name);
    e.binlog_file = std::move(file);
    e.binlog_pos = pos;
    return e;
  };
  // Four databases, of which two count: c has no file and d has position 0, which is no usable
  // start. With the run's own position under the empty key that makes three.
  store::Run per_db;
  per_db.method = "mysqldump";
  per_db.meta["binlog_file"] = "mysql-bin.000003";
  per_db.meta["binlog_pos"] = 400;
  per_db.databases = {db("a", "mysql-bin.000003", 400), db("b", "mysql-bin.000003", 900), db("c", "", 0),
                      db("d", "mysql-bin.000004", 0)};
  auto starts = RunStarts(per_db);
  // The size is checked before the lookups, because starts[...] would add a missing key and so
  // change the number.
  EXPECT_EQ(starts.size(), 3u);
  EXPECT_EQ(starts[""].String(), "mysql-bin.000003:400");
  EXPECT_EQ(starts["a"], (BinlogPos{"mysql-bin.000003", 400}));
  EXPECT_EQ(starts["b"], (BinlogPos{"mysql-bin.000003", 900}));

  store::Run single = per_db;
  // With one file for all databases there is only one position, so the entries of a and b are
  // ignored even though they are filled in.
  single.meta["single_file"] = true;
  EXPECT_EQ(RunStarts(single).size(), 1u);
  single.meta["single_file"] = "true";  // only the boolean counts
  EXPECT_EQ(RunStarts(single).size(), 3u);

  store::Run mydumper;
  mydumper.method = "mydumper";
  mydumper.meta["binlog_file"] = "mysql-bin.000001";
  // Position 0 rules out the run's own start. The entry of database a has a usable position, but
  // for mydumper the databases aren't consulted, so nothing remains.
  mydumper.meta["binlog_pos"] = 0;
  mydumper.databases = {db("a", "mysql-bin.000001", 5)};
  EXPECT_TRUE(RunStarts(mydumper).empty());
  mydumper.meta["binlog_pos"] = "77";  // a text that parses counts
  EXPECT_EQ(RunStarts(mydumper)[""].pos, 77);
}

TEST(PosCompareTest, OrderAndComparability) {
  struct Case {
    BinlogPos a, b;
    // order is 0 both for equal positions and for those that can't be compared, so comparable has
    // to be looked at before order means anything.
    int order;
    bool comparable;
  } cases[] = {
      {{"mysql-bin.000009", 500}, {"mysql-bin.000010", 4}, -1, true},
      {{"mysql-bin.000010", 4}, {"mysql-bin.000009", 500}, 1, true},
      {{"mysql-bin.000010", 120}, {"mysql-bin.000010", 120}, 0, true},
      {{"mysql-bin.000010", 121}, {"mysql-bin.000010", 120}, 1, true},
      {{"mysql-bin.000010", 4}, {"mariadb-bin.000010", 4}, 0, false},
      {{"mysql-bin.index", 4}, {"mysql-bin.index", 4}, 0, false},
      {{"a.b.1000000", 4}, {"a.b.999999", 9}, 1, true},
  };
  // The number after the last dot is compared first and as a number, then the position: 000009 at
  // 500 comes before 000010 at 4, and 1000000 after 999999, which text order would reverse.
  // Different base names can't be compared. Neither can a name whose ending isn't a number, not
  // even with itself.
  for (const auto& c : cases) {
    auto o = PosCompare(c.a, c.b);
    EXPECT_EQ(o.order, c.order) << c.a.String() << " " << c.b.String();
    EXPECT_EQ(o.comparable, c.comparable) << c.a.String() << " " << c.b.String();
  }
}

TEST(StartRangeTest, EarliestAndLatest) {
  // No starts means no range, so callers must test the result before using it.
  EXPECT_FALSE(StartRange({}).has_value());
  // The file number outweighs the position: 000002 at 7000 is earlier than 000003 at 400. The
  // entry of other-bin belongs to another series and can't be ranked, so it moves neither end.
  auto r = StartRange({{"", {"mysql-bin.000003", 400}},
                       {"a", {"mysql-bin.000003", 900}},
                       {"b", {"mysql-bin.000002", 7000}},
                       {"c", {"other-bin.000001", 4}}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->earliest.String(), "mysql-bin.000002:7000");
  EXPECT_EQ(r->latest.String(), "mysql-bin.000003:900");
  // Only entries of two base names: both ends are the first entry visited.
  r = StartRange({{"x", {"one-bin.000001", 4}}, {"y", {"two-bin.000009", 4}}});
  ASSERT_TRUE(r);
  // y can't be compared with x and so can't widen the range, even though its file number is
  // higher.
  EXPECT_EQ(r->earliest, r->latest);
  EXPECT_EQ(r->earliest.String(), "one-bin.000001:4");
  // The ordered JSON type keeps the keys as they were written, so the text can be compared
  // exactly. The last line reads it back and must arrive at the same position.
  nlohmann::ordered_json j = BinlogPos{"mysql-bin.000042", 1337};
  EXPECT_EQ(j.dump(), R"({"file":"mysql-bin.000042","pos":1337})");
  EXPECT_EQ(j.get<BinlogPos>(), (BinlogPos{"mysql-bin.000042", 1337}));
}

}  // namespace
}  // namespace brevane::mysql
