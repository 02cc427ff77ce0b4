/*
 * Checks how a backup is loaded back into a MySQL or MariaDB server, without a live server. Pure
 * helpers that build statements, arguments and names are compared with exact expected strings.
 * Code that would reach outside gets fakes that record what they were asked: a reader that drips
 * bytes, a connection, a backup source and a shell script acting as the command-line client. The
 * tests then look at both the returned error and those records, because a refusal counts only if
 * the forbidden step was not taken. The checksum tests instead write files through the real
 * storage chain, damage one and read them back.
 */
#include "internal/mysql/restore.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>

#include "internal/base/io.h"
#include "internal/dbconn/mysql.h"
#include "internal/engine/testing.h"
#include "internal/engine/tools.h"
#include "internal/tasklog/tasklog.h"
#include "tests/testutil.h"

namespace brevane::mysql {
namespace {

namespace fs = std::filesystem;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// The text is 40 bytes, since the doubled backslash is one character, and the line feed comes
// last. Cases below cut that last byte off to build a sandbox line that runs on or has no end.
constexpr std::string_view kSandbox = "/*M!999999\\- enable the sandbox mode */\n";

// Hands out its text a few bytes at a time, then an optional error.
class DripReader final : public base::Reader {
 public:
  // A step of 0 would make Read return 0 before the text is used up, which readers take as the end
  // of the stream, so a step must be at least 1.
  DripReader(std::string text, size_t step, std::optional<base::Error> err = std::nullopt)
      : text_(std::move(text)), step_(step), err_(std::move(err)) {}
  base::Result<size_t> Read(std::span<std::byte> buf) override {
    // The error comes only once the whole text has been handed out, and it comes again on later
    // calls because off_ no longer moves. Without an error, 0 marks the end.
    if (off_ == text_.size()) {
      if (err_) return base::Fail(*err_);
      return size_t{0};
    }
    // The smallest of the three limits wins. Seven bytes with a step of 3 and a large buffer
    // arrive as 3, 3 and 1, and the next call returns 0.
    size_t n = std::min({buf.size(), step_, text_.size() - off_});
    std::memcpy(buf.data(), text_.data() + off_, n);
    off_ += n;
    return n;
  }

 private:
  std::string text_;
  size_t step_;
  std::optional<base::Error> err_;
  size_t off_ = 0;
};

base::Result<std::string> ReadThrough(base::Reader& r) { return base::ReadAll(r); }

// The logger and tools are passed as plain pointers, so the caller keeps them alive for as long as
// the Env is in use. The tests do this by declaring both before it.
engine::Env TestEnv(tasklog::Logger* log, engine::Tools* tools, std::string tmp_dir) {
  engine::Env env;
  env.ctx = base::Background();
  env.log = log;
  env.tools = tools;
  env.tmp_dir = std::move(tmp_dir);
  return env;
}

// ---- SQL loading: the pure parts ----

TEST(SQLLoadTest, PreludeAndClientArguments) {
  // With true, the log setting comes first, so that nothing the session writes afterwards enters
  // the binary log. Turning off the foreign key checks lets a dump create and fill tables in an
  // order that would otherwise break references.
  EXPECT_EQ(SQLPrelude(false), "SET SESSION foreign_key_checks=0;\nSET SESSION unique_checks=0;\n");
  EXPECT_EQ(SQLPrelude(true),
            "SET SESSION sql_log_bin=0;\nSET SESSION foreign_key_checks=0;\nSET SESSION unique_checks=0;\n");

  // The order matters here as well as the content: the MySQL clients accept --defaults-extra-file
  // only as the first argument. An empty database name adds neither "--" nor a name.
  EXPECT_THAT(RestoreSQLArgs("/w/conn-1.cnf", false, ""),
              ElementsAre("--defaults-extra-file=/w/conn-1.cnf", "--default-character-set=utf8mb4",
                          "--max-allowed-packet=1G", "--binary-mode", "--local-infile=0", "--batch"));
  // A name beginning with a dash comes after "--", so the client never reads it as an option.
  auto args = RestoreSQLArgs("/w/c.cnf", true, "-e DROP");
  // Fatal on purpose: with fewer than three arguments the unsigned subtraction below would wrap
  // around and index far outside the vector.
  ASSERT_GE(args.size(), 3u);
  EXPECT_EQ(args[args.size() - 3], "--force");
  EXPECT_EQ(args[args.size() - 2], "--");
  EXPECT_EQ(args.back(), "-e DROP");
}

TEST(SQLLoadTest, StripSandboxDropsOnlyALeadingSandboxLine) {
  const std::string body = "CREATE TABLE t (a int);\nINSERT INTO t VALUES (1);\n";
  // The marker is matched as a prefix, and the line is then dropped up to its line feed, wherever
  // that falls. With a step of 3 the 40-byte line takes 14 reads. The long line has 39 + 10000 + 1
  // = 10040 bytes, so at 4096 bytes a read its line feed comes in the third. Without a line feed
  // the whole stream is dropped. One wrong character, the X in place of the final "e" of "mode",
  // keeps the line.
  struct Case {
    std::string name, in, want;
    size_t step;
  } cases[] = {
      {"sandbox line removed", std::string(kSandbox) + body, body, 65536},
      {"sandbox line split over many reads", std::string(kSandbox) + body, body, 3},
      {"sandbox line longer than a read buffer",
       std::string(kSandbox.substr(0, kSandbox.size() - 1)) + std::string(10000, 'x') + "\n" + body, body,
       4096},
      {"sandbox line without a line feed", std::string(kSandbox.substr(0, kSandbox.size() - 1)), "", 7},
      {"plain dump unchanged", body, body, 5},
      {"shorter than the marker", "SELECT 1;\n", "SELECT 1;\n", 65536},
      {"empty stream", "", "", 1},
      {"marker not at the start", "\n" + std::string(kSandbox) + body, "\n" + std::string(kSandbox) + body,
       65536},
      {"almost the marker", "/*M!999999\\- enable the sandbox mod" + std::string("X */\n") + body,
       "/*M!999999\\- enable the sandbox mod" + std::string("X */\n") + body, 65536},
  };
  for (const Case& c : cases) {
    // The stripping reader is built on this one and pulls from it later, inside ReadThrough, so
    // the input has to outlive it. A new pair for each case also starts again at offset 0.
    DripReader in(c.in, c.step);
    auto out = StripSandbox(in);
    auto got = ReadThrough(*out);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

// The input breaks off after six bytes, fewer than the marker has, while a stripper may still be
// gathering its first bytes. Losing the text would hide data, and losing the error would make a
// cut-off dump look like a complete one.
TEST(SQLLoadTest, StripSandboxHandsOutTheBytesBeforeAnInputError) {
  DripReader in("SELECT", 100, base::Error(base::ErrorKind::kIo, "storage went away"));
  auto out = StripSandbox(in);
  std::array<std::byte, 64> buf;
  auto first = out->Read(buf);
  ASSERT_TRUE(first);
  // The array starts uninitialised and has no terminating zero, so the string must be built with
  // the returned length.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), *first), "SELECT");
  auto second = out->Read(buf);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), "storage went away");
}

// Zero and negative counts fall back to 4, and 1 is raised to 2. From 2 upwards the number is used
// as given.
TEST(MyloaderTest, ThreadCounts) {
  EXPECT_EQ(MyloaderThreads(-1), 4);
  EXPECT_EQ(MyloaderThreads(0), 4);
  EXPECT_EQ(MyloaderThreads(1), 2);
  EXPECT_EQ(MyloaderThreads(2), 2);
  EXPECT_EQ(MyloaderThreads(16), 16);
}

// The first argument is myloader's own help text, and options are chosen by whether they appear in
// it. When it lists both ways to replace tables, --drop-table wins; when it lists neither, as in
// the third call, none is passed. --enable-binlog follows the caller's flag instead: the first
// call gets it though its help does not list it, and the second does not get it though its help
// does.
TEST(MyloaderTest, ArgumentsFollowTheHelpText) {
  testutil::TempDir tmp;
  store::Server tcp;
  tcp.name = "db1";
  tcp.host = "10.0.0.5";
  tcp.port = 3307;
  tcp.username = "restorer";
  tcp.password = "s3cret pass";
  // Differs from the TCP server only in host and socket. The port is still 3307, so the third call
  // shows that a socket replaces both --host and --port.
  store::Server sock = tcp;
  sock.host = "localhost";
  sock.socket = "/run/mysqld/mysqld.sock";

  const std::string modern =
      "--defaults-file --drop-table --overwrite-tables --innodb-optimize-keys --ssl-mode --ca --source-db";
  auto a = MyloaderArgs(modern, tcp, "/w/conn.cnf", tmp.str(), "/w/dump", "shop", "shop_copy", 1, true, true);
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_THAT(*a, ElementsAre("--defaults-file=/w/conn.cnf", "--directory=/w/dump", "--threads=2",
                              "--verbose=3", "--drop-table=DROP", "--source-db=shop", "--database=shop_copy",
                              "--enable-binlog", "--innodb-optimize-keys"));

  // An older myloader: no option file, so user and address on the command line and never the
  // password; "--overwrite-tables" as the only way to replace tables; no index optimisation.
  const std::string old = "--overwrite-tables --ssl --enable-binlog";
  auto b = MyloaderArgs(old, tcp, "/w/conn.cnf", tmp.str(), "/w/dump", "", "", 0, false, true);
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_THAT(*b, ElementsAre("--user=restorer", "--host=10.0.0.5", "--port=3307", "--directory=/w/dump",
                              "--threads=4", "--verbose=3", "--overwrite-tables"));
  for (const auto& arg : *b) EXPECT_THAT(arg, Not(HasSubstr("s3cret"))) << arg;

  auto c = MyloaderArgs("", sock, "/w/conn.cnf", tmp.str(), "/w/dump", "", "", 8, false, true);
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_THAT(*c, ElementsAre("--user=restorer", "--socket=/run/mysqld/mysqld.sock", "--directory=/w/dump",
                              "--threads=8", "--verbose=3"));
}

// The stored mode "verify" becomes VERIFY_IDENTITY, which checks the host name as well as the
// certificate chain. The option wants a path while the server record holds the certificate's text,
// so the text is first written to a file in the temporary folder.
TEST(MyloaderTest, TLSArgumentsAndTheCAFile) {
  testutil::TempDir tmp;
  store::Server s;
  s.host = "db.example";
  s.port = 3306;
  s.username = "u";
  s.tls_mode = "verify";
  s.ca_cert = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
  auto a = MyloaderArgs("--defaults-file --ssl-mode --ca --overwrite-tables", s, "/w/c.cnf", tmp.str(),
                        "/w/d", "", "", 4, false, false);
  ASSERT_TRUE(a) << a.error().Message();
  const std::string ca = (tmp / "mydumper-ca.pem").string();
  EXPECT_THAT(*a, ElementsAre("--defaults-file=/w/c.cnf", "--ssl-mode=VERIFY_IDENTITY", "--ca=" + ca,
                              "--directory=/w/d", "--threads=4", "--verbose=3", "--overwrite-tables"));
  EXPECT_EQ(testutil::ReadFile(ca), s.ca_cert);
  // The mask leaves the nine read, write and execute bits, and the result must be exactly 0600, so
  // group and others have no access.
  EXPECT_EQ(fs::status(ca).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

// ---- Database creation ----

TEST(PrepareDatabaseTest, CreateStatementQuotesTheNameAndKeepsOnlyPlainClauses) {
  struct Case {
    std::string name, charset, collation, want;
  } cases[] = {
      {"shop", "utf8mb4", "utf8mb4_unicode_ci",
       "CREATE DATABASE IF NOT EXISTS `shop` CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci"},
      {"we`ird", "", "", "CREATE DATABASE IF NOT EXISTS `we``ird`"},
      {"x", "utf8mb4; DROP DATABASE y", "utf8mb4_bin",
       "CREATE DATABASE IF NOT EXISTS `x` COLLATE utf8mb4_bin"},
      {"x", "latin1", "latin1-swedish", "CREATE DATABASE IF NOT EXISTS `x` CHARACTER SET latin1"},
      {"x", std::string(65, 'a'), std::string(64, 'b'),
       "CREATE DATABASE IF NOT EXISTS `x` COLLATE " + std::string(64, 'b')},
  };
  for (const Case& c : cases) {
    store::DBEntry e;
    e.name = c.name;
    e.charset = c.charset;
    e.collation = c.collation;
    EXPECT_EQ(CreateDatabaseSQL(c.name, e), c.want) << c.name << " " << c.charset;
  }
}

// ---- Sandbox names ----

TEST(SandboxNamesTest, TempNameFitsSixtyFourCharacters) {
  const std::string long_name(70, 'n');
  // MySQL allows 64 characters in a database name. The suffix has 10 and is kept whole, so 64 - 10
  // = 54 characters of the original name remain.
  EXPECT_EQ(MySQLTempName(long_name, "__drill_12"), std::string(54, 'n') + "__drill_12");
  EXPECT_EQ(MySQLTempName("shop", "__drill_7_2"), "shop__drill_7_2");
  // Cut by characters, never inside one: 60 two-byte characters keep 54 of them.
  std::string umlauts;
  for (int i = 0; i < 60; ++i) umlauts += "\xc3\xa4";
  std::string want;
  for (int i = 0; i < 54; ++i) want += "\xc3\xa4";
  EXPECT_EQ(MySQLTempName(umlauts, "__drill_12"), want + "__drill_12");
  // The suffix's length counts in characters too.
  EXPECT_EQ(MySQLTempName(long_name, "__dr\xc3\xa4ll_12"), std::string(54, 'n') + "__dr\xc3\xa4ll_12");
  // A suffix that fills all 64 characters leaves 64 - 64 = 0 for the name, which then disappears
  // completely.
  const std::string suffix64(64, 's');
  EXPECT_EQ(MySQLTempName("shop", suffix64), suffix64);
}

// The number is the server's lower_case_table_names setting. With 0 names are case-sensitive and
// stay as they are; with 1 and 2 the server compares them in lower case, so both fold.
TEST(SandboxNamesTest, FoldFollowsLowerCaseTableNames) {
  EXPECT_EQ(FoldName("Orders", 1), "orders");
  EXPECT_EQ(FoldName("Orders", 2), "orders");
  EXPECT_EQ(FoldName("Orders", 0), "Orders");
  // Folding works on Unicode letters, not just ASCII: "Ä" and "Ω" change too.
  EXPECT_EQ(FoldName("\xc3\x84pfel_Ω", 1), "\xc3\xa4pfel_ω");
  // The byte 0xff cannot occur in UTF-8. Such a name must come back unchanged, not shortened or
  // with a replacement character.
  EXPECT_EQ(FoldName("bad\xff", 1), "bad\xff");
}

// A connection that refuses chosen statements and records every statement it was given.
class ScriptedConn final : public dbconn::Conn {
 public:
  // Only Exec looks at this text, and it compares the whole statement, so a difference in spacing
  // or case means nothing is refused.
  explicit ScriptedConn(std::string refuse) : refuse_(std::move(refuse)) {}
  base::Result<dbconn::Rows> Query(const base::ContextPtr&, std::string_view sql,
                                   const std::vector<dbconn::Param>&) override {
    // Both query methods record the statement and give the same single row "1", so the tests do
    // not depend on which of them the code under test uses.
    seen.emplace_back(sql);
    return dbconn::Rows{{"v"}, {{std::string("1")}}};
  }
  base::Status QueryEach(const base::ContextPtr&, std::string_view sql, const std::vector<dbconn::Param>&,
                         const std::function<base::Status(const dbconn::Row&)>& fn) override {
    seen.emplace_back(sql);
    return fn({std::string("1")});
  }
  base::Result<uint64_t> Exec(const base::ContextPtr&, std::string_view sql,
                              const std::vector<dbconn::Param>&) override {
    // Recorded before the refusal is decided, so a refused statement also shows up in the list.
    seen.emplace_back(sql);
    if (sql == refuse_) return base::Fail(base::ErrorKind::kUnknown, "Error 1193 (HY000): refused");
    return uint64_t{0};
  }
  st_mysql* Native() override { return nullptr; }
  std::vector<std::string> seen;

 private:
  std::string refuse_;
};

// Each block refuses a different part of the session setup and then looks at what was sent.
// Statement limits may fail; the row cap, the read-only setting and the read-only transaction may
// not.
TEST(SandboxAssertTest, TheQueryRunsOnlyInAReadOnlySession) {
  const std::string query = "SELECT COUNT(*) FROM orders";
  {
    ScriptedConn conn("SET SESSION TRANSACTION READ ONLY");
    auto got = ReadOnlyAssert(base::Background(), conn, query);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(),
              "could not make the assertion's session read-only: Error 1193 (HY000): refused");
    // The error alone would not prove enough, since the query could have run before the failure
    // was reported.
    EXPECT_THAT(conn.seen, Not(Contains(query)));
  }
  {
    // A server that knows only one of the statement limits still runs the query, capped at one
    // row, in a read-only transaction that is rolled back.
    ScriptedConn conn("SET SESSION max_execution_time=600000");
    auto got = ReadOnlyAssert(base::Background(), conn, query);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, std::optional<std::string>("1"));
    EXPECT_THAT(conn.seen,
                ElementsAre("SET SESSION max_statement_time=600", "SET SESSION max_execution_time=600000",
                            "SET SESSION sql_select_limit=1", "SET SESSION TRANSACTION READ ONLY",
                            "START TRANSACTION READ ONLY", query, "ROLLBACK"));
  }
  {
    // Without the row cap or the read-only transaction the query does not run.
    for (const char* refused : {"SET SESSION sql_select_limit=1", "START TRANSACTION READ ONLY"}) {
      ScriptedConn conn(refused);
      auto got = ReadOnlyAssert(base::Background(), conn, query);
      ASSERT_FALSE(got) << refused;
      EXPECT_THAT(conn.seen, Not(Contains(query))) << refused;
    }
  }
  {
    // A caller's deadline sooner than ten minutes becomes the statement limit.
    ScriptedConn conn("");
    // The limit is worked out from the time left, so a few milliseconds spent on the way turn 90
    // into something like 89.99. The pattern accepts both forms and must match the whole
    // statement.
    auto ctx = base::WithTimeout(base::Background(), std::chrono::seconds(90));
    ASSERT_TRUE(ReadOnlyAssert(ctx, conn, query));
    ASSERT_FALSE(conn.seen.empty());
    EXPECT_THAT(conn.seen[0], ::testing::MatchesRegex("SET SESSION max_statement_time=(90|89\\.[0-9]+)"));
  }
}

// ---- Restores: the checks made before the target is touched ----

// A source that records what the restore asked of it.
class RecordingSource final : public engine::RestoreSource {
 public:
  explicit RecordingSource(std::vector<store::BackupFile> files) : files_(std::move(files)) {}
  std::string Describe() const override { return "test (memory)"; }
  std::map<std::string, store::BackupFile> Files() const override { return engine::FilesByKey(files_); }
  base::Result<engine::OpenedFile> Open(const base::ContextPtr&, const store::BackupFile& f) override {
    // Counted before failing, so even an attempt to open a file is noticed.
    ++opens;
    return base::Fail(base::ErrorKind::kNotFound, "no stored file {}", f.name);
  }
  // Fails with a message that no case expects. A restore that wrongly passes its checks therefore
  // stops here, and the test reports it, instead of going on to the target.
  base::Status Preflight(const base::ContextPtr&, const std::vector<store::BackupFile>&) override {
    ++preflights;
    return base::Fail(base::ErrorKind::kIo, "preflight reached");
  }
  void SetEstimate(int64_t) override {}
  void SetPhase(std::string_view) override { ++phases; }
  // Atomic, so the counts stay right even if the code under test calls the source from several
  // threads.
  std::atomic<int> opens{0}, preflights{0}, phases{0};

 private:
  std::vector<store::BackupFile> files_;
};

TEST(RestoreMySQLTest, RefusesBeforeOpeningAnything) {
  testutil::TempDir tmp;
  auto log = tasklog::Logger::WithoutFile();
  engine::Tools tools;
  engine::Env env = TestEnv(log.get(), &tools, tmp.str());
  store::BackupFile shop{.name = "shop.sql.zst", .size = 10, .sha256 = "", .kind = "sql", .database = "shop"};
  store::DBEntry shop_db;
  shop_db.name = "shop";
  // The entry says shop.sql while the stored file is shop.sql.zst. The case that selects both
  // databases must complain about crm, though shop comes first, so the lookup has to match names
  // across the compression suffix.
  shop_db.file = "shop.sql";
  store::DBEntry crm_db;
  crm_db.name = "crm";
  crm_db.file = "crm.sql";

  struct Case {
    std::string name, method;
    // Null means the run has no single_file key at all. Other values are stored with their JSON
    // type, which is what separates true from "true".
    nlohmann::ordered_json single;
    std::vector<store::DBEntry> selected;
    std::string want;
  } cases[] = {
      {"physical run", "physical", nullptr, {shop_db}, "this backup cannot be restored by the MySQL driver"},
      {"unknown method", "pg_dump", nullptr, {shop_db}, "this backup cannot be restored by the MySQL driver"},
      {"empty selection", "mysqldump", nullptr, {}, "no databases selected"},
      {"selected database without a file",
       "mysqldump",
       nullptr,
       {shop_db, crm_db},
       "file for database crm not found"},
      {"single file missing", "mysqldump", true, {shop_db}, "all-databases.sql not found in the backup"},
      // Only the boolean true marks a single-file backup; the text "true" means per database.
      {"single_file as text", "mysqldump", "true", {crm_db}, "file for database crm not found"},
      {"mydumper without its tar", "mydumper", nullptr, {shop_db}, "mydumper.tar not found in the backup"},
  };
  for (const Case& c : cases) {
    // A new source for each case starts the counters at zero, so a count belongs to the case named
    // in the failure message.
    RecordingSource source({shop});
    engine::RestoreSpec spec;
    spec.run.method = c.method;
    spec.run.databases = {shop_db, crm_db};
    if (!c.single.is_null()) spec.run.meta["single_file"] = c.single;
    spec.databases = c.selected;
    spec.target.name = "target";
    spec.target.host = "127.0.0.1";
    spec.target.port = 1;  // nothing listens there: the target must never be contacted
    // Counts runs of the undo function that fast_mode returns, not calls of fast_mode itself. The
    // lambdas hold it by reference, so it is declared outside them and lives past the restore.
    int undo_calls = 0;
    spec.fast_mode = [&] { return std::function<void()>([&] { ++undo_calls; }); };
    auto st = RestoreMySQL(env, source, spec);
    ASSERT_FALSE(st) << c.name;
    // The exact text shows which check refused the restore; a failure from some other step would
    // not pass as the expected one.
    EXPECT_EQ(st.error().Message(), c.want) << c.name;
    EXPECT_EQ(source.opens, 0) << c.name;
    EXPECT_EQ(source.preflights, 0) << c.name;
    EXPECT_EQ(undo_calls, 0) << c.name;
  }
}

// ---- The full read of the stored files ----

pipeline::ChainOptions ZstdChain() {
  pipeline::ChainOptions o;
  o.compression = "zstd";
  return o;
}

// The list describes what WriteStored put into the folder, and a DirSource needs both, so they are
// kept in one object that lives as long as the test reads from it.
struct StoredBackup {
  testutil::TempDir dir;
  std::vector<store::BackupFile> files;
};

// Writes files through the real backup file chain into a folder.
void WriteStored(StoredBackup& b, const std::vector<std::pair<std::string, std::string>>& contents,
                 bool compress) {
  engine::DirSink sink(b.dir.str(), ZstdChain());
  for (const auto& [name, text] : contents) {
    auto f = sink.Create(name, engine::FileOpts{.kind = "sql", .database = "", .compress = compress});
    // These ASSERT macros leave only this helper, not the test that called it. The file list is
    // then still empty, and the caller's check for three files ends the test.
    ASSERT_TRUE(f) << f.error().Message();
    ASSERT_TRUE(base::WriteString(**f, text));
    // Closing can still fail while the last buffered data is written, so its result is checked,
    // and the list is fetched only after the files are closed.
    ASSERT_TRUE((*f)->Close());
  }
  b.files = sink.Files();
}

// Flips one byte in the middle of a stored file.
void Damage(const fs::path& path) {
  std::string data = testutil::ReadFile(path);
  ASSERT_GT(data.size(), 10u);
  // XOR with 0x20 flips one bit, so the byte is certain to change: "A" (0x41) becomes "a" (0x61).
  // The length stays the same, so comparing sizes could not reveal the damage.
  data[data.size() / 2] = static_cast<char>(data[data.size() / 2] ^ 0x20);
  testutil::WriteFile(path, data);
}

// The text depends only on the row count, so runs are repeatable. Row 2, for example, gives
// "INSERT INTO t VALUES (2, 'row number 62');".
std::string Dump(int rows) {
  std::string s = "CREATE TABLE t (a int, b varchar(40));\n";
  for (int i = 0; i < rows; ++i) s += fmt::format("INSERT INTO t VALUES ({}, 'row number {}');\n", i, i * 31);
  return s;
}

TEST(VerifyStoredFilesTest, ReadsEveryFileToTheEndAndComparesItsChecksum) {
  for (bool compress : {false, true}) {
    StoredBackup b;
    WriteStored(b, {{"a.sql", Dump(2000)}, {"b.sql", Dump(3000)}, {"c.sql", Dump(10)}}, compress);
    ASSERT_EQ(b.files.size(), 3u);
    engine::DirSource source(b.dir.str(), b.files, "");
    ASSERT_TRUE(VerifyStoredFiles(base::Background(), source, b.files, 2));
    // Every stored byte was read, not only the first ones.
    EXPECT_EQ(source.StoredBytes(), b.files[0].size + b.files[1].size + b.files[2].size);

    Damage(b.dir / b.files[1].name);
    engine::DirSource damaged(b.dir.str(), b.files, "");
    auto st = VerifyStoredFiles(base::Background(), damaged, b.files, 2);
    ASSERT_FALSE(st) << "compress=" << compress;
    // A damaged compressed file may already fail while it is being decoded, with the decoder's own
    // message. Only the file name can be expected in both modes.
    EXPECT_THAT(st.error().Message(), HasSubstr(b.files[1].name));
    if (!compress) {
      // The bytes decode, so only the checksum can tell.
      EXPECT_THAT(
          st.error().Message(),
          HasSubstr("checksum mismatch for b.sql: the stored file is not the one that was backed up"));
    }
  }
}

// ---- The command-line client, run for real with a stand-in program ----

// A stand-in for the mysql or mariadb client: answers --version like the real one and otherwise
// records its arguments, its option file (with its mode) and its standard input.
std::string FakeClient(const testutil::TempDir& dir, const std::string& name, const std::string& version,
                       int exit_code) {
  const std::string out = (dir / ("rec-" + name)).string();
  const std::string script = (dir / ("fake-" + name)).string();
  // The doubled braces come out of fmt as single ones, giving the shell's ${1#...}, which cuts the
  // option name off the first argument; the option file must therefore come first. Its mode and
  // content are copied during the run, since the file need not exist afterwards. Standard input is
  // read to the end before the script exits, so even a failing run does not break the pipe under
  // the writer.
  testutil::WriteFile(
      script, fmt::format(R"(#!/bin/sh
if [ "$1" = "--version" ]; then echo "{version}"; exit 0; fi
for a in "$@"; do printf '%s\n' "$a"; done > "{out}.args"
cnf="${{1#--defaults-extra-file=}}"
stat -c %a "$cnf" > "{out}.mode"
cat "$cnf" > "{out}.cnf"
cat > "{out}.stdin"
if [ {code} -ne 0 ]; then echo "ERROR 1064 (42000) at line 3: syntax error" >&2; fi
exit {code}
)",
                          fmt::arg("version", version), fmt::arg("out", out), fmt::arg("code", exit_code)));
  // Without the execute bit the script could not be started as a program.
  fs::permissions(script, fs::perms::owner_all);
  return script;
}

TEST(RestoreSQLTest, FeedsPreludeAndDumpToTheClientWithCredentialsInAnOptionFile) {
  testutil::TempDir dir;
  const std::string mysql =
      FakeClient(dir, "mysql", "mysql  Ver 8.0.36 for Linux on x86_64 (MySQL Community)", 0);
  const std::string mariadb = FakeClient(dir, "mariadb", "mariadb from 11.4.2-MariaDB, client 15.2", 0);
  // The lambda refers to the two path strings instead of copying them, so they are declared first
  // and outlive the tools object.
  engine::Tools tools([&] {
    return std::map<std::string, std::string>{{"mysql", mysql}, {"mariadb", mariadb}};
  });
  auto log = tasklog::Logger::WithoutFile();
  // The test does not create this folder itself; it has to exist by the time the option file is
  // written into it.
  const std::string work = (dir / "work").string();
  engine::Env env = TestEnv(log.get(), &tools, work);
  store::Server server;
  server.name = "target";
  server.host = "127.0.0.1";
  server.port = 3306;
  server.username = "restorer";
  // The space and the "#" are deliberate: in a MySQL option file an unquoted "#" can start a
  // comment in the middle of a line and cut the password short.
  server.password = "p@ss word#1";
  const std::string dump = std::string(kSandbox) + "CREATE TABLE t (a int);\n";

  struct Case {
    std::string flavor, client;
    bool no_binlog;
    std::string db, want_stdin;
  } cases[] = {
      // MySQL's client would refuse the sandbox line: it is removed.
      {"mysql", "mysql", true, "shop", SQLPrelude(true) + "CREATE TABLE t (a int);\n"},
      // MariaDB's client understands it: the dump passes unchanged.
      {"mariadb", "mariadb", false, "", SQLPrelude(false) + dump},
  };
  for (const Case& c : cases) {
    // A reader can be consumed only once, so each case gets a new one over the same dump.
    auto in = base::StringReader(dump);
    auto st = RestoreSQL(env, server, c.flavor, *in, c.db, c.no_binlog, false);
    ASSERT_TRUE(st) << c.flavor << ": " << st.error().Message();
    const std::string rec = (dir / ("rec-" + c.client)).string();
    EXPECT_EQ(testutil::ReadFile(rec + ".stdin"), c.want_stdin) << c.flavor;
    std::string args = testutil::ReadFile(rec + ".args");
    EXPECT_THAT(args, HasSubstr("--defaults-extra-file=" + work + "/")) << c.flavor;
    EXPECT_THAT(args, Not(HasSubstr("p@ss"))) << c.flavor;
    // The script writes one argument per line. With a database the record ends in "--" and "shop";
    // without one it ends in "--batch", as --force was not asked for.
    EXPECT_EQ(args.ends_with(c.db.empty() ? "--batch\n" : "--\n" + c.db + "\n"), true) << args;
    // stat prints the mode in octal, so only the owner may read or write the file that holds the
    // password.
    EXPECT_EQ(testutil::ReadFile(rec + ".mode"), "600\n") << c.flavor;
    std::string cnf = testutil::ReadFile(rec + ".cnf");
    EXPECT_THAT(cnf, AllOf(HasSubstr("[client]"), HasSubstr("user=restorer"), HasSubstr("p@ss word#1")));
  }
  // The password never reached the task log.
  for (const auto& line : log->Tail(1000)) EXPECT_THAT(line, Not(HasSubstr("p@ss"))) << line;
}

TEST(RestoreSQLTest, AFailingClientGivesItsErrorLines) {
  testutil::TempDir dir;
  const std::string mysql = FakeClient(dir, "mysql", "mysql  Ver 8.0.36 for Linux", 1);
  engine::Tools tools([&] { return std::map<std::string, std::string>{{"mysql", mysql}}; });
  auto log = tasklog::Logger::WithoutFile();
  engine::Env env = TestEnv(log.get(), &tools, (dir / "work").string());
  store::Server server;
  server.host = "127.0.0.1";
  server.port = 3306;
  server.username = "u";
  auto in = base::StringReader("SELEC 1;\n");
  auto st = RestoreSQL(env, server, "mysql", *in, "", false, false);
  ASSERT_FALSE(st);
  // The message joins the tool's name, its exit status and what it wrote to standard error.
  // Leaving out the last part would hide which line of the dump failed.
  EXPECT_EQ(st.error().Message(), "mysql: exit status 1: ERROR 1064 (42000) at line 3: syntax error");
  // The same line also goes to the task log, marked with the tool it came from.
  EXPECT_THAT(log->Tail(100), Contains("[mysql] ERROR 1064 (42000) at line 3: syntax error"));
}

}  // namespace
}  // namespace brevane::mysql
