// Point-in-time recovery from a mariabackup base on the harness's whole-server MariaDB: a physical
// job archives that server's binary logs continuously, marked rows are committed at known moments
// after the backup, and a restore put in place of a throwaway data directory and carried to a
// time holds exactly the rows committed before it, in every database of the instance. The
// service the restore stops and starts is a systemctl stand-in that runs a private mariadbd on
// that data directory, on a loopback port of its own, so the replay goes into a real server.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <thread>

#include "internal/dbconn/mysql.h"
#include "internal/dbconn/mysql_testenv.h"
#include "internal/runner/fixture_test.h"
#include "internal/runner/internal.h"
#include "internal/runner/mariabackup_fixture_test.h"
#include "internal/runner/physical_stubs_test.h"
#include "internal/runner/pitr.h"
#include "internal/runner/pitr_fixture_test.h"
#include "internal/runner/restore.h"

namespace brevane::runner {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using dbconn::QuoteName;
using dbconn::testenv::Instance;
using ::testing::Contains;
using ::testing::HasSubstr;

using testutil::WaitFor;

// A loopback TCP port nothing listens on right now.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

class PhysicalPitrIT : public MariabackupIT {
 protected:
  void SetUp() override {
    MariabackupIT::SetUp();
    if (Stopped()) return;
    auto conn = admin_->Acquire(base::Background());
    ASSERT_TRUE(conn.has_value()) << conn.error().Message();
    conn_ = std::move(*conn);
    db_ = dbconn::testenv::Unique("phys_pitr");
    other_ = db_ + "_o";
    for (const auto& d : {db_, other_}) {
      Exec("CREATE DATABASE " + QuoteName(d));
      Exec("CREATE TABLE " + QuoteName(d) + ".marks (id INT PRIMARY KEY, label VARCHAR(32)) ENGINE=InnoDB");
    }
    Exec("INSERT INTO " + QuoteName(db_) + ".marks VALUES (0, 'in the backup')");

    source_ = root_;
    source_.id = 0;
    source_.name = "primary";
    source_.datadir = dbconn::testenv::Datadir(Instance::kNoTLS);
    ASSERT_TRUE(f.db->CreateServer(source_));
    // The restored instance answers on a port of its own, with the source's accounts.
    port_ = FreePort();
    ASSERT_GT(port_, 0);
    restored_ = root_;
    restored_.id = 0;
    restored_.name = "restored";
    restored_.host = "127.0.0.1";
    restored_.port = port_;
    restored_.socket = "";
    restored_.tls_mode = "disabled";
    ASSERT_TRUE(f.db->CreateServer(restored_));
    pitrfix::QuickArchiving(*f.r);
  }
  void TearDown() override {
    conn_.reset();
    if (f.r && job_.id) f.r->StopArchiver(job_.id);
    StopRestored();
    if (admin_) {
      for (const auto& d : {db_, other_})
        (void)admin_->Exec(base::Background(), "DROP DATABASE IF EXISTS " + QuoteName(d));
    }
  }
  void Exec(const std::string& sql) {
    auto r = conn_->Exec(base::Background(), sql);
    ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().Message();
  }
  static std::string One(dbconn::Querier& p, const std::string& sql, size_t col = 0) {
    return pitrfix::One(p, sql, col);
  }
  // The folder of the restored instance's socket, pid file and error log.
  std::string RunDir() const { return (f.dir.path() / "restored-run").string(); }
  // The service stand-in: "start" runs mariadbd on the data directory and waits until it
  // answers; "stop" ends the one it started; everything else succeeds without doing anything.
  void InstallService(stubs::SystemStubs& sys, const fs::path& datadir) {
    const std::string run = RunDir();
    fs::create_directories(run);
    sys.Systemctl(fmt::format(R"(case "$1" in
stop)
  if [ -f {run}/pid ]; then
    p=$(cat {run}/pid); kill "$p" 2>/dev/null
    i=0; while kill -0 "$p" 2>/dev/null && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done
    rm -f {run}/pid
  fi
  exit 0;;
start)
  setsid /usr/sbin/mariadbd --no-defaults --datadir={dd} --port={port} --bind-address=127.0.0.1 \
    --socket={run}/s.sock --user=root --pid-file={run}/pid --log-error={run}/err.log --skip-log-bin \
    --innodb-buffer-pool-size=32M </dev/null >{run}/out.log 2>&1 &
  i=0
  while [ $i -lt 900 ]; do
    if [ -f {run}/pid ] && mariadb-admin --no-defaults --protocol=TCP -h 127.0.0.1 -P {port} ping >/dev/null 2>&1; then exit 0; fi
    sleep 0.1; i=$((i+1))
  done
  echo "mariadbd did not start" >&2; exit 1;;
esac
exit 0
)",
                              fmt::arg("run", run), fmt::arg("dd", datadir.string()), fmt::arg("port", port_)));
  }
  void StopRestored() {
    const fs::path pid = fs::path(RunDir()) / "pid";
    if (!fs::exists(pid)) return;
    const pid_t p = static_cast<pid_t>(std::stol(testutil::ReadFile(pid)));
    if (p <= 1) return;
    ::kill(p, SIGTERM);
    (void)WaitFor([&] { return ::kill(p, 0) != 0; }, 60s);
  }
  bool Streaming() { return pitrfix::Streaming(*f.r, job_.id); }
  std::string ArchLog() { return pitrfix::ArchLog(*f.r, job_.id); }
  void Mark(const std::string& db, int id) {
    Exec(fmt::format("INSERT INTO {}.marks VALUES ({}, 'mark {}')", QuoteName(db), id, id));
  }
  // The marked rows of a database of the restored instance, in order.
  std::string Marks(dbconn::Querier& p, const std::string& db) {
    return One(p, "SELECT GROUP_CONCAT(id ORDER BY id) FROM " + QuoteName(db) + ".marks");
  }

  store::Server source_, restored_;
  std::unique_ptr<dbconn::Conn> conn_;
  std::string db_, other_;
  int port_ = 0;
  store::Job job_;
};

TEST_F(PhysicalPitrIT, AMariabackupBaseReplaysTheWholeInstanceToATime) {
  stubs::SystemStubs sys;
  auto local = f.LocalStorage("local");
  job_.uuid = newUUID();
  job_.name = "Physical PITR";
  job_.server_id = source_.id;
  job_.method = "physical";
  job_.db_mode = store::JobDBMode::kAll;
  job_.compression = "zstd";
  job_.threads = 2;
  job_.options.binlog_archive = true;
  store::JobTarget t;
  t.storage_id = local.id;
  job_.targets.push_back(t);
  ASSERT_TRUE(f.db->CreateJob(job_));
  f.r->SyncArchivers();
  ASSERT_TRUE(f.r->ArchiverStatus(job_.id).second);
  ASSERT_TRUE(WaitFor([&] { return Streaming(); })) << ArchLog();

  store::Run run = f.RunBackup(job_, "full", 300s);
  ASSERT_EQ(run.status, store::RunStatus::kSuccess) << run.error << testutil::ReadFile(f.r->RunLogPath(run.id));
  ASSERT_TRUE(run.meta.contains("binlog_file")) << "mariabackup records where the binary log stood";

  // Marks 1..3 in their own seconds, in two databases of the instance; mark 3 comes after the
  // target, so neither of its rows may come back.
  std::map<int, base::TimePoint> at;
  for (int k = 1; k <= 3; ++k) {
    at[k] = pitrfix::NextSecond();
    Mark(db_, k);
    Mark(other_, 10 + k);
  }
  pitrfix::RotateAndArchive(*f.r, *f.db, job_);

  auto view = f.r->PlanPITR(job_.id, 0, engine::PITRTarget{.type = "time", .time = at[3]});
  ASSERT_TRUE(view) << view.error().Message();
  ASSERT_TRUE(view->ok) << view->error;
  ASSERT_TRUE(view->base.has_value());
  EXPECT_EQ(view->base->id, run.id);
  EXPECT_GE(view->files, 1);

  // The data directory to replace, made a data directory by its marker, and the service that the
  // restore stops and starts on it.
  const fs::path datadir = f.dir.path() / "restored-datadir";
  fs::create_directories(datadir / "mysql");
  testutil::WriteFile(datadir / "ibdata1", "old");
  InstallService(sys, datadir);

  RestoreRequest req;
  req.apply = true;
  req.target_server_id = restored_.id;
  req.datadir = datadir.string();
  req.service_name = "brv-restored";
  req.os_user = "mysql";
  req.target_dir = "pitr-apply";
  req.pitr = engine::PITRTarget{.type = "time", .time = at[3]};
  auto started = f.r->StartRestore(run.id, req, 0, "tester");
  ASSERT_TRUE(started) << started.error().Message();
  store::Restore rec = pitrfix::WaitRestore(*f.r, *f.db, started->id, 400s);
  const std::string log = testutil::ReadFile(f.r->RestoreLogPath(rec.id));
  ASSERT_EQ(rec.status, store::RestoreStatus::kSuccess)
      << rec.error << "\n" << log << "\n" << testutil::ReadFile(fs::path(RunDir()) / "err.log");
  EXPECT_THAT(log, HasSubstr("(whole instance)"));
  EXPECT_THAT(log, HasSubstr("Service brv-restored is running with the restored data."));
  auto calls = sys.Take();
  EXPECT_THAT(calls, Contains("systemctl stop -- brv-restored"));
  EXPECT_THAT(calls, Contains("systemctl start -- brv-restored"));

  // The restored instance: the backup's row and the marks committed before the target, in both
  // databases; nothing of mark 3.
  auto pool = dbconn::Open(base::Background(), restored_, "");
  ASSERT_TRUE(pool.has_value()) << pool.error().Message();
  EXPECT_EQ(Marks(**pool, db_), "0,1,2");
  EXPECT_EQ(Marks(**pool, other_), "11,12");
  // The source kept every row.
  EXPECT_EQ(Marks(*conn_, db_), "0,1,2,3");
  // The old data directory was set aside, not lost.
  bool kept = false;
  for (const auto& e : fs::directory_iterator(f.dir.path())) {
    if (e.path().filename().string().starts_with("restored-datadir.before-restore-")) {
      kept = true;
      EXPECT_EQ(testutil::ReadFile(e.path() / "ibdata1"), "old");
    }
  }
  EXPECT_TRUE(kept);
}

}  // namespace
}  // namespace brevane::runner
