// The parallelism a restore hands its tools is bounded whatever the request asks for.

#include <gtest/gtest.h>

#include "internal/runner/restore.h"

namespace brevane::runner {
namespace {

TEST(RestoreThreads, IsBoundedAndKeepsTheToolDefaultBelowOne) {
  struct Case {
    int requested, want;
  };
  for (const auto& c : std::vector<Case>{{-5, 0},
                                         {0, 0},
                                         {1, 1},
                                         {8, 8},
                                         {kMaxRestoreThreads, kMaxRestoreThreads},
                                         {kMaxRestoreThreads + 1, kMaxRestoreThreads},
                                         {100000, kMaxRestoreThreads},
                                         {2147483647, kMaxRestoreThreads}}) {
    EXPECT_EQ(RestoreThreads(c.requested), c.want) << c.requested;
  }
}

}  // namespace
}  // namespace brevane::runner
