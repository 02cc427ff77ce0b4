#include "internal/base/cpus.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <thread>
#include <vector>

namespace brevane::base {
namespace {

// The processors the process may use now, in order.
std::vector<int> AllowedCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  EXPECT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
  std::vector<int> out;
  for (int i = 0; i < CPU_SETSIZE; ++i) {
    if (CPU_ISSET(i, &set)) out.push_back(i);
  }
  return out;
}

// Under a mask of k of the allowed processors (on a thread of its own, so the test's thread keeps
// its mask), the count is k, also in a thread started from there; not the host's count.
TEST(UsableCpus, CountsTheProcessorsOfTheAffinityMaskNotOfTheHost) {
  const std::vector<int> allowed = AllowedCpus();
  ASSERT_FALSE(allowed.empty());
  EXPECT_EQ(UsableCpus(), static_cast<int>(allowed.size()));
  for (size_t k : {size_t{1}, size_t{2}, allowed.size()}) {
    if (k > allowed.size()) continue;
    SCOPED_TRACE(testing::Message() << k << " of " << allowed.size() << " processors");
    int here = 0, child = 0;
    std::thread t([&] {
      cpu_set_t set;
      CPU_ZERO(&set);
      for (size_t i = 0; i < k; ++i) CPU_SET(allowed[i], &set);
      ASSERT_EQ(::sched_setaffinity(0, sizeof set, &set), 0);
      here = UsableCpus();
      std::thread([&] { child = UsableCpus(); }).join();
    });
    t.join();
    EXPECT_EQ(here, static_cast<int>(k));
    EXPECT_EQ(child, static_cast<int>(k));
  }
}

}  // namespace
}  // namespace brevane::base
