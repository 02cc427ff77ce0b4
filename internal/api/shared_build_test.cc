// Requests for the same answer that arrive while it is being made share that making; later ones,
// other keys and failures behave as if each request made its own.

#include "internal/api/shared_build.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace brevane::api {
namespace {

TEST(SharedBuilds, CallsDuringOneMakingShareItAndLaterCallsMakeAfresh) {
  SharedBuilds shared;
  std::atomic<int> made{0};
  std::atomic<bool> release{false};
  auto slow = [&]() -> base::Result<std::string> {
    ++made;
    // Holds the making until every other caller has come.
    while (!release) std::this_thread::yield();
    return std::string("answer ") + std::to_string(made.load());
  };
  std::vector<std::thread> callers;
  std::vector<std::string> got(8);
  callers.emplace_back([&] { got[0] = *shared.Get("jobs:1", slow).value(); });
  while (made == 0) std::this_thread::yield();
  for (size_t i = 1; i < got.size(); ++i) {
    callers.emplace_back([&, i] { got[i] = *shared.Get("jobs:1", slow).value(); });
  }
  while (shared.Waiting("jobs:1") < 7) std::this_thread::yield();
  // Another key is made on its own at once, beside the first.
  std::string other;
  std::thread t(
      [&] { other = *shared.Get("jobs:2", [] { return base::Result<std::string>("other"); }).value(); });
  t.join();
  EXPECT_EQ(other, "other");
  release = true;
  for (auto& c : callers) c.join();
  EXPECT_EQ(made, 1);
  for (const auto& g : got) EXPECT_EQ(g, "answer 1");
  // Once it is over, the next call makes a fresh answer.
  EXPECT_EQ(*shared.Get("jobs:1", slow).value(), "answer 2");
}

// A making that answers a text it keeps hands out that very text to every caller that shared it,
// with or without a key: no caller holds a copy of its own.
TEST(SharedBuilds, AKeptTextIsHandedOutItselfNotCopied) {
  SharedBuilds shared;
  const SharedBuilds::Text kept = std::make_shared<const std::string>(std::string(1 << 20, 'x'));
  std::atomic<bool> release{false};
  std::atomic<int> made{0};
  auto make = [&]() -> base::Result<SharedBuilds::Text> {
    ++made;
    while (!release) std::this_thread::yield();
    return kept;
  };
  std::vector<SharedBuilds::Text> got(4);
  std::vector<std::thread> callers;
  callers.emplace_back([&] { got[0] = shared.GetShared("metrics:3", make).value(); });
  while (made == 0) std::this_thread::yield();
  for (size_t i = 1; i < got.size(); ++i)
    callers.emplace_back([&, i] { got[i] = shared.GetShared("metrics:3", make).value(); });
  while (shared.Waiting("metrics:3") < 3) std::this_thread::yield();
  release = true;
  for (auto& c : callers) c.join();
  EXPECT_EQ(made, 1);
  for (const auto& g : got) EXPECT_EQ(g.get(), kept.get());
  EXPECT_EQ(shared.GetShared("", make).value().get(), kept.get());
}

TEST(SharedBuilds, AFailureIsTheAnswerOfThatMakingOnly) {
  SharedBuilds shared;
  auto r = shared.Get("metrics:1", []() -> base::Result<std::string> {
    return base::Fail(base::ErrorKind::kIo, "database is locked");
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "database is locked");
  auto again = shared.Get("metrics:1", [] { return base::Result<std::string>("ok"); });
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(**again, "ok");
}

TEST(SharedBuilds, AnUnknownContentSharesNothing) {
  EXPECT_EQ(SharedBuilds::Key("jobs", 7), "jobs:7");
  EXPECT_EQ(SharedBuilds::Key("jobs", 0), "");
  SharedBuilds shared;
  std::atomic<int> made{0};
  std::atomic<bool> release{false};
  std::thread first([&] {
    (void)shared.Get("", [&]() -> base::Result<std::string> {
      ++made;
      while (!release) std::this_thread::yield();
      return std::string("first");
    });
  });
  while (made == 0) std::this_thread::yield();
  // Made at once beside the one under way, not waiting for it.
  auto second = shared.Get("", [&]() -> base::Result<std::string> {
    ++made;
    return std::string("second");
  });
  release = true;
  first.join();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(**second, "second");
  EXPECT_EQ(made, 2);
}

}  // namespace
}  // namespace brevane::api
