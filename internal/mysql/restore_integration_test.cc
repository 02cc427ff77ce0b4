// Restores of real mysqldump and mydumper backups into the MariaDB servers of the test harness.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "internal/mysql/restore.h"
#include "internal/mysql/restore_fixture_test.h"

namespace brevane::mysql {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using testing_mysql::MariaDBTest;
using testing_mysql::Unique;

// Runs whole restores against live MariaDB servers and checks the rows, accounts, log lines and
// byte counts they leave. A test makes databases on the primary and backs them up, or stores
// hand-written dumps; either way it gets a Backup, which SpecFor turns into a request for
// RestoreMySQL, read through a folder source. The servers are shared with other test processes, so
// the names of what a test creates come from Unique and are registered for clean-up before
// creation, which lets TearDown drop them even after a failed assertion. Where a restore must be
// refused early, the test checks the target's old content as well as the error.
class MySQLRestoreTest : public MariaDBTest {
 protected:
  // A database with two tables, a view and a trigger, and rows rows in its main table.
  void MakeShop(const std::string& db, int rows) {
    // Registered before the first statement, so a set-up that fails halfway still gets its
    // database dropped.
    Cleanup(primary_, db);
    // The order matters: the trigger exists before the rows are inserted, so audit receives one
    // row per order and its count equals rows. The trigger names audit without a database, which
    // the server resolves to the trigger's own database; a restored copy therefore writes to its
    // own audit table.
    std::vector<std::string> sql = {
        "CREATE DATABASE " + dbconn::QuoteName(db) + " CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci",
        "CREATE TABLE " + dbconn::QuoteName(db) + ".orders (id INT PRIMARY KEY, note VARCHAR(40), total INT)",
        "CREATE TABLE " + dbconn::QuoteName(db) + ".audit (id INT AUTO_INCREMENT PRIMARY KEY, order_id INT)",
        "CREATE VIEW " + dbconn::QuoteName(db) + ".big_orders AS SELECT id, total FROM " +
            dbconn::QuoteName(db) + ".orders WHERE total > 100",
        "CREATE TRIGGER " + dbconn::QuoteName(db) + ".orders_ai AFTER INSERT ON " + dbconn::QuoteName(db) +
            ".orders FOR EACH ROW INSERT INTO audit (order_id) VALUES (NEW.id)",
    };
    // All rows go into one statement, so rows must be at least 1: with 0 the text would end after
    // VALUES and be invalid SQL.
    std::string insert = "INSERT INTO " + dbconn::QuoteName(db) + ".orders VALUES ";
    for (int i = 0; i < rows; ++i) {
      // The doubled quotes store a value with quotes inside, such as note '7', so the dump has to
      // escape it. The total wraps at 250: row 249 gets 249 and row 250 gets 0, which leaves 149
      // rows (101 to 249) of each full round in big_orders.
      insert += fmt::format("{}({}, 'note ''{}''', {})", i ? "," : "", i, i, i % 250);
    }
    sql.push_back(insert);
    Sql(primary_, sql);
  }

  // Fast mode that counts its calls and undos.
  struct FastModeProbe {
    // Equal counts mean that each switch to fast mode was taken back; calls alone tells whether
    // the restore got that far.
    int calls = 0, undos = 0;
    // Both the hook and the undo function it returns hold a pointer to this probe, so the probe
    // must outlive every restore that uses a spec carrying the hook.
    std::function<std::function<void()>()> Hook() {
      return [this] {
        ++calls;
        return std::function<void()>([this] { ++undos; });
      };
    }
  };
};

// Restores one encrypted two-database backup twice: under new names beside the originals, then
// under the old names with accounts on the second server. The first pass shows that a rename keeps
// the originals apart, the second that grants arrive together with the data.
TEST_F(MySQLRestoreTest, MysqldumpPerDatabaseUnderNewNamesAndOnASecondServerWithUsers) {
  const std::string shop = Unique("rs_shop"), crm = Unique("rs_crm");
  MakeShop(shop, 700);
  MakeShop(crm, 30);
  const std::string user_name = Unique("rs_app");
  // The quoted form goes into SQL statements; the bare user_name is what the queries on the mysql
  // tables compare with.
  const std::string user = "'" + user_name + "'@'%'";
  CleanupUser(primary_, user);
  // The account is created on the second server by the restore itself, so it needs its own
  // clean-up there.
  CleanupUser(second_, user);
  Sql(primary_, {"CREATE USER " + user + " IDENTIFIED BY 'app-pw-1'",
                 "GRANT SELECT ON " + dbconn::QuoteName(shop) + ".* TO " + user});

  Backup b;
  // A failed ASSERT inside a helper returns only from that helper; this wrapper ends the test as
  // well, so that it does not go on with an empty backup.
  ASSERT_NO_FATAL_FAILURE(
      MakeBackup(b, {shop, crm}, BackupOptions().IncludeUsers().Passphrase("backup pass phrase")));

  // Same server, new names, dropping what is there.
  const std::string shop_copy = Unique("rs_shop_copy"), crm_copy = Unique("rs_crm_copy");
  Cleanup(primary_, shop_copy);
  Cleanup(primary_, crm_copy);
  // The leftover table is not in the backup, so it can vanish only if the existing database is
  // really dropped and not merely loaded over.
  Sql(primary_, {"CREATE DATABASE " + dbconn::QuoteName(shop_copy),
                 "CREATE TABLE " + dbconn::QuoteName(shop_copy) + ".leftover (a INT)"});
  engine::RestoreSpec spec = SpecFor(b, primary_);
  // The blanks around the new name must be trimmed: the checks below look for the name without
  // them.
  spec.rename = {{shop, " " + shop_copy + " "}, {crm, crm_copy}};
  spec.drop_existing = true;
  FastModeProbe fast;
  spec.fast_mode = fast.Hook();
  std::unique_ptr<engine::DirSource> source;
  // The source is handed back because its phase and byte counters are read after the restore has
  // ended.
  auto st = Restore(b, spec, &source);
  ASSERT_TRUE(st) << st.error().Message() << "\n" << LogText();
  EXPECT_EQ(Rows(primary_, shop_copy, "orders"), "700");
  EXPECT_EQ(Rows(primary_, crm_copy, "orders"), "30");
  EXPECT_EQ(Rows(primary_, shop_copy, "big_orders"), Rows(primary_, shop, "big_orders"));
  EXPECT_EQ(
      Value(primary_,
            "SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA=? AND TABLE_NAME='leftover'",
            {shop_copy}),
      "0");
  // The trigger came along and works in the copy.
  Sql(primary_, {"INSERT INTO " + dbconn::QuoteName(shop_copy) + ".orders VALUES (100000, 'new', 1)"});
  // One row here means the insert above fired the copy's trigger and that it wrote into the copy's
  // audit table.
  EXPECT_EQ(Value(primary_,
                  "SELECT COUNT(*) FROM " + dbconn::QuoteName(shop_copy) + ".audit WHERE order_id=100000"),
            "1");
  // The originals are untouched.
  EXPECT_EQ(Rows(primary_, shop, "orders"), "700");
  // A trigger still tied to the source database would have put the row here.
  EXPECT_EQ(
      Value(primary_, "SELECT COUNT(*) FROM " + dbconn::QuoteName(shop) + ".audit WHERE order_id=100000"),
      "0");
  // Fast mode is entered once for the whole restore, not once for each of the two databases, and
  // is undone once.
  EXPECT_EQ(fast.calls, 1);
  EXPECT_EQ(fast.undos, 1);
  EXPECT_EQ(source->Phase(), "restore");
  // Every stored byte was read twice: once for the checksum before the target changed, once to load.
  int64_t stored = 0;
  for (const auto& f : b.run.files) {
    // The backup also holds a users file, but this restore does not ask for accounts, so only the
    // SQL files enter the sum. The log line about 2 verified files agrees with that.
    if (f.kind == "sql") stored += f.size;
  }
  // The bytes read are only bounded from below, while the estimate must be exactly two passes:
  // files of 1000 and 200 bytes give an estimate of 2400.
  EXPECT_GE(source->StoredBytes(), 2 * stored);
  EXPECT_EQ(source->Estimate(), 2 * stored);
  EXPECT_TRUE(Logged("Checksums verified: 2 file(s)"));
  EXPECT_TRUE(Logged("Restore " + shop + " → " + shop_copy));

  // A second server, same names, with the accounts.
  Cleanup(second_, shop);
  Cleanup(second_, crm);
  engine::RestoreSpec spec2 = SpecFor(b, second_);
  spec2.drop_existing = true;
  spec2.restore_users = true;
  // A thread count of 0 must still restore both databases and not leave the work without a worker.
  spec2.threads = 0;
  st = Restore(b, spec2);
  ASSERT_TRUE(st) << st.error().Message() << "\n" << LogText();
  EXPECT_EQ(Rows(second_, shop, "orders"), "700");
  // MakeShop's 30 inserts made 30 audit rows. Had the trigger fired again while the orders were
  // loaded, this would not be the source's count.
  EXPECT_EQ(Rows(second_, crm, "audit"), "30");
  EXPECT_EQ(Value(second_, "SELECT COUNT(*) FROM mysql.user WHERE User=? AND Host='%'", {user_name}), "1");
  // The grant names the source database, so it is checked here, where the databases keep their
  // names.
  EXPECT_EQ(Value(second_, "SELECT COUNT(*) FROM mysql.db WHERE User=? AND Db=? AND Select_priv='Y'",
                  {user_name, shop}),
            "1");
  EXPECT_TRUE(Logged("Restoring users & grants"));
  EXPECT_TRUE(Logged("Restoring 2 database(s)"));
  // The log of both restores is searched for the password of the primary's account, which must not
  // appear in it.
  EXPECT_THAT(LogText(), Not(HasSubstr(primary_.password)));
}

// Holds the client on a table lock, cancels the context and checks that the restore reports the
// cancellation and that neither the client nor its process group survives.
TEST_F(MySQLRestoreTest, CancellingARunningRestoreKillsTheClient) {
  const std::string shop = Unique("rc_shop");
  MakeShop(shop, 20);
  Backup b;
  ASSERT_NO_FATAL_FAILURE(MakeBackup(b, {shop}, BackupOptions()));

  // The target's table is locked by another session, so loading waits on it.
  const std::string target = Unique("rc_target");
  Cleanup(second_, target);
  Sql(second_, {"CREATE DATABASE " + dbconn::QuoteName(target),
                "CREATE TABLE " + dbconn::QuoteName(target) + ".orders (id INT)"});
  // The lock belongs to one session, so this pool and the connection taken from it have to stay
  // open until the restore has ended.
  auto lock_pool = dbconn::Open(base::Background(), second_, "");
  ASSERT_TRUE(lock_pool.has_value());
  auto lock = (*lock_pool)->Acquire(base::Background());
  ASSERT_TRUE(lock.has_value());
  ASSERT_TRUE((*lock)->Exec(base::Background(), "LOCK TABLES " + dbconn::QuoteName(target) + ".orders READ"));

  engine::RestoreSpec spec = SpecFor(b, second_);
  // The new name also serves to find the client: the database is an argument on its command line,
  // and ProcessesWith searches for that text.
  spec.rename = {{shop, target}};
  auto source =
      std::make_unique<engine::DirSource>(b.dir->str(), b.run.files, b.passphrase, "local", log_.get());
  testutil::TempDir work;
  engine::Env env = MakeEnv(work.str());
  auto ctx = base::WithCancel(base::Background());
  env.ctx = ctx;
  // Written by the thread and read only after join, so it needs no lock; it stays empty if
  // RestoreMySQL never returned a status.
  std::optional<base::Status> result;
  std::thread run([&] { result = RestoreMySQL(env, *source, spec); });
  std::vector<std::pair<int, int>> running;
  // Waits at most 400 times 25 ms, about 10 seconds, and stops as soon as a client shows up.
  for (int i = 0; i < 400 && running.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    running = testutil::ProcessesWith(target);
  }
  // A process that is visible may not have sent its first statement yet; the pause gives it time
  // to reach the locked table.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ctx->Cancel();
  // Joined before the assertions below, because an ASSERT that returned with the thread still
  // joinable would terminate the whole test program.
  run.join();
  (void)(*lock)->Exec(base::Background(), "UNLOCK TABLES");
  ASSERT_FALSE(running.empty()) << "the client was never seen running\n" << LogText();
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  EXPECT_TRUE(base::Is(result->error(), base::ErrCanceled())) << result->error().Message();
  EXPECT_TRUE(testutil::ProcessesWith(target).empty());
  for (const auto& [pid, group] : running) {
    // Signal 0 delivers nothing and only asks whether the group exists. ESRCH means that no
    // process is left in it, whereas EPERM would mean that one is still there; errno is cleared
    // first so that an old value cannot pass.
    errno = 0;
    EXPECT_EQ(::kill(-group, 0), -1) << "process group " << group << " is still there";
    EXPECT_EQ(errno, ESRCH);
  }
}

TEST_F(MySQLRestoreTest, ThreeHundredDatabasesOneFileEach) {
  // Each dump's head is read in its worker and a bounded set of workers serves every database.
  // Its 300 databases come and go (the last at TearDown) while no mydumper of another test reads
  // the database list.
  turn_.emplace(testutil::kDatabaseListTurn);
  constexpr int kDatabases = 300;
  const std::string prefix = Unique("many");
  std::vector<std::string> names;
  std::vector<std::string> sql;
  for (int i = 0; i < kDatabases; ++i) {
    // Padded to three digits, so the names run from 000 to 299 and none is the beginning of
    // another.
    names.push_back(fmt::format("{}_{:03}", prefix, i));
    const std::string q = dbconn::QuoteName(names.back());
    Cleanup(primary_, names.back());
    Cleanup(second_, names.back());
    sql.push_back("CREATE DATABASE " + q);
    sql.push_back("CREATE TABLE " + q + ".t (id INT PRIMARY KEY, v VARCHAR(20))");
    // The second id is i + 2, so it never meets the fixed id 1: database 0 gets ids 1 and 2,
    // database 299 gets 1 and 301. The text carries the index, which shows whether a dump landed
    // in the right database.
    sql.push_back(fmt::format("INSERT INTO {}.t VALUES (1, 'a'), ({}, 'db {}')", q, i + 2, i));
  }
  ASSERT_NO_FATAL_FAILURE(Sql(primary_, sql));

  Backup b;
  BackupOptions o;
  o.threads = 8;
  ASSERT_NO_FATAL_FAILURE(MakeBackup(b, names, o));
  // One file per database, with no extra file for the run.
  ASSERT_EQ(b.run.files.size(), static_cast<size_t>(kDatabases));
  ASSERT_EQ(b.run.databases.size(), static_cast<size_t>(kDatabases));
  for (const auto& e : b.run.databases) {
    // The row count in each entry comes from the backup and must match the two rows inserted
    // above.
    EXPECT_EQ(e.rows, 2) << e.name;
  }

  engine::RestoreSpec spec = SpecFor(b, second_);
  spec.drop_existing = true;
  spec.threads = 8;
  auto st = Restore(b, spec);
  ASSERT_TRUE(st) << st.error().Message();
  // The backslash makes the underscore before the number literal, as LIKE would otherwise take it
  // for any character.
  EXPECT_EQ(Value(second_, "SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME LIKE ?",
                  {prefix + "\\_%"}),
            std::to_string(kDatabases));
  // Index 299 was stored with id 299 + 2 = 301.
  EXPECT_EQ(
      Value(second_, fmt::format("SELECT v FROM {}.t WHERE id = {}", dbconn::QuoteName(names[299]), 301)),
      "db 299");
  EXPECT_EQ(Rows(second_, names[0], "t"), "2");
}

// A single-file dump names its own databases, so the restore takes the file as a whole. The spec
// below deliberately asks for a selection and a rename, and both databases must still arrive under
// their own names.
TEST_F(MySQLRestoreTest, MysqldumpSingleFileReplacesTheDatabasesItNames) {
  const std::string shop = Unique("rs1_shop"), crm = Unique("rs1_crm");
  MakeShop(shop, 120);
  MakeShop(crm, 5);
  Backup b;
  ASSERT_NO_FATAL_FAILURE(MakeBackup(b, {shop, crm}, BackupOptions().SingleFile()));
  ASSERT_TRUE(b.run.meta.contains("single_file"));

  Cleanup(second_, shop);
  Cleanup(second_, crm);
  // Gives the target a table that the dump does not mention; it goes away only if the databases
  // named in the file are dropped first.
  Sql(second_, {"CREATE DATABASE " + dbconn::QuoteName(shop),
                "CREATE TABLE " + dbconn::QuoteName(shop) + ".stale (a INT)"});
  engine::RestoreSpec spec = SpecFor(b, second_);
  spec.databases = {b.run.databases[1]};        // the selection does not apply
  spec.rename = {{shop, Unique("rs1_never")}};  // nor do renames
  spec.drop_existing = true;
  auto st = Restore(b, spec);
  ASSERT_TRUE(st) << st.error().Message() << "\n" << LogText();
  // Both counts are needed: only one of the two databases was selected, yet both must be there.
  EXPECT_EQ(Rows(second_, shop, "orders"), "120");
  EXPECT_EQ(Rows(second_, crm, "orders"), "5");
  EXPECT_EQ(
      Value(second_,
            "SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA=? AND TABLE_NAME='stale'",
            {shop}),
      "0");
  EXPECT_TRUE(Logged("Restore file all-databases.sql"));
}

// Covers both ways of using myloader: one run for the whole folder when every database keeps its
// name, and a run for a single database when it is renamed.
TEST_F(MySQLRestoreTest, MydumperOnASecondServerAndUnderANewName) {
  const std::string shop = Unique("rs2_shop"), crm = Unique("rs2_crm");
  MakeShop(shop, 1500);
  MakeShop(crm, 12);
  Backup b;
  ASSERT_NO_FATAL_FAILURE(MakeBackup(b, {shop, crm}, BackupOptions().Method("mydumper")));

  // Everything in one go onto the second server.
  Cleanup(second_, shop);
  Cleanup(second_, crm);
  engine::RestoreSpec spec = SpecFor(b, second_);
  spec.drop_existing = true;
  FastModeProbe fast;
  spec.fast_mode = fast.Hook();
  auto st = Restore(b, spec);
  ASSERT_TRUE(st) << st.error().Message() << "\n" << LogText();
  EXPECT_EQ(Rows(second_, shop, "orders"), "1500");
  EXPECT_EQ(Rows(second_, crm, "orders"), "12");
  // The 2 threads come from SpecFor.
  EXPECT_TRUE(Logged("myloader: all 2 database(s), 2 threads"));
  EXPECT_EQ(fast.undos, 1);

  // One database under a new name on the same server: the original stays as it is.
  const std::string renamed = Unique("rs2_shop_new");
  Cleanup(primary_, renamed);
  // Makes the original differ from the backup: 1500 rows less ids 0 to 99 leaves 1400. A restore
  // that wrote into the original instead of the new name would bring it back to 1500.
  Sql(primary_, {"DELETE FROM " + dbconn::QuoteName(shop) + ".orders WHERE id < 100"});
  engine::RestoreSpec spec2 = SpecFor(b, primary_);
  // Relies on the run listing its databases in the order they were backed up, so that the first
  // entry is the shop.
  spec2.databases = {b.run.databases[0]};
  spec2.rename = {{shop, renamed}};
  st = Restore(b, spec2);
  ASSERT_TRUE(st) << st.error().Message() << "\n" << LogText();
  EXPECT_EQ(Rows(primary_, renamed, "orders"), "1500");
  EXPECT_EQ(Rows(primary_, shop, "orders"), "1400");
  // 1500 rows are six full rounds of 250 totals with 149 above 100 in each, so both views should
  // count 894.
  EXPECT_EQ(Rows(primary_, renamed, "big_orders"),
            Value(second_, "SELECT COUNT(*) FROM " + dbconn::QuoteName(shop) + ".big_orders"));
  EXPECT_TRUE(Logged("myloader " + shop + " → " + renamed));
}

// Checks that the rewrites asked for in the options also reach the schema files of a mydumper
// folder, which myloader reads itself instead of getting them as a stream.
TEST_F(MySQLRestoreTest, MydumperSchemaFilesAreRewrittenForTheTarget) {
  const std::string db = Unique("rs8_db");
  MakeShop(db, 40);
  // A view owned by an account that exists nowhere.
  Sql(primary_, {"CREATE DEFINER=`rs8_ghost`@`%` VIEW " + dbconn::QuoteName(db) +
                 ".ghost_view AS SELECT id FROM " + dbconn::QuoteName(db) + ".orders"});
  Backup b;
  ASSERT_NO_FATAL_FAILURE(MakeBackup(b, {db}, BackupOptions().Method("mydumper")));
  Cleanup(second_, db);
  engine::RestoreSpec spec = SpecFor(b, second_);
  spec.opts.strip_definer = true;
  spec.opts.convert_collations = true;
  auto st = Restore(b, spec);
  ASSERT_TRUE(st) << st.error().Message() << "\n" << LogText();
  EXPECT_TRUE(Logged("schema file(s) for the target (strip DEFINER, convert collations)")) << LogText();
  // Reading the view is a test in itself: a view that runs with its definer's rights fails when
  // that account does not exist, and Rows would then return an error text instead of 40.
  EXPECT_EQ(Rows(second_, db, "ghost_view"), "40");
  // Without a DEFINER clause the server records the account that creates the view, here the one
  // the restore logs in with.
  EXPECT_EQ(
      Value(second_,
            "SELECT DEFINER FROM information_schema.VIEWS WHERE TABLE_SCHEMA=? AND TABLE_NAME='ghost_view'",
            {db}),
      second_.username + "@%");
}

// A stored file that no longer matches its checksum is found before the existing target
// database is dropped or any of its tables replaced.
TEST_F(MySQLRestoreTest, ADamagedStoredFileLeavesTheExistingTargetAsItWas) {
  // One case for each path to the target, with a rename and a compressed file besides; each must
  // stop before its first change.
  struct Case {
    std::string name;
    BackupOptions options;
    bool rename;
  } cases[] = {
      {"mysqldump per database", BackupOptions().Compression("none"), false},
      {"mysqldump per database, renamed", BackupOptions().Compression("none"), true},
      {"mysqldump single file", BackupOptions().SingleFile().Compression("none"), false},
      {"mysqldump zstd", BackupOptions(), false},
      {"mydumper", BackupOptions().Method("mydumper").Compression("none"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string db = Unique("rs3_db");
    MakeShop(db, 3000);
    Backup b;
    ASSERT_NO_FATAL_FAILURE(MakeBackup(b, {db}, c.options));
    // The target already holds a database of that name with data of its own.
    const std::string target = c.rename ? Unique("rs3_target") : db;
    Cleanup(second_, target);
    // The old table has the name and columns of the one in the backup, so a load that went ahead
    // would replace or extend these two rows.
    Sql(second_, {"CREATE DATABASE " + dbconn::QuoteName(target),
                  "CREATE TABLE " + dbconn::QuoteName(target) +
                      ".orders (id INT PRIMARY KEY, note VARCHAR(40), total INT)",
                  "INSERT INTO " + dbconn::QuoteName(target) +
                      ".orders VALUES (1, 'survivor', 5), (2, 'survivor', 6)"});
    // One byte of the stored file changes on the storage.
    ASSERT_FALSE(b.run.files.empty());
    const store::BackupFile& file = b.run.files.front();
    fs::path path = fs::path(b.dir->str()) / file.name;
    std::string data = testutil::ReadFile(path);
    const bool plain = c.options.compression == "none";
    if (plain) {
      // A digit of a row changes: the SQL stays valid, so only the checksum can tell.
      size_t at = data.rfind("INSERT INTO");
      ASSERT_NE(at, std::string::npos) << "expected plain SQL in " << file.name;
      at = data.find_first_of("123456789", at + 30);
      // A 7 becomes 8 and any other digit becomes 7, so 3 turns into 7: the byte is sure to differ
      // while the file keeps its length, and a size comparison would notice nothing.
      data[at] = data[at] == '7' ? '8' : '7';
    } else {
      // Flipping the lowest bit always changes the byte and keeps the length.
      data[data.size() / 2] = static_cast<char>(data[data.size() / 2] ^ 0x01);
    }
    // Only the file changes; the checksum recorded in b.run.files is still that of the original
    // content.
    testutil::WriteFile(path, data);

    engine::RestoreSpec spec = SpecFor(b, second_);
    if (c.rename) spec.rename = {{db, target}};
    spec.drop_existing = true;
    FastModeProbe fast;
    spec.fast_mode = fast.Hook();
    auto st = Restore(b, spec);
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().Message(), HasSubstr(file.name));
    // A damaged zstd stream can fail in decompression before the checksums are compared, so the
    // exact wording is required only for plain files.
    if (plain) {
      EXPECT_THAT(st.error().Message(), HasSubstr("checksum mismatch for " + file.name));
    }
    // Puts both facts into one string: replaced rows would change the first number or the second,
    // and a dropped table would give an error text.
    EXPECT_EQ(
        Value(second_, "SELECT CONCAT(COUNT(*), ' rows, ', SUM(note = 'survivor'), ' survivors') FROM " +
                           dbconn::QuoteName(target) + ".orders"),
        "2 rows, 2 survivors");
    // The log is shared by all cases of the loop, but each target name is fresh, so an earlier
    // case cannot affect this check.
    EXPECT_FALSE(Logged("DROP DATABASE IF EXISTS " + dbconn::QuoteName(target)));
    // The stored files are verified before fast mode is switched on, so a refused restore does not
    // touch the server's settings either.
    EXPECT_EQ(fast.calls, 0);
  }
}

// Loads the same dump twice, first as it is, which must fail, then with the three rewrites and a
// rename, so that the success can be credited to the rewrites.
TEST_F(MySQLRestoreTest, RewritesApplyWhileLoading) {
  const std::string src = Unique("rs4_src"), dst = Unique("rs4_dst");
  Cleanup(primary_, src);
  Cleanup(primary_, dst);
  // A dump as MySQL 8 writes it: GTID history, its own binary-log switching, 0900 collations, a
  // view owned by an account the target lacks and naming its database.
  const std::string dump = fmt::format(
      "/*!40101 SET NAMES utf8mb4 */;\n"
      "SET @MYSQLDUMP_TEMP_LOG_BIN = @@SESSION.SQL_LOG_BIN;\n"
      "SET @@SESSION.SQL_LOG_BIN= 0;\n"
      "SET @@GLOBAL.GTID_PURGED=/*!80000 '+'*/ '3E11FA47-71CA-11E1-9E33-C80AA9429562:1-5,\n"
      "9A511B7B-7059-11E2-9A24-08002762B8AF:1-3';\n"
      "DROP TABLE IF EXISTS `items`;\n"
      "CREATE TABLE `items` (`id` int NOT NULL, `name` varchar(20) COLLATE utf8mb4_0900_ai_ci,\n"
      "  PRIMARY KEY (`id`)) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_0900_ai_ci;\n"
      "INSERT INTO `items` VALUES (1,'utf8mb4_0900_ai_ci'),(2,'DEFINER=`ghost`@`%`');\n"
      "/*!50001 CREATE ALGORITHM=UNDEFINED */\n"
      "/*!50013 DEFINER=`ghost`@`%` SQL SECURITY DEFINER */\n"
      "/*!50001 VIEW `v_items` AS select `{0}`.`items`.`id` AS `id` from `{0}`.`items` */;\n"
      "SET @@SESSION.SQL_LOG_BIN = @MYSQLDUMP_TEMP_LOG_BIN;\n",
      src);
  Backup b;
  ASSERT_NO_FATAL_FAILURE(MakeStored(b, "mysqldump", {{"src.sql", src, dump}}, true));
  // MakeStored leaves the collation empty. Setting it here makes the CREATE DATABASE statement
  // need the conversion too, not just the SQL in the dump.
  b.run.databases[0].collation = "utf8mb4_0900_ai_ci";

  // Without the rewrites the dump does not load into MariaDB.
  engine::RestoreSpec plain = SpecFor(b, primary_);
  plain.rename = {{src, dst}};
  auto st = Restore(b, plain);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), HasSubstr(dst + ": "));
  // Removes whatever the failed load left, so the second restore starts from nothing.
  ASSERT_TRUE(Try(primary_, "DROP DATABASE IF EXISTS " + dbconn::QuoteName(dst)));

  // Copied from the failing request, so it keeps the rename and differs only in the options set
  // below.
  engine::RestoreSpec spec = plain;
  spec.opts.strip_definer = true;
  spec.opts.convert_collations = true;
  spec.opts.skip_gtid_purged = true;
  spec.drop_existing = true;
  st = Restore(b, spec);
  ASSERT_TRUE(st) << st.error().Message() << "\n" << LogText();
  // The view has to be readable, which needs both a valid definer and a table reference that
  // exists.
  EXPECT_EQ(Rows(primary_, dst, "v_items"), "2");
  // Insert values are data and stay as they were.
  EXPECT_EQ(Value(primary_, "SELECT name FROM " + dbconn::QuoteName(dst) + ".items WHERE id=2"),
            "DEFINER=`ghost`@`%`");
  // Checks the database's own default, which comes from the entry's collation and not from the
  // dump.
  EXPECT_EQ(
      Value(primary_, "SELECT DEFAULT_COLLATION_NAME FROM information_schema.SCHEMATA WHERE SCHEMA_NAME=?",
            {dst}),
      "utf8mb4_unicode_ci");
  EXPECT_EQ(
      Value(
          primary_,
          "SELECT TABLE_COLLATION FROM information_schema.TABLES WHERE TABLE_SCHEMA=? AND TABLE_NAME='items'",
          {dst}),
      "utf8mb4_unicode_ci");
  // Definer and definition are joined so that one query serves the three checks below: no ghost
  // account, the new database name present and the old one gone.
  std::string view =
      Value(primary_,
            "SELECT CONCAT(DEFINER, ' ', VIEW_DEFINITION) FROM information_schema.VIEWS WHERE TABLE_SCHEMA=?",
            {dst});
  EXPECT_THAT(view, Not(HasSubstr("ghost")));
  EXPECT_THAT(view, HasSubstr("`" + dst + "`.`items`"));
  EXPECT_THAT(view, Not(HasSubstr("`" + src + "`")));
  // The source database exists only as a name in the dump, so finding it would mean that the load
  // had gone there instead of to the rename's target.
  EXPECT_FALSE(DatabaseExists(primary_, src));
}

// Runs one broken dump beside two large good ones, and checks the error, the undo of fast mode and
// the steps that must not follow. A second restore without the broken dump shows that the rest of
// the backup was usable.
TEST_F(MySQLRestoreTest, AFailingDatabaseCancelsTheOthersAndNamesItsTarget) {
  const std::string good1 = Unique("rs5_good"), bad = Unique("rs5_bad"), good2 = Unique("rs5_good");
  for (const auto& db : {good1, bad, good2}) Cleanup(second_, db);
  std::string big = "CREATE TABLE t (a INT, b VARCHAR(60));\n";
  // 200 statements of 200 rows give 40000 rows, numbered 0 to 39999, so the good loads take far
  // longer than the two short statements of the bad one.
  for (int i = 0; i < 200; ++i) {
    big += "INSERT INTO t VALUES ";
    for (int j = 0; j < 200; ++j) big += fmt::format("{}({},'{:040}')", j ? "," : "", i * 200 + j, j);
    big += ";\n";
  }
  Backup b;
  ASSERT_NO_FATAL_FAILURE(MakeStored(b, "mysqldump",
                                     {{"good1.sql", good1, big},
                                      {"bad.sql", bad, "CREATE TABLE t (a INT);\nINSERT INTO t VALUES (1;\n"},
                                      {"good2.sql", good2, big}},
                                     true));
  engine::RestoreSpec spec = SpecFor(b, second_);
  // One thread for each database, so the good loads can be under way when the bad one fails.
  spec.threads = 3;
  spec.restore_users = true;  // the backup has no users file
  FastModeProbe fast;
  spec.fast_mode = fast.Hook();
  auto st = Restore(b, spec);
  ASSERT_FALSE(st);
  // The parts in order: the target database, the client's name, its exit status and then what it
  // wrote as an error. The unclosed parenthesis in bad.sql causes the syntax error 1064.
  EXPECT_THAT(st.error().Message(), HasSubstr(bad + ": mariadb: exit status 1: "));
  EXPECT_THAT(st.error().Message(), HasSubstr("ERROR 1064"));
  EXPECT_EQ(fast.calls, 1);
  // The undo has to run on the failure path too, or the server would be left in fast mode.
  EXPECT_EQ(fast.undos, 1);
  EXPECT_FALSE(Logged("The backup contains no users/grants"));  // the restore stopped before the users

  // Without the failing database the same backup loads, and the missing users file is only noted.
  engine::RestoreSpec ok = spec;
  // MakeStored adds the entries in the order of its files, so 0 and 2 are the good databases.
  ok.databases = {b.run.databases[0], b.run.databases[2]};
  // The stopped restore may have left table t behind, and the dumps create it without dropping it
  // first.
  ok.drop_existing = true;
  st = Restore(b, ok);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(Rows(second_, good1, "t"), "40000");
  EXPECT_EQ(Rows(second_, good2, "t"), "40000");
  EXPECT_TRUE(Logged("The backup contains no users/grants — skipping"));
}

// Account statements are loaded with a client that does not stop at errors, so one grant the
// target rejects costs neither the other grants nor the restore.
TEST_F(MySQLRestoreTest, UsersFileWithFailingStatementsStillSucceeds) {
  const std::string db = Unique("rs6_db");
  const std::string user_name = Unique("rs6_u");
  const std::string user = "'" + user_name + "'@'%'";
  Cleanup(second_, db);
  CleanupUser(second_, user);
  Backup b;
  // The users file has no database name, so MakeStored adds no database entry for it and marks its
  // kind as users. The invalid grant stands between two valid statements, so the last one takes
  // effect only if the client went on.
  ASSERT_NO_FATAL_FAILURE(
      MakeStored(b, "mysqldump",
                 {{"db.sql", db, "CREATE TABLE t (a INT);\nINSERT INTO t VALUES (1);\n"},
                  {"_users.sql", "",
                   "CREATE USER IF NOT EXISTS " + user + ";\nGRANT NOTAPRIVILEGE ON *.* TO " + user +
                       ";\nGRANT SELECT ON `" + db + "`.* TO " + user + ";\n"}},
                 true));
  engine::RestoreSpec spec = SpecFor(b, second_);
  spec.restore_users = true;
  auto st = Restore(b, spec);
  ASSERT_TRUE(st) << st.error().Message();
  // The client goes on past the failing statement, whose error reaches the task log.
  EXPECT_TRUE(Logged("[mariadb] ERROR 1064")) << LogText();
  // This is the grant after the failing one; its row shows that the client did not stop there.
  EXPECT_EQ(Value(second_, "SELECT COUNT(*) FROM mysql.db WHERE User=? AND Db=?", {user_name, db}), "1");
}

// Asks for a load without binary logging, first as an account that may not switch it off, then as
// one that may. The privilege is tested ahead of the checksums, so the refusal costs no reading.
TEST_F(MySQLRestoreTest, NoBinlogNeedsThePrivilegeBeforeAnythingChanges) {
  const std::string db = Unique("rs7_db");
  Cleanup(second_, db);
  Sql(second_, {"CREATE DATABASE " + dbconn::QuoteName(db),
                "CREATE TABLE " + dbconn::QuoteName(db) + ".keep (a INT)"});
  Backup b;
  ASSERT_NO_FATAL_FAILURE(MakeStored(b, "mysqldump", {{"db.sql", db, "CREATE TABLE t (a INT);\n"}}, true));

  // Same server, other login: the checks below still use second_ and see the target with full
  // rights.
  store::Server limited = second_;
  limited.username = testutil::RequireEnv("BRV_MARIADB_BACKUP_USER");
  limited.password = testutil::RequireEnv("BRV_MARIADB_BACKUP_PASSWORD");
  engine::RestoreSpec spec = SpecFor(b, limited);
  spec.no_binlog = true;
  spec.drop_existing = true;
  std::unique_ptr<engine::DirSource> source;
  auto st = Restore(b, spec, &source);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(),
              HasSubstr("the restore account is not allowed to disable binlog (requires SUPER / "
                        "SYSTEM_VARIABLES_ADMIN / BINLOG ADMIN): Error "));
  // Not one stored byte was read, so the refusal came before the files were verified.
  EXPECT_EQ(source->StoredBytes(), 0);
  // The table is empty, so 0 means that it still exists; a dropped table would give an error text.
  EXPECT_EQ(Rows(second_, db, "keep"), "0");

  // With the privilege the same restore runs.
  spec.target = second_;
  st = Restore(b, spec);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(Rows(second_, db, "t"), "0");
  // The error text is the expected result: with the privilege the old database is dropped, and its
  // keep table goes with it.
  EXPECT_THAT(Rows(second_, db, "keep"), HasSubstr("doesn't exist"));
}

}  // namespace
}  // namespace brevane::mysql
