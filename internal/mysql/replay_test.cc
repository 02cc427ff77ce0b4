/*
 * Checks the binlog replay helpers: the argument lists built for the binlog utility, the check on
 * binlog names, and the stream filter that edits the utility's output. Argument lists are compared
 * element by element, so a change of order fails as well as a change of content. The stream
 * arguments depend on the utility's help text, so a small shell script stands in for the utility
 * and prints a chosen text. The filter is fed the same input cut at different places and must give
 * the same bytes each time, with an explicit flush at the end.
 */
#include "internal/mysql/replay.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/quote.h"
#include "internal/engine/tools.h"
#include "tests/testutil.h"

namespace brevane::mysql {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

TEST(BinlogReplayArgsTest, Cases) {
  struct Case {
    std::string name;
    // A start of 4 yields no option while 5 does, since the events of a binlog file begin at byte
    // 4, after its magic bytes. A stop of 0 means no limit.
    int64_t start, stop;
    // An empty db leaves out the database filter. A target equal to db counts as no rename, so no
    // rewrite option appears.
    std::string db, target;
    // For a rename a->b, MariaDB filters on the old name a. MySQL filters on the new name b, so
    // events that already belong to b are first rewritten to __brevane_skip__; otherwise they
    // would pass --database=b together with the renamed ones.
    bool mariadb, skip;
    std::vector<std::string> want;
  } cases[] = {
      {"whole file", 4, 0, "", "", true, false, {"--no-defaults", "/x/b.000001"}},
      {"start 5", 5, 0, "", "", true, false, {"--no-defaults", "--start-position=5", "/x/b.000001"}},
      {"stop 1", 0, 1, "", "", true, false, {"--no-defaults", "--stop-position=1", "/x/b.000001"}},
      {"one database", 300, 9000, "a", "", false, false,
       {"--no-defaults", "--start-position=300", "--stop-position=9000", "--database=a", "/x/b.000001"}},
      {"same name is no rename", 0, 0, "a", "a", true, false, {"--no-defaults", "--database=a", "/x/b.000001"}},
      {"rename, MariaDB", 0, 0, "a", "b", true, false,
       {"--no-defaults", "--rewrite-db=a->b", "--database=a", "/x/b.000001"}},
      {"rename, MySQL", 0, 0, "a", "b", false, false,
       {"--no-defaults", "--rewrite-db=b->__brevane_skip__", "--rewrite-db=a->b", "--database=b", "/x/b.000001"}},
      {"skip GTIDs, MySQL", 0, 0, "", "", false, true, {"--no-defaults", "--skip-gtids", "/x/b.000001"}},
      {"skip GTIDs, MariaDB (the filter drops them)", 0, 0, "", "", true, true, {"--no-defaults", "/x/b.000001"}},
  };
  for (const auto& c : cases) {
    // ElementsAreArray compares in order, which matters here because the two rewrite rules for
    // MySQL have a fixed sequence.
    EXPECT_THAT(BinlogReplayArgs("/x/b.000001", c.start, c.stop, c.db, c.target, c.mariadb, c.skip),
                ElementsAreArray(c.want))
        << c.name;
  }
}

// A utility double: a script that prints a help text naming only the options given.
class StreamArgs : public ::testing::Test {
 protected:
  // Replaces tools_, so a reference from an earlier call is dead after the next one. The text in
  // options goes into the script as it stands and must already be quoted for the shell; printf
  // repeats its format, giving one line per quoted word.
  engine::Tools& ToolsWithHelp(const std::string& options) {
    auto p = dir_ / "mariadb-binlog";
    testutil::WriteFile(p, "#!/bin/sh\nif [ \"$1\" = --help ]; then printf '%s\\n' " + options +
                               "; else echo 'mariadb-binlog Ver 3.5 for Linux (MariaDB)'; fi\n");
    // The script is run as a program, so it needs the execute bit.
    std::filesystem::permissions(p, std::filesystem::perms::owner_all);
    // The lambda copies p because it outlives this function's local variable.
    tools_ = engine::NewTools([p] { return std::map<std::string, std::string>{{"mariadb-binlog", p.string()}}; });
    return *tools_;
  }
  // Declared before tools_, so it is destroyed after it and the script exists as long as the tools
  // do.
  testutil::TempDir dir_;
  std::unique_ptr<engine::Tools> tools_;
};

TEST_F(StreamArgs, FollowAndServerIdOption) {
  // With both server id options on offer, --connection-server-id is the one expected. The slash
  // added to /stage matters: with --raw the result file is a name prefix, and without it the
  // output would be named /stagemysql-bin.000007.
  auto& both = ToolsWithHelp("'  --connection-server-id=#' '  --stop-never-slave-server-id=#'");
  EXPECT_THAT(BinlogStreamArgs(both, "mariadb-binlog", "/w/my.cnf", "/stage", "mysql-bin.000007", 4242, true),
              ElementsAre("--defaults-extra-file=/w/my.cnf", "--read-from-remote-server", "--raw",
                          "--result-file=/stage/", "--stop-never", "--connection-server-id=4242", "mysql-bin.000007"));
  // Without following, the server id 4242 is passed in but must not show up in the arguments.
  EXPECT_THAT(BinlogStreamArgs(both, "mariadb-binlog", "/w/my.cnf", "/stage", "mysql-bin.000007", 4242, false),
              ElementsAre("--defaults-extra-file=/w/my.cnf", "--read-from-remote-server", "--raw",
                          "--result-file=/stage/", "mysql-bin.000007"));
  // Only the older option is on offer, so the id 9 moves to that one.
  auto& old = ToolsWithHelp("'  --stop-never-slave-server-id=#'");
  EXPECT_THAT(BinlogStreamArgs(old, "mariadb-binlog", "/w/my.cnf", "/stage", "b.000001", 9, true),
              ElementsAre("--defaults-extra-file=/w/my.cnf", "--read-from-remote-server", "--raw",
                          "--result-file=/stage/", "--stop-never", "--stop-never-slave-server-id=9", "b.000001"));
  // Neither option is on offer: following is still requested, but the id is left out instead of
  // passing an option the utility doesn't list.
  auto& none = ToolsWithHelp("'  --raw'");
  EXPECT_THAT(BinlogStreamArgs(none, "mariadb-binlog", "/w/my.cnf", "/stage", "b.000001", 9, true),
              ElementsAre("--defaults-extra-file=/w/my.cnf", "--read-from-remote-server", "--raw",
                          "--result-file=/stage/", "--stop-never", "b.000001"));
}

TEST(CheckBinlogNameTest, OnlyTheNameForm) {
  for (std::string ok : {"mysql-bin.000001", "host-1_bin.0123456"}) EXPECT_TRUE(CheckBinlogName(ok)) << ok;
  // A leading dash would be read as an option, and slashes, backslashes or double dots could lead
  // out of a folder. The extension must be digits up to the very end, so a trailing line feed is
  // refused too.
  for (std::string bad : {"", "-mysql-bin.000001", "../mysql-bin.000001", "a/b.000001", "a\\b.000001", "x..y.000001",
                          "mysql-bin.index", "mysql-bin.000001\n", "--stop-never"}) {
    auto st = CheckBinlogName(bad);
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(st.error().Message(), "invalid binlog name: " + base::Quote(bad));
  }
}

// The filter's output for an input cut into pieces of the given sizes (0: the whole input at once).
std::string Filtered(const std::string& input, bool strip, const std::string& from, const std::string& to,
                     size_t piece = 0) {
  base::StringWriter out;
  ReplayFilter f(out, strip, from, to);
  // One more than the size makes a single pass cover the whole input and keeps the step above
  // zero.
  if (piece == 0) piece = input.size() + 1;
  for (size_t i = 0; i < input.size(); i += piece) {
    auto st = f.Write(base::AsBytes(std::string_view(input).substr(i, piece)));
    EXPECT_TRUE(st);
  }
  // Flush hands out a last line that has no line feed, so the output is complete only after it.
  EXPECT_TRUE(f.Flush());
  return out.str;
}

TEST(ReplayFilterTest, GTIDLinesAndDatabaseDDL) {
  const std::string gtid_lines =
      "/*!100101 SET @@session.skip_parallel_replication=0*//*!*/;\n"
      "/*!100001 SET @@session.gtid_domain_id=0*//*!*/;\n"
      "/*!100001 SET @@session.server_id=1*//*!*/;\n"
      "/*!100001 SET @@session.gtid_seq_no=42*//*!*/;\n"
      "START TRANSACTION\n";
  // 23 bytes before the value, 173 of value and 4 after it make 200, which the assertion below
  // confirms.
  const std::string long_line = std::string("INSERT INTO t VALUES ('") + std::string(173, 'v') + "');\n";
  ASSERT_EQ(long_line.size(), 200u);
  struct Case {
    std::string name;
    std::string in;
    bool strip;
    // Both are plain names without quoting: we`ird matches `we``ird` in the input, and n`ew is
    // written as `n``ew`. With a rename set, DDL on another database turns into the no-op DO 0.
    std::string from, to;
    std::string want;
  } cases[] = {
      {"GTID line dropped, its neighbours kept", gtid_lines, true, "", "",
       "/*!100101 SET @@session.skip_parallel_replication=0*//*!*/;\n"
       "/*!100001 SET @@session.gtid_domain_id=0*//*!*/;\n"
       "/*!100001 SET @@session.server_id=1*//*!*/;\n"
       "START TRANSACTION\n"},
      {"GTID line kept without stripping", gtid_lines, false, "", "", gtid_lines},
      {"drop database in backquotes", "DROP DATABASE `a`\n/*!*/;\n", false, "a", "b", "DROP DATABASE `b`\n/*!*/;\n"},
      {"lower-case create schema if not exists, bare", "create schema if not exists a CHARACTER SET utf8mb4\n", false,
       "a", "b", "create schema if not exists `b` CHARACTER SET utf8mb4\n"},
      {"another database", "CREATE DATABASE other\n", false, "a", "b", "DO 0\n"},
      {"doubled backquote inside", "ALTER DATABASE `we``ird` CHARACTER SET latin1\n", false, "we`ird", "n`ew",
       "ALTER DATABASE `n``ew` CHARACTER SET latin1\n"},
      {"long DDL line", "CREATE DATABASE IF NOT EXISTS `a` /*!40100 DEFAULT CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci */\n",
       false, "a", "b",
       "CREATE DATABASE IF NOT EXISTS `b` /*!40100 DEFAULT CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci */\n"},
      {"last line without line feed", "CREATE DATABASE a", false, "a", "b", "CREATE DATABASE `b`"},
      {"DDL not renamed without a rename", "DROP DATABASE `a`\n", false, "", "", "DROP DATABASE `a`\n"},
      {"a 200-byte line passes", long_line + "DROP DATABASE a\n", true, "a", "b", long_line + "DROP DATABASE `b`\n"},
  };
  for (const auto& c : cases) {
    // The sizes move the cuts through keywords, names and line ends. With 64, the 216-byte input
    // of the last case arrives as 64, 64, 64 and 24 bytes, and the last piece holds the end of one
    // line and all of the next.
    for (size_t piece : {0u, 1u, 3u, 7u, 63u, 64u, 65u}) {
      EXPECT_EQ(Filtered(c.in, c.strip, c.from, c.to, piece), c.want) << c.name << ", pieces of " << piece;
    }
  }
}

// A destination that fails: the filter returns the error at once.
class FailingWriter final : public base::Writer {
 public:
  base::Status Write(std::span<const std::byte>) override { return base::Fail(base::ErrorKind::kIo, "broken pipe"); }
};

TEST(ReplayFilterTest, WriteErrorReturned) {
  FailingWriter w;
  ReplayFilter f(w, true, "", "");
  auto st = f.Write(base::AsBytes("SELECT 1;\n"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "broken pipe");
  // A second filter is used because the first has already met an error.
  ReplayFilter g(w, true, "", "");
  // Without a line feed the text is held back, so the failing writer isn't reached yet and the
  // error appears only at Flush.
  ASSERT_TRUE(g.Write(base::AsBytes("SELECT 1")));
  EXPECT_FALSE(g.Flush());
}

}  // namespace
}  // namespace brevane::mysql
