// The reads of one operation made together: one reader and one snapshot for all of them, so a
// commit made meanwhile is seen only after the scope, and the content's epoch moves with it.

#include <gtest/gtest.h>

#include <thread>

#include "internal/store/record_fixture_test.h"

namespace brevane::store {
namespace {

class ReadScopeTest : public recfix::RecordTest {
 protected:
  size_t JobCount() {
    auto jobs = store_->ListJobs();
    EXPECT_TRUE(jobs.has_value());
    return jobs ? jobs->size() : 0;
  }
};

TEST_F(ReadScopeTest, ReadsInsideShareOneSnapshotAndSeeCommitsAfterIt) {
  MakeJob("first");
  // Without a scope every read sees the last commit.
  EXPECT_EQ(JobCount(), 1u);
  const uint64_t before = store_->ContentEpoch();
  ASSERT_NE(before, 0u);
  {
    auto together = store_->ReadTogether();
    ASSERT_TRUE(together.Shared());
    EXPECT_EQ(JobCount(), 1u);
    EXPECT_EQ(store_->ContentEpoch(), before);
    MakeJob("second");
    // Still the snapshot of the scope's first read, for every kind of read.
    EXPECT_EQ(JobCount(), 1u);
    EXPECT_EQ(store_->Stats().jobs, 1);
    EXPECT_EQ(store_->ContentEpoch(), before);
    {
      auto inner = store_->ReadTogether();
      EXPECT_FALSE(inner.Shared());
      EXPECT_EQ(JobCount(), 1u);
    }
    // The inner scope's end does not end the outer one's snapshot.
    EXPECT_EQ(JobCount(), 1u);
  }
  EXPECT_EQ(JobCount(), 2u);
  EXPECT_EQ(store_->Stats().jobs, 2);
  EXPECT_NE(store_->ContentEpoch(), before);
}

TEST_F(ReadScopeTest, OtherThreadsReadOnTheirOwnReaders) {
  MakeJob("first");
  auto together = store_->ReadTogether();
  EXPECT_EQ(JobCount(), 1u);
  MakeJob("second");
  size_t seen_elsewhere = 0;
  std::thread other([&] { seen_elsewhere = JobCount(); });
  other.join();
  EXPECT_EQ(seen_elsewhere, 2u);
  EXPECT_EQ(JobCount(), 1u);
}

}  // namespace
}  // namespace brevane::store
