// A break in a job's log archive reported by its stream: a lasting state of the archiver's status,
// one failure notification however often it is found again, kept across a new archiver (a restart
// of the server) and cleared only by a successful backup of the job that started after it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "internal/engine/logarchive.h"
#include "internal/runner/archiver.h"
#include "internal/runner/fixture_test.h"
#include "internal/runner/internal.h"

namespace brevane::runner {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testutil::WaitFor;
using Clock = std::chrono::system_clock;

constexpr const char* kMissing =
    "binlogs b.000011 → b.000012 are missing (purged on the server before they were archived)";

// A stream that reports the break at the start of every session while `report` is set.
class GapStream final : public engine::LogStream {
 public:
  GapStream(const engine::LogHost& h, std::atomic<bool>& report) : h_(h), report_(report) {}
  void Archived(const std::string&) override {}
  std::vector<std::string> Closed() override { return {}; }
  engine::LogCurrent Current() override { return {}; }
  void Release(const base::ContextPtr&, const store::Server&, tasklog::Logger&) override {}
  base::Result<engine::LogFileInfo> Seal(const base::ContextPtr&, const store::Job&,
                                         const std::string&) override {
    return base::Fail(base::ErrorKind::kUnavailable, "none");
  }
  base::Status Session(const base::ContextPtr& ctx, const store::Job&, const store::Server&,
                       engine::WakeQueue&) override {
    if (report_ && h_.gap) h_.gap(kMissing);
    h_.update([](engine::LogStatus& s) { s.state = engine::kArchiverStreaming; });
    ctx->Wait();
    return ctx->Err();
  }
  base::Result<engine::LogSnapshot> Snapshot(const std::string&) override {
    return base::Fail(base::ErrorKind::kUnavailable, "none");
  }

 private:
  engine::LogHost h_;
  std::atomic<bool>& report_;
};

class GapArchiver final : public engine::LogArchiver {
 public:
  base::Result<engine::LogBase> Base(const store::Run&, const engine::PITRTarget&) const override {
    return base::Fail(base::ErrorKind::kUnavailable, "none");
  }
  base::Status CheckTarget(engine::PITRTarget&) const override { return base::Ok(); }
  engine::LogInfo LogInfo() const override {
    return engine::LogInfo{.name = "binlog", .file = "binlog", .files = "binlogs", .prefix = "gapfake"};
  }
  std::unique_ptr<engine::LogCheck> NewCheck(const engine::Env&, const engine::LogPlan&) const override {
    return nullptr;
  }
  std::unique_ptr<engine::LogStream> NewStream(const engine::LogHost& host) const override {
    return std::make_unique<GapStream>(host, report);
  }
  base::Result<engine::LogPlan> Plan(const engine::PlanInput&) const override {
    return base::Fail(base::ErrorKind::kUnavailable, "none");
  }
  base::Status Replay(const engine::Env&, const engine::Replay&, const engine::ReplaySpec&) const override {
    return base::Fail(base::ErrorKind::kUnavailable, "none");
  }
  mutable std::atomic<bool> report{true};
};

struct GapWorld {
  RunnerFixture f;
  GapArchiver fake;
  store::Server server;
  store::Job job;

  GapWorld() {
    f.r->log_archiver_of = [this](std::string_view m) -> const engine::LogArchiver* {
      return m == "gapfake" ? &fake : nullptr;
    };
    f.r->archive_upload_every = 20ms;
    server.name = "db1";
    server.host = "127.0.0.1";
    EXPECT_TRUE(f.db->CreateServer(server));
    store::Storage st = f.LocalStorage("a");
    job.uuid = newUUID();
    job.name = "Orders";
    job.server_id = server.id;
    job.method = "gapfake";
    job.options.binlog_archive = true;
    store::JobTarget target;
    target.storage_id = st.id;
    job.targets.push_back(target);
    EXPECT_TRUE(f.db->CreateJob(job));
  }
  engine::LogStatus Status() { return f.r->ArchiverStatus(job.id).first; }
  std::vector<Event> GapEvents() {
    std::vector<Event> out;
    for (const auto& e : f.notes.Events())
      if (e.kind == "binlog") out.push_back(e);
    return out;
  }
  std::string Log() { return testutil::ReadFile(f.r->ArchiveLogPath(job.id)); }
  void AddRun(store::RunStatus status, Clock::time_point started) {
    store::Run run;
    run.job_id = job.id;
    run.job_name = job.name;
    run.type = store::RunType::kFull;
    run.status = status;
    run.started_at = started;
    ASSERT_TRUE(f.db->CreateRun(run));
  }
};

TEST(ArchiveGap, LastingStateNotifiedOnceKeptAcrossRestartsAndClearedByALaterBackup) {
  GapWorld w;
  w.f.r->SyncArchivers();
  ASSERT_TRUE(WaitFor([&] { return w.Status().state == "streaming"; }));
  auto st = w.Status();
  EXPECT_EQ(st.gap, kMissing);
  ASSERT_TRUE(st.gap_at.has_value());
  EXPECT_THAT(w.Log(),
              HasSubstr("The binlog archive has a gap until a new base backup of the job succeeds: "));
  ASSERT_TRUE(WaitFor([&] { return !w.GapEvents().empty(); }));
  ASSERT_EQ(w.GapEvents().size(), 1u);
  const Event ev = w.GapEvents()[0];
  EXPECT_EQ(ev.status, "failed");
  EXPECT_EQ(ev.title, "Binlog archive has a GAP: Orders");
  EXPECT_THAT(ev.error, HasSubstr(kMissing));
  EXPECT_EQ(ev.Field("Server"), "db1");

  // Found again by a new session: still one notification.
  ASSERT_TRUE(w.f.r->RestartArchiver(w.job.id));
  ASSERT_TRUE(WaitFor([&] { return w.Log().find("Restarting the binlog stream") != std::string::npos; }));
  ASSERT_TRUE(WaitFor([&] { return w.Status().state == "streaming"; }));
  EXPECT_EQ(w.GapEvents().size(), 1u);

  // A new archiver (as after a restart of the server) whose stream no longer sees the break keeps it.
  w.fake.report = false;
  w.f.r->StopArchiver(w.job.id);
  w.f.r->SyncArchivers();
  ASSERT_TRUE(WaitFor([&] { return w.Status().state == "streaming"; }));
  EXPECT_EQ(w.Status().gap, kMissing);
  EXPECT_EQ(w.GapEvents().size(), 1u);

  // A successful backup that started after it clears it (the catalogue keeps whole seconds).
  const auto found = *w.Status().gap_at;
  ASSERT_TRUE(WaitFor([&] { return std::chrono::floor<std::chrono::seconds>(Clock::now()) > found; }));
  w.AddRun(store::RunStatus::kSuccess, Clock::now());
  ASSERT_TRUE(WaitFor([&] { return w.Status().gap.empty(); })) << w.Log();
  EXPECT_FALSE(w.Status().gap_at.has_value());
  // The line is written just after the state is published.
  EXPECT_TRUE(WaitFor([&] {
    return w.Log().find("started after the gap and succeeded: the binlog archive is whole again from it on") !=
           std::string::npos;
  })) << w.Log();
  // The gap's incident closes: one recovery.
  ASSERT_TRUE(WaitFor([&] { return w.GapEvents().size() >= 2; }));
  ASSERT_EQ(w.GapEvents().size(), 2u);
  EXPECT_EQ(w.GapEvents()[1].status, "recovered");
  EXPECT_EQ(w.GapEvents()[1].title, "Binlog archive is whole again: Orders");
  EXPECT_EQ(w.GapEvents()[1].job_id, w.job.id);
  // And a new archiver no longer finds it.
  w.f.r->StopArchiver(w.job.id);
  w.f.r->SyncArchivers();
  ASSERT_TRUE(WaitFor([&] { return w.Status().state == "streaming"; }));
  EXPECT_TRUE(w.Status().gap.empty());

  // A new break after that is a new gap with its own notification.
  w.fake.report = true;
  ASSERT_TRUE(w.f.r->RestartArchiver(w.job.id));
  ASSERT_TRUE(WaitFor([&] { return !w.Status().gap.empty(); }));
  // The notification follows the published state.
  EXPECT_TRUE(WaitFor([&] { return w.GapEvents().size() >= 3; }));
  ASSERT_EQ(w.GapEvents().size(), 3u);
  EXPECT_EQ(w.GapEvents()[2].status, "failed");
}

// Which backups cover a break found at a given time, checked pass by pass on one archiver.
TEST(ArchiveGap, OnlyASuccessfulBackupStartedAfterTheBreakCoversIt) {
  struct Case {
    const char* what;
    store::RunStatus status;
    std::chrono::seconds started;  // relative to the break
    bool covered;
  };
  const Case cases[] = {
      {"success before the break", store::RunStatus::kSuccess, -10s, false},
      {"failed after it", store::RunStatus::kFailed, 10s, false},
      {"still running", store::RunStatus::kRunning, 10s, false},
      {"partial after it", store::RunStatus::kPartial, 10s, false},
      {"success after it", store::RunStatus::kSuccess, 10s, true},
  };
  for (const auto& c : cases) {
    GapWorld w;
    archiver a;
    a.r = w.f.r.get();
    a.jobID = w.job.id;
    a.info = w.fake.LogInfo();
    a.lg = tasklog::Logger::WithoutFile();
    a.gapFile = (fs::path(w.f.r->data_dir) / "logs" / "gapfake.gap").string();
    const auto found = Clock::now() - 1h;
    a.st.gap = kMissing;
    a.st.gap_at = found;
    w.AddRun(c.status, found + c.started);
    a.checkGapCovered();
    EXPECT_EQ(a.st.gap.empty(), c.covered) << c.what;
    EXPECT_EQ(a.st.gap_at.has_value(), !c.covered) << c.what;
  }
}

// The break is kept in the data folder: a new archiver reads it back, and bad records are ignored.
TEST(ArchiveGap, RecordReadBackByANewArchiver) {
  GapWorld w;
  archiver a;
  a.r = w.f.r.get();
  a.jobID = w.job.id;
  a.info = w.fake.LogInfo();
  a.lg = tasklog::Logger::WithoutFile();
  a.gapFile = (fs::path(w.f.r->data_dir) / "logs" / "x.gap").string();
  w.job.notify_failure = false;
  ASSERT_TRUE(w.f.db->UpdateJob(w.job));
  a.gapFound(kMissing);
  archiver b;
  b.gapFile = a.gapFile;
  b.loadGap();
  EXPECT_EQ(b.st.gap, kMissing);
  EXPECT_EQ(b.st.gap_at, a.st.gap_at);
  for (const char* bad :
       {"", "no time line", "not-a-time\nwords\n", "1700000000000000000\n\n", "-5\nwords\n"}) {
    ASSERT_TRUE(base::WriteFileAtomic(a.gapFile, bad, 0600));
    archiver c;
    c.gapFile = a.gapFile;
    c.loadGap();
    EXPECT_TRUE(c.st.gap.empty()) << bad;
  }
}

TEST(ArchiveGap, NoNotificationForAJobWithoutFailureNotices) {
  GapWorld w;
  w.job.notify_failure = false;
  ASSERT_TRUE(w.f.db->UpdateJob(w.job));
  w.f.r->SyncArchivers();
  ASSERT_TRUE(WaitFor([&] { return !w.Status().gap.empty(); }));
  EXPECT_TRUE(w.GapEvents().empty());
}

}  // namespace
}  // namespace brevane::runner
