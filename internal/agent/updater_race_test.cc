// Cancelling an agent update races its restart order: over many rounds a user's cancel lands at a
// different moment of the job each time, against a stand-in agent on loopback that gets ready at
// once and, once ordered to restart, comes back on the new version. Each round has one outcome,
// given once: either the cancel won and the agent never got the restart order, or the restart
// order went out and no cancel was taken or sent after it.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "internal/agent/agent_test_harness.h"
#include "internal/agent/updater.h"

namespace brevane::agent {
namespace {

using testing::AgentServer;
using namespace std::chrono_literals;

constexpr const char* kRaceKey = "bva_racekey";
constexpr int64_t kRaceID = 11;
constexpr const char* kRaceFrom = "2.0.0";
constexpr const char* kRaceTo = "2.0.1";

// What the stand-in agent heard in one round, in order.
struct RaceHeard {
  std::mutex mu;
  std::vector<std::string> types;
  void Add(const std::string& t) {
    std::lock_guard lk(mu);
    types.push_back(t);
  }
  std::vector<std::string> All() {
    std::lock_guard lk(mu);
    return types;
  }
};

// An agent speaking the protocol: ready as soon as it is ordered, and on the restart order it
// drops its connection and says hello again as the new version, as a restarted agent does.
class RaceAgent {
 public:
  explicit RaceAgent(AgentServer& s) : s_(s) {}
  ~RaceAgent() { Stop(); }

  // A fresh connection on the old version; what it hears goes to heard.
  void Begin(std::shared_ptr<RaceHeard> heard) {
    Stop();
    stop_ = false;
    Connect(kRaceFrom, std::move(heard));
  }
  void Stop() {
    stop_ = true;
    std::vector<std::thread> ts;
    {
      std::lock_guard lk(mu_);
      for (auto& ws : sockets_) ws->Close();
      sockets_.clear();
      ts.swap(readers_);
    }
    for (auto& t : ts) t.join();
  }

 private:
  void Connect(const std::string& version, std::shared_ptr<RaceHeard> heard) {
    auto ws = testing::DialRaw(s_, kRaceKey);
    if (!ws) return;
    Message hello = testing::HelloMessage(version);
    Caps caps;
    caps.update = UpdateReport{"", Json{{"phase", "idle"}}, std::nullopt};
    hello.caps = caps;
    if (!testing::SendMessage(**ws, hello)) return;
    std::lock_guard lk(mu_);
    if (stop_) {
      (*ws)->Close();
      return;
    }
    sockets_.push_back(*ws);
    readers_.emplace_back([this, ws = *ws, heard] { Read(ws, heard); });
  }
  void Read(std::shared_ptr<httpx::WebSocket> ws, std::shared_ptr<RaceHeard> heard) {
    for (;;) {
      auto msg = ws->Receive();
      if (!msg) return;
      auto m = Decode(msg->data);
      if (!m) continue;
      if (m->type == "ping" || m->type == "welcome") continue;
      heard->Add(m->type);
      if (m->type == "update" && m->order) {
        Message rep;
        rep.type = "update_state";
        rep.report = UpdateReport{
            "", Json{{"kind", "update"}, {"phase", "ready"}, {"target", m->order->version}}, std::nullopt};
        (void)testing::SendMessage(*ws, rep);
      } else if (m->type == "update_go") {
        ws->Close();
        if (!stop_) Connect(kRaceTo, heard);
        return;
      }
    }
  }

  AgentServer& s_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::shared_ptr<httpx::WebSocket>> sockets_;
  std::vector<std::thread> readers_;
};

TEST(AgentUpdaterRace, ACancelRacingTheRestartOrderGivesOneOutcomeAndNeverFollowsIt) {
  // The manager's reports reach the updater while it exists, and only then.
  std::atomic<Updater*> current{nullptr};
  AgentServer s(nullptr, [&current](Manager& m) {
    m.ping_interval = 1h;
    m.OnReport = [&current](int64_t id, const Info& in, const std::optional<UpdateReport>& r, bool hello) {
      if (Updater* u = current.load()) u->Report(id, in, r, hello);
    };
  });
  s.SetKey(kRaceKey, kRaceID);
  std::mutex done_mu;
  std::vector<update::Result> results;
  auto up = std::make_unique<Updater>(s.mgr);
  up->version = kRaceTo;
  up->poll_every = 2ms;
  up->prepare_wait = 20s;
  up->restart_wait = 20s;
  up->hold_for = 20s;
  up->done = [&](int64_t, const std::string&, const update::Result& r) {
    std::lock_guard lk(done_mu);
    results.push_back(r);
  };
  current = up.get();
  struct Unhook {
    std::atomic<Updater*>& p;
    ~Unhook() { p = nullptr; }
  } unhook{current};
  auto result_count = [&] {
    std::lock_guard lk(done_mu);
    return results.size();
  };

  RaceAgent agent(s);
  std::mt19937 rng(20261218);
  int won = 0, restarted = 0;
  constexpr int kRounds = 150;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto heard = std::make_shared<RaceHeard>();
    // The last round's connection is gone before the next one says hello, so that no order goes
    // to a connection that is closing.
    agent.Stop();
    ASSERT_TRUE(s.WaitOnline(kRaceID, false, 20s));
    agent.Begin(heard);
    ASSERT_TRUE(testutil::WaitFor(
        [&] {
          Info in = s.mgr.Status(kRaceID);
          return in.online && in.version == kRaceFrom;
        },
        20s));
    const size_t before = result_count();
    auto started = up->Start(kRaceID, "alice");
    ASSERT_TRUE(started) << started.error().Message();
    // The user's cancel, after a delay that moves over the whole conversation round by round; and
    // a watcher that cancels the moment it sees the job restarting the agent, which must refuse.
    const auto delay = std::chrono::microseconds(std::uniform_int_distribution<int>(0, 4000)(rng));
    std::atomic<int> cancel_said{-1};
    std::atomic<bool> watcher_cancelled{false}, bad_phase{false}, went_back{false};
    std::atomic<bool> stop_watch{false};
    std::thread canceller([&] {
      std::this_thread::sleep_for(delay);
      cancel_said = up->Cancel(kRaceID) ? 1 : 0;
    });
    std::thread watcher([&] {
      bool seen_restarting = false;
      while (!stop_watch) {
        auto j = up->Job(kRaceID);
        if (!j) {
          std::this_thread::yield();
          continue;
        }
        if (j->phase != "preparing" && j->phase != "waiting" && j->phase != "restarting") bad_phase = true;
        if (seen_restarting && j->phase != "restarting") went_back = true;
        if (j->phase == "restarting") {
          seen_restarting = true;
          if (up->Cancel(kRaceID)) watcher_cancelled = true;
        }
      }
    });
    canceller.join();
    ASSERT_TRUE(testutil::WaitFor([&] { return result_count() > before; }, 20s)) << s.log.All();
    stop_watch = true;
    watcher.join();
    // Done once: nothing more arrives, and the agent has no job left to cancel.
    std::this_thread::sleep_for(20ms);
    ASSERT_EQ(result_count(), before + 1);
    EXPECT_FALSE(up->Job(kRaceID).has_value());
    EXPECT_FALSE(up->Cancel(kRaceID));
    update::Result r;
    {
      std::lock_guard lk(done_mu);
      r = results.back();
    }
    EXPECT_FALSE(bad_phase.load());
    EXPECT_FALSE(went_back.load());
    EXPECT_FALSE(watcher_cancelled.load()) << "a cancel was taken while the agent restarted";
    auto types = heard->All();
    auto go = std::find(types.begin(), types.end(), "update_go");
    const bool got_go = go != types.end();
    if (cancel_said == 1) {
      // The cancel won: the agent was told to drop what it prepared and never to restart.
      ++won;
      EXPECT_FALSE(got_go) << r.message;
      EXPECT_EQ(r.status, "failed");
      EXPECT_EQ(r.message, "cancelled");
      EXPECT_TRUE(testutil::WaitFor(
          [&] {
            auto t = heard->All();
            return std::find(t.begin(), t.end(), "update_cancel") != t.end();
          },
          5s));
    } else {
      // The restart order went first: the cancel was refused, none followed the order, and the
      // agent's hello on the new version ended the job.
      ++restarted;
      EXPECT_TRUE(got_go);
      EXPECT_EQ(r.status, "success") << r.message;
      EXPECT_EQ(std::find(go, types.end(), "update_cancel"), types.end());
      EXPECT_EQ(std::count(types.begin(), types.end(), "update_go"), 1);
    }
    if (::testing::Test::HasFailure()) break;
  }
  agent.Stop();
  // Both outcomes happened, so the cancel did land on either side of the restart order.
  EXPECT_GT(won, 0);
  EXPECT_GT(restarted, 0);
}

}  // namespace
}  // namespace brevane::agent
