// Housekeeping removes what failed copies of old runs left on their storages before it forgets the
// runs, and keeps the record of a storage that is down: a real `rclone serve sftp` frozen with
// SIGSTOP for one pass and answering again for the next, beside a local folder that always works.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <optional>
#include <thread>

#include "internal/auth/auth.h"
#include "internal/runner/fixture_test.h"
#include "internal/runner/internal.h"
#include "internal/storage/testing/servers.h"

namespace brevane::runner {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using store::LocationStatus;
using store::RunStatus;

struct Resume {
  int pid = 0;
  ~Resume() {
    if (pid > 0) ::kill(pid, SIGCONT);
  }
};

class LeftoverIT : public ::testing::Test {
 protected:
  void SetUp() override {
    f.SetSettings([](store::Settings& s) {
      s.history_days = 90;
      s.timezone = "UTC";
    });
    f.r->clock = &clock;
    f.r->recover_limit = 3s;
    ASSERT_TRUE(storage::testing::StartRcloneSftp(sftp, served.str(), "brv", pass, cache.str()))
        << sftp.Output();
    remote.name = "remote";
    remote.type = "sftp";
    remote.config = {{"host", "127.0.0.1"},
                     {"port", std::to_string(sftp.port())},
                     {"user", "brv"},
                     {"pass", pass},
                     {"folder", "base"}};
    ASSERT_TRUE(f.db->CreateStorage(remote));
    local = f.LocalStorage("local");
  }

  // An old run whose one copy failed on st, with what its upload left in the folder at root.
  store::Run OldRun(RunStatus status, const store::Storage& st, const fs::path& root,
                    std::optional<TimePoint> finished = std::nullopt) {
    store::Run r;
    r.uuid = newUUID();
    r.job_name = "hk";
    r.job_slug = "hk-1";
    r.method = "mysqldump";
    r.status = status;
    r.started_at = clock.Now() - 91 * 24h;
    // Finished after its copy was recorded, as every run is.
    r.finished_at = finished ? *finished : std::chrono::system_clock::now() + 1h;
    r.dir_name = "run-" + std::to_string(++n);
    EXPECT_TRUE(f.db->CreateRun(r));
    store::RunLocation l;
    l.run_id = r.id;
    l.storage_id = st.id;
    l.storage_name = st.name;
    l.storage_type = st.type;
    l.path = r.RelDir();
    l.status = LocationStatus::kFailed;
    l.error = "the storage stopped responding";
    EXPECT_TRUE(f.db->AddLocation(l));
    testutil::WriteFile(root / r.RelDir() / "shop.sql.zst", "half of a dump");
    return r;
  }
  bool Kept(int64_t id) { return f.db->GetRun(id).has_value(); }

  RunnerFixture f;
  base::FakeClock clock{
      base::TimePoint(std::chrono::sys_days(std::chrono::year_month_day(
                          std::chrono::year(2026), std::chrono::month(6), std::chrono::day(15))) +
                      10h)};
  testutil::TempDir served, cache;
  storage::testing::ChildServer sftp;
  const std::string pass = "pw-" + auth::RandomToken(12);
  store::Storage remote, local;
  int n = 0;
};

TEST_F(LeftoverIT, FolderOfAFailedCopyGoesBeforeItsRecordAndADownStorageKeepsIt) {
  const fs::path remote_root = served.path() / "base";
  const fs::path local_root = local.config.at("path");
  auto on_remote = OldRun(RunStatus::kFailed, remote, remote_root);
  auto on_local = OldRun(RunStatus::kCanceled, local, local_root);
  auto deleted = OldRun(RunStatus::kDeleted, local, local_root);

  // The remote storage does not answer during the first pass.
  Resume resume{sftp.pid()};
  ASSERT_GT(resume.pid, 0);
  ASSERT_EQ(::kill(resume.pid, SIGSTOP), 0);
  const auto begun = std::chrono::steady_clock::now();
  f.r->Housekeeping();
  // One bounded attempt for the storage that is down, not one per record.
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 30s);
  EXPECT_TRUE(Kept(on_remote.id));
  EXPECT_TRUE(fs::exists(remote_root / on_remote.RelDir() / "shop.sql.zst"));
  auto kept = f.db->GetRun(on_remote.id);
  ASSERT_TRUE(kept);
  ASSERT_EQ(kept->locations.size(), 1u);
  EXPECT_EQ(kept->locations[0].path, on_remote.RelDir());
  // The storage that works is cleaned meanwhile, and those records go.
  for (const auto& r : {on_local, deleted}) {
    EXPECT_FALSE(Kept(r.id)) << r.dir_name;
    EXPECT_FALSE(fs::exists(local_root / r.RelDir())) << r.dir_name;
  }

  // Answering again: the next pass removes the folder, then the record.
  ::kill(resume.pid, SIGCONT);
  resume.pid = 0;
  f.r->Housekeeping();
  EXPECT_FALSE(fs::exists(remote_root / on_remote.RelDir()));
  EXPECT_FALSE(Kept(on_remote.id));
}

TEST_F(LeftoverIT, ACopyMadeAfterTheRunEndedIsNotTakenForItsOwnFolder) {
  const fs::path local_root = local.config.at("path");
  // A deleted run whose upload to the local folder failed, and whose later copy to the remote,
  // made after the run ended, failed too: that copy may have been refused a folder that holds
  // someone else's files, so that folder is not the run's to remove.
  const TimePoint ended = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) + 1s;
  auto run = OldRun(RunStatus::kDeleted, local, local_root, ended);
  while (std::chrono::system_clock::now() < ended + 50ms) std::this_thread::sleep_for(20ms);
  store::RunLocation later;
  later.run_id = run.id;
  later.storage_id = remote.id;
  later.storage_name = remote.name;
  later.storage_type = remote.type;
  later.path = run.RelDir();
  later.status = LocationStatus::kFailed;
  ASSERT_TRUE(f.db->AddLocation(later));
  testutil::WriteFile(served.path() / "base" / run.RelDir() / "other.sql.zst", "not this run's");

  f.r->Housekeeping();
  EXPECT_FALSE(fs::exists(local_root / run.RelDir()));
  EXPECT_TRUE(fs::exists(served.path() / "base" / run.RelDir() / "other.sql.zst"));
  auto kept = f.db->GetRun(run.id);
  ASSERT_TRUE(kept);
  ASSERT_EQ(kept->locations.size(), 1u);
  EXPECT_EQ(kept->locations[0].id, later.id);
}

}  // namespace
}  // namespace brevane::runner
