// SQL Server log archiving through the runner, against the SQL Server stand-in: the archiver's
// session takes log backups, the uploader seals and stores them like any other engine's logs, and
// each archived record continues the previous one of its database.

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/mssql/standin_record_test.h"
#include "internal/pipeline/pipeline.h"
#include "internal/runner/fixture_test.h"
#include "internal/runner/internal.h"
#include "tests/mssqlstandin/inspection.h"
#include "tests/mssqlstandin/standin.h"

namespace brevane::runner {
namespace {

namespace fs = std::filesystem;
namespace si = mssqlstandin;
using namespace std::chrono_literals;
using testutil::WaitFor;

TEST(MssqlArchiverIT, LogBackupsAreStoredAndContinueEachOther) {
  RunnerFixture f;
  f.r->archive_upload_every = 200ms;
  const fs::path folder = f.dir.path() / "mssql-backup";
  fs::create_directories(folder);
  si::Options o;
  o.backup_dir_local = folder.string();
  si::Server srv(o);
  si::Database sales{.name = "Sales"};
  // Starts the log chain at the database's current position; the test takes no full backup that
  // could start it.
  sales.chain_lsn = sales.lsn;
  srv.AddDatabase(sales);
  // Replies are scripted before the server starts, since any statement without one shows up in the
  // unexpected report checked at the end.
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

  // A failed listing counts as no files, so the waits below simply poll again.
  auto files = [&] {
    auto l = f.db->ListLogFiles(job.uuid);
    return l ? *l : std::vector<store::LogFile>{};
  };
  auto log = [&] { return testutil::ReadFile(f.r->ArchiveLogPath(job.id)); };
  f.r->SyncArchivers();
  ASSERT_TRUE(f.r->ArchiverStatus(job.id).second);
  ASSERT_TRUE(WaitFor([&] { return files().size() == 1; }, 30s)) << log();
  srv.Write("Sales", 5);
  // Asks for the next log backup at once instead of waiting for the archiver's own schedule.
  ASSERT_TRUE(f.r->RotateLog(job.id));
  ASSERT_TRUE(WaitFor([&] { return files().size() == 2; }, 30s)) << log();

  auto recs = files();
  EXPECT_EQ(recs[0].file_name, "00000001-Sales.trn");
  EXPECT_EQ(recs[1].file_name, "00000002-Sales.trn");
  EXPECT_EQ(recs[1].seq, 2);
  EXPECT_EQ(recs[0].meta.at("database"), "Sales");
  // The second backup must begin at the very LSN where the first ended; SQL Server cannot restore
  // a log sequence across a gap.
  EXPECT_EQ(recs[1].meta.at("first_lsn"), recs[0].meta.at("last_lsn"));
  // The previous log backup of the same database gives the start of the span.
  EXPECT_EQ(recs[1].first_ts, recs[0].last_ts);
  ASSERT_EQ(recs[0].locations.size(), 1u);
  EXPECT_EQ(recs[0].locations[0].status, "ok");
  EXPECT_EQ(recs[0].compression, "zstd");
  // Reads the stored file back through decompression, because size_bytes is compared with the
  // unpacked length, not with the size on disk.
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
  // Polled, because a catalogue record does not yet prove that the staged copy is gone.
  ASSERT_TRUE(WaitFor([&] { return staged().empty(); }, 10s)) << staged();
  EXPECT_TRUE(fs::is_empty(folder));
  // The archiver is stopped before the log is read, as the message looked for is about the stop,
  // and before the report, so that its last statements count too.
  f.r->StopArchiver(job.id);
  EXPECT_NE(log().find("Log backups stopped: the transaction log of databases in the FULL recovery model"),
            std::string::npos)
      << log();
  EXPECT_EQ(srv.UnexpectedReport(), "");
  srv.Stop();
}

}  // namespace
}  // namespace brevane::runner
