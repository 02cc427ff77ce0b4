// The agent updater against real agent clients with their self-update, through the release proxy
// of an in-process server and a real release folder: a whole update, the wait for a busy server,
// one job per agent with its result given once, no cancel while restarting, an agent that comes
// back on the old version, and the automatic updates once per version and window.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "internal/agent/agent_test_harness.h"
#include "internal/agent/updater.h"
#include "internal/update/testing/release_server.h"

namespace brevane::agent {
namespace {

using testing::AgentServer;
using testing::ClientFor;
using testing::RunningAgent;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kOrchKey = "bva_orchestratorkey";
constexpr int64_t kOrchID = 5;

void WriteScript(const fs::path& p, const std::string& version) {
  testutil::WriteFile(p, "#!/bin/sh\necho \"Brevane " + version + "\"\n");
  fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

struct Outcome {
  std::mutex mu;
  std::vector<update::Result> results;
  void Add(const update::Result& r) {
    std::lock_guard lk(mu);
    results.push_back(r);
  }
  size_t Count() {
    std::lock_guard lk(mu);
    return results.size();
  }
  update::Result Last() {
    std::lock_guard lk(mu);
    return results.back();
  }
};

struct Orchestra {
  testutil::TempDir dir;
  update::testing::ReleaseFolder rel;
  std::pair<update::PublicKey, update::PrivateKey> key = update::GenerateKey().value();
  Outcome outcome;
  std::mutex busy_mu;
  std::vector<std::string> busy_titles;
  std::unique_ptr<Updater> up;
  AgentServer s{nullptr, [this](Manager& m) {
                  m.OnReport = [this](int64_t id, const Info& in, const std::optional<UpdateReport>& r,
                                      bool h) {
                    if (up) up->Report(id, in, r, h);
                  };
                }};
  fs::path exe = dir.path() / "bin" / "brevane";
  fs::path state = dir.path() / "state";

  Orchestra() {
    WriteScript(exe, "1.0.0");
    s.SetKey(kOrchKey, kOrchID);
    s.SetReleaseServer(rel.url());
    fs::path bin = rel.root() / "1.0.1" / "brevane-linux-amd64";
    WriteScript(bin, "1.0.1");
    update::Release r;
    r.version = "1.0.1";
    r.files[update::kPlatform] = update::File{"1.0.1/brevane-linux-amd64", update::testing::FileSHA256(bin),
                                              static_cast<int64_t>(fs::file_size(bin))};
    std::string manifest = update::EncodeRelease(r);
    rel.Write("latest.json", manifest);
    rel.Write("latest.json.sig", update::Sign(key.second, manifest).value());
    up = std::make_unique<Updater>(s.mgr);
    up->version = "1.0.1";
    up->logf = s.log.Sink();
    up->poll_every = 100ms;
    up->restart_wait = 20s;
    up->prepare_wait = 20s;
    up->setting = [](int64_t id) {
      return std::pair<std::string, std::string>{"db" + std::to_string(id), ""};
    };
    up->busy = [this] {
      std::lock_guard lk(busy_mu);
      return busy_titles;
    };
    up->done = [this](int64_t, const std::string&, const update::Result& r) { outcome.Add(r); };
  }
  ~Orchestra() { up.reset(); }

  void SetBusy(std::vector<std::string> b) {
    std::lock_guard lk(busy_mu);
    busy_titles = std::move(b);
  }
  std::string Phase() {
    auto j = up->Job(kOrchID);
    return j ? j->phase : "";
  }

  // The agent as the program at `version` starts it: with the start-up record of its state folder.
  Client MakeClient(const std::string& version) {
    Client c = ClientFor(s, kOrchKey, {"127.0.0.1:3306"});
    c.version = version;
    auto su = std::make_shared<SelfUpdate>();
    su->swap.dir = state.string();
    su->swap.exe = exe.string();
    su->swap.version = version;
    su->swap.keys = {key.first};
    su->on_disk = {exe.string()};
    su->boot = update::Boot::Start(state.string(), version, exe.string());
    c.update = su;
    return c;
  }
};

TEST(AgentUpdater, AnUpdateWaitsForTheServerThenEndsInSuccessOnTheNewVersion) {
  Orchestra o;
  o.SetBusy({"Backup of job nightly"});
  auto a = std::make_unique<RunningAgent>(o.MakeClient("1.0.0"));
  ASSERT_TRUE(o.s.WaitOnline(kOrchID));
  ASSERT_TRUE(o.up->Start(kOrchID, "alice"));
  // A second start while the job runs is refused, whoever asks.
  auto again = o.up->Start(kOrchID, "bob");
  ASSERT_FALSE(again);
  EXPECT_TRUE(base::Is(again.error(), ErrUpdateUnderWay()));
  ASSERT_TRUE(testutil::WaitFor(
      [&] {
        auto j = o.up->Job(kOrchID);
        return j && j->phase == "waiting" && j->waiting == std::vector<std::string>{"Backup of job nightly"};
      },
      30s))
      << o.s.log.All() << a->log.All();
  // While the server is busy the agent is not told to restart.
  EXPECT_FALSE(testutil::WaitFor([&] { return a->Finished(); }, 1s));
  o.SetBusy({});
  ASSERT_TRUE(testutil::WaitFor([&] { return a->Finished(); }, 30s)) << a->log.All();
  EXPECT_EQ(o.Phase(), "restarting");
  // No cancel while the agent restarts.
  EXPECT_FALSE(o.up->Cancel(kOrchID));
  a.reset();
  EXPECT_EQ(testutil::ReadFile(o.exe), "#!/bin/sh\necho \"Brevane 1.0.1\"\n");
  // The new program file starts and says hello as 1.0.1.
  RunningAgent b(o.MakeClient("1.0.1"));
  ASSERT_TRUE(testutil::WaitFor([&] { return o.outcome.Count() > 0; }, 30s)) << o.s.log.All();
  EXPECT_EQ(o.outcome.Last().status, "success");
  EXPECT_EQ(o.outcome.Last().from_version, "1.0.0");
  EXPECT_EQ(o.outcome.Last().to_version, "1.0.1");
  EXPECT_EQ(o.outcome.Last().by, "alice");
  EXPECT_FALSE(o.up->Job(kOrchID).has_value());
  ASSERT_TRUE(testutil::WaitFor([&] { return b.log.Has("the update is complete"); }, 30s)) << b.log.All();
  auto last = update::LoadResult(o.state.string());
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->status, "success");
  // Done was called exactly once; an agent on the server's version cannot be started again.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(o.outcome.Count(), 1u);
  auto same = o.up->Start(kOrchID, "alice");
  ASSERT_FALSE(same);
  EXPECT_EQ(same.error().Message(), "the agent already runs Brevane 1.0.1 (the server runs 1.0.1)");
}

TEST(AgentUpdater, SimultaneousStartsMakeOneJobAndACancelEndsItOnce) {
  Orchestra o;
  o.SetBusy({"Restore of db"});
  RunningAgent a(o.MakeClient("1.0.0"));
  ASSERT_TRUE(o.s.WaitOnline(kOrchID));
  std::atomic<int> ok{0}, under_way{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&] {
      auto st = o.up->Start(kOrchID, "alice");
      if (st) {
        ok++;
      } else if (base::Is(st.error(), ErrUpdateUnderWay())) {
        under_way++;
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(under_way.load(), 7);
  ASSERT_TRUE(testutil::WaitFor([&] { return o.Phase() == "waiting"; }, 30s)) << o.s.log.All();
  EXPECT_TRUE(o.up->Cancel(kOrchID));
  ASSERT_TRUE(testutil::WaitFor([&] { return o.outcome.Count() > 0; }, 30s));
  EXPECT_EQ(o.outcome.Last().status, "failed");
  EXPECT_EQ(o.outcome.Last().message, "cancelled");
  EXPECT_FALSE(o.up->Cancel(kOrchID));
  // The agent was told to drop what it staged and stays on its version.
  ASSERT_TRUE(testutil::WaitFor([&] { return a.log.Has("updates: cancelled"); }, 30s)) << a.log.All();
  EXPECT_EQ(testutil::ReadFile(o.exe), "#!/bin/sh\necho \"Brevane 1.0.0\"\n");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(o.outcome.Count(), 1u);
}

TEST(AgentUpdater, AnAgentBackOnItsOldVersionEndsTheJobRolledBack) {
  Orchestra o;
  auto a = std::make_unique<RunningAgent>(o.MakeClient("1.0.0"));
  ASSERT_TRUE(o.s.WaitOnline(kOrchID));
  ASSERT_TRUE(o.up->Start(kOrchID, "alice"));
  ASSERT_TRUE(testutil::WaitFor([&] { return a->Finished(); }, 30s)) << a->log.All();
  a.reset();
  // The new version did not reach the server and put the previous one back (as its health watch
  // does): the previous version's hello carries that result.
  auto boot = update::Boot::Start(o.state.string(), "1.0.1", o.exe.string());
  ASSERT_TRUE(boot.Active());
  ASSERT_TRUE(boot.Fail("it did not connect to the server within 5m0s"));
  RunningAgent back(o.MakeClient("1.0.0"));
  ASSERT_TRUE(testutil::WaitFor([&] { return o.outcome.Count() > 0; }, 30s)) << o.s.log.All();
  EXPECT_EQ(o.outcome.Last().status, "rolled_back");
  EXPECT_NE(o.outcome.Last().message.find("did not start (it did not connect to the server within 5m0s)"),
            std::string::npos)
      << o.outcome.Last().message;
}

TEST(AgentUpdater, AutomaticUpdatesTryEachAgentOncePerVersionAndWindow) {
  Orchestra o;
  // No trusted key for this agent: every attempt fails at once.
  bool install = true;
  int from = 0, to = 0;
  o.up->policy = [&] {
    update::AutoPolicy p;
    p.install = install;
    p.from_hour = from;
    p.to_hour = to;
    p.loc = base::Zone::UTC();
    return p;
  };
  std::atomic<int> audits{0};
  o.up->audit = [&](int64_t, const std::string&, const std::string& details) {
    EXPECT_EQ(details, "1.0.0 \xe2\x86\x92 1.0.1");
    audits++;
  };
  o.rel.Write("latest.json.sig", "");  // a broken signature: the attempt fails
  RunningAgent a(o.MakeClient("1.0.0"));
  ASSERT_TRUE(o.s.WaitOnline(kOrchID));
  auto now = std::chrono::system_clock::now();
  o.up->Tick(now);
  ASSERT_TRUE(testutil::WaitFor([&] { return o.outcome.Count() == 1; }, 30s)) << o.s.log.All();
  EXPECT_EQ(o.outcome.Last().by, "automatic update");
  EXPECT_EQ(audits.load(), 1);
  // Later ticks of the same window leave the agent alone.
  o.up->Tick(now + 1min);
  o.up->Tick(now + 2h);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(o.outcome.Count(), 1u);
  // A window that has not begun starts nothing; the next window tries again.
  auto civil = std::chrono::floor<std::chrono::hours>(now);
  int hour = static_cast<int>((civil.time_since_epoch() / 1h) % 24);
  from = (hour + 2) % 24;
  to = (hour + 3) % 24;
  o.up->Tick(now);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(o.outcome.Count(), 1u);
  // Five minutes into the window, from the start of this hour: now plus two hours may already be
  // past the window's end.
  o.up->Tick(civil + 2h + 5min);
  ASSERT_TRUE(testutil::WaitFor([&] { return o.outcome.Count() == 2; }, 30s)) << o.s.log.All();
  // Off for the fleet: no attempt in a new window either.
  install = false;
  o.up->Tick(civil + 26h + 5min);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(o.outcome.Count(), 2u);
}

TEST(AgentUpdater, AnAgentThatNeverConnectedIsNotOfferedAnUpdate) {
  Orchestra o;
  o.up->policy = [] {
    update::AutoPolicy p;
    p.install = true;
    p.loc = base::Zone::UTC();
    return p;
  };
  auto now = std::chrono::system_clock::now();
  // No version is known of an agent that never connected: it is neither behind nor due.
  UpdateView never = o.up->View(kOrchID, "", now);
  EXPECT_FALSE(never.behind);
  EXPECT_FALSE(never.next.has_value());
  // One that reported an older version when it was last online is.
  UpdateView old = o.up->View(kOrchID, "1.0.0", now);
  EXPECT_TRUE(old.behind);
}

}  // namespace
}  // namespace brevane::agent
