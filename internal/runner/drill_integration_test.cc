// Restore drills end to end: runs of the real mariadb-dump and mydumper restored by the runner
// into temporary databases on the harness's servers (the second server, the source itself and
// the server with lower_case_table_names=1), checked, asserted on and dropped; a drill killed in
// the middle and settled by the next start.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "internal/dbconn/mysql_testenv.h"
#include "internal/execx/execx.h"
#include "internal/mysql/restore.h"
#include "internal/runner/drill.h"
#include "internal/runner/fixture_test.h"
#include "internal/runner/internal.h"
#include "internal/scheduler/scheduler.h"
#include "internal/storage/testing/servers.h"

namespace brevane::runner {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using dbconn::testenv::Instance;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Runs the statements through the mariadb client and returns its plain output: -N drops the column
// names and -B separates columns by tabs. Trailing line ends are cut, so a single value can be
// compared directly, and SQL NULL arrives as the text "NULL". A failing statement marks the test
// as failed but does not stop it.
std::string Sql(const store::Server& s, const std::string& sql, const std::string& db = "") {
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
  while (!out.str.empty() && (out.str.back() == '\n' || out.str.back() == ' ')) out.str.pop_back();
  return out.str;
}

std::string Lower(std::string s) {
  // The cast to unsigned char is needed because std::tolower is undefined for negative values.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The drill copies of a drill run still on a server.
// Copies are named after their source database, whose name carries this process's id; drill run
// ids repeat across the test processes sharing the servers, so the id alone is not enough.
std::string CopiesOn(const store::Server& s, int64_t drill_run_id) {
  // The escaped underscores match literally; a bare one in LIKE stands for any character.
  // GROUP_CONCAT over no rows is NULL, so the tests compare with the text "NULL" to prove that no
  // copy is left.
  return Sql(
      s, fmt::format("SELECT GROUP_CONCAT(schema_name) FROM information_schema.schemata WHERE schema_name "
                     "LIKE '%\\_{}\\_%\\_\\_drill\\_{}%'",
                     getpid(), drill_run_id));
}

// A source database with two tables (one of them named in mixed case) and a view.
struct World {
  // One source database serves all tests of the process, so a test must leave its tables as they
  // are: several expect exact row counts.
  std::string db;
  bool ready = false;
  std::mutex mu;
  bool Setup() {
    // Setup runs before each test but creates the database once; ready is set last, after the
    // tables are filled.
    std::lock_guard lock(mu);
    if (ready) return true;
    store::Server root = dbconn::testenv::Root(Instance::kPrimary);
    // All three servers are needed, since the fixture registers each of them. If one is absent,
    // the tests are skipped rather than failed.
    if (root.name.empty() || dbconn::testenv::Root(Instance::kSecond).name.empty() ||
        dbconn::testenv::Root(Instance::kLowerCase).name.empty()) {
      return false;
    }
    db = dbconn::testenv::Unique("dr_src");
    Sql(root, "CREATE DATABASE " + db);
    // Orders gets 400 rows with total = 3 * id and items gets 120, hence the 520 rows expected
    // later. The view starts at id 34, as 3 * 33 = 99 is not above 100. The seq_1_to_N tables come
    // from MariaDB's sequence engine.
    Sql(root,
        "CREATE TABLE Orders (id INT PRIMARY KEY, total INT);"
        "CREATE TABLE items (id INT PRIMARY KEY, v VARCHAR(40));"
        "CREATE VIEW big_orders AS SELECT * FROM Orders WHERE total > 100;"
        "INSERT INTO Orders SELECT seq, seq * 3 FROM seq_1_to_400;"
        "INSERT INTO items SELECT seq, MD5(seq) FROM seq_1_to_120;",
        db);
    ready = true;
    return true;
  }
  void Stop() {
    std::lock_guard lock(mu);
    // Nothing is dropped unless Setup finished, so a skipped run does not contact a server here.
    if (ready) Sql(dbconn::testenv::Root(Instance::kPrimary), "DROP DATABASE IF EXISTS " + db);
  }
};
World& TheWorld() {
  // Allocated and not deleted, so the object is still there when the global environment is torn
  // down.
  static World* w = new World();
  return *w;
}
class StopWorld : public ::testing::Environment {
 public:
  void TearDown() override { TheWorld().Stop(); }
};
// Registered during static initialization, before the tests run; GoogleTest takes ownership of the
// object. The variable itself is not used.
[[maybe_unused]] ::testing::Environment* const stop_world =
    ::testing::AddGlobalTestEnvironment(new StopWorld);

class DrillIT : public ::testing::Test {
 protected:
  RunnerFixture f;
  store::Server source;   // the primary as jobs back it up
  store::Server second;   // the second server, a sandbox
  store::Server lower;    // the lower_case_table_names=1 server, a sandbox
  store::Server primary;  // the primary under another record, as a sandbox
  store::Storage local;

  void SetUp() override {
    if (!TheWorld().Setup()) GTEST_SKIP() << "the MariaDB harness is not running";
    // The source is reached with the harness's backup account, while the sandboxes below use its
    // root account.
    source = dbconn::testenv::Backup(Instance::kPrimary);
    source.id = 0;
    source.name = "primary";
    ASSERT_TRUE(f.db->CreateServer(source));
    // Returns the record after CreateServer, because the tests refer to the server by the id
    // stored in it. EXPECT is used since ASSERT needs a function that returns void.
    auto add = [&](Instance which, const std::string& name) {
      store::Server s = dbconn::testenv::Root(which);
      s.id = 0;
      s.name = name;
      EXPECT_TRUE(f.db->CreateServer(s));
      return s;
    };
    second = add(Instance::kSecond, "second");
    lower = add(Instance::kLowerCase, "lower");
    primary = add(Instance::kPrimary, "primary-root");
    local = f.LocalStorage("local");
    f.r->slot_poll = 100ms;
  }

  // The job is encrypted and compressed, so each drill also exercises decryption and
  // decompression. Only the shared source database is included. The passphrase is a fixed text
  // that the first test looks for in the log.
  store::Job Job(const std::string& name, const std::string& method) {
    store::Job job;
    job.uuid = newUUID();
    job.name = name;
    job.server_id = source.id;
    job.method = method;
    job.db_mode = store::JobDBMode::kInclude;
    job.databases = {TheWorld().db};
    job.compression = "zstd";
    job.encrypt = true;
    job.passphrase = "drill passphrase";
    job.threads = 2;
    store::JobTarget t;
    t.storage_id = local.id;
    job.targets.push_back(t);
    auto st = f.db->CreateJob(job);
    EXPECT_TRUE(st) << (st ? "" : st.error().Message());
    return job;
  }

  // A full backup that succeeded (a mydumper run that failed in its tool or ran into the tool-hang
  // deadline is made once more: RunBackup).
  store::Run Backup(const store::Job& job) {
    store::Run run = f.RunBackup(job);
    // A failure here does not stop the caller, so a test that cannot go on without a backup must
    // assert the status itself.
    EXPECT_EQ(run.status, store::RunStatus::kSuccess) << run.error;
    return run;
  }

  // The default max_rto of 0 is for tests without a time goal. Both kinds of notice are switched
  // on, which the first test relies on when it counts events.
  store::Drill Drill(const store::Job& job, const store::Server& sandbox,
                     std::vector<store::DrillAssertion> asserts, int max_rto = 0) {
    store::Drill d;
    d.job_id = job.id;
    d.name = "Drill of " + job.name;
    d.target_server_id = sandbox.id;
    d.assertions = std::move(asserts);
    d.options.max_rto_minutes = max_rto;
    d.notify_failure = true;
    d.notify_success = true;
    EXPECT_TRUE(f.db->CreateDrill(d));
    return d;
  }

  store::DrillRun Wait(int64_t id, std::chrono::seconds limit = 300s) {
    // Polls until the record has left "running" and the runner's task is gone as well. Waiting for
    // the record alone could return while the task is still ending, and a following DrillRunning
    // check would then be unreliable.
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto got = f.db->GetDrillRun(id);
      EXPECT_TRUE(got);
      // A record that cannot be read ends the wait with an empty result, whose id and status then
      // fail the caller's checks.
      if (!got) return {};
      if (got->status != "running" && !f.r->Task(fmt::format("drill:{}", id))) return *got;
      if (std::chrono::steady_clock::now() > end) {
        ADD_FAILURE() << "drill run #" << id << " did not end";
        return *got;
      }
      std::this_thread::sleep_for(50ms);
    }
  }
  // Starts a drill as a manual one and waits for its end. A run_id of 0 names no particular
  // backup. An error from StartDrill counts as a failure, so tests of refused starts call
  // StartDrill directly.
  store::DrillRun DrillNow(const store::Drill& d, int64_t run_id = 0) {
    auto started = f.r->StartDrill(d.id, run_id, "manual", "alice");
    EXPECT_TRUE(started) << (started ? "" : started.error().Message());
    if (!started) return {};
    EXPECT_EQ(started->status, "running");
    return Wait(started->id);
  }
  std::string Log(int64_t id) { return testutil::ReadFile(f.r->DrillLogPath(id)); }
  // An empty name matches the first check of the kind. The pointer leads into dr.checks, so dr
  // must outlive it and must not be a temporary.
  const store::DrillCheck* Find(const store::DrillRun& dr, const std::string& kind,
                                const std::string& name = "") {
    for (const auto& c : dr.checks) {
      if (c.kind == kind && (name.empty() || c.name == name)) return &c;
    }
    return nullptr;
  }
};

TEST_F(DrillIT, DrillsOfDumpRunsPassWithTheirChecksAndDropTheirCopies) {
  const std::string src = TheWorld().db;
  // Both dump tools go through the same steps, so the expected results must not depend on the
  // method.
  for (std::string method : {"mysqldump", "mydumper"}) {
    SCOPED_TRACE(method);
    auto job = Job("Drill " + method, method);
    auto run = Backup(job);
    ASSERT_EQ(run.status, store::RunStatus::kSuccess);
    // The first query ends in a semicolon and the second is padded with blanks, which
    // trimAssertion has to remove. The unnamed one is reported as "Assertion", and its sum passes
    // because any number but zero is true.
    auto drill = Drill(job, second,
                       {{"Enough orders", src, "SELECT COUNT(*) = 400 FROM Orders;"},
                        {"", src, "  SELECT SUM(total) FROM big_orders  "}},
                       30);
    auto dr = DrillNow(drill);
    std::string log = Log(dr.id);
    ASSERT_EQ(dr.status, "passed") << dr.error << "\n" << log;
    EXPECT_EQ(dr.error, "");
    ASSERT_EQ(dr.databases.size(), 1u);
    EXPECT_EQ(dr.databases[0].temp, src + "__drill_" + std::to_string(dr.id));
    // The view is not counted: the two are Orders and items.
    EXPECT_EQ(dr.databases[0].tables, 2);
    EXPECT_EQ(dr.databases[0].rows, 520);
    std::vector<std::string> kinds;
    for (const auto& c : dr.checks) kinds.push_back(c.kind + ":" + c.status);
    // The order matters too: restore and time first, then the copy's tables and rows, then the
    // assertions in the drill's order. These are the six checks of the summary.
    EXPECT_THAT(kinds,
                ::testing::ElementsAre("restore:ok", "rto:ok", "tables:ok", "rows:ok", "sql:ok", "sql:ok"));
    EXPECT_EQ(Find(dr, "tables")->expected, "2");
    EXPECT_EQ(Find(dr, "rows")->actual, "520");
    // The ids 34 to 400 sum to 80200 - 561 = 79639, and three times that is 238917.
    EXPECT_EQ(Find(dr, "sql", "Assertion")->actual, std::to_string(3 * (400 * 401 / 2 - 33 * 34 / 2)));
    EXPECT_GT(dr.restore_ms, 0);
    EXPECT_THAT(dr.summary,
                StartsWith("1 database(s) \xc2\xb7 2 tables \xc2\xb7 520 rows \xc2\xb7 restored in "));
    EXPECT_THAT(dr.summary, HasSubstr("6/6 checks passed"));
    EXPECT_TRUE(dr.leftover.empty());
    EXPECT_EQ(CopiesOn(second, dr.id), "NULL");
    // The working directory of the drill must be gone as well as its databases.
    EXPECT_FALSE(fs::exists(fs::path(f.r->stagingRoot()) / ("work-drill-" + std::to_string(dr.id))));
    EXPECT_THAT(log, HasSubstr("RESTORE DRILL \"Drill of Drill " + method + "\""));
    EXPECT_THAT(log, HasSubstr("DRILL PASSED in "));
    EXPECT_THAT(log, Not(HasSubstr("drill passphrase")));
    EXPECT_THAT(log, Not(HasSubstr(second.password)));
    auto tested = f.db->GetRun(run.id);
    ASSERT_TRUE(tested);
    EXPECT_EQ(tested->drill_status, "passed");
    EXPECT_FALSE(f.r->DrillRunning(drill.id));

    // A failing assertion fails the drill under its own name.
    drill.assertions.push_back({"Huge", src, "SELECT COUNT(*) > 1000 FROM items"});
    // items has 120 rows, so the comparison yields 0 and truthy rejects it. The same backup is
    // drilled again by its id, so the later status must replace "passed" on the run.
    ASSERT_TRUE(f.db->UpdateDrill(drill));
    auto failed = DrillNow(drill, run.id);
    EXPECT_EQ(failed.status, "failed");
    EXPECT_EQ(failed.error, "Huge \xe2\x80\x94 the first column is 0, not true");
    EXPECT_THAT(Log(failed.id), HasSubstr("DRILL FAILED: Huge \xe2\x80\x94 the first column is 0, not true"));
    EXPECT_EQ(CopiesOn(second, failed.id), "NULL");
    EXPECT_EQ(f.db->GetRun(run.id)->drill_status, "failed");
  }
  auto events = f.notes.Events();
  int drills = 0;
  for (const auto& e : events) {
    if (e.kind != "drill") continue;
    ++drills;
    EXPECT_THAT(e.title, ::testing::AnyOf(StartsWith("Restore drill passed: Drill "),
                                          StartsWith("Restore drill FAILED: Drill ")));
  }
  // Two methods with one passing and one failing drill each make four notices; events of other
  // kinds, such as those of backups, are skipped.
  EXPECT_EQ(drills, 4);
}

TEST_F(DrillIT, TheSourceServerAsSandboxStaysUntouchedAndATakenNameIsRefused) {
  const std::string src = TheWorld().db;
  store::Server root = dbconn::testenv::Root(Instance::kPrimary);
  // The checksums are taken before the backup and compared after the drill, to show that the
  // original tables kept their content.
  const std::string before = Sql(root, "CHECKSUM TABLE Orders, items", src);
  auto job = Job("Drill on source", "mysqldump");
  auto run = Backup(job);
  auto drill = Drill(job, primary, {{"Rows", src, "SELECT COUNT(*) FROM items"}});
  // primary is a separate record with another account, yet it must be recognized as the server the
  // job backs up.
  EXPECT_TRUE(f.r->DrillOnSource(job, primary));
  EXPECT_FALSE(f.r->DrillOnSource(job, second));

  // The next drill run's temporary name exists already: nothing is created, nothing dropped.
  auto page = f.db->ListDrillRuns({});
  // The name of a copy contains the id of its drill run, so the next id is worked out as the
  // highest one plus 1, or 1 when there are none. The ASSERT on refused.id confirms the guess.
  int64_t next = 1;
  if (page) {
    for (const auto& r : page->items) next = std::max(next, r.id + 1);
  }
  const std::string taken = src + "__drill_" + std::to_string(next);
  Sql(root, "CREATE DATABASE `" + taken + "`; CREATE TABLE `" + taken + "`.keep (x INT)");
  auto refused = DrillNow(drill);
  ASSERT_EQ(refused.id, next);
  // Without IF EXISTS this statement fails if the drill had dropped the database, so it also
  // proves that the foreign database was left alone.
  Sql(root, "DROP DATABASE `" + taken + "`");
  EXPECT_EQ(refused.status, "failed");
  EXPECT_EQ(refused.error,
            "database " + taken +
                " already exists on the sandbox; a drill never touches databases it did not create "
                "\xe2\x80\x94 drop or rename it, then run the drill again");
  EXPECT_TRUE(refused.checks.empty());
  EXPECT_TRUE(refused.leftover.empty());
  // A drill refused before restoring says nothing about the backup, so the run stays unmarked.
  EXPECT_EQ(f.db->GetRun(run.id)->drill_status, "");

  auto dr = DrillNow(drill);
  std::string log = Log(dr.id);
  ASSERT_EQ(dr.status, "passed") << dr.error << "\n" << log;
  EXPECT_THAT(log,
              HasSubstr("The sandbox is the backup's own source server: the copies get temporary names that "
                        "cannot collide with its databases, and nothing is written to its binary log"));
  EXPECT_EQ(CopiesOn(root, dr.id), "NULL");
  EXPECT_EQ(Sql(root, "CHECKSUM TABLE Orders, items", src), before);
  // Nothing of the drill reached the source's binary log.
  if (Sql(root, "SELECT @@log_bin") == "1") {
    std::string files = Sql(root, "SHOW BINARY LOGS");
    // Takes the last row, which is the newest log, and then its first column. For "bin.1<tab>500"
    // followed by "bin.2<tab>900" the result is "bin.2". A single row has no line break and is
    // taken from position 0.
    std::string last = files.substr(files.rfind('\n') == std::string::npos ? 0 : files.rfind('\n') + 1);
    last = last.substr(0, last.find('\t'));
    std::string events = Sql(root, "SHOW BINLOG EVENTS IN '" + last + "'");
    EXPECT_THAT(events, Not(HasSubstr("__drill_" + std::to_string(dr.id))));
  }
}

TEST_F(DrillIT, NamesFoldOnACaseInsensitiveSandbox) {
  const std::string src = TheWorld().db;
  auto job = Job("Drill lower", "mysqldump");
  auto run = Backup(job);
  // The table was created as Orders and is queried as ORDERS, which this server accepts because it
  // ignores the case of table names.
  auto drill = Drill(job, lower, {{"Orders", src, "SELECT COUNT(*) FROM ORDERS"}});
  drill.options.row_counts = "estimate";  // the engine gives none: every row is counted
  ASSERT_TRUE(f.db->UpdateDrill(drill));
  auto dr = DrillNow(drill);
  std::string log = Log(dr.id);
  ASSERT_EQ(dr.status, "passed") << dr.error << "\n" << log;
  EXPECT_EQ(Find(dr, "tables")->status, "ok");
  // The plain name, without "(estimated)", shows that the check fell back to exact counts.
  EXPECT_EQ(Find(dr, "rows")->name, "Row counts");
  EXPECT_EQ(dr.databases[0].rows, 520);
  EXPECT_THAT(
      log,
      HasSubstr(": no row estimates (row estimates are not available for this server): counting every row"));
  EXPECT_EQ(CopiesOn(lower, dr.id), "NULL");
}

TEST_F(DrillIT, AssertionsAreConfinedToTheDrillsCopies) {
  const std::string src = TheWorld().db;
  auto job = Job("Drill asserts", "mysqldump");
  auto run = Backup(job);
  // Short enough to stop SLEEP(20) early; the other queries have to finish within it.
  f.r->assert_limit = 1500ms;
  // message is only a part of the expected text, as the full one may go on with a limit or a hint.
  // The cases cover refusals by text, by time and by the server: "syntax" starts with SELECT and
  // passes the common rules, so the server itself rejects it.
  struct Case {
    std::string name, sql, message;
  } cases[] = {
      {"write", "SELECT 1 INTO/**/OUTFILE '/tmp/brv-drill-out'",
       "an assertion cannot write files or variables"},
      {"file", "SELECT LOAD_FILE('/etc/hostname') IS NOT NULL", "an assertion cannot call LOAD_FILE"},
      {"hidden", "SELECT /*!50000 LOAD_FILE*/('/etc/hostname') IS NULL",
       "an assertion cannot call LOAD_FILE"},
      {"sleep", "SELECT SLEEP(20) = 0", "the assertion ran longer than its limit"},
      {"system", "SELECT COUNT(*) FROM mysql.user", "the assertion names database mysql"},
      {"original", "SELECT COUNT(*) FROM `" + src + "`.Orders", "the assertion names database " + src},
      {"split", "SELECT COUNT(*) FROM " + src + " /* x */ . items", "the assertion names database " + src},
      {"syntax", "SELECT FROM WHERE", "You have an error in your SQL syntax"},
      {"delete", "DELETE FROM Orders", "an assertion must be one SELECT (or WITH \xe2\x80\xa6 SELECT) query"},
  };
  std::vector<store::DrillAssertion> asserts;
  for (const auto& c : cases) asserts.push_back({c.name, src, c.sql});
  // Besides the text checks, the server confines the query: it runs as the copy's own reader.
  asserts.push_back({"reader", src, "SELECT CURRENT_USER() LIKE 'brv\\_drill\\_%'"});
  // The sandbox is the source server on purpose: the original database exists there, so naming it
  // would really work if the text checks let it through.
  auto drill = Drill(job, primary, asserts);
  auto dr = DrillNow(drill);
  EXPECT_EQ(dr.status, "failed");
  ASSERT_NE(Find(dr, "sql", "reader"), nullptr);
  EXPECT_EQ(Find(dr, "sql", "reader")->status, "ok") << Find(dr, "sql", "reader")->message;
  // The reader account of the copy has to be removed together with it.
  EXPECT_EQ(Sql(dbconn::testenv::Root(Instance::kPrimary),
                "SELECT COUNT(*) FROM mysql.user WHERE User LIKE 'brv\\_drill\\_%' AND User = '" +
                    mysql::DrillReaderName(dr.databases.at(0).temp) + "'"),
            "0");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case must have its own failed check, which also shows that one failure does not keep
    // later assertions from being reported.
    auto* got = Find(dr, "sql", c.name);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->status, "failed");
    EXPECT_THAT(got->message, HasSubstr(c.message));
  }
  EXPECT_FALSE(fs::exists("/tmp/brv-drill-out"));
  // The refused DELETE must not have reached the original table, which still has its 400 rows.
  EXPECT_EQ(Sql(dbconn::testenv::Root(Instance::kPrimary), "SELECT COUNT(*) FROM Orders", src), "400");
  EXPECT_EQ(CopiesOn(primary, dr.id), "NULL");
}

TEST_F(DrillIT, RefusalsAndBadInputLeaveTheSandboxClean) {
  auto job = Job("Drill refusals", "mysqldump");
  auto drill = Drill(job, second, {});
  // No backup yet.
  auto none = f.r->StartDrill(drill.id, 0, "manual", "alice");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "the job has no successful backup yet");
  auto run = Backup(job);

  // Another job's backup.
  auto other = Job("Drill refusals too", "mysqldump");
  // The second job has no backup of its own; passing the first job's run must be refused for its
  // owner.
  auto other_drill = Drill(other, second, {});
  auto foreign = f.r->StartDrill(other_drill.id, run.id, "manual", "alice");
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().Message(), "this backup belongs to another job");

  // Databases the backup does not hold.
  drill.databases = {"nope", Lower(TheWorld().db) == TheWorld().db ? "NOPE" : Lower(TheWorld().db)};
  ASSERT_TRUE(f.db->UpdateDrill(drill));
  auto nodb = f.r->StartDrill(drill.id, 0, "manual", "alice");
  ASSERT_FALSE(nodb);
  EXPECT_EQ(nodb.error().Message(), "none of the drill's databases is in this backup");
  // An empty list lifts the restriction; the drill is used again below with the damaged backup.
  drill.databases.clear();
  ASSERT_TRUE(f.db->UpdateDrill(drill));

  // An unreachable sandbox.
  store::Server gone = second;
  gone.id = 0;
  gone.name = "gone";
  gone.port = 1;
  ASSERT_TRUE(f.db->CreateServer(gone));
  // The start itself is accepted here and the failure appears in the finished record, unlike the
  // refusals above, which StartDrill returns at once.
  auto unreachable = DrillNow(Drill(job, gone, {}));
  EXPECT_EQ(unreachable.status, "failed");
  EXPECT_THAT(unreachable.error, StartsWith("could not connect to the sandbox with its restore account: "));
  EXPECT_TRUE(unreachable.checks.empty());

  // A damaged backup: the restore fails and what it created is dropped.
  auto damaged_run = Backup(job);
  bool damaged = false;
  for (const auto& p : fs::recursive_directory_iterator(local.config.at("path"))) {
    if (p.is_regular_file() && p.path().string().find(damaged_run.dir_name) != std::string::npos &&
        p.path().filename().string().find(".sql") != std::string::npos) {
      // Opening for reading and writing keeps the file's size and the rest of its content; output
      // alone would truncate it. Eight bytes in the middle are overwritten, so the file begins
      // normally and the fault shows up during the restore.
      std::fstream io(p.path(), std::ios::in | std::ios::out | std::ios::binary);
      io.seekp(static_cast<std::streamoff>(p.file_size() / 2));
      io.write("garbage!", 8);
      damaged = true;
    }
  }
  // Guards against a changed file layout: with no file touched the restore would succeed and the
  // test would prove nothing.
  ASSERT_TRUE(damaged);
  auto broken = DrillNow(drill, damaged_run.id);
  EXPECT_EQ(broken.status, "failed");
  auto* restore = Find(broken, "restore");
  ASSERT_NE(restore, nullptr);
  EXPECT_EQ(restore->status, "failed");
  EXPECT_FALSE(restore->message.empty());
  EXPECT_EQ(CopiesOn(second, broken.id), "NULL");
  EXPECT_TRUE(broken.leftover.empty());
}

TEST_F(DrillIT, ASecondStartWhileRunningIsRefusedAndACancelledDrillCleansUp) {
  auto job = Job("Drill twice", "mysqldump");
  auto run = Backup(job);
  // Longer than the 30 seconds of the query, so the limit cannot end it and the cancellation has
  // to.
  f.r->assert_limit = 60s;
  auto drill = Drill(job, second, {{"Slow", TheWorld().db, "SELECT SLEEP(30) = 0"}});
  auto started = f.r->StartDrill(drill.id, 0, "manual", "alice");
  ASSERT_TRUE(started) << started.error().Message();
  EXPECT_TRUE(f.r->DrillRunning(drill.id));
  auto again = f.r->StartDrill(drill.id, 0, "manual", "alice");
  ASSERT_FALSE(again);
  EXPECT_TRUE(base::Is(again.error(), ErrDrillRunning()));
  auto key = "drill:" + std::to_string(started->id);
  auto end = std::chrono::steady_clock::now() + 120s;
  // Cancelling only once the phase is "check" makes sure the copies exist, so that there is
  // something to clean up.
  while (std::chrono::steady_clock::now() < end) {
    auto t = f.r->Task(key);
    if (t && t->phase == "check") break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(f.r->Cancel(key));
  auto dr = Wait(started->id, 60s);
  EXPECT_EQ(dr.status, "canceled");
  EXPECT_EQ(dr.error, "Canceled");
  EXPECT_THAT(Log(dr.id), HasSubstr("DRILL CANCELED"));
  EXPECT_EQ(CopiesOn(second, dr.id), "NULL");
  // A cancelled drill leaves no verdict on the backup.
  EXPECT_EQ(f.db->GetRun(run.id)->drill_status, "");
  EXPECT_FALSE(f.r->DrillRunning(drill.id));
}

TEST_F(DrillIT, AKilledDrillIsFailedAndItsCopiesDroppedAtTheNextStart) {
  auto job = Job("Drill crash", "mysqldump");
  auto run = Backup(job);
  auto drill = Drill(job, second, {{"Slow", TheWorld().db, "SELECT SLEEP(60) = 0"}});
  testutil::TempDir ops;
  auto ctx = base::WithCancel(base::Background());
  // The helper is a separate process working on the same database file and data directory, so this
  // test can later read and recover what it left. It is told to report when it reaches the point
  // "drill-check".
  execx::Cmd helper(ctx, BRV_CRASH_HELPER,
                    {(f.dir.path() / "brevane.db").string(), f.r->data_dir, ops.str(),
                     std::to_string(drill.id), "drill-check"});
  storage::testing::OutputWatch out;
  helper.SetStdout(&out);
  helper.SetStderr(&out);
  helper.SetWaitDelay(2s);
  ASSERT_TRUE(helper.Start());
  // The kill must wait for this line; an earlier one could come before the copies are made.
  // SIGKILL cannot be caught, so the helper has no chance to clean up.
  auto reached = out.WaitFor("POINT ", 180s);
  ASSERT_TRUE(reached) << out.Text();
  ::kill(helper.Pid(), SIGKILL);
  (void)helper.Wait();

  auto page = f.db->ListDrillRuns({});
  ASSERT_TRUE(page);
  ASSERT_EQ(page->items.size(), 1u);
  const int64_t id = page->items[0].id;
  // The copies must already be on record at the moment of the kill, since the next start finds
  // what to drop from there.
  ASSERT_FALSE(page->items[0].leftover.empty());
  EXPECT_NE(CopiesOn(second, id), "NULL");

  f.r->RecoverInterrupted();
  store::DrillRun dr;
  // Waits up to 30 seconds, 300 rounds of 100 ms. If the list is still not empty, the loop simply
  // ends and the expectations below fail.
  for (int i = 0; i < 300; ++i) {  // the drop runs in the background
    dr = *f.db->GetDrillRun(id);
    if (dr.leftover.empty()) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(dr.status, "failed");
  EXPECT_EQ(dr.error, "Interrupted by an application restart");
  EXPECT_TRUE(dr.leftover.empty());
  EXPECT_EQ(CopiesOn(second, id), "NULL");
  std::string log;
  // The log is awaited separately, as an empty leftover list does not show that the closing line
  // has been written yet.
  for (int i = 0; i < 50; ++i) {
    log = Log(id);
    if (log.find("Temporary databases dropped") != std::string::npos) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_THAT(log, HasSubstr("Dropping the temporary databases left by the interrupted drill"));
  EXPECT_THAT(log, HasSubstr("Temporary databases dropped"));
  (void)run;
}

// The scheduler's view of the runner, as the server wires it.
class SchedulerView final : public scheduler::Runner {
 public:
  // Holds a reference only, so the runner must outlive the view.
  explicit SchedulerView(runner::Runner& r) : r_(r) {}
  base::Status StartBackup(int64_t, store::RunType, store::RunTrigger, const std::string&) override {
    return base::Fail(base::ErrorKind::kInvalid, "no backups in this test");
  }
  base::Status StartDrill(int64_t drill_id, int64_t run_id, store::RunTrigger trigger,
                          const std::string& by) override {
    // The trigger is handed on as text and the started drill run is dropped, because the
    // scheduler's interface returns just a status. Errors pass through unchanged, which lets
    // IsDrillRunningError recognize them.
    auto dr = r_.StartDrill(drill_id, run_id, std::string(store::ToString(trigger)), by);
    if (!dr) return base::Fail(dr.error());
    return base::Ok();
  }
  void Housekeeping() override {}
  bool IsJobRunningError(const base::Error& e) const override { return base::Is(e, ErrJobRunning()); }
  bool IsDrillRunningError(const base::Error& e) const override { return base::Is(e, ErrDrillRunning()); }

 private:
  runner::Runner& r_;
};

TEST_F(DrillIT, AScheduledDrillFiresFromTheScheduler) {
  auto job = Job("Drill scheduled", "mysqldump");
  auto run = Backup(job);
  auto drill = Drill(job, second, {});
  // Daily at 05:00. The time zone is set to UTC before Reload so that the expected due time does
  // not depend on the machine.
  drill.schedule = "0 5 * * *";
  drill.enabled = true;
  ASSERT_TRUE(f.db->UpdateDrill(drill));
  f.SetSettings([](store::Settings& s) { s.timezone = "UTC"; });
  // Thirty seconds before the drill is due; advancing by one minute takes the clock to 05:00:30,
  // past the due time.
  base::FakeClock clock(*base::ParseRFC3339("2026-12-17T04:59:30Z"));
  SchedulerView view(*f.r);
  scheduler::Options opts;
  opts.clock = &clock;
  auto sched = scheduler::Scheduler::New(*f.db, view, opts);
  sched->Reload();
  EXPECT_EQ(base::FormatRFC3339(sched->NextDrill(drill.id), base::Zone::UTC()), "2026-12-17T05:00:00Z");
  ASSERT_TRUE(clock.WaitForSleepers(1));  // the engine sleeps until the entry is due
  clock.Advance(1min);
  std::optional<store::DrillRun> dr;
  // Only the scheduler runs on the fake clock. The drill starts in real time on another thread, so
  // its record is polled for at least 30 seconds.
  for (int i = 0; i < 600 && !dr; ++i) {
    auto page = f.db->ListDrillRuns({});
    if (page && !page->items.empty()) dr = page->items[0];
    if (!dr) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(dr) << "the drill did not fire";
  auto done = Wait(dr->id);
  EXPECT_EQ(done.status, "passed") << done.error;
  EXPECT_EQ(done.trigger, "schedule");
  EXPECT_EQ(done.triggered_by, "scheduler");
  // The drill has to pick the job's only backup.
  EXPECT_EQ(done.run_id, run.id);
  sched->Stop();
}

}  // namespace
}  // namespace brevane::runner
