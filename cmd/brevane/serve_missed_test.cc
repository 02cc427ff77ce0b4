// A scheduled firing that passed while the server was stopped: serve logs it at start, makes no
// catch-up run, and the monitor's first pass, at once, sends the job's overdue alert.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "cmd/brevane/commands.h"
#include "cmd/brevane/serve.h"
#include "internal/base/log.h"
#include "internal/notify/testing/capture.h"
#include "internal/store/store.h"
#include "tests/testutil.h"

namespace brevane::cmd {
namespace {

using namespace std::chrono_literals;

TEST(ServeMissed, AFiringMissedWhileStoppedIsLoggedAndAlertedAtOnce) {
  notify::testing::CaptureServer hook;
  testutil::TempDir dir;
  config::Config cfg;
  cfg.data_dir = dir.str();
  cfg.listen = "127.0.0.1:" + std::to_string(testutil::FreeLoopbackPort());
  int64_t job_id = 0;
  {
    auto st = OpenStoreErr(cfg);
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    store::Store& s = **st;
    store::Server server;
    server.engine = "mysql";
    server.name = "db1";
    server.host = "127.0.0.1";
    server.port = 1;
    server.username = "root";
    ASSERT_TRUE(s.CreateServer(server));
    store::Storage local;
    local.name = "local";
    local.type = "local";
    local.config = {{"path", (dir / "backups").string()}};
    ASSERT_TRUE(s.CreateStorage(local));
    store::Job job;
    job.uuid = "job-nightly";
    job.name = "nightly";
    job.server_id = server.id;
    job.method = "mysqldump";
    job.schedule = "0 3 * * *";
    job.enabled = true;
    job.notify_failure = true;
    job.targets = {{local.id, "", "", std::nullopt}};
    ASSERT_TRUE(s.CreateJob(job));
    job_id = job.id;
    // The last backup ran three days ago: three or four nightly firings passed with the server stopped.
    store::Run run;
    run.uuid = "run-old";
    run.job_id = job.id;
    run.job_name = job.name;
    run.job_slug = "nightly-1";
    run.dir_name = "old";
    run.method = "mysqldump";
    run.status = store::RunStatus::kSuccess;
    run.started_at = std::chrono::system_clock::now() - 72h - 30min;
    ASSERT_TRUE(s.CreateRun(run));
    store::NotifyChannel c;
    c.name = "ops";
    c.type = "webhook";
    c.config = {{"url", hook.URL("/hooks/ops")}};
    c.enabled = true;
    c.on_success = true;
    c.on_failure = true;
    ASSERT_TRUE(s.SaveChannel(c));
    ASSERT_TRUE(s.Close());
  }

  std::mutex mu;
  std::string lines;
  auto previous = base::SetLogSink([&](std::string_view line) {
    std::lock_guard lock(mu);
    lines.append(line);
  });
  auto stop = base::WithCancel(base::Background());
  base::Status served;
  std::thread serving([&] { served = Serve(cfg, stop, ServeHooks()); });
  // Well before the monitor's first regular pass (60 s).
  auto got = hook.WaitFor(1, 20s);
  stop->Cancel();
  serving.join();
  base::SetLogSink(previous);
  EXPECT_TRUE(served) << served.error().Message();
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(std::regex_search(
        lines, std::regex("scheduler: job \"nightly\" missed [34] scheduled backups while the server was not "
                          "running, the last at ")))
        << lines;
    EXPECT_NE(lines.find("no catch-up run is started"), std::string::npos);
  }
  got = hook.Requests();
  ASSERT_GE(got.size(), 1u);
  auto body = nlohmann::json::parse(got[0].body);
  EXPECT_EQ(body["kind"], "stale") << got[0].body;
  EXPECT_EQ(body["title"], "No recent backup: nightly");
  // No catch-up run: the old run is still the job's only one.
  {
    auto st = OpenStoreErr(cfg);
    ASSERT_TRUE(st.has_value());
    auto last = (*st)->LastRun(job_id);
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(last->uuid, "run-old");
  }

  // The next start, still without a run since: the same firings are not reported again.
  std::string again;
  std::mutex again_mu;
  std::condition_variable listening;
  previous = base::SetLogSink([&](std::string_view line) {
    std::lock_guard lock(again_mu);
    again.append(line);
    listening.notify_all();
  });
  auto stop2 = base::WithCancel(base::Background());
  std::thread serving2([&] { served = Serve(cfg, stop2, ServeHooks()); });
  {
    std::unique_lock lock(again_mu);
    EXPECT_TRUE(listening.wait_for(lock, 20s, [&] {
      return again.find(" listening on ") != std::string::npos;
    })) << again;
  }
  stop2->Cancel();
  serving2.join();
  base::SetLogSink(previous);
  EXPECT_TRUE(served) << served.error().Message();
  std::lock_guard lock(again_mu);
  EXPECT_EQ(again.find("missed"), std::string::npos) << again;
}

}  // namespace
}  // namespace brevane::cmd
