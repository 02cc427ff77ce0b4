// A break in the archived log chain that an engine's stream finds is reported at once and once:
// the archiver's error and one failure notification, not after three failed sessions.

#include <gtest/gtest.h>

#include "internal/engine/logarchive.h"
#include "internal/runner/archiver.h"
#include "internal/runner/fixture_test.h"
#include "internal/runner/internal.h"

namespace brevane::runner {
namespace {

using testutil::WaitFor;
using namespace std::chrono_literals;

// The test compares this text in two ways: as a prefix of the event's error, which may carry more
// after it, and as the whole of the status's gap.
constexpr const char* kBreak =
    "the log backup x.trn of Sales disappeared from the backup folder before it was archived: the log chain "
    "of "
    "Sales is broken there";

// Streams and reports one break when its session starts.
class BreakingStream final : public engine::LogStream {
 public:
  explicit BreakingStream(engine::LogHost h) : h_(std::move(h)) {}
  void Archived(const std::string&) override {}
  std::vector<std::string> Closed() override { return {}; }
  engine::LogCurrent Current() override { return {}; }
  void Release(const base::ContextPtr&, const store::Server&, tasklog::Logger&) override {}
  base::Result<engine::LogFileInfo> Seal(const base::ContextPtr&, const store::Job&,
                                         const std::string&) override {
    return base::Fail(base::ErrorKind::kUnavailable, "none");
  }
  // Reports the break on every run, without remembering an earlier report, then blocks until the
  // context ends. Because the session stays open, the notification the test waits for cannot come
  // from a session that returned an error.
  base::Status Session(const base::ContextPtr& ctx, const store::Job&, const store::Server&,
                       engine::WakeQueue&) override {
    h_.update([](engine::LogStatus& s) { s.state = engine::kArchiverStreaming; });
    // The callback may be unset, and calling an empty std::function would throw. Without it no
    // break is reported and the test's wait for an event fails.
    if (h_.gap) h_.gap(kBreak);
    ctx->Wait();
    return ctx->Err();
  }
  base::Result<engine::LogSnapshot> Snapshot(const std::string&) override {
    return base::Fail(base::ErrorKind::kUnavailable, "none");
  }

 private:
  engine::LogHost h_;
};

class BreakingArchiver final : public engine::LogArchiver {
 public:
  base::Result<engine::LogBase> Base(const store::Run&, const engine::PITRTarget&) const override {
    return base::Fail(base::ErrorKind::kUnavailable, "none");
  }
  base::Status CheckTarget(engine::PITRTarget&) const override { return base::Ok(); }
  // The event title the test expects starts with this name, its first letter capitalised.
  engine::LogInfo LogInfo() const override {
    return engine::LogInfo{.name = "transaction log", .file = "f", .files = "fs", .prefix = "trn"};
  }
  std::unique_ptr<engine::LogCheck> NewCheck(const engine::Env&, const engine::LogPlan&) const override {
    return nullptr;
  }
  std::unique_ptr<engine::LogStream> NewStream(const engine::LogHost& host) const override {
    return std::make_unique<BreakingStream>(host);
  }
  base::Result<engine::LogPlan> Plan(const engine::PlanInput&) const override {
    return base::Fail(base::ErrorKind::kUnavailable, "none");
  }
  base::Status Replay(const engine::Env&, const engine::Replay&, const engine::ReplaySpec&) const override {
    return base::Fail(base::ErrorKind::kUnavailable, "none");
  }
};

TEST(ArchiverChain, ABreakIsTheArchivesGapAndOneNotificationAtOnce) {
  RunnerFixture f;
  BreakingArchiver fake;
  // Maps the job's method to the fake, so job.method below has to be exactly "breaking"; other
  // methods get a null archiver.
  f.r->log_archiver_of = [&](std::string_view m) -> const engine::LogArchiver* {
    return m == "breaking" ? &fake : nullptr;
  };
  store::Server server;
  server.name = "sql1";
  server.host = "127.0.0.1";
  ASSERT_TRUE(f.db->CreateServer(server));
  store::Job job;
  job.uuid = "job-chain";
  job.name = "Sales logs";
  // Taken after CreateServer has stored the server, so that the job refers to the stored row.
  job.server_id = server.id;
  job.method = "breaking";
  job.notify_failure = true;
  job.options.binlog_archive = true;
  ASSERT_TRUE(f.db->CreateJob(job));

  f.r->SyncArchivers();
  // Waits for exactly one event: if two were recorded before a poll, the condition would be false
  // and the wait would fail, so a duplicate is not overlooked.
  ASSERT_TRUE(WaitFor([&] { return f.notes.Events().size() == 1; }));
  auto ev = f.notes.Events()[0];
  EXPECT_EQ(ev.kind, "binlog");
  EXPECT_EQ(ev.status, "failed");
  EXPECT_EQ(ev.title, "Transaction log archive has a GAP: Sales logs");
  // Searching backwards from position 0 can match at the start alone, so this is a prefix test; a
  // text found further in gives npos.
  EXPECT_EQ(ev.error.rfind(kBreak, 0), 0u) << ev.error;
  EXPECT_EQ(ev.job_id, job.id);
  // The break is a lasting state of the archiver, not an error that clears itself.
  auto st = f.r->ArchiverStatus(job.id).first;
  EXPECT_EQ(st.gap, kBreak);
  EXPECT_TRUE(st.gap_at.has_value());
  f.r->StopArchiver(job.id);
  // Stopping cancels the context and Session returns its error; this checks that such an ending
  // adds no second event.
  EXPECT_EQ(f.notes.Events().size(), 1u);
}

}  // namespace
}  // namespace brevane::runner
