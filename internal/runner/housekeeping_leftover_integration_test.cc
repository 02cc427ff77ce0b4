// Housekeeping removes what failed copies of old runs left on their storages before it forgets the
// runs, and keeps the record of a storage that is down: a real `rclone serve sftp` frozen with
// SIGSTOP for one pass and answering again for the next, beside a local folder that always works.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <optional>
#include <thread>

#include "internal/runner/leftover_fixture_test.h"

namespace brevane::runner {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using store::LocationStatus;
using store::RunStatus;

using leftoverfix::LeftoverIT;
using leftoverfix::Resume;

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
