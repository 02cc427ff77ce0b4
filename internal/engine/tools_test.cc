/*
 * Runs the tool registry against fake shell scripts in temporary folders and against the programs
 * installed on the host, checking search order, version text, caching, hints and the choice among
 * PostgreSQL copies. A test that searches first clears the environment variables that steer the
 * search, may then point BREVANE_TOOLS_DIR at its fakes, and only then builds a Tools and asks it.
 * A fake leaves one line in a counter file per run, which tells a cached answer from a new probe.
 * The environment is put back as the scoped objects die, in reverse order of their making.
 */
#include "internal/engine/tools.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "tests/testutil.h"

namespace brevane::engine {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
namespace fs = std::filesystem;

// Sets (or unsets, for nullopt) an environment variable for the life of the object. Tests run one
// at a time in this process and set it before any thread starts.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // The old value is copied into a string before the variable changes, because setenv may
    // invalidate the pointer getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Kept as a pointer, not copied: the name must outlive the object, which the string literals
  // used here do.
  const char* name_;
  // Unset and set-but-empty are kept apart: nullopt removes the variable again at the end, an
  // empty string puts back an empty value.
  std::optional<std::string> old_;
};

// The registry's surroundings without outside influence: no tools folder, no container, no
// Windows program folders.
struct CleanEnv {
  // A ScopedEnv made later in a test for the same variable saves the unset state and dies first,
  // so the host's own value is the last one restored.
  ScopedEnv tools{"BREVANE_TOOLS_DIR", std::nullopt};
  ScopedEnv container{"BREVANE_CONTAINER", std::nullopt};
  ScopedEnv pf{"ProgramFiles", std::nullopt};
  ScopedEnv pw{"ProgramW6432", std::nullopt};
  ScopedEnv px{"ProgramFiles(x86)", std::nullopt};
};

// A fake program: answers --version with version_line (where "$0" is its own path) and --help
// with help; every call is counted in "<path>.calls".
fs::path FakeTool(const fs::path& dir, const std::string& name, const std::string& version_line,
                  const std::string& help = "", const std::string& version_arg = "--version") {
  fs::path p = dir / name;
  // version_line lands inside double quotes, so the shell expands $0 in it. The help text sits in
  // a here-document with a quoted delimiter and is printed as it is. The second line goes to
  // stderr and must not show up in the version.
  testutil::WriteFile(p,
                      "#!/bin/sh\n"
                      "echo \"$1\" >> \"$0.calls\"\n"
                      "case \"$1\" in\n"
                      "  " +
                          version_arg + ") echo \"" + version_line +
                          "\"; echo \"second line\" >&2 ;;\n"
                          "  --help) cat <<'EOF'\n" +
                          help +
                          "\nEOF\n ;;\n"
                          "esac\n");
  ::chmod(p.c_str(), 0755);
  return p;
}

// Counts the runs so far, one line per call. The counter file first appears with the first call,
// so a failed read counts as 0.
int Calls(const fs::path& tool) {
  std::string s;
  try {
    s = testutil::ReadFile(tool.string() + ".calls");
  } catch (...) {
    return 0;
  }
  return static_cast<int>(std::count(s.begin(), s.end(), '\n'));
}

TEST(ToolsTest, ToolsDirFoldersComeBeforeThePathInTheirOrder) {
  CleanEnv clean;
  testutil::TempDir a, b;
  // mysqldump is also in the PATH (/usr/bin); the fake in the second folder wins over it.
  auto fake = FakeTool(b.path(), "mysqldump", "$0  Ver 8.0.36 for Linux (fake of $0)");
  // Both separators are accepted. The first folder is empty, so the search has to go on to the
  // second; a new registry each round keeps a cached answer from hiding how the other separator is
  // handled.
  for (std::string sep : {";", ":"}) {
    ScopedEnv dirs("BREVANE_TOOLS_DIR", a.str() + sep + b.str());
    Tools tools;
    Tool t = tools.Get("mysqldump");
    EXPECT_TRUE(t.found);
    EXPECT_EQ(t.path, fake.string());
    // The first occurrence of the program's full path is shortened to its file name, only that one.
    EXPECT_EQ(t.version, "mysqldump  Ver 8.0.36 for Linux (fake of " + fake.string() + ")");
    EXPECT_FALSE(t.mariadb);
    EXPECT_EQ(t.purpose, "Logical backup (MySQL)");
  }
}

TEST(ToolsTest, AnswersAreCachedUntilRefresh) {
  CleanEnv clean;
  testutil::TempDir dir;
  auto fake = FakeTool(dir.path(), "mydumper", "mydumper 0.16.1, built against MariaDB 10.11",
                       "  --rows                      Split tables into chunks\n  --trx-tables");
  ScopedEnv dirs("BREVANE_TOOLS_DIR", dir.str());
  Tools tools;
  Tool first = tools.Get("mydumper");
  EXPECT_TRUE(first.mariadb);  // "MariaDB" in any letter case
  EXPECT_EQ(first.version, "mydumper 0.16.1, built against MariaDB 10.11");
  tools.Get("mydumper");
  // The second Get came from the cache, so there was one --version run.
  EXPECT_EQ(Calls(fake), 1);

  // Help is read once and shared by every HasFlag; "--rows" and "rows" are the same question, and
  // a longer option beginning with the same letters also counts.
  EXPECT_TRUE(tools.HasFlag("mydumper", "--rows"));
  EXPECT_TRUE(tools.HasFlag("mydumper", "rows"));
  EXPECT_TRUE(tools.HasFlag("mydumper", "trx"));
  EXPECT_FALSE(tools.HasFlag("mydumper", "--no-such-option"));
  EXPECT_THAT(tools.Help("mydumper"), HasSubstr("Split tables into chunks"));
  // One --version run and one --help run make 2, though five questions were put to the help text.
  EXPECT_EQ(Calls(fake), 2);

  tools.Refresh();
  tools.Get("mydumper");
  EXPECT_TRUE(tools.HasFlag("mydumper", "rows"));
  EXPECT_EQ(Calls(fake), 4);  // probed and asked for help again
}

TEST(ToolsTest, UnknownAndMissingTools) {
  CleanEnv clean;
  std::atomic<int> asked = 0;
  Tools tools([&] {
    ++asked;
    return std::map<std::string, std::string>{};
  });
  Tool unknown = tools.Get("no-such-tool");
  EXPECT_EQ(unknown.name, "no-such-tool");
  EXPECT_FALSE(unknown.found);
  EXPECT_TRUE(unknown.path.empty() && unknown.purpose.empty() && unknown.hint.empty());
  tools.Get("no-such-tool");
  EXPECT_EQ(asked.load(), 0);  // nothing was searched for it
  EXPECT_EQ(tools.Help("no-such-tool"), "");
  EXPECT_FALSE(tools.HasFlag("no-such-tool", "help"));

  // xtrabackup is not installed here.
  Tool missing = tools.Get("xtrabackup");
  EXPECT_FALSE(missing.found);
  EXPECT_EQ(missing.purpose, "Hot physical backup (MySQL/Percona)");
  EXPECT_EQ(
      missing.hint,
      "Percona repo: percona-release enable pxb-80 (or pxb-84-lts) && apt install percona-xtrabackup-80");
  EXPECT_EQ(tools.Help("xtrabackup"), "");
  auto st = RequireTool(missing);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), ErrMissingTool()));
  EXPECT_EQ(st.error().Message(), "missing tool xtrabackup on the server (install: " + missing.hint + ")");
  // A null tool is an ordinary error too; its name and hint are empty, hence the two spaces after
  // "tool" in the message.
  st = RequireTool(nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "missing tool  on the server (install: )");
  EXPECT_TRUE(base::Is(st.error(), ErrMissingTool()));
}

TEST(ToolsTest, OverridesAreUsedWhenUsableAndAskedOnEverySearch) {
  CleanEnv clean;
  testutil::TempDir dir;
  auto fake = FakeTool(dir.path(), "my-dump", "custom dump 1.0");
  // One entry is usable once the white space around it is trimmed; the other names an existing
  // folder, which is not a program.
  std::map<std::string, std::string> ov = {{"mysqldump", "  " + fake.string() + "\n"}, {"mysql", dir.str()}};
  std::atomic<int> asked = 0;
  // Captures ov by reference, so the change made to the map further down is what the next search
  // sees.
  Tools tools([&] {
    ++asked;
    return ov;
  });
  Tool dump = tools.Get("mysqldump");
  EXPECT_EQ(dump.path, fake.string());  // trimmed of white space
  EXPECT_EQ(dump.version, "custom dump 1.0");
  // An override naming a folder is ignored without a message: the normal search runs.
  Tool client = tools.Get("mysql");
  EXPECT_TRUE(client.found);
  EXPECT_EQ(client.path, "/usr/bin/mysql");
  EXPECT_EQ(asked.load(), 2);

  ov["mysqldump"] = (dir / "missing").string();  // changed settings take effect after Refresh
  EXPECT_EQ(tools.Get("mysqldump").path, fake.string());
  // The new override names a file that does not exist, so once the cached record is gone the
  // normal search finds the host's program.
  tools.Refresh();
  EXPECT_EQ(tools.Get("mysqldump").path, "/usr/bin/mysqldump");
}

// Depends on the host: these programs must be installed at these paths, and 15 must be its highest
// PostgreSQL major.
TEST(ToolsTest, TheRealToolsOfThisHost) {
  CleanEnv clean;
  Tools tools;
  // The name asked and the file found can differ: mariabackup is found as /usr/bin/mariadb-backup,
  // and its version line starts with that file name.
  struct Case {
    std::string name, path, version_prefix;
    bool mariadb;
  } cases[] = {
      {"mariadb-dump", "/usr/bin/mariadb-dump", "mariadb-dump ", true},
      {"mariadb", "/usr/bin/mariadb", "mariadb ", true},
      {"mydumper", "/usr/bin/mydumper", "mydumper 0.", false},
      {"rclone", "/usr/bin/rclone", "rclone v", false},
      {"mariabackup", "/usr/bin/mariadb-backup", "mariadb-backup ", true},
  };
  for (const Case& c : cases) {
    Tool t = tools.Get(c.name);
    EXPECT_TRUE(t.found) << c.name;
    EXPECT_EQ(t.path, c.path) << c.name;
    EXPECT_THAT(t.version, StartsWith(c.version_prefix)) << c.name;
    EXPECT_EQ(t.version.find('\n'), std::string::npos) << c.name;
    EXPECT_EQ(t.mariadb, c.mariadb) << c.name << ": " << t.version;
    EXPECT_TRUE(RequireTool(t)) << c.name;
  }
  EXPECT_TRUE(tools.HasFlag("mariadb-dump", "--single-transaction"));
  EXPECT_TRUE(tools.HasFlag("mydumper", "rows"));
  EXPECT_FALSE(tools.HasFlag("mariadb-dump", "--no-such-option-here"));

  Tool pg = tools.Get("pg_dump");
  EXPECT_TRUE(pg.found);
  EXPECT_EQ(pg.purpose, "Logical backup (PostgreSQL)");
  // A substring is enough here, since the version of a PostgreSQL record can end with a list of
  // the other installed majors.
  EXPECT_THAT(pg.version, HasSubstr("(PostgreSQL) 15"));
  auto copies = tools.PGTools("pg_dump");
  ASSERT_FALSE(copies.empty());
  EXPECT_EQ(copies[0].major, 15);
  EXPECT_EQ(copies[0].path, "/usr/lib/postgresql/15/bin/pg_dump");
  auto exact = tools.PGExact("postgres", 15);
  ASSERT_TRUE(exact) << exact.error().Message();
  EXPECT_EQ(exact->path, "/usr/lib/postgresql/15/bin/postgres");
}

TEST(ToolsTest, DumpToolByFlavour) {
  CleanEnv clean;
  Tools tools;
  // Only the names are compared, and a record carries its name even when nothing was found, so
  // neither dump program has to be installed.
  EXPECT_EQ(tools.DumpTool("mariadb").name, "mariadb-dump");
  EXPECT_EQ(tools.DumpTool("MariaDB").name, "mysqldump");
  EXPECT_EQ(tools.DumpTool("mysql").name, "mysqldump");
  EXPECT_EQ(tools.DumpTool("").name, "mysqldump");
}

TEST(ToolsTest, AllReportsTheTwentyToolsInOrder) {
  CleanEnv clean;
  Tools tools;
  std::vector<std::string> want = {"mysqldump",     "mariadb-dump",   "mysql",    "mariadb",     "mydumper",
                                   "myloader",      "xtrabackup",     "xbstream", "mariabackup", "mbstream",
                                   "mysqlbinlog",   "mariadb-binlog", "pg_dump",  "pg_restore",  "pg_dumpall",
                                   "pg_basebackup", "pg_receivewal",  "postgres", "pg_ctl",      "rclone"};
  std::vector<std::string> got;
  for (const Tool& t : tools.All()) {
    got.push_back(t.name);
    // Purpose and hint are filled in whether or not the program was found on this host.
    EXPECT_FALSE(t.purpose.empty()) << t.name;
    EXPECT_FALSE(t.hint.empty()) << t.name;
  }
  EXPECT_THAT(got, ElementsAreArray(want));
  EXPECT_EQ(Tools::Names(), want);
}

TEST(ToolsTest, ContainerHints) {
  CleanEnv clean;
  // The value counts as yes despite the spaces around it and the capital letters.
  ScopedEnv c("BREVANE_CONTAINER", " YES ");
  Tools tools;
  for (const char* name : {"xtrabackup", "xbstream", "mariabackup", "mbstream"}) {
    EXPECT_EQ(tools.Get(name).hint,
              "not in the Brevane image: physical backups run on the database host, through an agent started "
              "there with --allow-physical")
        << name;
  }
  // Being in a container does not change every hint: mysqldump keeps the package manager's.
  EXPECT_EQ(tools.Get("mysqldump").hint, "Ubuntu/Debian: apt install mysql-client | RHEL: dnf install mysql");
  EXPECT_EQ(tools.Get("postgres").hint,
            "not in the Brevane image: the restored data directory is left ready for you to start PostgreSQL "
            "on it, "
            "or restore where the PostgreSQL server of the backup's version is installed");
  EXPECT_EQ(tools.Get("pg_dump").hint,
            "not in this Brevane image: build it with --build-arg PG_VERSIONS=\"<major> …\" (Docker in the "
            "manual)");
  // A major is known here, so 11 takes the place of <major> in the hint, unlike in the record
  // above. The host must have no copy of 11.
  auto st = tools.PGExact("pg_dump", 11);
  ASSERT_FALSE(st);
  EXPECT_EQ(
      st.error().Message(),
      "missing tool pg_dump 11 on the server (install: not in this Brevane image: build it with --build-arg "
      "PG_VERSIONS=\"11 …\" (Docker in the manual))");
  EXPECT_TRUE(base::Is(st.error(), ErrMissingTool()));
  // The server program has a hint of its own in a container, with no major to fill in; the 16
  // appears only after the tool's name.
  st = tools.PGExact("postgres", 16);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(),
              StartsWith("missing tool postgres 16 on the server (install: not in the"));
  EXPECT_THAT(st.error().Message(), Not(HasSubstr("<major>")));
}

TEST(PGMajorTest, Pattern) {
  // The digits end at the first other character, so 9.6.24 gives 9 and 17devel gives 17. Without
  // white space after the bracket there is no match. A marker followed by a word is passed over
  // for a later one, which is how the sixth case gives 12. A number too large for the result gives
  // 0.
  struct Case {
    std::string text;
    int want;
  } cases[] = {
      {"pg_dump (PostgreSQL) 16.2", 16},
      {"postgres (PostgreSQL) 9.6.24", 9},
      {"pg_dump (PostgreSQL) 17devel", 17},
      {"pg_ctl (PostgreSQL)\t15", 15},
      {"pg_dump (PostgreSQL)16", 0},
      {"(PostgreSQL) beta (PostgreSQL) 12.1", 12},
      {"mysqldump  Ver 8.0", 0},
      {"", 0},
      {"x (PostgreSQL) 99999999999999999999", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(PGMajor(c.text), c.want) << c.text;
}

// PostgreSQL programs under a name the host does not have, so only the fakes count.
class PGToolsTest : public ::testing::Test {
 protected:
  // Puts a fake in its own folder under root_. For major 16 it answers its full path and
  // "(PostgreSQL) 16.3", which the registry shortens to "pg_probe (PostgreSQL) 16.3".
  fs::path Copy(const std::string& folder, int major, const std::string& name = "pg_probe") {
    fs::create_directories(root_.path() / folder);
    return FakeTool(root_.path() / folder, name, "$0 (PostgreSQL) " + std::to_string(major) + ".3");
  }
  // The order of folders is the search order. Call it before the first search, since found copies
  // are cached.
  void UseFolders(const std::vector<std::string>& folders) {
    std::string v;
    for (const std::string& f : folders) v += (v.empty() ? "" : ";") + (root_.path() / f).string();
    // Built in place: a temporary ScopedEnv would put the old value back as it died.
    env_.emplace("BREVANE_TOOLS_DIR", v);
  }
  CleanEnv clean_;
  testutil::TempDir root_;
  // Declared after clean_, so it is destroyed first and restores the unset state before clean_
  // restores the host's value.
  std::optional<ScopedEnv> env_;
};

TEST_F(PGToolsTest, SortedByMajorAndChosenForAServer) {
  Copy("a", 14);
  Copy("b", 17);
  auto p16 = Copy("c", 16);
  testutil::WriteFile(root_.path() / "d" / "pg_probe", "#!/bin/sh\necho no version here\n");
  ::chmod((root_.path() / "d" / "pg_probe").c_str(), 0755);
  UseFolders({"a", "b", "c", "d"});
  Tools tools;
  // The name is not one of Names(), yet PGTools searches for it all the same.
  auto copies = tools.PGTools("pg_probe");
  ASSERT_EQ(copies.size(), 3u);  // the one without a version counts as not installed
  EXPECT_EQ(copies[0].major, 17);
  EXPECT_EQ(copies[1].major, 16);
  EXPECT_EQ(copies[2].major, 14);
  EXPECT_EQ(copies[1].version, "pg_probe (PostgreSQL) 16.3");

  // With 14, 16 and 17 installed, a server of 15 gets 16, the lowest copy not older than it, and
  // 13 gets 14. With 0 or -1 no server version is known, so the highest, 17, is used.
  struct Case {
    int major, want;
  } cases[] = {{15, 16}, {16, 16}, {14, 14}, {13, 14}, {0, 17}, {-1, 17}, {17, 17}};
  for (const Case& c : cases) {
    auto got = tools.PGFor("pg_probe", c.major);
    ASSERT_TRUE(got) << c.major;
    EXPECT_EQ(got->major, c.want) << c.major;
  }
  EXPECT_EQ(tools.PGFor("pg_probe", 15)->path, p16.string());
  // Copies exist but all are older than 18. The message names the highest one, and the error is
  // not the missing-tool one, so callers can tell too old from absent.
  auto st = tools.PGFor("pg_probe", 18);
  ASSERT_FALSE(st);
  EXPECT_THAT(
      st.error().Message(),
      StartsWith(
          "pg_probe 17 is older than PostgreSQL 18: install the client tools of version 18 or newer ("));
  EXPECT_FALSE(base::Is(st.error(), ErrMissingTool()));

  auto exact = tools.PGExact("pg_probe", 14);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->major, 14);
  // PGExact accepts no newer copy: 16 would do for PGFor, but here 15 counts as missing, and the
  // hint names the package of that major.
  auto none = tools.PGExact("pg_probe", 15);
  ASSERT_FALSE(none);
  EXPECT_THAT(none.error().Message(), StartsWith("missing tool pg_probe 15 on the server (install: "));
  EXPECT_THAT(none.error().Message(), HasSubstr("postgresql-client-15"));
  EXPECT_TRUE(base::Is(none.error(), ErrMissingTool()));
}

TEST_F(PGToolsTest, OnlyOlderCopyOrNoneAtAll) {
  Copy("a", 14);
  UseFolders({"a"});
  Tools tools;
  auto st = tools.PGFor("pg_probe", 15);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(),
              StartsWith("pg_probe 14 is older than PostgreSQL 15: install the client tools "
                         "of version 15 or newer ("));
  // With no copy of any major the error is the missing-tool one, and its message gives the name
  // without a major, unlike that of PGExact.
  auto missing = tools.PGFor("pg_absent", 15);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), ErrMissingTool()));
  EXPECT_THAT(missing.error().Message(), StartsWith("missing tool pg_absent on the server (install: "));
  EXPECT_TRUE(tools.PGTools("pg_absent").empty());
}

TEST_F(PGToolsTest, TheSameProgramReachedTwiceCountsOnce) {
  auto p = Copy("a", 16);
  fs::create_directories(root_.path() / "b");
  fs::create_symlink(p, root_.path() / "b" / "pg_probe");
  Copy("c", 16);  // a second copy of the same major: both stay, in search order
  UseFolders({"b", "a", "c"});
  Tools tools;
  auto copies = tools.PGTools("pg_probe");
  ASSERT_EQ(copies.size(), 2u);
  // Folder a leads to the file already met through the link in b, so it is dropped; the path kept
  // is the link's, not its target's.
  EXPECT_EQ(copies[0].path, (root_.path() / "b" / "pg_probe").string());
  EXPECT_EQ(copies[1].path, (root_.path() / "c" / "pg_probe").string());
  // $0 is the path the script was started by, so a run through the link is counted beside the link
  // and a direct run beside the file. The sum covers both.
  EXPECT_EQ(Calls(root_.path() / "b" / "pg_probe") + Calls(p), 1);  // probed once, through the link
}

TEST_F(PGToolsTest, RecordOfAPostgreSQLProgramListsTheOtherMajors) {
  // The host's postgres 15 (also linked from /usr/local/bin) joins the fakes once.
  Copy("a", 17, "postgres");
  Copy("b", 14, "postgres");
  UseFolders({"a", "b"});
  Tools tools;
  Tool t = tools.Get("postgres");
  EXPECT_TRUE(t.found);
  EXPECT_EQ(t.path, (root_.path() / "a" / "postgres").string());
  // The highest copy, 17, gives the path and version; the other majors follow in falling order,
  // with the host's 15 between the two fakes.
  EXPECT_EQ(t.version, "postgres (PostgreSQL) 17.3 (also 15, 14)");
  EXPECT_EQ(t.purpose, "Recovery of physical backups, point-in-time (PostgreSQL server)");
  EXPECT_THAT(t.hint, HasSubstr("<major>"));  // no major is known for the record as a whole
  auto exact = tools.PGExact("postgres", 15);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->path, "/usr/lib/postgresql/15/bin/postgres");
}

TEST(ToolsTest, JsonKeys) {
  Tool t;
  t.name = "mysqldump";
  t.path = "/usr/bin/mysqldump";
  t.version = "mysqldump Ver 8";
  t.found = true;
  t.purpose = "Logical backup (MySQL)";
  t.hint = "h";
  t.help = "not sent";
  // ordered_json keeps keys in the order they were added, so comparing the whole text also fixes
  // their order and shows that the help text stays out.
  nlohmann::ordered_json j = t;
  EXPECT_EQ(j.dump(),
            R"j({"name":"mysqldump","path":"/usr/bin/mysqldump","version":"mysqldump Ver 8","found":true,)j"
            R"j("mariadb":false,"purpose":"Logical backup (MySQL)","hint":"h"})j");
}

TEST(ToolsTest, ManyTasksAskAtOnce) {
  CleanEnv clean;
  Tools tools;
  std::vector<std::thread> threads;
  std::atomic<int> found = 0;
  // Odd threads ask for mariadb and even ones for rclone, so several ask for the same name while
  // the cache may still be empty.
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      if (tools.Get(i % 2 ? "mariadb" : "rclone").found) ++found;
      if (tools.HasFlag("mariadb", "--defaults-extra-file")) ++found;
      if (i == 3) tools.Refresh();
    });
  }
  for (auto& t : threads) t.join();
  // Eight threads add 2 each. The Refresh in one of them can make others probe again but must not
  // change an answer.
  EXPECT_EQ(found.load(), 16);
}

}  // namespace
}  // namespace brevane::engine
