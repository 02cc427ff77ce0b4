// SQL Server jobs through the runner, against the SQL Server stand-in. Log archiving: the archiver's
// session takes log backups, the uploader seals and stores them like any other engine's logs, and
// each archived record continues the previous one of its database. A point-in-time recovery to a
// mark and a restore drill run end to end like any engine's.

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "internal/mssql/conn.h"
#include "internal/mssql/standin_record_test.h"
#include "internal/pipeline/pipeline.h"
#include "internal/runner/fixture_test.h"
#include "internal/runner/internal.h"
#include "internal/runner/restore.h"
#include "tests/mssqlstandin/inspection.h"
#include "tests/mssqlstandin/standin.h"

namespace brevane::runner {
namespace {

namespace fs = std::filesystem;
namespace si = mssqlstandin;
using namespace std::chrono_literals;
using testutil::WaitFor;

class MssqlJobsIT : public ::testing::Test {
 protected:
  void SetUp() override { f.r->archive_upload_every = 200ms; }
  void TearDown() override {
    for (auto& s : servers_) {
      EXPECT_EQ(s->UnexpectedReport(), "");
      s->Stop();
    }
  }

  // A stand-in whose backup folder is dir below the fixture's folder, scripted for the inspection
  // and for the queries of backups, restores and drills beyond its built-in model; with a database
  // Sales whose log chain a full backup began when sales is set. Its record joins the catalogue.
  si::Server& Standin(const std::string& dir, bool sales, store::Server& record) {
    fs::create_directories(f.dir.path() / dir);
    si::Options o;
    o.backup_dir_local = (f.dir.path() / dir).string();
    auto s = std::make_unique<si::Server>(o);
    if (sales) {
      si::Database d{.name = "Sales"};
      d.chain_lsn = d.lsn;
      s->AddDatabase(d);
    }
    s->On("SELECT 1", si::Reply::Scalar("1", si::Type::kInt));
    const si::ResultSet orders{
        .columns = {{"", si::Type::kNVarChar}, {"", si::Type::kNVarChar}, {"", si::Type::kBigInt}},
        .rows = {{"dbo", "Orders", "12"}}};
    // The backup's row counts and the drill's table listing.
    s->OnPattern(
        "SELECT s\\.name, t\\.name, (ISNULL\\()?SUM\\(p\\.rows\\)(, 0\\))? FROM \\[[^\\]]+\\]\\.sys\\.tables "
        ".*",
        si::Reply::Rows(orders));
    s->OnPattern("(?i)SELECT COUNT_BIG\\(\\*\\) FROM \\[Sales__drill_[0-9]+\\]\\.\\[dbo\\]\\.\\[Orders\\]",
                 si::Reply::Scalar("12", si::Type::kBigInt));
    s->OnPattern("SELECT COUNT\\(\\*\\) FROM \\[Sales__drill_[0-9]+\\]\\.sys\\.objects .*",
                 si::Reply::Scalar("1", si::Type::kInt));
    s->OnPattern("SELECT dp\\.name FROM \\[[^\\]]+\\]\\.sys\\.database_principals dp LEFT JOIN .*",
                 si::Reply::Rows(si::ResultSet{.columns = {{"name"}}, .rows = {}}));
    s->On("SELECT CASE WHEN SUSER_SNAME(owner_sid) IS NULL THEN '1' END FROM sys.databases WHERE name = @p1",
          si::Reply::Rows(si::ResultSet{.columns = {{""}}, .rows = {{std::nullopt}}}));
    s->On("SELECT error_number, error_message FROM sys.dm_exec_describe_first_result_set(@p1, NULL, 0)",
          si::Reply::Rows(si::ResultSet{.columns = {{"error_number", si::Type::kInt}, {"error_message"}},
                                        .rows = {{std::nullopt, std::nullopt}}}));
    s->OnPattern(
        "SET XACT_ABORT ON; BEGIN TRANSACTION; CREATE USER .* EXEC sp_executesql @p1; REVERT; ROLLBACK "
        "TRANSACTION",
        si::Reply::Scalar("1", si::Type::kInt));
    s->OnPattern("DBCC CHECKDB \\(\\[Sales__drill_[0-9]+\\]\\) WITH NO_INFOMSGS, ALL_ERRORMSGS",
                 si::Reply::Ok());
    si::ScriptInspection(*s);
    s->Start();
    record = mssql::StandinRecord(s->port(), dir, o.backup_dir_local);
    EXPECT_TRUE(f.db->CreateServer(record));
    servers_.push_back(std::move(s));
    return *servers_.back();
  }

  // A job of the Sales database of server onto a local storage.
  store::Job Job(const store::Server& server, const std::string& name, bool archive) {
    store::Storage local = f.LocalStorage("local-" + std::to_string(++storages_));
    store::Job job;
    job.uuid = "mssql-" + std::to_string(server.id) + "-" + std::to_string(storages_);
    job.name = name;
    job.server_id = server.id;
    job.method = "mssql_native";
    job.db_mode = store::JobDBMode::kInclude;
    job.databases = {"Sales"};
    job.compression = "zstd";
    job.options.binlog_archive = archive;
    store::JobTarget t;
    t.storage_id = local.id;
    job.targets.push_back(t);
    EXPECT_TRUE(f.db->CreateJob(job));
    locals_.push_back(local);
    return job;
  }
  std::vector<store::LogFile> Files(const store::Job& job) {
    auto l = f.db->ListLogFiles(job.uuid);
    return l ? *l : std::vector<store::LogFile>{};
  }
  std::string ArchLog(const store::Job& job) { return testutil::ReadFile(f.r->ArchiveLogPath(job.id)); }

  RunnerFixture f;
  std::vector<std::unique_ptr<si::Server>> servers_;
  std::vector<store::Storage> locals_;
  int storages_ = 0;
};

TEST_F(MssqlJobsIT, LogBackupsAreStoredAndContinueEachOther) {
  store::Server server;
  si::Server& srv = Standin("mssql-backup", true, server);
  const fs::path folder = f.dir.path() / "mssql-backup";
  store::Job job = Job(server, "SQL Server logs", true);
  const store::Storage local = locals_.back();
  auto files = [&] { return Files(job); };
  auto log = [&] { return ArchLog(job); };
  f.r->SyncArchivers();
  ASSERT_TRUE(f.r->ArchiverStatus(job.id).second);
  ASSERT_TRUE(WaitFor([&] { return files().size() == 1; }, 30s)) << log();
  srv.Write("Sales", 5);
  ASSERT_TRUE(f.r->RotateLog(job.id));
  ASSERT_TRUE(WaitFor([&] { return files().size() == 2; }, 30s)) << log();

  auto recs = files();
  EXPECT_EQ(recs[0].file_name, "00000001-Sales.trn");
  EXPECT_EQ(recs[1].file_name, "00000002-Sales.trn");
  EXPECT_EQ(recs[1].seq, 2);
  EXPECT_EQ(recs[0].meta.at("database"), "Sales");
  EXPECT_EQ(recs[1].meta.at("first_lsn"), recs[0].meta.at("last_lsn"));
  // The previous log backup of the same database gives the start of the span.
  EXPECT_EQ(recs[1].first_ts, recs[0].last_ts);
  ASSERT_EQ(recs[0].locations.size(), 1u);
  EXPECT_EQ(recs[0].locations[0].status, "ok");
  EXPECT_EQ(recs[0].compression, "zstd");
  auto in = base::FileReader::Open((fs::path(local.config.at("path")) / recs[0].path).string());
  ASSERT_TRUE(in);
  auto dec = pipeline::NewReader(**in, recs[0].compression, recs[0].encrypted, "");
  ASSERT_TRUE(dec) << dec.error().Message();
  auto all = base::ReadAll(*dec->reader, 1 << 30);
  dec->close();
  ASSERT_TRUE(all);
  EXPECT_EQ(static_cast<int64_t>(all->size()), recs[0].size_bytes);

  const fs::path stage = fs::path(f.r->data_dir) / "staging" / ("trn-" + std::to_string(job.id));
  auto staged = [&] {
    std::string names;
    for (const auto& e : fs::directory_iterator(stage)) {
      if (e.is_regular_file())
        names += e.path().filename().string() + " ";  // the uploader keeps a work folder
    }
    return names;
  };
  ASSERT_TRUE(WaitFor([&] { return staged().empty(); }, 10s)) << staged();
  EXPECT_TRUE(fs::is_empty(folder));
  f.r->StopArchiver(job.id);
  EXPECT_NE(log().find("Log backups stopped: the transaction log of databases in the FULL recovery model"),
            std::string::npos)
      << log();
}

// A BACKUP LOG that another tool takes between two passes breaks the chain the moment it happens:
// the archive gets its gap (one notification naming the other backup), and the job's next full
// backup clears it.
TEST_F(MssqlJobsIT, ALogBackupTakenElsewhereIsAGapUntilTheNextFullBackup) {
  store::Server server;
  si::Server& srv = Standin("mssql-backup", true, server);
  store::Job job = Job(server, "Sales logs", true);
  f.r->SyncArchivers();
  ASSERT_TRUE(WaitFor([&] { return Files(job).size() == 1; }, 30s)) << ArchLog(job);
  srv.Write("Sales", 2);
  store::Server maintenance = server;
  maintenance.username = "maint_plan";
  auto pool = mssql::Open(base::Background(), maintenance, "master");
  ASSERT_TRUE(pool) << pool.error().Message();
  const std::string elsewhere = (f.dir.path() / "mssql-backup" / "nightly.trn").string();
  ASSERT_TRUE(mssql::Exec(base::Background(), **pool,
                          "BACKUP LOG [Sales] TO DISK = " + mssql::Unicode(elsewhere) + " WITH CHECKSUM"));
  (*pool)->Close();
  ASSERT_TRUE(f.r->RotateLog(job.id));
  ASSERT_TRUE(WaitFor([&] { return !f.r->ArchiverStatus(job.id).first.gap.empty(); }, 30s)) << ArchLog(job);
  EXPECT_NE(f.r->ArchiverStatus(job.id).first.gap.find("taken by maint_plan to " + elsewhere),
            std::string::npos)
      << f.r->ArchiverStatus(job.id).first.gap;
  ASSERT_TRUE(f.r->RotateLog(job.id));
  ASSERT_TRUE(WaitFor([&] { return Files(job).size() == 3; }, 30s)) << ArchLog(job);
  auto gaps = [&] {
    int n = 0;
    for (const auto& e : f.notes.Events())
      if (e.title == "Transaction log archive has a GAP: " + job.name) ++n;
    return n;
  };
  ASSERT_TRUE(WaitFor([&] { return gaps() >= 1; }, 10s));
  EXPECT_EQ(gaps(), 1);

  // The catalogue keeps whole seconds: the covering backup starts in a later one.
  std::this_thread::sleep_for(1100ms);
  store::Run run = f.RunBackup(job);
  ASSERT_EQ(run.status, store::RunStatus::kSuccess) << run.error;
  ASSERT_TRUE(WaitFor([&] { return f.r->ArchiverStatus(job.id).first.gap.empty(); }, 30s));
  f.r->StopArchiver(job.id);
}

// A point-in-time recovery of a SQL Server job end to end: the runner's native full backup, log
// backups archived after it with a marked transaction, and a restore to that mark onto another
// server under a new name, planned, fetched, checked and applied by the runner like any engine's.
TEST_F(MssqlJobsIT, RecoveryToAMarkThroughTheRunner) {
  store::Server source, target;
  si::Server& src = Standin("src-folder", true, source);
  si::Server& dst = Standin("dst-folder", false, target);
  store::Job job = Job(source, "SQL Server PITR", true);
  auto files = [&] { return Files(job); };
  auto archLog = [&] { return ArchLog(job); };

  f.r->SyncArchivers();
  ASSERT_TRUE(WaitFor([&] { return files().size() == 1; }, 30s)) << archLog();
  store::Run run = f.RunBackup(job);
  ASSERT_EQ(run.status, store::RunStatus::kSuccess) << run.error;
  src.Write("Sales", 3);
  src.MarkTransaction("Sales", "release 5");
  src.Write("Sales", 3);
  ASSERT_TRUE(f.r->RotateLog(job.id));
  ASSERT_TRUE(WaitFor([&] { return files().size() == 2; }, 30s)) << archLog();

  RestoreRequest req;
  req.target_server_id = target.id;
  req.databases = {"Sales"};
  req.rename["Sales"] = "Sales PITR";
  req.pitr = engine::PITRTarget{.type = "mark", .name = "release 5"};
  auto started = f.r->StartRestore(run.id, req, 0, "alice");
  ASSERT_TRUE(started) << started.error().Message();
  store::Restore done;
  ASSERT_TRUE(WaitFor(
      [&] {
        auto got = f.db->GetRestore(started->id);
        if (!got || got->status == store::RestoreStatus::kRunning) return false;
        done = *got;
        return !f.r->Task(fmt::format("restore:{}", started->id));
      },
      60s));
  const std::string rlog = testutil::ReadFile(f.r->RestoreLogPath(started->id));
  ASSERT_EQ(done.status, store::RestoreStatus::kSuccess) << done.error << "\n" << rlog;
  EXPECT_NE(
      rlog.find("Sales PITR reached marked transaction \"release 5\" in log backup 00000002-Sales.trn and is "
                "online"),
      std::string::npos)
      << rlog;
  auto restored = dst.GetDatabase("Sales PITR");
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->state, "ONLINE");
  f.r->StopArchiver(job.id);
}

// A restore drill of a SQL Server run through the runner: the copy under its temporary name on the
// sandbox, the table checks, an assertion in its rolled-back transaction, DBCC CHECKDB, and the
// copy dropped at the end.
TEST_F(MssqlJobsIT, DrillRestoresChecksAndDropsTheCopy) {
  store::Server source, sandbox;
  Standin("src-folder", true, source);
  si::Server& box = Standin("box-folder", false, sandbox);
  store::Job job = Job(source, "SQL Server drill", false);
  store::Run run = f.RunBackup(job);
  ASSERT_EQ(run.status, store::RunStatus::kSuccess) << run.error;

  store::Drill d;
  d.job_id = job.id;
  d.name = "Drill of Sales";
  d.target_server_id = sandbox.id;
  d.assertions = {
      {"Orders exist", "Sales", "SELECT CASE WHEN COUNT(*) > 0 THEN 1 ELSE 0 END FROM dbo.Orders"}};
  ASSERT_TRUE(f.db->CreateDrill(d));
  auto started = f.r->StartDrill(d.id, run.id, "manual", "alice");
  ASSERT_TRUE(started) << started.error().Message();
  store::DrillRun dr;
  ASSERT_TRUE(WaitFor(
      [&] {
        auto got = f.db->GetDrillRun(started->id);
        if (!got || got->status == "running") return false;
        dr = *got;
        return !f.r->Task(fmt::format("drill:{}", started->id));
      },
      60s));
  const std::string dlog = testutil::ReadFile(f.r->DrillLogPath(started->id));
  EXPECT_EQ(dr.status, "passed") << dr.error << "\n" << dlog;
  bool integrity = false;
  for (const auto& c : dr.checks) {
    if (c.kind == "integrity") {
      integrity = true;
      EXPECT_EQ(c.status, "ok");
      EXPECT_EQ(c.message, "no allocation or consistency errors");
    }
  }
  EXPECT_TRUE(integrity) << dlog;
  std::string temp = "Sales__drill_" + std::to_string(started->id);
  EXPECT_NE(dlog.find("DBCC CHECKDB ("), std::string::npos) << dlog;
  EXPECT_FALSE(box.GetDatabase(temp)) << dlog;  // dropped
}

}  // namespace
}  // namespace brevane::runner
