// A target server whose default data folder cannot be read is refused before anything is staged:
// the files would otherwise be placed at the root of its disk ("MOVE … TO N'/Sales.mdf'").

#include <gtest/gtest.h>

#include "internal/mssql/driver.h"
#include "internal/mssql/standin_record_test.h"
#include "internal/tasklog/tasklog.h"
#include "tests/mssqlstandin/inspection.h"
#include "tests/mssqlstandin/standin.h"
#include "tests/testutil.h"

namespace brevane::mssql {
namespace {

namespace si = mssqlstandin;

// A source that must not be read.
class untouchedSource final : public engine::RestoreSource {
 public:
  std::string Describe() const override { return "nowhere"; }
  std::map<std::string, store::BackupFile> Files() const override { return {}; }
  base::Result<engine::OpenedFile> Open(const base::ContextPtr&, const store::BackupFile&) override {
    ++opened;
    return base::Fail(base::ErrorKind::kUnavailable, "not to be opened");
  }
  base::Status Preflight(const base::ContextPtr&, const std::vector<store::BackupFile>&) override {
    return base::Ok();
  }
  void SetEstimate(int64_t) override {}
  void SetPhase(std::string_view) override {}
  int opened = 0;
};

TEST(MssqlRestoreDataFolder, AnUnreadableDefaultDataFolderIsRefused) {
  testutil::TempDir dir;
  si::Options o;
  o.backup_dir_local = dir.str();
  o.data_dir = "";  // SERVERPROPERTY('InstanceDefaultDataPath') is NULL, master's file has no folder
  si::Server srv(o);
  srv.On("SELECT 1", si::Reply::Scalar("1", si::Type::kInt));
  si::ScriptInspection(srv);
  srv.Start();
  auto log = tasklog::Logger::Open((dir.path() / "task.log").string());
  ASSERT_TRUE(log);
  engine::Env env;
  env.ctx = base::Background();
  env.log = log->get();
  env.loc = base::Zone::UTC();
  engine::RestoreSpec spec;
  spec.run.id = 4;
  spec.run.method = "mssql_native";
  spec.run.type = store::RunType::kFull;
  store::DBEntry sales;
  sales.name = "Sales";
  sales.file = "Sales.bak.zst";
  spec.run.databases = {sales};
  spec.databases = spec.run.databases;
  spec.target = StandinRecord(srv.port(), "target", dir.str());
  untouchedSource source;
  Driver d;
  auto st = d.Restore(env, source, spec);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "the default data folder of target cannot be read (SERVERPROPERTY('InstanceDefaultDataPath') and "
            "master's files gave none) — set the instance's default data folder, or let the login read "
            "sys.master_files");
  EXPECT_EQ(source.opened, 0);
  for (const auto& t : srv.Texts())
    EXPECT_FALSE(t.starts_with("RESTORE DATABASE") || t.starts_with("RESTORE LOG")) << t;
  EXPECT_EQ(srv.UnexpectedReport(), "");
  srv.Stop();
}

}  // namespace
}  // namespace brevane::mssql
