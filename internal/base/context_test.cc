/*
 * Checks how ending a context spreads down its tree, by cancellation and by deadline, and what
 * callbacks, waits and Sleep do then. The tests use real threads and clocks, so their limits are
 * wide: a wait that should take milliseconds is allowed seconds.
 */
#include "internal/base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace brevane::base {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, CancelEndsChildrenAndRunsCallbacksOnce) {
  auto root = WithCancel(Background());
  auto child = WithCancel(root);
  auto grandchild = WithTimeout(child, 1h);
  std::atomic<int> calls = 0;
  grandchild->OnDone([&] { calls++; });
  EXPECT_FALSE(grandchild->Done());
  EXPECT_TRUE(grandchild->Err());
  // Ends the root two levels above the callback; the second call must not run it again, so calls
  // stays 1.
  root->Cancel();
  root->Cancel();
  EXPECT_TRUE(grandchild->Done());
  EXPECT_TRUE(Is(grandchild->Err().error(), ErrCanceled()));
  EXPECT_EQ(calls, 1);
  // Registering on an ended context runs the callback at once.
  grandchild->OnDone([&] { calls++; });
  EXPECT_EQ(calls, 2);
}

TEST(ContextTest, DeadlineEndsContextAndChildren) {
  auto ctx = WithTimeout(Background(), 30ms);
  auto child = WithCancel(ctx);
  EXPECT_TRUE(child->WaitFor(5s));
  EXPECT_TRUE(Is(child->Err().error(), ErrDeadlineExceeded()));
  EXPECT_EQ(child->Err().error().Message(), "context deadline exceeded");
  // A child cannot outlive its parent's deadline.
  auto late = WithTimeout(ctx, 1h);
  EXPECT_TRUE(late->Done());
}

TEST(ContextTest, RemovedCallbackNeverRuns) {
  auto ctx = WithCancel(Background());
  bool ran = false;
  auto id = ctx->OnDone([&] { ran = true; });
  ctx->RemoveOnDone(id);
  ctx->Cancel();
  EXPECT_FALSE(ran);
}

TEST(ContextTest, SleepReturnsEarlyOnCancel) {
  auto ctx = WithCancel(Background());
  // Joined when the scope ends, before ctx, which is declared earlier and captured by reference,
  // is destroyed.
  std::jthread t([&] {
    std::this_thread::sleep_for(20ms);
    ctx->Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto st = Sleep(ctx, 1h);
  EXPECT_FALSE(st);
  // The bound only has to tell an early return from the full hour; the cancel comes after about 20
  // ms.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_TRUE(Sleep(Background(), 1ms));
}

TEST(ContextTest, BackgroundNeverEnds) {
  auto bg = Background();
  bg->Cancel();
  EXPECT_FALSE(bg->Done());
  EXPECT_TRUE(bg->Err());
}

}  // namespace
}  // namespace brevane::base
