// What a restart finds of earlier work: the log of a run cut off says so, a log left under a new
// record's id by an earlier catalogue is set aside, and a verification that finds a file gone says
// that it is missing.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/runner/fixture_test.h"
#include "internal/runner/internal.h"
#include "internal/tasklog/tasklog.h"

namespace brevane::runner {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Builds catalogue entries and files by hand, then calls the runner's recovery, log and
// verification steps directly and checks what they leave behind. MakeRun creates the run first,
// because its location needs the id that gives it, and then writes the dump where that location
// points. It returns the run as read back from the catalogue, so callers hold a snapshot that
// later steps do not update.
store::Run MakeRun(RunnerFixture& f, const store::Storage& st, store::RunStatus status) {
  store::Run run;
  run.uuid = newUUID();
  run.job_name = "Nightly";
  run.job_slug = "nightly-1";
  run.dir_name = "20260101-000000-full-" + run.uuid.substr(0, 6);
  run.method = "mysqldump";
  run.status = status;
  const std::string body = "-- MariaDB dump\n-- Dump completed\n";
  // The recorded size is the length of the body written below, so record and file agree until a
  // test changes one of them.
  run.files = {{.name = "all.sql",
                .size = static_cast<int64_t>(body.size()),
                .sha256 = "",
                .kind = "sql",
                .database = "a",
                .raw_size = 0}};
  EXPECT_TRUE(f.db->CreateRun(run));
  store::RunLocation l;
  l.run_id = run.id;
  l.storage_id = st.id;
  l.storage_name = st.name;
  l.storage_type = "local";
  l.path = run.RelDir();
  // A run still marked running gets a copy still marked uploading, as a stop in mid-backup would
  // leave them; any other status gets a finished copy.
  l.status =
      status == store::RunStatus::kRunning ? store::LocationStatus::kUploading : store::LocationStatus::kOk;
  EXPECT_TRUE(f.db->AddLocation(l));
  testutil::WriteFile(fs::path(st.config.at("path")) / run.RelDir() / "all.sql", body);
  return *f.db->GetRun(run.id);
}

TEST(Interrupted, TheLogOfACutOffRunSaysSo) {
  RunnerFixture f;
  store::Storage st = f.LocalStorage("a");
  store::Run run = MakeRun(f, st, store::RunStatus::kRunning);
  auto log = tasklog::Logger::Open(f.r->RunLogPath(run.id));
  ASSERT_TRUE(log);
  (*log)->Print("Dumping database a");
  (void)(*log)->Close();
  // The log was written and closed beforehand, so finding both its old line and the notice shows
  // that recovery adds to the log instead of replacing it.
  f.r->RecoverInterrupted();
  std::string text = testutil::ReadFile(f.r->RunLogPath(run.id));
  EXPECT_THAT(text, HasSubstr("Dumping database a"));
  EXPECT_THAT(text, HasSubstr("INTERRUPTED: the server stopped while this backup ran"));
}

TEST(Interrupted, AnEarlierCatalogsLogIsSetAside) {
  RunnerFixture f;
  const std::string path = f.r->RunLogPath(1);
  testutil::WriteFile(path, "a run of another catalogue\n");
  testutil::WriteFile(path + ".earlier-1", "set aside before\n");
  // The name ending in .earlier-1 is taken, so this log must move to .earlier-2; reusing the first
  // name would destroy the log set aside before.
  f.r->setAsideStaleLog(path);
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(testutil::ReadFile(path + ".earlier-1"), "set aside before\n");
  EXPECT_EQ(testutil::ReadFile(path + ".earlier-2"), "a run of another catalogue\n");
  f.r->setAsideStaleLog(path);  // nothing there: nothing happens
  EXPECT_FALSE(fs::exists(path + ".earlier-3"));
}

TEST(Interrupted, AMissingFileIsReportedAsMissing) {
  RunnerFixture f;
  store::Storage st = f.LocalStorage("m");
  store::Run run = MakeRun(f, st, store::RunStatus::kSuccess);
  // Only the file goes. The catalogue still lists all.sql with an ok copy, so verification has to
  // notice the gap on the storage itself.
  fs::remove(fs::path(st.config.at("path")) / run.RelDir() / "all.sql");
  auto log = tasklog::Logger::WithoutFile();
  auto task = std::make_shared<Task>("verify", run.id, 0, "Verify", std::chrono::system_clock::now());
  EXPECT_FALSE(f.r->verifyRun(base::Background(), task, run.id, 0, *log));
  store::Run after = *f.db->GetRun(run.id);
  EXPECT_EQ(after.verify_msg, "m/all.sql: file all.sql is missing on the storage");
  EXPECT_EQ(after.locations[0].status, store::LocationStatus::kFailed);
}

}  // namespace
}  // namespace brevane::runner
