// A copy of a finished backup to a further storage that stops answering: a real `rclone serve sftp`
// frozen with SIGSTOP before the copy begins or while its data arrives. The copy fails within the
// stall limit, its rclone is killed, its task and pin go, and only what it wrote is removed once
// the storage answers again.

#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "internal/pipeline/pipeline.h"
#include "internal/runner/stall_fixture_test.h"

namespace brevane::runner {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using stallfix::ServedBytes;
using stallfix::StallIT;
using stallfix::Thaw;
using ::testing::HasSubstr;

// rclone processes of this program other than the sftp servers (the copy's transfers).
int TransfersRunning() {
  int n = 0;
  const std::string me = std::to_string(::getpid());
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string stat = testutil::ReadProcFile(e.path() / "stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state, ppid;
    rest >> state >> ppid;
    if (ppid != me || state == "Z") continue;
    std::string cmd = testutil::ReadProcFile(e.path() / "cmdline");
    if (cmd.find("rclone") != std::string::npos && cmd.find("serve") == std::string::npos) ++n;
  }
  return n;
}

class StallCopyIT : public StallIT {
 protected:
  // A finished run on a local storage with one large file, recorded with its checksum.
  store::Run BigRun(const store::Storage& local) {
    std::string data(96 << 20, '\0');
    std::mt19937_64 rng(7);
    for (size_t i = 0; i + 8 <= data.size(); i += 8) {
      uint64_t v = rng();
      std::memcpy(data.data() + i, &v, 8);
    }
    auto in = base::StringReader(data);
    pipeline::HashingReader hashed(in.get());
    std::vector<std::byte> sink(1 << 20);
    while (true) {
      auto n = hashed.Read(sink);
      if (!n || *n == 0) break;
    }
    store::Run run;
    run.uuid = newUUID();
    run.job_name = "Big";
    run.job_slug = "big";
    run.server_id = server.id;
    run.server_name = server.name;
    run.method = "mysqldump";
    run.type = store::RunType::kFull;
    run.status = store::RunStatus::kSuccess;
    run.started_at = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    run.finished_at = run.started_at;
    run.dir_name = "2026-01-01_full_" + auth::RandomToken(4);
    store::BackupFile f1;
    f1.name = "big.sql";
    f1.size = static_cast<int64_t>(data.size());
    f1.sha256 = hashed.SHA256();
    f1.kind = "dump";
    run.files = {f1};
    run.size_bytes = f1.size;
    EXPECT_TRUE(f.db->CreateRun(run));
    const fs::path folder = fs::path(local.config.at("path")) / run.RelDir();
    fs::create_directories(folder);
    std::ofstream(folder / "big.sql", std::ios::binary) << data;
    std::ofstream(folder / "manifest.json") << R"({"files":["big.sql"]})";
    store::RunLocation loc;
    loc.run_id = run.id;
    loc.storage_id = local.id;
    loc.path = run.RelDir();
    loc.status = store::LocationStatus::kOk;
    loc.size_bytes = run.size_bytes;
    EXPECT_TRUE(f.db->AddLocation(loc));
    return *f.db->GetRun(run.id);
  }
  bool CopyDone(int64_t run_id, std::chrono::seconds limit) {
    return testutil::WaitFor([&] { return !f.r->Task("copy:" + std::to_string(run_id)); }, limit);
  }
};

TEST_F(StallCopyIT, ACopyToAFrozenStorageFailsWithinTheLimitAndLeavesOnlyItsOwnFolderToRemove) {
  f.r->upload_stall = 5s;
  auto local = f.LocalStorage("local");
  struct Case {
    std::string name;
    size_t freeze_at;  // served bytes at which the target freezes; 0: before the copy begins
  };
  for (const Case& c : std::vector<Case>{{"before the copy", 0}, {"mid-upload", 8 << 20}}) {
    SCOPED_TRACE(c.name);
    auto target = Sftp("frozen " + std::to_string(c.freeze_at), frozen);
    // Something else on the target, beside where the copy goes: it must survive everything.
    const fs::path root = frozen_dir.path() / target.config.at("folder");
    fs::create_directories(root / "big");
    std::ofstream(root / "big" / "someone-else.txt") << "not ours";
    store::Run run = BigRun(local);
    const fs::path ours = root / run.RelDir();

    Thaw thaw{frozen.pid()};
    ASSERT_GT(thaw.pid, 0);
    if (c.freeze_at == 0) {
      ASSERT_EQ(::kill(thaw.pid, SIGSTOP), 0);
    }
    ASSERT_TRUE(f.r->StartCopy(run.id, target.id));
    if (c.freeze_at > 0) {
      // Frozen once its data is arriving, so the transfer is truly under way.
      auto until = std::chrono::steady_clock::now() + 60s;
      while (ServedBytes(ours) < c.freeze_at && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(5ms);
      ASSERT_GE(ServedBytes(ours), c.freeze_at) << Log(run.id);
      ASSERT_EQ(::kill(thaw.pid, SIGSTOP), 0);
      ASSERT_LT(ServedBytes(ours), 96u << 20) << "the upload ended before the storage froze";
    }

    // Without the watch the copy waits on the frozen storage for good; with it, the stall limit
    // for the transfer and again for the removal are all it takes.
    ASSERT_TRUE(CopyDone(run.id, 60s)) << "the copy to the frozen storage never ended\n" << Log(run.id);
    EXPECT_FALSE(f.r->runInUse(run.id));
    EXPECT_TRUE(testutil::WaitFor([] { return TransfersRunning() == 0; }, 10s)) << "rclone was not killed";
    const std::string log = Log(run.id);
    EXPECT_THAT(log, HasSubstr("Copy to " + target.name + " FAILED: the storage stopped responding")) << log;
    auto after = f.db->GetRun(run.id);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, store::RunStatus::kSuccess) << "the run's good copy still counts";
    const store::RunLocation* copy = nullptr;
    for (const auto& l : after->locations) {
      if (l.storage_id == target.id) copy = &l;
    }
    if (c.freeze_at == 0) {
      // Nothing was written: no copy is recorded.
      EXPECT_EQ(copy, nullptr);
    } else {
      // What it wrote could not be removed from a storage that does not answer: the record says
      // where it lies, for housekeeping.
      ASSERT_NE(copy, nullptr);
      EXPECT_EQ(copy->status, store::LocationStatus::kRemoving);
      EXPECT_THAT(copy->error, HasSubstr("the storage stopped responding"));
    }

    // Answering again: housekeeping removes the copy's folder and nothing else; a new copy works.
    ::kill(thaw.pid, SIGCONT);
    thaw.pid = 0;
    // The thawed server may still be finishing the dead transfer's writes into that folder, so a
    // pass can find it not yet empty; its record is kept and a later pass removes it.
    EXPECT_TRUE(testutil::WaitFor(
        [&] {
          f.r->Housekeeping();
          return !fs::exists(ours);
        },
        30s))
        << log;
    EXPECT_TRUE(fs::exists(root / "big" / "someone-else.txt"));
    ASSERT_TRUE(f.r->StartCopy(run.id, target.id));
    ASSERT_TRUE(CopyDone(run.id, 120s));
    auto again = f.db->GetRun(run.id);
    ASSERT_TRUE(again);
    bool ok = false;
    for (const auto& l : again->locations)
      ok = ok || (l.storage_id == target.id && l.status == store::LocationStatus::kOk);
    EXPECT_TRUE(ok) << Log(run.id);
    EXPECT_EQ(testutil::ReadFile(root / "big" / "someone-else.txt"), "not ours");
  }
}

}  // namespace
}  // namespace brevane::runner
