// SQL Server jobs through the runner against the SQL Server stand-in (tests/mssqlstandin), through
// the real client: a native full and a differential backup into local storage, listed as the
// job's runs; the differential restored onto another instance under a new name (its chain staged
// into that instance's backup folder); and a drill of it on a sandbox instance with row counts,
// DBCC CHECKDB and an assertion, its copy dropped at the end. The stand-ins fail any statement
// nobody scripted, and every test checks that none arrived.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "internal/runner/fixture_test.h"
#include "internal/runner/internal.h"
#include "internal/runner/pitr_fixture_test.h"
#include "internal/runner/restore.h"
#include "tests/mssqlstandin/inspection.h"
#include "tests/mssqlstandin/standin.h"
#include "tests/testutil.h"

namespace brevane::runner {
namespace {

namespace fs = std::filesystem;
namespace si = mssqlstandin;
using namespace std::chrono_literals;

// Table names and row counts of a stand-in database, as the engine reads them from sys.partitions.
void ScriptRowCounts(si::Server& s, const std::string& db, std::vector<std::vector<si::Value>> rows) {
  s.OnPattern("SELECT s\\.name, t\\.name, SUM\\(p\\.rows\\) FROM \\[" + db + "\\]\\.sys\\.tables t JOIN .*",
              si::Reply::Rows(si::ResultSet{
                  .columns = {{"name", si::Type::kNVarChar}, {"name", si::Type::kNVarChar}, {"", si::Type::kBigInt}},
                  .rows = std::move(rows)}));
}

// A stand-in instance with its own backup folder, as the catalogue's record of it sees it.
struct Instance {
  fs::path folder;
  std::unique_ptr<si::Server> srv;
  store::Server rec;

  Instance(const fs::path& root, const std::string& name, const std::function<void(si::Server&)>& script) {
    folder = root / ("mssql-" + name);
    fs::create_directories(folder);
    si::Options o;
    o.backup_dir_local = folder.string();
    o.logins = {{"sa", "Secret-pass-1"}};
    srv = std::make_unique<si::Server>(o);
    srv->On("SELECT 1", si::Reply::Scalar("1", si::Type::kInt));  // a pool's round trip on opening
    script(*srv);
    si::ScriptInspection(*srv);
    srv->Start();
    rec.engine = "mssql";
    rec.name = name;
    rec.host = "127.0.0.1";
    rec.port = srv->port();
    rec.username = "sa";
    rec.password = "Secret-pass-1";
    rec.tls_mode = "disabled";
    rec.backup_dir = folder.string();
    rec.backup_dir_local = folder.string();
  }
  ~Instance() {
    EXPECT_EQ(srv->UnexpectedReport(), "") << rec.name;
    srv->Stop();
  }
  std::vector<std::string> Texts(std::string_view prefix) const {
    std::vector<std::string> out;
    for (const auto& t : srv->Texts())
      if (t.starts_with(prefix)) out.push_back(t);
    return out;
  }
  // What is left in the backup folder.
  std::vector<std::string> Leftovers() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
    return out;
  }
};

class MssqlRunnerIT : public ::testing::Test {
 protected:
  RunnerFixture f;
  std::unique_ptr<Instance> source;
  store::Storage local;
  store::Job job;

  void SetUp() override {
    source = std::make_unique<Instance>(f.dir.path(), "sql-source", [](si::Server& s) {
      s.AddDatabase({.name = "Sales"});
      s.AddDatabase({.name = "Stock"});
      ScriptRowCounts(s, "Sales", {{"dbo", "orders", "12"}, {"sales", "lines", "30"}});
      ScriptRowCounts(s, "Stock", {});
    });
    ASSERT_TRUE(f.db->CreateServer(source->rec));
    local = f.LocalStorage("local");
    job.uuid = newUUID();
    job.name = "sql nightly";
    job.server_id = source->rec.id;
    job.method = "mssql_native";
    job.db_mode = store::JobDBMode::kInclude;
    job.databases = {"Sales"};
    job.compression = "zstd";
    store::JobTarget t;
    t.storage_id = local.id;
    job.targets.push_back(t);
    ASSERT_TRUE(f.db->CreateJob(job));
  }

  store::Run Backup(const std::string& type) {
    store::Run run = f.RunBackup(job, type);
    EXPECT_EQ(run.status, store::RunStatus::kSuccess) << run.error << "\n" << testutil::ReadFile(f.r->RunLogPath(run.id));
    return run;
  }
};

TEST_F(MssqlRunnerIT, FullAndDifferentialRunsAreListedAndRestoredOnAnotherInstance) {
  store::Run full = Backup("full");
  ASSERT_EQ(full.status, store::RunStatus::kSuccess);
  EXPECT_EQ(full.type, store::RunType::kFull);
  source->srv->Write("Sales", 3);
  store::Run diff = Backup("differential");
  ASSERT_EQ(diff.status, store::RunStatus::kSuccess);
  EXPECT_EQ(diff.type, store::RunType::kDifferential);
  ASSERT_TRUE(diff.base_id.has_value());
  EXPECT_EQ(*diff.base_id, full.id);
  EXPECT_THAT(testutil::ReadFile(f.r->RunLogPath(diff.id)),
              ::testing::HasSubstr("Differential based on full backup #" + std::to_string(full.id)));

  // Exactly the two BACKUP statements, the second a differential; the server's
  // temporary files are gone from its folder.
  auto backups = source->Texts("BACKUP ");
  ASSERT_EQ(backups.size(), 2u);
  EXPECT_THAT(backups[0], ::testing::MatchesRegex("BACKUP DATABASE \\[Sales\\] TO DISK = N'.*/brevane-.*-Sales\\.bak' "
                                                  "WITH CHECKSUM, FORMAT, INIT, SKIP, STATS = 10, COMPRESSION, "
                                                  "NAME = N'Brevane sql nightly'"));
  EXPECT_THAT(backups[1], ::testing::MatchesRegex("BACKUP DATABASE \\[Sales\\] TO DISK = N'.*/brevane-.*-Sales\\.bak' "
                                                  "WITH DIFFERENTIAL, CHECKSUM, FORMAT, INIT, SKIP, STATS = 10, "
                                                  "COMPRESSION, NAME = N'Brevane sql nightly'"));
  EXPECT_THAT(source->Leftovers(), ::testing::IsEmpty());

  for (const store::Run* run : {&full, &diff}) {
    ASSERT_EQ(run->databases.size(), 1u);
    EXPECT_EQ(run->databases[0].name, "Sales");
    EXPECT_EQ(run->databases[0].rows, 42);
    ASSERT_TRUE(run->meta.contains("mssql"));
    EXPECT_TRUE(run->meta.at("mssql").contains("Sales")) << run->meta.at("mssql").dump();
    ASSERT_FALSE(run->files.empty());
  }
  // The differential's header names the full backup's checkpoint as its base.
  EXPECT_EQ(diff.meta.at("mssql").at("Sales").value("differential_base_lsn", ""),
            full.meta.at("mssql").at("Sales").value("checkpoint_lsn", "?"))
      << diff.meta.at("mssql").dump();

  store::RunFilter filter;
  filter.job_id = job.id;
  auto page = f.db->ListRuns(filter);
  ASSERT_TRUE(page) << page.error().Message();
  EXPECT_EQ(page->total, 2);
  std::set<int64_t> ids;
  for (const auto& r : page->items) ids.insert(r.id);
  EXPECT_EQ(ids, (std::set<int64_t>{full.id, diff.id}));

  // The differential onto another instance under a new name: full with NORECOVERY, then the
  // differential with RECOVERY, from the target's own backup folder.
  Instance target(f.dir.path(), "sql-target", [](si::Server& s) {
    s.OnPattern("SELECT dp\\.name FROM \\[[^\\]]+\\]\\.sys\\.database_principals dp LEFT JOIN .*",
                si::Reply::Rows(si::ResultSet{.columns = {{"name"}}, .rows = {}}));
    s.On("SELECT CASE WHEN SUSER_SNAME(owner_sid) IS NULL THEN '1' END FROM sys.databases WHERE name = @p1",
         si::Reply::Rows(si::ResultSet{.columns = {{""}}, .rows = {}}));
  });
  ASSERT_TRUE(f.db->CreateServer(target.rec));
  RestoreRequest req;
  req.target_server_id = target.rec.id;
  req.databases = {"Sales"};
  req.rename = {{"Sales", "Sales_copy"}};
  auto rs = f.r->StartRestore(diff.id, req, 0, "alice");
  ASSERT_TRUE(rs) << rs.error().Message();
  store::Restore rec = pitrfix::WaitRestore(*f.r, *f.db, rs->id, 180s);
  const std::string rlog = testutil::ReadFile(f.r->RestoreLogPath(rec.id));
  ASSERT_EQ(rec.status, store::RestoreStatus::kSuccess) << rec.error << "\n" << rlog;
  auto restores = target.Texts("RESTORE DATABASE [");
  ASSERT_EQ(restores.size(), 2u) << rlog;
  EXPECT_THAT(restores[0], ::testing::StartsWith("RESTORE DATABASE [Sales_copy] FROM DISK = N'"));
  EXPECT_THAT(restores[0], ::testing::HasSubstr("NORECOVERY"));
  EXPECT_THAT(restores[1], ::testing::StartsWith("RESTORE DATABASE [Sales_copy] FROM DISK = N'"));
  EXPECT_THAT(restores[1], ::testing::HasSubstr("RECOVERY"));
  EXPECT_THAT(restores[1], ::testing::Not(::testing::HasSubstr("NORECOVERY")));
  auto restored = target.srv->GetDatabase("Sales_copy");
  ASSERT_TRUE(restored) << rlog;
  EXPECT_EQ(restored->state, "ONLINE");
  EXPECT_THAT(target.Leftovers(), ::testing::IsEmpty()) << "the staged backup files are removed";
}

// A drill of the differential on a sandbox instance: its chain restored as "Sales__drill_<id>",
// row counts against the recorded ones, DBCC CHECKDB of the copy, two assertions (one a second
// statement hidden behind a SELECT, refused before it reaches the server) and the copy dropped.
TEST_F(MssqlRunnerIT, DrillOfADifferentialRestoresItsChainAndRefusesAHiddenWrite) {
  store::Run full = Backup("full");
  ASSERT_EQ(full.status, store::RunStatus::kSuccess);
  source->srv->Write("Sales", 2);
  store::Run diff = Backup("differential");
  ASSERT_EQ(diff.status, store::RunStatus::kSuccess);

  // The runner names the copy as the server folds names (lower case), which SQL Server takes alike.
  const std::string copy = "(?i:Sales__drill_[0-9]+)";
  Instance sandbox(f.dir.path(), "sql-sandbox", [&](si::Server& s) {
    s.OnPattern("SELECT s\\.name, t\\.name, ISNULL\\(SUM\\(p\\.rows\\), 0\\) FROM \\[" + copy + "\\]\\.sys\\.tables .*",
                si::Reply::Rows(si::ResultSet{
                    .columns = {{"name", si::Type::kNVarChar}, {"name", si::Type::kNVarChar}, {"", si::Type::kBigInt}},
                    .rows = {{"dbo", "orders", "12"}, {"sales", "lines", "30"}}}));
    s.OnPattern("SELECT COUNT_BIG\\(\\*\\) FROM \\[" + copy + "\\]\\.\\[dbo\\]\\.\\[orders\\]",
                si::Reply::Scalar("12", si::Type::kBigInt));
    s.OnPattern("SELECT COUNT_BIG\\(\\*\\) FROM \\[" + copy + "\\]\\.\\[sales\\]\\.\\[lines\\]",
                si::Reply::Scalar("30", si::Type::kBigInt));
    s.OnPattern("SELECT COUNT\\(\\*\\) FROM \\[" + copy + "\\]\\.sys\\.objects WHERE type IN \\('U', 'V'\\) AND is_ms_shipped = 0",
                si::Reply::Scalar("2", si::Type::kInt));
    s.OnPattern("DBCC CHECKDB \\(\\[" + copy + "\\]\\) WITH NO_INFOMSGS, ALL_ERRORMSGS", si::Reply::Ok());
    s.OnPattern("SELECT dp\\.name FROM \\[[^\\]]+\\]\\.sys\\.database_principals dp LEFT JOIN .*",
                si::Reply::Rows(si::ResultSet{.columns = {{"name"}}, .rows = {}}));
    s.On("SELECT CASE WHEN SUSER_SNAME(owner_sid) IS NULL THEN '1' END FROM sys.databases WHERE name = @p1",
         si::Reply::Rows(si::ResultSet{.columns = {{""}}, .rows = {}}));
    s.On("SELECT error_number, error_message FROM sys.dm_exec_describe_first_result_set(@p1, NULL, 0)",
         si::Reply::Rows(si::ResultSet{
             .columns = {{"error_number", si::Type::kInt}, {"error_message", si::Type::kNVarChar}},
             .rows = {{std::nullopt, std::nullopt}}}));
    s.OnPattern("SET XACT_ABORT ON; BEGIN TRANSACTION; CREATE USER \\[brevane_assert_[0-9a-f]{16}\\] WITHOUT LOGIN; "
                "ALTER ROLE db_datareader ADD MEMBER \\[brevane_assert_[0-9a-f]{16}\\]; EXECUTE AS USER = "
                "N'brevane_assert_[0-9a-f]{16}'; EXEC sp_executesql @p1; REVERT; ROLLBACK TRANSACTION",
                si::Reply::Scalar("42", si::Type::kInt))
        .params = std::vector<si::Value>{"SELECT SUM(n) FROM dbo.orders"};
  });
  ASSERT_TRUE(f.db->CreateServer(sandbox.rec));

  store::Drill d;
  d.job_id = job.id;
  d.name = "sql drill";
  d.target_server_id = sandbox.rec.id;
  d.assertions = {{"order total", "Sales", "SELECT SUM(n) FROM dbo.orders"},
                  {"hidden write", "Sales", "SELECT 1 COMMIT DELETE FROM dbo.orders"}};
  ASSERT_TRUE(f.db->CreateDrill(d));
  auto dr0 = f.r->StartDrill(d.id, diff.id, "manual", "alice");
  ASSERT_TRUE(dr0) << dr0.error().Message();
  store::DrillRun dr;
  ASSERT_TRUE(testutil::WaitFor(
      [&] {
        auto got = f.db->GetDrillRun(dr0->id);
        if (!got || got->status == "running") return false;
        dr = *got;
        return !f.r->Task(fmt::format("drill:{}", dr0->id));
      },
      180s))
      << "the drill did not end";
  const std::string log = testutil::ReadFile(f.r->DrillLogPath(dr.id));
  const std::string temp = "Sales__drill_" + std::to_string(dr.id);
  ASSERT_EQ(dr.databases.size(), 1u) << dr.error << "\n" << log;
  EXPECT_EQ(dr.databases[0].temp, temp);
  EXPECT_EQ(dr.databases[0].tables, 2);
  EXPECT_EQ(dr.databases[0].rows, 42);
  std::map<std::string, const store::DrillCheck*> by;
  for (const auto& check : dr.checks) by[check.kind + ":" + check.name] = &check;
  ASSERT_TRUE(by.count("rows:Row counts")) << log;
  EXPECT_EQ(by["rows:Row counts"]->status, "ok") << by["rows:Row counts"]->message;
  ASSERT_TRUE(by.count("integrity:DBCC CHECKDB")) << log;
  EXPECT_EQ(by["integrity:DBCC CHECKDB"]->status, "ok") << by["integrity:DBCC CHECKDB"]->message;
  EXPECT_EQ(by["integrity:DBCC CHECKDB"]->database, "Sales");
  ASSERT_TRUE(by.count("sql:order total")) << log;
  EXPECT_EQ(by["sql:order total"]->status, "ok") << by["sql:order total"]->message;
  EXPECT_EQ(by["sql:order total"]->actual, "42");
  ASSERT_TRUE(by.count("sql:hidden write")) << log;
  EXPECT_EQ(by["sql:hidden write"]->status, "failed");
  EXPECT_THAT(by["sql:hidden write"]->message,
              ::testing::HasSubstr("the assertion must be exactly one SELECT statement"));
  EXPECT_EQ(dr.status, "failed") << dr.error;
  EXPECT_TRUE(dr.leftover.empty());

  // The chain went in as the copy (full without recovery, then the differential with it) and the
  // copy is gone again; the hidden write never reached the server.
  auto restores = sandbox.Texts("RESTORE DATABASE [" + temp + "] FROM DISK");
  EXPECT_EQ(restores.size(), 2u) << log;
  EXPECT_EQ(sandbox.Texts("DROP DATABASE [" + temp + "]").size(), 1u) << log;
  EXPECT_FALSE(sandbox.srv->GetDatabase(temp).has_value());
  for (const auto& c : sandbox.srv->Calls())
    for (const auto& p : c.params) EXPECT_THAT(p.value.value_or(""), ::testing::Not(::testing::HasSubstr("COMMIT"))) << c.text;
  EXPECT_THAT(sandbox.Leftovers(), ::testing::IsEmpty());
}

}  // namespace
}  // namespace brevane::runner
