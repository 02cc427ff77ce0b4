// A storage that stops answering in the middle of a streamed upload: a real `rclone serve sftp`
// frozen with SIGSTOP while a real mariadb-dump streams into it and into a second, healthy remote.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <thread>

#include "internal/runner/stall_fixture_test.h"

namespace brevane::runner {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using stallfix::ServedBytes;
using stallfix::StallIT;
using stallfix::Thaw;
using ::testing::HasSubstr;
using ::testing::Not;
using stallfix::SlowRelay;

TEST_F(StallIT, FrozenStorageFailsItsCopyAndFreesTheSlot) {
  f.SetSettings([](store::Settings& s) { s.max_concurrent = 1; });
  f.r->upload_stall = 8s;
  auto a = Sftp("steady", steady);
  auto b = Sftp("frozen", frozen);
  auto job = Job("Stalls", {a, b});
  job.options.bwlimit = "800k";
  ASSERT_TRUE(f.db->UpdateJob(job));
  auto next = Job("Queued behind", {a});

  auto started = f.r->StartBackup(job.id, "full", "manual", "t");
  ASSERT_TRUE(started) << started.error().Message();
  // Frozen once its data is arriving, so the upload is truly under way.
  auto until = std::chrono::steady_clock::now() + 60s;
  while (ServedBytes(frozen_dir.path()) < 256 * 1024 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  ASSERT_GE(ServedBytes(frozen_dir.path()), 256u * 1024);
  Thaw thaw{frozen.pid()};
  ASSERT_GT(thaw.pid, 0);
  ASSERT_EQ(::kill(thaw.pid, SIGSTOP), 0);

  // The only slot is taken: the second job waits for it.
  auto queued = f.r->StartBackup(next.id, "full", "manual", "t");
  ASSERT_TRUE(queued) << queued.error().Message();

  // Without the watchdog the first run never ends; with it, the stall limit, the bounded removal
  // and the rest of the healthy upload are all it takes.
  ASSERT_TRUE(WaitDone(job.id, 60s)) << "the run to the frozen storage never ended\n" << Log(started->id);
  auto run = f.db->GetRun(started->id);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->status, store::RunStatus::kPartial) << Log(run->id);
  EXPECT_EQ(run->error, "1/2 storages failed");
  ASSERT_EQ(run->locations.size(), 2u);
  for (const auto& l : run->locations) {
    if (l.storage_id == a.id) {
      EXPECT_EQ(l.status, store::LocationStatus::kOk) << l.error;
    } else {
      // Its folder could not be removed: the record stays, as still to be removed, for housekeeping.
      EXPECT_EQ(l.status, store::LocationStatus::kRemoving);
      EXPECT_EQ(l.error, "the storage stopped responding");
    }
  }
  EXPECT_THAT(Log(run->id), HasSubstr("Storage frozen: FAILED the storage stopped responding"));
  EXPECT_TRUE(fs::exists(steady_dir.path() / a.config.at("folder") / run->RelDir() / "manifest.json"));

  // The slot is free again: the queued job runs to its end while the storage is still frozen.
  ASSERT_TRUE(WaitDone(next.id, 90s)) << "the queued job never ran";
  auto second = f.db->GetRun(queued->id);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, store::RunStatus::kSuccess) << Log(second->id);

  // Answering again: housekeeping removes what the failed copy left, then its record; the run and
  // its good copy stay.
  ::kill(thaw.pid, SIGCONT);
  thaw.pid = 0;
  f.r->Housekeeping();
  const fs::path left = frozen_dir.path() / b.config.at("folder") / run->RelDir();
  EXPECT_FALSE(fs::exists(left));
  auto after = f.db->GetRun(run->id);
  ASSERT_TRUE(after);
  ASSERT_EQ(after->locations.size(), 1u);
  EXPECT_EQ(after->locations[0].storage_id, a.id);
  EXPECT_EQ(after->status, store::RunStatus::kPartial);
}

TEST_F(StallIT, AStorageThatAnswersEveryRequestLateIsNotJudgedStalled) {
  // Every request reaches the storage 5.5 s late. Uploading a file takes two requests (a look at
  // its name, then the upload), so the whole upload outlasts the 10 s limit while every answer comes
  // inside it, with room for a loaded machine's own slowness: the storage is slow, not stopped,
  // and the backup is stored.
  f.r->upload_stall = 10s;
  SlowRelay relay(steady.port(), 5500ms);
  ASSERT_GT(relay.port(), 0);
  auto slow = Sftp("slow", relay.port());
  auto job = Job("Slow storage", {slow});
  auto run = f.RunBackup(job, "full", 300s);
  const std::string log = Log(run.id);
  EXPECT_EQ(run.status, store::RunStatus::kSuccess) << log;
  ASSERT_EQ(run.locations.size(), 1u);
  EXPECT_EQ(run.locations[0].status, store::LocationStatus::kOk) << run.locations[0].error;
  EXPECT_THAT(log, Not(HasSubstr("stopped responding")));
  EXPECT_TRUE(fs::exists(steady_dir.path() / slow.config.at("folder") / run.RelDir() / "manifest.json")) << log;
}

}  // namespace
}  // namespace brevane::runner
