// A copy whose folder its storage did not remove (a user's delete, the clean-up of an interrupted
// upload) is recorded as still to be removed: it is no copy to restore from, its record and its run
// stay, and housekeeping tries again each pass until the folder is gone. The storage is a real
// `rclone serve sftp` frozen with SIGSTOP and answering again later; a local folder always works.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <thread>

#include "internal/runner/leftover_fixture_test.h"

namespace brevane::runner {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using leftoverfix::Resume;
using store::LocationStatus;
using store::RunStatus;
using ::testing::HasSubstr;

class RemovalIT : public leftoverfix::LeftoverIT {
 protected:
  const store::RunLocation* On(const store::Run& run, const store::Storage& st) {
    for (const auto& l : run.locations) {
      if (l.storage_id == st.id) return &l;
    }
    return nullptr;
  }
  store::RunLocation AddCopy(const store::Run& run, const store::Storage& st, LocationStatus status) {
    store::RunLocation l;
    l.run_id = run.id;
    l.storage_id = st.id;
    l.storage_name = st.name;
    l.storage_type = st.type;
    l.path = run.RelDir();
    l.status = status;
    EXPECT_TRUE(f.db->AddLocation(l));
    return l;
  }
  void Freeze() {
    resume.pid = sftp.pid();
    ASSERT_GT(resume.pid, 0);
    ASSERT_EQ(::kill(resume.pid, SIGSTOP), 0);
  }
  void Thaw() {
    ::kill(resume.pid, SIGCONT);
    resume.pid = 0;
  }
  fs::path RemoteRoot() { return served.path() / "base"; }
  fs::path LocalRoot() { return local.config.at("path"); }
  Resume resume;
};

TEST_F(RemovalIT, ADeleteTheStorageDidNotCarryOutIsFinishedByHousekeeping) {
  // One copy deleted of a run stored twice, and a run deleted whole.
  store::Run twice = OldRun(RunStatus::kSuccess, remote, RemoteRoot(), std::nullopt, LocationStatus::kOk);
  AddCopy(twice, local, LocationStatus::kOk);
  testutil::WriteFile(LocalRoot() / twice.RelDir() / "shop.sql.zst", "a dump");
  twice = *f.db->GetRun(twice.id);
  store::Run whole = OldRun(RunStatus::kSuccess, remote, RemoteRoot(), std::nullopt, LocationStatus::kOk);

  Freeze();
  auto deadline = [] { return base::WithTimeout(base::Background(), std::chrono::seconds(3)); };
  auto one = f.r->DeleteRun(deadline(), twice.id, On(twice, remote)->id, false);
  ASSERT_FALSE(one);
  EXPECT_THAT(one.error().Message(), HasSubstr("remote: "));
  EXPECT_THAT(one.error().Message(), HasSubstr("marked for removal and housekeeping tries again"));
  auto all = f.r->DeleteRun(deadline(), whole.id, 0, false);
  ASSERT_FALSE(all);

  // Neither copy is offered any more, and the run deleted whole has no copy left to count.
  twice = *f.db->GetRun(twice.id);
  ASSERT_NE(On(twice, remote), nullptr);
  EXPECT_EQ(On(twice, remote)->status, LocationStatus::kRemoving);
  EXPECT_EQ(twice.status, RunStatus::kSuccess);
  EXPECT_FALSE(f.r->pickLocation(twice, On(twice, remote)->id));
  auto picked = f.r->pickLocation(twice, 0);
  ASSERT_TRUE(picked);
  EXPECT_EQ(picked->location.storage_id, local.id);
  whole = *f.db->GetRun(whole.id);
  ASSERT_EQ(whole.locations.size(), 1u);
  EXPECT_EQ(whole.locations[0].status, LocationStatus::kRemoving);
  EXPECT_EQ(whole.status, RunStatus::kDeleted);
  EXPECT_FALSE(f.r->pickLocation(whole, 0));

  // Still frozen: the records stay (the old deleted run too), and the pass stays bounded.
  const auto begun = std::chrono::steady_clock::now();
  f.r->Housekeeping();
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 30s);
  EXPECT_TRUE(fs::exists(RemoteRoot() / whole.RelDir() / "shop.sql.zst"));
  ASSERT_TRUE(Kept(whole.id));
  EXPECT_EQ(f.db->GetRun(whole.id)->locations.size(), 1u);
  ASSERT_NE(On(*f.db->GetRun(twice.id), remote), nullptr);

  // Answering again: the folders go, then their records; the other copy is untouched.
  Thaw();
  f.r->Housekeeping();
  EXPECT_FALSE(fs::exists(RemoteRoot() / twice.RelDir()));
  EXPECT_FALSE(fs::exists(RemoteRoot() / whole.RelDir()));
  twice = *f.db->GetRun(twice.id);
  EXPECT_EQ(On(twice, remote), nullptr);
  ASSERT_NE(On(twice, local), nullptr);
  EXPECT_EQ(On(twice, local)->status, LocationStatus::kOk);
  EXPECT_TRUE(fs::exists(LocalRoot() / twice.RelDir() / "shop.sql.zst"));
  // The old deleted run had nothing left once its folder was gone, and went too.
  EXPECT_FALSE(Kept(whole.id));
}

TEST_F(RemovalIT, OneStorageThatIsDownDelaysNoOtherAndEachRemovesOnlyWhatIsItsOwn) {
  // A failed run whose upload could not be cleaned up, on the frozen storage.
  store::Run failed =
      OldRun(RunStatus::kFailed, remote, RemoteRoot(), std::nullopt, LocationStatus::kRemoving);
  // A copy to a further storage made after its run ended, into a folder where someone else put a
  // file since: only the run's own files go.
  store::Run later = OldRun(RunStatus::kSuccess, remote, RemoteRoot(), std::chrono::system_clock::now() - 1h,
                            LocationStatus::kOk);
  later.files = {
      {.name = "shop.sql.zst", .size = 14, .sha256 = "", .kind = "sql", .database = "shop", .raw_size = 0}};
  ASSERT_TRUE(f.db->UpdateRun(later));
  AddCopy(later, local, LocationStatus::kRemoving);
  testutil::WriteFile(LocalRoot() / later.RelDir() / "shop.sql.zst", "half of a dump");
  testutil::WriteFile(LocalRoot() / later.RelDir() / "manifest.json", "{}");
  testutil::WriteFile(LocalRoot() / later.RelDir() / "notes.txt", "someone else's");

  Freeze();
  f.r->Housekeeping();
  // The local folder was done meanwhile, the stranger's file kept.
  EXPECT_FALSE(fs::exists(LocalRoot() / later.RelDir() / "shop.sql.zst"));
  EXPECT_FALSE(fs::exists(LocalRoot() / later.RelDir() / "manifest.json"));
  EXPECT_EQ(testutil::ReadFile(LocalRoot() / later.RelDir() / "notes.txt"), "someone else's");
  EXPECT_EQ(On(*f.db->GetRun(later.id), local), nullptr);
  // The failed run is old enough to be forgotten, but not while its folder may still lie there.
  ASSERT_TRUE(Kept(failed.id));
  EXPECT_EQ(f.db->GetRun(failed.id)->locations.at(0).status, LocationStatus::kRemoving);
  EXPECT_TRUE(fs::exists(RemoteRoot() / failed.RelDir() / "shop.sql.zst"));

  Thaw();
  f.r->Housekeeping();
  EXPECT_FALSE(fs::exists(RemoteRoot() / failed.RelDir()));
  EXPECT_FALSE(Kept(failed.id));
  // The kept copy of the later run's own upload is retention's, not housekeeping's.
  EXPECT_TRUE(fs::exists(RemoteRoot() / later.RelDir() / "shop.sql.zst"));
}

TEST_F(RemovalIT, AnInterruptedUploadThatCannotBeRemovedAtStartIsRemovedLater) {
  store::Run cut;
  cut.uuid = newUUID();
  cut.job_name = "hk";
  cut.job_slug = "hk-1";
  cut.method = "mysqldump";
  cut.status = RunStatus::kRunning;
  cut.started_at = std::chrono::system_clock::now();
  cut.dir_name = "cut-off";
  ASSERT_TRUE(f.db->CreateRun(cut));
  AddCopy(cut, remote, LocationStatus::kUploading);
  testutil::WriteFile(RemoteRoot() / cut.RelDir() / "shop.sql.zst", "half of a dump");

  Freeze();
  f.r->RecoverInterrupted();
  // The start-up clean-up runs on workers of its own: wait for it to give up.
  auto until = std::chrono::steady_clock::now() + 30s;
  auto status = [&] { return f.db->GetRun(cut.id)->locations.at(0).status; };
  while (status() != LocationStatus::kRemoving && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(50ms);
  ASSERT_EQ(status(), LocationStatus::kRemoving);
  EXPECT_EQ(f.db->GetRun(cut.id)->locations.at(0).error, "interrupted");
  EXPECT_TRUE(fs::exists(RemoteRoot() / cut.RelDir() / "shop.sql.zst"));

  Thaw();
  f.r->Housekeeping();
  EXPECT_FALSE(fs::exists(RemoteRoot() / cut.RelDir()));
  auto after = f.db->GetRun(cut.id);
  ASSERT_TRUE(after);  // a recent failed run stays in the history
  EXPECT_EQ(after->status, RunStatus::kFailed);
  EXPECT_TRUE(after->locations.empty());
}

}  // namespace
}  // namespace brevane::runner
