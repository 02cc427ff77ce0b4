// The weekly digest runs on a thread of its own so the check does not wait; a finished digest's
// thread is joined when the next one starts, not kept until the server stops.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/monitor/checker.h"
#include "internal/monitor/fake_source_test.h"
#include "internal/store/record_fixture_test.h"
#include "tests/testutil.h"

namespace brevane::monitor {
namespace {

using namespace std::chrono_literals;

class DigestThreadsTest : public store::recfix::RecordTest {};

TEST_F(DigestThreadsTest, FinishedDigestThreadsAreJoinedAsTheNextOneStarts) {
  store::Settings s = store_->GetSettings();
  s.digest_weekday = 1;
  s.digest_hour = 8;
  ASSERT_TRUE(store_->SaveSettings(s));
  testing::FakeSource src;
  std::atomic<int> digests{0};
  TimePoint clock =
      base::FromCivil(base::CivilTime{2026, 12, 14, 8, 30, 0, 0}, base::Zone::UTC());  // a Monday
  Checker c;
  c.store = store_.get();
  c.runner = &src;
  c.send = [](notify::Event) {};
  c.digest = [&](const base::ContextPtr&, TimePoint, TimePoint) { ++digests; };
  c.now = [&] { return clock; };
  c.logf = [](const std::string&) {};
  c.Check(base::Background());  // records the slot only
  for (int week = 1; week <= 5; ++week) {
    clock += 7 * 24h;
    c.Check(base::Background());
    ASSERT_TRUE(testutil::WaitFor([&] { return digests == week; })) << week;
    // The one just started may still be there; every earlier one has been joined.
    EXPECT_LE(c.DigestThreads(), 1u) << week;
  }
}

}  // namespace
}  // namespace brevane::monitor
