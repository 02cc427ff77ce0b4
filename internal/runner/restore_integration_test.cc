// Restores end to end: runs of the real mariadb-dump and mydumper stored on local and sftp
// storages, restored through the runner into the harness's second server with the real mariadb
// client and myloader; fast mode against the server's real variables, also across a killed process.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "internal/auth/auth.h"
#include "internal/dbconn/mysql_testenv.h"
#include "internal/execx/execx.h"
#include "internal/runner/fixture_test.h"
#include "internal/runner/internal.h"
#include "internal/runner/restore.h"
#include "internal/storage/testing/servers.h"

namespace brevane::runner {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using dbconn::testenv::Instance;
using storage::testing::ChildServer;
using ::testing::HasSubstr;
using ::testing::Not;

// Encrypted jobs carry this text as their passphrase, and a test searches restore logs for it, so
// it has to be distinctive enough not to turn up in a log by chance.
constexpr const char* kPass = "restore passphrase 7";

// Runs one batch of SQL through the command line client and returns its standard output. A failing
// statement is recorded as a non-fatal test failure and the caller carries on with whatever was
// printed, so a result may be empty.
std::string Mariadb(const store::Server& s, const std::string& sql, const std::string& db = "") {
  // Without column names (-N) and in batch format (-B), a query for one value prints just that
  // value and a newline, which Trimmed then takes off.
  std::vector<std::string> args = {"--host=" + s.host,
                                   "--port=" + std::to_string(s.port),
                                   "--user=" + s.username,
                                   "--password=" + s.password,
                                   "-N",
                                   "-B",
                                   "--execute=" + sql};
  if (!db.empty()) args.push_back(db);
  execx::Cmd cmd(base::Background(), "/usr/bin/mariadb", args);
  base::StringWriter out, err;
  cmd.SetStdout(&out);
  cmd.SetStderr(&err);
  auto st = cmd.Run();
  EXPECT_TRUE(st) << "mariadb " << sql << ": " << err.str;
  return out.str;
}

// Strips trailing newlines and spaces so that a single value from the client compares equal to a
// plain literal. Leading blanks and tabs stay.
std::string Trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// The source databases on the primary server and an account whose grants a restore brings along.
struct World {
  std::string src_db, big_db, account;
  bool ready = false;
  std::mutex mu;

  // Creates the shared data on the first call and returns true at once on later ones. With either
  // server absent it returns false before creating anything, and since ready stays false the next
  // test asks again.
  bool Setup() {
    std::lock_guard lock(mu);
    if (ready) return true;
    store::Server root = dbconn::testenv::Root(Instance::kPrimary);
    if (root.name.empty() || dbconn::testenv::Root(Instance::kSecond).name.empty()) return false;
    // Unique names keep this process apart from others that use the same servers. The second
    // server never gets databases of these names from the tests, because restores go in under new
    // names.
    src_db = dbconn::testenv::Unique("rs_src");
    big_db = dbconn::testenv::Unique("rs_big");
    account = dbconn::testenv::Unique("rs_acct");
    Mariadb(root, "CREATE DATABASE " + src_db + "; CREATE DATABASE " + big_db);
    // The non-ASCII character and the fractional column make the checksum sensitive to character
    // set and number conversion during dump and load. The tamper test relies on the exact texts of
    // rows 5 and 17, so a change of this pattern must be carried over there.
    Mariadb(root,
            "CREATE TABLE t1 (id INT PRIMARY KEY, v VARCHAR(64), n DOUBLE);"
            "CREATE TABLE t2 (id INT AUTO_INCREMENT PRIMARY KEY, body TEXT, at DATETIME);"
            "INSERT INTO t1 SELECT seq, CONCAT('row-', seq, '-\xc3\xa9'), seq / 7 FROM seq_1_to_3000;"
            "INSERT INTO t2 (body, at) SELECT REPEAT(MD5(seq), 5), '2024-01-02 03:04:05' FROM seq_1_to_800;",
            src_db);
    // Large and incompressible enough that loading it takes a few seconds.
    Mariadb(root,
            "CREATE TABLE t1 (id INT PRIMARY KEY, v TEXT);"
            "CREATE TABLE t2 (id INT PRIMARY KEY, v TEXT);"
            "INSERT INTO t1 SELECT seq, CONCAT(MD5(RAND()), MD5(RAND()), MD5(RAND()), MD5(RAND())) FROM "
            "seq_1_to_150000;"
            "INSERT INTO t2 SELECT seq, MD5(RAND()) FROM seq_1_to_150000;",
            big_db);
    // The grant covers the source database alone. The account is made on the primary, so finding
    // it on the second server later shows that a restore brought it.
    Mariadb(root, "CREATE USER '" + account + "'@'%' IDENTIFIED BY 'acct-pw'; GRANT SELECT ON " + src_db +
                      ".* TO '" + account + "'@'%'");
    ready = true;
    return true;
  }
  // Does nothing when Setup never succeeded, so a program whose tests were all skipped runs no SQL
  // here.
  void Stop() {
    std::lock_guard lock(mu);
    if (!ready) return;
    Mariadb(dbconn::testenv::Root(Instance::kPrimary), "DROP DATABASE IF EXISTS " + src_db +
                                                           "; DROP DATABASE IF EXISTS " + big_db +
                                                           "; DROP USER IF EXISTS '" + account + "'@'%'");
    // A restore with restore_users creates the account on the second server too, so dropping it on
    // the primary is not enough.
    Mariadb(dbconn::testenv::Root(Instance::kSecond), "DROP USER IF EXISTS '" + account + "'@'%'");
  }
};

// The object is allocated once and never deleted, which keeps it usable in the environment's
// teardown whatever the order of static destruction.
World& TheWorld() {
  static World* w = new World();
  return *w;
}

class StopWorld : public ::testing::Environment {
 public:
  // Runs after the last test of the program, since the data is shared between tests and no single
  // test may drop it.
  void TearDown() override { TheWorld().Stop(); }
};
// Registered during static initialisation, before the tests run. GoogleTest takes ownership of the
// object, so it must not be deleted here.
[[maybe_unused]] ::testing::Environment* const stop_world =
    ::testing::AddGlobalTestEnvironment(new StopWorld);

// This has to be a macro: GTEST_SKIP returns from the function it is written in, and inside a
// helper it would leave the caller running.
#define BRV_REQUIRE_WORLD()                                                        \
  do {                                                                             \
    if (!TheWorld().Setup()) GTEST_SKIP() << "the MariaDB harness is not running"; \
  } while (0)

// The client prints the qualified table name before each checksum, so results from differently
// named databases would never match. Replacing the prefix turns "rs_src_1.t1 17" into "DB.t1 17".
// The name goes into the pattern unescaped, so it must hold no regex characters.
std::string Checksums(const store::Server& s, const std::string& db) {
  std::string out = Mariadb(s, "CHECKSUM TABLE " + db + ".t1, " + db + ".t2");
  return std::regex_replace(out, std::regex(db + "\\."), "DB.");
}

// The two durability variables of a server as "flush/sync".
std::string Durability(const store::Server& s) {
  // Both values come from one query, so the text is one reading of the server, for example "1/1"
  // for the durable setting and "2/0" for fast mode. If the client fails the result is empty and
  // equals neither.
  return Trimmed(
      Mariadb(s, "SELECT CONCAT(@@GLOBAL.innodb_flush_log_at_trx_commit, '/', @@GLOBAL.sync_binlog)"));
}
// SET GLOBAL changes the running server for all its users, so a test that calls this holds a
// FastModeTurn and leaves the server on 1 and 1.
void SetDurability(const store::Server& s, int flush, int sync) {
  Mariadb(s, fmt::format("SET GLOBAL innodb_flush_log_at_trx_commit = {}; SET GLOBAL sync_binlog = {}", flush,
                         sync));
}

// The durability variables are global to the server: tests that switch them (in this program or
// in another test process on the same harness) take turns.
struct FastModeTurn : testutil::HarnessTurn {
  FastModeTurn() : HarnessTurn("restore-fastmode") {}
};

// Runs backups of the primary and restores into the second server through one runner.
class RestoreIT : public ::testing::Test {
 protected:
  RunnerFixture f;
  store::Server source;  // the primary, as jobs back it up
  store::Server target;  // the second server, restored into as root
  // Read before SetUp runs. It stays an unmodified copy for direct SQL, while target is the record
  // that gets its own name and id in the store.
  store::Server second_root = dbconn::testenv::Root(Instance::kSecond);

  void SetUp() override {
    // A skip here also keeps the test body from running, so the tests can rely on both servers and
    // the shared data.
    BRV_REQUIRE_WORLD();
    source = dbconn::testenv::Backup(Instance::kPrimary);
    // The harness's id means nothing in this test's store. Zero asks for a new record, and Job
    // later reads the id that CreateServer filled in.
    source.id = 0;
    source.name = "primary";
    ASSERT_TRUE(f.db->CreateServer(source));
    target = second_root;
    target.id = 0;
    target.name = "second";
    ASSERT_TRUE(f.db->CreateServer(target));
    f.r->slot_poll = 100ms;
  }

  // Builds a job for one database and one storage and saves it. The defaults give an encrypted,
  // compressed backup; tests that edit the stored file or depend on its name or size switch these
  // off.
  store::Job Job(const std::string& name, const std::string& method, const store::Storage& storage,
                 const std::string& db, bool encrypt = true, const std::string& compression = "zstd") {
    store::Job job;
    job.uuid = newUUID();
    job.name = name;
    job.server_id = source.id;
    job.method = method;
    job.db_mode = store::JobDBMode::kInclude;
    job.databases = {db};
    job.compression = compression;
    job.encrypt = encrypt;
    // An unencrypted job keeps an empty passphrase.
    if (encrypt) job.passphrase = kPass;
    job.threads = 2;
    // The accounts have to be in the backup, otherwise restore_users would have nothing to bring
    // along.
    job.options.include_users = true;
    store::JobTarget t;
    t.storage_id = storage.id;
    job.targets.push_back(t);
    auto st = f.db->CreateJob(job);
    EXPECT_TRUE(st) << (st ? "" : st.error().Message());
    return job;
  }

  // The status check does not stop the test, and a failed run is returned like a good one. Callers
  // that cannot go on without a backup assert the status again.
  store::Run Backup(const store::Job& job) {
    store::Run run = f.RunBackup(job);
    EXPECT_EQ(run.status, store::RunStatus::kSuccess) << run.error;
    return run;
  }

  // Asks for the run's first database under a new name, replacing whatever has that name on the
  // second server. The run must list at least one database, since at(0) throws otherwise. Tests
  // change single fields of the result to build their variants.
  RestoreRequest Request(const store::Run& run, const std::string& new_name) {
    RestoreRequest req;
    req.target_server_id = target.id;
    req.databases = {run.databases.at(0).name};
    // The key is the name in the backup and the value the name on the target.
    req.rename[run.databases.at(0).name] = new_name;
    req.drop_existing = true;
    req.threads = 2;
    return req;
  }

  // Waits until the restore has ended and returns its record.
  store::Restore Wait(int64_t id, std::chrono::seconds limit = 300s) {
    // A steady clock keeps the limit right when the system time is changed during the wait.
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto got = f.db->GetRestore(id);
      EXPECT_TRUE(got);
      if (!got) return {};
      // Both conditions are needed. The record may reach its final status while the task is still
      // listed, and tests check right after this that the database and the run are free again.
      if (got->status != store::RestoreStatus::kRunning && !f.r->Task(fmt::format("restore:{}", id)))
        return *got;
      // A timeout hands back the record as it stands, still running or still listed as a task, so
      // the caller's own status checks add to the failure reported here.
      if (std::chrono::steady_clock::now() > end) {
        ADD_FAILURE() << "restore #" << id << " did not end";
        return *got;
      }
      std::this_thread::sleep_for(50ms);
    }
  }
  // For restores that are expected to start. A refusal is recorded as a failure and gives a
  // default record, so tests of refusals call StartRestore directly. The user id 0 and the name
  // "alice" are what the record and the event are checked for.
  store::Restore RestoreNow(const store::Run& run, const RestoreRequest& req) {
    auto started = f.r->StartRestore(run.id, req, 0, "alice");
    EXPECT_TRUE(started) << (started ? "" : started.error().Message());
    if (!started) return {};
    return Wait(started->id);
  }
  std::string Log(int64_t restore_id) { return testutil::ReadFile(f.r->RestoreLogPath(restore_id)); }
};

TEST_F(RestoreIT, LogicalRunsRestoreUnderNewNamesWithTheirAccounts) {
  // Taken from the source before any dump, so both methods are measured against the same value.
  const std::string want = Checksums(dbconn::testenv::Root(Instance::kPrimary), TheWorld().src_db);
  auto local = f.LocalStorage("local");
  for (std::string method : {"mysqldump", "mydumper"}) {
    SCOPED_TRACE(method);
    // Without this the second round would find the account left by the first, and its check would
    // pass even if mydumper restored no users.
    Mariadb(second_root, "DROP USER IF EXISTS '" + TheWorld().account + "'@'%'");
    auto run = Backup(Job("Restore " + method, method, local, TheWorld().src_db));
    ASSERT_EQ(run.status, store::RunStatus::kSuccess);
    std::string name = dbconn::testenv::Unique("rs_new");
    // A database of that name exists already with other content: drop_existing replaces it.
    Mariadb(second_root, "CREATE DATABASE " + name + "; CREATE TABLE " + name + ".old (x INT)");
    // The blanks around the name test trimming: the database must appear under the bare name,
    // while the recorded options keep the text exactly as it was sent.
    auto req = Request(run, "  " + name + " ");
    req.restore_users = true;
    auto rec = RestoreNow(run, req);
    std::string log = Log(rec.id);
    ASSERT_EQ(rec.status, store::RestoreStatus::kSuccess) << rec.error << "\n" << log;
    EXPECT_EQ(Checksums(second_root, name), want);
    // A merge into the existing database would pass the checksum comparison, which reads t1 and t2
    // alone. The missing table "old" shows that the database was really replaced.
    EXPECT_EQ(
        Trimmed(Mariadb(second_root, "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema='" +
                                         name + "' AND table_name='old'")),
        "0");
    EXPECT_EQ(Trimmed(Mariadb(second_root,
                              "SELECT COUNT(*) FROM mysql.user WHERE user='" + TheWorld().account + "'")),
              "1");
    // The account existing is not enough, so its grants are looked at as well.
    EXPECT_THAT(Mariadb(second_root, "SHOW GRANTS FOR '" + TheWorld().account + "'@'%'"),
                HasSubstr("SELECT ON"));

    EXPECT_THAT(log, HasSubstr("RESTORE backup #" + std::to_string(run.id) + " \"Restore " + method + "\""));
    EXPECT_THAT(log, HasSubstr("Target: second \xe2\x80\x94 mariadb"));
    EXPECT_THAT(log, HasSubstr("(another instance)"));
    EXPECT_THAT(log, HasSubstr("RESTORE SUCCEEDED in "));
    // Neither the backup's passphrase nor the target's password may reach the log, although the
    // restore uses both.
    EXPECT_THAT(log, Not(HasSubstr(kPass)));
    EXPECT_THAT(log, Not(HasSubstr(second_root.password)));
    // The work directory is named after the restore's id and must be gone once the restore has
    // ended.
    EXPECT_FALSE(fs::exists(fs::path(f.r->stagingRoot()) / ("work-restore-" + std::to_string(rec.id))));
    // The record: options without the passphrase, the names of target and user.
    EXPECT_EQ(rec.kind, store::RestoreKind::kLogical);
    EXPECT_EQ(rec.target_server_name, "second");
    EXPECT_EQ(rec.username, "alice");
    // User id 0 stands for no user record, so the field stays unset and the name alone says who
    // started the restore.
    EXPECT_FALSE(rec.user_id.has_value());
    auto opts = nlohmann::ordered_json::parse(rec.options);
    EXPECT_FALSE(opts.contains("passphrase"));
    EXPECT_EQ(opts["rename"][run.databases[0].name], "  " + name + " ");
    Mariadb(second_root, "DROP DATABASE " + name);
  }
  auto events = f.notes.Events();
  std::vector<Event> restores;
  // The backups report events of their own, so the list is filtered by kind. Two methods give two
  // restore events, in the order of the loop.
  for (const auto& e : events) {
    if (e.kind == "restore") restores.push_back(e);
  }
  ASSERT_EQ(restores.size(), 2u);
  EXPECT_EQ(restores[0].status, "success");
  EXPECT_EQ(restores[0].title, "Restore succeeded: Restore mysqldump");
  EXPECT_EQ(*restores[0].Field("Target server"), "second");
  EXPECT_EQ(*restores[0].Field("User"), "alice");
  EXPECT_EQ(restores[0].url, "");
}

// Fast mode is a setting of the whole server, so overlapping restores have to share one switch:
// the first turns it on, and the last to end puts the old values back. Undoing it earlier would
// slow the other restore, and saving the values twice would save the fast ones.
TEST_F(RestoreIT, TwoRestoresShareFastModeAndPutTheValuesBackOnce) {
  // Declared first, so it is destroyed after the other locals of the test.
  FastModeTurn turn;
  auto local = f.LocalStorage("local");
  // The large database keeps both loads running long enough to overlap and to be observed.
  auto run = Backup(Job("Fast", "mysqldump", local, TheWorld().big_db));
  ASSERT_EQ(run.status, store::RunStatus::kSuccess);
  // A known start makes the expected log text exact: the logs must name 1/1 as the values to go
  // back to.
  SetDurability(second_root, 1, 1);
  std::string a = dbconn::testenv::Unique("rs_fa"), b = dbconn::testenv::Unique("rs_fb");
  auto ra = Request(run, a);
  ra.fast_mode = true;
  auto rb = Request(run, b);
  rb.fast_mode = true;
  auto sa = f.r->StartRestore(run.id, ra, 0, "");
  ASSERT_TRUE(sa) << sa.error().Message();
  // A second restore into the very same database is refused while the first runs.
  auto same = f.r->StartRestore(run.id, ra, 0, "");
  // The refusal comes from StartRestore itself, so no second record has to be waited for. The two
  // requests are the same, and the claim is on the target database, as the start of restore b from
  // the same run shows.
  ASSERT_FALSE(same);
  EXPECT_THAT(same.error().Message(),
              HasSubstr("another restore into database \"" + a + "\" on server second"));
  // Another database on the same server is accepted while the first restore runs.
  auto sb = f.r->StartRestore(run.id, rb, 0, "");
  ASSERT_TRUE(sb) << sb.error().Message();

  // While they load, the server runs with the fast values.
  bool seen_fast = false;
  auto end = std::chrono::steady_clock::now() + 120s;
  // Ends as soon as the fast values are seen, at the time limit, or when both tasks are gone, so
  // restores that end early fail the check below without waiting two minutes.
  while (!seen_fast && std::chrono::steady_clock::now() < end &&
         (f.r->Task(fmt::format("restore:{}", sa->id)) || f.r->Task(fmt::format("restore:{}", sb->id)))) {
    seen_fast = Durability(second_root) == "2/0";
    if (!seen_fast) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(seen_fast);
  auto da = Wait(sa->id), db = Wait(sb->id);
  ASSERT_EQ(da.status, store::RestoreStatus::kSuccess) << da.error << Log(da.id);
  ASSERT_EQ(db.status, store::RestoreStatus::kSuccess) << db.error << Log(db.id);
  EXPECT_EQ(Durability(second_root), "1/1");
  std::string la = Log(da.id), lb = Log(db.id);
  // Which restore switches first is a matter of timing, so the test does not ask which log has the
  // line. Each search gives 0 or 1 and the sum over both logs must be 1: if a switches and b
  // joins, that is 1 + 0.
  int switched = (la.find("Fast mode: temporarily set innodb_flush_log_at_trx_commit=2, sync_binlog=0 "
                          "(will restore 1/1)") != std::string::npos) +
                 (lb.find("Fast mode: temporarily set innodb_flush_log_at_trx_commit=2, sync_binlog=0 "
                          "(will restore 1/1)") != std::string::npos);
  int shared =
      (la.find("Fast mode: already enabled by another restore on this server") != std::string::npos) +
      (lb.find("Fast mode: already enabled by another restore on this server") != std::string::npos);
  // The line belongs to whichever restore ended last, which need not be the one that switched the
  // values on.
  int restored =
      (la.find("Fast mode: restored innodb_flush_log_at_trx_commit=1, sync_binlog=1") != std::string::npos) +
      (lb.find("Fast mode: restored innodb_flush_log_at_trx_commit=1, sync_binlog=1") != std::string::npos);
  EXPECT_EQ(switched, 1) << la << lb;
  EXPECT_EQ(shared, 1) << la << lb;
  EXPECT_EQ(restored, 1) << la << lb;
  // The saved values are cleared after the undo. If they stayed, a later start would take them for
  // an undo that is still due.
  EXPECT_EQ(f.db->GetKV(fmt::format("fastmode:{}", target.id)).value, "");
  // Both databases come from one backup, so equal checksums show that neither load disturbed the
  // other.
  EXPECT_EQ(Checksums(second_root, a), Checksums(second_root, b));
  // The target database is free again once its restore has ended.
  auto again = f.r->StartRestore(run.id, ra, 0, "");
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(Wait(again->id).status, store::RestoreStatus::kSuccess);
  Mariadb(second_root, "DROP DATABASE " + a + "; DROP DATABASE " + b);
}

TEST_F(RestoreIT, ACancelledRestoreEndsCanceledAndStillPutsFastModeBack) {
  FastModeTurn turn;
  auto local = f.LocalStorage("local");
  auto run = Backup(Job("Cancel", "mysqldump", local, TheWorld().big_db));
  ASSERT_EQ(run.status, store::RunStatus::kSuccess);
  SetDurability(second_root, 1, 1);
  std::string name = dbconn::testenv::Unique("rs_cancel");
  auto req = Request(run, name);
  req.fast_mode = true;
  // Counted after the backup, so the backup's own event is already included and any growth would
  // come from the restore.
  size_t events = f.notes.Events().size();
  auto started = f.r->StartRestore(run.id, req, 0, "");
  ASSERT_TRUE(started) << started.error().Message();
  const std::string key = fmt::format("restore:{}", started->id);
  // The run is held while a restore reads it and must be released after the cancel, which is
  // checked again further down.
  EXPECT_TRUE(f.r->runInUse(run.id));
  auto end = std::chrono::steady_clock::now() + 120s;
  // Cancelling is meant to hit while fast mode is on, since that is when there is something to
  // undo. The loop also ends when the task is gone, and the Cancel below then fails the test.
  while (Durability(second_root) != "2/0" && std::chrono::steady_clock::now() < end && f.r->Task(key)) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(f.r->Cancel(key));
  auto rec = Wait(started->id);
  EXPECT_EQ(rec.status, store::RestoreStatus::kCanceled) << rec.error;
  // The request replaced the database: the record says what state it may be left in.
  EXPECT_EQ(
      rec.error,
      "Canceled \xe2\x80\x94 the databases it was replacing may be dropped or partly restored: check them or "
      "restore again");
  EXPECT_THAT(Log(rec.id), HasSubstr("RESTORE FAILED: Canceled"));
  // The undo has to work although the restore's own work has been cancelled.
  EXPECT_EQ(Durability(second_root), "1/1");
  EXPECT_EQ(f.db->GetKV(fmt::format("fastmode:{}", target.id)).value, "");
  EXPECT_FALSE(f.r->runInUse(run.id));
  EXPECT_EQ(f.notes.Events().size(), events);  // no event for a cancelled restore
  // The cancel may come before or after the database is created, hence IF EXISTS.
  Mariadb(second_root, "DROP DATABASE IF EXISTS " + name);
}

TEST_F(RestoreIT, TheTargetCheckAnswersWhatARestoreWouldMeet) {
  auto local = f.LocalStorage("local");
  auto run = Backup(Job("Check", "mysqldump", local, TheWorld().src_db));
  // This name is fixed and not unique, so a database left by an aborted run is accepted.
  Mariadb(second_root, "CREATE DATABASE IF NOT EXISTS rs_check_there");
  auto check = f.r->CheckRestoreTarget(base::Background(), run.id, target.id);
  ASSERT_TRUE(check) << check.error().Message();
  EXPECT_TRUE(check->ok) << check->error;
  // The engine is the family that decides whether a backup fits, while the flavor tells MariaDB
  // apart within it.
  EXPECT_EQ(check->engine, "mysql");
  EXPECT_EQ(check->flavor, "mariadb");
  EXPECT_FALSE(check->same_server);
  EXPECT_FALSE(check->version.empty());
  EXPECT_THAT(check->existing, ::testing::Contains("rs_check_there"));
  // System schemas are no possible targets, so they must not be offered among the existing
  // databases.
  EXPECT_THAT(check->existing, Not(::testing::Contains("mysql")));
  EXPECT_THAT(check->existing, Not(::testing::Contains("information_schema")));
  nlohmann::ordered_json j = *check;
  // In JSON an error is left out when there is none, but the lists must be arrays even when empty,
  // so that a reader can loop over them without a null check.
  EXPECT_FALSE(j.contains("error"));
  EXPECT_TRUE(j["warnings"].is_array());
  EXPECT_TRUE(j["suggest"].is_object());

  // The source server itself, also when a second record names it another way.
  EXPECT_TRUE(f.r->CheckRestoreTarget(base::Background(), run.id, source.id)->same_server);
  // The alias has another id, name and host text than the record the run was made from, and uses
  // no socket. A comparison of ids or of host names would take it for a different server.
  store::Server alias = source;
  alias.id = 0;
  alias.name = "primary-again";
  alias.host = "localhost";
  alias.socket = "";
  ASSERT_TRUE(f.db->CreateServer(alias));
  EXPECT_TRUE(sameServer(*f.db, run, alias));

  // A restore account that cannot log in, and an engine that is not the backup's.
  store::Server locked = second_root;
  locked.id = 0;
  locked.name = "locked";
  locked.restore_username = "nobody_here";
  locked.restore_password = "wrong";
  ASSERT_TRUE(f.db->CreateServer(locked));
  auto refused = f.r->CheckRestoreTarget(base::Background(), run.id, locked.id);
  // A server that cannot be reached is an answer with ok set to false, not a failed call. An
  // unknown server id, tested at the end, is a failed call.
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->ok);
  EXPECT_THAT(refused->error, ::testing::StartsWith("could not connect with the restore account: "));
  // The expected text names the engine mismatch and not a connection failure, so no PostgreSQL
  // server needs to run for this case.
  store::Server pg;
  pg.name = "pg";
  pg.engine = "postgres";
  pg.host = "127.0.0.1";
  ASSERT_TRUE(f.db->CreateServer(pg));
  auto other = f.r->CheckRestoreTarget(base::Background(), run.id, pg.id);
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->ok);
  EXPECT_EQ(other->error, "a MySQL backup restores onto a MySQL server");
  EXPECT_EQ(other->engine, "postgres");
  EXPECT_TRUE(nlohmann::ordered_json(*other)["existing"].is_array());
  EXPECT_FALSE(f.r->CheckRestoreTarget(base::Background(), run.id, 99999));
  Mariadb(second_root, "DROP DATABASE rs_check_there");
}

TEST_F(RestoreIT, FastModeKeepsValuesSavedByAFailedUndoAndRefusesHostileOnes) {
  FastModeTurn turn;
  auto local = f.LocalStorage("local");
  auto run = Backup(Job("Kept", "mysqldump", local, TheWorld().src_db));
  const std::string key = fmt::format("fastmode:{}", target.id);
  // An undo that failed earlier left the server on its fast values and the real ones saved.
  SetDurability(second_root, 2, 0);
  // Together with the fast values set above, this is the state after a failed undo: the store
  // holds the real values and the server no longer does.
  ASSERT_TRUE(f.db->SetKV(key, R"({"flush":"1","sync":"1"})"));
  std::string name = dbconn::testenv::Unique("rs_kept");
  auto req = Request(run, name);
  req.fast_mode = true;
  auto rec = RestoreNow(run, req);
  ASSERT_EQ(rec.status, store::RestoreStatus::kSuccess) << rec.error;
  // The server itself reads 2/0 when this restore begins. Announcing 1/1 shows that the saved
  // values win over the current ones, which would otherwise be saved as the real ones and make
  // fast mode permanent.
  EXPECT_THAT(Log(rec.id), HasSubstr("(will restore 1/1)"));
  EXPECT_EQ(Durability(second_root), "1/1");
  EXPECT_EQ(f.db->GetKV(key).value, "");

  // Saved values that are not plain integers in range never reach SQL; the entry stays.
  for (std::string hostile : {R"({"flush":"1; SET GLOBAL read_only=1","sync":"1"})",
                              R"({"flush":"9","sync":"1"})", R"({"flush":"1","sync":"-1"})"}) {
    SCOPED_TRACE(hostile);
    // Starting each case from 2/0 makes any applied value visible.
    SetDurability(second_root, 2, 0);
    ASSERT_TRUE(f.db->SetKV(key, hostile));
    f.r->RecoverFastMode();
    // A pair is refused as a whole. In the third case the flush value 1 is valid by itself, yet it
    // is not applied because the sync value -1 is out of range.
    EXPECT_EQ(Durability(second_root), "2/0");
    // The first case carries a second statement inside the value, and this shows that it did not
    // run.
    EXPECT_EQ(Trimmed(Mariadb(second_root, "SELECT @@GLOBAL.read_only")), "0");
    EXPECT_EQ(f.db->GetKV(key).value, hostile);
  }
  // The server is still on 2/0 from the last refused case, so applying the flush value alone gives
  // 1/0.
  ASSERT_TRUE(f.db->SetKV(key, R"({"flush":"1","sync":""})"));
  f.r->RecoverFastMode();
  EXPECT_EQ(Durability(second_root), "1/0");  // an empty value leaves its variable alone
  EXPECT_EQ(f.db->GetKV(key).value, "");
  SetDurability(second_root, 1, 1);
  Mariadb(second_root, "DROP DATABASE IF EXISTS " + name);
}

TEST_F(RestoreIT, AChangedStoredFileFailsTheRestoreAndLeavesTheTargetAlone) {
  auto local = f.LocalStorage("local");
  // Two ways a stored file can differ from the backup. The edited dump is still readable SQL, and
  // the other run's file decrypts with the same passphrase, so in both cases it is the recorded
  // checksum that tells.
  struct Case {
    std::string what;
    bool encrypt;
    std::string compression;
  } cases[] = {{"an edited plain dump", false, "none"}, {"another run's valid file", true, "zstd"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto job = Job("Tamper " + c.what, "mysqldump", local, TheWorld().src_db, c.encrypt, c.compression);
    auto run = Backup(job);
    // A run can hold several files, so the dump is picked by its database and not by position.
    auto dump = std::find_if(run.files.begin(), run.files.end(),
                             [](const store::BackupFile& b) { return b.database == TheWorld().src_db; });
    ASSERT_NE(dump, run.files.end());
    // The local storage's root, the run's own directory and the file name give the place on disk.
    std::string path = local.config.at("path") + "/" + run.RelDir() + "/" + dump->name;
    if (!c.encrypt) {
      std::string text = testutil::ReadFile(path);
      auto at = text.find("row-17-");
      ASSERT_NE(at, std::string::npos);
      // Index 4 is the first digit after "row-", so "row-17-" becomes "row-97-". The length stays
      // the same and the SQL stays valid, so neither the file size nor the client would notice.
      text[at + 4] = '9';
      std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    } else {
      // The second backup needs different content, so that its file is a valid dump with another
      // checksum.
      Mariadb(dbconn::testenv::Root(Instance::kPrimary), "UPDATE t1 SET v='changed' WHERE id=5",
              TheWorld().src_db);
      auto other = Backup(job);
      // The source is shared between tests, so row 5 gets back the text Setup gave it. Other tests
      // compare checksums of this table.
      Mariadb(dbconn::testenv::Root(Instance::kPrimary), "UPDATE t1 SET v='row-5-\xc3\xa9' WHERE id=5",
              TheWorld().src_db);
      auto od = std::find_if(other.files.begin(), other.files.end(),
                             [](const store::BackupFile& b) { return b.database == TheWorld().src_db; });
      ASSERT_NE(od, other.files.end());
      fs::copy_file(local.config.at("path") + "/" + other.RelDir() + "/" + od->name, path,
                    fs::copy_options::overwrite_existing);
    }
    std::string name = dbconn::testenv::Unique("rs_tamper");
    // The request allows dropping this database, so the value 42 survives only if the check comes
    // before the drop.
    Mariadb(second_root, "CREATE DATABASE " + name + "; CREATE TABLE " + name +
                             ".keep (x INT); INSERT INTO " + name + ".keep VALUES (42)");
    auto rec = RestoreNow(run, Request(run, name));
    EXPECT_EQ(rec.status, store::RestoreStatus::kFailed);
    EXPECT_THAT(rec.error, HasSubstr("checksum mismatch for " + dump->name +
                                     ": the stored file is not the one that was backed up"));
    EXPECT_THAT(Log(rec.id), HasSubstr("RESTORE FAILED: checksum mismatch for"));
    EXPECT_EQ(Trimmed(Mariadb(second_root, "SELECT x FROM " + name + ".keep")), "42");
    // Counts the tables as well: one means that "keep" is alone and no table of the dump was
    // loaded next to it.
    EXPECT_EQ(
        Trimmed(Mariadb(second_root,
                        "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema='" + name + "'")),
        "1");
    Mariadb(second_root, "DROP DATABASE " + name);
  }
  auto events = f.notes.Events();
  ASSERT_FALSE(events.empty());
  // The last event belongs to the second case, since each case ends with its restore.
  EXPECT_EQ(events.back().kind, "restore");
  EXPECT_EQ(events.back().status, "failed");
  EXPECT_THAT(events.back().title, HasSubstr("Restore FAILED: Tamper"));
}

TEST_F(RestoreIT, AStorageThatGoesAwayMidRestoreGivesAClearError) {
  testutil::TempDir served;
  std::string user = "brv", pass = "pw-" + auth::RandomToken(10);
  ChildServer sftp;
  // A real server in a child process can be stopped in the middle of a transfer, which a local
  // directory cannot.
  ASSERT_TRUE(storage::testing::StartRcloneSftp(sftp, served.path().string(), user, pass,
                                                (served.path() / ".cache").string()))
      << sftp.Output();
  store::Storage s;
  s.name = "remote";
  s.type = "sftp";
  s.config = {{"host", "127.0.0.1"},
              {"port", std::to_string(sftp.port())},
              {"user", user},
              {"pass", pass},
              {"folder", "f"}};
  ASSERT_TRUE(f.db->CreateStorage(s));
  // Without compression the file is large, so there is time to stop the server while it is being
  // read. It also fixes the file name ending checked below as ".sql.age".
  auto run = Backup(Job("Remote", "mysqldump", s, TheWorld().big_db, true, "none"));
  ASSERT_EQ(run.status, store::RunStatus::kSuccess);
  std::string name = dbconn::testenv::Unique("rs_gone");
  auto started = f.r->StartRestore(run.id, Request(run, name), 0, "");
  ASSERT_TRUE(started) << started.error().Message();
  // Stop the storage once the restore is reading from it.
  auto key = fmt::format("restore:{}", started->id);
  auto end = std::chrono::steady_clock::now() + 60s;
  // Waits until the first bytes have been counted. If the task ends or the time runs out the loop
  // stops too, and the checks on the record decide the result.
  while (std::chrono::steady_clock::now() < end) {
    auto t = f.r->Task(key);
    if (!t || t->raw_bytes > 0) break;
    std::this_thread::sleep_for(5ms);
  }
  sftp.Stop();
  auto rec = Wait(started->id);
  EXPECT_EQ(rec.status, store::RestoreStatus::kFailed);
  EXPECT_FALSE(rec.error.empty());
  // A lost connection must not be reported as if somebody had cancelled the restore.
  EXPECT_NE(rec.error, "Canceled");
  // The error names the stored file whose reading broke off.
  EXPECT_THAT(rec.error, HasSubstr(TheWorld().big_db + ".sql.age: ")) << rec.error;
  EXPECT_THAT(Log(rec.id), HasSubstr("RESTORE FAILED: "));
  // Nothing of the target was replaced: the checksums are read before anything is dropped.
  EXPECT_EQ(
      Trimmed(Mariadb(second_root,
                      "SELECT COUNT(*) FROM information_schema.schemata WHERE schema_name='" + name + "'")),
      "0");
  Mariadb(second_root, "DROP DATABASE IF EXISTS " + name);
}

TEST_F(RestoreIT, BadRequestsAreClearErrors) {
  auto local = f.LocalStorage("local");
  auto job = Job("Bad", "mysqldump", local, TheWorld().src_db);
  auto run = Backup(job);
  // A target the restore account may not create databases on.
  store::Server weak = dbconn::testenv::Backup(Instance::kSecond);
  // The backup account of the second server can log in but may not create databases. The request
  // is therefore accepted, and the refusal by the server shows up in the restore's record.
  weak.id = 0;
  weak.name = "weak";
  ASSERT_TRUE(f.db->CreateServer(weak));
  auto req = Request(run, dbconn::testenv::Unique("rs_weak"));
  req.target_server_id = weak.id;
  auto rec = RestoreNow(run, req);
  EXPECT_EQ(rec.status, store::RestoreStatus::kFailed);
  EXPECT_THAT(rec.error, HasSubstr("denied"));

  // Each case spoils either the stored run or the request, and StartRestore must refuse it before
  // any record or task exists.
  struct Case {
    std::string what;
    std::function<void(store::Run&, RestoreRequest&)> change;
    std::string error;
  } cases[] = {
      {"a name the server refuses",
       [](store::Run&, RestoreRequest& r) { r.rename.begin()->second = " -bad"; },
       "invalid target database name"},
      {"databases the run lacks", [](store::Run&, RestoreRequest& r) { r.databases = {"nope"}; },
       "none of the requested databases is in this backup"},
      {"no passphrase", [](store::Run& x, RestoreRequest&) { x.passphrase.clear(); },
       "the backup is encrypted: a passphrase is required"},
      {"a deleted run", [](store::Run& x, RestoreRequest&) { x.status = store::RunStatus::kDeleted; },
       "only successful backups can be restored"},
      {"a running run", [](store::Run& x, RestoreRequest&) { x.status = store::RunStatus::kRunning; },
       "only successful backups can be restored"},
      {"no target", [](store::Run&, RestoreRequest& r) { r.target_server_id = 0; },
       "no target server selected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Changes go into a copy, so the good run can be written back after each case and the cases do
    // not affect one another.
    store::Run copy = run;
    RestoreRequest r = Request(run, "rs_fine");
    c.change(copy, r);
    ASSERT_TRUE(f.db->UpdateRun(copy));
    // The total before and after shows that a refused request leaves no restore record behind.
    auto before = f.db->ListRestores(100, 0);
    auto got = f.r->StartRestore(run.id, r, 0, "");
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().Message(), HasSubstr(c.error));
    EXPECT_EQ(f.db->ListRestores(100, 0)->total, before->total);
    EXPECT_TRUE(f.r->Tasks().empty());
    // A refusal must also release the run, otherwise it would count as in use with no restore left
    // to free it.
    EXPECT_FALSE(f.r->runInUse(run.id));
    ASSERT_TRUE(f.db->UpdateRun(run));
  }
  // A wrong passphrase in the request fails the restore before the target changes.
  store::Run nopass = run;
  // With no passphrase stored in the run, the one from the request has to be used. Unlike the
  // missing passphrase above, a wrong one is noticed when the file is read, so the restore starts
  // and then fails.
  nopass.passphrase.clear();
  ASSERT_TRUE(f.db->UpdateRun(nopass));
  auto r = Request(run, dbconn::testenv::Unique("rs_wrong"));
  r.passphrase = "not it";
  auto wrong = RestoreNow(run, r);
  EXPECT_EQ(wrong.status, store::RestoreStatus::kFailed);
  EXPECT_THAT(wrong.error, HasSubstr("passphrase"));
  EXPECT_THAT(Log(wrong.id), Not(HasSubstr("not it")));
}

// ---- a process killed while fast mode is on ----

std::array<unsigned char, 32> Key() {
  // A fixed pattern, because the child process and later the test itself reopen the fixture's
  // store and need the same key. The largest value is 31 * 7 + 1 = 218, so each fits a byte.
  std::array<unsigned char, 32> key{};
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(i * 7 + 1);
  return key;
}

// Runs in a child process started by the test below: starts a fast-mode restore and waits to be
// killed once fast mode is on.
TEST(RestoreCrashChild, RestoreUntilKilled) {
  // In an ordinary run of the program the variable is missing and the test skips itself. The
  // parent sets all three variables together, which is why the other two are read without a check.
  const char* dir = std::getenv("BRV_RESTORE_CRASH_DIR");
  if (dir == nullptr) GTEST_SKIP() << "started only by RestoreCrash";
  auto db = store::Store::Open(std::string(dir) + "/brevane.db", secret::Box::FromKey(Key()));
  ASSERT_TRUE(db);
  auto mgr = storage::NewManager(
      db->get(), std::string(dir) + "/rclone-ops", [] { return std::string("/usr/bin/rclone"); }, nullptr);
  engine::Tools tools;
  // The child builds a complete runner on the parent's store and data directory, so the saved
  // values and the restore record land where the parent will look for them.
  Runner r(db->get(), mgr.get(), &tools, nullptr, std::string(dir) + "/data", "1.11.1");
  auto req = nlohmann::ordered_json::parse(std::getenv("BRV_RESTORE_CRASH_REQ")).get<RestoreRequest>();
  auto started = r.StartRestore(std::stoll(std::getenv("BRV_RESTORE_CRASH_RUN")), req, 0, "");
  ASSERT_TRUE(started) << started.error().Message();
  store::Server second = dbconn::testenv::Root(Instance::kSecond);
  // Polls for at least a minute. The child takes no FastModeTurn, because the parent already holds
  // it and waits for this process.
  for (int i = 0; i < 6000; ++i) {
    if (Durability(second) == "2/0") {
      // The file is the signal to the parent, which watches for its existence and does not read
      // it.
      std::ofstream(std::string(dir) + "/fast-on") << "1";
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  // Keeps the process and its restore alive until the kill arrives. Returning would destroy the
  // runner and end the restore in an orderly way.
  std::this_thread::sleep_for(300s);
}

TEST_F(RestoreIT, AfterAKillDuringFastModeTheNextStartPutsTheValuesBack) {
  FastModeTurn turn;
  auto local = f.LocalStorage("local");
  auto run = Backup(Job("Crash", "mysqldump", local, TheWorld().big_db));
  ASSERT_EQ(run.status, store::RunStatus::kSuccess);
  SetDurability(second_root, 1, 1);
  std::string name = dbconn::testenv::Unique("rs_crash");
  auto req = Request(run, name);
  req.fast_mode = true;
  // The child and the reopened fixture both use this directory with the same layout, so all three
  // work on one store.
  std::string dir = f.dir.path().string();
  // The child process owns the catalogue while it runs.
  f.r->Shutdown(10s);
  // The runner uses the store, so it is shut down and destroyed before the store is closed.
  f.r.reset();
  ASSERT_TRUE(f.db->Close());

  // Everything the child needs is prepared before fork: it only execs.
  std::vector<std::string> env_text;
  // Copies the whole environment, so that the child finds the harness the same way this process
  // does.
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  env_text.push_back("BRV_RESTORE_CRASH_DIR=" + dir);
  env_text.push_back("BRV_RESTORE_CRASH_RUN=" + std::to_string(run.id));
  env_text.push_back("BRV_RESTORE_CRASH_REQ=" + nlohmann::ordered_json(req).dump());
  std::vector<char*> envp;
  // The pointers refer into the strings of env_text, so nothing may be added to that vector from
  // here on.
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  // The child is this same test program, started again with a filter that selects the one child
  // test.
  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::string arg0 = "restore-crash-child", filter = "--gtest_filter=RestoreCrashChild.RestoreUntilKilled";
  char* argv[] = {arg0.data(), filter.data(), nullptr};
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // After a fork in a program with threads, locks may be held by threads that do not exist in the
  // child, so nothing but async-signal-safe calls may be made before exec.
  if (pid == 0) {
    execve(self.c_str(), argv, envp.data());
    // Reached when exec fails. Leaving through _exit keeps the copy from running exit handlers or
    // the remaining tests.
    _exit(127);
  }
  auto end = std::chrono::steady_clock::now() + 120s;
  while (!fs::exists(dir + "/fast-on") && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(dir + "/fast-on")) << "fast mode did not come on in the child";
  // SIGKILL cannot be caught, so no destructor or undo runs in the child, as in a real crash.
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // Makes sure the child was ended by the signal and had not exited by itself before.
  ASSERT_TRUE(WIFSIGNALED(status));
  // The server keeps the fast values after the client process is gone, which is what makes the
  // recovery below necessary.
  EXPECT_EQ(Durability(second_root), "2/0");

  // The next start: the restore is marked interrupted and the saved values go back.
  auto reopened = store::Store::Open(dir + "/brevane.db", secret::Box::FromKey(Key()));
  ASSERT_TRUE(reopened);
  // The manager and the runner are given plain pointers to the store, so it is put in place first
  // and both are built anew on it.
  f.db = std::move(*reopened);
  f.mgr = storage::NewManager(
      f.db.get(), dir + "/rclone-ops", [] { return std::string("/usr/bin/rclone"); }, nullptr);
  f.r = std::make_unique<Runner>(f.db.get(), f.mgr.get(), &f.tools, &f.notes, dir + "/data", "1.11.1");
  // The real values were saved by the killed process. Without this entry a new process could not
  // know them, since the server itself reports 2/0.
  EXPECT_NE(f.db->GetKV(fmt::format("fastmode:{}", target.id)).value, "");
  // The two calls repair different things: this one closes the restore record left as running, the
  // next one puts the server's variables back.
  f.r->RecoverInterrupted();
  f.r->RecoverFastMode();
  EXPECT_EQ(Durability(second_root), "1/1");
  EXPECT_EQ(f.db->GetKV(fmt::format("fastmode:{}", target.id)).value, "");
  auto page = f.db->ListRestores(10, 0);
  ASSERT_TRUE(page);
  // The store belongs to this test alone and the parent started no restore, so the one record is
  // the child's.
  ASSERT_EQ(page->items.size(), 1u);
  EXPECT_EQ(page->items[0].status, store::RestoreStatus::kFailed);
  EXPECT_EQ(page->items[0].error, "Interrupted by an application restart");
  // The kill may have left the database missing or half loaded, so its existence is not assumed.
  Mariadb(second_root, "DROP DATABASE IF EXISTS " + name);
}

}  // namespace
}  // namespace brevane::runner
