// Base backups of the harness's primary cluster and their physical restores: recovered by a real
// temporary server run as the cluster's OS user, started again with pg_ctl, left ready to recover,
// and put in place of a cluster through stand-ins of systemctl.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "internal/base/io.h"
#include "internal/engine/testing.h"
#include "internal/engine/tools.h"
#include "internal/execx/execx.h"
#include "internal/pgsql/basebackup.h"
#include "internal/pgsql/conn.h"
#include "internal/pgsql/driver.h"
#include "internal/pgsql/physical.h"
#include "internal/pgsql/restored_test.h"
#include "internal/pgsql/testenv_test.h"
#include "internal/pgsql/wal.h"
#include "internal/tasklog/tasklog.h"
#include "tests/system_stubs.h"
#include "tests/testutil.h"

namespace brevane::pgsql {
namespace {

namespace fs = std::filesystem;

// Base backups copy the whole primary: tests that put a tablespace or a link into it take this
// turn alone, every other base backup shares it.
constexpr const char* kLayoutTurn = "pg-cluster-layout";

// Compression is the only option set. The tests depend on that: they feed a stored archive
// straight to "zstd -dc" and expect a tar stream out of it.
pipeline::ChainOptions ZstdChain() {
  pipeline::ChainOptions o;
  o.compression = "zstd";
  return o;
}

// The 300 seconds start anew with every call, so a connection and the query on it have separate
// budgets. A context kept in an Env, as SetUp does, has to cover the whole test instead.
base::ContextPtr Ctx() { return base::WithTimeout(base::Background(), std::chrono::seconds(300)); }

// Failures come back as text in angle brackets instead of failing the test here, so the caller's
// comparison fails and prints the reason. Only the first column of the first row is read, over a
// connection opened for this one query.
std::string Scalar(const store::Server& s, const std::string& db, const std::string& q) {
  auto c = Connect(Ctx(), s, db);
  if (!c) return "<error: " + c.error().Message() + ">";
  auto r = (*c)->Query(Ctx(), q);
  if (!r) return "<error: " + r.error().Message() + ">";
  if (r->rows.empty()) return "<none>";
  return r->rows[0][0].value_or("<null>");
}

// ASSERT_TRUE returns from this helper only. The caller goes on after a failed statement, although
// the test is already marked as failed.
void Exec(const store::Server& s, const std::string& db, const std::string& q) {
  auto c = Connect(Ctx(), s, db);
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  auto st = (*c)->Exec(Ctx(), q);
  ASSERT_TRUE(st.has_value()) << q << ": " << st.error().Message();
}

// A shell command's output; the test fails when it fails.
std::string Sh(const std::string& command) {
  // The shell parses the command, so callers put paths in single quotes. In a pipeline the exit
  // status is that of the last program: for "zstd ... | tar ..." it is tar's failure that is
  // noticed here. The output is returned even after a failure.
  execx::Cmd cmd(Ctx(), "/bin/sh", {"-c", command});
  base::StringWriter out, err;
  cmd.SetStdout(&out);
  cmd.SetStderr(&err);
  auto st = cmd.Run();
  EXPECT_TRUE(st.has_value()) << command << ": " << err.str;
  return out.str;
}

// The harness's primary and one base backup of it, made once for the suite.
class PgPhysical : public ::testing::Test {
 protected:
  // There are two ways to end early, and SetUp tells them apart. Without a harness suite_ stays
  // null and the tests are skipped. Once the Suite exists, a return before the last line leaves ok
  // false and the tests fail; error has text only when the backup itself failed.
  static void SetUpTestSuite() {
    testenv::Harness h = testenv::Load();
    if (!h.ok) return;
    suite_ = new Suite();
    Suite& s = *suite_;
    s.root = h.root;
    s.backup = h.backup;
    // The process id keeps test processes that share the primary on one machine from dropping each
    // other's database.
    s.db = "brv_phys_" + std::to_string(::getpid());
    auto admin = AdminConn(Ctx(), s.root);
    if (!admin) return;
    (void)(*admin)->Exec(Ctx(), "DROP DATABASE IF EXISTS " + QuoteIdent(s.db) + " WITH (FORCE)");
    if (!(*admin)->Exec(Ctx(), "CREATE DATABASE " + QuoteIdent(s.db))) return;
    Exec(s.root, s.db, "CREATE TABLE marks (id int PRIMARY KEY, note text)");
    // These are ids 1 to 250, committed before the backup starts, so a complete restore must count
    // exactly 250 in marks.
    Exec(s.root, s.db, "INSERT INTO marks SELECT g, 'row ' || g FROM generate_series(1, 250) g");
    s.sink_dir = s.dir.path() / "sink";
    fs::create_directories(s.sink_dir);
    s.sink = std::make_unique<engine::DirSink>(s.sink_dir.string(), ZstdChain());
    s.log_path = (s.dir.path() / "backup.log").string();
    auto log = tasklog::Logger::Open(s.log_path);
    if (!log) return;
    // The passwords are registered before the logger is handed to the backup, because a later test
    // searches this log for the backup user's password.
    log.value()->Redact(s.backup.password, s.root.password);
    // The tools belong to the suite, not to this function, because each test's Env borrows the
    // same pointer.
    s.tools = engine::NewTools(nullptr);
    engine::Env env;
    env.ctx = Ctx();
    env.log = log->get();
    env.tools = s.tools.get();
    env.tmp_dir = (s.dir.path() / "tmp").string();
    fs::create_directories(env.tmp_dir);
    Driver d;
    engine::BackupSpec spec;
    spec.server = s.backup;
    auto info = d.Inspect(Ctx(), s.backup, true);
    if (!info) return;
    spec.info = *info;
    spec.server_version = info->version;
    spec.job.method = "pg_basebackup";
    // pg_basebackup copies the whole cluster whatever is listed here. The list is cut to the
    // test's own database so that the result names exactly one, which the first test checks.
    for (const auto& x : info->databases)
      if (x.name == s.db) spec.databases.push_back(x);
    // Both turns last until this function returns and so cover the whole backup. Sharing is enough
    // here, because the backup only reads the primary's layout.
    testutil::HarnessTurn turn(kLayoutTurn, testutil::HarnessTurn::Mode::kShared);
    // pg_basebackup streams through a temporary slot.
    testutil::HarnessTurn wal_turn(testenv::kWALTurn, testutil::HarnessTurn::Mode::kShared);
    auto r = d.Backup(env, spec, *s.sink);
    if (!r) {
      s.error = r.error().Message();
      return;
    }
    // The metadata of this result is what Spec later presents as the stored backup's record. ok is
    // set last, so a true value means that everything above succeeded.
    s.result = std::move(*r);
    s.ok = true;
  }
  // This also runs when the tests were skipped, hence the null check. The database goes before the
  // Suite, which holds the login used to drop it; FORCE ends sessions that are still open on it.
  static void TearDownTestSuite() {
    if (suite_ == nullptr) return;
    if (auto admin = AdminConn(Ctx(), suite_->root))
      (void)(*admin)->Exec(Ctx(), "DROP DATABASE IF EXISTS " + QuoteIdent(suite_->db) + " WITH (FORCE)");
    delete suite_;
    // Without the reset, a repeated run that finds no harness would return early from
    // SetUpTestSuite and leave SetUp with a dangling pointer.
    suite_ = nullptr;
  }

  // The skip must come before the assertion, which reads through suite_. Each test then gets its
  // own folder and log, so searches of the log see only what that test did.
  void SetUp() override {
    if (suite_ == nullptr)
      GTEST_SKIP() << "the PostgreSQL harness is not running (tests/harness/postgres.sh)";
    ASSERT_TRUE(suite_->ok) << suite_->error << "\n" << testutil::ReadFile(suite_->log_path);
    // The recovery server runs as the cluster's OS user, which must reach the folders.
    ::chmod(work_.str().c_str(), 0755);
    log_ = tasklog::Logger::Open((work_ / "task.log").string()).value();
    log_->Redact(suite_->backup.password, suite_->root.password);
    env_.ctx = Ctx();
    env_.log = log_.get();
    env_.tools = suite_->tools.get();
    env_.tmp_dir = (work_ / "tmp").string();
    fs::create_directories(env_.tmp_dir);
  }
  // The file is read again on each call, so a test can poll it while a restore is still writing to
  // it.
  std::string Log() { return testutil::ReadFile(work_ / "task.log"); }

  // The metadata is copied entry by entry into a new record, so a test may change a value such as
  // pg_major without affecting the others. dir stays empty when the target comes from spec.apply.
  engine::PhysicalSpec Spec(const std::string& dir) {
    engine::PhysicalSpec spec;
    spec.run.method = "pg_basebackup";
    spec.run.dir_name = "20261217-101500-full";
    for (const auto& [k, v] : suite_->result.meta) spec.run.meta[k] = v;
    spec.dir = dir;
    return spec;
  }
  // Each call opens a new source over the suite's one stored backup, so a test can restore it
  // several times.
  base::Status Restore(const engine::PhysicalSpec& spec) {
    engine::DirSource src(suite_->sink_dir.string(), suite_->sink->Files(), "", "local", log_.get());
    return Driver().RestorePhysical(env_, src, spec);
  }

  // Starts PostgreSQL on a restored folder as the cluster's OS user and counts the marked rows.
  std::string CountOnRestored(const std::string& folder) {
    // The count alone would not show that recovery ended, since a hot standby answers queries too;
    // pg_is_in_recovery must be false as well. The cast to text gives "false", where a plain
    // boolean would arrive as "f".
    testenv::RestoredServer started(folder, suite_->root);
    std::string n = Scalar(started.Server(), suite_->db, "SELECT count(*) FROM marks");
    EXPECT_EQ(Scalar(started.Server(), "postgres", "SELECT pg_is_in_recovery()::text"), "false")
        << started.Log();
    return n;
  }

  // dir is declared first and therefore destroyed last, after the sink and the tools that may
  // still use files in it.
  struct Suite {
    testutil::TempDir dir;
    store::Server root, backup;
    std::string db;
    fs::path sink_dir;
    std::unique_ptr<engine::DirSink> sink;
    std::unique_ptr<engine::Tools> tools;
    std::string log_path;
    engine::Result result;
    bool ok = false;
    std::string error;
  };
  static Suite* suite_;
  // Members are destroyed in reverse order: env_, which only borrows the logger, goes first, then
  // log_, and the folder that holds the log file last.
  testutil::TempDir work_;
  std::unique_ptr<tasklog::Logger> log_;
  engine::Env env_;
};
PgPhysical::Suite* PgPhysical::suite_ = nullptr;

TEST_F(PgPhysical, BaseBackupRecordsItsWALRangeAndStoresAPlainTar) {
  const auto& meta = suite_->result.meta;
  const std::string blog = testutil::ReadFile(suite_->log_path);
  EXPECT_EQ(meta.at("pg_major"), 15);
  EXPECT_EQ(meta.at("wal_segment_size"), 16 << 20);
  EXPECT_EQ(meta.at("timeline"), 1);
  EXPECT_TRUE(meta.at("tool").get<std::string>().starts_with("pg_basebackup (PostgreSQL) 15"));
  EXPECT_GT(meta.at("consistent_at").get<int64_t>(), 1700000000);
  EXPECT_EQ(meta.at("system_id").get<std::string>(),
            Scalar(suite_->root, "postgres", "SELECT system_identifier::text FROM pg_control_system()"));
  // Positions are hexadecimal numbers of varying length, so they are parsed before comparing. As
  // text "0/9000000" sorts after "0/10000000", although it is the earlier position.
  auto start = ParseLSN(meta.at("start_lsn").get<std::string>());
  auto end = ParseLSN(meta.at("end_lsn").get<std::string>());
  ASSERT_TRUE(start.has_value() && end.has_value());
  EXPECT_LE(*start, *end);
  ASSERT_EQ(suite_->result.databases.size(), 1u);
  EXPECT_EQ(suite_->result.databases[0].name, suite_->db);

  // The map is keyed by the logical name, such as "base.tar". The name on disk is a separate field
  // and is the one used to build the path below.
  std::map<std::string, store::BackupFile> files = engine::FilesByKey(suite_->sink->Files());
  ASSERT_TRUE(files.contains("base.tar"));
  ASSERT_TRUE(files.contains("backup_manifest"));
  EXPECT_EQ(files.at("base.tar").kind, "pgbase");
  EXPECT_EQ(files.at("backup_manifest").kind, "manifest");
  // The stored archive is an ordinary tar once decompressed, and its label starts where the
  // metadata says.
  const std::string stored = (suite_->sink_dir / files.at("base.tar").name).string();
  const std::string list = Sh("zstd -dc '" + stored + "' | tar -tf -");
  for (const char* want : {"PG_VERSION", "backup_label", "global/pg_control", "pg_wal/"})
    EXPECT_NE(list.find(want), std::string::npos) << want;
  const std::string label = Sh("zstd -dc '" + stored + "' | tar -xOf - backup_label");
  // The space after the position makes the match exact: without it, 0/2000028 would also be found
  // in a label that starts at 0/20000281.
  EXPECT_NE(label.find("START WAL LOCATION: " + meta.at("start_lsn").get<std::string>() + " "),
            std::string::npos)
      << label;
  EXPECT_NE(label.find("LABEL: brevane 20"), std::string::npos) << label;

  std::smatch m;
  // The slot's name is generated, so it is captured from the log and then looked up on the
  // primary, where no such slot may be left.
  ASSERT_TRUE(std::regex_search(blog, m, std::regex("Temporary replication slot (brevane_base_\\d+) keeps")))
      << blog;
  EXPECT_EQ(Scalar(suite_->root, "postgres",
                   "SELECT count(*) FROM pg_replication_slots WHERE slot_name = '" + m[1].str() + "'"),
            "0")
      << "the temporary slot ends with the backup's connection";
  EXPECT_NE(blog.find("Backup of PostgreSQL 15 (system " + meta.at("system_id").get<std::string>() +
                      "): WAL " + meta.at("start_lsn").get<std::string>() + " \xe2\x86\x92 " +
                      meta.at("end_lsn").get<std::string>() + " on timeline 1"),
            std::string::npos)
      << blog;
  EXPECT_EQ(blog.find(suite_->backup.password), std::string::npos);
}

TEST_F(PgPhysical, RestoreRecoversAsTheClusterUserAndTheFolderStarts) {
  const std::string folder = (work_ / "restored").string();
  auto st = Restore(Spec(folder));
  ASSERT_TRUE(st.has_value()) << st.error().Message() << "\n" << Log();
  const std::string log = Log();
  EXPECT_NE(log.find("Data directory: " + folder + " (PostgreSQL 15, backup 20261217-101500-full)"),
            std::string::npos);
  EXPECT_NE(log.find("Recovering with a temporary PostgreSQL 15 on 127.0.0.1:"), std::string::npos) << log;
  EXPECT_NE(log.find("[postgres] "), std::string::npos);
  EXPECT_NE(log.find("The data directory is ready at " + folder + ": start PostgreSQL 15 on it"),
            std::string::npos);
  // This check has to come before CountOnRestored: a server started on the folder writes
  // postmaster.opts again. An absent backup_label shows that the recovery really ran, because the
  // server moves it away once it has used it.
  for (const char* gone :
       {"brevane-recovery.conf", "brevane-recovery-hba.conf", "brevane-recovery-ident.conf",
        "postmaster.opts", "brevane_wal", "recovery.signal", "backup_label"})
    EXPECT_FALSE(fs::exists(fs::path(folder) / gone)) << gone;
  struct stat s;
  ASSERT_EQ(::stat(folder.c_str(), &s), 0);
  // The mask drops the file type bits. PostgreSQL refuses to start on a data directory that is
  // open to other users, so the mode matters beyond privacy.
  EXPECT_EQ(s.st_mode & 0777, 0700u);
  // Only root switches to another user. In a run without root the server and the folder belong to
  // the test's own user, and there is nothing to compare.
  if (::geteuid() == 0) {
    struct passwd* pw = ::getpwnam("postgres");
    ASSERT_NE(pw, nullptr);
    EXPECT_EQ(s.st_uid, pw->pw_uid) << "the folder belongs to the cluster's OS user";
    EXPECT_NE(log.find(" as postgres: $ "), std::string::npos);
  }
  EXPECT_EQ(CountOnRestored(folder), "250");

  // A server that ends before it is ready fails the run with its last lines, and the recovery
  // files are gone all the same.
  auto server = suite_->tools->PGExact("postgres", 15);
  auto ctl = suite_->tools->PGExact("pg_ctl", 15);
  ASSERT_TRUE(server && ctl);
  // The folder has already been recovered, so only the malformed setting can stop this server.
  // PostgreSQL rejects it while starting, and the expected message must carry both the exit status
  // and the server's own line.
  auto bad =
      RunRecovery(env_, folder, *server, *ctl, {{"recovery_target_lsn", "not-a-position"}}, RecoveryUser(""));
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Message().starts_with("the recovery server stopped (exit status 1): "))
      << bad.error().Message();
  EXPECT_NE(bad.error().Message().find("recovery_target_lsn"), std::string::npos) << bad.error().Message();
  EXPECT_FALSE(fs::exists(fs::path(folder) / "brevane-recovery.conf"));

  // Cancelled while the server waits for WAL: it is stopped at once and the run ends with the
  // cancellation, its files removed.
  testutil::WriteFile(fs::path(folder) / "recovery.signal", "");
  // As root this process has just created the signal file as its own, but the server runs as
  // postgres and has to be able to handle it. The colon after the user also sets the group to that
  // user's login group.
  if (!RecoveryUser("").empty()) Sh("chown " + RecoveryUser("") + ": '" + folder + "/recovery.signal'");
  // This context has no deadline, so the kCanceled expected below can only come from the explicit
  // Cancel. It goes into a copy of env_, whose own context stays as it was.
  auto cctx = base::WithCancel(base::Background());
  engine::Env cenv = env_;
  cenv.ctx = cctx;
  // RunRecovery blocks the test's thread, so the cancellation has to come from another one. The
  // wait has a time limit and its result is not used: Cancel is reached either way and the join
  // below ends.
  std::thread cancel([&] {
    testutil::WaitFor([&] { return Log().find("starting archive recovery") != std::string::npos; },
                      std::chrono::seconds(20));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    cctx->Cancel();
  });
  const auto t0 = std::chrono::steady_clock::now();
  // The restore command sleeps, which keeps the server busy in recovery. The default stall limit
  // is 15 minutes, so a return within the 90 seconds checked below is not the stall detection at
  // work.
  auto cut = RunRecovery(cenv, folder, *server, *ctl, {{"restore_command", "sleep 60"}}, RecoveryUser(""));
  // The join comes before the first assertion: a failed ASSERT returns from the test, and
  // destroying a thread that is still joinable would end the whole process.
  cancel.join();
  ASSERT_FALSE(cut.has_value()) << Log();
  EXPECT_TRUE(base::Is(cut.error(), base::ErrorKind::kCanceled)) << cut.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(90));
  EXPECT_FALSE(fs::exists(fs::path(folder) / "brevane-recovery.conf"));
  // The server is stopped through pg_ctl, not killed under its children: it takes its startup
  // process and the restore command (which works in the folder) with it, and its lock file too.
  EXPECT_FALSE(fs::exists(fs::path(folder) / "postmaster.pid"));
  std::vector<std::string> left;
  std::error_code ec;
  // A PostgreSQL server works inside its data directory and its children inherit that, so a
  // leftover process shows by its working directory. Processes may vanish during the scan; the
  // error codes turn an unreadable link into an empty path, which is passed over.
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    std::error_code lec;
    const std::string cwd = fs::read_symlink(e.path() / "cwd", lec).string();
    const std::string stat = testutil::ReadProcFile(e.path() / "stat");
    // The program name stands in parentheses and may itself contain one, so the last one is
    // searched for. In "4242 (sh) S 1" it is at index 8 and the state at index 10. State Z is a
    // process that has ended and only waits to be collected, so it does not count as left running.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z') continue;
    if (!cwd.empty() && cwd.starts_with(folder)) left.push_back(stat.substr(0, close + 1));
  }
  EXPECT_TRUE(left.empty()) << ::testing::PrintToString(left);
}

TEST_F(PgPhysical, AFolderTheClusterUserCannotReachIsRefusedBeforeRecovery) {
  if (RecoveryUser("").empty()) GTEST_SKIP() << "runs as the cluster's user only as root";
  // The closed folder must exist beforehand: MkdirFor opens up the parents it creates itself, so a
  // missing one would be reachable and the restore would not be refused.
  const fs::path closed = work_ / "closed";
  fs::create_directories(closed);
  ::chmod(closed.c_str(), 0700);
  const std::string folder = (closed / "restored").string();
  auto st = Restore(Spec(folder));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(),
            "the OS user postgres cannot reach " + folder +
                ": let it pass through the folders above it (chmod o+x) or restore into "
                "another folder");
}

TEST_F(PgPhysical, RefusalsBeforeAnythingIsWritten) {
  auto dump = Spec((work_ / "a").string());
  dump.run.method = "pg_dump";
  auto st = Restore(dump);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "this backup (pg_dump) is not a physical PostgreSQL backup");

  testutil::WriteFile(work_ / "full" / "x", "1");
  st = Restore(Spec((work_ / "full").string()));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "target directory " + (work_ / "full").string() + " is not empty");

  // The folder still holds the stored archive, but the source is given an empty file list. The
  // error shows that the backup's content is taken from the list, not from what lies in the
  // folder.
  engine::DirSource none(suite_->sink_dir.string(), {}, "");
  st = Driver().RestorePhysical(env_, none, Spec((work_ / "b").string()));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "the backup has no base.tar");
}

TEST_F(PgPhysical, WithoutTheServerProgramsTheFolderIsLeftReadyToRecover) {
  auto spec = Spec((work_ / "ready").string());
  // Only the record is changed; the archive is still one of version 15. That does no harm, because
  // no server is started on the folder in this test.
  spec.run.meta["pg_major"] = 14;           // no PostgreSQL 14 server here
  fs::create_directories(work_ / "ready");  // an empty folder is used
  auto st = Restore(spec);
  ASSERT_TRUE(st.has_value()) << st.error().Message() << "\n" << Log();
  const std::string log = Log();
  EXPECT_NE(log.find("The PostgreSQL 14 server is not installed on this machine ("), std::string::npos)
      << log;
  EXPECT_NE(
      log.find("and start the server on it, e.g. pg_ctl -D <dir> start \xe2\x80\x94 it replays the WAL of "
               "the backup and is then ready."),
      std::string::npos);
  // The label must survive here, unlike after a recovery: it tells the server started later where
  // to begin replaying. No signal file is needed, as the WAL to replay is the backup's own and
  // none was fetched into brevane_wal.
  EXPECT_TRUE(fs::exists(work_ / "ready" / "backup_label"));
  EXPECT_FALSE(fs::exists(work_ / "ready" / "recovery.signal"));
  EXPECT_FALSE(fs::exists(work_ / "ready" / "brevane_wal"));

  // Put in place, the missing programs are an error before any folder is made.
  spec.apply =
      engine::ApplySpec{.datadir = (work_ / "main").string(), .service = "pg", .data_dir = "/nonexistent"};
  st = Restore(spec);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(
      st.error().Message().starts_with("replacing the data directory needs the PostgreSQL 14 server on this "
                                       "machine: "))
      << st.error().Message();
}

TEST_F(PgPhysical, PutInPlaceOfAClusterWithTheServiceRestarted) {
  testutil::SystemStubs stubs(testutil::SystemStubs::Chown::kReal);
  const std::string datadir = (work_ / "main").string();
  // A version file alone is enough to make this a data directory of the wrong major version, which
  // must be refused before anything is unpacked beside it.
  testutil::WriteFile(fs::path(datadir) / "PG_VERSION", "14\n");
  auto spec = Spec("");
  spec.apply = engine::ApplySpec{
      .datadir = datadir, .service = "postgresql@15-main", .data_dir = (work_ / "brv").string()};
  auto st = Restore(spec);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(),
            datadir + " is a PostgreSQL 14 data directory, the backup is PostgreSQL 15");
  for (const auto& e : fs::directory_iterator(work_.path()))
    EXPECT_EQ(e.path().filename().string().find(".brevane-restore-"), std::string::npos) << e.path();

  testutil::WriteFile(fs::path(datadir) / "PG_VERSION", "15\n");
  // The marker tells a replacement from a merge: it must be missing from the new data directory
  // and present in the folder that was set aside.
  testutil::WriteFile(fs::path(datadir) / "old-marker", "old");
  st = Restore(spec);
  ASSERT_TRUE(st.has_value()) << st.error().Message() << "\n" << Log();
  EXPECT_TRUE(fs::exists(fs::path(datadir) / "global" / "pg_control"));
  EXPECT_FALSE(fs::exists(fs::path(datadir) / "old-marker"));
  std::string old;
  // The old directory is kept next to the new one under a name with a varying ending, so it is
  // found by its prefix. The same pass checks that no temporary restore folder remains.
  for (const auto& e : fs::directory_iterator(work_.path())) {
    const std::string n = e.path().filename().string();
    if (n.starts_with("main.before-restore-")) old = e.path().string();
    EXPECT_EQ(n.find(".brevane-restore-"), std::string::npos)
        << "the restored folder took the data directory's place";
  }
  ASSERT_FALSE(old.empty());
  EXPECT_TRUE(fs::exists(fs::path(old) / "old-marker"));
  // Nothing took the recorded calls after the refused attempt, so a stop in first place also shows
  // that the refusal left the service alone. The order matters: the service has to be down before
  // its directory is exchanged and may start only afterwards.
  auto calls = stubs.Take();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.front(), "systemctl stop -- postgresql@15-main");
  EXPECT_EQ(calls.back(), "systemctl start -- postgresql@15-main");
  EXPECT_EQ(CountOnRestored(datadir), "250");
}

TEST_F(PgPhysical, TablespacesAndLinksAreRefusedAtBackupTime) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs to write into the harness's data directory";
  // Held for the whole test, since both the link and the tablespace would make any other base
  // backup running at that time fail.
  testutil::HarnessTurn turn(kLayoutTurn);
  const std::string datadir = Scalar(suite_->root, "postgres", "SHOW data_directory");
  ASSERT_TRUE(fs::exists(datadir)) << datadir;
  // The sink lives only inside the lambda, so its file list is returned along with the result for
  // the callers to check what was kept.
  auto backup =
      [&](const std::string& sub) -> std::pair<base::Result<engine::Result>, std::vector<store::BackupFile>> {
    fs::create_directories(work_ / sub);
    engine::DirSink sink((work_ / sub).string(), ZstdChain());
    engine::Env env = env_;
    env.tmp_dir = (work_ / (sub + "-tmp")).string();
    fs::create_directories(env.tmp_dir);
    engine::BackupSpec spec;
    spec.server = suite_->backup;
    spec.info.major = 15;
    spec.job.method = "pg_basebackup";
    auto r = Driver().Backup(env, spec, sink);
    return {std::move(r), sink.Files()};
  };

  // A link inside the data directory: pg_basebackup copies it as a link, which no restore makes.
  const std::string link = datadir + "/brv_link_" + std::to_string(::getpid());
  fs::create_symlink("/etc/hostname", link);
  auto [linked, linked_files] = backup("link");
  // The link is removed before any assertion, because a failed ASSERT would return and leave it in
  // the shared primary. The tablespace below is dropped early for the same reason.
  fs::remove(link);
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(
      linked.error().Message(),
      "the data directory holds " + fs::path(link).filename().string() +
          ", which is not a file or directory: a restore cannot recreate links, so replace it with the file "
          "it points to (or move it out of the data directory)");
  for (const auto& f : linked_files) EXPECT_FALSE(f.name.starts_with("base.tar")) << "base.tar is aborted";

  // A tablespace: pg_basebackup writes a second tar.
  const std::string ts_dir = (work_ / "ts").string();
  fs::create_directories(ts_dir);
  // CREATE TABLESPACE needs an existing, empty folder owned by the server's OS user, and the
  // server must be able to reach it through the test's folder, which SetUp opened to 0755.
  Sh("chown postgres: '" + ts_dir + "'");
  const std::string ts = "brv_ts_" + std::to_string(::getpid());
  Exec(suite_->root, "postgres", "CREATE TABLESPACE " + ts + " LOCATION '" + ts_dir + "'");
  auto [spaced, spaced_files] = backup("ts-out");
  Exec(suite_->root, "postgres", "DROP TABLESPACE " + ts);
  ASSERT_FALSE(spaced.has_value());
  // The second tar is named after the tablespace's object id, which differs from run to run, so
  // the message is matched by pattern.
  EXPECT_TRUE(std::regex_match(
      spaced.error().Message(),
      std::regex("the cluster has an additional tablespace \\(\\d+\\.tar\\): Brevane does not "
                 "back up tablespaces with pg_basebackup yet \\(use pg_dump\\)")))
      << spaced.error().Message();
  for (const auto& f : spaced_files) EXPECT_FALSE(f.name.starts_with("base.tar")) << "base.tar is aborted";
}

}  // namespace
}  // namespace brevane::pgsql
