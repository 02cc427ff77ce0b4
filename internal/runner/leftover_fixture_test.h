#pragma once
// For the tests of housekeeping's removals on storages: a real `rclone serve sftp` on loopback that
// a test freezes with SIGSTOP for one pass and lets answer for the next, beside a local folder that
// always works, and old runs whose copies left something in their folders.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "internal/auth/auth.h"
#include "internal/runner/fixture_test.h"
#include "internal/runner/internal.h"
#include "internal/storage/testing/servers.h"

namespace brevane::runner::leftoverfix {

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
                    std::optional<TimePoint> finished = std::nullopt,
                    LocationStatus copy = LocationStatus::kFailed) {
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
    l.status = copy;
    l.error = copy == LocationStatus::kOk ? "" : "the storage stopped responding";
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

}  // namespace brevane::runner::leftoverfix
