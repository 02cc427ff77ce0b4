#include "internal/base/together.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace brevane::base {
namespace {

// Each function waits until all of them have begun: run one after another, the first would wait
// alone until its time-out.
TEST(RunTogether, RunsTheFunctionsAtTheSameTime) {
  for (int n : {1, 2, 4}) {
    std::mutex mu;
    std::condition_variable cv;
    int begun = 0;
    std::atomic<int> met{0};
    auto meet = [&] {
      std::unique_lock lk(mu);
      ++begun;
      cv.notify_all();
      if (cv.wait_for(lk, std::chrono::seconds(20), [&] { return begun == n; })) ++met;
    };
    switch (n) {
      case 1:
        RunTogether({meet});
        break;
      case 2:
        RunTogether({meet, meet});
        break;
      default:
        RunTogether({meet, meet, meet, meet});
    }
    EXPECT_EQ(met.load(), n) << n << " functions";
  }
}

TEST(RunTogether, FirstRunsOnTheCallersThread) {
  std::thread::id first, second;
  RunTogether({[&] { first = std::this_thread::get_id(); }, [&] { second = std::this_thread::get_id(); }});
  EXPECT_EQ(first, std::this_thread::get_id());
  EXPECT_NE(second, std::this_thread::get_id());
}

TEST(RunTogether, AnExceptionReachesTheCallerAfterAllEnded) {
  // The second ends only after the first has thrown: the caller sees the exception after both.
  std::atomic<bool> thrown{false}, other_done{false};
  try {
    RunTogether({[&] {
                   thrown = true;
                   throw std::runtime_error("first");
                 },
                 [&] {
                   while (!thrown.load()) std::this_thread::yield();
                   other_done = true;
                 }});
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "first");
    EXPECT_TRUE(other_done.load());
  }
}

}  // namespace
}  // namespace brevane::base
