// SQL Server jobs through the runner, against the SQL Server stand-in. Log archiving: the archiver's
// session takes log backups, the uploader seals and stores them like any other engine's logs, and
// each archived record continues the previous one of its database. A point-in-time recovery to a
// mark and a restore drill run end to end like any engine's.

#include <gtest/gtest.h>

#include <filesystem>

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

TEST(MssqlJobsIT, LogBackupsAreStoredAndContinueEachOther) {
  RunnerFixture f;
  f.r->archive_upload_every = 200ms;
  const fs::path folder = f.dir.path() / "mssql-backup";
  fs::create_directories(folder);
  si::Options o;
  o.backup_dir_local = folder.string();
  si::Server srv(o);
  si::Database sales{.name = "Sales"};
  sales.chain_lsn = sales.lsn;
  srv.AddDatabase(sales);
  srv.On("SELECT 1", si::Reply::Scalar("1", si::Type::kInt));
  si::ScriptInspection(srv);
  srv.Start();

  store::Server server = mssql::StandinRecord(srv.port(), "standin", folder.string());
  ASSERT_TRUE(f.db->CreateServer(server));
  store::Storage local = f.LocalStorage("local");
  store::Job job;
  job.uuid = "9b7c7f0e-mssql-arch";
  job.name = "SQL Server logs";
  job.server_id = server.id;
  job.method = "mssql_native";
  job.db_mode = store::JobDBMode::kInclude;
  job.databases = {"Sales"};
  job.compression = "zstd";
  job.options.binlog_archive = true;
  store::JobTarget t;
  t.storage_id = local.id;
  job.targets.push_back(t);
  ASSERT_TRUE(f.db->CreateJob(job));

  auto files = [&] {
    auto l = f.db->ListLogFiles(job.uuid);
    return l ? *l : std::vector<store::LogFile>{};
  };
  auto log = [&] { return testutil::ReadFile(f.r->ArchiveLogPath(job.id)); };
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
      if (e.is_regular_file()) names += e.path().filename().string() + " ";  // the uploader keeps a work folder
    }
    return names;
  };
  ASSERT_TRUE(WaitFor([&] { return staged().empty(); }, 10s)) << staged();
  EXPECT_TRUE(fs::is_empty(folder));
  f.r->StopArchiver(job.id);
  EXPECT_NE(log().find("Log backups stopped: the transaction log of databases in the FULL recovery model"),
            std::string::npos)
      << log();
  EXPECT_EQ(srv.UnexpectedReport(), "");
  srv.Stop();
}

}  // namespace
}  // namespace brevane::runner

namespace brevane::runner {
namespace {

// A point-in-time recovery of a SQL Server job end to end: the runner's native full backup, log
// backups archived after it with a marked transaction, and a restore to that mark onto another
// server under a new name, planned, fetched, checked and applied by the runner like any engine's.
TEST(MssqlJobsIT, RecoveryToAMarkThroughTheRunner) {
  RunnerFixture f;
  f.r->archive_upload_every = 200ms;
  auto standin = [&](const std::string& dir, bool sales) {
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
    s->OnPattern("SELECT dp\\.name FROM \\[[^\\]]+\\]\\.sys\\.database_principals dp LEFT JOIN .*",
                 si::Reply::Rows(si::ResultSet{.columns = {{"name"}}, .rows = {}}));
    s->On("SELECT CASE WHEN SUSER_SNAME(owner_sid) IS NULL THEN '1' END FROM sys.databases WHERE name = @p1",
          si::Reply::Rows(si::ResultSet{.columns = {{""}}, .rows = {{std::nullopt}}}));
    si::ScriptInspection(*s);
    s->Start();
    return s;
  };
  auto src = standin("src-folder", true);
  // The backup counts the rows of the database's tables.
  src->OnPattern("SELECT s\\.name, t\\.name, SUM\\(p\\.rows\\) FROM \\[Sales\\]\\.sys\\.tables .*",
                 si::Reply::Rows(si::ResultSet{.columns = {{"", si::Type::kNVarChar}, {"", si::Type::kNVarChar},
                                                           {"", si::Type::kBigInt}},
                                               .rows = {{"dbo", "Orders", "12"}}}));
  auto dst = standin("dst-folder", false);
  store::Server source = mssql::StandinRecord(src->port(), "source", (f.dir.path() / "src-folder").string());
  store::Server target = mssql::StandinRecord(dst->port(), "target", (f.dir.path() / "dst-folder").string());
  ASSERT_TRUE(f.db->CreateServer(source));
  ASSERT_TRUE(f.db->CreateServer(target));
  store::Storage local = f.LocalStorage("local");
  store::Job job;
  job.uuid = "5e0c2d41-mssql-pitr";
  job.name = "SQL Server PITR";
  job.server_id = source.id;
  job.method = "mssql_native";
  job.db_mode = store::JobDBMode::kInclude;
  job.databases = {"Sales"};
  job.options.binlog_archive = true;
  store::JobTarget t;
  t.storage_id = local.id;
  job.targets.push_back(t);
  ASSERT_TRUE(f.db->CreateJob(job));
  auto files = [&] {
    auto l = f.db->ListLogFiles(job.uuid);
    return l ? *l : std::vector<store::LogFile>{};
  };
  auto archLog = [&] { return testutil::ReadFile(f.r->ArchiveLogPath(job.id)); };

  f.r->SyncArchivers();
  ASSERT_TRUE(WaitFor([&] { return files().size() == 1; }, 30s)) << archLog();
  store::Run run = f.RunBackup(job);
  ASSERT_EQ(run.status, store::RunStatus::kSuccess) << run.error;
  src->Write("Sales", 3);
  src->MarkTransaction("Sales", "release 5");
  src->Write("Sales", 3);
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
  EXPECT_NE(rlog.find("Sales PITR reached marked transaction \"release 5\" in log backup 00000002-Sales.trn and is "
                      "online"),
            std::string::npos)
      << rlog;
  auto restored = dst->GetDatabase("Sales PITR");
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->state, "ONLINE");
  f.r->StopArchiver(job.id);
  EXPECT_EQ(src->UnexpectedReport(), "");
  EXPECT_EQ(dst->UnexpectedReport(), "");
  src->Stop();
  dst->Stop();
}

}  // namespace
}  // namespace brevane::runner

namespace brevane::runner {
namespace {

// A restore drill of a SQL Server run through the runner: the copy under its temporary name on the
// sandbox, the table checks, an assertion in its rolled-back transaction, DBCC CHECKDB, and the
// copy dropped at the end.
TEST(MssqlJobsIT, DrillRestoresChecksAndDropsTheCopy) {
  RunnerFixture f;
  auto standin = [&](const std::string& dir, bool sales) {
    fs::create_directories(f.dir.path() / dir);
    si::Options o;
    o.backup_dir_local = (f.dir.path() / dir).string();
    auto s = std::make_unique<si::Server>(o);
    if (sales) s->AddDatabase(si::Database{.name = "Sales"});
    s->On("SELECT 1", si::Reply::Scalar("1", si::Type::kInt));
    const si::ResultSet orders{.columns = {{"", si::Type::kNVarChar}, {"", si::Type::kNVarChar}, {"", si::Type::kBigInt}},
                               .rows = {{"dbo", "Orders", "12"}}};
    s->OnPattern("SELECT s\\.name, t\\.name, (ISNULL\\()?SUM\\(p\\.rows\\)(, 0\\))? FROM \\[[^\\]]+\\]\\.sys\\.tables .*",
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
    s->OnPattern("SET XACT_ABORT ON; BEGIN TRANSACTION; CREATE USER .* EXEC sp_executesql @p1; REVERT; ROLLBACK "
                 "TRANSACTION",
                 si::Reply::Scalar("1", si::Type::kInt));
    s->OnPattern("DBCC CHECKDB \\(\\[Sales__drill_[0-9]+\\]\\) WITH NO_INFOMSGS, ALL_ERRORMSGS", si::Reply::Ok());
    si::ScriptInspection(*s);
    s->Start();
    return s;
  };
  auto src = standin("src-folder", true);
  auto box = standin("box-folder", false);
  store::Server source = mssql::StandinRecord(src->port(), "source", (f.dir.path() / "src-folder").string());
  store::Server sandbox = mssql::StandinRecord(box->port(), "sandbox", (f.dir.path() / "box-folder").string());
  ASSERT_TRUE(f.db->CreateServer(source));
  ASSERT_TRUE(f.db->CreateServer(sandbox));
  store::Storage local = f.LocalStorage("local");
  store::Job job;
  job.uuid = "0a4e1c77-mssql-drill";
  job.name = "SQL Server drill";
  job.server_id = source.id;
  job.method = "mssql_native";
  job.db_mode = store::JobDBMode::kInclude;
  job.databases = {"Sales"};
  store::JobTarget t;
  t.storage_id = local.id;
  job.targets.push_back(t);
  ASSERT_TRUE(f.db->CreateJob(job));
  store::Run run = f.RunBackup(job);
  ASSERT_EQ(run.status, store::RunStatus::kSuccess) << run.error;

  store::Drill d;
  d.job_id = job.id;
  d.name = "Drill of Sales";
  d.target_server_id = sandbox.id;
  d.assertions = {{"Orders exist", "Sales", "SELECT CASE WHEN COUNT(*) > 0 THEN 1 ELSE 0 END FROM dbo.Orders"}};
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
  EXPECT_FALSE(box->GetDatabase(temp)) << dlog;  // dropped
  EXPECT_EQ(src->UnexpectedReport(), "");
  EXPECT_EQ(box->UnexpectedReport(), "");
  src->Stop();
  box->Stop();
}

}  // namespace
}  // namespace brevane::runner
