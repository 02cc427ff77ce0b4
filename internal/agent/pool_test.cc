/*
 * Checks the pool's limits, its survival of a throwing task and its draining on shutdown. Tasks
 * run on other threads, so the tests poll with WaitFor or let Stop join before they compare
 * results.
 */
#include "internal/agent/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "tests/testutil.h"

namespace brevane::agent {
namespace {

TEST(WorkPool, RunsTasksOnAtMostItsThreadsAndRefusesBeyondItsQueue) {
  WorkPool pool(3, 4);
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> running{0}, peak{0}, done{0};
  auto task = [&] {
    int now = ++running;
    int p = peak.load();
    // Raises the peak to now unless another thread has set it as high already; a failed exchange
    // reloads p, so the loop ends once p is at least now.
    while (now > p && !peak.compare_exchange_weak(p, now)) {
    }
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return release; });
    --running;
    ++done;
  };
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.Submit(task));
  ASSERT_TRUE(testutil::WaitFor([&] { return running == 3; }));
  // Three threads busy: four more wait in the queue, the eighth is refused.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(pool.Submit(task));
  EXPECT_FALSE(pool.Submit(task));
  EXPECT_EQ(pool.Threads(), 3u);
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(testutil::WaitFor([&] { return done == 7; }));
  EXPECT_EQ(peak.load(), 3);
  pool.Stop();
  EXPECT_EQ(pool.Threads(), 0u);
  EXPECT_FALSE(pool.Submit([] {}));
}

TEST(WorkPool, ATaskThatThrowsLeavesThePoolWorking) {
  WorkPool pool(1, 8);
  std::atomic<bool> ran{false};
  ASSERT_TRUE(pool.Submit([] { throw std::runtime_error("boom"); }));
  // With one thread at most, this task runs only if the worker outlived the exception.
  ASSERT_TRUE(pool.Submit([&] { ran = true; }));
  EXPECT_TRUE(testutil::WaitFor([&] { return ran.load(); }));
}

TEST(WorkPool, StopRunsWhatIsQueued) {
  std::atomic<int> n{0};
  {
    WorkPool pool(1, 100);
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(pool.Submit([&] { ++n; }));
  }
  // The pool's destructor at the end of the block calls Stop, so the 50 tasks have run by here.
  EXPECT_EQ(n.load(), 50);
}

}  // namespace
}  // namespace brevane::agent
