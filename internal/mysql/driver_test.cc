/*
 * Pins down what the MySQL driver tells the rest of the program: its identity, its method and
 * option lists as JSON, the names and methods it refuses, its version parsing, and the warnings
 * and tool reports built on those versions. Most tests walk a table of cases and compare complete
 * messages, so a change of wording fails as surely as a change of verdict. Server details are
 * handed in as plain structs. The Support tests also change the process environment: FakeTools
 * fills a temporary folder with small shell scripts and points the program lookup at it, so the
 * outcome depends on the case and not on what the host has installed.
 */
#include "internal/mysql/driver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>

#include "internal/engine/tools.h"
#include "tests/testutil.h"

namespace brevane::mysql {
namespace {

using Json = nlohmann::ordered_json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

TEST(MySQLDriverTest, Identity) {
  MySQL d;
  EXPECT_EQ(d.Engine(), "mysql");
  EXPECT_EQ(d.Label(), "MySQL / MariaDB");
  EXPECT_EQ(d.Product(), "MySQL");
  EXPECT_EQ(d.DefaultPort(), 3306);
  // The driver also offers the drill sandbox.
  EXPECT_NE(engine::As<engine::Sandbox>(d), nullptr);
}

TEST(MySQLDriverTest, MethodsAsJSON) {
  // The vector turns into JSON through the conversion of engine::Method. ordered_json keeps keys
  // in insertion order and compares them in that order, so a field that moves, appears or vanishes
  // fails here just like a changed value.
  Json got = MySQL().Methods();
  Json want = Json::parse(R"JSON([
    {"id":"mysqldump","title":"mysqldump / mariadb-dump","icon":"file",
     "description":"Single-threaded logical backup with --single-transaction (no InnoDB locking). Most flexible: restore individual databases, rename them, move across versions. Best for databases under ~50 GB.",
     "threads":"mysqldump: number of databases dumped in parallel",
     "physical":false,"incremental":false,"differential":false,"drill":true,"estimates":false,"log_archive":true,
     "users":"Users & grants (GRANT)","users_help":"Saved as a separate _users.sql file; restoring it is optional."},
    {"id":"mydumper","title":"mydumper / myloader","icon":"zap",
     "description":"Multi-threaded logical backup that splits large tables into chunks; parallel restore is many times faster. Best for large databases that still need logical restores.",
     "threads":"Number of mydumper dump threads",
     "physical":false,"incremental":false,"differential":false,"drill":true,"estimates":false,"log_archive":true,
     "users":"Users & grants (GRANT)","users_help":"Saved as a separate _users.sql file; restoring it is optional."},
    {"id":"physical","title":"Physical (XtraBackup / MariaBackup)","icon":"hdd",
     "description":"Copies data files while the database is running (hot backup, no InnoDB locking), with incremental support. Fastest for very large databases (100 GB–TB); restore is a file copy. Runs on the database server: Brevane installed there, or an agent started with --allow-physical.",
     "threads":"Number of files copied in parallel (--parallel)",
     "physical":true,"incremental":true,"differential":false,"drill":false,"estimates":false,"log_archive":true,
     "users":"","users_help":""}
  ])JSON");
  // The indented dump is printed only on failure, where it gives the complete actual list to
  // compare with the expected one.
  EXPECT_EQ(got, want) << got.dump(2);
}

TEST(MySQLDriverTest, RestoreOptionsAsJSON) {
  // Two keys are optional in this form: "needs" appears only on restore_users and "methods" only
  // on skip_gtid_purged. Since whole objects are compared, writing either one as an empty value on
  // the other options would fail.
  Json got = MySQL().RestoreOptions();
  Json want = Json::parse(R"JSON([
    {"key":"drop_existing","label":"Drop target databases before restoring",
     "help":"DROP DATABASE, then recreate. Unchecked: tables in the dump are recreated (DROP TABLE IF EXISTS) but other tables are left untouched.",
     "group":"options","default":false},
    {"key":"fast_mode","label":"Fast mode",
     "help":"Temporarily sets innodb_flush_log_at_trx_commit=2 & sync_binlog=0 during the restore, then restores them — much faster for large databases.",
     "group":"options","default":true},
    {"key":"no_binlog","label":"Don't write binlog (sql_log_bin=0)",
     "help":"The restore (including DROP/CREATE DATABASE) is not replicated to replicas. Requires SUPER / SYSTEM_VARIABLES_ADMIN — without it the restore stops before changing anything.",
     "group":"options","default":false},
    {"key":"restore_users","label":"Restore users & grants",
     "help":"Runs _users.sql (CREATE USER IF NOT EXISTS + GRANT).","group":"options","default":false,"needs":"users"},
    {"key":"strip_definer","label":"Remove DEFINER from views, routines, triggers and events",
     "help":"They are created with the restore account as definer. Needed when the original accounts don't exist on the target, or the restore user lacks SET_USER_ID / SUPER.",
     "group":"compat","default":false},
    {"key":"convert_collations","label":"Convert collations the target may not know",
     "help":"MySQL 8 `utf8mb4_0900_*` and MariaDB `*_uca1400_*` → `utf8mb4_unicode_ci` / `utf8mb4_bin`; `utf8mb3_*` → `utf8_*`. Needed for MySQL 8 → MariaDB or MySQL 5.7.",
     "group":"compat","default":false},
    {"key":"skip_gtid_purged","label":"Skip GTID_PURGED",
     "help":"Drops `SET @@GLOBAL.GTID_PURGED` from the dump: it fails on a server with its own GTID history and needs SUPER. Keep it only to build a replica of the source.",
     "group":"compat","default":false,"methods":["mysqldump"]}
  ])JSON");
  EXPECT_EQ(got, want) << got.dump(2);
}

TEST(MySQLDriverTest, CheckName) {
  struct Case {
    std::string name;
    bool ok;
  };
  // Each "é" takes two bytes in UTF-8, so this name is within 64 when counted in characters but
  // not when counted in bytes. It shows which of the two the limit uses.
  std::string multibyte;
  for (int i = 0; i < 64; ++i) multibyte += "é";
  // The names of 64 and 65 letters sit on both sides of the limit. A dash is refused only in
  // front, so "with-dash" passes and "-rf" doesn't. The name with a zero byte needs its explicit
  // length of 3, as a string built from the bare literal would end at "a" and be accepted.
  const std::vector<Case> cases = {
      {std::string(64, 'a'), true},
      {"shop", true},
      {"with-dash", true},
      {std::string(65, 'a'), false},
      {"-rf", false},
      {std::string("a\0b", 3), false},
      {multibyte, false},  // 64 characters, 128 bytes
  };
  for (const auto& c : cases) {
    auto st = MySQL().CheckName(c.name);
    EXPECT_EQ(st.has_value(), c.ok) << c.name;
  }
  // The refused name comes back quoted and escaped: the newline appears as a backslash and an n,
  // so the message stays on one line.
  auto st = MySQL().CheckName("-x\n");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "invalid target database name: \"-x\\n\"");
}

// An unknown method has to be refused before any output is created, which is why an empty
// environment and a spec with nothing but the method are enough here.
TEST(MySQLDriverTest, BackupRefusesUnknownMethods) {
  engine::Env env;
  engine::BackupSpec spec;
  spec.job.method = "pg_dump";
  struct NoSink final : engine::Sink {
    base::Result<std::unique_ptr<base::WriteCloser>> Create(const std::string&,
                                                            const engine::FileOpts&) override {
      // If Backup asked for a file before checking the method, this error would be the likely
      // result, and the message compared below would differ.
      return base::Fail(base::ErrorKind::kInternal, "no file expected");
    }
  } sink;
  auto r = MySQL().Backup(env, spec, sink);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "unsupported method: pg_dump");
}

TEST(MySQLDriverTest, VersionHelpers) {
  // VerParts searches the whole text, so it copes with the banners that the backup tools print
  // before and around their version.
  EXPECT_EQ(VerParts("mariabackup based on MariaDB server 10.11.6-MariaDB Linux"), (VersionParts{10, 11, 6}));
  EXPECT_EQ(VerParts("xtrabackup version 8.0.35-30 based on MySQL server 8.0.35"), (VersionParts{8, 0, 35}));
  EXPECT_EQ(VerParts("v1.2 then 3.4.5.6"), (VersionParts{3, 4, 5}));
  EXPECT_EQ(VerParts("no version"), (VersionParts{0, 0, 0}));
  // Two numbers are not enough for VerParts, although ParseMajorMinor accepts the same text. A
  // caller can't swap one helper for the other.
  EXPECT_EQ(VerParts("10.11"), (VersionParts{0, 0, 0}));

  // ParseMajorMinor is anchored: it skips surrounding blanks and then wants the number at once.
  // That is why "v8.0" further down gives (0, 0), while whatever follows the second number, such
  // as ".6-MariaDB-log", does no harm.
  EXPECT_EQ(ParseMajorMinor("  8.0.36 "), std::make_pair(8, 0));
  EXPECT_EQ(ParseMajorMinor("10.11.6-MariaDB-log"), std::make_pair(10, 11));
  EXPECT_EQ(ParseMajorMinor("v8.0"), std::make_pair(0, 0));
  EXPECT_EQ(ParseMajorMinor("8"), std::make_pair(0, 0));
  EXPECT_EQ(ParseMajorMinor(""), std::make_pair(0, 0));

  // Either sign is enough. The flavour decides here even though the version reads like MySQL, and
  // on the next line the version decides with no flavour at all.
  EXPECT_TRUE(IsMariaDB("mariadb", "8.0.1"));
  EXPECT_TRUE(IsMariaDB("", "10.6.16-MARIADB"));
  EXPECT_FALSE(IsMariaDB("mysql", "8.0.36"));
  EXPECT_FALSE(IsMariaDB("percona", ""));
}

TEST(MySQLDriverTest, PhysicalToolMatches) {
  struct Case {
    std::string flavor, tool, server;
    ToolMatch want;
  };
  // The verdict and the note are separate: a MariaDB tool at 10.11.5 is accepted for a 10.11.6
  // server but earns a note, one at 10.11.7 passes silently, and one at 10.6.16 is refused for its
  // series. For MySQL a tool slightly behind, 8.0.35 against 8.0.36, gets no note. Servers at 5.6
  // or with an unreadable version are let through without one. Notes start with a dash because
  // they are appended to the tool's version line.
  const std::vector<Case> cases = {
      {"mariadb",
       "mariabackup based on MariaDB server 10.11.5-MariaDB",
       "10.11.6-MariaDB",
       {true, " — use a mariabackup with the same patch level as the server"}},
      {"mariadb",
       "mariabackup based on MariaDB server 10.6.16-MariaDB",
       "10.11.6-MariaDB",
       {false, " — does NOT match server version 10.11 (mariabackup must match the MariaDB version)"}},
      {"mariadb", "mariabackup based on MariaDB server 10.11.7-MariaDB", "10.11.6-MariaDB", {true, ""}},
      {"mysql",
       "xtrabackup version 8.0.35-30 based on MySQL server 8.0.35",
       "5.7.44",
       {false, " — MySQL 5.7 requires Percona XtraBackup 2.4"}},
      {"mysql", "xtrabackup version 2.4.29 based on MySQL server 5.7.44", "5.7.44", {true, ""}},
      {"mysql", "xtrabackup version 8.0.35-30 based on MySQL server 8.0.35", "8.0.36", {true, ""}},
      {"percona",
       "xtrabackup version 8.0.35-30 based on MySQL server 8.0.35",
       "8.4.0",
       {false, " — MySQL 8.4 requires XtraBackup 8.4"}},
      {"mysql", "xtrabackup version 8.0.35", "5.6.51", {true, ""}},
      {"mysql", "xtrabackup version 8.0.35", "unknown", {true, ""}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PhysicalToolMatches(c.flavor, c.tool, c.server), c.want) << c.flavor << " " << c.server;
  }
}

// Builds a backup record with just the metadata that the compatibility check looks at. An empty
// argument leaves its key out instead of storing an empty string, so RunOf("mysqldump", "", "")
// stands for a backup whose source is unknown.
store::Run RunOf(std::string method, std::string flavor, std::string version, std::string gtid = "") {
  store::Run r;
  r.method = std::move(method);
  if (!flavor.empty()) r.meta["flavor"] = flavor;
  if (!version.empty()) r.meta["server_version"] = version;
  if (!gtid.empty()) r.meta["gtid"] = gtid;
  return r;
}

TEST(MySQLDriverTest, Compatibility) {
  const std::string kOlder =
      "The target (MySQL 5.7.44) is older than the source (MySQL 8.0.36): syntax or features of the newer "
      "version may fail to load.";
  const std::string kGtid =
      "The dump sets GTID_PURGED: this fails on a server that already has a GTID history and needs SUPER. "
      "Skip "
      "it unless you are building a replica of the source.";
  // One backup and one target, with the exact warnings in order and the complete set of suggested
  // options. Options that a case doesn't name keep their defaults, so a suggestion too many fails
  // as well.
  struct Case {
    std::string what;
    store::Run run;
    std::string flavor, version;
    bool same;
    std::vector<std::string> warnings;
    engine::RestoreOpts opts;
  };
  // For logical backups, strip_definer follows from a different server, convert_collations from
  // MySQL 8 going to 5.7 or MariaDB, and skip_gtid_purged from a mysqldump of MySQL that recorded
  // a GTID; the same GTID under mydumper or MariaDB suggests nothing. Physical backups get
  // warnings but no options: 8.0 to 8.4 warns about the series, 10.11.6 to 10.11.9 stays silent,
  // and so does a source without a version, even towards another flavour.
  const std::vector<Case> cases = {
      {"mysql 8 to 5.7 elsewhere",
       RunOf("mysqldump", "mysql", "8.0.36"),
       "mysql",
       "5.7.44",
       false,
       {kOlder},
       {.strip_definer = true, .convert_collations = true}},
      {"mariadb 10.11 to 10.6 elsewhere",
       RunOf("mydumper", "mariadb", "10.11.6-MariaDB"),
       "mariadb",
       "10.6.16-MariaDB",
       false,
       {"The target (MariaDB 10.6.16-MariaDB) is older than the source (MariaDB 10.11.6-MariaDB): syntax or "
        "features of the newer version may fail to load."},
       {.strip_definer = true}},
      {"own server, same version",
       RunOf("mysqldump", "mariadb", "10.11.6-MariaDB"),
       "mariadb",
       "10.11.6-MariaDB",
       true,
       {},
       {}},
      {"mysql with gtid",
       RunOf("mysqldump", "mysql", "8.0.36", "uuid:1-5"),
       "mysql",
       "8.0.36",
       true,
       {kGtid},
       {.skip_gtid_purged = true}},
      {"mariadb with gtid",
       RunOf("mysqldump", "mariadb", "10.11.6-MariaDB", "0-1-5"),
       "mariadb",
       "10.11.6",
       true,
       {},
       {}},
      {"mydumper with gtid",
       RunOf("mydumper", "mysql", "8.0.36", "uuid:1-5"),
       "mysql",
       "8.0.36",
       true,
       {},
       {}},
      {"mysql to mariadb",
       RunOf("mysqldump", "mysql", "8.0.36"),
       "mariadb",
       "10.11.6-MariaDB",
       false,
       {"Moving from MySQL 8.0.36 to MariaDB 10.11.6-MariaDB: tables, views and routines usually load once "
        "collations are converted, but engine- or flavor-specific features (JSON columns, sequences, "
        "system-versioned tables, auth plugins of restored users) may need manual fixes. Point-in-time "
        "recovery "
        "cannot replay binlogs across MySQL and MariaDB."},
       {.strip_definer = true, .convert_collations = true}},
      {"unknown source version",
       RunOf("mysqldump", "", ""),
       "mysql",
       "8.0.36",
       false,
       {},
       {.strip_definer = true}},
      {"physical, empty source version", RunOf("physical", "mysql", ""), "mariadb", "10.11.6", false, {}, {}},
      {"physical, other series",
       RunOf("physical", "mysql", "8.0.36"),
       "mysql",
       "8.4.0",
       false,
       {"The backup comes from MySQL 8.0.36 but the target runs MySQL 8.4.0: a physical backup needs the "
        "same "
        "version series (the target's binaries will start the restored datadir)."},
       {}},
      {"physical, other family",
       RunOf("physical", "mysql", "8.0.36"),
       "mariadb",
       "10.11.6-MariaDB",
       false,
       {"A physical backup of MySQL 8.0.36 cannot be started by MariaDB 10.11.6-MariaDB — use a logical "
        "backup "
        "to move between MySQL and MariaDB."},
       {}},
      {"physical, same series",
       RunOf("physical", "mariadb", "10.11.6-MariaDB"),
       "mariadb",
       "10.11.9-MariaDB",
       false,
       {},
       {}},
  };
  for (const auto& c : cases) {
    engine::Compatibility got = MySQLCompat(c.run, c.flavor, c.version, c.same);
    EXPECT_EQ(got.warnings, c.warnings) << c.what;
    EXPECT_EQ(got.opts, c.opts) << c.what;
  }
}

// Compat picks the target's flavour before comparing. Both calls pass same_server as true, which
// keeps strip_definer out of the result, so the answer depends on the flavour alone.
TEST(MySQLDriverTest, CompatTakesTheTargetFlavourByTheRule) {
  store::Run run = RunOf("mysqldump", "mysql", "8.0.36");
  store::Server target;
  dbconn::ServerInfo info;
  info.flavor = "mariadb";
  info.version = "10.11.6";
  // "auto" defers to the inspection: MySQL to MariaDB.
  target.flavor = "auto";
  EXPECT_TRUE(MySQL().Compat(run, target, info, true).opts.convert_collations);
  // A set flavour wins over the inspection: MySQL 8.0 to MySQL "10.11" is no older target.
  target.flavor = "mysql";
  // Had the inspected "mariadb" won, this would be a move between families, with a warning and
  // convert_collations. As MySQL, 10.11 is simply newer than 8.0, so nothing is reported.
  engine::Compatibility c = MySQL().Compat(run, target, info, true);
  EXPECT_TRUE(c.warnings.empty());
  EXPECT_FALSE(c.opts.Any());
}

// ---- Support, with the programs found in a folder of fake tools only ----

class ScopedEnv {
 public:
  // Sets the variable for the lifetime of the object, or removes it when value is nullopt. The old
  // value is copied first because the pointer from getenv may not survive the change. The
  // environment belongs to the whole process, so no other thread should be using it meanwhile.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  // A variable that didn't exist before is removed again, not left behind as an empty string,
  // which a program could treat differently.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the object. The callers pass string
  // literals.
  const char* name_;
  std::optional<std::string> old_;
};

// Puts an executable script into dir that prints the version line whatever arguments it gets. The
// text is placed between single quotes, so it must not contain one itself.
void Fake(const fs::path& dir, const std::string& name, const std::string& version) {
  fs::path p = dir / name;
  // The script has to run while PATH holds nothing but the fake folder. It can, because the shell
  // is named by its full path and echo is built into it.
  testutil::WriteFile(p, "#!/bin/sh\necho '" + version + "'\n");
  ::chmod(p.c_str(), 0755);
}

// A registry that sees only the given fake programs (the PATH and the tools folder are that folder).
struct FakeTools {
  // Members are destroyed in reverse order, so the registry goes first, then the variables get
  // their old values back, and the folder they pointed to goes last. Keep dir at the top.
  testutil::TempDir dir;
  // Optional because they can only be filled in the constructor body, once the folder has a path
  // and its scripts are written.
  std::optional<ScopedEnv> path, tools_dir, container;
  std::unique_ptr<engine::Tools> tools;

  explicit FakeTools(const std::vector<std::pair<std::string, std::string>>& programs) {
    for (const auto& [name, version] : programs) Fake(dir.path(), name, version);
    path.emplace("PATH", dir.str());
    tools_dir.emplace("BREVANE_TOOLS_DIR", dir.str());
    // Removed rather than set, so that a value inherited from the machine running the tests can't
    // influence the result.
    container.emplace("BREVANE_CONTAINER", std::nullopt);
    // Created last, when the scripts and variables are in place, so it makes no difference whether
    // the registry reads them now or at its first lookup.
    tools = engine::NewTools(nullptr);
  }
};

TEST(MySQLDriverTest, SupportRows) {
  const std::string kDump = "mysqldump  Ver 8.0.36 for Linux on x86_64 (MySQL Community Server - GPL)";
  const std::string kMariaDump =
      "mariadb-dump  Ver 10.19 Distrib 10.11.6-MariaDB, for debian-linux-gnu (x86_64)";
  const std::string kMydumper = "mydumper 0.16.1-3, built against MySQL 8.0.36";
  const std::string kXtra = "xtrabackup version 8.0.35-30 based on MySQL server 8.0.35 Linux (x86_64)";
  const std::string kMaria = "mariabackup based on MariaDB server 10.11.6-MariaDB debian-linux-gnu (x86_64)";
  struct Case {
    std::string what;
    std::vector<std::pair<std::string, std::string>> programs;
    std::string flavor, version, datadir;
    // The WireGuard peer of the server record; nullopt means a connection without one.
    std::optional<int64_t> peer;
    std::vector<engine::MethodSupport> want;
  };
  // A row is fine only when the restore side is there too: mariadb-dump without the mariadb client
  // fails, as do mydumper without myloader and mariabackup without mbstream. The program names
  // follow the flavour. Reasons against a physical backup add up, so the 8.4 case shows the tool's
  // version, the series note and then the datadir note. A WireGuard peer replaces all of that with
  // its own message, even with both tools present. The datadir "/" exists on any host, which lets
  // the first case pass.
  const std::vector<Case> cases = {
      {"mysql, everything there",
       {{"mysqldump", kDump},
        {"mysql", "mysql  Ver 8.0.36"},
        {"mydumper", kMydumper},
        {"myloader", "myloader"},
        {"xtrabackup", kXtra},
        {"xbstream", "xbstream"}},
       "mysql",
       "8.0.36",
       "/",
       std::nullopt,
       {{"mysqldump", true, "mysqldump  Ver 8.0.36 for Linux on x86_64 (MySQL Community Server - GPL)"},
        {"mydumper", true, kMydumper},
        {"physical", true, kXtra}}},
      {"mariadb, client and myloader and stream tool missing",
       {{"mariadb-dump", kMariaDump}, {"mydumper", kMydumper}, {"mariabackup", kMaria}},
       "mariadb",
       "10.11.6-MariaDB",
       "",
       std::nullopt,
       {{"mysqldump", false, "Missing client mariadb (needed for restores): apt install mariadb-client"},
        {"mydumper", false,
         "Missing mydumper/myloader: apt install mydumper, or download the .deb or .rpm package from "
         "https://github.com/mydumper/mydumper/releases"},
        {"physical", false, "Missing mbstream: ships with the mariadb-backup package"}}},
      {"nothing there",
       {},
       "mariadb",
       "10.11.6-MariaDB",
       "",
       std::nullopt,
       {{"mysqldump", false, "Missing mariadb-dump: apt install mariadb-client | dnf install MariaDB-client"},
        {"mydumper", false,
         "Missing mydumper/myloader: apt install mydumper, or download the .deb or .rpm package from "
         "https://github.com/mydumper/mydumper/releases"},
        {"physical", false, "Missing mariabackup: apt install mariadb-backup | dnf install MariaDB-backup"}}},
      {"mysql 8.4 with xtrabackup 8.0 and an unreachable datadir",
       {{"xtrabackup", kXtra}, {"xbstream", "xbstream"}},
       "mysql",
       "8.4.0",
       "/nonexistent/mysql",
       std::nullopt,
       {{"mysqldump", false, ""},
        {"mydumper", false, ""},
        {"physical", false,
         kXtra +
             " — MySQL 8.4 requires XtraBackup 8.4 — datadir /nonexistent/mysql is not accessible from this "
             "machine (physical backups must run on the database server itself, with read access to the "
             "datadir, or through an agent started with --allow-physical)"}}},
      {"through wireguard",
       {{"mariabackup", kMaria}, {"mbstream", "mbstream"}},
       "mariadb",
       "10.11.6",
       "",
       3,
       {{"mysqldump", false, ""},
        {"mydumper", false, ""},
        {"physical", false,
         "Not through WireGuard: physical backups copy the datadir, so the backup tool must run on the "
         "database "
         "host — connect through an agent started with --allow-physical, or install Brevane there"}}},
  };
  for (const auto& c : cases) {
    // Built anew in each round and destroyed at its end, so the environment is back to normal
    // before the next case saves it, and no program carries over.
    FakeTools fake(c.programs);
    store::Server server;
    // With "auto" the flavour of the case, passed through info, decides which programs are looked
    // for.
    server.flavor = "auto";
    server.datadir = c.datadir;
    server.wg_peer_id = c.peer;
    dbconn::ServerInfo info;
    info.flavor = c.flavor;
    info.version = c.version;
    std::vector<engine::MethodSupport> got = MySQL().Support(server, info, *fake.tools);
    // Stops the test here on a wrong count, since the loop below indexes three rows. Their order
    // is fixed too: mysqldump, mydumper, physical.
    ASSERT_EQ(got.size(), 3u) << c.what;
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(got[i].method, c.want[i].method) << c.what;
      EXPECT_EQ(got[i].ok, c.want[i].ok) << c.what << " " << got[i].method << ": " << got[i].message;
      // Rows of tools a case does not set up only matter for their verdict.
      if (!c.want[i].message.empty()) {
        EXPECT_EQ(got[i].message, c.want[i].message) << c.what;
      }
    }
  }
}

TEST(MySQLDriverTest, SupportPatchLevelNoteOnMariaDB) {
  // Only the two physical tools exist, so the first two rows fail; the test looks at the third
  // alone.
  FakeTools fake(
      {{"mariabackup", "mariabackup based on MariaDB server 10.11.5-MariaDB"}, {"mbstream", "mbstream"}});
  store::Server server;
  // The inspected flavour stays empty in this test, so the record's own value is what selects
  // mariabackup.
  server.flavor = "mariadb";
  dbconn::ServerInfo info;
  info.version = "10.11.6-MariaDB";
  info.datadir = "/";  // the inspected data directory counts when the record has none
  auto rows = MySQL().Support(server, info, *fake.tools);
  // Patch level 5 against a server at 6 within the same 10.11 series is advice, not a refusal: the
  // row stays usable and the note follows the version line.
  EXPECT_TRUE(rows[2].ok);
  EXPECT_EQ(rows[2].message,
            "mariabackup based on MariaDB server 10.11.5-MariaDB — use a mariabackup with the "
            "same patch level as the server");
}

}  // namespace
}  // namespace brevane::mysql
