/*
 * Checks the failed-attempt limiter mostly against a clock that moves only when a test moves it,
 * so remaining lock times can be compared exactly. The rules of counting, locking and expiry are
 * written as tables of steps, which one loop replays in order on a fresh limiter per scenario.
 * Separate tests cover what the tables do not observe: the number of keys held, the sweep at the
 * size bound, exact counting under concurrent threads, and the default system clock.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "internal/auth/auth.h"

namespace brevane::auth {
namespace {

using namespace std::chrono_literals;
using Duration = Limiter::Duration;
using TimePoint = std::chrono::system_clock::time_point;

constexpr Duration kZero = Duration::zero();

// A clock the test moves by hand.
struct FakeClock {
  // Starts well after the epoch, because an entry that was never locked has the epoch as its lock
  // end and must read as unlocked.
  TimePoint t = TimePoint(std::chrono::seconds(1700000000));
  Limiter::Clock fn() {
    // The closure points back at this object, so a FakeClock has to outlive its limiter and stay
    // where it is. The tests declare it first for that reason.
    return [this] { return t; };
  }
};

enum class Op { kTake, kFail, kCheck, kRelease, kReset, kAdvance, kTakeRelease };

// One scripted call. Fields left out of an initializer keep their defaults, so most steps share
// one key, and only a step that needs another key spells out all four fields.
struct Step {
  Op op;
  Duration value = kZero;  // the answer of Take and Check; the time to move for kAdvance
  int times = 1;
  const char* key = "u:alice|10.0.0.1";
};

// Every repetition must give the same answer, so a run of passing takes and the take that locks
// are separate steps.
Step Take(Duration want, int times = 1) { return {Op::kTake, want, times}; }
Step Fail(int times = 1) { return {Op::kFail, kZero, times}; }
Step Check(Duration want) { return {Op::kCheck, want}; }
Step Release(int times = 1) { return {Op::kRelease, kZero, times}; }
Step Reset() { return {Op::kReset}; }
Step Advance(Duration d) { return {Op::kAdvance, d}; }
// A Take that must pass, followed by its Release.
Step TakeRelease(int times) { return {Op::kTakeRelease, kZero, times}; }

struct Case {
  const char* name;
  std::vector<Step> steps;
};

// MaxFails 5, a 15-minute window and a 15-minute lockout, as the sign-in limiters use.
TEST(Limiter, Scenarios) {
  // Several cases sit on a boundary. In the one about the first attempt, failures fall at 0 and 10
  // minutes; at 15 minutes 1 second the window is over, so the next failure counts as 1 and three
  // more reach only 4. In the one about a locking take, the lock at 10 minutes ends at 25, when
  // the new window is exactly 15 minutes old and still counts; one second later it starts afresh
  // and five takes pass.
  const Case cases[] = {
      {"five takes pass, the sixth locks for the full lockout",
       {Take(kZero, 5), Take(15min), Check(15min), Advance(1min), Check(14min), Take(14min), Reset(),
        Take(kZero)}},
      {"a locked take changes nothing",
       {Take(kZero, 5), Take(15min), Advance(10s), Take(15min - 10s), Check(15min - 10s)}},
      {"take then release never locks", {TakeRelease(50), Check(kZero), Take(kZero, 5), Take(15min)}},
      {"release on an unknown key or at zero does not go below zero",
       {Release(3), Take(kZero), Release(4), Take(kZero, 5), Take(15min)}},
      {"release does not lift a lock", {Take(kZero, 5), Take(15min), Release(5), Check(15min)}},
      {"the fifth failure locks", {Fail(4), Check(kZero), Fail(), Check(15min), Advance(5min), Check(10min)}},
      {"reset forgets the lock and the count",
       {Fail(5), Check(15min), Reset(), Check(kZero), Fail(4), Check(kZero)}},
      {"a window older than Window starts afresh with one counted attempt",
       {Fail(4), Advance(15min + 1s), Fail(), Check(kZero), Fail(3), Check(kZero), Fail(), Check(15min)}},
      {"a window exactly Window old still counts", {Fail(4), Advance(15min), Fail(), Check(15min)}},
      {"the window runs from its first attempt, not the last",
       {Fail(), Advance(10min), Fail(3), Advance(5min + 1s), Fail(), Check(kZero), Fail(3), Check(kZero)}},
      {"takes in an old window start afresh",
       {Take(kZero, 5), Advance(15min + 1s), Take(kZero, 5), Take(15min)}},
      {"the lock ends at its end time",
       {Take(kZero, 5), Take(15min), Advance(15min - 1s), Check(1s), Take(1s), Advance(1s), Check(kZero),
        Take(kZero)}},
      {"after a lock the count restarts in a window begun at the lock",
       {Fail(5), Advance(15min), Check(kZero), Fail(4), Check(kZero), Fail(), Check(15min)}},
      {"a take that locks starts a new window at the lock",
       {Take(kZero, 5), Advance(10min), Take(15min), Advance(15min), Take(kZero), Advance(1s), Take(kZero, 5),
        Take(15min)}},
      {"a failure that locks starts a new window at the lock",
       {Fail(4), Advance(10min), Fail(), Advance(15min), Check(kZero), Fail(), Advance(1s), Fail(4),
        Check(kZero), Fail(), Check(15min)}},
      {"keys are independent",
       {Fail(5),
        Check(15min),
        {Op::kCheck, kZero, 1, "u:alice|10.0.0.2"},
        {Op::kTake, kZero, 5, "pw:7"},
        {Op::kTake, 15min, 1, "pw:7"},
        Check(15min)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    Limiter l(5, 15min, 15min, clock.fn());
    int index = 0;
    for (const Step& s : c.steps) {
      // Adds the step's position to a failure message, since several steps of a scenario often
      // look alike.
      SCOPED_TRACE(index++);
      for (int i = 0; i < s.times; ++i) {
        switch (s.op) {
          case Op::kTake:
            EXPECT_EQ(l.Take(s.key), s.value) << "take " << i;
            break;
          case Op::kFail:
            l.Fail(s.key);
            break;
          case Op::kCheck:
            EXPECT_EQ(l.Check(s.key), s.value);
            break;
          case Op::kRelease:
            l.Release(s.key);
            break;
          case Op::kReset:
            l.Reset(s.key);
            break;
          case Op::kAdvance:
            // Moves the clock under the live limiter, which reads the new time on its next call.
            clock.t += s.value;
            break;
          case Op::kTakeRelease:
            EXPECT_EQ(l.Take(s.key), kZero) << "take " << i;
            l.Release(s.key);
            break;
        }
      }
    }
  }
}

TEST(Limiter, CheckChangesNothing) {
  FakeClock clock;
  Limiter l(5, 15min, 15min, clock.fn());
  for (int i = 0; i < 100; ++i) EXPECT_EQ(l.Check("k"), kZero);
  // Looking up an unknown key must not insert it, or mere checks would fill the map.
  EXPECT_EQ(l.Size(), 0u);
}

// A filled limiter: `count` keys with one failure each at the clock's current time.
void Fill(Limiter& l, int count, const std::string& prefix) {
  for (int i = 0; i < count; ++i) l.Fail(prefix + std::to_string(i));
}

TEST(Limiter, SweepsExpiredEntriesOnlyAboveTheBound) {
  const int bound = static_cast<int>(Limiter::kSweepAbove);
  for (bool use_take : {false, true}) {
    SCOPED_TRACE(use_take ? "take" : "fail");
    // Both counting paths trigger the sweep themselves, so each is exercised. The take must pass
    // because its key is new.
    const auto count_one = [&](Limiter& l, const std::string& key) {
      if (use_take) {
        EXPECT_EQ(l.Take(key), kZero);
      } else {
        l.Fail(key);
      }
    };
    {
      // Exactly the bound after the new key: nothing is removed, however old.
      FakeClock clock;
      Limiter l(5, 15min, 15min, clock.fn());
      // 9,999 old keys plus the new one make exactly 10,000, which is not above the bound.
      Fill(l, bound - 1, "old");
      clock.t += 15min + 1s;
      count_one(l, "new");
      EXPECT_EQ(l.Size(), Limiter::kSweepAbove);
    }
    {
      // One above: expired entries go; a live window and a running lock stay.
      FakeClock clock;
      // The lockout is longer than the window, so a key can be past its window while its lock
      // still runs.
      Limiter l(5, 15min, 1h, clock.fn());
      for (int i = 0; i < 5; ++i) l.Fail("locked");
      // 9,998 old keys, the locked one and the recent one below make exactly 10,000, so nothing is
      // swept before the last key arrives.
      Fill(l, bound - 2, "old");
      clock.t += 10min;
      l.Fail("recent");
      // The old keys are now 15 minutes 1 second into their window and expired, while the recent
      // one is only 5 minutes 1 second in.
      clock.t += 5min + 1s;
      ASSERT_EQ(l.Size(), Limiter::kSweepAbove);
      count_one(l, "new");
      // The new key is number 10,001 and sets off the sweep, which leaves the locked, recent and
      // new keys.
      EXPECT_EQ(l.Size(), 3u);
      EXPECT_GT(l.Check("locked"), kZero);
      // The recent key kept its count: four more failures lock it.
      for (int i = 0; i < 3; ++i) l.Fail("recent");
      // One earlier failure plus three make 4, still under the limit.
      EXPECT_EQ(l.Check("recent"), kZero);
      l.Fail("recent");
      EXPECT_EQ(l.Check("recent"), 1h);
    }
  }
}

TEST(Limiter, ConcurrentTakesCountExactly) {
  FakeClock clock;  // never moved while the threads run
  Limiter l(5, 15min, 15min, clock.fn());
  std::atomic<int> passed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 50; ++j) {
        // All 400 takes compete for one key. Five pass, the sixth locks, and with the clock
        // standing still the others find the lock running.
        if (l.Take("ip:10.0.0.9") == kZero) passed.fetch_add(1);
        l.Fail("k" + std::to_string(j));
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(passed.load(), 5);
  EXPECT_EQ(l.Check("ip:10.0.0.9"), 15min);
  // 8 failures per key: the fifth locked each, the next three count in the new window.
  for (int j = 0; j < 50; ++j) EXPECT_EQ(l.Check("k" + std::to_string(j)), 15min);
  // The 50 failure keys plus the one shared by the takes.
  EXPECT_EQ(l.Size(), 51u);
}

TEST(Limiter, NewLimiterUsesTheSystemClock) {
  // A limit of 1 makes the very first failure lock.
  auto l = NewLimiter(1, 15min, 15min);
  EXPECT_EQ(l->max_fails, 1);
  EXPECT_EQ(l->window, Duration(15min));
  EXPECT_EQ(l->lockout, Duration(15min));
  l->Fail("k");
  Duration left = l->Check("k");
  // Real time passes between the two calls, so the remainder is checked as a range rather than an
  // exact value.
  EXPECT_GT(left, 14min);
  EXPECT_LE(left, 15min);
}

}  // namespace
}  // namespace brevane::auth
