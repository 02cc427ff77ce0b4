// The service handler driven by a fake service control manager: the states it reports, how stop,
// shutdown and interrogate requests and the work's own end close it, a stop that takes too long;
// the detached restart's waits and tries against the fake manager's clock; and this platform,
// which has no service manager and says so.

#include "cmd/brevane/service.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/flags.h"

namespace brevane::cmd::service {
namespace {

using namespace std::chrono_literals;

// A dispatcher that runs the handler on a thread of its own, the way the real one does, and keeps
// every status report and log line.
class FakeDispatcher {
 public:
  // The log hook is set on this object's own copy of the service before the handler thread starts,
  // so nothing writes to it once Execute is running. The hook and the report callback run outside
  // the test's thread, so both take mu_ before they append.
  explicit FakeDispatcher(WinService svc) : svc_(std::move(svc)) {
    svc_.logf = [this](const std::string& line) {
      std::lock_guard l(mu_);
      logs_.push_back(line);
    };
    done_ = std::async(std::launch::async, [this] {
      return svc_.Execute({"ignored"}, requests_, [this](const Status& s) {
        std::lock_guard l(mu_);
        reports_.push_back(s);
      });
    });
  }
  // This queues the request and returns at once. The handler takes it up on its own thread, so a
  // test has to call WaitReports or Wait before it looks at the effect.
  void Control(uint32_t c) { requests_.Push(c); }
  // Blocks until Execute has returned. Taking the value empties the future, so a test may call
  // this once per dispatcher.
  Exit Wait() { return done_.get(); }
  // Polls up to 500 times with 10 ms between tries, so a missing report fails after about five
  // seconds instead of hanging. More than n reports also count as success; the tests compare the
  // exact list afterwards.
  bool WaitReports(size_t n) {
    for (int i = 0; i < 500; i++) {
      {
        // The lock ends with this inner block, before the sleep; held any longer, it would keep
        // the handler from adding the report being waited for.
        std::lock_guard l(mu_);
        if (reports_.size() >= n) return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  std::vector<Status> reports() {
    std::lock_guard l(mu_);
    return reports_;
  }
  std::vector<std::string> logs() {
    std::lock_guard l(mu_);
    return logs_;
  }

 private:
  WinService svc_;
  Requests requests_;
  std::mutex mu_;
  std::vector<Status> reports_;
  std::vector<std::string> logs_;
  // Declared last so that it is destroyed first. The destructor of a future from std::async waits
  // for its task, so the handler thread is over before the lists, the mutex and the queue it uses
  // go away.
  std::future<Exit> done_;
};

// The three values are the state, the accepted requests and a wait in milliseconds. The wait is
// zero here and carries the stop wait in a stop-pending report.
const Status kStartPending{State::kStartPending, 0, 0};
const Status kRunning{State::kRunning, kAcceptStopShutdown, 0};

// A work that runs until its stop context ends, counting how often it saw that.
struct Work {
  // Shared with the copies of the run function, because work that outlasts its stop wait still
  // counts here after Execute has returned.
  std::shared_ptr<std::atomic<int>> stopped = std::make_shared<std::atomic<int>>(0);
  std::chrono::milliseconds linger{0};
  // The run function takes copies of the counter pointer and of linger, so linger has to be set
  // before this call.
  WinService Service(std::chrono::milliseconds stop_wait = 60000ms) const {
    WinService s;
    s.stop_wait = stop_wait;
    s.run = [stopped = stopped, linger = linger](const base::ContextPtr& stop) -> base::Status {
      stop->Wait();
      // Counted before the linger, so the counter says that the stop was seen, not that the work
      // has finished.
      ++*stopped;
      std::this_thread::sleep_for(linger);
      return base::Ok();
    };
    return s;
  }
};

TEST(WinServiceTest, StopAndShutdownEndTheWorkAndReportStopPending) {
  for (uint32_t c : {kStop, kShutdown}) {
    SCOPED_TRACE(c);
    // Both requests get fresh work and a fresh dispatcher, so the count of one and the report list
    // belong to a single request.
    Work w;
    FakeDispatcher d(w.Service());
    // Two reports mean that start-pending and running are out. Sending the request earlier would
    // leave the order of the reports to chance.
    ASSERT_TRUE(d.WaitReports(2));
    d.Control(c);
    // Joining the handler first makes the report and log lists final before they are compared.
    EXPECT_EQ(d.Wait(), (Exit{false, 0}));
    EXPECT_EQ(*w.stopped, 1);
    EXPECT_EQ(d.reports(), (std::vector<Status>{kStartPending, kRunning, {State::kStopPending, 0, 60000}}));
    EXPECT_EQ(d.logs(), std::vector<std::string>{"service stop requested, shutting down..."});
  }
}

TEST(WinServiceTest, InterrogateReportsTheStateAgainAndOtherRequestsAreIgnored) {
  Work w;
  FakeDispatcher d(w.Service());
  ASSERT_TRUE(d.WaitReports(2));
  d.Control(kInterrogate);
  ASSERT_TRUE(d.WaitReports(3));
  d.Control(2);  // pause: not accepted
  d.Control(kInterrogate);
  ASSERT_TRUE(d.WaitReports(4));
  EXPECT_EQ(*w.stopped, 0);
  // The two interrogate requests account for the third and fourth reports, so the pause between
  // them has added none and has not changed the state.
  EXPECT_EQ(d.reports(), (std::vector<Status>{kStartPending, kRunning, kRunning, kRunning}));
  d.Control(kStop);
  EXPECT_EQ(d.Wait(), (Exit{false, 0}));
}

TEST(WinServiceTest, TheWorkEndingByItselfStopsTheService) {
  struct Case {
    base::Status result;
    Exit exit;
    std::vector<std::string> logs;
  };
  // A clean end gives exit code 0 and no log line; a failure gives {true, 1} and its message after
  // "service stopped: ".
  const Case cases[] = {
      {base::Ok(), {false, 0}, {}},
      {base::Fail(base::ErrorKind::kIo, "open the catalogue: disk gone"),
       {true, 1},
       {"service stopped: open the catalogue: disk gone"}},
  };
  for (const auto& c : cases) {
    WinService s;
    s.run = [r = c.result](const base::ContextPtr&) { return r; };
    FakeDispatcher d(s);
    EXPECT_EQ(d.Wait(), c.exit);
    // No stop was requested, so there is no stop-pending report. The running report is expected
    // even though this work returns at once.
    EXPECT_EQ(d.reports(), (std::vector<Status>{kStartPending, kRunning}));
    EXPECT_EQ(d.logs(), c.logs);
  }
}

TEST(WinServiceTest, AStopRequestedDuringStartUpIsReportedAtOnce) {
  // The work is still starting (it looks at its stop context only later).
  std::promise<void> gate;
  // A shared future can be copied, which the run function needs because the dispatcher receives a
  // copy of the service.
  auto opened = gate.get_future().share();
  WinService s;
  s.run = [opened](const base::ContextPtr& stop) -> base::Status {
    opened.wait();
    // If the stop had not reached the context by the time the gate opens, this failure would
    // change the exit and fail the last check.
    return stop->Done() ? base::Ok() : base::Fail(base::ErrorKind::kInternal, "not stopped");
  };
  FakeDispatcher d(s);
  ASSERT_TRUE(d.WaitReports(2));
  d.Control(kStop);
  // The gate is still closed here, so the third report can't depend on the work having reacted.
  ASSERT_TRUE(d.WaitReports(3));
  EXPECT_EQ(d.reports().back(), (Status{State::kStopPending, 0, 60000}));
  gate.set_value();
  EXPECT_EQ(d.Wait(), (Exit{false, 0}));
}

TEST(WinServiceTest, AStopThatTakesTooLongIsLoggedAndStillANormalStop) {
  Work w;
  // The work needs 600 ms to finish after the stop but is granted 150 ms, so the handler has to
  // give up on it first.
  w.linger = 600ms;
  FakeDispatcher d(w.Service(150ms));
  ASSERT_TRUE(d.WaitReports(2));
  auto t0 = std::chrono::steady_clock::now();
  d.Control(kStop);
  EXPECT_EQ(d.Wait(), (Exit{false, 0}));
  // The bound lies below the 600 ms linger: a handler that waited for the work to end could not
  // meet it.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 550ms);
  EXPECT_EQ(d.reports().back(), (Status{State::kStopPending, 0, 150}));
  EXPECT_EQ(d.logs(), (std::vector<std::string>{"service stop requested, shutting down...",
                                                "shutdown did not finish within 150ms"}));
  std::this_thread::sleep_for(700ms);  // the work ends on its own thread, with somewhere to put its result
  EXPECT_EQ(*w.stopped, 1);
}

TEST(WinServiceTest, TheStopWaitPrintsAsMinutesAndSeconds) {
  Work w;
  w.linger = 0ms;
  WinService s = w.Service();
  EXPECT_EQ(s.stop_wait, 60000ms);
  EXPECT_EQ(base::FormatDuration(s.stop_wait), "1m0s");
}

// A service control manager with its own clock: the service reports stopped after some queries,
// and starting it fails a number of times first.
class FakeControl final : public ServiceControl {
 public:
  int stopped_after = 0;  // queries before it reports stopped; -1: never
  // With 2 here, the first two calls to Start fail and the third succeeds.
  int start_failures = 0;
  bool connect_ok = true, open_ok = true;
  std::vector<std::string> calls;
  std::chrono::steady_clock::time_point now{};
  // Measured from the zero of the fake clock; it stays -1 when Start is never called.
  std::chrono::milliseconds first_start_at{-1};

  bool InService() override { return false; }
  base::Status Dispatch(const std::string&, WinService&) override { return base::Ok(); }
  // Notes the call and returns without moving the clock, so a case with a pid can still expect its
  // first start at 0 ms.
  bool WaitProcess(int64_t pid, std::chrono::milliseconds limit) override {
    calls.push_back("wait " + std::to_string(pid) + " " + std::to_string(limit.count()));
    return true;
  }
  base::Status Connect() override {
    calls.push_back("connect");
    return connect_ok ? base::Ok() : base::Fail(base::ErrorKind::kPermission, "access denied");
  }
  base::Status Open(const std::string& s) override {
    calls.push_back("open " + s);
    return open_ok ? base::Ok() : base::Fail(base::ErrorKind::kNotFound, "no such service");
  }
  // The count goes up before the comparison: with stopped_after at 3, queries one to three answer
  // stop-pending and the fourth answers stopped.
  std::optional<State> Query(const std::string&) override {
    queries++;
    if (stopped_after >= 0 && queries > stopped_after) return State::kStopped;
    return State::kStopPending;
  }
  base::Status Start(const std::string&) override {
    // Later tries leave the time alone, so it shows how long the restart waited for the stopped
    // state, without the pauses between retries.
    if (first_start_at.count() < 0)
      first_start_at = std::chrono::duration_cast<std::chrono::milliseconds>(
          now - std::chrono::steady_clock::time_point{});
    starts++;
    if (starts <= start_failures) return base::Fail(base::ErrorKind::kUnavailable, "busy");
    return base::Ok();
  }
  // Moves the clock instead of blocking, which lets the 120 s case finish at once.
  void Sleep(std::chrono::milliseconds d) override { now += d; }
  std::chrono::steady_clock::time_point Now() override { return now; }
  int queries = 0, starts = 0;
};

TEST(RestartServiceTest, WaitsForTheProcessAndTheStoppedStateThenStartsWithRetries) {
  struct Case {
    const char* name;
    int64_t pid;
    int stopped_after, start_failures;
    bool connect_ok, open_ok;
    int rc, starts;
    int64_t first_start_ms;  // on the fake clock
    std::vector<std::string> calls;
  };
  const std::vector<std::string> plain = {"connect", "open Brevane"};
  // Three stop-pending answers put the first start at 1500 ms, so queries are 500 ms apart.
  // Fifteen failed starts use up the tries and give code 1. A failed connect or open ends the
  // restart before Start, which leaves the first start at -1.
  const Case cases[] = {
      {"no pid, already stopped", 0, 0, 0, true, true, 0, 1, 0, plain},
      {"waits for the old process",
       4242,
       0,
       0,
       true,
       true,
       0,
       1,
       0,
       {"wait 4242 120000", "connect", "open Brevane"}},
      {"stopped after three queries", 0, 3, 0, true, true, 0, 1, 1500, plain},
      {"never stopped: starts after 120 s", 0, -1, 0, true, true, 0, 1, 120000, plain},
      {"start fails twice", 0, 0, 2, true, true, 0, 3, 0, plain},
      {"start fails fifteen times", 0, 0, 15, true, true, 1, 15, 0, plain},
      {"no service manager", 0, 0, 0, false, true, 1, 0, -1, {"connect"}},
      {"no such service", 0, 0, 0, true, false, 1, 0, -1, plain},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeControl f;
    f.stopped_after = c.stopped_after;
    f.start_failures = c.start_failures;
    f.connect_ok = c.connect_ok;
    f.open_ok = c.open_ok;
    EXPECT_EQ(RestartService(f, kServerService, c.pid), c.rc);
    EXPECT_EQ(f.starts, c.starts);
    EXPECT_EQ(f.first_start_at.count(), c.first_start_ms);
    EXPECT_EQ(f.calls, c.calls);
  }
}

TEST(RestartServiceTest, TheCommandTakesTheServiceNameAndPid) {
  FakeControl f;
  EXPECT_EQ(UpdateRestartCmd({"-service", "BrevaneAgent", "-pid", "77"}, f), 0);
  EXPECT_EQ(f.calls, (std::vector<std::string>{"wait 77 120000", "connect", "open BrevaneAgent"}));
  // Each command line gets a new fake, because the recorded calls add up. Without arguments the
  // name is Brevane and no process is waited for.
  FakeControl g;
  EXPECT_EQ(UpdateRestartCmd({}, g), 0);
  EXPECT_EQ(g.calls, (std::vector<std::string>{"connect", "open Brevane"}));
  FakeControl h;
  // A pid that is not a number gives the usage code 2 before the service manager is touched.
  EXPECT_EQ(UpdateRestartCmd({"-pid", "x"}, h), 2);
  EXPECT_TRUE(h.calls.empty());
}

TEST(ThisPlatformTest, IsNoServiceAndSaysSo) {
  EXPECT_FALSE(System().InService());
  WinService s;
  auto d = System().Dispatch(kDispatchName, s);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Message(), "not running as a Windows service");
  // The shell returns the status of grep, the last command in the pipe, so 0 means that the output
  // held exactly this line.
  int rc =
      std::system((std::string(BREVANE_BIN) + " update-restart -service Brevane -pid 0 2>&1 | grep -qx " +
                   "'error: update-restart: not running as a Windows service'")
                      .c_str());
  EXPECT_EQ(rc, 0);
  // Run again without a pipe, since the pipe above hides the program's own exit status.
  rc = std::system(
      (std::string(BREVANE_BIN) + " update-restart -service Brevane -pid 0 >/dev/null 2>&1").c_str());
  ASSERT_TRUE(WIFEXITED(rc));
  EXPECT_EQ(WEXITSTATUS(rc), 1);
  rc = std::system((std::string(BREVANE_BIN) + " update-restart -bogus >/dev/null 2>&1").c_str());
  ASSERT_TRUE(WIFEXITED(rc));
  EXPECT_EQ(WEXITSTATUS(rc), 2);
}

}  // namespace
}  // namespace brevane::cmd::service
