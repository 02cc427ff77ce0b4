// Storages that stop answering while a staged run is uploaded, or while any run's copy is read back
// for its check: a real `rclone serve sftp` frozen with SIGSTOP, a real mariadb-dump, real rclone.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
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

// The run ended "partial": the frozen storage's copy failed as stalled, the steady one is stored.
void ExpectFrozenCopyFailed(store::Store& db, int64_t run_id, const store::Storage& steady,
                            const fs::path& steady_dir, const std::string& log) {
  auto run = db.GetRun(run_id);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->status, store::RunStatus::kPartial) << log;
  EXPECT_EQ(run->error, "1/2 storages failed");
  ASSERT_EQ(run->locations.size(), 2u);
  for (const auto& l : run->locations) {
    if (l.storage_id == steady.id) {
      EXPECT_EQ(l.status, store::LocationStatus::kOk) << l.error;
    } else {
      // Its folder could not be removed: the record stays, as still to be removed, for housekeeping.
      EXPECT_EQ(l.status, store::LocationStatus::kRemoving);
      EXPECT_EQ(l.error, "the storage stopped responding");
    }
  }
  EXPECT_TRUE(fs::exists(steady_dir / steady.config.at("folder") / run->RelDir() / "manifest.json")) << log;
  // The frozen storage cannot remove the folder either, and the log says so.
  EXPECT_THAT(log, HasSubstr("Storage frozen: the folder " + run->RelDir() + " could not be removed: "));
}

TEST_F(StallIT, StagedUploadToAFrozenStorageFailsItsCopyAndFreesTheSlot) {
  f.SetSettings([](store::Settings& s) { s.max_concurrent = 1; });
  f.r->upload_stall = stallfix::kRoomyStallLimit;
  auto a = Sftp("steady", steady);
  auto b = Sftp("frozen", frozen);
  // The frozen storage comes first: the steady one is uploaded only after it gave up.
  auto job = Job("Staged stalls", {b, a});
  job.options.stream_upload = false;
  job.options.bwlimit = "800k";
  ASSERT_TRUE(f.db->UpdateJob(job));
  auto next = Job("Queued behind", {a});

  auto started = f.r->StartBackup(job.id, "full", "manual", "t");
  ASSERT_TRUE(started) << started.error().Message();
  // Frozen once the copied folder is arriving, so rclone's transfer is truly under way.
  auto until = std::chrono::steady_clock::now() + 90s;
  while (ServedBytes(frozen_dir.path()) < 256 * 1024 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  ASSERT_GE(ServedBytes(frozen_dir.path()), 256u * 1024) << Log(started->id);
  Thaw thaw{frozen.pid()};
  ASSERT_GT(thaw.pid, 0);
  ASSERT_EQ(::kill(thaw.pid, SIGSTOP), 0);

  auto queued = f.r->StartBackup(next.id, "full", "manual", "t");
  ASSERT_TRUE(queued) << queued.error().Message();

  // Without the watch rclone waits on the frozen storage for many minutes; with it, the stall limit,
  // the bounded removal and the steady upload are all it takes.
  ASSERT_TRUE(WaitDone(job.id, 90s)) << "the staged run to the frozen storage never ended\n"
                                     << Log(started->id);
  const std::string log = Log(started->id);
  ExpectFrozenCopyFailed(*f.db, started->id, a, steady_dir.path(), log);
  EXPECT_THAT(log, HasSubstr("Upload to frozen FAILED: the storage stopped responding"));
  EXPECT_THAT(log, HasSubstr("Upload to steady OK in "));
  // The faster statistics that feed the watch do not flood the log: about one line per 20 seconds.
  size_t stats_lines = 0;
  for (size_t at = log.find(", ETA "); at != std::string::npos; at = log.find(", ETA ", at + 1))
    ++stats_lines;
  EXPECT_LE(stats_lines, 8u) << log;

  // The slot is free again: the queued job runs while the storage is still frozen.
  ASSERT_TRUE(WaitDone(next.id, 90s)) << "the queued job never ran";
  auto second = f.db->GetRun(queued->id);
  ASSERT_TRUE(second);
  std::string copies;
  for (const auto& l : second->locations) copies += "copy on " + l.storage_name + ": " + l.error + "\n";
  EXPECT_EQ(second->status, store::RunStatus::kSuccess) << copies << Log(second->id);
}

TEST_F(StallIT, StorageFrozenDuringThePostUploadCheckFailsOnlyItsCopy) {
  struct Case {
    bool streamed;
    std::string frozen_at;  // the durability point at which the frozen storage stops answering
    std::string failed_line;
  };
  const Case cases[] = {
      {false, "uploaded", "Upload to frozen FAILED: the storage stopped responding"},
      {true, "uploaded", "Storage frozen: post-upload check failed: the storage stopped responding"},
      // The streamed data is stored, its manifest cannot be: the log still says which copy failed.
      {true, "streamed", "Storage frozen: FAILED the storage stopped responding"},
  };
  f.r->upload_stall = stallfix::kRoomyStallLimit;
  auto a = Sftp("steady", steady);
  auto b = Sftp("frozen", frozen);
  for (const auto& c : cases) {
    SCOPED_TRACE((c.streamed ? "streamed, frozen at " : "staged, frozen at ") + c.frozen_at);
    auto job = Job(std::string(c.streamed ? "Check stalls streamed " : "Check stalls staged ") + c.frozen_at,
                   {b, a});
    job.options.stream_upload = c.streamed;
    ASSERT_TRUE(f.db->UpdateJob(job));

    // The frozen storage is the first to reach the point: it stops answering there (just before its
    // copy is read back, or before its manifest is written).
    Thaw thaw;
    std::atomic<int> reached{0};
    f.r->durability_hook = [&](std::string_view point) {
      if (point != c.frozen_at || reached.fetch_add(1) != 0) return;
      thaw.pid = frozen.pid();
      ::kill(thaw.pid, SIGSTOP);
    };
    auto started = f.r->StartBackup(job.id, "full", "manual", "t");
    ASSERT_TRUE(started) << started.error().Message();
    ASSERT_TRUE(WaitDone(job.id, 90s)) << "the check on the frozen storage never ended\n" << Log(started->id);
    f.r->durability_hook = nullptr;
    EXPECT_GT(thaw.pid, 0);
    const std::string log = Log(started->id);
    ExpectFrozenCopyFailed(*f.db, started->id, a, steady_dir.path(), log);
    EXPECT_THAT(log, HasSubstr(c.failed_line));
    EXPECT_THAT(log, HasSubstr("Storage steady: post-upload check of names, sizes and the SHA-256"));
  }
}

}  // namespace
}  // namespace brevane::runner
