// Logical backups of a real MariaDB server (tests/harness/mariadb.sh) with the installed
// mariadb-dump and mydumper, through the real backup file chain into a folder.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "internal/base/io.h"
#include "internal/dbconn/mysql.h"
#include "internal/dbconn/mysql_testenv.h"
#include "internal/engine/datadir.h"
#include "internal/engine/testing.h"
#include "internal/engine/tools.h"
#include "internal/mysql/backup.h"
#include "internal/mysql/backup_fakes_test.h"
#include "internal/mysql/driver.h"
#include "internal/tasklog/tasklog.h"
#include "tests/testutil.h"
#include "tests/toolhang.h"

namespace brevane::mysql {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;
namespace testenv = dbconn::testenv;
using dbconn::QuoteName;

// A sink that takes every byte and counts how its files end.
class CountingSink final : public engine::Sink {
 public:
  // The name and options are ignored, and every call hands out a new file that points back at this
  // sink, so the sink must outlive the files it created.
  base::Result<std::unique_ptr<base::WriteCloser>> Create(const std::string&,
                                                          const engine::FileOpts&) override {
    return std::make_unique<File>(*this);
  }
  // All files of the sink share these counters. They are atomic because the backup writes from a
  // thread other than the test's.
  std::atomic<int> aborted{0}, closed{0};
  std::atomic<int64_t> bytes{0};

 private:
  // A file can end in two ways that are counted apart: Close for a finished file, Abort for one
  // given up. That is how the cancellation test tells a broken-off dump from a completed one.
  class File final : public base::WriteCloser, public engine::Aborter {
   public:
    explicit File(CountingSink& s) : s_(s) {}
    base::Status Write(std::span<const std::byte> data) override {
      s_.bytes += static_cast<int64_t>(data.size());
      return base::Ok();
    }
    base::Status Close() override {
      ++s_.closed;
      return base::Ok();
    }
    void Abort(const base::Error&) override { ++s_.aborted; }

   private:
    CountingSink& s_;
  };
};

// Two accounts are at work. admin_ connects as root_ to create, count and drop the data, while the
// backups connect as backup_, which Spec puts into the job. Expected values are therefore read
// from the server independently of the code under test.
class MySQLBackupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = testenv::Root();
    BRV_REQUIRE_MARIADB(root_);
    backup_ = testenv::Backup();
    auto pool = dbconn::Open(base::Background(), root_, "");
    ASSERT_TRUE(pool.has_value()) << pool.error().Message();
    admin_ = std::move(*pool);
    tools_ = engine::NewTools(nullptr);
    auto log = tasklog::Logger::Open((work_.path() / "task.log").string());
    ASSERT_TRUE(log.has_value());
    log_ = std::move(*log);
    // Both passwords are registered before a backup can write to the log, since tests later
    // require that backup_.password does not appear in it.
    log_->Redact(backup_.password, root_.password);
    // MakeEnv gets raw pointers, so log_ and tools_ must be set before this line and stay in place
    // while env_ or a copy of it is in use.
    env_ = fakes::MakeEnv(log_.get(), tools_.get(), (work_.path() / "tmp").string());
    fs::create_directories(env_.tmp_dir);
  }

  // GoogleTest also calls this after a SetUp that failed early, when admin_ may still be null.
  // created_ is empty then, so the loop never touches the pool. A failing DROP is ignored and the
  // remaining databases are still dropped.
  void TearDown() override {
    for (const auto& db : created_)
      (void)admin_->Exec(base::Background(), "DROP DATABASE IF EXISTS " + QuoteName(db));
  }

  // ASSERT_TRUE returns from this helper only. After a failed statement the test is marked as
  // failed, but MakeDatabase goes on with its next statement.
  void Exec(const std::string& sql) {
    auto r = admin_->Exec(base::Background(), sql);
    ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().Message();
  }

  // A database with awkward content: quotes, parentheses and semicolons in strings, binary data,
  // NULLs, a table large enough for several INSERT statements, a table whose name holds a blank
  // and backquotes (not for mydumper 0.10, which crashes on it), an empty table, a view, a trigger
  // and a routine.
  std::string MakeDatabase(const std::string& prefix, int rows, bool odd_name = true) {
    std::string db = testenv::Unique(prefix);
    // The name is noted before CREATE DATABASE runs, so TearDown also removes a database whose
    // setup stopped halfway.
    created_.push_back(db);
    std::string q = QuoteName(db);
    Exec("CREATE DATABASE " + q + " CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci");
    Exec("CREATE TABLE " + q + ".items (id INT PRIMARY KEY, name VARCHAR(100), note TEXT, data BLOB)");
    // The rows come from MariaDB's sequence engine, where seq_1_to_N yields the numbers 1 to N
    // without a stored table. Row 7 is named it's (7); and has a NULL note because 7 % 7 is 0. Row
    // 5 has an empty blob, as 5 % 5 repeats the bytes zero times. Row 8 has its note text eight
    // times and three copies of the six bytes, which include a zero byte, parentheses, a semicolon
    // and a quote.
    Exec("INSERT INTO " + q + ".items SELECT seq, CONCAT('it''s (', seq, ');'), IF(seq % 7 = 0, NULL, " +
         "REPEAT('x\\'y\\\\z\\n', seq % 30)), UNHEX(REPEAT('00FF28293B27', seq % 5)) FROM " + q +
         ".seq_1_to_" + std::to_string(rows));
    // Inside backquotes a doubled backquote stands for one, so the table's real name is: odd
    // `name`.
    const std::string odd = odd_name ? "`odd ``name```" : "odd_name";
    Exec("CREATE TABLE " + q + "." + odd + " (v VARCHAR(20))");
    // Four rows, the first of which contains the very characters that separate rows in a multi-row
    // INSERT. Counting rows by looking for that separator alone would give too many. These rows
    // are the "+ 4" in the expected totals.
    Exec("INSERT INTO " + q + "." + odd + " VALUES ('a),(b'), (';'), ('\\\\'), ('\"')");
    Exec("CREATE TABLE " + q + ".empty_one (id INT)");
    Exec("CREATE TABLE " + q + ".skipped (id INT)");
    // These two rows enter a total only where the table is not excluded. With 50 items that makes
    // 50 + 4 + 0 + 2 = 56.
    Exec("INSERT INTO " + q + ".skipped VALUES (1), (2)");
    Exec("CREATE VIEW " + q + ".v AS SELECT id, name FROM " + q + ".items WHERE id < 10");
    Exec("CREATE TRIGGER " + q + ".trg BEFORE INSERT ON " + q +
         ".empty_one FOR EACH ROW SET NEW.id = NEW.id + 1");
    Exec("CREATE PROCEDURE " + q + ".proc() BEGIN SELECT 1; END");
    return db;
  }

  // SELECT COUNT(*) of every base table of db, except those named in skip.
  store::TableStats Counts(const std::vector<std::string>& dbs, const std::set<std::string>& skip = {}) {
    store::TableStats out;
    for (const auto& db : dbs) {
      // The entry is created before any table is looked at, so a database whose tables are all
      // skipped still appears, with an empty map.
      auto& tables = out[db];
      auto names = admin_->Query(base::Background(),
                                 "SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA=? AND "
                                 "TABLE_TYPE='BASE TABLE'",
                                 {db});
      EXPECT_TRUE(names.has_value());
      if (!names) continue;
      for (const auto& row : names->rows) {
        // skip holds bare table names and so applies to every database in dbs. To exclude a table
        // in one database only, call Counts once per database and merge the results.
        if (skip.contains(*row[0])) continue;
        auto n = admin_->Query(base::Background(),
                               "SELECT COUNT(*) FROM " + QuoteName(db) + "." + QuoteName(*row[0]));
        EXPECT_TRUE(n.has_value());
        if (n) tables[*row[0]] = std::stoll(*n->rows[0][0]);
      }
    }
    return out;
  }

  // Keeps the caller's order rather than the server's, because the tests read r->databases by the
  // same index as dbs. A name the server doesn't list makes the size check fail.
  std::vector<dbconn::DBInfo> Infos(const std::vector<std::string>& dbs) {
    auto all = dbconn::ListDatabases(base::Background(), *admin_, true);
    EXPECT_TRUE(all.has_value());
    std::vector<dbconn::DBInfo> out;
    for (const auto& name : dbs) {
      for (const auto& d : *all) {
        if (d.name == name) out.push_back(d);
      }
    }
    EXPECT_EQ(out.size(), dbs.size());
    return out;
  }

  // Call this after MakeDatabase, as Infos looks the names up on the live server. The names go
  // into the job and the details found go into spec.databases, both in the same order.
  engine::BackupSpec Spec(const std::string& method, const std::vector<std::string>& dbs) {
    engine::BackupSpec spec;
    spec.server = backup_;
    spec.flavor = "mariadb";
    spec.job.method = method;
    spec.job.databases = dbs;
    spec.databases = Infos(dbs);
    return spec;
  }

  // The decoded content of a stored file.
  std::string Decoded(const engine::DirSink& sink, const store::BackupFile& file,
                      const std::string& passphrase = "") {
    engine::DirSource src(sink.Dir(), sink.Files(), passphrase);
    auto opened = src.Open(base::Background(), file);
    EXPECT_TRUE(opened.has_value());
    if (!opened) return "";
    // The stream is read to its end, up to 1 GiB, before done is called. Reading and finishing
    // each have their own result, so both are checked.
    auto text = base::ReadAll(*opened->reader, 1 << 30);
    EXPECT_TRUE(text.has_value());
    EXPECT_TRUE(opened->done(true).has_value());
    return text ? *text : "";
  }

  std::string Log() { return testutil::ReadFile(work_.path() / "task.log"); }

  // The first column of SHOW MASTER STATUS is the current binary log file. On failure the empty
  // string also fails the comparison in the caller, since no real file name sorts before it.
  std::string MasterFile() {
    auto r = admin_->Query(base::Background(), "SHOW MASTER STATUS");
    EXPECT_TRUE(r.has_value() && !r->rows.empty());
    return r && !r->rows.empty() ? *r->rows[0][0] : "";
  }

  store::Server root_, backup_;
  std::unique_ptr<dbconn::Pool> admin_;
  std::unique_ptr<engine::Tools> tools_;
  testutil::TempDir work_, out_;
  std::unique_ptr<tasklog::Logger> log_;
  // Declared after log_ and tools_, so it is destroyed before the objects it points to.
  engine::Env env_;
  std::vector<std::string> created_;
};

TEST_F(MySQLBackupTest, MysqldumpOneFileWithPositionAndRowCounts) {
  // 5000 rows push the dump well past 64 KiB, so the GTID at its end can't be found by reading the
  // beginning alone.
  std::string a = MakeDatabase("dump_a", 5000);
  std::string b = MakeDatabase("dump_b", 300);
  engine::BackupSpec spec = Spec("mysqldump", {a, b});
  spec.job.options.single_file = true;
  spec.job.options.record_binlog = true;
  spec.job.options.routines = true;
  spec.job.options.triggers = true;
  // Exclusions are written as database.table, so the same table name has to be listed once for
  // each database.
  spec.job.exclude_tables = {a + ".skipped", b + ".skipped"};
  engine::DirSink sink(out_.str(), fakes::Chain("zstd"));
  auto before = std::chrono::system_clock::now();
  auto r = MySQL().Backup(env_, spec, sink);
  ASSERT_TRUE(r.has_value()) << r.error().Message() << "\n" << Log();

  auto files = sink.Files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].name, "all-databases.sql.zst");
  std::string sql = Decoded(sink, files[0]);
  EXPECT_THAT(sql, HasSubstr("CREATE TABLE `items`"));
  EXPECT_THAT(sql, HasSubstr("PROCEDURE `proc`"));
  EXPECT_THAT(sql, HasSubstr("TRIGGER"));
  EXPECT_THAT(sql, Not(HasSubstr("CREATE TABLE `skipped`")));

  EXPECT_EQ(r->meta["single_file"], true);
  EXPECT_THAT(r->meta["tool"].get<std::string>(), HasSubstr("MariaDB"));
  ASSERT_TRUE(r->meta.contains("binlog_file")) << sql.substr(0, 2000);
  EXPECT_THAT(r->meta["binlog_file"].get<std::string>(), testing::StartsWith("mysql-bin."));
  // Comparing as text works because both names share the prefix and a zero-padded number:
  // mysql-bin.000009 sorts before mysql-bin.000010. The server may have moved on to a later file
  // since the dump, hence "at most" and not "equal".
  EXPECT_LE(r->meta["binlog_file"].get<std::string>(), MasterFile());
  EXPECT_GT(r->meta["binlog_pos"].get<int64_t>(), 0);
  // MariaDB prints the GTID after the data, far beyond the dump's head.
  ASSERT_GT(sql.size(), 65536u);
  ASSERT_TRUE(r->meta.contains("gtid")) << sql.substr(sql.size() - 1000);
  // A MariaDB GTID is domain-server-sequence, and a position may list several of them separated by
  // commas, as in 0-1-1039,1-2-7.
  EXPECT_THAT(r->meta["gtid"].get<std::string>(),
              testing::MatchesRegex("[0-9]+-[0-9]+-[0-9]+(,[0-9]+-[0-9]+-[0-9]+)*"));
  ASSERT_TRUE(r->meta.contains("consistent_at"));
  // Both sides are whole seconds. A start at 10:00:00.9 is cut to 10:00:00, so a dump that becomes
  // consistent within that same second still passes.
  EXPECT_GE(r->meta["consistent_at"].get<int64_t>(),
            std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count());

  ASSERT_TRUE(r->tables.has_value());
  // The counts the backup reports must equal those of the server exactly, table by table; nothing
  // writes to these databases between the dump and the count.
  EXPECT_EQ(*r->tables, Counts({a, b}, {"skipped"}));
  EXPECT_EQ(r->databases[0].rows, 5000 + 4);
  EXPECT_EQ(r->databases[1].rows, 300 + 4);
  // The entry records the logical name without the chain's .zst suffix, which only the stored file
  // carries.
  EXPECT_EQ(r->databases[0].file, "all-databases.sql");

  // The run offers the whole backup's position to log archiving, nothing per database.
  store::Run run;
  run.method = "mysqldump";
  run.meta = r->meta;
  run.databases = r->databases;
  auto starts = RunStarts(run);
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[""].file, r->meta["binlog_file"].get<std::string>());

  std::string log = Log();
  // The log holds the tool's command line, as the next check shows. The password must be absent
  // from it while the option file is named.
  EXPECT_THAT(log, Not(HasSubstr(backup_.password)));
  EXPECT_THAT(log, HasSubstr("--defaults-extra-file="));
}

TEST_F(MySQLBackupTest, MysqldumpPerDatabaseInParallelWithUsers) {
  // The sizes differ widely so that the parallel dumps don't take equally long. No table is
  // excluded, so the two rows of skipped count here.
  std::vector<std::string> dbs = {MakeDatabase("par_a", 2000), MakeDatabase("par_b", 10),
                                  MakeDatabase("par_c", 1)};
  engine::BackupSpec spec = Spec("mysqldump", dbs);
  spec.job.threads = 3;
  spec.job.options.record_binlog = true;
  spec.job.options.include_users = true;
  engine::DirSink sink(out_.str(), fakes::Chain("gzip", "pass phrase"));
  auto r = MySQL().Backup(env_, spec, sink);
  ASSERT_TRUE(r.has_value()) << r.error().Message() << "\n" << Log();

  auto files = sink.Files();
  // Three dumps and one script with the accounts.
  ASSERT_EQ(files.size(), 4u);
  std::set<std::string> names;
  // Parallel dumps may finish in any order, so the file names are compared as a set.
  for (const auto& f : files) names.insert(f.name);
  for (const auto& db : dbs) EXPECT_TRUE(names.contains(engine::SafeFileName(db) + ".sql.gz.age")) << db;
  EXPECT_TRUE(names.contains("_users.sql.gz.age"));

  ASSERT_TRUE(r->tables.has_value());
  EXPECT_EQ(*r->tables, Counts(dbs));
  for (size_t i = 0; i < dbs.size(); ++i) {
    // Unlike the stored files, the entries must follow the order of the job, and each has a
    // position of its own because each database was dumped separately.
    const auto& e = r->databases[i];
    EXPECT_EQ(e.name, dbs[i]);
    EXPECT_EQ(e.file, engine::SafeFileName(dbs[i]) + ".sql");
    EXPECT_THAT(e.binlog_file, testing::StartsWith("mysql-bin."));
    EXPECT_GT(e.binlog_pos, 0);
  }
  // The position of the whole run is that of the first database in the job, not of whichever dump
  // ended first.
  EXPECT_EQ(r->meta["binlog_pos"].get<int64_t>(), r->databases[0].binlog_pos);
  EXPECT_EQ(r->meta.count("single_file"), 0u);
  ASSERT_TRUE(r->meta.contains("gtid"));
  EXPECT_THAT(r->meta["gtid"].get<std::string>(),
              testing::MatchesRegex("[0-9]+-[0-9]+-[0-9]+(,[0-9]+-[0-9]+-[0-9]+)*"));

  // Found by kind, because its place among the files isn't fixed. The pointer refers into files,
  // which must stay unchanged while it is used.
  const store::BackupFile* users = nullptr;
  for (const auto& f : files) {
    if (f.kind == "users") users = &f;
  }
  ASSERT_NE(users, nullptr);
  std::string script = Decoded(sink, *users, "pass phrase");
  EXPECT_THAT(script, HasSubstr(backup_.username));
  EXPECT_THAT(script, HasSubstr("GRANT"));
  EXPECT_THAT(Log(), HasSubstr("accounts (users & grants)"));
  EXPECT_THAT(Log(), HasSubstr("Dumping 3 databases, 3 in parallel"));
}

// A dump that waits on a table another session holds locked is cancelled: the answer is the
// cancellation, the file is aborted and no process of the tool's group is left.
TEST_F(MySQLBackupTest, CancellingARunningDumpKillsTheToolAndAbortsTheFile) {
  for (const std::string method : {"mysqldump", "mydumper"}) {
    if (method == "mydumper" && !tools_->Get("mydumper").found) continue;
    std::string db = MakeDatabase("cancel", 20, false);
    // This tail of the unique name picks out the tool's processes in this round. If the name had
    // no underscore, npos + 1 would wrap to 0 and the whole name would be used.
    const std::string marker = db.substr(db.find('_') + 1);
    auto lock_pool = dbconn::Open(base::Background(), root_, "");
    ASSERT_TRUE(lock_pool.has_value());
    // LOCK TABLES belongs to one session. One connection is therefore taken out of the pool and
    // kept, and the UNLOCK below has to go through the same one.
    auto lock = (*lock_pool)->Acquire(base::Background());
    ASSERT_TRUE(lock.has_value());
    ASSERT_TRUE(
        (*lock)->Exec(base::Background(), "LOCK TABLES " + QuoteName(db) + ".items WRITE").has_value());

    engine::BackupSpec spec = Spec(method, {db});
    auto ctx = base::WithCancel(base::Background());
    // A copy with its own context, so cancelling this round leaves env_ usable for the next one.
    engine::Env env = env_;
    env.ctx = ctx;
    CountingSink sink;
    std::optional<base::Result<engine::Result>> result;
    // Between here and join nothing may leave the loop body: destroying a thread that is still
    // joinable ends the whole process. That is why a tool that never showed up is reported only
    // after join. result is written on the thread and read after join, so it needs no lock.
    std::thread run([&] { result = MySQL().Backup(env, spec, sink); });
    std::vector<std::pair<int, int>> running;
    // Looks every 25 ms for at most 400 rounds, about ten seconds, and stops as soon as one
    // process is seen.
    for (int i = 0; i < 400 && running.empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
      running = testutil::ProcessesWith(marker);
    }
    // Give the tool time to reach the locked table.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The lock is still held here, so the dump can't end by itself. Unlocking before join could
    // let it finish and hide a cancellation that had no effect.
    ctx->Cancel();
    run.join();
    (void)(*lock)->Exec(base::Background(), "UNLOCK TABLES");
    ASSERT_FALSE(running.empty()) << method << ": the tool was never seen running";
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(result->has_value()) << method;
    EXPECT_TRUE(base::Is(result->error(), base::ErrCanceled()))
        << method << ": " << result->error().Message();
    // mysqldump streams straight into a file of the sink, so exactly one is open to abort.
    // mydumper first fills a folder of its own and is packed afterwards, so at this point the sink
    // need not have a file at all.
    if (method == "mysqldump") {
      EXPECT_EQ(sink.aborted.load(), 1) << method;
    }
    EXPECT_EQ(sink.closed.load(), 0) << method;
    EXPECT_TRUE(testutil::ProcessesWith(marker).empty()) << method;
    for (const auto& [pid, group] : running) {
      errno = 0;
      // Signal 0 delivers nothing and only asks whether the group exists. ESRCH means that no
      // process of it is left, whereas another error such as EPERM would mean that one is.
      EXPECT_EQ(::kill(-group, 0), -1) << method << ": process group " << group << " is still there";
      EXPECT_EQ(errno, ESRCH) << method;
    }
  }
}

TEST_F(MySQLBackupTest, MysqldumpOverVerifiedTLSAndOverTheSocket) {
  std::string db = MakeDatabase("tls", 50);
  {
    engine::BackupSpec spec = Spec("mysqldump", {db});
    spec.server.tls_mode = "verify";
    spec.server.ca_cert = testutil::ReadFile(testutil::RequireEnv("BRV_MARIADB_CA_FILE"));
    engine::DirSink sink(out_.str(), fakes::Chain("none"));
    auto r = Mysqldump(env_, spec, sink);
    ASSERT_TRUE(r.has_value()) << r.error().Message() << "\n" << Log();
    // 50 items, 4 rows of odd names, none in empty_one and 2 in skipped.
    EXPECT_EQ(r->databases[0].rows, 56);
  }
  {
    // A CA that did not sign the server's certificate is refused.
    engine::BackupSpec spec = Spec("mysqldump", {db});
    spec.server.tls_mode = "verify";
    spec.server.ca_cert = testutil::ReadFile(testutil::RequireEnv("BRV_MARIADB_WRONG_CA_FILE"));
    testutil::TempDir out;
    engine::DirSink sink(out.str(), fakes::Chain("none"));
    auto r = Mysqldump(env_, spec, sink);
    ASSERT_FALSE(r.has_value());
    // The error has to name both the database and the tool. The failed attempt must also leave no
    // file behind, which the next line checks.
    EXPECT_THAT(r.error().Message(), HasSubstr("database " + db + ": mariadb-dump: exit status"));
    EXPECT_TRUE(sink.Files().empty());
  }
  {
    engine::BackupSpec spec = Spec("mysqldump", {db});
    // MySQL and MariaDB clients take localhost to mean the Unix socket rather than TCP.
    spec.server.host = "localhost";
    spec.server.socket = testenv::Socket();
    testutil::TempDir out;
    engine::DirSink sink(out.str(), fakes::Chain("none"));
    auto r = Mysqldump(env_, spec, sink);
    ASSERT_TRUE(r.has_value()) << r.error().Message() << "\n" << Log();
    EXPECT_EQ(r->databases[0].rows, 56);
  }
}

TEST_F(MySQLBackupTest, MydumperPacksTheDumpWithPositionAndCounts) {
  if (!tools_->Get("mydumper").found) GTEST_SKIP() << "mydumper is not installed";
  std::string a = MakeDatabase("myd_a", 3000, false);
  std::string b = MakeDatabase("myd_b", 20, false);
  engine::BackupSpec spec = Spec("mydumper", {a, b});
  spec.job.threads = 2;
  spec.job.compression = "zstd";
  // items has 3000 rows in the first database, so chunks of 1000 call for more than one data file,
  // whose rows must add up again in the reported counts.
  spec.job.options.chunk_rows = 1000;
  spec.job.options.triggers = true;
  spec.job.options.routines = true;
  spec.job.options.include_users = true;
  // Excluded in the first database only. The table of the same name in the second must survive,
  // which a filter on the bare table name would get wrong.
  spec.job.exclude_tables = {a + ".skipped"};
  // Lives outside the lambda, which replaces it on every call. Afterwards it holds the sink of the
  // last round, the one r belongs to.
  std::unique_ptr<engine::DirSink> made;
  int round = 0;
  auto r = testutil::RunGuardingToolHang([&](const base::ContextPtr& ctx) {
    // The lambda may run more than once, so each round gets a folder and sink of its own (round1,
    // round2) and clears what an earlier mydumper left in the temporary folder. Otherwise files of
    // a broken-off round could mix with the new dump.
    const fs::path dir = out_.path() / ("round" + std::to_string(++round));
    fs::create_directories(dir);
    made = std::make_unique<engine::DirSink>(dir.string(), fakes::Chain("zstd", "pw for the tar"));
    engine::Env env = env_;
    env.ctx = ctx;
    fs::remove_all(fs::path(env_.tmp_dir) / "mydumper");
    return MySQL().Backup(env, spec, *made);
  });
  ASSERT_TRUE(r.has_value()) << r.error().Message() << "\n" << Log();
  engine::DirSink& sink = *made;

  auto files = sink.Files();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].name, "mydumper.tar.age") << "never compressed again, encrypted";
  EXPECT_EQ(files[0].kind, "tar");
  EXPECT_EQ(files[1].name, "_users.sql.zst.age");

  EXPECT_THAT(r->meta["mydumper_metadata"].get<std::string>(), HasSubstr("Started dump"));
  EXPECT_THAT(r->meta["binlog_file"].get<std::string>(), testing::StartsWith("mysql-bin."));
  EXPECT_GT(r->meta["binlog_pos"].get<int64_t>(), 0);
  for (const auto& e : r->databases) EXPECT_EQ(e.file, "mydumper.tar");

  std::set<std::string> skip_a = {"skipped"};
  store::TableStats want = Counts({b});
  // Counted separately because skipped is left out of a but not of b, where its two rows belong to
  // the expected result.
  want[a] = Counts({a}, skip_a)[a];
  ASSERT_TRUE(r->tables.has_value()) << Log();
  EXPECT_EQ(*r->tables, want);
  EXPECT_EQ(r->databases[0].rows, 3000 + 4);

  // The tar holds the dump folder: the metadata file and gzip-compressed table files.
  engine::DirSource src(sink.Dir(), files, "pw for the tar");
  auto opened = src.Open(base::Background(), files[0]);
  ASSERT_TRUE(opened.has_value()) << opened.error().Message();
  testutil::TempDir unpacked;
  int64_t n = 0;
  ASSERT_TRUE(engine::UntarTo(*opened->reader, unpacked.str(), n).has_value());
  EXPECT_TRUE(opened->done(true).has_value());
  EXPECT_TRUE(fs::exists(unpacked.path() / "metadata"));
  EXPECT_TRUE(fs::exists(unpacked.path() / (b + ".skipped.sql.gz"))) << "only the excluded table is left out";
  // Either name is accepted, as the schema file may be stored compressed or plain.
  EXPECT_TRUE(fs::exists(unpacked.path() / (a + ".items-schema.sql.gz")) ||
              fs::exists(unpacked.path() / (a + ".items-schema.sql")));
  // Searches all names for the prefix instead of testing one path, so neither a schema file nor a
  // data chunk of the excluded table can slip through.
  for (const auto& e : fs::directory_iterator(unpacked.path())) {
    EXPECT_THAT(e.path().filename().string(), Not(HasSubstr(a + ".skipped"))) << "excluded table";
  }
  EXPECT_FALSE(fs::exists(fs::path(env_.tmp_dir) / "mydumper")) << "the dump folder is removed";
  EXPECT_THAT(Log(), HasSubstr("Packing the dump directory into mydumper.tar"));
  EXPECT_THAT(Log(), Not(HasSubstr(backup_.password)));
}

}  // namespace
}  // namespace brevane::mysql
